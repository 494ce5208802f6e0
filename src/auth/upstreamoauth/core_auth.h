// The aggregator's OAuth support (core's `UpstreamAuth` seam and sign-in
// hooks) built on this package: stored tokens on streamable HTTP and SSE
// connections, the token-refresh events, the refresh check, and the
// aggregator's link sign-in, terminal sign-in and re-authentication.
//
// The start command makes one call, before it creates the aggregator:
//
//   upstreamoauth::InstallCoreUpstreamAuth();
//   auto agg = core::NewAggregator(cfg, cfg_mu);
//
// Errors need no translation on the way into core: the sentinels and
// payloads that core's classifiers look for (errors.h) are the same objects
// and types in both.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "src/auth/upstreamoauth/connection.h"
#include "src/auth/upstreamoauth/reauth.h"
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

// `InstallCoreUpstreamAuth` sets every OAuth hook of core (oauth_seam.h):
// core::newUpstreamAuthFn, core::canRefreshUpstreamTokenFn and the sign-in
// hooks behind Aggregator::StartUpstreamAuthorization, AuthorizeUpstream and
// RetriggerOAuth. Call it once, before NewAggregator; calling it again is
// harmless.
void InstallCoreUpstreamAuth();

// `LinkAuthHooksFor` and `ReauthHooksFor` are the link sign-in's and the
// re-authentication's hooks over agg; agg must outlive every background
// completion they start (Stop and the destructor wait for them).
LinkAuthHooks LinkAuthHooksFor(core::Aggregator& agg);
ReauthHooks ReauthHooksFor(core::Aggregator& agg);

// `AuthorizeUpstreamFor` is the terminal sign-in (`AuthorizeUpstream`) over
// the stores of agg's OAuth support; without one it fails with "OAuth not
// enabled (no token store)". The aggregator's connections are not touched.
base::Status AuthorizeUpstreamFor(core::Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                  const std::string& name, std::function<void(const std::string&)> link_cb);

// `CoreStores` gives the stores behind an `UpstreamAuth` made here, or
// empty stores for any other.
OAuthStores CoreStores(const core::UpstreamAuth* auth);

}  // namespace orvik::upstreamoauth
