// Stored tokens on connector connections: the OAuth handler of streamable
// HTTP connections, the wrapper of SSE connections, and the adoption of a
// token that another gateway process stored.
//
//   OAuthStores stores{tokens, clients};
//   auto handler = std::make_shared<persistentOAuthHandler>(name, url, stores);
//   mcp::StreamableClientTransport t({.endpoint = url, .oauth = handler});
//
// Neither ever starts an interactive sign-in while a connection is made: a
// refused request either adopts a newer valid token from the file or fails
// with an `oauthFlowError` (which wraps `ErrOAuthFlowAttempted`), leaving
// the stored token as it was.
//
// Thread safety: the handler and the functions may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/auth.h"
#include "lib/http/client.h"
#include "lib/mcp/auth.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/store.h"

namespace orvik::upstreamoauth {

// `OAuthStores` are the token and client stores; either may be null.
struct OAuthStores {
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<ClientStore> clients;
};

// `ErrOAuthFlowAttempted` and the `oauthFlowError` payload are in
// errors.h, shared with core.

// `NewOAuthFlowError` is "OAuth flow attempted: inline OAuth flow
// suppressed; preserved stored token — reconnect it with orvik_reconnect"
// with the payload.
base::Error NewOAuthFlowError(bool has_challenge);
// `AsOAuthFlowError` finds the payload in err's chain, or nullptr.
const oauthFlowError* AsOAuthFlowError(const base::Error& err);

// `extractBearerToken` is the token after "Bearer " (any case) in the
// request's Authorization, or "" (also for the bare 7-character "Bearer ").
std::string extractBearerToken(const http::Request& req);
// `bearerChallengePresent`: the answer's WWW-Authenticate values parse and
// one challenge's scheme is bearer.
bool bearerChallengePresent(const http::Response* resp);

// `fresherDiskToken` is the stored token when it is valid and its access
// token differs from bearer.
std::optional<Token> fresherDiskToken(const TokenStore* store, const std::string& name, std::string_view bearer);

// `refreshOAuthConfig` is the refresh configuration of a stored client:
// "client_secret_post" sends the credentials in the form body,
// "client_secret_basic" as HTTP Basic, anything else is detected.
ClientConfig refreshOAuthConfig(std::string_view url, const ClientCredentials& c);

// `ResourceFor` is the resource of token requests: Slack's MCP origin for a
// Slack client, else the client's resource, else the connector URL.
std::string ResourceFor(std::string_view url, const ClientCredentials& c);

// `refreshingTokenSourceForStoredToken` is a persistent token source when
// the token has a refresh token, both stores exist and the stored client
// has a token endpoint; else nullptr.
std::shared_ptr<http::TokenSource> refreshingTokenSourceForStoredToken(const std::string& name, std::string_view url,
                                                                       const std::optional<Token>& tok,
                                                                       const OAuthStores& stores);
// `tokenSourceForAdoptedToken` is that refreshing source, else a fixed
// source of tok; nullptr without a token.
std::shared_ptr<http::TokenSource> tokenSourceForAdoptedToken(const std::string& name, std::string_view url,
                                                              const std::optional<Token>& tok,
                                                              const OAuthStores& stores);

// `persistentOAuthHandler` is the OAuth hook of one streamable HTTP
// connection. `TokenSource` reads the token file on every call; `Authorize`
// adopts a newer stored token or fails with an `oauthFlowError`.
class persistentOAuthHandler : public mcp::OAuthHandler {
 public:
  persistentOAuthHandler(std::string server_name, std::string server_url, OAuthStores stores);
  base::Result<std::shared_ptr<http::TokenSource>> TokenSource(const base::Context& ctx) override;
  base::Status Authorize(const base::Context& ctx, const http::Request& req, const http::Response& resp) override;

 private:
  std::string serverName_;
  std::string serverURL_;
  OAuthStores stores_;
};

// `handleOAuthFlow` is the SSE wrapper's flow function: the adopted token's
// source, or the `oauthFlowError`.
base::Result<std::shared_ptr<http::TokenSource>> handleOAuthFlow(const std::string& name, std::string_view url,
                                                                 const http::Request& req,
                                                                 const http::Response& resp,
                                                                 const OAuthStores& stores);

// `wrapWithOAuth` wraps an SSE connection's transport once: over the
// refreshing source of the stored token, else a fixed source of a valid
// stored token, else an authenticating transport with `handleOAuthFlow`.
// Without a token store base is returned unchanged.
base::Result<std::shared_ptr<http::Transport>> wrapWithOAuth(const std::string& name, std::string_view url,
                                                             std::shared_ptr<http::Transport> base,
                                                             const OAuthStores& stores);

// `hasStoredTokenForUpstream`: the stored token is valid, or can be
// refreshed.
bool hasStoredTokenForUpstream(const base::Context& ctx, const std::string& name, std::string_view url,
                               const OAuthStores& stores);

}  // namespace orvik::upstreamoauth
