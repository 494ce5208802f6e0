// String built-ins, sprintf, glob matching and unit parsing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/base/strings.h"
#include "lib/rego/internal/number.h"
#include "lib/rego/internal/regex_cache.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

// Decodes one code point per step and advances by the byte width that base::DecodeRune reports.
// Code points never outnumber bytes, so reserving s.size() covers the worst case of all-ASCII
// text.
std::vector<uint32_t> DecodeUTF8(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    out.push_back(r.value);
    i += r.size;
  }
  return out;
}

// Inverse of DecodeUTF8: the span's code points are appended one after another, and an empty span
// gives an empty string.
std::string EncodeUTF8(std::span<const uint32_t> cps) {
  std::string out;
  for (uint32_t c : cps) base::AppendRune(out, c);
  return out;
}

namespace {

// Byte offset of code point index i (or npos past the end).
size_t CodePointOffset(std::string_view s, size_t index) {
  // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so cp is the index of the
  // code point that starts at byte i. For example, in "héllo" index 2 is at byte 3, because "é"
  // takes two bytes. An index equal to the code point count maps to s.size(); a larger one gives
  // npos.
  size_t cp = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cp == index) return i;
      ++cp;
    }
  }
  return cp == index ? s.size() : std::string::npos;
}

// Joins the strings of an array or set with the delimiter between them. An empty collection gives
// "", and the first non-string element raises a type error that names the whole operand.
std::optional<Value> Concat(BuiltinContext&, Args a) {
  const std::string& d = StrArg("concat", a, 0);
  if (!a[1].is_array() && !a[1].is_set()) ThrowType("concat", 2, "one of {array, set}", a[1]);
  std::string out;
  bool first = true;
  for (const Value& v : a[1].items()) {
    if (!v.is_string()) ThrowType("concat", 2, "array of strings or set of strings", a[1]);
    if (!first) out += d;
    first = false;
    out += v.as_string();
  }
  return Value::String(std::move(out));
}

std::optional<Value> Contains(BuiltinContext&, Args a) {
  return Value::Bool(StrArg("contains", a, 0).find(StrArg("contains", a, 1)) != std::string::npos);
}

std::optional<Value> StartsWith(BuiltinContext&, Args a) {
  const std::string& s = StrArg("startswith", a, 0);
  const std::string& p = StrArg("startswith", a, 1);
  // When s is shorter than p, the compare sees all of s against p and cannot report equality. The
  // size test keeps that case false either way.
  return Value::Bool(s.compare(0, p.size(), p) == 0 && s.size() >= p.size());
}

std::optional<Value> EndsWith(BuiltinContext&, Args a) {
  const std::string& s = StrArg("endswith", a, 0);
  const std::string& p = StrArg("endswith", a, 1);
  return Value::Bool(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
}

// Upper selects the builtin's name and its mapping, so a single body serves both "upper" and
// "lower". All-ASCII input takes the byte-wise path and skips decoding entirely.
template <bool Upper>
std::optional<Value> CaseMap(BuiltinContext&, Args a) {
  const std::string& s = StrArg(Upper ? "upper" : "lower", a, 0);
  std::string out;
  if (base::IsASCII(s)) {
    out = Upper ? base::ToUpperASCII(s) : base::ToLowerASCII(s);
  } else {
    // Simple (one to one) case mappings of the Unicode database. utf8proc
    // maps U+00DF to U+1E9E, which the database itself leaves unmapped.
    for (uint32_t c : DecodeUTF8(s)) {
      auto cp = static_cast<utf8proc_int32_t>(c);
      // U+00DF passes through unchanged in both directions, because of the utf8proc mapping
      // described above.
      if (c != 0xDF) cp = Upper ? utf8proc_toupper(cp) : utf8proc_tolower(cp);
      base::AppendRune(out, static_cast<uint32_t>(cp));
    }
  }
  return Value::String(std::move(out));
}

}  // namespace

// Lower-cases all text code point by code point with the same U+00DF exception as CaseMap, but
// without the ASCII shortcut.
std::string LowerCaseText(std::string_view s) {
  std::string out;
  for (uint32_t c : DecodeUTF8(s)) {
    auto cp = static_cast<utf8proc_int32_t>(c);
    if (c != 0xDF) cp = utf8proc_tolower(cp);
    base::AppendRune(out, static_cast<uint32_t>(cp));
  }
  return out;
}

