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

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/http/client.h"
#include "lib/mcp/auth.h"
#include "src/core/upstream.h"

namespace orvik::core {

// `ErrOAuthFlowAttempted` ("OAuth flow attempted") is wrapped by the error of
// a hook that refused to start a sign-in while connecting.
extern const base::Error ErrOAuthFlowAttempted;
// `ErrNoOAuthMetadata` ("no OAuth metadata") and `ErrNoBearerChallenge`,
// which wraps it ("no OAuth metadata: no Bearer challenge").
extern const base::Error ErrNoOAuthMetadata;
extern const base::Error ErrNoBearerChallenge;

// OAuthFlowError is the payload of a refused sign-in: whether the refused
// answer carried a Bearer challenge.
struct OAuthFlowError {
  bool hasChallenge = false;
};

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

// canRefreshUpstreamTokenFn backs `CanRefreshUpstreamToken`: a client
// registration with a token endpoint is stored for the connector. Unset, the
// answer is no.
extern std::function<bool(const std::string& client_dir, const std::string& name)> canRefreshUpstreamTokenFn;

}  // namespace orvik::core
