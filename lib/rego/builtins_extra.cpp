// Less common built-ins: JSON filtering, semantic versions, bit
// operations, graph reachability, random integers.
#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

// ---- json.filter / json.remove ----

// Paths given as "a/b/c" strings or arrays of keys.
std::vector<std::vector<Value>> JSONPaths(std::string_view fn, Args a, int i) {
  if (!a[i].is_array() && !a[i].is_set()) ThrowType(fn, i + 1, "one of {array, set}", a[i]);
  std::vector<std::vector<Value>> out;
  for (const Value& p : a[i].items()) {
    std::vector<Value> path;
    if (p.is_string()) {
      std::string s = p.as_string();
      size_t start = s.empty() || s[0] != '/' ? 0 : 1;
      // The loop runs once more after the last slash so that the final segment is kept. For "a/",
      // "a" is pushed, then an empty final part is found, and the check below drops it because no
      // slash follows it.
      while (start <= s.size()) {
        size_t slash = s.find('/', start);
        std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // JSON pointer escapes.
        size_t k;
        while ((k = part.find("~1")) != std::string::npos) part.replace(k, 2, "/");
        while ((k = part.find("~0")) != std::string::npos) part.replace(k, 2, "~");
        // An empty segment is kept only when a slash follows it, so "a//b" gives ["a","","b"]. The
        // string "" gives an empty path, which keeps the whole value in json.filter and removes
        // nothing in json.remove.
        if (!part.empty() || slash != std::string::npos) path.push_back(Value::String(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    } else if (p.is_array()) {
      path.assign(p.items().begin(), p.items().end());
    } else {
      // Any element that is neither a string nor an array raises a type error that names the whole
      // argument.
      ThrowType(fn, i + 1, "set or array of strings or arrays", a[i]);
    }
    out.push_back(std::move(path));
  }
  return out;
}

// Keeps only the parts of v that some path leads to; depth is how many keys of each path have
// already been matched. Objects, arrays and sets come back rebuilt, possibly empty. A scalar comes
// back only when a path ends at it, otherwise nothing.
std::optional<Value> Filter(const Value& v, const std::vector<std::vector<Value>>& paths, size_t depth) {
  for (const auto& p : paths) {
    if (p.size() == depth) return v;  // a path ends here: keep the whole value
  }
  if (v.is_object()) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, e] : v.members()) {
      std::vector<std::vector<Value>> sub;
      for (const auto& p : paths) {
        // Only the paths whose next key equals this member's key are passed down, so each
        // recursion sees a narrower list of paths.
        if (p.size() > depth && p[depth] == k) sub.push_back(p);
      }
      if (sub.empty()) continue;
      // A child that yields nothing, such as a scalar that a path runs past, is left out entirely
      // rather than kept as null.
      if (auto f = Filter(e, sub, depth + 1)) out.emplace_back(k, *f);
    }
    return ValueAccess::SortedObject(std::move(out));
  }
  if (v.is_array() || v.is_set()) {
    std::vector<Value> out;
    auto items = v.items();
    for (size_t i = 0; i < items.size(); ++i) {
      // Array elements are addressed by their position and set elements by their own value.
      Value key = v.is_array() ? Value::Int(static_cast<int64_t>(i)) : items[i];
      std::vector<std::vector<Value>> sub;
      for (const auto& p : paths) {
        if (p.size() <= depth) continue;
        const Value& pk = p[depth];
        // A string key also matches an array position when it equals that position's decimal form,
        // because string paths like "a/0" only produce strings. "0" matches index 0, but "00" does
        // not.
        bool match = pk == key || (pk.is_string() && v.is_array() && pk.as_string() == std::to_string(i));
        if (match) sub.push_back(p);
      }
      if (sub.empty()) continue;
      if (auto f = Filter(items[i], sub, depth + 1)) out.push_back(*f);
    }
    // Kept elements are packed together, so indices can shift: keeping only index 2 of [a,b,c]
    // gives [c].
    return v.is_array() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  return std::nullopt;
}

std::optional<Value> JSONFilter(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("json.filter", a, 0);
  auto paths = JSONPaths("json.filter", a, 1);
  auto r = Filter(obj, paths, 0);
  // When Filter yields nothing, the result falls back to an empty object.
  return r ? *r : Value::EmptyObject();
}

// Drops every value that a path ends at and rebuilds only the containers on the way there; values
// that no path touches are copied unchanged.
Value Remove(const Value& v, const std::vector<std::vector<Value>>& paths, size_t depth) {
  // For one member or element, reports whether some path ends exactly at it (drop) and collects
  // the longer matching paths to pass further down. Dropping wins over any longer path to the same
  // key.
  auto sub_paths = [&](const Value& key, size_t index, bool is_array) {
    std::vector<std::vector<Value>> sub;
    bool drop = false;
    for (const auto& p : paths) {
      if (p.size() <= depth) continue;
      const Value& pk = p[depth];
      bool match = pk == key || (is_array && pk.is_string() && pk.as_string() == std::to_string(index));
      if (!match) continue;
      if (p.size() == depth + 1) drop = true;
      else sub.push_back(p);
    }
    return std::make_pair(drop, sub);
  };
  if (v.is_object()) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, e] : v.members()) {
      auto [drop, sub] = sub_paths(k, 0, false);
      if (drop) continue;
      // Members with no deeper paths are reused as they are instead of being rebuilt recursively.
      out.emplace_back(k, sub.empty() ? e : Remove(e, sub, depth + 1));
    }
    return ValueAccess::SortedObject(std::move(out));
  }
  if (v.is_array() || v.is_set()) {
    std::vector<Value> out;
    auto items = v.items();
    for (size_t i = 0; i < items.size(); ++i) {
      Value key = v.is_array() ? Value::Int(static_cast<int64_t>(i)) : items[i];
      auto [drop, sub] = sub_paths(key, i, v.is_array());
      if (drop) continue;
      out.push_back(sub.empty() ? items[i] : Remove(items[i], sub, depth + 1));
    }
    return v.is_array() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  // A scalar has nothing below it, so a path that runs past it removes nothing.
  return v;
}

