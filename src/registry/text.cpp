/*
 * Cleans and shortens registry text for the terminal. CleanText first repairs invalid UTF-8, then
 * walks the result one code point at a time, turning whitespace controls into blanks and dropping
 * whatever Dropped flags. CleanLinkTarget strips blanks from that output, and CutText cuts by
 * bytes and appends "...".
 */
#include "src/registry/text.h"

#include "lib/base/strings.h"

namespace orvik::registry {
namespace {

bool Dropped(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string CleanText(std::string_view text) {
  std::string valid = base::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    base::Rune r = base::DecodeRune(valid, i);
    // Checked before Dropped, which would otherwise drop these too, since they are all below 0x20.
    if (r.value == '\t' || r.value == '\n' || r.value == '\r' || r.value == '\v' || r.value == '\f') {
      out += ' ';
    } else if (!Dropped(r.value)) {
      out.append(valid, i, r.size);
    }
    i += r.size;
  }
  return out;
}

std::string CleanLinkTarget(std::string_view text) {
  std::string clean = CleanText(text);
  std::string out;
  // Removing single bytes is enough, because a blank byte never occurs inside a multi-byte UTF-8
  // sequence.
  for (char c : clean) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string CutText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Room is left for the three-byte "...": a max_bytes of 70 keeps up to 67 bytes. Below 3, the
  // result is "..." alone.
  size_t keep = max_bytes >= 3 ? max_bytes - 3 : 0;
  return std::string(base::TruncateUTF8(text, keep)) + "...";
}

}  // namespace orvik::registry
