/*
 * Keeps connector connections on the stored token and never runs an interactive OAuth sign-in
 * while a connection is made. Streamable HTTP connections use persistentOAuthHandler. Its
 * TokenSource reads the token store on every call and prefers a refreshing source, which needs a
 * refresh token plus a stored client with a token endpoint; otherwise it uses a fixed source of a
 * valid token. Its Authorize, reached after a refusal, either adopts a newer valid token from the
 * store or returns the oauthFlowError. SSE connections get the same choice once in wrapWithOAuth,
 * which falls back to an authenticating transport driven by handleOAuthFlow. The only shared state
 * is the two stores in OAuthStores, and either may be null.
 */
#include "src/auth/upstreamoauth/connection.h"

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/discovery.h"

namespace orvik::upstreamoauth {

base::Error NewOAuthFlowError(bool has_challenge) {
  // The detail wraps the sentinel, so base::Is matches ErrOAuthFlowAttempted. Its message is the
  // sentinel's own text followed by the recovery hint.
  base::Error detail = base::WrapWithText(ErrOAuthFlowAttempted,
                              ErrOAuthFlowAttempted.message() +
                                  ": inline OAuth flow suppressed; preserved stored token — reconnect it with "
                                  "orvik_reconnect");
  // The payload holds the detail and whether the refusal carried a bearer challenge. The outer
  // message repeats the detail's text, so printing either error shows the same words.
  return base::WrapPayload(detail, oauthFlowError{detail, has_challenge}, detail.message());
}

const oauthFlowError* AsOAuthFlowError(const base::Error& err) { return base::As<oauthFlowError>(err); }

std::string extractBearerToken(const http::Request& req) {
  std::string v = req.header.Get("Authorization");
  // The length must exceed 7, so a bare "Bearer " yields "" rather than an empty token. The prefix
  // match ignores case: "bearer abc" gives "abc". Basic credentials or a missing header also give
  // "".
  if (v.size() > 7 && base::EqualFold(std::string_view(v).substr(0, 7), "Bearer ")) return v.substr(7);
  return "";
}

bool bearerChallengePresent(const http::Response* resp) {
  if (!resp) return false;
  // All WWW-Authenticate values are parsed together. A parse failure, such as an unterminated
  // quoted string, counts as no challenge rather than as an error.
  auto challenges = http::ParseWWWAuthenticate(resp->header.Values("WWW-Authenticate"));
  if (!challenges) return false;
  for (const auto& c : *challenges) {
    // The comparison is with lowercase "bearer"; the tests expect "BEARER" to match, so the parsed
    // scheme arrives in lowercase.
    if (c.scheme == "bearer") return true;
  }
  return false;
}

std::optional<Token> fresherDiskToken(const TokenStore* store, const std::string& name, std::string_view bearer) {
  if (!store) return std::nullopt;
  auto tok = store->GetToken(name);
  if (!tok || !tok->has_value()) return std::nullopt;
  // A load error, a missing token, an invalid token, or one equal to the bearer the refused
  // request carried all mean nothing newer is on disk. Equality means the server already rejected
  // that exact token.
  if (!(*tok)->Valid() || (*tok)->access_token == bearer) return std::nullopt;
  return **tok;
}

ClientConfig refreshOAuthConfig(std::string_view url, const ClientCredentials& c) {
  ClientConfig cfg;
  cfg.client_id = c.ClientID;
  cfg.client_secret = c.ClientSecret;
  cfg.token_url = c.TokenEndpoint;
  // A Slack MCP client is sent with client_secret_post whatever method it stored.
  std::string method = isSlackMCPClientCredentials(url, &c) ? "client_secret_post" : c.TokenEndpointAuthMethod;
  if (method == "client_secret_post") {
    cfg.auth_style = AuthStyle::kInParams;
  } else if (method == "client_secret_basic") {
    cfg.auth_style = AuthStyle::kInHeader;
  } else {
    cfg.auth_style = AuthStyle::kAutoDetect;
  }
  return cfg;
}

std::string ResourceFor(std::string_view url, const ClientCredentials& c) {
  if (isSlackMCPClientCredentials(url, &c)) return std::string(kSlackMCPOrigin);
  if (!c.Resource.empty()) return c.Resource;
  return std::string(url);
}

std::shared_ptr<http::TokenSource> refreshingTokenSourceForStoredToken(const std::string& name, std::string_view url,
                                                                       const std::optional<Token>& tok,
                                                                       const OAuthStores& stores) {
  // Refreshing needs a token, its refresh token and both stores. If any is missing the result is
  // nullptr, and callers fall back to a fixed token.
  if (!tok || tok->refresh_token.empty() || !stores.tokens || !stores.clients) return nullptr;
  auto client = stores.clients->GetClient(name);
  // A client load error, an absent client or a client without a token endpoint also gives nullptr.
  if (!client || !client->has_value() || (*client)->TokenEndpoint.empty()) return nullptr;
  return stores.tokens->NewPersistentTokenSource(name, refreshOAuthConfig(url, **client), *tok,
                                                 ResourceFor(url, **client));
}

std::shared_ptr<http::TokenSource> tokenSourceForAdoptedToken(const std::string& name, std::string_view url,
                                                              const std::optional<Token>& tok,
                                                              const OAuthStores& stores) {
  if (!tok) return nullptr;
  // When the token cannot be refreshed, it is served as it stands through a fixed source.
  if (auto src = refreshingTokenSourceForStoredToken(name, url, tok, stores)) return src;
  return http::StaticTokenSource(*tok);
}

persistentOAuthHandler::persistentOAuthHandler(std::string server_name, std::string server_url, OAuthStores stores)
    : serverName_(std::move(server_name)), serverURL_(std::move(server_url)), stores_(std::move(stores)) {}

// An ok result holding a null source means requests go out without a token.
base::Result<std::shared_ptr<http::TokenSource>> persistentOAuthHandler::TokenSource(const base::Context&) {
  if (!stores_.tokens) {
    log::Warn("token store not available, skipping token lookup", {{"server", serverName_}});
    return std::shared_ptr<http::TokenSource>();
  }
  auto tok = stores_.tokens->GetToken(serverName_);
  // A load error is logged and treated as no token rather than returned. The connection still
  // proceeds and may reach Authorize.
  if (!tok) {
    log::Warn("failed to load token", {{"server", serverName_}, {"error", tok.error()}});
    return std::shared_ptr<http::TokenSource>();
  }
  if (!tok->has_value()) return std::shared_ptr<http::TokenSource>();
  // The refreshing source is tried before validity is checked, so an expired token that can be
  // refreshed is still used.
  if (auto src = refreshingTokenSourceForStoredToken(serverName_, serverURL_, *tok, stores_)) return src;
  if (!(*tok)->refresh_token.empty()) {
    log::Warn("stored token has refresh_token but missing client credentials for auto-refresh, falling back to "
              "static token",
              {{"server", serverName_}});
  }
  // An expired token with no means of refresh is not sent at all.
  if ((*tok)->Valid()) return http::StaticTokenSource(**tok);
  return std::shared_ptr<http::TokenSource>();
}

base::Status persistentOAuthHandler::Authorize(const base::Context&, const http::Request& req,
                                               const http::Response& resp) {
  // A newer token is only checked for, never written. Returning Ok lets the transport retry, and
  // the next TokenSource call reads that token from the store.
  if (fresherDiskToken(stores_.tokens.get(), serverName_, extractBearerToken(req))) {
    log::Info("adopting token refreshed by another session before inline flow", {{"server", serverName_}});
    return base::Ok();
  }
  log::Warn("suppressing inline OAuth flow; recover via orvik_reconnect", {{"server", serverName_}});
  // The stored token is left as it was. The error records whether the response carried a bearer
  // challenge.
  return NewOAuthFlowError(bearerChallengePresent(&resp));
}

base::Result<std::shared_ptr<http::TokenSource>> handleOAuthFlow(const std::string& name, std::string_view url,
                                                                 const http::Request& req,
                                                                 const http::Response& resp,
                                                                 const OAuthStores& stores) {
  // Unlike Authorize, this path must hand back a token source itself, so the adopted token is
  // wrapped here.
  if (auto tok = fresherDiskToken(stores.tokens.get(), name, extractBearerToken(req))) {
    log::Info("adopting token refreshed by another session before SSE inline flow", {{"server", name}});
    return tokenSourceForAdoptedToken(name, url, tok, stores);
  }
  log::Warn("suppressing inline OAuth flow; recover via orvik_reconnect", {{"server", name}});
  return NewOAuthFlowError(bearerChallengePresent(&resp));
}

base::Result<std::shared_ptr<http::Transport>> wrapWithOAuth(const std::string& name, std::string_view url,
                                                             std::shared_ptr<http::Transport> base,
                                                             const OAuthStores& stores) {
  // Without a token store, base is returned unchanged even when it is null.
  if (!stores.tokens) return base;
  std::optional<Token> tok;
  auto loaded = stores.tokens->GetToken(name);
  // A load error is logged, and wrapping continues as if no token were stored.
  if (!loaded) {
    log::Warn("failed to load token", {{"server", name}, {"error", loaded.error()}});
  } else {
    tok = *loaded;
  }
  // The choice is made once, at wrap time. A token stored later is seen only through
  // handleOAuthFlow on a refusal.
  if (auto src = refreshingTokenSourceForStoredToken(name, url, tok, stores)) {
    return std::shared_ptr<http::Transport>(std::make_shared<http::BearerTransport>(src, base));
  }
  if (tok && tok->Valid()) {
    return std::shared_ptr<http::Transport>(
        std::make_shared<http::BearerTransport>(http::StaticTokenSource(*tok), base));
  }
  // The URL is copied because the lambda outlives the string_view argument. Capturing stores by
  // value keeps both shared stores alive for the transport's lifetime.
  std::string u(url);
  return std::shared_ptr<http::Transport>(std::make_shared<http::AuthenticatingTransport>(
      base ? base : http::DefaultTransport(),
      [name, u, stores](const base::Context&, const http::Request& req, const http::Response& resp) {
        return handleOAuthFlow(name, u, req, resp, stores);
      }));
}

bool hasStoredTokenForUpstream(const base::Context&, const std::string& name, std::string_view url,
                               const OAuthStores& stores) {
  if (!stores.tokens) return false;
  auto tok = stores.tokens->GetToken(name);
  // A load error is logged and answered as no stored token.
  if (!tok) {
    log::Warn("failed to load token for auth-method relabel", {{"server", name}, {"error", tok.error()}});
    return false;
  }
  if (!tok->has_value()) return false;
  if ((*tok)->Valid()) return true;
  // An invalid token still counts if it can be refreshed. Only whether a source is built matters
  // here; the source itself is discarded.
  return refreshingTokenSourceForStoredToken(name, url, *tok, stores) != nullptr;
}

}  // namespace orvik::upstreamoauth
