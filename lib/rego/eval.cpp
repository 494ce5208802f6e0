/*
 * Evaluates a compiled program's query in continuation-passing style: each Eval, Unify and Call
 * method calls its continuation once per solution. A continuation that returns false stops the
 * enumeration, so returning true means "go on with the next solution". Variable bindings are
 * pointers held in slot frames and are undone as continuations return. Document values are
 * computed lazily per node into an evaluation cache, which each `with` replaces with a fresh one,
 * and may be taken from or given to the program's shared cache; function results are memoized per
 * cache. Failures are thrown as EvalFailure and turned into engine errors by Run.
 */
#include "lib/rego/internal/eval.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "lib/rego/errors.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

// EvalFailure travels as a C++ exception out of any depth of nested continuations; Run is the one
// place that catches it.
struct EvalFailure {
  std::string code;
  std::string message;
  Location loc;
};

[[noreturn]] void Throw(const Location& loc, std::string code, std::string msg) {
  throw EvalFailure{std::move(code), std::move(msg), loc};
}

// A binding refers to its value: in continuation-passing evaluation the
// value outlives every continuation that can see the binding, and the
// binding is undone when that continuation returns.
struct Slot {
  const Value* v = nullptr;
  bool bound() const { return v != nullptr; }
};

struct CacheEntry {
  // State 1 marks a node whose value is being computed, so a request for it meanwhile is reported
  // as recursion. State 3 records that the node is undefined, so that outcome is also computed
  // only once.
  uint8_t state = 0;  // 0 not computed, 1 computing, 2 defined, 3 undefined
  Value value;
};

// FuncMemo holds function results of one evaluation by function and
// arguments: an open-addressing table under the arguments' hashes, which
// strings and collections keep once computed, so a lookup mostly compares
// a few integers (and argument values that share storage compare equal at
// once).
class FuncMemo {
 public:
  static uint64_t Hash(const FuncNode* f, Args args) {
    // The function's address seeds the hash and each argument's hash is mixed in in order, so the
    // same values in another order usually hash apart.
    uint64_t h = reinterpret_cast<uintptr_t>(f) * 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < args.size(); ++i) h = (h ^ HashValue(args[i])) * 0xff51afd7ed558ccdull;
    return h;
  }

  const std::optional<Value>* Find(const FuncNode* f, Args args, uint64_t hash) const {
    // Linear probing from the hash's low bits. Entries are never removed, so the first free slot
    // ends the search. A found entry's result may itself be empty, meaning the function was
    // undefined for these arguments; a null return instead means not yet computed.
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Entry& e = slots_[i];
      if (!e.f) return nullptr;
      if (e.hash == hash && e.f == f && Same(e, args)) return &e.result;
    }
  }

  void Insert(const FuncNode* f, Args args, uint64_t hash, const std::optional<Value>& result) {
    // The table grows before it would be more than half full: with 32 slots, the 17th insert (2*17
    // > 32) doubles it to 64, and the first insert into an empty table makes 32 slots. Argument
    // values are appended to args_, and the entry keeps their offset and count. An equal entry
    // already present is left as it is.
    if (2 * (used_ + 1) > slots_.size()) Grow();
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Entry& e = slots_[i];
      if (!e.f) {
        e.f = f;
        e.hash = hash;
        e.first = static_cast<uint32_t>(args_.size());
        e.count = static_cast<uint32_t>(args.size());
        for (size_t k = 0; k < args.size(); ++k) args_.push_back(args[k]);
        e.result = result;
        ++used_;
        return;
      }
      if (e.hash == hash && e.f == f && Same(e, args)) return;
    }
  }

 private:
  // The arguments of all entries are kept one after another in args_.
  struct Entry {
    const FuncNode* f = nullptr;  // null: free
    uint64_t hash = 0;
    uint32_t first = 0, count = 0;
    std::optional<Value> result;
  };

  bool Same(const Entry& e, Args b) const {
    if (e.count != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (args_[e.first + i] != b[i]) return false;
    }
    return true;
  }

  void Grow() {
    // Entries keep offsets into args_, which is left untouched, so rehashing only moves entries to
    // their new probe positions.
    std::vector<Entry> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 32 : 2 * old.size());
    for (Entry& e : old) {
      if (!e.f) continue;
      size_t i = e.hash & (slots_.size() - 1);
      while (slots_[i].f) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = std::move(e);
    }
  }

  std::vector<Entry> slots_;  // a power of two in size
  std::vector<Value> args_;
  size_t used_ = 0;
};

// Values computed once per evaluation (and afresh under each `with`).
struct Cache {
  // One entry per document node, indexed by the node's id.
  std::vector<CacheEntry> nodes;
  FuncMemo funcs;
  explicit Cache(size_t n) : nodes(n) {}
};

struct DataOverride {
  // path is the chain of keys below the data root that the `with` replaces.
  std::vector<std::string> path;
  Value value;
};

struct Mock {
  // func or builtin names what is replaced. The replacement is rfunc or rbuiltin, or the constant
  // value when both of those are null.
  const FuncNode* func = nullptr;
  const Builtin* builtin = nullptr;
  const FuncNode* rfunc = nullptr;
  const Builtin* rbuiltin = nullptr;
  Value value;
};

// Mutable tree used to assemble objects from rule outputs.
struct MNode {
  // leaf holds a whole value placed here; is_set and set_items collect set members; kids hold
  // nested keys, and has_kids marks an object node even before it has any.
  std::optional<Value> leaf;
  bool is_set = false;
  std::vector<Value> set_items;
  std::map<Value, MNode> kids;
  bool has_kids = false;
};

[[noreturn]] void Conflict(const Location& loc) { Throw(loc, "eval_conflict_error", "object keys must be unique"); }

void MergeValue(MNode& n, const Value& v, const Location& loc);

// A rule's value is one document: other rules may not add inside it.
void ExplodeLeaf(MNode& n, const Location& loc) {
  // Descending into a node that already has a value is a conflict.
  if (n.leaf) Conflict(loc);
}

void MergeValue(MNode& n, const Value& v, const Location& loc) {
  // A value placed twice must be equal: two rules both giving 1 at one path agree, 1 and 2
  // conflict, and a value on a node that already has keys always conflicts.
  if (n.is_set) {
    // A set value on a node that set rules add to: checked when done.
    if (!v.is_set() || (n.leaf && *n.leaf != v)) Conflict(loc);
    n.leaf = v;
    return;
  }
  if (n.has_kids) Conflict(loc);
  if (n.leaf) {
    if (*n.leaf == v) return;
    Conflict(loc);
  }
  n.leaf = v;
}

MNode& Descend(MNode& n, const Value& key, const Location& loc) {
  if (n.leaf) ExplodeLeaf(n, loc);
  if (n.is_set) Conflict(loc);
  n.has_kids = true;
  return n.kids[key];
}


// Base data objects are spread into the tree so that rules may add to them.
void MergeBase(MNode& n, const Value& v) {
  // Objects are spread key by key, so rules may add keys beside base keys. Any other base value,
  // and an object on a node that already has a value or set, goes through MergeValue with no
  // location.
  if (v.is_object() && !n.leaf && !n.is_set) {
    n.has_kids = true;
    for (const auto& [k, e] : v.members()) MergeBase(n.kids[k], e);
    return;
  }
  MergeValue(n, v, Location{});
}

