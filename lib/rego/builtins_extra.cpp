// Less common built-ins: JSON filtering, semantic versions, bit
// operations, graph reachability, random integers.
#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "lib/rego/internal/builtin_util.h"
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
      while (start <= s.size()) {
        size_t slash = s.find('/', start);
        std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // JSON pointer escapes.
        size_t k;
        while ((k = part.find("~1")) != std::string::npos) part.replace(k, 2, "/");
        while ((k = part.find("~0")) != std::string::npos) part.replace(k, 2, "~");
        if (!part.empty() || slash != std::string::npos) path.push_back(Value::String(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    } else if (p.is_array()) {
      path.assign(p.items().begin(), p.items().end());
    } else {
      ThrowType(fn, i + 1, "set or array of strings or arrays", a[i]);
    }
    out.push_back(std::move(path));
  }
  return out;
}

std::optional<Value> Filter(const Value& v, const std::vector<std::vector<Value>>& paths, size_t depth) {
  for (const auto& p : paths) {
    if (p.size() == depth) return v;  // a path ends here: keep the whole value
  }
  if (v.is_object()) {
    std::vector<std::pair<Value, Value>> out;
    for (const auto& [k, e] : v.members()) {
      std::vector<std::vector<Value>> sub;
      for (const auto& p : paths) {
        if (p.size() > depth && p[depth] == k) sub.push_back(p);
      }
      if (sub.empty()) continue;
      if (auto f = Filter(e, sub, depth + 1)) out.emplace_back(k, *f);
    }
    return ValueAccess::SortedObject(std::move(out));
  }
  if (v.is_array() || v.is_set()) {
    std::vector<Value> out;
    auto items = v.items();
    for (size_t i = 0; i < items.size(); ++i) {
      Value key = v.is_array() ? Value::Int(static_cast<int64_t>(i)) : items[i];
      std::vector<std::vector<Value>> sub;
      for (const auto& p : paths) {
        if (p.size() <= depth) continue;
        const Value& pk = p[depth];
        bool match = pk == key || (pk.is_string() && v.is_array() && pk.as_string() == std::to_string(i));
        if (match) sub.push_back(p);
      }
      if (sub.empty()) continue;
      if (auto f = Filter(items[i], sub, depth + 1)) out.push_back(*f);
    }
    return v.is_array() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  return std::nullopt;
}

std::optional<Value> JSONFilter(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("json.filter", a, 0);
  auto paths = JSONPaths("json.filter", a, 1);
  auto r = Filter(obj, paths, 0);
  return r ? *r : Value::EmptyObject();
}

Value Remove(const Value& v, const std::vector<std::vector<Value>>& paths, size_t depth) {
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
  return v;
}

std::optional<Value> JSONRemove(BuiltinContext&, Args a) {
  const Value& obj = ObjArg("json.remove", a, 0);
  return Remove(obj, JSONPaths("json.remove", a, 1), 0);
}

// ---- semver ----

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool Numeric(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<SemVer> ParseSemVer(std::string s) {
  SemVer v;
  size_t plus = s.find('+');
  if (plus != std::string::npos) {
    std::string build = s.substr(plus + 1);
    if (build.empty()) return std::nullopt;
    s = s.substr(0, plus);
  }
  std::string pre;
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

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = Numeric(x), ny = Numeric(y);
    if (nx && ny) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

std::optional<Value> SemverIsValid(BuiltinContext&, Args a) {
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
  static const char* kNames[] = {"bits.or", "bits.and", "bits.xor", "bits.lsh", "bits.rsh"};
  int64_t x = IntArg(kNames[Op], a, 0);
  int64_t y = IntArg(kNames[Op], a, 1);
  switch (Op) {
    case 0: return Value::Int(x | y);
    case 1: return Value::Int(x & y);
    case 2: return Value::Int(x ^ y);
    case 3:
      if (y < 0) ThrowBuiltin(kNames[Op], "shift must be non-negative");
      if (y >= 63) ThrowBuiltin(kNames[Op], "shift too large");
      return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(x) << y));
    default:
      if (y < 0) ThrowBuiltin(kNames[Op], "shift must be non-negative");
      return Value::Int(y >= 63 ? (x < 0 ? -1 : 0) : x >> y);
  }
}

std::optional<Value> BitsNegate(BuiltinContext&, Args a) { return Value::Int(~IntArg("bits.negate", a, 0)); }

// ---- graph ----

std::optional<Value> GraphReachable(BuiltinContext&, Args a) {
  const Value& g = ObjArg("graph.reachable", a, 0);
  if (!a[1].is_array() && !a[1].is_set()) ThrowType("graph.reachable", 2, "one of {array, set}", a[1]);
  std::vector<Value> seen;
  std::deque<Value> todo(a[1].items().begin(), a[1].items().end());
  std::vector<Value> out;
  while (!todo.empty()) {
    Value n = todo.front();
    todo.pop_front();
    if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    const Value* edges = g.Find(n);
    if (!edges) continue;
    seen.push_back(n);
    out.push_back(n);
    for (const Value& e : edges->items()) todo.push_back(e);
  }
  return Value::Set(std::move(out));
}

// ---- rand ----

std::optional<Value> RandIntn(BuiltinContext& ctx, Args a) {
  const std::string& key = StrArg("rand.intn", a, 0);
  int64_t n = IntArg("rand.intn", a, 1);
  std::string memo_key = "rand.intn:" + key + ":" + std::to_string(n);
  auto& memo = ctx.Memo();
  auto it = memo.find(memo_key);
  if (it != memo.end()) return it->second;
  Value v = Value::Int(0);
  if (n != 0) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) ThrowBuiltin("rand.intn", "random source failed");
    uint64_t m = static_cast<uint64_t>(n < 0 ? -n : n);
    v = Value::Int(static_cast<int64_t>(r % m));
  }
  memo.emplace(memo_key, v);
  return v;
}

}  // namespace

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
  Add(m, "rand.intn", 2, RandIntn);
}

}  // namespace orvik::rego::internal