namespace {

// An empty delimiter yields one element per code point. Otherwise each match ends a piece, and
// whatever follows the last match is always pushed, so "a,b," split on "," gives ["a", "b", ""]. A
// string without the delimiter gives a one-element array.
std::optional<Value> Split(BuiltinContext&, Args a) {
  const std::string& s = StrArg("split", a, 0);
  const std::string& d = StrArg("split", a, 1);
  std::vector<Value> out;
  if (d.empty()) {
    for (uint32_t c : DecodeUTF8(s)) {
      std::string x;
      base::AppendRune(x, c);
      out.push_back(Value::String(std::move(x)));
    }
    return Value::Array(std::move(out));
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(d, start);
    if (p == std::string::npos) {
      out.push_back(Value::String(s.substr(start)));
      break;
    }
    out.push_back(Value::String(s.substr(start, p - start)));
    start = p + d.size();
  }
  return Value::Array(std::move(out));
}

// With an empty old, the replacement goes before the first code point and after each one, so "ab"
// with "-" gives "-a-b-". Otherwise matches are found left to right without overlap, and replaced
// text is never searched again.
std::string ReplaceAll(const std::string& s, const std::string& old, const std::string& rep) {
  if (old.empty()) {
    // Go inserts the replacement around every code point.
    std::string out = rep;
    for (uint32_t c : DecodeUTF8(s)) {
      base::AppendRune(out, c);
      out += rep;
    }
    return out;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(old, start);
    if (p == std::string::npos) {
      out.append(s, start, std::string::npos);
      return out;
    }
    out.append(s, start, p - start);
    out += rep;
    start = p + old.size();
  }
}

std::optional<Value> Replace(BuiltinContext&, Args a) {
  // Operands are checked in order, so a type error names the first bad one.
  const std::string& s = StrArg("replace", a, 0);
  const std::string& old = StrArg("replace", a, 1);
  const std::string& repl = StrArg("replace", a, 2);
  return Value::String(ReplaceAll(s, old, repl));
}

std::optional<Value> ReplaceN(BuiltinContext&, Args a) {
  // The patterns object must come first in the argument list and the subject string second. Every
  // key and every value must be a string, or the whole object is reported as operand 1.
  const Value& pats = ObjArg("strings.replace_n", a, 0);
  const std::string& s = StrArg("strings.replace_n", a, 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : pats.members()) {
    if (!k.is_string()) ThrowType("strings.replace_n", 1, "object[string: string]", pats);
    if (!v.is_string()) ThrowType("strings.replace_n", 1, "object[string: string]", pats);
    pairs.emplace_back(k.as_string(), v.as_string());
  }
  // Like Go's strings.Replacer: at each position the first pair (in key
  // order) that matches wins; replaced text is not scanned again. An empty
  // key matches between code points, where no other key matches.
  const std::string* empty_rep = nullptr;
  // Only the first empty key's replacement is kept. It is emitted at every position where no other
  // key matched, and also just before a match.
  for (const auto& [old, rep] : pairs) {
    if (old.empty() && !empty_rep) empty_rep = &rep;
  }
  std::string out;
  size_t i = 0;
  // The loop runs through i == s.size() so that the empty-key replacement can also be emitted
  // after the last code point. For example, with {"a":"1", "":"-"} and "ab", the output is
  // "-1-b-".
  while (i <= s.size()) {
    bool matched = false;
    for (const auto& [old, rep] : pairs) {
      if (old.empty()) continue;
      // compare at i == s.size() sees an empty substring and never equals a non-empty key, so
      // nothing matches past the end.
      if (s.compare(i, old.size(), old) == 0) {
        if (empty_rep) out += *empty_rep;
        out += rep;
        i += old.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (empty_rep) out += *empty_rep;
    // At the end of the text nothing is left to copy once the trailing empty-key replacement has
    // been written.
    if (i == s.size()) break;
    // The width is read from the UTF-8 lead byte, so an unmatched code point is copied whole. This
    // keeps the empty-key replacement from landing inside a multibyte sequence.
    size_t w = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) w = 4;
    else if (c >= 0xE0) w = 3;
    else if (c >= 0xC0) w = 2;
    out.append(s, i, w);
    i += w;
  }
  return Value::String(std::move(out));
}

// A linear search is used because the cutset is a set of code points, not a string to match in
// order.
bool InCutset(const std::vector<uint32_t>& cut, uint32_t c) { return std::find(cut.begin(), cut.end(), c) != cut.end(); }

// Both operands are decoded into code points, and the indices b and e move inward over them. For
// example, trim("xxhixy", "xy") gives "hi", because x and y are removed in any order from both
// ends.
template <int Mode>  // 0 both, 1 left, 2 right
std::optional<Value> Trim(BuiltinContext&, Args a) {
  static const char* kNames[] = {"trim", "trim_left", "trim_right"};
  auto s = DecodeUTF8(StrArg(kNames[Mode], a, 0));
  auto cut = DecodeUTF8(StrArg(kNames[Mode], a, 1));
  size_t b = 0, e = s.size();
  if (Mode != 2) {
    while (b < e && InCutset(cut, s[b])) ++b;
  }
  if (Mode != 1) {
    while (e > b && InCutset(cut, s[e - 1])) --e;
  }
  return Value::String(EncodeUTF8(std::span(s).subspan(b, e - b)));
}

std::optional<Value> TrimPrefix(BuiltinContext&, Args a) {
  const std::string& s = StrArg("trim_prefix", a, 0);
  const std::string& p = StrArg("trim_prefix", a, 1);
  // When the prefix is absent, the original argument value is returned as it is instead of a new
  // string.
  if (s.compare(0, p.size(), p) == 0 && s.size() >= p.size()) return Value::String(s.substr(p.size()));
  return a[0];
}

std::optional<Value> TrimSuffix(BuiltinContext&, Args a) {
  const std::string& s = StrArg("trim_suffix", a, 0);
  const std::string& p = StrArg("trim_suffix", a, 1);
  if (s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0) {
    return Value::String(s.substr(0, s.size() - p.size()));
  }
  return a[0];
}

// Accepts the Unicode White_Space code points: ASCII space and \t through \r, NEL, NBSP, and the
// listed Unicode spaces and separators.
bool IsSpaceCP(uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<Value> TrimSpace(BuiltinContext&, Args a) {
  auto s = DecodeUTF8(StrArg("trim_space", a, 0));
  size_t b = 0, e = s.size();
  while (b < e && IsSpaceCP(s[b])) ++b;
  while (e > b && IsSpaceCP(s[e - 1])) --e;
  return Value::String(EncodeUTF8(std::span(s).subspan(b, e - b)));
}

// Start and length are counted in code points. A start at or past the end gives "", and a negative
// length or one that reaches past the end takes the rest of the string.
std::optional<Value> Substring(BuiltinContext&, Args a) {
  const std::string& s = StrArg("substring", a, 0);
  int64_t start = IntArg("substring", a, 1);
  int64_t len = IntArg("substring", a, 2);
  if (start < 0) ThrowBuiltin("substring", "negative offset");
  size_t total = a[0].size();
  // Since start is below total here, CodePointOffset is expected to find it. The two bounds are
  // then turned from code point indices into byte offsets for substr.
  if (static_cast<uint64_t>(start) >= total) return Value::String("");
  size_t b = CodePointOffset(s, static_cast<size_t>(start));
  size_t e;
  // Adding as unsigned avoids signed overflow when start + len is huge. For example, start 1 and
  // len 3 on "héllo" give bytes 1 to 5, which is "éll".
  if (len < 0 || static_cast<uint64_t>(start) + static_cast<uint64_t>(len) >= total) {
    e = s.size();
  } else {
    e = CodePointOffset(s, static_cast<size_t>(start + len));
  }
  return Value::String(s.substr(b, e - b));
}

// Searches by bytes, then turns the byte position into a code point index by counting the code
// points before it. For example, "l" in "héllo" is at byte 3 but is reported as 2. A missing
// substring gives -1.
std::optional<Value> IndexOf(BuiltinContext&, Args a) {
  const std::string& s = StrArg("indexof", a, 0);
  const std::string& sub = StrArg("indexof", a, 1);
  if (sub.empty()) ThrowBuiltin("indexof", "empty search character");
  size_t p = s.find(sub);
  if (p == std::string::npos) return Value::Int(-1);
  return Value::Int(static_cast<int64_t>(CountCodePoints(std::string_view(s).substr(0, p))));
}

std::optional<Value> IndexOfN(BuiltinContext&, Args a) {
  const std::string& s = StrArg("indexof_n", a, 0);
  const std::string& sub = StrArg("indexof_n", a, 1);
  if (sub.empty()) ThrowBuiltin("indexof_n", "empty search character");
  std::vector<Value> out;
  // The next search starts one byte after the previous match, so overlapping matches are all
  // reported: "aa" in "aaa" gives [0, 1].
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) {
    out.push_back(Value::Int(static_cast<int64_t>(CountCodePoints(std::string_view(s).substr(0, p)))));
  }
  return Value::Array(std::move(out));
}

// Only bases 2, 8, 10 and 16 are accepted. A non-integer number is floored first, so -2.5 becomes
// "-3" and 255 in base 16 becomes "ff".
std::optional<Value> FormatInt(BuiltinContext&, Args a) {
  const Value& n = NumArg("format_int", a, 0);
  int64_t base = IntArg("format_int", a, 1);
  if (base != 2 && base != 8 && base != 10 && base != 16) ThrowBuiltin("format_int", "base must be one of 2, 8, 10, 16");
  double d = std::floor(n.as_double());
  bool neg = d < 0;
  uint64_t u;
  if (n.is_int()) {
    int64_t i = n.as_int();
    neg = i < 0;
    // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude does
    // not fit in int64.
    u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  } else {
    // The value must fit in uint64 after flooring. If it does not, base 10 still works when the
    // number is integral, using its own decimal text; any other base is refused. The negated test
    // also sends NaN to this branch.
    if (!(std::fabs(d) < 18446744073709551616.0)) {
      if (base == 10 && n.is_integer()) return Value::String(n.NumberText());
      ThrowBuiltin("format_int", "operand 1 is too large");
    }
    u = static_cast<uint64_t>(std::fabs(d));
  }
  std::string digits;
  const char* kDigits = "0123456789abcdef";
  // The do-while emits at least one digit, so zero gives "0". Digits are produced least
  // significant first, and the sign is added last before everything is reversed.
  do {
    digits.push_back(kDigits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u);
  if (neg) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return Value::String(std::move(digits));
}

// The string is reversed by code point rather than by byte, so multibyte characters stay intact.
std::optional<Value> StringsReverse(BuiltinContext&, Args a) {
  auto s = DecodeUTF8(StrArg("strings.reverse", a, 0));
  std::reverse(s.begin(), s.end());
  return Value::String(EncodeUTF8(s));
}

std::optional<Value> StringsCount(BuiltinContext&, Args a) {
  const std::string& s = StrArg("strings.count", a, 0);
  const std::string& sub = StrArg("strings.count", a, 1);
  // An empty substring counts as matching once more than a[0].size().
  if (sub.empty()) return Value::Int(static_cast<int64_t>(a[0].size() + 1));
  int64_t n = 0;
  // The next search starts after the whole match, so matches never overlap: "aa" in "aaa" counts
  // 1, while indexof_n reports two positions.
  for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
  return Value::Int(n);
}

// Accepts one string, or an array or set of strings, and returns them as a list. Operand i is
// reported one-based in errors.
std::vector<std::string> StringList(std::string_view fn, Args a, int i) {
  std::vector<std::string> out;
  if (a[i].is_string()) {
    out.push_back(a[i].as_string());
  } else if (a[i].is_array() || a[i].is_set()) {
    for (const Value& v : a[i].items()) {
      if (!v.is_string()) {
        throw BuiltinError{"eval_type_error",
                           fmt::format("{}: operand {} must be {} of strings but got {} containing {}", fn, i + 1,
                                       a[i].TypeName(), a[i].TypeName(), v.TypeName())};
      }
      out.push_back(v.as_string());
    }
  } else {
    ThrowType(fn, i + 1, "one of {string, set, array}", a[i]);
  }
  return out;
}

// Returns true as soon as any string in operand 1 starts with (or, when Suffix is set, ends with)
// any string in operand 2. An empty list on either side gives false.
template <bool Suffix>
std::optional<Value> AnyFixMatch(BuiltinContext&, Args a) {
  const char* fn = Suffix ? "strings.any_suffix_match" : "strings.any_prefix_match";
  auto ss = StringList(fn, a, 0);
  auto fs = StringList(fn, a, 1);
  for (const auto& s : ss) {
    for (const auto& f : fs) {
      if (s.size() < f.size()) continue;
      if (Suffix ? s.compare(s.size() - f.size(), f.size(), f) == 0 : s.compare(0, f.size(), f) == 0) {
        return Value::Bool(true);
      }
    }
  }
  return Value::Bool(false);
}

std::optional<Value> SprintfFn(BuiltinContext&, Args a) {
  const std::string& f = StrArg("sprintf", a, 0);
  if (!a[1].is_array()) ThrowType("sprintf", 2, "array", a[1]);
  return Value::String(Sprintf(f, a[1].items()));
}

// ---- glob ----

struct Glob {
  // Tokens: literal code point, any-run, super-run, single, class, alternatives.
  enum Kind { kLit, kStar, kSuper, kAny, kClass, kAlt };
  // One glob token. c is used only by kLit, negate and ranges only by kClass, and alts only by
  // kAlt, where each alternative is its own token sequence.
  struct Tok {
    Kind kind;
    uint32_t c = 0;
    bool negate = false;
    // Inclusive code point ranges. A single character is stored as a range whose lo and hi are
    // equal.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    std::vector<std::vector<Tok>> alts;
  };
  std::vector<Tok> toks;
  // Code points that '*' and '?' may not match. When the list is empty, those tokens match
  // anything.
  std::vector<uint32_t> seps;

  bool IsSep(uint32_t c) const { return std::find(seps.begin(), seps.end(), c) != seps.end(); }
};

// Parses pattern p from index i into tokens, advancing i. Inside braces it stops before ',' or '}'
// and leaves them for the caller. It returns false for a trailing backslash, an unclosed or empty
// class, a reversed range, or an unclosed brace. Reaching the end inside braces also fails,
// because the result is !in_alt.
bool ParseGlob(const std::vector<uint32_t>& p, size_t& i, std::vector<Glob::Tok>& out, bool in_alt) {
  while (i < p.size()) {
    uint32_t c = p[i];
    if (in_alt && (c == ',' || c == '}')) return true;
    Glob::Tok t;
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      t.kind = Glob::kLit;
      t.c = p[i + 1];
      i += 2;
    } else if (c == '*') {
      // "**" becomes one super-run token that may cross separators, while a single '*' may not.
      if (i + 1 < p.size() && p[i + 1] == '*') {
        t.kind = Glob::kSuper;
        i += 2;
      } else {
        t.kind = Glob::kStar;
        ++i;
      }
    } else if (c == '?') {
      t.kind = Glob::kAny;
      ++i;
    } else if (c == '[') {
      t.kind = Glob::kClass;
      ++i;
      // Both '!' and '^' right after '[' negate the class.
      if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        t.negate = true;
        ++i;
      }
      bool closed = false;
      while (i < p.size()) {
        if (p[i] == ']' ) {
          closed = true;
          ++i;
          break;
        }
        uint32_t lo = p[i];
        // A backslash inside a class makes the next code point literal, so "[\]]" holds ']'.
        if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
        ++i;
        uint32_t hi = lo;
        // A '-' forms a range only when a character follows that is not ']'. In "[a-]" the '-' is
        // therefore a member of its own. For example, "[!a-c]" gives a negated class with the
        // single range (a, c).
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
          hi = p[i + 1];
          if (hi == '\\' && i + 2 < p.size()) {
            hi = p[i + 2];
            ++i;
          }
          i += 2;
          if (hi < lo) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
      if (!closed || t.ranges.empty()) return false;
    } else if (c == '{') {
      t.kind = Glob::kAlt;
      ++i;
      for (;;) {
        std::vector<Glob::Tok> alt;
        // Parses one alternative after another. On return, i points at ',' (another alternative
        // follows) or '}' (the group ends). Running out of input first is an error.
        if (!ParseGlob(p, i, alt, true)) return false;
        t.alts.push_back(std::move(alt));
        if (i >= p.size()) return false;
        if (p[i] == ',') {
          ++i;
          continue;
        }
        ++i;  // '}'
        break;
      }
    } else if (c == ']' || c == '}') {
      if (in_alt) return true;
      t.kind = Glob::kLit;
      t.c = c;
      ++i;
    } else {
      t.kind = Glob::kLit;
      t.c = c;
      ++i;
    }
    out.push_back(std::move(t));
  }
  return !in_alt;
}

// A glob becomes an anchored RE2 expression, compiled once per pattern and
// separator list.
void AppendRegexLiteral(std::string& out, uint32_t c) {
  // Escapes the RE2 metacharacters among ASCII code points. Other code points are written as UTF-8
  // unchanged.
  if (c < 0x80 && std::strchr("\\.+*?()|[]{}^$", static_cast<char>(c))) out.push_back('\\');
  base::AppendRune(out, c);
}

// Builds a bracket expression over the separators, escaping the characters that are special inside
// one. With negate set it matches any code point that is not a separator.
std::string SepClass(const std::vector<uint32_t>& seps, bool negate) {
  std::string out = negate ? "[^" : "[";
  for (uint32_t c : seps) {
    if (c < 0x80 && std::strchr("\\]^-[", static_cast<char>(c))) out.push_back('\\');
    base::AppendRune(out, c);
  }
  out += "]";
  return out;
}

// Appends the regex for toks to out. With separators ['.'], the glob "*.com" becomes "[^.]*\.com",
// while "**" always becomes ".*" and may cross separators. Alternatives are nested recursively as
// non-capturing groups.
void GlobRegex(const Glob& g, const std::vector<Glob::Tok>& toks, std::string& out) {
  for (const auto& t : toks) {
    switch (t.kind) {
      case Glob::kLit: AppendRegexLiteral(out, t.c); break;
      case Glob::kAny: out += g.seps.empty() ? "." : SepClass(g.seps, true); break;
      case Glob::kStar: out += g.seps.empty() ? ".*" : SepClass(g.seps, true) + "*"; break;
      case Glob::kSuper: out += ".*"; break;
      case Glob::kClass: {
        out += t.negate ? "[^" : "[";
        for (auto [lo, hi] : t.ranges) {
          auto lit = [&](uint32_t c) {
            if (c < 0x80 && std::strchr("\\]^-[", static_cast<char>(c))) out.push_back('\\');
            base::AppendRune(out, c);
          };
          lit(lo);
          if (hi != lo) {
            out.push_back('-');
            lit(hi);
          }
        }
        out += "]";
        break;
      }
      case Glob::kAlt:
        out += "(?:";
        for (size_t i = 0; i < t.alts.size(); ++i) {
          if (i) out.push_back('|');
          GlobRegex(g, t.alts[i], out);
        }
        out += ")";
        break;
    }
  }
}

// A compiled glob and the literal text any match must have: a literal
// start, a literal end and literal runs in between. Most texts a guardrail
// checks against file patterns fail these at once, before the expression
// has to read the whole text.
struct GlobMatcher {
  // The compiled expression comes from GetRegex. Its re member is checked to be non-null before a
  // GlobMatcher is ever built.
  std::shared_ptr<const CompiledRegex> re;
  std::string prefix, suffix;
  // Literal runs that lie between wildcards. Match only checks that each one appears somewhere,
  // not their order, so these checks are necessary but not sufficient. The full regex decides the
  // result.
  std::vector<std::string> inner;

  bool Match(const std::string& text) const {
    if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
    if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    for (const std::string& lit : inner) {
      if (text.find(lit) == std::string::npos) return false;
    }
    return re2::RE2::FullMatch(text, *re->re);
  }
};

// Splits the token list into runs of consecutive literals. The run before the first non-literal
// token becomes the prefix, the run after the last becomes the suffix, and runs in between become
// inner. For example, "foo*bar*baz" gives the prefix "foo", the inner run "bar" and the suffix
// "baz". A pattern of literals only sets both prefix and suffix to the whole text.
void LiteralRuns(const std::vector<Glob::Tok>& toks, GlobMatcher& m) {
  std::string run;
  bool at_start = true;
  auto flush = [&](bool at_end) {
    if (run.empty()) return;
    if (at_start) {
      m.prefix = run;
    }
    if (at_end) {
      m.suffix = run;
    }
    if (!at_start && !at_end) m.inner.push_back(run);
    run.clear();
  };
  for (const auto& t : toks) {
    if (t.kind == Glob::kLit) {
      base::AppendRune(run, t.c);
      continue;
    }
    // Any non-literal token, including a class or a brace group, ends the current run. Literals
    // inside a brace group never become part of a run.
    flush(false);
    at_start = false;
  }
  flush(true);
}

struct GlobCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const GlobMatcher>> map;  // null: invalid glob
};

// Returns the matcher for a pattern and separator list, or null when the pattern does not parse or
// its regex does not compile. Null results are cached as well, so a bad pattern is not parsed
// again.
std::shared_ptr<const GlobMatcher> CompiledGlob(const std::string& pattern, const std::vector<uint32_t>& seps) {
  static GlobCache* cache = new GlobCache;
  // A NUL byte separates the pattern from the encoded separators in the cache key.
  std::string key = pattern;
  key.push_back('\0');
  for (uint32_t c : seps) base::AppendRune(key, c);
  {
    std::shared_lock lock(cache->mu);
    auto it = cache->map.find(key);
    if (it != cache->map.end()) return it->second;
  }
  // Parsing and compiling happen without holding the lock, so two threads may build the same entry
  // at the same time.
  Glob g;
  g.seps = seps;
  auto p = DecodeUTF8(pattern);
  size_t i = 0;
  std::shared_ptr<GlobMatcher> m;
  if (ParseGlob(p, i, g.toks, false)) {
    // (?s) lets '.' match newlines, and ^...$ anchors the expression to the whole text.
    std::string rx = "(?s)^";
    GlobRegex(g, g.toks, rx);
    rx += "$";
    auto re = GetRegex(rx);
    if (re->re) {
      m = std::make_shared<GlobMatcher>();
      m->re = std::move(re);
      LiteralRuns(g.toks, *m);
    }
  }
  std::unique_lock lock(cache->mu);
  // The whole cache is cleared once it holds 4096 entries, which keeps it bounded. Matchers
  // already handed out stay alive through their shared_ptr.
  if (cache->map.size() >= 4096) cache->map.clear();
  // emplace keeps an entry that another thread inserted in the meantime, and every caller gets
  // back the stored matcher.
  auto [it, inserted] = cache->map.emplace(std::move(key), std::move(m));
  return it->second;
}

// The delimiters of glob.match as code points: only delimiters of exactly
// one character count, and none (an empty list or null) means ".".
std::vector<uint32_t> GlobDelimiters(const Value& delims) {
  std::vector<uint32_t> seps;
  // A null argument means the default separator '.'.
  if (delims.is_null()) {
    seps.push_back('.');
  } else if (delims.is_array()) {
    for (const Value& d : delims.items()) {
      if (!d.is_string()) ThrowType("glob.match", 2, "array of strings", delims);
      const std::string& t = d.as_string();
      if (t.empty()) continue;
      base::Rune r = base::DecodeRune(t, 0);
      // Strings longer than one code point are skipped, just like empty ones. So ["", "ab"] gives
      // no separators at all, and '*' then matches across every character; only a literally empty
      // array falls back to '.'.
      if (r.size != t.size()) continue;
      seps.push_back(r.value);
    }
    if (delims.items().empty()) seps.push_back('.');
  } else {
    ThrowType("glob.match", 2, "array", delims);
  }
  return seps;
}

// GlobFront is a per-thread table in front of CompiledGlob, keyed by the
// pattern and delimiter values themselves: policies pass the same string
// and list values call after call. An entry holds both values, so their
// storage cannot be taken over by other values while it is there, and a
// hit needs neither a text comparison nor a reading of the list. Four
// places per set, as for the regular expressions.
class GlobFront {
 public:
  // Looks up the pattern's set and compares all four entries by storage identity. On a miss, it
  // reads the delimiters, asks the shared cache for the matcher, and overwrites entries in turn.
  // The returned pointer is owned by the entry and stays valid until a later Get on this thread
  // evicts that entry.
  const GlobMatcher* Get(const Value& pattern, const Value& delims) {
    Entry* set = &entries_[SetOf(pattern) * kWays];
    for (size_t w = 0; w < kWays; ++w) {
      if (Same(set[w], pattern, delims)) return set[w].m.get();
    }
    // The delimiters are checked before any entry is changed, so a type error here leaves the
    // table as it was.
    std::vector<uint32_t> seps = GlobDelimiters(delims);
    uint8_t& victim = next_[SetOf(pattern)];
    Entry& e = set[victim];
    // Each set replaces its entries in round-robin order.
    victim = static_cast<uint8_t>((victim + 1) % kWays);
    e.m = CompiledGlob(pattern.as_string(), seps);
    e.pattern = pattern;
    e.delims = delims;
    return e.m.get();
  }