void AddSetItem(MNode& n, const Value& item, const Location& loc) {
  // A node becomes a set on its first member, and only if it holds no keys and no non-set value.
  if (n.has_kids || (n.leaf && !n.leaf->is_set())) Conflict(loc);
  n.is_set = true;
  n.set_items.push_back(item);
}

Value ToValue(const MNode& n) {
  // A whole set value placed by a complete rule must equal the set built from the members.
  if (n.is_set) {
    Value s = Value::Set(n.set_items);
    if (n.leaf && *n.leaf != s) Conflict(Location{});
    return s;
  }
  if (n.leaf) return *n.leaf;
  std::vector<std::pair<Value, Value>> m;
  m.reserve(n.kids.size());
  // kids is a map ordered by key, so the members are already in the order SortedObject takes.
  for (const auto& [k, c] : n.kids) m.emplace_back(k, ToValue(c));
  return ValueAccess::SortedObject(std::move(m));
}

Value SetPath(const Value& base, std::span<const std::string> path, const Value& v) {
  // Returns base with v at path, creating objects along the way: SetPath({"a": 1}, ["b", "c"], 2)
  // gives {"a": 1, "b": {"c": 2}}. A non-object base is replaced by an object holding only the new
  // key.
  if (path.empty()) return v;
  std::vector<std::pair<Value, Value>> m;
  bool found = false;
  if (base.is_object()) {
    for (const auto& [k, e] : base.members()) {
      if (k.is_string() && k.as_string() == path[0]) {
        m.emplace_back(k, SetPath(e, path.subspan(1), v));
        found = true;
      } else {
        m.emplace_back(k, e);
      }
    }
  }
  if (!found) m.emplace_back(Value::String(path[0]), SetPath(Value::EmptyObject(), path.subspan(1), v));
  return Value::Object(std::move(m));
}

const Value& TrueValue() {
  // A static, so bindings and result rows may point at it for the whole evaluation.
  static const Value v = Value::Bool(true);
  return v;
}

}  // namespace

// Evaluator runs one evaluation: its caches, slot chunks, step count and clock reading last as
// long as one Evaluate call. It holds the program and options by reference, so both must outlive
// it.
class Evaluator {
 public:
  using K = FnRef<bool()>;
  using VK = FnRef<bool(const Value&)>;

  Evaluator(const Program& p, const EvalOptions& o) : prog_(p), opts_(o) {
    // The root cache has one entry per node. The input is referred to, not owned.
    root_cache_.nodes.resize(static_cast<size_t>(p.node_count));
    st_.cache = &root_cache_;
    if (o.input) st_.input = &*o.input;
    SetNextCheck();
  }

  base::Result<ResultSet> Run() {
    ResultSet rs;
    try {
      // The query's own variables get a frame that lives for the whole run. exprs has one place
      // per expression index, so its size is the highest index plus one.
      std::vector<Slot> frame(static_cast<size_t>(prog_.query_frame));
      slots_ = frame.data();
      size_t n = 0;
      for (auto& e : prog_.query) n = std::max(n, static_cast<size_t>(e->index) + 1);
      std::vector<Value> exprs(n);
      EvalQuery(0, exprs, rs);
    } catch (const EvalFailure& f) {
      // A location without a file gets an empty file name in the payload.
      return MakeError(ErrorInfo{f.code, f.loc.file ? *f.loc.file : "", f.loc.line, f.loc.col, f.message});
    }
    return rs;
  }

  int64_t NowNs() {
    // The first reading is kept, so every built-in in one evaluation sees the same time. An
    // options hook, when set, replaces the system clock.
    if (!now_) {
      if (opts_.now_ns) {
        now_ = opts_.now_ns();
      } else {
        now_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
      }
    }
    return *now_;
  }

  // A per-evaluation store that built-ins reach through BuiltinContext::Memo.
  std::map<std::string, Value>& Memo() { return memo_; }

  void Print(const Location* loc, const std::string& msg) {
    if (!opts_.print) return;
    opts_.print(loc ? loc->String() : std::string(), msg);
  }

 private:
  struct State {
    // Bindings refer to values, so the input a `with` sets lives in that
    // `with`'s frame and the state only points at it: restoring the outer
    // state never changes a value a binding still refers to.
    const Value* input = nullptr;
    std::shared_ptr<const std::vector<DataOverride>> overrides;
    std::shared_ptr<const std::vector<Mock>> mocks;
    Cache* cache = nullptr;
  };

  // ---- query ----

  void EvalQuery(size_t i, std::vector<Value>& exprs, ResultSet& rs) {
    EvalQueryFrom(i, exprs, rs);
  }

  bool EvalQueryFrom(size_t i, std::vector<Value>& exprs, ResultSet& rs) {
    // Past the last expression, one row is recorded with a copy of every expression's value and
    // each bound query variable. Returning true keeps the enumeration going, so every solution
    // becomes a row.
    if (i == prog_.query.size()) {
      ResultRow row;
      row.expressions = exprs;
      for (const auto& [name, slot] : prog_.query_vars) {
        const Slot& s = slots_[slot];
        if (s.bound()) row.bindings.emplace_back(name, *s.v);
      }
      rs.push_back(std::move(row));
      return true;
    }
    const Expr& e = *prog_.query[i];
    if (e.kind == ExprKind::kTerm && !e.negated) {
      // The expression's value is part of the result, under `with` too.
      auto rest = [&]() { return EvalQueryFrom(i + 1, exprs, rs); };
      auto term = [&](K k) {
        return EvalTerm(*e.a[0], [&](const Value& v) {
          // A false value fails only this solution. Any other value, non-boolean ones included, is
          // recorded and the query goes on.
          if (v.is_bool() && !v.as_bool()) return true;
          exprs[static_cast<size_t>(e.index)] = v;  // a copy: it outlives any `with`
          return k();
        });
      };
      if (e.withs.empty()) return term(rest);
      return EvalWith(e, term, rest);
    }
    return EvalExpr(e, [&]() {
      // Expressions that are not bare terms record true when they succeed.
      exprs[static_cast<size_t>(e.index)] = TrueValue();
      return EvalQueryFrom(i + 1, exprs, rs);
    });
  }

  // ---- bodies and expressions ----

  // CheckCancel counts a body step. The step bound and the caller's
  // cancellation (every 1024 steps) are looked at only when the count
  // reaches next_check_, the nearer of the two.
  void CheckCancel() {
    // The common path is one increment and one comparison.
    if (++steps_ >= next_check_) CheckLimits();
  }

  [[gnu::noinline]] void CheckLimits() {
    // With max_steps 2500, the checks fall at steps 1024 and 2048 and then at 2501, where this
    // throws. Cancellation is consulted only when the count is a multiple of 1024.
    if (opts_.max_steps && steps_ > opts_.max_steps) {
      Throw(Location{}, "eval_cancel_error", "evaluation exceeded " + std::to_string(opts_.max_steps) + " steps");
    }
    if (steps_ % kCancelEvery == 0 && opts_.context && opts_.context->Done()) {
      Throw(Location{}, "eval_cancel_error", "caller cancelled query execution");
    }
    SetNextCheck();
  }

  void SetNextCheck() {
    // The next multiple of 1024 above steps_, or max_steps + 1 if that comes first.
    next_check_ = (steps_ / kCancelEvery + 1) * kCancelEvery;
    if (opts_.max_steps && opts_.max_steps < next_check_ && steps_ <= opts_.max_steps) {
      next_check_ = opts_.max_steps + 1;
    }
  }
  static constexpr uint64_t kCancelEvery = 1024;

