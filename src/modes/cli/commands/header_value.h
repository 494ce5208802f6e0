// Checks of header names and values typed on the command line, so a
// stored header can never carry a line break into a request.
#pragma once

#include <string_view>

namespace orvik::cli::commands {

// ValidHeaderName: one or more token characters (letters, digits and
// !#$%&'*+-.^_`|~).
inline bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// ValidHeaderValue: visible characters, blanks, tabs and bytes of 0x80 and
// above; no control character (CR, LF, NUL, DEL among them).
inline bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace orvik::cli::commands
