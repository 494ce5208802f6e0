// Classifying connector errors (does it need a sign-in, is it worth a retry,
// did the child speak something other than MCP) and removing credentials
// from error texts before they are logged, recorded or shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/auth/upstreamoauth/errors.h"

namespace orvik::core {

// Wrapping one of these forces the classification.
extern const base::Error ErrUpstreamAuthTerminal;   // "terminal auth error"
extern const base::Error ErrUpstreamAuthTransient;  // "transient auth error"

// OAuthErrorCode is the payload an OAuth client attaches to the failure of
// a token request that the token endpoint answered with an error response
// (the OAuth package's `OAuthError`, one type shared with it): its `code` is
// the `error` field ("invalid_grant", ...). The classifiers find it with
// base::As anywhere in the chain.
using OAuthErrorCode = ::orvik::upstreamoauth::OAuthError;

// `IsStdioProtocolError`: the text holds both "invalid character" and
// "looking for beginning of value" (a child that printed plain text on its
// standard output).
bool IsStdioProtocolError(const std::optional<base::Error>& err);
// `IsTerminalAuthError`: wraps ErrUpstreamAuthTerminal, carries a terminal
// OAuth error code, or its lower-cased text holds a terminal phrase.
bool IsTerminalAuthError(const std::optional<base::Error>& err);
// `IsTransientAuthError`: wraps ErrUpstreamAuthTransient or its lower-cased
// text holds a transient phrase ("timeout", "connection refused", "503 ", ...).
bool IsTransientAuthError(const std::optional<base::Error>& err);
// `IsAuthRequiredError`: never for a transient error; always for a terminal
// one; else for a terminal or sign-in OAuth error code or a sign-in phrase
// ("401 unauthorized", " 403 ", ": forbidden", ...).
bool IsAuthRequiredError(const std::optional<base::Error>& err);

// `GetServerAuthHint` names the kind of credential a connector needs, chosen
// by the first provider word (github, gitlab, notion, slack, linear) found in
// the lower-cased name or URL. Never empty.
std::string GetServerAuthHint(std::string_view name, std::string_view url);

// `RedactAuthError` is authredact::Text of the error's text; "" for none.
std::string RedactAuthError(const std::optional<base::Error>& err);
// `SanitizeUpstreamError` is `sanitizeUpstreamReason` of the error's text;
// "" for none.
std::string SanitizeUpstreamError(const std::optional<base::Error>& err);
// `sanitizeUpstreamReason` redacts credentials (authredact::Text) and then
// strips user information, query and fragment from every http(s) URL in the
// text; a URL that does not parse stays as it was.
std::string sanitizeUpstreamReason(std::string_view text);

namespace internal {
// LowerForMatch lower-cases the way the phrase lists are compared: ASCII
// letters, and the two non-ASCII letters whose lower case is ASCII.
std::string LowerForMatch(std::string_view s);
}  // namespace internal

}  // namespace orvik::core