  bool EvalBody(const Body& b, size_t i, K k) {
    // One step is counted per expression entered and one when the body ends. Each expression's
    // continuation evaluates the next one, so k runs once per solution of the whole body.
    CheckCancel();
    if (i == b.size()) return k();
    return EvalExpr(*b[i], [&]() { return EvalBody(b, i + 1, k); });
  }

  bool EvalExpr(const Expr& e, K k) {
    if (!e.withs.empty()) {
      return EvalWith(e, [&](K inner) { return EvalExprNoWith(e, inner); }, k);
    }
    return EvalExprNoWith(e, k);
  }

  bool EvalExprNoWith(const Expr& e, K k) {
    // Negation looks for one solution and stops there by returning false. Bindings made inside are
    // undone before k runs, and k runs only when no solution was found.
    if (e.negated) {
      bool found = false;
      EvalExprCore(e, [&]() {
        found = true;
        return false;
      });
      return found ? true : k();
    }
    return EvalExprCore(e, k);
  }

  bool EvalExprCore(const Expr& e, K k) {
    switch (e.kind) {
      case ExprKind::kTerm:
        return EvalTerm(*e.a[0], [&](const Value& v) {
          if (v.is_bool() && !v.as_bool()) return true;
          return k();
        });
      case ExprKind::kUnify:
      case ExprKind::kAssign: return Unify(*e.a[0], *e.a[1], k);
      // A plain `some` declaration only introduces variables, so there is nothing to evaluate.
      case ExprKind::kSome: return k();
      case ExprKind::kSomeIn:
        // a[2] is the collection, a[1] the value pattern and a[0], when present, the key pattern.
        // For a set, both key and value are the member.
        return EvalTerm(*e.a[2], [&](const Value& coll) {
          return ForEach(coll, [&](const Value& key, const Value& val) {
            if (e.a[0]) {
              return UnifyValue(*e.a[0], key, [&]() { return UnifyValue(*e.a[1], val, k); });
            }
            return UnifyValue(*e.a[1], val, k);
          });
        });
      case ExprKind::kEvery:
        return EvalTerm(*e.a[2], [&](const Value& coll) {
          // Only a collection has members to check: over anything else the
          // expression is undefined, never vacuously true.
          if (!IsCollection(coll)) return true;
          // Each member must give the body at least one solution, and ForEach stops at the first
          // member that does not. A member the patterns do not match also counts as failing, since
          // the body then never runs. An empty collection leaves all true.
          bool all = true;
          ForEach(coll, [&](const Value& key, const Value& val) {
            bool found = false;
            auto body = [&]() {
              EvalBody(e.body, 0, [&]() {
                found = true;
                return false;
              });
              return true;
            };
            if (e.a[0]) {
              UnifyValue(*e.a[0], key, [&]() { return UnifyValue(*e.a[1], val, body); });
            } else {
              UnifyValue(*e.a[1], val, body);
            }
            if (!found) all = false;
            return found;
          });
          return all ? k() : true;
        });
    }
    return true;
  }

  static bool IsCollection(const Value& v) { return v.is_array() || v.is_set() || v.is_object(); }

  // Visits (key, value) of each member; false from fn stops.
  template <class F>
  static bool ForEach(const Value& coll, F&& fn) {
    // Array keys are the indices as integers. A non-collection has no members and returns true.
    switch (coll.type()) {
      case Value::Type::kArray: {
        auto items = coll.items();
        for (size_t i = 0; i < items.size(); ++i) {
          if (!fn(Value::Int(static_cast<int64_t>(i)), items[i])) return false;
        }
        return true;
      }
      case Value::Type::kSet:
        for (const Value& m : coll.items()) {
          if (!fn(m, m)) return false;
        }
        return true;
      case Value::Type::kObject:
        for (const auto& [key, val] : coll.members()) {
          if (!fn(key, val)) return false;
        }
        return true;
      default: return true;
    }
  }

  // ---- with ----

  // EvalWith runs `inner` under the expression's replacements; `k`, the rest
  // of the body, runs in the state outside them.
  bool EvalWith(const Expr& e, FnRef<bool(K)> inner, K k) {
    // Each replacement value is taken from its first solution in the outer state; if any is
    // undefined, the expression has no solutions. Replacements by a function or built-in need no
    // value.
    std::vector<std::optional<Value>> vals(e.withs.size());
    for (size_t i = 0; i < e.withs.size(); ++i) {
      const With& w = e.withs[i];
      if (w.value_func || w.value_builtin) continue;
      bool got = false;
      EvalTerm(*w.value, [&](const Value& v) {
        vals[i] = v;
        got = true;
        return false;
      });
      if (!got) return true;
    }
    State saved = st_;
    std::optional<Value> new_input;
    // The override and mock lists are copied and gain the new entries; the outer lists stay as
    // they are, held by saved.
    std::vector<DataOverride> overrides = st_.overrides ? *st_.overrides : std::vector<DataOverride>{};
    std::vector<Mock> mocks = st_.mocks ? *st_.mocks : std::vector<Mock>{};
    bool new_overrides = false, new_mocks = false;
    for (size_t i = 0; i < e.withs.size(); ++i) {
      const With& w = e.withs[i];
      switch (w.kind) {
        case With::Kind::kInput:
          // The new input is built on the current one and lives in this frame, so it outlives
          // every binding made under the `with`.
          new_input = SetPath(st_.input ? *st_.input : Value::EmptyObject(), w.path, *vals[i]);
          st_.input = &*new_input;
          break;
        case With::Kind::kData:
          overrides.push_back(DataOverride{w.path, *vals[i]});
          new_overrides = true;
          break;
        case With::Kind::kFunction: {
          Mock m;
          m.func = w.func;
          m.builtin = w.builtin;
          m.rfunc = w.value_func;
          m.rbuiltin = w.value_builtin;
          if (vals[i]) m.value = *vals[i];
          mocks.push_back(std::move(m));
          new_mocks = true;
          break;
        }
      }
    }
    if (new_overrides) st_.overrides = std::make_shared<const std::vector<DataOverride>>(std::move(overrides));
    if (new_mocks) st_.mocks = std::make_shared<const std::vector<Mock>>(std::move(mocks));
    // A fresh cache keeps node values and function results computed under the replacements out of
    // the outer evaluation. Shareable also turns the shared cache off while this cache is in use.
    Cache fresh(static_cast<size_t>(prog_.node_count));
    st_.cache = &fresh;
    DepthGuard dg(this, e.loc);
    // inner's continuation swaps the outer state in to run k and then swaps it back. The rest of
    // the body therefore runs outside the replacements while keeping the bindings made inside
    // them.
    bool r = inner([&]() {
      std::swap(st_, saved);
      bool res = k();
      std::swap(st_, saved);
      return res;
    });
    st_ = std::move(saved);
    return r;
  }

  // ---- unification ----

  bool HasUnbound(const Term& t) const {
    // Only variables, array elements and object values can be unbound targets. References, calls
    // and object keys are evaluated, so they count as bound here.
    switch (t.kind) {
      case TermKind::kVar: return !slots_[t.slot].bound();
      case TermKind::kArray:
        if (t.ground) return false;
        for (const auto& a : t.args) {
          if (HasUnbound(*a)) return true;
        }
        return false;
      case TermKind::kObject:
        if (t.ground) return false;
        for (size_t i = 1; i < t.args.size(); i += 2) {
          if (HasUnbound(*t.args[i])) return true;
        }
        return false;
      default: return false;
    }
  }

