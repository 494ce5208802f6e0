// Interactive sign-in of a remote connector: preparing it (discovery, the
// client rules, the callback server), the authorization request with PKCE,
// waiting for the callback and exchanging the code; the terminal sign-in of
// the `add` and `reconnect` commands and the link sign-in that the agent's
// reconnect tool starts.
//
//   OAuthStores stores{tokens, clients};
//   auto st = AuthorizeUpstream(ctx, &cfg, "linear", stores,
//                               [](const std::string& url) { fmt::print(stderr, "Open {}\n", url); });
//
// Every authorization, token and registration endpoint must be https, or
// http on a loopback address; a sign-in towards any other is refused before
// anything is sent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/client.h"
#include "src/auth/upstreamoauth/callback_server.h"
#include "src/auth/upstreamoauth/connection.h"
#include "src/auth/upstreamoauth/discovery.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/metadata.h"
#include "src/auth/upstreamoauth/oauth_client.h"
#include "src/auth/upstreamoauth/store.h"
#include "src/config/config.h"

namespace orvik::upstreamoauth {

// Sentinel errors of the sign-in flows, compared with base::Is.
extern const base::Error ErrConfidentialClientLink;              // "confidential-client OAuth cannot be completed via a link"
extern const base::Error ErrReauthInProgress;                    // "re-authentication is already in progress"
// `ErrUpstreamAlreadyConnected` and `ErrUpstreamRemovedDuringAuthorization`
// are in errors.h, shared with core. `ErrNoBearerChallenge` (errors.h) is "no OAuth metadata: no Bearer
// challenge" and wraps `ErrNoOAuthMetadata`.

// `preparedUpstreamAuth` is a sign-in ready to be sent to the browser.
struct preparedUpstreamAuth {
  std::shared_ptr<CallbackServer> callbackServer;
  std::string redirectURI;
  ClientCredentials creds;
  AuthServerMetadata asm_;
  std::vector<std::string> scopes;
  std::string serverURL;
};

// `directAuthState` is one pending authorization, held only in memory.
struct directAuthState {
  ClientConfig cfg;
  std::string resourceURL;
  std::string codeVerifier;
  std::string state;
};

// `prepareAuthorization` discovers the authorization server from the probe,
// chooses the client (stored, configured, or registered now) and starts the
// callback server; on failure the server is shut down again. Errors: "no
// OAuth metadata: <cause>" (both found with Is), "refusing insecure OAuth
// endpoint: <cause>", "failed to start callback server: %w", "client
// registration failed: %w", "callback server started without redirect
// URI", "no client credentials available and server does not support
// dynamic client registration".
base::Result<preparedUpstreamAuth> prepareAuthorization(const base::Context& ctx, const std::string& name,
                                                        ClientStore* clients, const std::string& client_id,
                                                        const std::string& client_secret,
                                                        const http::Request& probe_req,
                                                        const http::Response* probe_resp);

// `SignInScopes` and `SignInResource` are the scopes and the resource
// indicator of a prepared sign-in (Slack gets its fixed scopes and origin).
std::vector<std::string> SignInScopes(const preparedUpstreamAuth& p);
std::string SignInResource(const preparedUpstreamAuth& p);

// `NewState` is 26 random characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".
std::string NewState();

// `buildDirectAuthFlow` makes the verifier, the state and the authorization
// URL. Errors: "refusing insecure OAuth endpoint: <cause>".
base::Result<std::pair<directAuthState, std::string>> buildDirectAuthFlow(const ClientCredentials& creds,
                                                                          const AuthServerMetadata& m,
                                                                          const std::vector<std::string>& scopes,
                                                                          const std::string& redirect_uri,
                                                                          const std::string& resource);

// `waitForDirectAuthToken` waits up to 120 s for the callback, then
// exchanges the code under ctx. Errors: "authorization timed out or was
// canceled: %w", "authorization failed: %s", "state mismatch: possible CSRF
// attack", "token exchange failed: %w".
base::Result<Token> waitForDirectAuthToken(const base::Context& ctx, const std::string& name,
                                           const directAuthState& st, CallbackServer& server);

// `PKCEChallenge` is a verifier and its S256 challenge.
struct PKCEChallenge {
  std::string Verifier;
  std::string Challenge;
  std::string Method = "S256";
};
base::Result<PKCEChallenge> GeneratePKCE();

// `openBrowser` is the replaceable browser opener (default
// `openBrowserDefault`).
extern std::function<base::Status(const std::string& url)> openBrowser;
// `openBrowserDefault` starts `xdg-open URL` without waiting for it.
base::Status openBrowserDefault(const std::string& url);
// `browserCommand` is the argv that opens url on a platform: "linux"
// xdg-open, "darwin" open, "windows" rundll32; else "unsupported platform: %s".
base::Result<std::vector<std::string>> browserCommand(std::string_view platform, const std::string& url);

// `tokenExchangeClient` sends the code exchanges (the platform's default
// client when null).
extern std::shared_ptr<http::Client> tokenExchangeClient;

// `AuthorizeUpstream` is the terminal sign-in of connector name from cfg:
// probe, prepare, open the browser (after handing the URL to link_cb, when
// given), wait, save client and token. Errors: "OAuth not enabled (no token
// store)", "no configuration loaded", "OAuth authorization requires an HTTP
// upstream URL", the probe's, "probe server %q for OAuth: upstream returned
// %d %s", `ErrNoBearerChallenge` ("...: server %q did not return a Bearer
// authentication challenge"), "prepare OAuth authorization: %w", "save
// OAuth client credentials: %w", "complete OAuth authorization: %w",
// "authorization completed without a token", "save OAuth token: %w".
base::Status AuthorizeUpstream(const base::Context& ctx, const config::Config* cfg, const std::string& name,
                               const OAuthStores& stores, std::function<void(const std::string&)> link_cb);

// `LinkAuthHooks` are what the link sign-in needs of the aggregator.
struct LinkAuthHooks {
  // register_pending marks the connector "auth_in_progress" with the link
  // (`registerPendingAuthUpstream`).
  std::function<base::Status(const std::string& name, const std::string& url, const config::UpstreamServer&)>
      register_pending;
  // has_upstream reports whether the connector is still registered.
  std::function<bool(const std::string& name)> has_upstream;
  // start_completion runs, as a background task, the deferred completion
  // (`completeAsyncOAuthWith` with an empty binary path) over flow, and
  // calls after once that completion has returned.
  std::function<void(const std::string& name, std::function<base::Status(const base::Context&)> flow,
                     const config::UpstreamServer&, std::function<void()> after)>
      start_completion;
  // display_available decides whether the link is opened here.
  std::function<bool()> display_available;
};

// `StartUpstreamAuthorization` is the link sign-in: it returns the
// authorization URL at once and completes in the background. client_id and
// client_secret are those of the aggregator's configuration entry. Errors:
// "OAuth not enabled (no token store)", "OAuth authorization requires an
// HTTP upstream URL", the probe's, `prepareAuthorization`'s,
// `ErrConfidentialClientLink`, `register_pending`'s.
base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                     const config::UpstreamServer& entry,
                                                     const std::string& client_id,
                                                     const std::string& client_secret, const OAuthStores& stores,
                                                     const LinkAuthHooks& hooks);

}  // namespace orvik::upstreamoauth
