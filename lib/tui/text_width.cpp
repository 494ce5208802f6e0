#include "lib/tui/text_width.h"

#include <utf8proc.h>

#include <cstdint>

namespace orvik::tui {

namespace {

// EscapeLength returns the length of the escape sequence at s[i] (which is
// ESC), or the rest of s when it is cut off.
size_t EscapeLength(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return n - i;
  char kind = s[i + 1];
  if (kind == '[') {  // CSI: parameters and intermediates, then a final byte
    size_t j = i + 2;
    while (j < n && (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) ++j;
    return (j < n ? j + 1 : n) - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {  // string sequences end in BEL or ESC '\'
    size_t j = i + 2;
    while (j < n) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    return n - i;
  }
  return 2;
}

// Unit is one piece of a line: an escape sequence (width -1) or one
// character with its cell width.
struct Unit {
  size_t len;
  int width;  // -1 for an escape sequence
};

Unit Next(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == 0x1b) return {EscapeLength(s, i), -1};
  if (c < 0x80) return {1, (c < 0x20 || c == 0x7f) ? 0 : 1};
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (got <= 0) return {1, 1};  // invalid byte: drawn as a replacement character
  int w = utf8proc_charwidth(cp);
  if (w < 0) w = 0;
  // Other control and format characters (C1 controls, zero-width joiners)
  // take no cell; utf8proc already answers 0 for most of them.
  utf8proc_category_t cat = utf8proc_category(cp);
  if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF) w = 0;
  return {static_cast<size_t>(got), w};
}

bool IsBlank(std::string_view s, size_t i) { return s[i] == ' '; }

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) {
    Unit u = Next(text, i);
    if (u.width > 0) width += u.width;
    i += u.len;
  }
  return width;
}

int BlockWidth(std::string_view text) {
  int widest = 0;
  for (std::string_view line : SplitLines(text)) {
    int w = DisplayWidth(line);
    if (w > widest) widest = w;
  }
  return widest;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Truncate(std::string_view text, int width) {
  std::string out;
  out.reserve(text.size());
  int used = 0;
  bool full = false;
  for (size_t i = 0; i < text.size();) {
    Unit u = Next(text, i);
    if (u.width < 0) {
      out.append(text.substr(i, u.len));
    } else if (!full) {
      if (used + u.width <= width) {
        out.append(text.substr(i, u.len));
        used += u.width;
      } else {
        full = true;
      }
    }
    i += u.len;
  }
  return out;
}

std::vector<std::string> Wrap(std::string_view text, int width) {
  if (width < 1) return {std::string(text)};
  std::vector<std::string> lines;
  std::string cur;
  int cur_w = 0;
  // Position in cur just after the last blank, and the width before it, so
  // a line can be broken there when the next word does not fit.
  size_t break_at = std::string::npos;
  size_t break_blank = 0;
  int break_w = 0;
  for (size_t i = 0; i < text.size();) {
    Unit u = Next(text, i);
    std::string_view piece = text.substr(i, u.len);
    if (u.width < 0 || u.width == 0) {
      cur.append(piece);
      i += u.len;
      continue;
    }
    if (cur_w + u.width > width) {
      if (IsBlank(text, i)) {  // a blank at the edge ends the line and is dropped
        lines.push_back(std::move(cur));
        cur.clear();
        cur_w = 0;
        break_at = std::string::npos;
        i += u.len;
        continue;
      }
      if (break_at != std::string::npos) {
        std::string rest = cur.substr(break_at);
        cur.resize(break_blank);
        lines.push_back(std::move(cur));
        cur = std::move(rest);
        cur_w -= break_w;
      } else {
        lines.push_back(std::move(cur));
        cur.clear();
        cur_w = 0;
      }
      break_at = std::string::npos;
    }
    if (IsBlank(text, i)) {
      break_blank = cur.size();
      cur.append(piece);
      cur_w += u.width;
      break_at = cur.size();
      break_w = cur_w;
    } else {
      cur.append(piece);
      cur_w += u.width;
    }
    i += u.len;
  }
  lines.push_back(std::move(cur));
  return lines;
}

std::string StripEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Unit u = Next(text, i);
    if (u.width >= 0) out.append(text.substr(i, u.len));
    i += u.len;
  }
  return out;
}

}  // namespace orvik::tui
