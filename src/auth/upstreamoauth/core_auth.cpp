/*
 * Connects this package to core's aggregator. NewCoreUpstreamAuth opens the token and client
 * stores and returns a CoreUpstreamAuth. That object gives each streamable connection a
 * persistentOAuthHandler, wraps SSE transports with wrapWithOAuth, and answers the stored-token
 * check, all over the same stores. InstallCoreUpstreamAuth assigns core's global hook functions,
 * so it must run before core builds its upstream auth. The sign-in hooks recover the stores from
 * the aggregator's auth through CoreStores, and the hook sets capture a raw aggregator pointer.
 */
#include "src/auth/upstreamoauth/core_auth.h"

#include "lib/log/log.h"
#include "src/core/auth_errors.h"

namespace orvik::upstreamoauth {

namespace {

// CoreEmitter hands token-refresh events to core's emitter.
class CoreEmitter : public AuthEventEmitter {
 public:
  explicit CoreEmitter(std::shared_ptr<core::AuthEventEmitter> e) : e_(std::move(e)) {}
  base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const std::string& reason, EventDetails details) override {
    // Each method forwards its arguments unchanged to core's emitter.
    return e_->RecordAuthFailure(ctx, upstream, principal, reason, details);
  }
  base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 EventDetails details) override {
    return e_->RecordAuthSuccess(ctx, upstream, principal, details);
  }
  base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                  EventDetails details) override {
    return e_->RecordTokenRefresh(ctx, upstream, details);
  }

 private:
  std::shared_ptr<core::AuthEventEmitter> e_;
};

class CoreUpstreamAuth : public core::UpstreamAuth {
 public:
  explicit CoreUpstreamAuth(OAuthStores stores) : stores_(std::move(stores)) {}

  std::shared_ptr<mcp::OAuthHandler> StreamableHandler(const std::string& name, const std::string& url,
                                                       const std::string&, const std::string&) override {
    // A new handler is made for each connection; the two unnamed string arguments are ignored.
    return std::make_shared<persistentOAuthHandler>(name, url, stores_);
  }

  base::Result<std::shared_ptr<http::Transport>> WrapSSE(const std::string& name, const std::string& url,
                                                         std::shared_ptr<http::Transport> base) override {
    return wrapWithOAuth(name, url, std::move(base), stores_);
  }

  bool HasStoredToken(const std::string& name) override {
    // An empty URL is passed because the URL only shapes the refresh configuration built along the
    // way, not the yes-or-no answer.
    return hasStoredTokenForUpstream(base::Context::Background(), name, "", stores_);
  }

  void SetAuthEventEmitter(std::shared_ptr<core::AuthEventEmitter> emitter) override {
    // tokens is dereferenced without a check. NewCoreUpstreamAuth sets it before constructing this
    // object and returns early if the token store fails. A null emitter clears the store's
    // emitter.
    stores_.tokens->SetAuthEventEmitter(emitter ? std::make_shared<CoreEmitter>(std::move(emitter)) : nullptr);
  }

  const OAuthStores& stores() const { return stores_; }

 private:
  OAuthStores stores_;
};

}  // namespace

base::Result<std::shared_ptr<core::UpstreamAuth>> NewCoreUpstreamAuth(const std::string& token_dir,
                                                                      const std::string& client_dir) {
  auto tokens = NewTokenStore(token_dir);
  // A token store failure fails the whole construction, unlike a client store failure.
  if (!tokens) return tokens.error();
  // core's classifier decides which refresh failures end the fallback to a
  // still-valid token.
  (*tokens)->SetTerminalErrorFunc([](const base::Error& err) { return core::IsTerminalAuthError(err); });
  OAuthStores stores{*tokens, nullptr};
  // Without a client store, stored tokens can still be sent but never refreshed, since refreshing
  // needs both stores.
  if (auto clients = NewClientStore(client_dir)) {
    stores.clients = *clients;
  } else {
    log::Warn("failed to initialize client store", {{"error", clients.error()}});
  }
  return std::shared_ptr<core::UpstreamAuth>(std::make_shared<CoreUpstreamAuth>(std::move(stores)));
}

