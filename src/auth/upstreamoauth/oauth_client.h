// The OAuth 2.0 client the connectors' sign-in and refresh run on: the
// authorization-code URL with PKCE, the code exchange, the refresh grant and
// a token source that reuses a token until shortly before it expires.
//
//   ClientConfig cfg{.client_id = "abc", .auth_url = asm.authorization_endpoint,
//                    .token_url = asm.token_endpoint, .redirect_url = cb.RedirectURI()};
//   std::string verifier = GenerateVerifier();
//   std::string url = AuthCodeURL(cfg, state, {{"code_challenge", S256Challenge(verifier)},
//                                              {"code_challenge_method", "S256"}});
//   auto tok = Exchange(ctx, client, cfg, code, {{"code_verifier", {verifier}}});
//
// A token endpoint's error answer becomes an error with an `OAuthError`
// payload; `OAuthErrorCode` reads its code ("invalid_grant"). Error texts
// never contain tokens, secrets or the request body.
//
// Thread safety: the functions are safe from any thread; a
// `ReuseTokenSource` serialises its own refreshes.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/auth.h"
#include "lib/http/client.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/form.h"

namespace orvik::upstreamoauth {

using Token = http::Token;

// `AuthStyle` is how the client authenticates at the token endpoint.
enum class AuthStyle {
  kAutoDetect,  // HTTP Basic first, then the form body; the one that works is kept
  kInParams,    // client_id and client_secret in the form body
  kInHeader,    // HTTP Basic
};

// `ClientConfig` is one OAuth client towards one authorization server.
struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string token_url;
  AuthStyle auth_style = AuthStyle::kAutoDetect;
  std::string redirect_url;
  std::vector<std::string> scopes;
};

// `OAuthError` (errors.h, shared with core) is the payload of a failed
// token request.

// `OAuthErrorCode` is the code of the first `OAuthError` in err's chain,
// or "".
std::string OAuthErrorCode(const base::Error& err);

// `AuthCodeURL` is the authorization endpoint with `response_type` "code",
// `client_id`, `redirect_uri` (when set), `scope` (the scopes joined by
// blanks, left out when there are none), `state` and the extra parameters,
// added to whatever query the endpoint already has.
std::string AuthCodeURL(const ClientConfig& cfg, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra);

// `Exchange` trades an authorization code for a token (grant type
// "authorization_code", with `redirect_uri` when the configuration has one)
// at the token URL. Errors: the transport's error as it is; an answer that
// is not 2xx: `oauth2: "code" "description"` when it names an error code,
// else "oauth2: cannot fetch token: 400 Bad Request"; an answer without
// access token: "oauth2: server response missing access_token".
base::Result<Token> Exchange(const base::Context& ctx, http::Client& client, const ClientConfig& cfg,
                             std::string_view code, const FormValues& extra = {});

// `Refresh` uses a refresh token (grant type "refresh_token"); errors as for
// `Exchange`. The new token keeps the old refresh token when the answer
// brings none. `learned`, when given, starts as the style to use and
// receives the style that worked when it was kAutoDetect.
base::Result<Token> Refresh(const base::Context& ctx, http::Client& client, const ClientConfig& cfg,
                            std::string_view refresh_token, AuthStyle* learned = nullptr);

// `NoRedirectTransport` is the process's transport for token and
// registration requests: it follows no redirect, so a code, refresh token
// or secret is never resent to a place the endpoint points at (possibly a
// plain-http one).
std::shared_ptr<http::Transport> NoRedirectTransport();

// `GenerateVerifier` is a PKCE code verifier: 32 secure random bytes as
// unpadded base64url (43 characters). `S256Challenge` is the unpadded
// base64url SHA-256 of the verifier's text.
std::string GenerateVerifier();
std::string S256Challenge(std::string_view verifier);

// `ReuseTokenSource` hands out its current token while it is valid `early`
// before its expiry and refreshes it through `Refresh` otherwise. Without a
// refresh token an expired token fails: "oauth2: token expired and refresh
// token is not set".
class ReuseTokenSource : public http::TokenSource {
 public:
  ReuseTokenSource(ClientConfig cfg, std::shared_ptr<http::Client> client, Token start,
                   std::chrono::nanoseconds early = std::chrono::minutes(5), base::NowFunc now = base::Now);
  base::Result<Token> GetToken(const base::Context& ctx) override;

  // NeedsRefresh reports whether the next GetToken would call the token
  // endpoint.
  bool NeedsRefresh() const;

 private:
  bool FreshLocked() const;

  ClientConfig cfg_;
  std::shared_ptr<http::Client> client_;
  std::chrono::nanoseconds early_;
  base::NowFunc now_;
  mutable std::mutex mu_;
  Token current_;
  AuthStyle style_;
};

}  // namespace orvik::upstreamoauth
