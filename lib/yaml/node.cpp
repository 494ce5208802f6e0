/*
 * Decides which tag a plain scalar's text resolves to using YAML core-style rules, and provides a
 * natural key order and tag shortening. It also implements Node's builders and its mapping access.
 * KeyIndex scans a mapping's alternating children two at a time, and Find, Set and Erase all act
 * on the key index it returns.
 */
#include "lib/yaml/node.h"

#include <cassert>
#include <cmath>

#include <fmt/format.h>

namespace orvik::yaml {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits checks s for one or more characters of the class, "_" separators
// allowed after the first.
template <class Pred>
bool Digits(std::string_view s, Pred ok) {
  // The first character must belong to the class, so "_1" is rejected, while "1_000" and even "1_"
  // pass.
  if (s.empty() || !ok(s[0])) return false;
  for (char c : s) {
    if (!ok(c) && c != '_') return false;
  }
  return true;
}

bool IsInt(std::string_view s) {
  // Only one sign is stripped; "+-1" then fails the digit check.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // The prefix forms need at least one character after "0x", "0o" or "0b". "0x" has length 2 and
  // so falls through to the decimal check, which rejects the "x". Only lowercase prefixes are
  // recognized.
  if (s.size() > 2 && s[0] == '0') {
    auto body = s.substr(2);
    switch (s[1]) {
      case 'x':
        return Digits(body, [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
      case 'o':
        return Digits(body, [](char c) { return c >= '0' && c <= '7'; });
      case 'b':
        return Digits(body, [](char c) { return c == '0' || c == '1'; });
      // Any other second character, as in "012", is checked as plain decimal digits.
      default:
        break;
    }
  }
  return Digits(s, IsDigit);
}

bool IsFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Infinities are matched after the sign is stripped, so "-.inf" and "+.Inf" count as floats.
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  bool mantissa_digits = false;
  while (i < s.size() && (IsDigit(s[i]) || (i > 0 && s[i] == '_'))) {
    mantissa_digits = true;
    ++i;
  }
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    // Unlike the integer part, the fraction accepts "_" even as its first character.
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) {
      mantissa_digits = true;
      ++i;
    }
  }
  // At least one digit is needed in the integer or fraction part, so "." and ".e3" are rejected.
  if (!mantissa_digits) return false;
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An exponent marker must be followed by digits, so "1e" is rejected.
    if (i == start) return false;
    exponent = true;
  }
  // A dot or an exponent is required, which leaves "123" to IsInt. "1." passes, while "1.2.3"
  // stops at its second dot and fails.
  return i == s.size() && (dot || exponent);
}

// IsTimestamp accepts the date forms YAML readers turn into times:
// YYYY-MM-DD, optionally followed by a time part after "T", "t" or blanks.
bool IsTimestamp(std::string_view s) {
  // The shortest accepted date, "2024-1-2", has 8 characters, so the fixed reads of s[0] through
  // s[4] stay in range.
  if (s.size() < 8) return false;
  size_t i = 0;
  for (; i < 4; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  auto one_or_two = [&](size_t& j) {
    if (j >= s.size() || !IsDigit(s[j])) return false;
    ++j;
    if (j < s.size() && IsDigit(s[j])) ++j;
    return true;
  };
  if (s[i++] != '-' || !one_or_two(i)) return false;
  if (i >= s.size() || s[i++] != '-' || !one_or_two(i)) return false;
  if (i == s.size()) return true;
  char c = s[i];
  // Only the separator and the first digit after it are checked. "2024-01-02T10:00:00Z" passes on
  // its "1", while "2024-01-022" fails because its third day digit is not a separator.
  return (c == 'T' || c == 't' || c == ' ' || c == '\t') && i + 1 < s.size() && IsDigit(s[i + 1]);
}

// DigitRun returns the length of the run of ASCII digits at s[i].
size_t DigitRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  return j - i;
}

}  // namespace

