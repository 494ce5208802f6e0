/*
 * Redacts credential values with two RE2 patterns applied in turn; each keeps capture group 1
 * (name, separator and quote, or scheme) and replaces what follows.
 */
#include "src/authredact/authredact.h"

#include <re2/re2.h>

namespace orvik::authredact {
namespace {

// Compiled once; RE2 objects are safe for concurrent matching.
const RE2& AssignmentPattern() {
  static const RE2 re(
      R"re((?i)("?(?:access_token|refresh_token|id_token|client_secret|(?:x[-_])?api[-_]?key|api[-_]?token|password|passwd|secret)"?\s*[=:]\s*"?)[A-Za-z0-9._~\-+/=]+)re");
  return re;
}

const RE2& SchemePattern() {
  // The 16-character minimum leaves short words after "basic" or "bearer" in ordinary prose
  // untouched.
  static const RE2 re(R"re((?i)((?:bearer|basic)\s+)[A-Za-z0-9._~\-+/=]{16,})re");
  return re;
}

}  // namespace

std::string Text(std::string_view text) {
  if (text.empty()) return "";
  std::string out(text);
  RE2::GlobalReplace(&out, AssignmentPattern(), R"(\1[REDACTED])");
  RE2::GlobalReplace(&out, SchemePattern(), R"(\1[REDACTED])");
  return out;
}

}  // namespace orvik::authredact
