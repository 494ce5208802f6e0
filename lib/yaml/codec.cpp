/*
 * Converts parsed YAML node trees into C++ values and back. Decode failures are created by Fail
 * with the node's line and column. InPath prepends a key or index segment as the error returns up
 * through nested DecodeValue calls, and Finish adds the "yaml: " prefix once at the top.
 * CheckExpansion bounds alias expansion before any decoding walks the tree. Mapping pairs reach
 * decoders only through Pairs, which applies "<<" merges and rejects repeated keys. The Encode
 * overloads build nodes, and SortKeys reorders mapping pairs in place.
 */
#include "lib/yaml/codec.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace orvik::yaml {

namespace internal {

namespace {

std::string Format(const DecodeError& d) {
  std::string msg;
  if (d.line > 0) msg = fmt::format("line {}, column {}: ", d.line, d.column);
  if (!d.path.empty()) msg += d.path + ": ";
  msg += d.problem;
  return msg;
}

// Counts nodes in the tree. An alias counts as 1 unless expanding and resolved; otherwise its
// target's count is memoized by address, so many aliases to one anchor cost one walk. Counting
// stops once the total passes limit, so the result is only exact up to limit.
size_t CountNodes(const Node& n, bool expand, std::unordered_map<const Node*, size_t>& memo,
                  size_t limit) {
  if (n.IsAlias()) {
    if (!expand || !n.alias) return 1;
    auto it = memo.find(n.alias.get());
    if (it != memo.end()) return it->second;
    size_t c = CountNodes(*n.alias, expand, memo, limit);
    memo[n.alias.get()] = c;
    return c;
  }
  size_t total = 1;
  for (const Node& c : n.children) {
    total += CountNodes(c, expand, memo, limit);
    if (total > limit) return total;  // no need to count further
  }
  return total;
}

}  // namespace

// Scalars over 40 bytes are cut to their first 37 plus "...", keeping the description at 40.
std::string Describe(const Node& n) {
  const Node& r = n.Resolve();
  std::string tag = r.ShortTag();
  if (r.IsScalar()) {
    std::string v = r.value.size() > 40 ? r.value.substr(0, 37) + "..." : r.value;
    return tag + " `" + v + "`";
  }
  return tag;
}

// The path starts empty, and the message is rebuilt each time InPath adds a segment.
base::Error Fail(const Node& at, std::string problem) {
  DecodeError d{at.line, at.column, "", std::move(problem)};
  std::string msg = Format(d);
  return base::WithPayload(std::move(d), std::move(msg));
}

// Errors without a DecodeError payload are only wrapped. Segments are prepended innermost first:
// "args" before "[2]" gives "args[2]", while "a" before "enabled" gives "a.enabled".
base::Error InPath(const base::Error& err, std::string_view segment) {
  const DecodeError* p = base::As<DecodeError>(err);
  if (!p) return base::Wrap(err, segment);
  DecodeError d = *p;
  if (d.path.empty()) {
    d.path = std::string(segment);
  } else if (d.path[0] == '[') {
    d.path = std::string(segment) + d.path;
  } else {
    d.path = std::string(segment) + "." + d.path;
  }
  std::string msg = Format(d);
  return base::WithPayload(std::move(d), std::move(msg));
}

base::Error Finish(const base::Error& err) {
  const DecodeError* p = base::As<DecodeError>(err);
  if (!p) return base::Wrap(err, "yaml");
  DecodeError d = *p;
  std::string msg = "yaml: " + Format(d);
  return base::WithPayload(std::move(d), std::move(msg));
}

// The budget grows with the unexpanded size: a 100-node tree may expand to 10000 + 10 * 100 =
// 11000 nodes. This rejects small documents whose aliases nest into huge trees before decoding
// walks them.
base::Status CheckExpansion(const Node& root) {
  std::unordered_map<const Node*, size_t> memo;
  size_t plain = CountNodes(root, false, memo, std::numeric_limits<size_t>::max());
  size_t limit = 10000 + 10 * plain;
  size_t expanded = CountNodes(root, true, memo, limit);
  if (expanded > limit) {
    return Fail(root, "document expands aliases too far");
  }
  return base::Ok();
}

std::string IndexSegment(size_t i) { return fmt::format("[{}]", i); }

// Non-scalar keys have no text, so they are shown as their tag in angle brackets.
std::string KeyText(const Node& key) {
  const Node& r = key.Resolve();
  if (r.IsScalar()) return r.value;
  return fmt::format("<{}>", r.ShortTag());
}

namespace {

base::Status Collect(const Node& m, std::vector<std::pair<const Node*, const Node*>>& out,
                     int depth);

// Each merged mapping is collected one level deeper, which counts toward Collect's depth bound.
// Sequence items must all be mappings, and the first non-mapping fails at that item.
base::Status Merge(const Node& source, std::vector<std::pair<const Node*, const Node*>>& merged,
                   int depth) {
  const Node& r = source.Resolve();
  if (r.IsMapping()) return Collect(r, merged, depth + 1);
  if (r.IsSequence()) {
    for (const Node& item : r.children) {
      const Node& ri = item.Resolve();
      if (!ri.IsMapping()) return Fail(ri, "merge key needs a mapping or a list of mappings");
      if (auto st = Collect(ri, merged, depth + 1); !st) return st;
    }
    return base::Ok();
  }
  return Fail(r, "merge key needs a mapping or a list of mappings");
}

// Children alternate key and value, and a trailing unpaired child is skipped. Only scalar keys are
// checked for repeats, compared by text. Merge sources are gathered separately, so the mapping's
// own keys are all registered before any merged key is considered.
base::Status Collect(const Node& m, std::vector<std::pair<const Node*, const Node*>>& out,
                     int depth) {
  // Bounds the recursion through nested merge sources at 64 levels.
  if (depth > 64) return Fail(m, "merge keys nested too deep");
  std::unordered_map<std::string, const Node*> seen;
  std::vector<std::pair<const Node*, const Node*>> merged;
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    const Node& k = m.children[i].Resolve();
    const Node& v = m.children[i + 1];
    if (k.IsScalar() && k.ShortTag() == kMergeTag) {
      if (auto st = Merge(v, merged, depth); !st) return st;
      continue;
    }
    if (k.IsScalar()) {
      auto [it, fresh] = seen.emplace(k.value, &k);
      if (!fresh) {
        return Fail(k, fmt::format("mapping key {} already defined at line {}",
                                   base::Quote(k.value), it->second->line));
      }
    }
    out.emplace_back(&k, &v);
  }
  // Merged keys fill in what the mapping does not set; the first source
  // wins among several.
  for (auto& p : merged) {
    const Node& k = p.first->Resolve();
    if (k.IsScalar()) {
      if (!seen.emplace(k.value, &k).second) continue;
    }
    out.push_back(p);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<std::pair<const Node*, const Node*>>> Pairs(const Node& mapping) {
  std::vector<std::pair<const Node*, const Node*>> out;
  if (auto st = Collect(mapping.Resolve(), out, 0); !st) return st.error();
  return out;
}

}  // namespace internal

using internal::Describe;
using internal::Fail;

namespace {

// Underscores are dropped anywhere, then an optional sign is read. A 0x, 0o or 0b prefix counts
// only when a digit follows it, so a bare "0x" stays decimal and fails on "x". Digits build an
// unsigned magnitude. The sign is applied last, so "-9223372036854775808" maps to the int64
// minimum, which negating a positive int64 cannot produce.
bool ParseInteger(std::string_view text, int64_t& out, bool& overflow) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  overflow = false;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0') {
    char b = s[i + 1];
    if (b == 'x') base = 16;
    if (b == 'o') base = 8;
    if (b == 'b') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // v * base + d stays within uint64 exactly when v <= (max - d) / base, so the check runs
    // before the multiply.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      overflow = true;
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (v > max_pos + 1) {
      overflow = true;
      return false;
    }
    out = v == max_pos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  } else {
    if (v > max_pos) {
      overflow = true;
      return false;
    }
    out = static_cast<int64_t>(v);
  }
  return true;
}

// Underscores are stripped. The sign is checked separately only for the three spellings each of
// .inf and .nan; every other text goes whole to strtod, which must consume all of it.
bool ParseFloat(std::string_view text, double& out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

// A null scalar leaves out unchanged, and any mapping or sequence is an error.
base::Status DecodeValue(const Node& n, std::string& out) {
  const Node& r = n.Resolve();
  if (!r.IsScalar()) return Fail(r, "cannot decode " + Describe(r) + " into a string");
  if (r.IsNull()) return base::Ok();
  out = r.value;
  return base::Ok();
}

base::Status DecodeValue(const Node& n, bool& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) return base::Ok();
  if (r.IsScalar()) {
    std::string tag = r.ShortTag();
    std::string_view v = r.value;
    if (tag == kBoolTag) {
      std::string lower = base::ToLowerASCII(v);
      if (lower == "true") {
        out = true;
        return base::Ok();
      }
      if (lower == "false") {
        out = false;
        return base::Ok();
      }
    }
    // Limited to plain, untagged text, so a quoted "yes" stays a string and fails here.
    if (tag == kStrTag && r.style == Style::kPlain && !r.explicit_tag) {
      // Older YAML readers took these words for booleans; a boolean field
      // accepts them when written plain.
      for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (v == w) {
          out = true;
          return base::Ok();
        }
      }
      for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (v == w) {
          out = false;
          return base::Ok();
        }
      }
    }
  }
  return Fail(r, "cannot decode " + Describe(r) + " into a boolean");
}

