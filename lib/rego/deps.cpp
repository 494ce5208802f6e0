// Which documents of a program depend on what: the evaluator keeps the
// values of those that depend on nothing an evaluation changes (tables of
// patterns, country codes, lists built from configuration) from one
// evaluation to the next instead of building them every time.
#include <algorithm>
#include <map>
#include <mutex>

#include "lib/rego/internal/program.h"

namespace orvik::rego::internal {

namespace {

// Built-ins whose result is not a function of their operands: the clock,
// randomness, the print hook, the outside world.
bool Varies(const Builtin& b) {
  // Looked up by name only: a built-in missing from this set is treated as a pure function of its
  // operands, so a call to it never makes a document varying on its own.
  static const std::set<std::string, std::less<>> kNames = {
      "print",         "trace",
      "time.now_ns",   "rand.intn",
      "uuid.rfc4122",  "http.send",
      "opa.runtime",   "net.lookup_ip_addr",
      "io.jwt.decode_verify",
      "crypto.x509.parse_and_verify_certificates",
      "crypto.x509.parse_and_verify_certificates_with_options",
  };
  return kNames.count(b.name) > 0;
}

// Deps summarizes what a node, function, rule or term reads. varying is set by anything that can
// differ between evaluations whatever the input keys: the whole input or data, a non-constant
// input key, a varying built-in, or a `with`. keys lists the top-level input members read by
// constant string key. Add takes the OR of varying and the union of keys, so a dependency's
// summary flows into every dependent.
struct Deps {
  bool varying = false;
  std::set<std::string> keys;
  void Add(const Deps& o) {
    varying = varying || o.varying;
    keys.insert(o.keys.begin(), o.keys.end());
  }
};

class Analyzer {
 public:
  explicit Analyzer(Program& p) : prog_(p) {}

  // Node is memoized per node. The empty placeholder is stored before the rules are walked, so a
  // reference back to a node still under analysis gets a non-varying empty summary instead of
  // recursing. The final summary covers all of the node's rules and every child below it, since a
  // reference to a namespace reads its whole subtree.
  Deps Node(const DocNode* n) {
    auto it = nodes_.find(n);
    if (it != nodes_.end()) return it->second;
    nodes_[n] = Deps{};  // a cycle is a compile error; stop here meanwhile
    Deps d;
    for (const Rule* r : n->complete) RuleDeps(r, d);
    if (n->default_rule) RuleDeps(n->default_rule, d);
    for (const Rule* r : n->set_rules) RuleDeps(r, d);
    for (const Rule* r : n->ref_rules) RuleDeps(r, d);
    for (const auto& [name, c] : n->children) d.Add(Node(c.get()));
    nodes_[n] = d;
    return d;
  }

 private:
  // Same placeholder-then-fill scheme as Node, over the function's rules and its default rule.
  Deps Func(const FuncNode* f) {
    auto it = funcs_.find(f);
    if (it != funcs_.end()) return it->second;
    funcs_[f] = Deps{};
    Deps d;
    for (const Rule* r : f->rules) RuleDeps(r, d);
    if (f->default_rule) RuleDeps(f->default_rule, d);
    funcs_[f] = d;
    return d;
  }

  void RuleDeps(const Rule* r, Deps& d) {
    // Every branch of an else chain is walked, since any of them may decide the value.
    for (; r; r = r->else_rule.get()) {
      for (const auto& t : r->ref) TermDeps(t.get(), d);
      for (const auto& t : r->params) TermDeps(t.get(), d);
      for (const Term* t : r->suffix) TermDeps(t, d);
      TermDeps(r->key.get(), d);
      TermDeps(r->value.get(), d);
      BodyDeps(r->body, d);
    }
  }

  void BodyDeps(const Body& b, Deps& d) {
    for (const auto& e : b) {
      // A `with` anywhere in a body, nested bodies included, marks the rule varying, because its
      // replacements change what the rule reads.
      if (!e->withs.empty()) d.varying = true;
      for (const auto& t : e->a) TermDeps(t.get(), d);
      BodyDeps(e->body, d);
    }
  }

  // Only a constant string key can be recorded: for input.user the key is "user", while input[x]
  // makes the term varying.
  static bool StaticKey(const Term& t) { return t.ground && t.value.is_string(); }