std::string_view ResolvePlainTag(std::string_view s) {
  // Empty text is handled first, so the s[0] read below always has a character.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return kNullTag;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
      s == "FALSE") {
    return kBoolTag;
  }
  if (s == "<<") return kMergeTag;
  char c = s[0];
  // Only text that starts with a digit, a sign or a dot can be a number or a timestamp; any other
  // text is a string.
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return kStrTag;
  // NaN has no signed form. "-.nan" fails both IsInt and IsFloat and resolves as a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return kFloatTag;
  // Integers are tested before floats, so "123" and "1_000" resolve as !!int.
  if (IsInt(s)) return kIntTag;
  if (IsFloat(s)) return kFloatTag;
  if (IsTimestamp(s)) return kTimestampTag;
  return kStrTag;
}

bool IsLegacyAmbiguous(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
      "on", "On", "ON", "off", "Off", "OFF", "="};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  // Sexagesimal numbers: digits, then one or more ":" groups.
  std::string_view t = s;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty() || !IsDigit(t[0])) return false;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char ch = t[i];
    if (!(IsDigit(ch) || ch == '_' || ch == ':' || ch == '.')) return false;
  }
  return true;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t ra = DigitRun(a, i), rb = DigitRun(b, j);
    // When both positions start digit runs, the runs are compared by numeric value rather than by
    // their bytes.
    if (ra > 0 && rb > 0) {
      // Compare the runs by value: skip leading zeros, then length, then
      // digits.
      size_t za = i, zb = j;
      while (za < i + ra - 1 && a[za] == '0') ++za;
      while (zb < j + rb - 1 && b[zb] == '0') ++zb;
      std::string_view va = a.substr(za, i + ra - za), vb = b.substr(zb, j + rb - zb);
      // After leading zeros are stripped (keeping at least one digit, so "00" becomes "0"), a
      // longer run has the larger value, and runs of equal length compare lexicographically.
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      // Equal values: fewer leading zeros first.
      if (ra != rb) return ra < rb;
      i += ra;
      j += rb;
      continue;
    }
    // Other characters compare as unsigned bytes; a digit against a letter, as in "9" against "A",
    // also lands here.
    unsigned char ca = a[i], cb = b[j];
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if (i == a.size() && j < b.size()) return true;  // a is a prefix of b
  if (j == b.size() && i < a.size()) return false;
  // This point is reached when both strings end together. Every part compared equal, so the bytes
  // are equal and the result is false.
  return a < b;
}

std::string ShortenTag(std::string_view tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  // substr clamps its length, so tags shorter than the prefix simply fail the comparison.
  if (tag.substr(0, kPrefix.size()) == kPrefix) {
    return "!!" + std::string(tag.substr(kPrefix.size()));
  }
  return std::string(tag);
}

Node Node::String(std::string s) {
  Node n;
  n.tag = std::string(kStrTag);
  n.value = std::move(s);
  return n;
}

Node Node::Int(int64_t i) {
  Node n;
  n.tag = std::string(kIntTag);
  n.value = std::to_string(i);
  return n;
}

Node Node::Float(double d) {
  Node n;
  n.tag = std::string(kFloatTag);
  // Non-finite values use the YAML spellings that ResolvePlainTag reads back as !!float.
  if (std::isnan(d)) {
    n.value = ".nan";
  } else if (std::isinf(d)) {
    n.value = d < 0 ? "-.inf" : ".inf";
  } else {
    // fmt's shortest form gives "3" for 3.0, which receives ".0" on the next line. 1e21 becomes
    // "1e+21", which already holds an "e" and is left as it is.
    n.value = fmt::format("{}", d);
    // Keep the text a float when read back ("3" would read as an int).
    if (n.value.find_first_of(".eE") == std::string::npos) n.value += ".0";
  }
  return n;
}