  bool Bind(int slot, const Value& v, K k) {
    Slot& s = slots_[slot];
    // The slot points at v, which must stay alive until k returns. The binding is undone
    // afterwards, so the next solution starts unbound.
    s.v = &v;
    bool r = k();
    Slot& s2 = slots_[slot];
    s2.v = nullptr;
    return r;
  }

  bool UnifyValue(const Term& t, const Value& v, K k) {
    // Arrays and objects match only values of the same kind and size: a pattern with two keys
    // never unifies with a three-key object.
    if (t.ground) return t.value == v ? k() : true;
    switch (t.kind) {
      case TermKind::kVar: {
        const Slot& s = slots_[t.slot];
        if (s.bound()) return *s.v == v ? k() : true;
        return Bind(t.slot, v, k);
      }
      case TermKind::kArray: {
        if (!v.is_array() || v.items().size() != t.args.size()) return true;
        return UnifyItems(t, v.items(), 0, k);
      }
      case TermKind::kObject: {
        if (!v.is_object() || v.members().size() * 2 != t.args.size()) return true;
        return UnifyMembers(t, v, 0, k);
      }
      default:
        return EvalTerm(t, [&](const Value& tv) { return tv == v ? k() : true; });
    }
  }

  bool UnifyItems(const Term& t, std::span<const Value> items, size_t i, K k) {
    // The flat loop is chosen once, at the first element, and only for up to kFlatItems elements.
    if (i == 0 && items.size() <= kFlatItems && FlatPattern(t)) return UnifyFlat(t, items, k);
    if (i == items.size()) return k();
    return UnifyValue(*t.args[i], items[i], [&]() { return UnifyItems(t, items, i + 1, k); });
  }

  // A pattern of variables and constants only, such as the
  // [label, value, _, folded, _] policies take their fields apart with,
  // is unified element by element in one loop: bound variables and
  // constants are compared, the rest bound, as one element after another
  // would be, and the bindings undone after the continuation.
  static constexpr size_t kFlatItems = 16;

  static bool FlatPattern(const Term& t) {
    for (const auto& a : t.args) {
      if (!a->ground && a->kind != TermKind::kVar) return false;
    }
    return true;
  }

  bool UnifyFlat(const Term& t, std::span<const Value> items, K k) {
    // A variable met twice is bound at its first use and compared at the next: [x, x] against [1,
    // 2] binds x to 1, then fails on 2. A mismatch stops the loop, and bindings made before it are
    // still undone. bound cannot overflow, since the caller allows at most kFlatItems elements.
    int bound[kFlatItems];
    size_t nbound = 0;
    bool ok = true;
    for (size_t i = 0; i < items.size() && ok; ++i) {
      const Term& e = *t.args[i];
      if (e.ground) {
        ok = e.value == items[i];
        continue;
      }
      Slot& s = slots_[e.slot];
      if (s.bound()) {
        ok = *s.v == items[i];
        continue;
      }
      s.v = &items[i];
      bound[nbound++] = e.slot;
    }
    const bool r = ok ? k() : true;
    for (size_t j = 0; j < nbound; ++j) slots_[bound[j]].v = nullptr;
    return r;
  }

  bool UnifyMembers(const Term& t, const Value& obj, size_t i, K k) {
    // args hold key and value terms in turn. Each key is evaluated and looked up, and a missing
    // key fails this solution.
    if (i >= t.args.size()) return k();
    return EvalTerm(*t.args[i], [&](const Value& key) {
      const Value* v = obj.Find(key);
      if (!v) return true;
      return UnifyValue(*t.args[i + 1], *v, [&]() { return UnifyMembers(t, obj, i + 2, k); });
    });
  }

  bool UnifyPairs(const Term& a, const Term& b, size_t i, K k) {
    if (i == a.args.size()) return k();
    return Unify(*a.args[i], *b.args[i], [&]() { return UnifyPairs(a, b, i + 1, k); });
  }

  bool Unify(const Term& a, const Term& b, K k) {
    // The side with no unbound variables is evaluated, and the other is matched against each of
    // its values. When both sides have some, two array terms unify element by element: [x, 1] =
    // [2, y] binds x to 2 and y to 1. Two unbound variables are an error; other mixes evaluate a,
    // and an unbound variable in it throws.
    bool ua = HasUnbound(a);
    bool ub = HasUnbound(b);
    if (ua && ub) {
      if (a.kind == TermKind::kArray && b.kind == TermKind::kArray) {
        if (a.args.size() != b.args.size()) return true;
        return UnifyPairs(a, b, 0, k);
      }
      if (a.kind == TermKind::kVar && b.kind == TermKind::kVar) {
        Throw(a.loc, "rego_unsafe_var_error", fmt::format("var {} is unsafe", a.name));
      }
    }
    if (ua) return EvalTerm(b, [&](const Value& v) { return UnifyValue(a, v, k); });
    return EvalTerm(a, [&](const Value& v) { return UnifyValue(b, v, k); });
  }

  // ---- terms ----

 public:
  bool EvalTerm(const Term& t, VK vk) {
    // Composite terms call vk once per combination of their elements' values. Comprehensions
    // collect every solution of their body and call vk exactly once, with an empty collection when
    // there is none. An absent input has no solutions.
    if (t.ground) return vk(t.value);
    switch (t.kind) {
      case TermKind::kScalar: return vk(t.value);
      case TermKind::kVar: {
        const Slot& s = slots_[t.slot];
        if (!s.bound()) Throw(t.loc, "rego_unsafe_var_error", fmt::format("var {} is unsafe", t.name));
        return vk(*s.v);
      }
      case TermKind::kInput:
        if (!st_.input) return true;
        return vk(*st_.input);
      case TermKind::kData: {
        // data as a whole is the value of the root node.
        const Value* v = DataNodeValue(prog_.root.get());
        return v ? vk(*v) : true;
      }
      case TermKind::kRef: return EvalRef(t, vk);
      case TermKind::kArray: {
        std::vector<Value> acc(t.args.size());
        return EvalItems(t, 0, acc, [&]() { return vk(Value::Array(acc)); });
      }
      case TermKind::kSet: {
        std::vector<Value> acc(t.args.size());
        return EvalItems(t, 0, acc, [&]() { return vk(Value::Set(acc)); });
      }
      case TermKind::kObject: {
        std::vector<Value> acc(t.args.size());
        return EvalItems(t, 0, acc, [&]() {
          std::vector<std::pair<Value, Value>> m;
          m.reserve(acc.size() / 2);
          for (size_t i = 0; i + 1 < acc.size(); i += 2) m.emplace_back(acc[i], acc[i + 1]);
          return vk(Value::Object(std::move(m)));
        });
      }
      case TermKind::kArrayCompr: {
        std::vector<Value> out;
        EvalBody(t.body, 0, [&]() {
          return EvalTerm(*t.args[0], [&](const Value& v) {
            out.push_back(v);
            return true;
          });
        });
        return vk(Value::Array(std::move(out)));
      }
      case TermKind::kSetCompr: {
        std::vector<Value> out;
        EvalBody(t.body, 0, [&]() {
          return EvalTerm(*t.args[0], [&](const Value& v) {
            out.push_back(v);
            return true;
          });
        });
        return vk(Value::Set(std::move(out)));
      }
      case TermKind::kObjectCompr: {
        std::map<Value, Value> out;
        EvalBody(t.body, 0, [&]() {
          return EvalTerm(*t.args[0], [&](const Value& key) {
            return EvalTerm(*t.args[1], [&](const Value& val) {
              auto [it, inserted] = out.emplace(key, val);
              // One key may be produced more than once, but only with an equal value.
              if (!inserted && it->second != val) Conflict(t.loc);
              return true;
            });
          });
        });
        std::vector<std::pair<Value, Value>> m(out.begin(), out.end());
        return vk(ValueAccess::SortedObject(std::move(m)));
      }
      case TermKind::kCall: return EvalCall(t, vk);
    }
    return true;
  }

