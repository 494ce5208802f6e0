/*
 * Masks credentials in connector arguments and URLs before they are shown to the model. Each
 * argument is tested for a credential flag with an inline value, then a credential flag followed
 * by a separate value, then an embedded URL, and only the first matching case is applied.
 */
#include <cctype>

#include "lib/http/url.h"
#include "src/modes/mcp/tools/internal.h"

namespace orvik::mcptools {
namespace {

constexpr const char* kRedacted = "[REDACTED]";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// SecretFlag: an option whose value is a credential ("--api-key", "-token",
// "--client_secret", "--password" ...).
bool SecretFlag(std::string_view flag) {
  // Only dash-led tokens count, and matching is a case-insensitive substring test, so
  // "--GitHub-Token" and "-authz" both match.
  if (flag.size() < 2 || flag[0] != '-') return false;
  std::string f = Lower(flag);
  for (const char* w : {"token", "secret", "password", "passwd", "pwd", "apikey", "api-key", "api_key", "access-key",
                        "access_key", "private-key", "private_key", "auth", "credential", "bearer", "cookie"}) {
    if (f.find(w) != std::string::npos) return true;
  }
  return false;
}

bool HasScheme(std::string_view s) {
  size_t p = s.find("://");
  if (p == std::string_view::npos || p == 0) return false;
  for (size_t i = 0; i < p; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Empty input stays empty without calling RedactURL.
std::string RedactURLForModel(std::string_view url) { return url.empty() ? "" : http::RedactURL(url); }

std::vector<std::string> RedactArgsForModel(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    size_t eq = a.find('=');
    // "--api-key=abc" becomes "--api-key=[REDACTED]".
    if (a.starts_with("-") && eq != std::string::npos && SecretFlag(std::string_view(a).substr(0, eq))) {
      a = a.substr(0, eq + 1) + kRedacted;
      continue;
    }
    // "--token abc" masks "abc" and skips it; a trailing flag with no value after it is left
    // alone.
    if (eq == std::string::npos && SecretFlag(a) && i + 1 < args.size()) {
      args[++i] = kRedacted;
      continue;
    }
    // "--url=https://u:p@h/?k=v" as well as a bare URL argument.
    size_t at = a.find("://");
    if (at != std::string::npos) {
      size_t start = a.rfind('=', at);
      start = (start == std::string::npos || !HasScheme(std::string_view(a).substr(start + 1))) ? 0 : start + 1;
      if (HasScheme(std::string_view(a).substr(start))) a = a.substr(0, start) + http::RedactURL(a.substr(start));
    }
  }
  return args;
}

}  // namespace orvik::mcptools