std::optional<Value> JSONRemove(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("json.remove", a, 0);
  return Remove(obj, JSONPaths("json.remove", a, 1), 0);
}

// ---- semver ----

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  // Prerelease identifiers in order. Build metadata is not stored, so it never affects comparison.
  std::vector<std::string> pre;
};

bool Numeric(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SemVer> ParseSemVer(std::string s) {
  SemVer v;
  // The build part after '+' is split off first and only checked to be non-empty, so "1.0.0+"
  // fails while "1.0.0+x" parses as 1.0.0.
  size_t plus = s.find('+');
  if (plus != std::string::npos) {
    std::string build = s.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    s = s.substr(0, plus);
  }
  std::string pre;
  // The first remaining '-' starts the prerelease, so later hyphens stay inside identifiers:
  // "1.0.0-rc-1" has the single identifier "rc-1".
  size_t dash = s.find('-');
  if (dash != std::string::npos) {
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.', start);
    if ((i < 2) != (dot != std::string::npos)) return std::nullopt;
    std::string p = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Leading zeros are rejected, and at most 18 digits are allowed, which keeps std::stoull
    // within uint64_t.
    if (!Numeric(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) return std::nullopt;
    *parts[i] = std::stoull(p);
    start = dot + 1;
  }
  if (!pre.empty()) {
    size_t b = 0;
    for (;;) {
      size_t d = pre.find('.', b);
      std::string id = pre.substr(b, d == std::string::npos ? std::string::npos : d - b);
      if (id.empty()) return std::nullopt;
      // Numeric prerelease identifiers may not have leading zeros, but alphanumeric ones such as
      // "0a" are accepted.
      if (Numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      }
      v.pre.push_back(id);
      if (d == std::string::npos) break;
      b = d + 1;
    }
  }
  return v;
}

// Returns -1, 0 or 1, comparing major, minor and patch first and the prerelease identifiers only
// when those are equal.
int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a prerelease ranks above the same version with one, so 1.0.0-alpha < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = Numeric(x), ny = Numeric(y);
    if (nx && ny) {
      // Numeric identifiers have no leading zeros here, so the shorter one is smaller and equal
      // lengths compare as strings; "9" < "10" because length 1 < 2.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A numeric identifier ranks below an alphanumeric one.
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list is greater: "alpha" < "alpha.1".
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::optional<Value> SemverIsValid(BuiltinContext&, Args a) {
  // A non-string argument gives false instead of a type error.
  if (!a[0].is_string()) return Value::Bool(false);
  return Value::Bool(ParseSemVer(a[0].as_string()).has_value());
}

std::optional<Value> SemverCompare(BuiltinContext&, Args a) {
  const std::string& x = StrArg("semver.compare", a, 0);
  const std::string& y = StrArg("semver.compare", a, 1);
  auto vx = ParseSemVer(x);
  auto vy = ParseSemVer(y);
  if (!vx) ThrowBuiltin("semver.compare", fmt::format("operand 1: string \"{}\" is not a valid SemVer", x));
  if (!vy) ThrowBuiltin("semver.compare", fmt::format("operand 2: string \"{}\" is not a valid SemVer", y));
  return Value::Int(CompareSemVer(*vx, *vy));
}

// ---- bits ----

template <int Op>  // 0 or, 1 and, 2 xor, 3 lsh, 4 rsh
std::optional<Value> Bits(BuiltinContext&, Args a) {
  // Indexed by Op, in the same order as the registrations below.
  static const char* kNames[] = {"bits.or", "bits.and", "bits.xor", "bits.lsh", "bits.rsh"};
  int64_t x = IntArg(kNames[Op], a, 0);
  int64_t y = IntArg(kNames[Op], a, 1);
  switch (Op) {
    case 0: return Value::Int(x | y);
    case 1: return Value::Int(x & y);
    case 2: return Value::Int(x ^ y);
    case 3:
      if (y < 0) ThrowBuiltin(kNames[Op], "shift must be non-negative");
      // Below 63 the exact product x*2^y fits in __int128, so range can be checked. x=1, y=62 fits
      // in int64; x=2, y=62 gives 2^63, which is above INT64_MAX and falls through.
      if (y < 63) {
        __int128 r = static_cast<__int128>(x) * (static_cast<__int128>(1) << y);
        if (r >= INT64_MIN && r <= INT64_MAX) return Value::Int(static_cast<int64_t>(r));
      }
      // Integers have no width: the result grows, up to a bound that keeps
      // the exact product cheap.
      if (y > 4096) ThrowBuiltin(kNames[Op], "shift too large");
      {
        // Computes 2^y by squaring. For y=5 (binary 101), p becomes 2 and then 32, while base goes
        // 2, 4, 16.
        Decimal p = DecimalFromInt(1), base = DecimalFromInt(2);
        for (int64_t e = y; e; e >>= 1) {
          if (e & 1) p = MulDecimal(p, base);
          if (e > 1) base = MulDecimal(base, base);
        }
        return DecimalToValue(MulDecimal(DecimalFromInt(x), p));
      }
    default:
      if (y < 0) ThrowBuiltin(kNames[Op], "shift must be non-negative");
      // Shifts of 63 or more give the sign fill: -1 for negative x, otherwise 0. Smaller shifts
      // keep the sign, so -8 >> 1 is -4.
      return Value::Int(y >= 63 ? (x < 0 ? -1 : 0) : x >> y);
  }
}

// Two's-complement complement, so 5 becomes -6.
std::optional<Value> BitsNegate(BuiltinContext&, Args a) { return Value::Int(~IntArg("bits.negate", a, 0)); }

// ---- graph ----

std::optional<Value> GraphReachable(BuiltinContext&, Args a) {
  // Walks breadth-first from the start nodes and returns the set of every node that is reached and
  // is a key of the graph object.
  const Value& g = ObjArg("graph.reachable", a, 0);
  if (!a[1].is_array() && !a[1].is_set()) ThrowType("graph.reachable", 2, "one of {array, set}", a[1]);
  std::vector<Value> seen;
  std::deque<Value> todo(a[1].items().begin(), a[1].items().end());
  std::vector<Value> out;
  while (!todo.empty()) {
    Value n = todo.front();
    todo.pop_front();
    // The seen list stops nodes from being expanded twice, so cycles end.
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    const Value* edges = g.Find(n);
    // Nodes that are not keys of the graph are skipped and never appear in the result, even when
    // they are given as start nodes.
    if (!edges) continue;
    seen.push_back(n);
    out.push_back(n);
    for (const Value& e : edges->items()) todo.push_back(e);
  }
  return Value::Set(std::move(out));
}

// ---- json.patch ----

// A JSON pointer ("/a/b/0", with ~0 and ~1 escapes) or an array of keys.
std::optional<std::vector<Value>> PatchPath(const Value& p) {
  std::vector<Value> out;
  if (p.is_array()) {
    out.assign(p.items().begin(), p.items().end());
    return out;
  }
  if (!p.is_string()) return std::nullopt;
  const std::string& s = p.as_string();
  // The empty pointer is the empty path, which addresses the whole document.
  if (s.empty()) return out;
  // A non-empty pointer must start with '/', so "a/b" is rejected and reported as an invalid path.
  if (s[0] != '/') return std::nullopt;
  size_t start = 1;
  while (true) {
    size_t slash = s.find('/', start);
    std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string un;
    for (size_t k = 0; k < part.size(); ++k) {
      // Decodes escapes in one left-to-right pass, so "~01" becomes "~1" and not "/". A '~' not
      // followed by 0 or 1 is kept as it is.
      if (part[k] == '~' && k + 1 < part.size() && (part[k + 1] == '0' || part[k + 1] == '1')) {
        un.push_back(part[k + 1] == '0' ? '~' : '/');
        ++k;
      } else {
        un.push_back(part[k]);
      }
    }
    out.push_back(Value::String(std::move(un)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Array index of a path segment; `insert` allows one past the end ("-").
std::optional<size_t> PatchIndex(const Value& seg, size_t size, bool insert) {
  if (seg.is_int()) {
    if (seg.as_int() < 0) return std::nullopt;
    size_t i = static_cast<size_t>(seg.as_int());
    // For insertion, an index equal to size appends. With size 3, insertion accepts 0 to 3 and
    // other uses accept 0 to 2.
    if (insert ? i > size : i >= size) return std::nullopt;
    return i;
  }
  if (!seg.is_string()) return std::nullopt;
  const std::string& t = seg.as_string();
  if (insert && t == "-") return size;
  // Only plain decimal text is accepted: no sign, no leading zero, at most 18 digits. "01" and
  // "-1" are rejected.
  if (t.empty() || t.size() > 18 || (t.size() > 1 && t[0] == '0') || t.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  size_t i = std::stoull(t);
  if (insert ? i > size : i >= size) return std::nullopt;
  return i;
}

const Value* PatchGet(const Value& doc, std::span<const Value> path) {
  // Follows the path without changing anything and returns null as soon as a step is missing or
  // reaches a scalar.
  const Value* cur = &doc;
  for (const Value& seg : path) {
    if (cur->is_array()) {
      auto i = PatchIndex(seg, cur->items().size(), false);
      if (!i) return nullptr;
      cur = &cur->items()[*i];
    } else if (cur->is_object()) {
      cur = cur->Find(seg);
      if (!cur) return nullptr;
    } else if (cur->is_set()) {
      cur = cur->Find(seg);
      if (!cur) return nullptr;
    } else {
      return nullptr;
    }
  }
  return cur;
}

enum class PatchMode { kAdd, kReplace, kRemove };

// Returns the document with the change made at path, or nothing when the
// path does not lead where the operation needs it to.
std::optional<Value> PatchAt(const Value& doc, std::span<const Value> path, const Value* v, PatchMode mode) {
  if (path.empty()) {
    // Removing the root is refused, while add or replace at the root returns the new value as the
    // whole document.
    if (mode == PatchMode::kRemove) return std::nullopt;
    return *v;
  }
  const Value& seg = path[0];
  bool last = path.size() == 1;
  if (doc.is_object()) {
    const Value* child = doc.Find(seg);
    std::vector<std::pair<Value, Value>> m(doc.members().begin(), doc.members().end());
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.first == seg; });
    if (last) {
      if (mode == PatchMode::kRemove) {
        if (!child) return std::nullopt;
        m.erase(it);
      } else if (mode == PatchMode::kReplace && !child) {
        return std::nullopt;
      } else if (it != m.end()) {
        it->second = *v;
      } else {
        m.emplace_back(seg, *v);
      }
      return Value::Object(std::move(m));
    }
    // Intermediate keys must already exist, so add never creates missing parents.
    if (!child) return std::nullopt;
    auto sub = PatchAt(*child, path.subspan(1), v, mode);
    if (!sub) return std::nullopt;
    it->second = std::move(*sub);
    return Value::Object(std::move(m));
  }
  if (doc.is_array()) {
    std::vector<Value> items(doc.items().begin(), doc.items().end());
    // Only a final add may use the one-past-the-end index or "-"; inner steps, replace and remove
    // need an existing element.
    auto i = PatchIndex(seg, items.size(), last && mode == PatchMode::kAdd);
    if (!i) return std::nullopt;
    if (last) {
      if (mode == PatchMode::kAdd) {
        // Inserting shifts later elements: add at "1" into [a,b] gives [a,v,b].
        items.insert(items.begin() + static_cast<long>(*i), *v);
      } else if (mode == PatchMode::kReplace) {
        items[*i] = *v;
      } else {
        items.erase(items.begin() + static_cast<long>(*i));
      }
      return Value::Array(std::move(items));
    }
    auto sub = PatchAt(items[*i], path.subspan(1), v, mode);
    if (!sub) return std::nullopt;
    items[*i] = std::move(*sub);
    return Value::Array(std::move(items));
  }
  // A set can only be the last container on the path; a path that continues through a set fails.
  if (doc.is_set() && last) {
    // A set member is addressed by its own value.
    std::vector<Value> items(doc.items().begin(), doc.items().end());
    bool has = doc.Find(seg) != nullptr;
    if (mode == PatchMode::kRemove) {
      if (!has) return std::nullopt;
      items.erase(std::find(items.begin(), items.end(), seg));
    } else {
      if (mode == PatchMode::kReplace && !has) return std::nullopt;
      // Add or replace on a set removes the addressed member and then inserts the new value, so
      // replacing 1 with 2 in {1,3} gives {2,3}.
      if (has) items.erase(std::find(items.begin(), items.end(), seg));
      items.push_back(*v);
    }
    return Value::Set(std::move(items));
  }
  return std::nullopt;
}

// json.patch applies RFC 6902 operations in order; if any fails, the
// result is undefined (nothing is half applied).
std::optional<Value> JSONPatch(BuiltinContext&, Args a) {
  constexpr const char* kFn = "json.patch";
  if (!a[1].is_array()) ThrowType(kFn, 2, "array", a[1]);
  // A working copy; each operation sees the results of the ones before it, and any undefined
  // result discards them all.
  Value doc = a[0];
  for (const Value& op : a[1].items()) {
    if (!op.is_object()) ThrowType(kFn, 2, "array of objects", a[1]);
    const Value* name = op.Find("op");
    const Value* pv = op.Find("path");
    if (!name || !name->is_string()) ThrowBuiltin(kFn, "missing op field");
    if (!pv) ThrowBuiltin(kFn, "missing path field");
    auto path = PatchPath(*pv);
    if (!path) ThrowBuiltin(kFn, "invalid path field");
    const std::string& o = name->as_string();
    const Value* value = op.Find("value");
    std::optional<Value> next;
    if (o == "add" || o == "replace" || o == "test") {
      if (!value) ThrowBuiltin(kFn, "missing value field");
      if (o == "test") {
        const Value* got = PatchGet(doc, *path);
        // A failed test makes the whole patch undefined, and a passing test leaves doc as it was.
        if (!got || *got != *value) return std::nullopt;
        continue;
      }
      next = PatchAt(doc, *path, value, o == "add" ? PatchMode::kAdd : PatchMode::kReplace);
    } else if (o == "remove") {
      next = PatchAt(doc, *path, nullptr, PatchMode::kRemove);
    } else if (o == "move" || o == "copy") {
      const Value* fv = op.Find("from");
      if (!fv) ThrowBuiltin(kFn, "missing from field");
      auto from = PatchPath(*fv);
      if (!from) ThrowBuiltin(kFn, "invalid from field");
      const Value* got = PatchGet(doc, *from);
      if (!got) return std::nullopt;
      Value moved = *got;
      if (o == "move") {
        // A value cannot move into itself.
        if (path->size() > from->size() && std::equal(from->begin(), from->end(), path->begin())) return std::nullopt;
        // The source is removed before the add, so indices in path refer to the document after
        // removal.
        auto removed = PatchAt(doc, *from, nullptr, PatchMode::kRemove);
        if (!removed) return std::nullopt;
        doc = std::move(*removed);
      }
      // Copy and the second half of move both use add semantics at the target.
      next = PatchAt(doc, *path, &moved, PatchMode::kAdd);
    } else {
      ThrowBuiltin(kFn, fmt::format("invalid op {}", o));
    }
    if (!next) return std::nullopt;
    doc = std::move(*next);
  }
  return doc;
}

// ---- graph.reachable_paths ----

void Paths(const Value& g, const Value& node, std::vector<Value>& path, std::vector<Value>& out) {
  // A depth-first walk. path is shared across calls; each node is pushed on entry and popped on
  // exit, so path always holds the current route.
  path.push_back(node);
  const Value* edges = g.Find(node);
  bool extended = false;
  if (edges && (edges->is_array() || edges->is_set())) {
    for (const Value& next : edges->items()) {
      if (std::find(path.begin(), path.end(), next) != path.end()) continue;  // no cycles
      // Neighbours that are not graph keys are not entered, so a route stops before them.
      if (!g.Find(next)) continue;
      extended = true;
      Paths(g, next, path, out);
    }
  }
  // Only routes that cannot be extended are recorded. With {a:[b], b:[c], c:[]} starting at a, the
  // result is [a,b,c] alone, not [a] or [a,b].
  if (!extended) out.push_back(Value::Array(path));
  path.pop_back();
}

// graph.reachable_paths: every path from the starting nodes that cannot be
// extended without repeating a node.
std::optional<Value> GraphReachablePaths(BuiltinContext&, Args a) {
  const Value& g = ObjArg("graph.reachable_paths", a, 0);
  if (!a[1].is_array() && !a[1].is_set()) ThrowType("graph.reachable_paths", 2, "one of {array, set}", a[1]);
  // Every edge list must be an array or a set before any search begins.
  for (const auto& [k, e] : g.members()) {
    if (!e.is_array() && !e.is_set()) ThrowType("graph.reachable_paths", 1, "object containing set or array values", g);
  }
  std::vector<Value> out, path;
  for (const Value& start : a[1].items()) {
    // Start nodes that are not graph keys produce no path.
    if (!g.Find(start)) continue;
    Paths(g, start, path, out);
    // The count is checked after each start node's full search.
    if (out.size() > 1'000'000) ThrowBuiltin("graph.reachable_paths", "too many paths");
  }
  return Value::Set(std::move(out));
}

// ---- rand ----

std::optional<Value> RandIntn(BuiltinContext& ctx, Args a) {
  const std::string& key = StrArg("rand.intn", a, 0);
  int64_t n = IntArg("rand.intn", a, 1);
  // The memo key combines the string and n, so the same call within one context returns the same
  // number, while a different n draws again.
  std::string memo_key = "rand.intn:" + key + ":" + std::to_string(n);
  auto& memo = ctx.Memo();
  auto it = memo.find(memo_key);
  if (it != memo.end()) return it->second;
  Value v = Value::Int(0);
  // An n of 0 yields 0 without drawing any random bytes.
  if (n != 0) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) ThrowBuiltin("rand.intn", "random source failed");
    // The result lies in [0, |n|), so n = -6 gives a value from 0 to 5.
    uint64_t m = static_cast<uint64_t>(n < 0 ? -n : n);
    v = Value::Int(static_cast<int64_t>(r % m));
  }
  memo.emplace(memo_key, v);
  return v;
}

}  // namespace

// Registers each built-in under its policy name with its argument count; the count matches the
// Args indices the handler reads.
void RegisterExtra(BuiltinMap& m) {
  Add(m, "json.filter", 2, JSONFilter);
  Add(m, "json.remove", 2, JSONRemove);
  Add(m, "semver.is_valid", 1, SemverIsValid);
  Add(m, "semver.compare", 2, SemverCompare);
  Add(m, "bits.or", 2, Bits<0>);
  Add(m, "bits.and", 2, Bits<1>);
  Add(m, "bits.xor", 2, Bits<2>);
  Add(m, "bits.lsh", 2, Bits<3>);
  Add(m, "bits.rsh", 2, Bits<4>);
  Add(m, "bits.negate", 1, BitsNegate);
  Add(m, "graph.reachable", 2, GraphReachable);
  Add(m, "graph.reachable_paths", 2, GraphReachablePaths);
  Add(m, "json.patch", 2, JSONPatch);
  Add(m, "rand.intn", 2, RandIntn);
}

}  // namespace orvik::rego::internal