  void TermDeps(const Term* t, Deps& d) {
    // Ground terms read nothing. Variables add nothing themselves; what they depend on is counted
    // through the expressions that bind them.
    if (!t || t->ground) return;
    switch (t->kind) {
      case TermKind::kScalar:
      case TermKind::kVar: return;
      case TermKind::kInput:
      case TermKind::kData: d.varying = true; return;
      case TermKind::kRef: {
        const Term& head = *t->args[0];
        if (head.kind == TermKind::kInput) {
          // A reference into input records only its first key. Deeper operands, as in
          // input.user[data.x], are walked for their own dependencies.
          if (t->args.size() < 2 || !StaticKey(*t->args[1])) {
            d.varying = true;
            return;
          }
          d.keys.insert(t->args[1]->value.as_string());
          for (size_t i = 2; i < t->args.size(); ++i) TermDeps(t->args[i].get(), d);
          return;
        }
        if (head.kind == TermKind::kData) {
          // A data reference the compiler resolved to a node takes that node's summary. One
          // without a node is treated as reading all of data.
          if (!t->doc) {
            d.varying = true;
            return;
          }
          d.Add(Node(t->doc));
          for (size_t i = 1; i < t->args.size(); ++i) TermDeps(t->args[i].get(), d);
          return;
        }
        break;
      }
      case TermKind::kCall:
        // A user function adds its summary and then, through the break, its operands. A call with
        // neither a built-in nor a function counts as varying.
        if (t->builtin) {
          if (Varies(*t->builtin)) {
            d.varying = true;
            return;
          }
          // object.get(input, "k", default) reads input.k only.
          if (t->builtin->name == "object.get" && t->args.size() == 3 && t->args[0]->kind == TermKind::kInput &&
              StaticKey(*t->args[1])) {
            d.keys.insert(t->args[1]->value.as_string());
            TermDeps(t->args[2].get(), d);
            return;
          }
        } else if (t->func) {
          d.Add(Func(t->func));
        } else {
          d.varying = true;
          return;
        }
        break;
      default: break;
    }
    // Reached for references with other heads, for calls that did not return above, and for
    // composite terms and comprehensions: every operand and any nested body contribute.
    for (const auto& a : t->args) TermDeps(a.get(), d);
    BodyDeps(t->body, d);
  }

  Program& prog_;
  std::map<const DocNode*, Deps> nodes_;
  std::map<const FuncNode*, Deps> funcs_;
};

void Collect(const DocNode* n, Analyzer& a, std::vector<NodeDeps>& out) {
  // The Analyzer memoizes per node, so once the parent is summarized, each child's later lookup is
  // a map hit.
  Deps d = a.Node(n);
  NodeDeps& nd = out[static_cast<size_t>(n->id)];
  nd.varying = d.varying;
  // keys is an ordered set, so input_keys come out sorted and without duplicates.
  nd.input_keys.assign(d.keys.begin(), d.keys.end());
  for (const auto& [name, c] : n->children) Collect(c.get(), a, out);
}

}  // namespace

void AnalyzeDeps(Program& p) {
  // Nodes that Collect does not reach keep the default of varying with no keys, so they are never
  // shared. The shared cache is replaced with an empty one that holds one list per node id.
  p.node_deps.assign(static_cast<size_t>(p.node_count), NodeDeps{true, {}});
  Analyzer a(p);
  if (p.root) Collect(p.root.get(), a, p.node_deps);
  p.shared_cache = std::make_unique<SharedNodeCache>(static_cast<size_t>(p.node_count));
}

// Find matches an entry on the strict flag, on the key count and, per key, on both presence and
// value. With keys {"env", "region"} and input {"env": "prod"}, only an entry keyed ["prod",
// absent] matches.
bool SharedNodeCache::Find(int node, bool strict, const Value& input, const std::vector<std::string>& keys,
                           std::optional<Value>& out) const {
  // The members are looked up once, not copied into a key.
  constexpr size_t kInline = 8;
  const Value* inline_members[kInline];
  std::vector<const Value*> more;
  const Value** members = inline_members;
  if (keys.size() > kInline) {
    more.resize(keys.size());
    members = more.data();
  }
  // The members are looked up before the lock is taken, so the shared lock covers only the
  // comparisons.
  for (size_t i = 0; i < keys.size(); ++i) members[i] = input.Find(keys[i]);
  auto same = [&](const Entry& e) {
    if (e.strict != strict || e.key.size() != keys.size()) return false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (e.key[i].has_value() != (members[i] != nullptr)) return false;
      if (members[i] && *e.key[i] != *members[i]) return false;
    }
    return true;
  };
  // Readers share the lock; Store takes it exclusively. An entry with an empty value records an
  // undefined result, and out receives that too.
  std::shared_lock lock(mu_);
  for (const Entry& e : nodes_[static_cast<size_t>(node)]) {
    if (same(e)) {
      out = e.value;
      return true;
    }
  }
  return false;
}

void SharedNodeCache::Store(int node, Entry e) {
  // If an entry with the same strict flag and key already exists, the first one is kept. Once a
  // node's list holds kPerNode entries, the oldest is dropped before the new one is appended.
  std::unique_lock lock(mu_);
  auto& list = nodes_[static_cast<size_t>(node)];
  for (const Entry& x : list) {
    if (x.strict == e.strict && x.key == e.key) return;
  }
  if (list.size() >= kPerNode) list.erase(list.begin());
  list.push_back(std::move(e));
}

}  // namespace orvik::rego::internal