// An int-tagged text that fails only on range gets its own "out of range" message. A float-tagged
// value is accepted when whole and within [-2^63, 2^63): 3.0 gives 3, while 3.5 fails.
base::Status DecodeValue(const Node& n, int64_t& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) return base::Ok();
  if (r.IsScalar()) {
    std::string tag = r.ShortTag();
    if (tag == kIntTag) {
      bool overflow = false;
      int64_t v;
      if (ParseInteger(r.value, v, overflow)) {
        out = v;
        return base::Ok();
      }
      if (overflow) return Fail(r, "cannot decode " + Describe(r) + " into an integer: out of range");
    }
    if (tag == kFloatTag) {
      double d;
      if (ParseFloat(r.value, d) && std::isfinite(d) && d == std::trunc(d) &&
          d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
        return base::Ok();
      }
    }
  }
  return Fail(r, "cannot decode " + Describe(r) + " into an integer");
}

// v starts from out, so a null, which leaves v untouched, writes out's own value back.
base::Status DecodeValue(const Node& n, int& out) {
  int64_t v = out;
  if (auto st = DecodeValue(n, v); !st) return st;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Fail(n.Resolve(), "cannot decode " + Describe(n) + " into an integer: out of range");
  }
  out = static_cast<int>(v);
  return base::Ok();
}