 private:
  bool EvalItems(const Term& t, size_t i, std::vector<Value>& acc, K k) {
    // acc[i] is overwritten for each value of element i, so acc always holds the current
    // combination.
    if (i == t.args.size()) return k();
    return EvalTerm(*t.args[i], [&](const Value& v) {
      acc[i] = v;
      return EvalItems(t, i + 1, acc, k);
    });
  }

  // ---- references ----

  bool EvalRef(const Term& ref, VK vk) {
    // References into data go through the document tree, so nodes are computed only where the
    // descent stops. Other heads are evaluated and then indexed.
    const Term& head = *ref.args[0];
    if (head.kind == TermKind::kData) return EvalDataRef(ref, vk);
    return EvalTerm(head, [&](const Value& hv) { return EvalRefOps(hv, ref, 1, vk); });
  }

  bool EvalRefOps(const Value& cur, const Term& ref, size_t i, VK vk) {
    // For each operand: a constant key is looked up directly; an unbound variable enumerates every
    // member, binding the key; a pattern is unified with every key; anything else is evaluated to
    // keys to look up. A missing key makes the reference undefined.
    if (i == ref.args.size()) return vk(cur);
    const Term& op = *ref.args[i];
    if (op.ground) {
      const Value* c = cur.Find(op.value);
      return c ? EvalRefOps(*c, ref, i + 1, vk) : true;
    }
    if (op.kind == TermKind::kVar && !slots_[op.slot].bound()) {
      return ForEach(cur, [&](const Value& key, const Value& val) {
        return Bind(op.slot, key, [&]() { return EvalRefOps(val, ref, i + 1, vk); });
      });
    }
    if (HasUnbound(op)) {
      // A pattern as key: unify it with every key.
      return ForEach(cur, [&](const Value& key, const Value& val) {
        return UnifyValue(op, key, [&]() { return EvalRefOps(val, ref, i + 1, vk); });
      });
    }
    return EvalTerm(op, [&](const Value& key) {
      const Value* c = cur.Find(key);
      return c ? EvalRefOps(*c, ref, i + 1, vk) : true;
    });
  }

  bool EvalDataRef(const Term& ref, VK vk) {
    // data_static counts the leading operands the compiler already resolved into ref.doc, so
    // descent starts after them. Any data override forces the slow path.
    if (st_.overrides) return EvalDataRefOverridden(ref, vk);
    return EvalNodeRef(ref.doc, ref, 1 + ref.data_static, vk);
  }

  bool EvalNodeRef(const DocNode* n, const Term& ref, size_t i, VK vk) {
    // A node with rules or ref rules has one value that cannot be split, so it is computed and the
    // remaining operands are applied to it. The same happens where the operands end, and where the
    // next operand is an unbound variable that must enumerate the whole value.
    if (n->HasRules() || !n->ref_rules.empty() || i == ref.args.size()) {
      const Value* v = DataNodeValue(n);
      if (!v) return true;
      return EvalRefOps(*v, ref, i, vk);
    }
    const Term& op = *ref.args[i];
    if (op.kind == TermKind::kVar && !slots_[op.slot].bound()) {
      const Value* v = DataNodeValue(n);
      if (!v) return true;
      return EvalRefOps(*v, ref, i, vk);
    }
    return EvalTerm(op, [&](const Value& key) {
      // A string key that names a child descends the tree; any other key is looked up in the
      // node's base data.
      if (key.is_string()) {
        auto it = n->children.find(key.as_string());
        if (it != n->children.end()) return EvalNodeRef(it->second.get(), ref, i + 1, vk);
      }
      if (n->base) {
        const Value* c = n->base->Find(key);
        if (c) return EvalRefOps(*c, ref, i + 1, vk);
      }
      return true;
    });
  }

  // Slow path while `with` replaces parts of data: resolve the static part
  // of the reference as far as it goes, then patch the replaced values in.
  bool EvalDataRefOverridden(const Term& ref, VK vk) {
    const auto& ovs = *st_.overrides;
    // Static key prefix of the reference.
    std::vector<std::string> prefix;
    size_t i = 1;
    for (; i < ref.args.size(); ++i) {
      const Term& op = *ref.args[i];
      if (!op.ground || !op.value.is_string()) break;
      prefix.push_back(op.value.as_string());
    }
    // An override at or above the reference: read from its value. The
    // latest one wins.
    for (size_t o = ovs.size(); o-- > 0;) {
      const auto& ov = ovs[o];
      if (ov.path.size() <= prefix.size() && std::equal(ov.path.begin(), ov.path.end(), prefix.begin())) {
        Value v = ov.value;
        // Overrides set later but deeper still apply on top.
        for (size_t p = o + 1; p < ovs.size(); ++p) {
          const auto& deeper = ovs[p];
          if (deeper.path.size() > ov.path.size() &&
              std::equal(ov.path.begin(), ov.path.end(), deeper.path.begin())) {
            v = SetPath(v, std::span(deeper.path).subspan(ov.path.size()), deeper.value);
          }
        }
        return EvalRefOps(v, ref, 1 + ov.path.size(), vk);
      }
    }
    // Overrides below: compute the deepest node of the prefix and patch.
    const DocNode* n = prog_.root.get();
    // Walks the prefix down the tree as far as nodes exist. If no override lies strictly below
    // that node, the ordinary path applies unchanged.
    size_t used = 0;
    std::optional<Value> base_only;
    for (; used < prefix.size(); ++used) {
      auto it = n->children.find(prefix[used]);
      if (it == n->children.end()) break;
      n = it->second.get();
    }
    auto under = [&](const DataOverride& ov) {
      return ov.path.size() > n->path.size() && std::equal(n->path.begin(), n->path.end(), ov.path.begin());
    };
    bool below = false;
    for (const auto& ov : ovs) below = below || under(ov);
    if (!below) return EvalNodeRef(n, ref, 1 + used, vk);
    Value v;
    // Stopping short of the prefix at a node without rules means the rest of the prefix lies in
    // base data.
    if (used < prefix.size() && !n->HasRules() && n->ref_rules.empty()) {
      // The rest of the path is base data: no rule needs evaluating.
      v = n->base ? *n->base : Value::EmptyObject();
    } else {
      const Value* nv = DataNodeValue(n);
      v = nv ? *nv : Value::EmptyObject();
    }
    for (const auto& ov : ovs) {
      // Overrides are applied in the order they were set, so a later one at the same path wins.
      if (under(ov)) v = SetPath(v, std::span(ov.path).subspan(n->path.size()), ov.value);
    }
    return EvalRefOps(v, ref, 1 + used, vk);
  }

