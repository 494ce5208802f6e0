// Text helpers: Go-style quoting, ASCII case folding and UTF-8 handling.
//
//   base::Quote("a\"b\n");          // "\"a\\\"b\\n\"" — the %q form of messages
//   base::EqualFold("Orvik", "ORVIK");
//   base::ToValidUTF8("a\xff");      // "a\uFFFD"
//   base::TruncateUTF8("héllo", 2);  // "h" (never cuts inside a code point)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base {

// Quote returns s double-quoted with Go's escapes: \a \b \f \n \r \t \v \\ \",
// other control and unprintable characters as \xXX, \uXXXX or \UXXXXXXXX,
// invalid UTF-8 bytes as \xXX; printable Unicode is kept.
std::string Quote(std::string_view s);

// IsASCII: every byte below 0x80.
bool IsASCII(std::string_view s);
// Lower/Upper fold ASCII letters only.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// HexDigitValue is the value of one hexadecimal digit, or -1 for any other
// byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// PercentDecode decodes each "%XX" escape; one that is malformed is kept as
// written.
std::string PercentDecode(std::string_view s);

// EqualFold compares under simple Unicode case folding for ASCII and
// Latin-1/General letters, as case-insensitive name matching needs.
bool EqualFold(std::string_view a, std::string_view b);

// CompareFold orders case-insensitively (ASCII), then by bytes.
int CompareFold(std::string_view a, std::string_view b);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// DecodeRune reads one code point at s[pos]; invalid input gives 0xFFFD and
// a size of 1. size is 0 at the end.
struct Rune {
  char32_t value;
  size_t size;
};
Rune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// ToValidUTF8 replaces each invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// RuneCount counts code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// TruncateUTF8 cuts s to at most max_bytes without splitting a code point.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// TruncateRunes keeps the first n code points.
std::string_view TruncateRunes(std::string_view s, size_t n);

}  // namespace orvik::base