base::Status DecodeValue(const Node& n, double& out) {
  const Node& r = n.Resolve();
  if (r.IsNull()) return base::Ok();
  if (r.IsScalar()) {
    std::string tag = r.ShortTag();
    if (tag == kFloatTag || tag == kIntTag) {
      int64_t i;
      bool overflow = false;
      // An int-tagged text too large for int64 fails ParseInteger and falls through to ParseFloat
      // as an approximate double.
      if (tag == kIntTag && ParseInteger(r.value, i, overflow)) {
        out = static_cast<double>(i);
        return base::Ok();
      }
      double d;
      if (ParseFloat(r.value, d)) {
        out = d;
        return base::Ok();
      }
    }
  }
  return Fail(r, "cannot decode " + Describe(r) + " into a number");
}

namespace {

// Deep-copies the resolved node, replacing each alias by a copy of its target. Only kind, style,
// tag, value and position are copied, so every other member keeps its default.
Node Expand(const Node& n) {
  const Node& r = n.Resolve();
  Node out;
  out.kind = r.kind;
  out.style = r.style;
  out.tag = r.tag;
  out.explicit_tag = r.explicit_tag;
  out.value = r.value;
  out.line = r.line;
  out.column = r.column;
  out.children.reserve(r.children.size());
  for (const Node& c : r.children) out.children.push_back(Expand(c));
  return out;
}

}  // namespace

base::Status DecodeValue(const Node& n, Node& out) {
  out = Expand(n);
  return base::Ok();
}

// A null node decodes as an empty mapping. Scalar keys are matched in registration order, so the
// first Entry with that key wins. Unmatched keys go to rest_ or are ignored. Non-scalar keys reach
// rest_ as KeyText, and their errors return without a path segment.
base::Status Fields::Done() {
  if (node_.IsNull()) return base::Ok();
  if (!node_.IsMapping()) return Fail(node_, "cannot decode " + Describe(node_) + " into a mapping");
  auto pairs = internal::Pairs(node_);
  if (!pairs) return pairs.error();
  for (auto [k, v] : *pairs) {
    if (!k->IsScalar()) {
      if (rest_) {
        if (auto st = rest_(internal::KeyText(*k), *v); !st) return st;
      }
      continue;
    }
    const Entry* field = nullptr;
    for (const Entry& e : fields_) {
      if (e.key == k->value) {
        field = &e;
        break;
      }
    }
    base::Status st = base::Ok();
    if (field) {
      st = field->decode(*v);
    } else if (rest_) {
      st = rest_(k->value, *v);
    }
    if (!st) return internal::InPath(st.error(), k->value);
  }
  return base::Ok();
}

Node Encode(const std::string& s) { return Node::String(s); }
Node Encode(std::string_view s) { return Node::String(std::string(s)); }
Node Encode(const char* s) { return Node::String(s); }
Node Encode(bool b) { return Node::Bool(b); }
Node Encode(int i) { return Node::Int(i); }
Node Encode(int64_t i) { return Node::Int(i); }
Node Encode(double d) { return Node::Float(d); }
Node Encode(const Node& n) { return n; }

// Recursion visits every child before this node's own check, so mappings nested inside sequences
// are sorted too. The pairs are then pulled out, stably sorted by NaturalLess of their key texts,
// and put back in that order.
void SortKeys(Node& mapping, bool recursive) {
  if (recursive) {
    for (Node& c : mapping.children) SortKeys(c, true);
  }
  if (!mapping.IsMapping()) return;
  std::vector<std::pair<Node, Node>> pairs;
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    pairs.emplace_back(std::move(mapping.children[i]), std::move(mapping.children[i + 1]));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return NaturalLess(internal::KeyText(a.first), internal::KeyText(b.first));
  });
  mapping.children.clear();
  for (auto& p : pairs) {
    mapping.children.push_back(std::move(p.first));
    mapping.children.push_back(std::move(p.second));
  }
}

}  // namespace orvik::yaml
