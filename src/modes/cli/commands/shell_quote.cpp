/*
 * Scans the text once to decide whether it can stay bare, and only then builds the quoted copy in
 * a second pass.
 */
#include "src/modes/cli/commands/shell_quote.h"

namespace orvik::cli::commands {

std::string shellQuote(std::string_view text) {
  if (text.empty()) return "''";
  bool plain = true;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok && std::string_view("_@%+=:,./-").find(c) == std::string_view::npos) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closing the quote, adding an escaped quote and reopening is how a ' is written in POSIX
      // single quotes, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace orvik::cli::commands
