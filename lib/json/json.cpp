/*
 * Reads JSON text into Value trees and writes Values back out as text. Parser keeps one cursor
 * over a string_view and descends recursively: ParseValue picks object, array, string, literal or
 * number from the first byte, and each routine leaves the cursor just past its token. Every nested
 * container adds one to a depth that is checked against kMaxDepth. String literals go through
 * internal::ReadString, which DecodeString also uses. Writing recurses once per level through
 * WriteValue, and strings are escaped by WriteString according to WriteOptions. Compact runs Parse
 * first and only then strips white space, so it fails on exactly the text Parse rejects.
 */
#include "lib/json/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/core.h>

#include "lib/base/strings.h"
#include "lib/json/internal.h"

namespace orvik::json {

namespace internal {

// s[pos] must exist. A byte at 0x80 or above has the character it starts decoded from pos and
// quoted whole, not just its lead byte.
std::string QuoteByte(std::string_view s, size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x80) {
    auto r = base::DecodeRune(s, pos);
    std::string out = "'";
    base::AppendRune(out, r.value);
    return out + "'";
  }
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Remaining control bytes and DEL are shown as two lowercase hex digits, so 0x01 gives '\x01'.
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

namespace {

// Builds "invalid character <quoted byte> <what>" with pos as the payload offset. For example, the
// newline at offset 2 of "\"a\nb\"" gives "invalid character '\n' in string literal".
base::Error FailAt(std::string_view s, size_t pos, std::string_view what) {
  return base::WithPayload(SyntaxError{pos}, fmt::format("invalid character {} {}", QuoteByte(s, pos), what));
}

// The offset is always s.size(), wherever reading stopped.
base::Error EofOf(std::string_view s) { return base::WithPayload(SyntaxError{s.size()}, "unexpected end of JSON input"); }

// Reads exactly four hex digits from pos, shifting the value left four bits per digit, so "00e9"
// gives 0xE9. On a bad digit, pos is left on that digit.
base::Result<char32_t> ReadHex4(std::string_view s, size_t& pos) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= s.size()) return EofOf(s);
    int h = base::HexDigitValue(s[pos]);
    if (h < 0) return FailAt(s, pos, "in \\u hexadecimal character escape");
    v = (v << 4) | static_cast<char32_t>(h);
    ++pos;
  }
  return v;
}

// Tests of eight bytes at a time. Each gives the top bit of the bytes it
// looks for, and is exact as to whether there is one: a borrow runs on only
// from a byte that was looked for.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// XOR turns each byte equal to c into zero. Subtracting 1 per byte then sets the top bit only of a
// zero byte, or of a byte a borrow reaches. The "& ~x" drops bytes whose top bit was already set.
// For c = '"' (0x22), a 0x22 byte becomes 0x00, then 0xFF, and is flagged.
constexpr uint64_t BytesEqual(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighBits;
}
// A byte below 0x20 wraps when 0x20 is subtracted, so 0x0A becomes 0xEA with its top bit set. ~w
// keeps bytes at 0x80 and above from counting. A byte like 0x41 gives 0x21 and is not flagged.
constexpr uint64_t BytesBelowSpace(uint64_t w) { return (w - kOnes * 0x20) & ~w & kHighBits; }

// EndsRun: whether one of the eight bytes of w is a quote, a backslash or a
// control character, the bytes that end a plain run inside a string.
constexpr bool EndsRun(uint64_t w) {
  return (BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesBelowSpace(w)) != 0;
}

// PlainWord is true when none of the eight bytes at p needs an escape in
// a written string or is outside ASCII (nor is <, > or & with html).
bool PlainWord(const char* p, bool html) {
  // The word is copied rather than read in place, so p need not be aligned. Byte order does not
  // matter because only whether any byte was flagged is used.
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Any byte with its top bit set fails the word, so non-ASCII text goes to the caller's
  // per-character UTF-8 path.
  if (EndsRun(w) || (w & kHighBits) != 0) return false;
  return !html || (BytesEqual(w, '<') | BytesEqual(w, '>') | BytesEqual(w, '&')) == 0;
}

}  // namespace

