// Where the OAuth sign-in of remote connectors plugs into the aggregator.
//
// The aggregator itself knows no OAuth: it asks an `UpstreamAuth` (made by
// the replaceable `newUpstreamAuthFn` over the token and client directories)
// for the hook of a streamable HTTP connection, for the wrapping of an SSE
// connection's HTTP transport and whether a token is stored for a connector.
// Without one, no connector gets an OAuth hook, and a connector that answers
// 401 or 403 ends in "needs_auth" with the set-token advice.
//
// A hook that refuses to run an interactive sign-in while connecting returns
// an error made by `NewOAuthFlowError`; the aggregator maps it to
// "needs_auth" (see ConnectFailureFor).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/http/client.h"
#include "lib/mcp/auth.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/config/config.h"
#include "src/core/upstream.h"

namespace orvik::core {

// The errors shared with the OAuth support are defined once, in
// src/auth/upstreamoauth/errors.h (a target that needs only base), and
// named here too; core and the OAuth package compare the same objects.
//
// `ErrOAuthFlowAttempted` ("OAuth flow attempted") is wrapped by the error of
// a hook that refused to start a sign-in while connecting.
using ::orvik::upstreamoauth::ErrOAuthFlowAttempted;
// `ErrNoOAuthMetadata` ("no OAuth metadata") and `ErrNoBearerChallenge`,
// which wraps it ("no OAuth metadata: no Bearer challenge").
using ::orvik::upstreamoauth::ErrNoBearerChallenge;
using ::orvik::upstreamoauth::ErrNoOAuthMetadata;

// OAuthFlowError is the payload of a refused sign-in: whether the refused
// answer carried a Bearer challenge (`hasChallenge`) and the refusal.
using OAuthFlowError = ::orvik::upstreamoauth::oauthFlowError;

// NewOAuthFlowError makes the `oauthFlowError`: its text is detail's text,
// it wraps detail (which should wrap ErrOAuthFlowAttempted) and carries an
// OAuthFlowError payload.
base::Error NewOAuthFlowError(const base::Error& detail, bool has_challenge);

// UpstreamAuth is the OAuth support of the aggregator's connections.
// Implementations must be safe for concurrent use.
class UpstreamAuth {
 public:
  virtual ~UpstreamAuth() = default;
  // StreamableHandler is the OAuth hook of a streamable HTTP connection to
  // the connector (the persistent handler), with the entry's configured
  // client id and secret (empty when unset).
  virtual std::shared_ptr<mcp::OAuthHandler> StreamableHandler(const std::string& name, const std::string& url,
                                                               const std::string& client_id,
                                                               const std::string& client_secret) = 0;
  // WrapSSE puts OAuth in front of an SSE connection's HTTP transport. A
  // failure is logged as "OAuth setup failed" and the bare transport used.
  virtual base::Result<std::shared_ptr<http::Transport>> WrapSSE(const std::string& name, const std::string& url,
                                                                 std::shared_ptr<http::Transport> base) = 0;
  // HasStoredToken: a token is stored for the connector that is valid or
  // can be refreshed.
  virtual bool HasStoredToken(const std::string& name) = 0;
  // SetAuthEventEmitter hands the emitter on for token-refresh events.
  virtual void SetAuthEventEmitter(std::shared_ptr<AuthEventEmitter> emitter) = 0;
};

// newUpstreamAuthFn opens the token store in token_dir and the client store
// in client_dir. Unset (the default, until the sign-in is built), the
// aggregator runs without OAuth support; an error is logged as "failed to
// initialize token store" and the aggregator goes on without it.
extern std::function<base::Result<std::shared_ptr<UpstreamAuth>>(const std::string& token_dir,
                                                                 const std::string& client_dir)>
    newUpstreamAuthFn;

class Aggregator;

// The sign-in flows of the aggregator (`Aggregator::StartUpstreamAuthorization`,
// `AuthorizeUpstream`, `RetriggerOAuth`) are carried out by the OAuth
// support through these replaceable hooks, set together with
// newUpstreamAuthFn (upstreamoauth::InstallCoreUpstreamAuth). Unset, each
// fails with "OAuth not enabled (no token store)".
//
// startUpstreamAuthorizationFn is the link sign-in of connector name with
// entry; it returns the authorization URL and completes in the background.
extern std::function<base::Result<std::string>(Aggregator& agg, const base::Context& ctx, const std::string& name,
                                               const config::UpstreamServer& entry)>
    startUpstreamAuthorizationFn;
// authorizeUpstreamFn is the terminal sign-in of connector name of cfg (a
// copy of the aggregator's configuration, or null without one); link_cb,
// when set, gets the authorization URL before the browser is opened.
extern std::function<base::Status(Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                  const std::string& name, const std::function<void(const std::string&)>& link_cb)>
    authorizeUpstreamFn;
// retriggerOAuthFn is the re-authentication of connector name: the
// authorization URL and the outcome.
extern std::function<std::pair<std::string, base::Status>(Aggregator& agg, const base::Context& ctx,
                                                          const std::string& name)>
    retriggerOAuthFn;

// canRefreshUpstreamTokenFn backs `CanRefreshUpstreamToken`: a client
// registration with a token endpoint is stored for the connector. Unset, the
// answer is no.
extern std::function<bool(const std::string& client_dir, const std::string& name)> canRefreshUpstreamTokenFn;

}  // namespace orvik::core