OAuthStores CoreStores(const core::UpstreamAuth* auth) {
  // dynamic_cast yields null for any other UpstreamAuth type and for a null auth, and both give
  // empty stores.
  if (const auto* a = dynamic_cast<const CoreUpstreamAuth*>(auth)) return a->stores();
  return {};
}

base::Status AuthorizeUpstreamFor(core::Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                  const std::string& name, std::function<void(const std::string&)> link_cb) {
  return AuthorizeUpstream(ctx, cfg, name, CoreStores(agg.auth().get()), std::move(link_cb));
}

LinkAuthHooks LinkAuthHooksFor(core::Aggregator& agg) {
  // Every hook captures this raw pointer, so the hooks may only run while agg lives.
  core::Aggregator* a = &agg;
  LinkAuthHooks hooks;
  hooks.register_pending = [a](const std::string& name, const std::string& url, const config::UpstreamServer& entry) {
    return a->registerPendingAuthUpstream(name, url, entry);
  };
  hooks.has_upstream = [a](const std::string& name) { return a->HasUpstream(name); };
  hooks.start_completion = [a](const std::string& name, std::function<base::Status(const base::Context&)> flow,
                               const config::UpstreamServer& entry, std::function<void()> after) {
    a->startOAuthCompletion(name, std::move(flow), entry, std::move(after));
  };
  // An unset display check counts as no display available.
  hooks.display_available = [] { return core::displayAvailableFn && core::displayAvailableFn(); };
  return hooks;
}

ReauthHooks ReauthHooksFor(core::Aggregator& agg) {
  core::Aggregator* a = &agg;
  ReauthHooks hooks;
  hooks.lookup = [a](const std::string& name) -> std::optional<ReauthEntry> {
    auto view = a->lookupForReauth(name);
    if (!view) return std::nullopt;
    // Copies the aggregator's reauth view into a ReauthEntry; an unknown upstream gives nullopt.
    return ReauthEntry{view->record, view->reconnectMu, view->state, view->authLinkURL, view->config};
  };
  hooks.start_authorization = [a](const base::Context& ctx, const std::string& name,
                                  const config::UpstreamServer& entry) {
    return a->StartUpstreamAuthorization(ctx, name, entry);
  };
  return hooks;
}

void InstallCoreUpstreamAuth() {
  core::newUpstreamAuthFn = NewCoreUpstreamAuth;
  core::startUpstreamAuthorizationFn = [](core::Aggregator& agg, const base::Context& ctx, const std::string& name,
                                          const config::UpstreamServer& entry) {
    // The configured client id and secret are read from the aggregator on each start.
    auto [client_id, client_secret] = agg.configuredOAuthClient(name);
    return StartUpstreamAuthorization(ctx, name, entry, client_id, client_secret, CoreStores(agg.auth().get()),
                                      LinkAuthHooksFor(agg));
  };
  core::authorizeUpstreamFn = [](core::Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                 const std::string& name, const std::function<void(const std::string&)>& link_cb) {
    return AuthorizeUpstream(ctx, cfg, name, CoreStores(agg.auth().get()), link_cb);
  };
  core::retriggerOAuthFn = [](core::Aggregator& agg, const base::Context& ctx, const std::string& name) {
    return RetriggerOAuth(ctx, name, ReauthHooksFor(agg));
  };
  core::canRefreshUpstreamTokenFn = [](const std::string& client_dir, const std::string& name) {
    // Opens a client store from the directory on every call. The result is true only for a stored
    // client with a token endpoint; a load error gives false.
    ClientStore clients(client_dir);
    auto c = clients.GetClient(name);
    return c && c->has_value() && !(*c)->TokenEndpoint.empty();
  };
}

}  // namespace orvik::upstreamoauth
