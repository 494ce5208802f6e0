#include "src/auth/upstreamoauth/core_auth.h"

#include "lib/log/log.h"
#include "src/core/auth_errors.h"

namespace orvik::upstreamoauth {

base::Error ToCoreError(const base::Error& err) {
  base::Error out = err;
  if (const OAuthError* e = base::As<OAuthError>(out); e && !base::As<core::OAuthErrorCode>(out)) {
    out = base::WrapPayload(out, core::OAuthErrorCode{e->code}, out.message());
  }
  if (const oauthFlowError* f = AsOAuthFlowError(out); f && !base::As<core::OAuthFlowError>(out)) {
    base::Error detail = base::WrapWithText(base::Join({core::ErrOAuthFlowAttempted, out}), out.message());
    out = core::NewOAuthFlowError(detail, f->hasChallenge);
  }
  return out;
}

namespace {

// CoreEmitter hands token-refresh events to core's emitter.
class CoreEmitter : public AuthEventEmitter {
 public:
  explicit CoreEmitter(std::shared_ptr<core::AuthEventEmitter> e) : e_(std::move(e)) {}
  base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const std::string& reason, EventDetails details) override {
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

class CoreSource : public http::TokenSource {
 public:
  explicit CoreSource(std::shared_ptr<http::TokenSource> inner) : inner_(std::move(inner)) {}
  base::Result<Token> GetToken(const base::Context& ctx) override {
    auto tok = inner_->GetToken(ctx);
    if (!tok) return ToCoreError(tok.error());
    return tok;
  }

 private:
  std::shared_ptr<http::TokenSource> inner_;
};

class CoreHandler : public mcp::OAuthHandler {
 public:
  explicit CoreHandler(std::shared_ptr<persistentOAuthHandler> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<http::TokenSource>> TokenSource(const base::Context& ctx) override {
    auto src = inner_->TokenSource(ctx);
    if (!src) return ToCoreError(src.error());
    if (!*src) return src;
    return std::shared_ptr<http::TokenSource>(std::make_shared<CoreSource>(*src));
  }
  base::Status Authorize(const base::Context& ctx, const http::Request& req, const http::Response& resp) override {
    auto st = inner_->Authorize(ctx, req, resp);
    if (!st) return ToCoreError(st.error());
    return st;
  }

 private:
  std::shared_ptr<persistentOAuthHandler> inner_;
};

class CoreUpstreamAuth : public core::UpstreamAuth {
 public:
  explicit CoreUpstreamAuth(OAuthStores stores) : stores_(std::move(stores)) {}

  std::shared_ptr<mcp::OAuthHandler> StreamableHandler(const std::string& name, const std::string& url,
                                                       const std::string&, const std::string&) override {
    return std::make_shared<CoreHandler>(std::make_shared<persistentOAuthHandler>(name, url, stores_));
  }

  base::Result<std::shared_ptr<http::Transport>> WrapSSE(const std::string& name, const std::string& url,
                                                         std::shared_ptr<http::Transport> base) override {
    auto wrapped = wrapWithOAuth(name, url, std::move(base), stores_);
    if (!wrapped) return ToCoreError(wrapped.error());
    std::shared_ptr<http::Transport> inner = *wrapped;
    return std::shared_ptr<http::Transport>(
        std::make_shared<http::TransportFunc>([inner](const base::Context& ctx, http::Request& req) {
          auto resp = inner->RoundTrip(ctx, req);
          if (!resp) return base::Result<std::unique_ptr<http::Response>>(ToCoreError(resp.error()));
          return resp;
        }));
  }

  bool HasStoredToken(const std::string& name) override {
    return hasStoredTokenForUpstream(base::Context::Background(), name, "", stores_);
  }

  void SetAuthEventEmitter(std::shared_ptr<core::AuthEventEmitter> emitter) override {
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
  if (!tokens) return tokens.error();
  // core's classifier decides which refresh failures end the fallback to a
  // still-valid token.
  (*tokens)->SetTerminalErrorFunc([](const base::Error& err) { return core::IsTerminalAuthError(ToCoreError(err)); });
  OAuthStores stores{*tokens, nullptr};
  if (auto clients = NewClientStore(client_dir)) {
    stores.clients = *clients;
  } else {
    log::Warn("failed to initialize client store", {{"error", clients.error()}});
  }
  return std::shared_ptr<core::UpstreamAuth>(std::make_shared<CoreUpstreamAuth>(std::move(stores)));
}

OAuthStores CoreStores(const core::UpstreamAuth* auth) {
  if (const auto* a = dynamic_cast<const CoreUpstreamAuth*>(auth)) return a->stores();
  return {};
}

base::Status AuthorizeUpstreamFor(core::Aggregator& agg, const base::Context& ctx, const config::Config* cfg,
                                  const std::string& name, std::function<void(const std::string&)> link_cb) {
  return AuthorizeUpstream(ctx, cfg, name, CoreStores(agg.auth().get()), std::move(link_cb));
}

void InstallCoreUpstreamAuth() {
  core::newUpstreamAuthFn = NewCoreUpstreamAuth;
  core::canRefreshUpstreamTokenFn = [](const std::string& client_dir, const std::string& name) {
    ClientStore clients(client_dir);
    auto c = clients.GetClient(name);
    return c && c->has_value() && !(*c)->TokenEndpoint.empty();
  };
}

}  // namespace orvik::upstreamoauth