 private:
  // The 64 sets correspond to the 6 bits that SetOf keeps from its hash.
  static constexpr size_t kSets = 64;
  static constexpr size_t kWays = 4;
  struct Entry {
    Value pattern, delims;  // null pattern: empty
    std::shared_ptr<const GlobMatcher> m;
  };
  static bool Same(const Entry& e, const Value& pattern, const Value& delims) {
    // Strings and lists that share storage are copies of one value; empty
    // lists, and null, all read the same.
    return e.pattern.is_string() && &e.pattern.as_string() == &pattern.as_string() &&
           e.delims.type() == delims.type() && e.delims.items().data() == delims.items().data() &&
           e.delims.items().size() == delims.items().size();
  }
  // Hashes the address of the pattern string's storage, not its text. The product's top 6 bits
  // select one of the 64 sets.
  static size_t SetOf(const Value& pattern) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(&pattern.as_string()) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  // Default-constructed entries hold a pattern that is not a string, so Same never matches them.
  Entry entries_[kSets * kWays];
  uint8_t next_[kSets] = {};
};

std::optional<Value> GlobMatchFn(BuiltinContext&, Args a) {
  // The pattern's type is checked first, because GlobFront reads it with as_string.
  StrArg("glob.match", a, 0);
  // Each thread has its own table, so lookups need no lock. Only a miss goes through the shared
  // cache in CompiledGlob.
  thread_local GlobFront front;
  const GlobMatcher* m = front.Get(a[0], a[1]);
  // The text operand is type-checked before the invalid-pattern error is raised, so a wrong text
  // type is reported first.
  const std::string& text = StrArg("glob.match", a, 2);
  if (!m) ThrowBuiltin("glob.match", "unexpected end of input");
  return Value::Bool(m->Match(text));
}

std::optional<Value> GlobQuoteMeta(BuiltinContext&, Args a) {
  const std::string& s = StrArg("glob.quote_meta", a, 0);
  std::string out;
  // Works byte by byte. Bytes of multibyte UTF-8 sequences are all 0x80 or above and never equal
  // one of these ASCII metacharacters.
  for (char c : s) {
    if (std::strchr("*?\\[]{}", c)) out.push_back('\\');
    out.push_back(c);
  }
  return Value::String(std::move(out));
}

// ---- units ----

std::optional<Decimal> ParseUnitNumber(std::string_view num) {
  // A bare leading or trailing dot is completed so that ParseDecimal accepts it: ".5" becomes
  // "0.5" and "5." becomes "5".
  if (num.empty()) return std::nullopt;
  std::string t(num);
  if (t[0] == '.') t = "0" + t;
  if (t.back() == '.') t.pop_back();
  return ParseDecimal(t);
}

Value ScaleDecimal(Decimal d, int64_t pow10, int pow2) {
  d.exp += pow10;
  Decimal m = d;
  for (int i = 0; i < pow2; ++i) m = MulDecimal(m, DecimalFromInt(2));
  m.Normalize();
  return DecimalToValue(m);
}

struct Unit {
  const char* name;
  int64_t pow10;
  int pow2;
};

// Splits the input into a leading number (sign, digits and dots, then an optional exponent) and a
// unit suffix. The number is parsed as a decimal, and the unit scales it through the matching
// table. Spaces anywhere are rejected before anything else, and one pair of surrounding quotes is
// removed.
std::optional<Value> UnitsParse(std::string_view fn, const std::string& raw, bool bytes) {
  if (raw.find(' ') != std::string::npos) ThrowBuiltin(fn, "spaces not allowed in resource strings");
  std::string s = raw;
  if (s.empty()) ThrowBuiltin(fn, bytes ? "no byte amount provided" : "no amount provided");
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  // Exponent: e/E followed by digits (with an optional sign).
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is consumed only when a digit follows, so in "2E" the 'E' stays as the unit
    // (exa), while "1e3k" splits into the number "1e3" and the unit "k".
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      i = j;
    }
  }
  std::string num = s.substr(0, i);
  std::string unit = s.substr(i);
  if (num.empty() || num == "-" || num == "+") ThrowBuiltin(fn, bytes ? "no byte amount provided" : "no amount provided");
  auto d = ParseUnitNumber(num);
  // Magnitudes beyond what a binary exponent of 32 bits holds are refused
  // rather than carried as numbers of millions of digits.
  constexpr int64_t kMaxExp10 = 646456992;
  // A decimal's magnitude is its exponent plus its digit count. Zero is let through whatever its
  // exponent.
  if (d && !d->is_zero() &&
      std::abs(d->exp + static_cast<int64_t>(d->digits.size())) > kMaxExp10) {
    d.reset();
  }
  if (!d) ThrowBuiltin(fn, bytes ? "could not parse byte amount to a number" : "could not parse amount to a number");
  std::string lu = unit;
  for (char& c : lu) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Byte units are compared case-insensitively. The k/m/g/t/p/e prefixes and their "b" forms are
  // powers of ten, and the "i" and "ib" forms are powers of two.
  if (bytes) {
    static const Unit kUnits[] = {{"", 0, 0},     {"b", 0, 0},     {"k", 3, 0},     {"kb", 3, 0},  {"ki", 0, 10},
                                  {"kib", 0, 10}, {"m", 6, 0},     {"mb", 6, 0},    {"mi", 0, 20}, {"mib", 0, 20},
                                  {"g", 9, 0},    {"gb", 9, 0},    {"gi", 0, 30},   {"gib", 0, 30}, {"t", 12, 0},
                                  {"tb", 12, 0},  {"ti", 0, 40},   {"tib", 0, 40},  {"p", 15, 0},  {"pb", 15, 0},
                                  {"pi", 0, 50},  {"pib", 0, 50},  {"e", 18, 0},    {"eb", 18, 0}, {"ei", 0, 60},
                                  {"eib", 0, 60}};
    for (const Unit& u : kUnits) {
      if (lu == u.name) {
        Value v = ScaleDecimal(*d, u.pow10, u.pow2);
        // Whole bytes only.
        if (!v.is_integer()) {
          // The scaled value is not whole here, so its digits are cut at the decimal point. For
          // example, 1.5 (digits 15, exponent -1) keeps one digit and gives 1, and 0.3 keeps none
          // and gives 0. Negative values are also truncated toward zero.
          Decimal x = ValueToDecimal(v);
          // Truncate toward zero.
          if (x.exp < 0) {
            int64_t keep = static_cast<int64_t>(x.digits.size()) + x.exp;
            if (keep <= 0) return Value::Int(0);
            x.digits = x.digits.substr(0, static_cast<size_t>(keep));
            x.exp = 0;
            x.Normalize();
          }
          return DecimalToValue(x);
        }
        return v;
      }
    }
    ThrowBuiltin(fn, fmt::format("byte unit {} not recognized", unit));
  }
  // units.parse: case matters for m (milli) vs M (mega) only; binary units
  // are read in any case.
  if (unit.size() == 2 && (unit[1] == 'i' || unit[1] == 'I')) unit = lu;
  // Lookup is case-sensitive, so "1m" gives 0.001 and "1M" gives 1000000. Two-character binary
  // units were lower-cased just before this, which is why "KI" finds "ki". Besides "k", the
  // lower-case letters g, t, p and e act as decimal prefixes, while "mi" is binary.
  static const Unit kUnits[] = {{"", 0, 0},    {"m", -3, 0},   {"k", 3, 0},    {"K", 3, 0},   {"M", 6, 0},
                                {"G", 9, 0},   {"T", 12, 0},   {"P", 15, 0},   {"E", 18, 0},  {"ki", 0, 10},
                                {"Ki", 0, 10}, {"Mi", 0, 20},  {"Gi", 0, 30},  {"Ti", 0, 40}, {"Pi", 0, 50},
                                {"Ei", 0, 60}, {"mi", 0, 20},  {"gi", 0, 30},  {"ti", 0, 40}, {"pi", 0, 50},
                                {"ei", 0, 60}, {"g", 9, 0},    {"t", 12, 0},   {"p", 15, 0},  {"e", 18, 0}};
  for (const Unit& u : kUnits) {
    if (unit == u.name) return ScaleDecimal(*d, u.pow10, u.pow2);
  }
  ThrowBuiltin(fn, fmt::format("unit {} not recognized", unit));
}