  // ---- virtual documents ----

  const Value* DataNodeValue(const DocNode* n) {
    // Pointers returned here stay valid while this cache lives, because its nodes vector is sized
    // once and never resized. The shared cache is consulted only when Shareable holds, which
    // requires an input. Both defined and undefined results are then stored in it, keyed by the
    // strict flag and by each of the node's input members, present or absent.
    CacheEntry& ce = st_.cache->nodes[static_cast<size_t>(n->id)];
    if (ce.state == 2) return &ce.value;
    if (ce.state == 3) return nullptr;
    if (ce.state == 1) {
      const Location* l = AnyRuleLoc(n);
      Throw(l ? *l : Location{}, "rego_recursion_error", fmt::format("rule data.{} is recursive", JoinPath(n->path)));
    }
    ce.state = 1;
    std::optional<Value> v;
    const bool share = Shareable(n);
    const bool strict = opts_.strict_builtin_errors;
    const std::vector<std::string>& keys = prog_.node_deps[static_cast<size_t>(n->id)].input_keys;
    if (!share || !prog_.shared_cache->Find(n->id, strict, *st_.input, keys, v)) {
      v = ComputeNode(n);
      if (share) {
        std::vector<std::optional<Value>> key;
        key.reserve(keys.size());
        for (const std::string& k : keys) {
          const Value* m = st_.input->Find(k);
          key.push_back(m ? std::optional<Value>(*m) : std::nullopt);
        }
        prog_.shared_cache->Store(n->id, SharedNodeCache::Entry{strict, std::move(key), v});
      }
    }
    CacheEntry& ce2 = st_.cache->nodes[static_cast<size_t>(n->id)];
    if (v) {
      ce2.value = std::move(*v);
      ce2.state = 2;
      return &ce2.value;
    }
    ce2.state = 3;
    return nullptr;
  }

  // Shareable: whether the node's value may come from (and go to) the
  // values kept across evaluations, which are told apart by the stable
  // input members it depends on. Never under `with`, and only for an input
  // object.
  bool Shareable(const DocNode* n) const {
    // With input {"tenant": ...}, a node reading input.tenant is shared only if "tenant" is among
    // stable_input_keys. A non-varying node that reads no input member is shared whenever the
    // other conditions hold.
    if (st_.cache != &root_cache_ || !prog_.shared_cache || !st_.input || !st_.input->is_object()) return false;
    const NodeDeps& d = prog_.node_deps[static_cast<size_t>(n->id)];
    if (d.varying) return false;
    for (const std::string& k : d.input_keys) {
      if (std::find(opts_.stable_input_keys.begin(), opts_.stable_input_keys.end(), k) ==
          opts_.stable_input_keys.end()) {
        return false;
      }
    }
    return true;
  }

  static std::string JoinPath(const std::vector<std::string>& p) {
    std::string s;
    for (size_t i = 0; i < p.size(); ++i) {
      if (i) s += ".";
      s += p[i];
    }
    return s;
  }

  static const Location* AnyRuleLoc(const DocNode* n) {
    // Complete rules first, then set rules, then ref rules. For a node with none it returns null,
    // and errors about it carry no location.
    if (!n->complete.empty()) return &n->complete[0]->loc;
    if (!n->set_rules.empty()) return &n->set_rules[0]->loc;
    if (!n->ref_rules.empty()) return &n->ref_rules[0]->loc;
    return nullptr;
  }

  // Recursion through functions or `with` has no static bound here; stop
  // it before the stack runs out.
  struct DepthGuard {
    Evaluator* ev;
    // Function calls and `with` expressions each take one level, and the 301st nested level
    // throws. The count is lowered before throwing because a destructor does not run for a
    // constructor that throws.
    DepthGuard(Evaluator* e, const Location& loc) : ev(e) {
      if (++ev->depth_ > kMaxDepth) {
        --ev->depth_;
        Throw(loc, "rego_recursion_error", "evaluation exceeded the maximum call depth");
      }
    }
    ~DepthGuard() { --ev->depth_; }
  };
  static constexpr int kMaxDepth = 300;

  // Frames come from chunks that are reused in strict nesting order; a
  // released frame's slots are all unbound again (bindings are undone on
  // the way back), so no clearing is needed. Most evaluations need few
  // slots, so the first chunk is small (it is cleared when made) and each
  // further one twice the size of the one before.
  struct FrameGuard {
    Evaluator* ev;
    Slot* saved;
    size_t saved_chunk, saved_used;
    // A frame of n slots starts at the current offset of the current chunk. If it does not fit, it
    // goes to the start of the next chunk; a missing or too small next chunk gets a new one of
    // max(n, twice the current size) placed there. With frames of 100 and then 50, the 100 fits
    // the first 128 slots and the 50 moves to a new 256-slot chunk. The destructor restores the
    // previous position, so frames must be released in reverse order.
    FrameGuard(Evaluator* e, int size) : ev(e), saved(e->slots_), saved_chunk(e->chunk_), saved_used(e->used_) {
      size_t n = static_cast<size_t>(size);
      auto& chunks = ev->chunks_;
      if (chunks.empty()) {
        size_t sz = std::max(kFirstChunk, n);
        chunks.push_back({std::make_unique<Slot[]>(sz), sz});
        ev->chunk_ = 0;
        ev->used_ = 0;
      }
      if (ev->used_ + n > chunks[ev->chunk_].second) {
        size_t sz = std::max(n, 2 * chunks[ev->chunk_].second);
        ++ev->chunk_;
        if (ev->chunk_ == chunks.size() || chunks[ev->chunk_].second < n) {
          auto c = std::make_pair(std::make_unique<Slot[]>(sz), sz);
          if (ev->chunk_ == chunks.size()) {
            chunks.push_back(std::move(c));
          } else {
            chunks.insert(chunks.begin() + static_cast<long>(ev->chunk_), std::move(c));
          }
        }
        ev->used_ = 0;
      }
      ev->slots_ = chunks[ev->chunk_].first.get() + ev->used_;
      ev->used_ += n;
    }
    ~FrameGuard() {
      ev->slots_ = saved;
      ev->chunk_ = saved_chunk;
      ev->used_ = saved_used;
    }
  };
  static constexpr size_t kFirstChunk = 128;

  std::optional<Value> ComputeNode(const DocNode* n) {
    // Cases are tried in order. First come complete or default rules. Next come set rules, where
    // every body solution adds its key and the set is defined even when empty. Then a node holding
    // only functions, which has no document, and non-object base data with nothing below it. Last
    // are a plain namespace and, otherwise, the assembly tree.
    if (!n->complete.empty() || n->default_rule) return EvalComplete(n);
    if (!n->set_rules.empty()) {
      std::vector<Value> members;
      for (const Rule* r : n->set_rules) {
        FrameGuard fg(this, r->frame_size);
        EvalBody(r->body, 0, [&]() {
          return EvalTerm(*r->key, [&](const Value& v) {
            members.push_back(v);
            return true;
          });
        });
      }
      return Value::Set(std::move(members));
    }
    if (n->func && n->children.empty() && n->ref_rules.empty()) return std::nullopt;
    if (n->base && !n->base->is_object() && n->children.empty() && n->ref_rules.empty()) return *n->base;
    if (n->plain) return PlainDocument(n);
    MNode root;
    root.has_kids = true;
    BuildInto(n, root);
    return ToValue(root);
  }

