/*
 * UTF-8 decoding and encoding, Go-style quoting, ASCII case handling and plain string splitting,
 * trimming and replacing, all taking std::string_view input and returning new strings or views
 * into that input. DecodeRune is the shared core: Quote, EqualFold, Split, ValidUTF8, ToValidUTF8,
 * RuneCount and TruncateRunes all step through text by the size it returns, and IsInvalidAt tells
 * its error result apart from a real U+FFFD. IsASCII, ToLowerASCII and ValidUTF8 handle eight
 * bytes per step and finish the leftover tail one byte at a time. Returned views point into the
 * caller's string and are valid only while it lives.
 */
#include "lib/base/strings.h"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

namespace orvik::base {

// The lead-byte ranges and the minimum-value checks reject overlong forms. 0xC0 and 0xC1 never
// start a sequence, and a three-byte result below 0x800 or in 0xD800..0xDFFF falls through to
// {0xFFFD, 1}. A four-byte result below 0x10000 or above 0x10FFFF does the same. A truncated
// sequence also yields size 1, so callers move past one bad byte at a time.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // cont checks the bound before reading, so a sequence cut off at the end of s fails instead of
  // reading past it.
  auto cont = [&](size_t i) { return pos + i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {0xFFFD, 1};
}

// Encodes r as one to four UTF-8 bytes. Surrogates are written as U+FFFD, and so are values above
// 0x10FFFF, through one recursive call.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    AppendRune(out, 0xFFFD);
  }
}

namespace {

// A genuine U+FFFD in the input decodes with size 3, so only the size-1 result marks a byte that
// DecodeRune rejected.
bool IsInvalidAt(std::string_view s, size_t pos, const Rune& r) {
  return r.value == 0xFFFD && r.size == 1 && !(s.substr(pos, 3) == "\xEF\xBF\xBD");
}

// Rejects the C0 and C1 control ranges and a fixed set of format, separator, private-use and
// noncharacter code points; Quote escapes these instead of copying them.
bool Printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Each rejected byte is escaped on its own and the scan moves on by one byte, so the bytes
    // after it are decoded afresh.
    if (IsInvalidAt(s, i, r)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t c = r.value;
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (Printable(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

// Texts are scanned eight bytes at a time: the policies' inputs are
// mostly long ASCII texts, looked at several times per call.
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

constexpr uint64_t EachByte(uint8_t b) { return 0x0101010101010101ull * b; }

// memcpy reads eight bytes from any address with no alignment requirement; every caller checks
// that eight bytes remain.
uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// LowerASCII8 adds 0x20 to each byte of w that is an upper-case ASCII
// letter. Per byte: the low seven bits plus (0x80 - 'A') reach the high bit
// from 'A' on, plus (0x80 - 'Z' - 1) from past 'Z' on; no sum carries into
// the next byte, and a byte with its own high bit set is left alone.
uint64_t LowerASCII8(uint64_t w) {
  const uint64_t low7 = w & ~kHighBits;
  const uint64_t from_a = low7 + EachByte(0x80 - 'A');
  const uint64_t past_z = low7 + EachByte(0x80 - 'Z' - 1);
  const uint64_t upper = from_a & ~past_z & ~w & kHighBits;
  // For 'A' (0x41), from_a is 0x41+0x3F=0x80, which has the high bit set, and past_z is
  // 0x41+0x25=0x66, which does not. So upper holds 0x80, the shift makes it 0x20, and the byte
  // becomes 0x61.
  return w | (upper >> 2);
}

}  // namespace

// A word with any high bit set means some byte is 0x80 or more; the tail shorter than eight bytes
// is checked byte by byte.
bool IsASCII(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    if (Load8(s.data() + i) & kHighBits) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  char* p = out.data();
  size_t i = 0;
  // The word pass and the byte tail must agree byte for byte, which the every-byte test checks for
  // lengths 1 to 19.
  for (; i + 8 <= out.size(); i += 8) {
    const uint64_t w = LowerASCII8(Load8(p + i));
    std::memcpy(p + i, &w, 8);
  }
  for (; i < out.size(); ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
  }
  return out;
}

// A '%' is decoded only when two hex digits follow it; otherwise the '%' is copied and scanning
// resumes at the next byte, so "%zz%%41" gives "%zz%A". Decoded bytes are not checked as UTF-8.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
// Maps a code point in the listed upper-case ranges to a single other code point and returns any
// other value unchanged.
char32_t SimpleFold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;  // Greek
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x100 && r <= 0x17F && r % 2 == 0 && r != 0x130 && r != 0x138) return r + 1;
  return r;
}
}  // namespace

// Walks both strings code point by code point, so their byte lengths may differ. A pair matches
// when the two are equal or when SimpleFold maps both to the same value. Both ends must be reached
// together, so "abc" against "ab" is false.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (ra.value != rb.value && SimpleFold(ra.value) != SimpleFold(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

// The ASCII-lowered text decides the order first, and only equal folds fall back to raw bytes. So
// "Alpha" sorts before "alpha" because 'A' is 0x41 and 'a' is 0x61.
int CompareFold(std::string_view a, std::string_view b) {
  std::string la = ToLowerASCII(a), lb = ToLowerASCII(b);
  if (la != lb) return la < lb ? -1 : 1;
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

// substr clamps to the length of s, so a prefix longer than s compares against a shorter string
// and fails.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Only the six ASCII whitespace bytes are trimmed, and the result is a view into s.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view p) {
  return HasPrefix(s, p) ? s.substr(p.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view p) {
  return HasSuffix(s, p) ? s.substr(0, s.size() - p.size()) : s;
}

// An empty separator splits the text into code points, with each invalid byte as its own piece.
// Otherwise the result has one more element than there are matches, so "" gives {""} and adjacent
// separators give empty strings.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      Rune r = DecodeRune(s, i);
      out.emplace_back(s.substr(i, r.size));
      i += r.size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Matches are found left to right without overlap. An empty from returns s unchanged, since a
// search for it would never advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start)).append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The word skip jumps only over pure-ASCII runs. A word holding a non-ASCII byte breaks out so
// that the byte is decoded on its own, and the next ASCII run resumes the word pass.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the common text, are passed eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (IsInvalidAt(s, i, r)) return false;
    i += r.size;
  }
  return true;
}

// Already valid input is copied whole. Otherwise each byte DecodeRune rejects becomes one U+FFFD,
// so a truncated three-byte sequence "\xe2\x82" gives two replacements.
std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (IsInvalidAt(s, i, r)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Steps by the size DecodeRune returns, which is at least 1 inside the string, so the loop always
// advances.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

// s[end] is in range because end starts at max_bytes, which is below s.size() here. For
// "h\xc3\xa9llo" and 2, s[2] is a continuation byte, so end backs up to 1 and the result is "h".
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Back up over continuation bytes so no code point is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Stops early at the end of s, so an n above the rune count returns all of s.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

}  // namespace orvik::base