std::optional<Value> UnitsParseFn(BuiltinContext&, Args a) {
  return UnitsParse("units.parse", StrArg("units.parse", a, 0), false);
}
std::optional<Value> UnitsParseBytes(BuiltinContext&, Args a) {
  return UnitsParse("units.parse_bytes", StrArg("units.parse_bytes", a, 0), true);
}

}  // namespace

// Registers each builtin under its policy name with its argument count, and lower, upper and the
// trim variants are template instances of shared bodies.
void RegisterStrings(BuiltinMap& m) {
  Add(m, "concat", 2, Concat);
  Add(m, "contains", 2, Contains);
  Add(m, "startswith", 2, StartsWith);
  Add(m, "endswith", 2, EndsWith);
  Add(m, "lower", 1, CaseMap<false>);
  Add(m, "upper", 1, CaseMap<true>);
  Add(m, "split", 2, Split);
  Add(m, "replace", 3, Replace);
  Add(m, "strings.replace_n", 2, ReplaceN);
  Add(m, "trim", 2, Trim<0>);
  Add(m, "trim_left", 2, Trim<1>);
  Add(m, "trim_right", 2, Trim<2>);
  Add(m, "trim_prefix", 2, TrimPrefix);
  Add(m, "trim_suffix", 2, TrimSuffix);
  Add(m, "trim_space", 1, TrimSpace);
  Add(m, "substring", 3, Substring);
  Add(m, "indexof", 2, IndexOf);
  Add(m, "indexof_n", 2, IndexOfN);
  Add(m, "format_int", 2, FormatInt);
  Add(m, "strings.reverse", 1, StringsReverse);
  Add(m, "strings.count", 2, StringsCount);
  Add(m, "strings.any_prefix_match", 2, AnyFixMatch<false>);
  Add(m, "strings.any_suffix_match", 2, AnyFixMatch<true>);
  Add(m, "sprintf", 2, SprintfFn);
  Add(m, "glob.match", 3, GlobMatchFn);
  Add(m, "glob.quote_meta", 1, GlobQuoteMeta);
  Add(m, "units.parse", 1, UnitsParseFn);
  Add(m, "units.parse_bytes", 1, UnitsParseBytes);
}

}  // namespace orvik::rego::internal