Node Node::Bool(bool b) {
  Node n;
  n.tag = std::string(kBoolTag);
  n.value = b ? "true" : "false";
  return n;
}

Node Node::Null() {
  Node n;
  n.tag = std::string(kNullTag);
  n.value = "null";
  return n;
}

Node Node::Mapping(Style style) {
  Node n;
  n.kind = Kind::kMapping;
  n.tag = std::string(kMapTag);
  n.style = style;
  return n;
}

Node Node::Sequence(Style style) {
  Node n;
  n.kind = Kind::kSequence;
  n.tag = std::string(kSeqTag);
  n.style = style;
  return n;
}

Node Node::Document(Node root) {
  Node n;
  n.kind = Kind::kDocument;
  n.children.push_back(std::move(root));
  return n;
}

Node Node::AliasOf(const Node& target) {
  // The assert is active only in builds without NDEBUG.
  assert(!target.anchor.empty());
  Node n;
  n.kind = Kind::kAlias;
  n.value = target.anchor;
  // The target is copied into the shared snapshot, so later edits to the anchored node do not show
  // through this alias.
  n.alias = std::make_shared<const Node>(target);
  return n;
}

bool Node::IsNull() const {
  const Node& r = Resolve();
  return r.kind == Kind::kScalar && r.ShortTag() == kNullTag;
}

std::string Node::ShortTag() const {
  // A set tag always wins; the text is only inspected when no tag is set.
  if (!tag.empty()) return tag;
  switch (kind) {
    case Kind::kMapping:
      return std::string(kMapTag);
    case Kind::kSequence:
      return std::string(kSeqTag);
    case Kind::kScalar:
      if (style == Style::kAny || style == Style::kPlain) {
        return std::string(ResolvePlainTag(value));
      }
      return std::string(kStrTag);
    case Kind::kAlias:
      // An alias reports its target's tag, or an empty tag when it has no target.
      return alias ? alias->ShortTag() : std::string();
    case Kind::kDocument:
      return {};
  }
  return {};
}

const Node& Node::Resolve() const {
  const Node* n = this;
  // Targets are snapshots of complete nodes, so chains always end.
  while (n->kind == Kind::kAlias && n->alias) n = n->alias.get();
  return *n;
}

size_t Node::size() const {
  if (kind == Kind::kMapping) return children.size() / 2;
  if (kind == Kind::kSequence) return children.size();
  return 0;
}

int Node::KeyIndex(std::string_view key) const {
  if (kind != Kind::kMapping) return -1;
  // Walking in steps of two with i + 1 < size means a trailing key with no value is never
  // returned. The result is always the even index of a key, and its value sits at the index after
  // it.
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    // Alias keys are resolved first, and only scalar keys can match; the match is exact and case
    // sensitive.
    const Node& k = children[i].Resolve();
    if (k.kind == Kind::kScalar && k.value == key) return static_cast<int>(i);
  }
  return -1;
}

const Node* Node::Find(std::string_view key) const {
  int i = KeyIndex(key);
  return i < 0 ? nullptr : &children[i + 1];
}

Node* Node::Find(std::string_view key) {
  int i = KeyIndex(key);
  return i < 0 ? nullptr : &children[i + 1];
}

Node& Node::Set(std::string_view key, Node value) {
  int i = KeyIndex(key);
  if (i >= 0) {
    // Only the value is replaced, so the key node keeps its comments.
    children[i + 1] = std::move(value);
    return children[i + 1];
  }
  AppendPair(Node::String(std::string(key)), std::move(value));
  return children.back();
}

void Node::AppendPair(Node key, Node value) {
  children.push_back(std::move(key));
  children.push_back(std::move(value));
}

bool Node::Erase(std::string_view key) {
  int i = KeyIndex(key);
  if (i < 0) return false;
  // The key and its value are removed together, along with the comments both carry.
  children.erase(children.begin() + i, children.begin() + i + 2);
  return true;
}

}  // namespace orvik::yaml