// The loop alternates between two steps: a scan over a plain run, then handling of the one byte
// that ended it. A closing quote finishes the string, a backslash starts an escape, and anything
// else is a control byte and an error.
base::Result<std::string> ReadString(std::string_view s, size_t& pos) {
  ++pos;  // opening quote
  std::string out;
  // Plain runs, most of a text, are passed over eight bytes at a time; high
  // collects their bytes' top bits, so that text that was all ASCII needs
  // no UTF-8 check at the end.
  uint64_t high = 0;
  while (true) {
    size_t run = pos;
    // Whole words are tested only while eight bytes remain. The first word holding a run-ending
    // byte stops the loop without saying which byte it is, and the byte loop below finds it.
    for (uint64_t w; pos + 8 <= s.size(); pos += 8) {
      std::memcpy(&w, s.data() + pos, 8);
      if (EndsRun(w)) break;
      // Only fully plain words are added here. The byte loop adds the rest, so high sees every
      // byte copied from a plain run.
      high |= w;
    }
    while (pos < s.size() && s[pos] != '"' && s[pos] != '\\' && static_cast<unsigned char>(s[pos]) >= 0x20) {
      high |= static_cast<unsigned char>(s[pos]);
      ++pos;
    }
    // The run is appended in one piece, and it may be empty.
    out.append(s.substr(run, pos - run));
    // The text ran out before a closing quote, so this is an end-of-input error at s.size() and
    // not a character error.
    if (pos >= s.size()) return EofOf(s);
    char c = s[pos];
    if (c == '"') {
      ++pos;
      break;
    }
    // The only other byte that ends a run is a control byte below 0x20, and it is reported at its
    // own offset.
    if (c != '\\') return FailAt(s, pos, "in string literal");
    ++pos;
    // A backslash as the last byte ends the input.
    if (pos >= s.size()) return EofOf(s);
    char e = s[pos++];
    // SimpleEscape never maps to NUL, so 0 means e needs more handling.
    if (char plain = SimpleEscape(e)) {
      out.push_back(plain);
      continue;
    }
    switch (e) {
      case 'u': {
        auto cp = ReadHex4(s, pos);
        if (!cp) return cp.error();
        char32_t r = *cp;
        if (r >= 0xD800 && r <= 0xDBFF) {
          // A high surrogate pairs with a following \u low surrogate.
          if (pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
            size_t save = pos;
            pos += 2;
            auto lo = ReadHex4(s, pos);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              pos = save;
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r <= 0xDFFF) {
          // A low surrogate with no high one before it also becomes U+FFFD.
          r = 0xFFFD;
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        // pos - 1 is the escape letter just after the backslash.
        return FailAt(s, pos - 1, "in string escape code");
    }
  }
  // Invalid UTF-8 inside a string reads as U+FFFD. Escapes always write
  // valid UTF-8, so only bytes at or above 0x80 as sent can be invalid.
  if ((high & kHighBits) && !base::ValidUTF8(out)) out = base::ToValidUTF8(out);
  return out;
}

}  // namespace internal

namespace {

// Holds the text and a cursor. Each routine starts with pos_ on its first byte and leaves it past
// what it read. Errors take pos_ at the failure as their offset, or the text's length at end of
// input.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // whole rejects anything but white space after the value. consumed is written only on success
  // and counts the white space skipped after the value.
  base::Result<Value> Run(bool whole, size_t* consumed) {
    SkipSpace();
    auto v = ParseValue(0);
    if (!v) return v;
    SkipSpace();
    // A leading zero ends the integer part, so "01" reads 0 and fails here at the '1'.
    if (whole && pos_ < s_.size()) return Fail(fmt::format("invalid character {} after top-level value", Char()));
    if (consumed) *consumed = pos_;
    return v;
  }

 private:
  base::Error Fail(std::string msg) { return base::WithPayload(SyntaxError{pos_}, std::move(msg)); }
  base::Error Eof() { return base::WithPayload(SyntaxError{s_.size()}, "unexpected end of JSON input"); }

  std::string Char() const { return internal::QuoteByte(s_, pos_); }

  // Only the four JSON white space bytes are skipped.
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // The top-level value is at depth 0 and each container passes depth + 1. The check runs before
  // the end-of-input check, so a run of brackets deeper than kMaxDepth fails on depth.
  base::Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    if (pos_ >= s_.size()) return Eof();
    char c = s_[pos_];
    switch (c) {
      case '{': return ParseObject(depth);
      case '[': return ParseArray(depth);
      case '"': {
        auto s = ParseString();
        if (!s) return s.error();
        return Value(std::move(*s));
      }
      // Literal checks only the word itself. In "truex", true is read and Run then rejects the 'x'
      // after the top-level value.
      case 't': return Literal("true", Value(true));
      case 'f': return Literal("false", Value(false));
      case 'n': return Literal("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        return Fail(fmt::format("invalid character {} looking for beginning of value", Char()));
    }
  }

  base::Result<Value> Literal(std::string_view word, Value v) {
    for (size_t i = 0; i < word.size(); ++i) {
      // Input that ends partway through the word, such as "tru", is an end-of-input error.
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != word[i]) {
        return Fail(fmt::format("invalid character {} in literal {} (expecting '{}')", Char(), word, word[i]));
      }
      ++pos_;
    }
    return v;
  }

  // Checks the JSON number grammar in place without converting anything, and passes the exact text
  // on. ParseValue guarantees that s_[pos_] is '-' or a digit on entry.
  base::Result<Value> ParseNumber() {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!digit()) return Fail(fmt::format("invalid character {} in numeric literal", Char()));
    }
    // A leading 0 takes only itself. Any digits after it are left for the caller to reject.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!digit()) return Fail(fmt::format("invalid character {} after decimal point in numeric literal", Char()));
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // The exponent's sign is optional, but at least one digit must follow.
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return Eof();
      if (!digit()) return Fail(fmt::format("invalid character {} in exponent of numeric literal", Char()));
      while (digit()) ++pos_;
    }
    return Value::NumberFromText(std::string(s_.substr(start, pos_ - start)));
  }

  base::Result<std::string> ParseString() { return internal::ReadString(s_, pos_); }

  // Entered on '['. The empty case is handled before the loop. After a comma, ParseValue must find
  // a value, so "[1,]" is rejected.
  base::Result<Value> ParseArray(int depth) {
    ++pos_;
    Array arr;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(arr));
    }
    while (true) {
      SkipSpace();
      auto v = ParseValue(depth + 1);
      if (!v) return v;
      arr.push_back(std::move(*v));
      SkipSpace();
      // Reached for "[1": the element was read but no ',' or ']' followed.
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(arr));
      }
      return Fail(fmt::format("invalid character {} after array element", Char()));
    }
  }

  // Entered on '{'. Each member needs a string key, a colon and a value.
  base::Result<Value> ParseObject(int depth) {
    ++pos_;
    // Members are collected first and their names made unique once at the
    // end: looking each name up as it arrives is quadratic in the member
    // count, which a hostile document can make large.
    std::vector<Member> members;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(Object());
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      // Also rejects a '}' right after a comma, so a trailing comma fails here.
      if (s_[pos_] != '"') return Fail(fmt::format("invalid character {} looking for beginning of object key string", Char()));
      auto key = ParseString();
      if (!key) return key.error();
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] != ':') return Fail(fmt::format("invalid character {} after object key", Char()));
      ++pos_;
      SkipSpace();
      auto v = ParseValue(depth + 1);
      if (!v) return v;
      members.push_back(Member{std::move(*key), std::move(*v)});
      SkipSpace();
      if (pos_ >= s_.size()) return Eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(Object::FromMembers(std::move(members)));
      }
      return Fail(fmt::format("invalid character {} after object key:value pair", Char()));
    }
  }

  // A view: the text must outlive the Parser, which Parse and ParseFirst satisfy by using a
  // temporary.
  std::string_view s_;
  size_t pos_ = 0;
};