  // PlainDocument is BuildInto's result for a plain namespace, without the
  // assembly tree: nothing can clash, and the children come in name order,
  // which is the order of string keys.
  Value PlainDocument(const DocNode* n) {
    std::vector<std::pair<Value, Value>> members;
    members.reserve(n->children.size());
    // Function-only children are skipped and undefined rule children are left out, so neither
    // contributes a key.
    for (const auto& [_, child] : n->children) {
      const DocNode* c = child.get();
      if (c->func && c->children.empty()) continue;
      if (!IsRuleNode(c)) {
        members.emplace_back(c->key, PlainDocument(c));
        continue;
      }
      if (const Value* cv = DataNodeValue(c)) members.emplace_back(c->key, *cv);
    }
    return ValueAccess::SortedObject(std::move(members));
  }

  static bool IsRuleNode(const DocNode* n) { return n->HasRules(); }

  // Adds the document of a namespace node to `into`: its base data, its
  // children and the rules whose references end in variables here. Nested
  // namespaces are built in place, so that set rules below and ref rules
  // above add to one set.
  // Where rules define a path, the rules' document is the one a reference
  // sees: base data at that same path is hidden, not merged.
  void BuildInto(const DocNode* n, MNode& into) {
    if (n->base && n->base->is_object() && n->ref_rules.empty()) MergeBase(into, *n->base);
    for (const auto& [_, child] : n->children) {
      const DocNode* c = child.get();
      if (c->func && c->children.empty() && c->ref_rules.empty()) continue;
      static const Location kNowhere;
      const Location* l = AnyRuleLoc(c);
      const Location& loc = l ? *l : kNowhere;
      // Where a child has rules and base data, the base member that MergeBase put at its key is
      // removed, so the rules' value replaces it.
      if ((IsRuleNode(c) || !c->ref_rules.empty()) && c->base) into.kids.erase(c->key);
      if (!IsRuleNode(c)) {
        BuildInto(c, Descend(into, c->key, loc));
        continue;
      }
      const Value* cv = DataNodeValue(c);
      if (!cv) continue;
      MNode& slot = Descend(into, c->key, loc);
      // Set members are added one by one so that ref rules further up can add to the same set. An
      // empty set still marks the node as a set when nothing else is there.
      if (!c->set_rules.empty() && cv->is_set()) {
        for (const Value& m : cv->items()) AddSetItem(slot, m, loc);
        if (cv->items().empty() && !slot.has_kids && !(slot.leaf && !slot.leaf->is_set())) slot.is_set = true;
      } else {
        MergeValue(slot, *cv, loc);
      }
    }
    // Ref rules run last, after base data and children are in place, so their values are checked
    // against both.
    for (const Rule* r : n->ref_rules) EvalRefRule(*r, into);
  }

  void EvalRefRule(const Rule& r, MNode& root) {
    // Each body solution, combined with each set of suffix values, places one value at the path
    // the suffix keys spell out below this node. A set rule adds its key as a member, and a rule
    // without a value places true. Placements at one path must agree as MergeValue and AddSetItem
    // require.
    FrameGuard fg(this, r.frame_size);
    std::vector<Value> keys(r.suffix.size());
    EvalBody(r.body, 0, [&]() {
      return EvalSuffix(r, 0, keys, [&]() {
        auto insert = [&](const Value& v, bool set_leaf) {
          MNode* node = &root;
          for (size_t i = 0; i + 1 < keys.size(); ++i) node = &Descend(*node, keys[i], r.loc);
          MNode& leaf = Descend(*node, keys.back(), r.loc);
          if (set_leaf) {
            AddSetItem(leaf, v, r.loc);
          } else {
            MergeValue(leaf, v, r.loc);
          }
          return true;
        };
        if (r.kind == RuleKind::kSet) {
          return EvalTerm(*r.key, [&](const Value& v) { return insert(v, true); });
        }
        if (!r.value) return insert(TrueValue(), false);
        return EvalTerm(*r.value, [&](const Value& v) { return insert(v, false); });
      });
    });
  }

  bool EvalSuffix(const Rule& r, size_t i, std::vector<Value>& keys, K k) {
    if (i == r.suffix.size()) return k();
    return EvalTerm(*r.suffix[i], [&](const Value& v) {
      keys[i] = v;
      return EvalSuffix(r, i + 1, keys, k);
    });
  }

  std::optional<Value> EvalComplete(const DocNode* n) {
    // Within one rule's else chain, the first branch that yields anything decides and later
    // branches are skipped. Across rules every value must be equal, and a conflict is reported at
    // the location of the rule that gave the first value. The else branches share their first
    // rule's frame. The default is used only when no rule produced a value, and only its first
    // value is taken.
    std::optional<Value> result;
    const Rule* first = nullptr;
    for (const Rule* r0 : n->complete) {
      FrameGuard fg(this, r0->frame_size);
      for (const Rule* r = r0; r; r = r->else_rule.get()) {
        bool any = false;
        EvalBody(r->body, 0, [&]() {
          auto take = [&](const Value& v) {
            any = true;
            if (result && *result != v) {
              Throw(first->loc, "eval_conflict_error",
                    fmt::format("rule data.{} produced conflicting values", JoinPath(n->path)));
            }
            if (!result) {
              result = v;
              first = r0;
            }
            return true;
          };
          if (!r->value) return take(TrueValue());
          return EvalTerm(*r->value, take);
        });
        if (any) break;
      }
    }
    if (!result && n->default_rule) {
      FrameGuard fg(this, n->default_rule->frame_size);
      EvalTerm(*n->default_rule->value, [&](const Value& v) {
        result = v;
        return false;
      });
    }
    return result;
  }

  // ---- calls ----

  // Direct: the single value of a term that needs no enumeration.
  const Value* Direct(const Term& t) const {
    // An unbound variable or an absent input gives null, so EvalTerm then handles the operand: it
    // reports the unsafe variable or yields no solution.
    if (t.ground) return &t.value;
    if (t.kind == TermKind::kVar) {
      const Slot& s = slots_[t.slot];
      return s.v;
    }
    if (t.kind == TermKind::kInput) return st_.input;
    return nullptr;
  }

  // Operands are referred to, not copied: each points at a slot, a
  // constant, or a value held by an enclosing continuation.
  bool EvalArgs(const Term& call, size_t i, const Value** out, K k) {
    // Operands at hand are taken in one loop. The first that must be evaluated recurses once per
    // value and gathers the rest in its continuation.
    for (; i < call.args.size(); ++i) {
      const Value* d = Direct(*call.args[i]);
      if (!d) break;
      out[i] = d;
    }
    if (i == call.args.size()) return k();
    return EvalTerm(*call.args[i], [&](const Value& v) {
      out[i] = &v;
      return EvalArgs(call, i + 1, out, k);
    });
  }

  const Mock* FindMock(const Term& call) const {
    // Searched from the end, so the innermost `with` that replaces this function or built-in wins.
    if (!st_.mocks) return nullptr;
    const auto& ms = *st_.mocks;
    for (size_t i = ms.size(); i-- > 0;) {
      if ((call.func && ms[i].func == call.func) || (call.builtin && ms[i].builtin == call.builtin)) return &ms[i];
    }
    return nullptr;
  }

