// The aggregator's OAuth support (core's `UpstreamAuth` seam) built on this
// package: stored tokens on streamable HTTP and SSE connections, the
// token-refresh events, and the refresh check.
//
//   upstreamoauth::InstallCoreUpstreamAuth();   // once, before NewAggregator
//
// Errors that cross into core are given core's forms as well: a refused
// sign-in carries core's OAuthFlowError payload and ErrOAuthFlowAttempted,
// and an OAuth error code carries core's OAuthErrorCode, so core's
// classifiers see them; this package's sentinels and payloads stay in the
// chain.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "src/auth/upstreamoauth/connection.h"
#include "src/auth/upstreamoauth/signin.h"
#include "src/core/aggregator.h"
#include "src/core/oauth_seam.h"

namespace orvik::upstreamoauth {

// `NewCoreUpstreamAuth` opens the token store in token_dir and the client
// store in client_dir (errors: `NewTokenStore`'s; a client store that cannot
// be opened is left out with the warning "failed to initialize client
// store").
base::Result<std::shared_ptr<core::UpstreamAuth>> NewCoreUpstreamAuth(const std::string& token_dir,
                                                                      const std::string& client_dir);

// `InstallCoreUpstreamAuth` sets core::newUpstreamAuthFn and
// core::canRefreshUpstreamTokenFn.
void InstallCoreUpstreamAuth();

// `ToCoreError` adds core's payloads and sentinels to err (see above).
base::Error ToCoreError(const base::Error& err);

// `AuthorizeUpstreamFor` is the terminal sign-in (`AuthorizeUpstream`) over
// the stores of agg's OAuth support; without one it fails with "OAuth not
// enabled (no token store)". The aggregator's connections are not touched.
base::Status AuthorizeUpstreamFor(core::Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                  const std::string& name, std::function<void(const std::string&)> link_cb);

// `CoreStores` gives the stores behind an `UpstreamAuth` made here, or
// empty stores for any other.
OAuthStores CoreStores(const core::UpstreamAuth* auth);

}  // namespace orvik::upstreamoauth