// Writes a newline, the prefix, then the indent depth times. With indent "  " and depth 2 that
// gives "\n" followed by four spaces.
void NewLine(std::string& out, const WriteOptions& o, int depth) {
  out.push_back('\n');
  out.append(o.prefix);
  for (int i = 0; i < depth; ++i) out.append(o.indent);
}

// Recurses once per nesting level. Numbers are written from their stored text. A separator comes
// before every element but the first. With an indent, each element sits on its own line at depth +
// 1 and the closing bracket at depth.
void WriteValue(std::string& out, const Value& v, const WriteOptions& o, int depth) {
  switch (v.type()) {
    case Type::kNull: out += "null"; return;
    case Type::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Type::kNumber: out += v.NumberText(); return;
    case Type::kString: WriteString(out, v.AsString(), o); return;
    case Type::kArray: {
      const Array& a = v.AsArray();
      // Empty containers stay "[]" and "{}" on one line even when indented.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (!o.indent.empty()) NewLine(out, o, depth + 1);
        WriteValue(out, a[i], o, depth + 1);
      }
      if (!o.indent.empty()) NewLine(out, o, depth);
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      const Object& obj = v.AsObject();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
      auto put = [&](const Member& m, bool first) {
        if (!first) out.push_back(',');
        if (!o.indent.empty()) NewLine(out, o, depth + 1);
        WriteString(out, m.name, o);
        out.push_back(':');
        // With an indent, a space follows the colon, as in "\"z\": 1".
        if (!o.indent.empty()) out.push_back(' ');
        WriteValue(out, m.value, o, depth + 1);
      };
      out.push_back('{');
      if (!o.sort_keys || std::is_sorted(obj.begin(), obj.end(), by_name)) {
        // Most objects are written in their own order, or were built in
        // key order already: no list of members to make.
        bool first = true;
        for (const Member& m : obj) {
          put(m, first);
          first = false;
        }
      } else {
        // Pointers let the members be reordered without copying them or touching obj. stable_sort
        // keeps members with equal names in their object order.
        std::vector<const Member*> members;
        members.reserve(obj.size());
        for (const Member& m : obj) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [&](const Member* a, const Member* b) { return by_name(*a, *b); });
        for (size_t i = 0; i < members.size(); ++i) put(*members[i], i == 0);
      }
      if (!o.indent.empty()) NewLine(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

base::Result<Value> Parse(std::string_view text) { return Parser(text).Run(true, nullptr); }

base::Result<Value> ParseFirst(std::string_view text, size_t* consumed) {
  return Parser(text).Run(false, consumed);
}

// Builds the whole Value and throws it away.
bool Valid(std::string_view text) { return Parse(text).has_value(); }

// Takes exactly one string literal with nothing before or after, white space included. Empty input
// is an end-of-input error at offset 0.
base::Result<std::string> DecodeString(std::string_view literal) {
  if (literal.empty()) return internal::EofOf(literal);
  if (literal[0] != '"') return internal::FailAt(literal, 0, "looking for beginning of string literal");
  size_t pos = 0;
  auto s = internal::ReadString(literal, pos);
  if (!s) return s;
  if (pos < literal.size()) return internal::FailAt(literal, pos, "after string literal");
  return s;
}

void WriteString(std::string& out, std::string_view s, const WriteOptions& o) {
  static const char kHex[] = "0123456789abcdef";
  // Room for the string, a few escapes and what usually follows, up front:
  // a big string does not leave the buffer at twice its size from doubling
  // growth.
  if (s.size() > 4096) out.reserve(out.size() + s.size() + s.size() / 32 + 256);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Copy the run of characters that need no escape in one append,
      // looking at eight bytes at a time while none of them is special.
      size_t run = i;
      while (run + 8 <= s.size() && internal::PlainWord(s.data() + run, o.escape_html)) run += 8;
      while (run < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[run]);
        if (d >= 0x80 || d < 0x20 || d == '"' || d == '\\' ||
            (o.escape_html && (d == '<' || d == '>' || d == '&'))) {
          break;
        }
        ++run;
      }
      if (run > i) {
        out.append(s.substr(i, run - i));
        i = run;
        continue;
      }
      // When the run is empty, c itself stopped it: c is a control byte, a quote, a backslash, or
      // an HTML character with escape_html.
      bool html = o.escape_html && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        out.push_back(static_cast<char>(c));
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
      }
      ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (r.value == 0xFFFD && r.size == 1) {
      out += "\\ufffd";
    } else if (o.escape_line_separators && (r.value == 0x2028 || r.value == 0x2029)) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // A valid character is copied byte for byte.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string QuoteString(std::string_view s, const WriteOptions& o) {
  std::string out;
  WriteString(out, s, o);
  return out;
}

void WriteTo(std::string& out, const Value& v, const WriteOptions& o) { WriteValue(out, v, o, 0); }

std::string Write(const Value& v, const WriteOptions& o) {
  std::string out;
  WriteValue(out, v, o, 0);
  return out;
}

// Parsing first means only valid text is compacted, and the error returned is Parse's. The copy
// then drops white space outside string literals. Inside a literal, a backslash copies the next
// byte too, so \" does not end it.
base::Result<std::string> Compact(std::string_view text) {
  if (auto v = Parse(text); !v) return v.error();
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // In valid JSON, white space outside strings only separates tokens that punctuation already
    // keeps apart, so dropping it merges no tokens.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace orvik::json