  // print sees every operand: an undefined one is passed as the marker.
  bool EvalPrint(const Term& call, VK vk) {
    // Each operand contributes only its first value.
    std::vector<Value> vals(call.args.size());
    std::vector<const Value*> ptrs(call.args.size(), &UndefinedMarker());
    for (size_t i = 0; i < call.args.size(); ++i) {
      EvalTerm(*call.args[i], [&](const Value& v) {
        vals[i] = v;
        ptrs[i] = &vals[i];
        return false;
      });
    }
    return CallBuiltin(*call.builtin, call, Args(ptrs.data(), ptrs.size()), vk);
  }

  bool EvalCall(const Term& call, VK vk) {
    // Built-ins that tolerate undefined operands take the print path unless they are mocked. Up to
    // eight operand pointers stay on the stack; more go to a vector.
    if (call.builtin && call.builtin->tolerates_undefined && !FindMock(call)) return EvalPrint(call, vk);
    constexpr size_t kInline = 8;
    const size_t n = call.args.size();
    if (n > kInline) {
      std::vector<const Value*> heap_args(n);
      return EvalArgs(call, 0, heap_args.data(), [&]() { return Invoke(call, Args(heap_args.data(), n), vk); });
    }
    const Value* args[kInline];
    // Most calls have every operand at hand (constants and bound
    // variables): they need no continuation to gather them.
    size_t i = 0;
    for (; i < n; ++i) {
      const Value* d = Direct(*call.args[i]);
      if (!d) break;
      args[i] = d;
    }
    if (i == n) return Invoke(call, Args(args, n), vk);
    return EvalArgs(call, i, args, [&]() { return Invoke(call, Args(args, n), vk); });
  }

  bool Invoke(const Term& call, Args a, VK vk) {
    // A mock is looked for on every call. A user function has at most one result, while a built-in
    // may yield several through its relation.
    if (const Mock* m = FindMock(call)) return CallMock(call, *m, a, vk);
    if (call.func) {
      std::optional<Value> r = CallFunction(*call.func, a, call.loc);
      return r ? vk(*r) : true;
    }
    return CallBuiltin(*call.builtin, call, a, vk);
  }

  bool CallMock(const Term& call, const Mock& m, Args a, VK vk) {
    if (m.rfunc) {
      // Inside the replacement the originals apply: a mock that calls the
      // function it replaces reaches the real one.
      auto saved = st_.mocks;
      st_.mocks.reset();
      bool saved_in_mock = in_mock_;
      in_mock_ = true;
      std::optional<Value> r = CallFunction(*m.rfunc, a, call.loc);
      in_mock_ = saved_in_mock;
      st_.mocks = std::move(saved);
      return r ? vk(*r) : true;
    }
    if (m.rbuiltin) {
      // The replacement may itself be mocked; look it up without recursion.
      return CallBuiltin(*m.rbuiltin, call, a, vk);
    }
    return vk(m.value);
  }

  bool CallBuiltin(const Builtin& b, const Term& call, Args a, VK vk) {
    // A relation may call vk several times, while fn gives one value or none. A BuiltinError makes
    // the call undefined, unless strict built-in errors are on or the error is a conflict; those
    // are raised at the call's location.
    BuiltinContext ctx{this, &call.loc};
    try {
      if (b.relation) {
        return b.relation(ctx, a, [&](const Value& v) { return vk(v); });
      }
      std::optional<Value> r = b.fn(ctx, a);
      if (!r) return true;
      return vk(*r);
    } catch (const BuiltinError& e) {
      if (opts_.strict_builtin_errors || e.code == "eval_conflict_error") {
        Throw(call.loc, e.code, e.message);
      }
      return true;
    }
  }

 public:
  std::optional<Value> CallFunction(const FuncNode& f, Args args, const Location& loc) {
    // A function's result depends only on its arguments within one
    // evaluation (and one `with` scope), so calls are memoized; policies
    // call helpers with the same arguments from inside loops.
    bool memo = !st_.mocks && !in_mock_;
    uint64_t hash = 0;
    if (memo) {
      hash = FuncMemo::Hash(&f, args);
      if (const std::optional<Value>* r = st_.cache->funcs.Find(&f, args, hash)) return *r;
    }
    std::optional<Value> result = CallFunctionUncached(f, args, loc);
    if (memo) st_.cache->funcs.Insert(&f, args, hash, result);
    return result;
  }

  std::optional<Value> CallFunctionUncached(const FuncNode& f, Args args, const Location& loc) {
    // Parameters are always unified against the first rule of each chain, since else branches
    // share its head and frame. The first branch that yields ends the chain. All rules' values
    // must agree for the same arguments, or a conflict is raised at the call's location. The
    // default rule is also unified with the arguments and gives its first value only when no rule
    // did.
    DepthGuard dg(this, loc);
    std::optional<Value> result;
    for (const Rule* r0 : f.rules) {
      FrameGuard fg(this, r0->frame_size);
      for (const Rule* r = r0; r; r = r->else_rule.get()) {
        bool any = false;
        UnifyParams(*r0, args, 0, [&]() {
          return EvalBody(r->body, 0, [&]() {
            auto take = [&](const Value& v) {
              any = true;
              if (result && *result != v) {
                Throw(loc, "eval_conflict_error",
                      fmt::format("function {} produced conflicting values for the same inputs", f.name));
              }
              if (!result) result = v;
              return true;
            };
            if (!r->value) return take(TrueValue());
            return EvalTerm(*r->value, take);
          });
        });
        if (any) break;
      }
    }
    if (!result && f.default_rule) {
      FrameGuard fg(this, f.default_rule->frame_size);
      UnifyParams(*f.default_rule, args, 0, [&]() {
        return EvalTerm(*f.default_rule->value, [&](const Value& v) {
          result = v;
          return false;
        });
      });
    }
    return result;
  }

 private:
  bool UnifyParams(const Rule& r, Args args, size_t i, K k) {
    // Binds or checks each parameter against its argument in order; a mismatch means this rule
    // does not apply to these arguments.
    if (i == r.params.size()) return k();
    return UnifyValue(*r.params[i], args[i], [&]() { return UnifyParams(r, args, i + 1, k); });
  }

  const Program& prog_;
  const EvalOptions& opts_;
  State st_;
  Cache root_cache_{0};
  Slot* slots_ = nullptr;
  // steps_ counts body steps for CheckCancel; next_check_ is the count at which the limits are
  // next examined.
  uint64_t steps_ = 0;
  uint64_t next_check_ = 0;
  // depth_ is the current nesting, as counted by DepthGuard.
  int depth_ = 0;
  bool in_mock_ = false;
  // Slot storage for FrameGuard: each chunk is paired with its size, and chunk_ and used_ locate
  // the next free slot.
  std::vector<std::pair<std::unique_ptr<Slot[]>, size_t>> chunks_;
  size_t chunk_ = 0, used_ = 0;
  std::optional<int64_t> now_;
  std::map<std::string, Value> memo_;
};

// These forward to the evaluator running the built-in, which is reachable only during that call.
int64_t BuiltinContext::NowNs() const { return ev->NowNs(); }
void BuiltinContext::Print(const std::string& msg) const { ev->Print(loc, msg); }
std::map<std::string, Value>& BuiltinContext::Memo() const { return ev->Memo(); }

// Each call builds its own Evaluator; only the program's shared cache carries values from one
// evaluation to the next.
base::Result<ResultSet> Evaluate(const Program& program, const EvalOptions& options) {
  Evaluator ev(program, options);
  return ev.Run();
}

}  // namespace orvik::rego::internal
