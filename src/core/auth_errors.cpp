/*
 * Sorts connector errors into sign-in-needed, retry-worthy and protocol mix-ups, and rewrites
 * error text so credentials are removed. Each classifier tries three checks in turn: a wrapped
 * sentinel, then an OAuth error code found in the error chain, then substrings of the lower-cased
 * message matched against fixed phrase lists. IsAuthRequiredError is built from the other two
 * classifiers. The redaction functions first pass text through authredact::Text and then rewrite
 * each http(s) address that a single shared regex finds.
 */
#include "src/core/auth_errors.h"

#include <re2/re2.h>

#include <array>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "src/authredact/authredact.h"

namespace orvik::core {

const base::Error ErrUpstreamAuthTerminal = base::Sentinel("terminal auth error");
const base::Error ErrUpstreamAuthTransient = base::Sentinel("transient auth error");

namespace internal {

// Walks the text one rune at a time. Each rune that is neither one of the two mapped letters nor a
// single byte is copied unchanged. The Kelvin sign takes three bytes and becomes one "k", so the
// output can be shorter than the input.
std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.value == 0x212A) {  // KELVIN SIGN
      out.push_back('k');
    } else if (r.value == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out.push_back('i');
    } else if (r.size == 1) {
      // Takes the raw byte rather than r.value, so only A–Z change. For example, "Invalid_Grant"
      // becomes "invalid_grant".
      char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace internal

namespace {

// Codes must match a whole OAuth error code exactly, while phrases only need to appear somewhere
// in the text. So "invalid_token" counts only as a code, and "expired_token" and the two
// revocation phrases count only in the text.
constexpr std::array<std::string_view, 4> kTerminalCodes = {"invalid_grant", "invalid_client", "unauthorized_client",
                                                            "invalid_token"};
constexpr std::array<std::string_view, 6> kTerminalPhrases = {
    "invalid_grant", "expired_token", "invalid_client", "unauthorized_client", "token has been revoked",
    "token revoked"};
// The trailing space in "503 " and "429 " means "status 503 Service Unavailable" matches, but a
// message ending in "503" does not.
constexpr std::array<std::string_view, 8> kTransientPhrases = {
    "timeout", "connection refused", "service unavailable", "too many requests", "503 ", "429 ",
    "temporary failure", "i/o timeout"};
constexpr std::array<std::string_view, 4> kSignInCodes = {"unsupported_grant_type", "insufficient_scope",
                                                          "access_denied", "login_required"};
// The spaces around " 401 " and " 403 " keep them from matching inside longer digit runs.
constexpr std::array<std::string_view, 9> kSignInPhrases = {
    "missing endpoint", "401 unauthorized", "403 forbidden", " 401 ", " 403 ", "not authenticated",
    "call linear_auth", ": unauthorized", ": forbidden"};

// The phrases are lower-case, so the caller must pass text already run through LowerForMatch.
template <size_t N>
bool ContainsAny(const std::string& lower, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// Returns false when no OAuthErrorCode is in the chain. The code is lower-cased first, so
// "Invalid_Grant" matches.
template <size_t N>
bool CodeIn(const base::Error& err, const std::array<std::string_view, N>& codes) {
  const OAuthErrorCode* code = base::As<OAuthErrorCode>(err);
  if (code == nullptr) return false;
  std::string lower = internal::LowerForMatch(code->code);
  for (auto c : codes) {
    if (lower == c) return true;
  }
  return false;
}

}  // namespace

// The comparison is case-sensitive, and the two substrings may appear in either order.
bool IsStdioProtocolError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::string& m = err->message();
  return m.find("invalid character") != std::string::npos &&
         m.find("looking for beginning of value") != std::string::npos;
}

bool IsTerminalAuthError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::Is(*err, ErrUpstreamAuthTerminal)) return true;
  if (CodeIn(*err, kTerminalCodes)) return true;
  return ContainsAny(internal::LowerForMatch(err->message()), kTerminalPhrases);
}

bool IsTransientAuthError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::Is(*err, ErrUpstreamAuthTransient)) return true;
  return ContainsAny(internal::LowerForMatch(err->message()), kTransientPhrases);
}

bool IsAuthRequiredError(const std::optional<base::Error>& err) {
  if (!err) return false;
  // The transient check runs first. So "token revoked: i/o timeout" is transient and yields false,
  // even though it also holds a terminal phrase.
  if (IsTransientAuthError(err)) return false;
  if (IsTerminalAuthError(err)) return true;
  // Sign-in codes such as "access_denied" make this true without the error counting as terminal.
  if (CodeIn(*err, kTerminalCodes) || CodeIn(*err, kSignInCodes)) return true;
  return ContainsAny(internal::LowerForMatch(err->message()), kSignInPhrases);
}

std::string GetServerAuthHint(std::string_view name, std::string_view url) {
  struct Hint {
    std::string_view word;
    std::string_view text;
  };
  // The array order breaks ties, and each hint checks both the name and the URL. A name containing
  // "slack" with a URL containing "github" therefore gets the github hint.
  static constexpr std::array<Hint, 5> kHints = {{
      {"github", "GitHub Personal Access Token (PAT) - create one at https://github.com/settings/tokens"},
      {"gitlab",
       "GitLab Personal Access Token - create one at https://gitlab.com/-/user_settings/personal_access_tokens"},
      {"notion", "Notion Integration Token - create one at https://www.notion.so/my-integrations"},
      {"slack", "Slack Bot Token or User Token"},
      {"linear", "Linear API Key - OAuth will be used automatically"},
  }};
  std::string n = internal::LowerForMatch(name), u = internal::LowerForMatch(url);
  for (const auto& h : kHints) {
    if (n.find(h.word) != std::string::npos || u.find(h.word) != std::string::npos) return std::string(h.text);
  }
  return "Personal Access Token or API Key from the service provider";
}

namespace {

// RewriteURLs replaces every web address in text with rewrite(address).
template <class F>
std::string RewriteURLs(const std::string& text, F rewrite) {
  // Each match stops at whitespace, quotes or angle brackets. Trailing punctuation such as ")" or
  // "." stays inside the match.
  static const RE2 kURL(R"re(https?://[^\s"'<>]+)re");
  std::string out;
  size_t done = 0;
  // Each URL is rewritten in place; the text between matches is kept.
  re2::StringPiece rest(text);
  while (true) {
    re2::StringPiece m;
    if (!kURL.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) break;
    // m points into text, so pointer subtraction gives its byte offset.
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text, done, start - done);
    out += rewrite(std::string_view(m.data(), m.size()));
    done = start + m.size();
    // The pattern needs at least one character after "//", so every match is non-empty and the
    // search always moves forward.
    rest = re2::StringPiece(text.data() + done, text.size() - done);
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace

std::string RedactAuthError(const std::optional<base::Error>& err) {
  if (!err) return "";
  // Addresses lose their user information and query values too: an error
  // that names a URL may carry a password or a token in it.
  return RewriteURLs(authredact::Text(err->message()), [](std::string_view u) { return http::RedactURL(u); });
}

std::string sanitizeUpstreamReason(std::string_view text) {
  if (text.empty()) return "";
  return RewriteURLs(authredact::Text(text), [](std::string_view raw) {
    auto u = http::ParseURL(raw);
    if (!u) return std::string(raw);
    u->userinfo.clear();
    u->raw_query.clear();
    u->force_query = false;
    u->fragment.clear();
    u->has_fragment = false;
    return u->String();
  });
}

std::string SanitizeUpstreamError(const std::optional<base::Error>& err) {
  if (!err) return "";
  return sanitizeUpstreamReason(err->message());
}

}  // namespace orvik::core
