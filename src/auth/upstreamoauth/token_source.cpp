/*
 * Keeps one connector's OAuth token in step across processes that share a TokenStore. Each token
 * request passes through HTMLDetectTransport, then ResourceTransport when a resource is set, then
 * the base transport. GetToken holds mu_ throughout. It adopts a newer valid token from the store,
 * or returns the inner ReuseTokenSource's token while no refresh is due. Otherwise it takes the
 * store's per-name file lock, reads the store again, refreshes with one retry and writes the
 * result back. Adoptions go through AdoptLocked, which replaces current_ and rebuilds inner_.
 * Refreshes and adoptions are reported to the store's emitter.
 */
#include "src/auth/upstreamoauth/token_source.h"

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/form.h"

namespace orvik::upstreamoauth {

const base::Error kErrTokenEndpointHTML = base::Sentinel(
    "token endpoint returned HTML instead of JSON — check if OAuth server requires browser login");

ResourceTransport::ResourceTransport(std::string resource, std::shared_ptr<http::Transport> base)
    : resource_(std::move(resource)), base_(base ? std::move(base) : http::DefaultTransport()) {}

base::Result<std::unique_ptr<http::Response>> ResourceTransport::RoundTrip(const base::Context& ctx,
                                                                          http::Request& req) {
  // Only POSTs with a body are rewritten, and only when a resource is configured; an empty
  // resource_ never adds an empty resource parameter.
  if (req.method != "POST" || req.body.empty() || resource_.empty()) return base_->RoundTrip(ctx, req);
  auto form = ParseForm(req.body);
  // A body that does not parse as a form, such as "a=%zz" in the tests, goes out unchanged.
  if (!form) return base_->RoundTrip(ctx, req);
  (*form)["resource"] = {resource_};
  // The rewrite goes into a copy, so the caller's req keeps its original body.
  http::Request copy = req;
  copy.body = EncodeForm(*form);
  // The header is dropped because it described the original body, whose length differs once
  // resource is added or replaced.
  copy.header.Del("Content-Length");
  return base_->RoundTrip(ctx, copy);
}

HTMLDetectTransport::HTMLDetectTransport(std::shared_ptr<http::Transport> base)
    : base_(base ? std::move(base) : http::DefaultTransport()) {}

base::Result<std::unique_ptr<http::Response>> HTMLDetectTransport::RoundTrip(const base::Context& ctx,
                                                                            http::Request& req) {
  auto resp = base_->RoundTrip(ctx, req);
  // Transport errors pass through as they are; only a received answer is inspected.
  if (!resp) return resp;
  // The Content-Type is lowercased first, so "Text/HTML; charset=utf-8" is caught as well as
  // "text/html".
  if (base::Contains(base::ToLowerASCII((*resp)->header.Get("Content-Type")), "text/html")) {
    (*resp)->body->Abort();
    return kErrTokenEndpointHTML;
  }
  return resp;
}

PersistentTokenSource::PersistentTokenSource(std::shared_ptr<TokenStore> store, std::string name, ClientConfig cfg,
                                             std::optional<Token> start, std::string resource,
                                             PersistentTokenSourceOptions opts)
    : store_(std::move(store)),
      name_(std::move(name)),
      cfg_(std::move(cfg)),
      resource_(std::move(resource)),
      opts_(std::move(opts)),
      emitter_(store_->emitter()),
      is_terminal_(store_->terminal_error_func()),
      current_(std::move(start)) {
  // With no base transport in the options, NoRedirectTransport is used, so a token endpoint
  // answering 307 is not followed with the refresh token.
  std::shared_ptr<http::Transport> t = opts_.base_transport ? opts_.base_transport : NoRedirectTransport();
  if (!resource_.empty()) t = std::make_shared<ResourceTransport>(resource_, t);
  // HTML detection wraps the other transports, so it sees the answer that finally comes back.
  t = std::make_shared<HTMLDetectTransport>(t);
  client_ = std::make_shared<http::Client>(t, opts_.request_timeout);
  // With no start token, inner_ is built from an empty Token while current_ stays empty, which
  // turns off adoption in AdoptableLocked.
  RebuildLocked(current_.value_or(Token{}));
}

void PersistentTokenSource::RebuildLocked(const Token& tok) {
  // The 5-minute argument is the early-refresh window behind inner_->NeedsRefresh in GetToken.
  inner_ = std::make_shared<ReuseTokenSource>(cfg_, client_, tok, std::chrono::minutes(5), opts_.now);
}

std::optional<Token> PersistentTokenSource::AdoptableLocked() {
  // A source without a current token never adopts from the store.
  if (!current_) return std::nullopt;
  auto stored = store_->GetToken(name_);
  if (!stored || !stored->has_value()) return std::nullopt;
  const Token& disk = **stored;
  // Only a changed access token counts, so a stored token with the same access token and a later
  // expiry is not adopted.
  if (disk.access_token.empty() || disk.access_token == current_->access_token) return std::nullopt;
  // The stored token must be valid at opts_.now(); DoesNotAdoptATokenAboutToExpire shows one 5 s
  // from expiry being rejected.
  if (!disk.Valid(opts_.now())) return std::nullopt;
  return disk;
}

void PersistentTokenSource::AdoptLocked(const Token& tok, const char* source, const char* message) {
  log::Info(message, {{"server", name_}});
  // current_ and inner_ are replaced together, so later NeedsRefresh checks are made on the
  // adopted token.
  current_ = tok;
  RebuildLocked(tok);
  Emit(source);
}

void PersistentTokenSource::Emit(const char* source) {
  if (!emitter_) return;
  // The event uses its own 10 s context built on Background rather than the caller's ctx. A
  // failure is only logged and never fails GetToken.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto st = emitter_->RecordTokenRefresh(ctx, name_, {{"auth_method", "oauth"}, {"refresh_source", source}});
  cancel();
  if (!st) {
    log::Warn("failed to record token refresh event",
              {{"upstream", name_}, {"refresh_source", source}, {"error", st.error()}});
  }
}

base::Result<Token> PersistentTokenSource::RefreshLocked(const base::Context& ctx) {
  auto tok = inner_->GetToken(ctx);
  // There is one retry after opts_.retry_delay, made only when ctx is not done and base::Sleep
  // returns true. Failing tests therefore see exactly 2 token requests.
  if (!tok && !ctx.Done()) {
    if (base::Sleep(ctx, opts_.retry_delay)) tok = inner_->GetToken(ctx);
  }
  return tok;
}

base::Result<Token> PersistentTokenSource::GetToken(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // This first check is made before the file lock, so a token saved by another process costs no
  // lock and no request.
  if (auto disk = AdoptableLocked()) {
    AdoptLocked(*disk, "disk_adopt_proactive", "adopting token refreshed by another session (proactive)");
    return *disk;
  }
  // This is the common path: the inner source's token is returned without touching the lock or the
  // store.
  if (!inner_->NeedsRefresh()) return inner_->GetToken(ctx);

  // Only one process spends the refresh token; the others wait here and
  // then adopt what it wrote.
  auto [lock_ctx, cancel_lock] = base::WithTimeout(ctx, opts_.lock_wait);
  // Only the wait is bounded by lock_wait (45 s by default); the timeout is cancelled as soon as
  // the wait ends.
  auto file_lock = store_->LockToken(lock_ctx, name_);
  cancel_lock();
  if (!file_lock) {
    // If the caller's context has ended, its error is returned. Otherwise the refresh goes ahead
    // without the lock, and the write below first compares the store.
    if (ctx.Done()) return *ctx.Err();
    log::Warn("token lock unavailable; refreshing without it", {{"server", name_}, {"error", file_lock.error()}});
  }
  // After waiting on the lock, the holder may have saved a fresh pair. Adopting it keeps this
  // process from sending an already spent refresh token, which
  // ConcurrentRefreshesSpendTheRefreshTokenOnce checks as a single token request.
  if (auto disk = AdoptableLocked()) {
    AdoptLocked(*disk, "disk_adopt_proactive", "adopting token refreshed by another session (proactive)");
    return *disk;
  }

  // before records the token held before the refresh; the lockless write check compares the store
  // against it.
  std::optional<Token> before = current_;
  auto tok = RefreshLocked(ctx);
  if (!tok) {
    // The lock is released before the store is read again, so other processes can proceed while
    // this one decides how to fail.
    if (file_lock) base::IgnoreError(file_lock->Unlock());  // others may adopt or refresh now
    if (auto disk = AdoptableLocked()) {
      AdoptLocked(*disk, "disk_adopt_reactive", "adopting token refreshed by another session");
      return *disk;
    }
    // A terminal error wins over a still-valid current token, as
    // TerminalFailureIsReturnedEvenWhileTheTokenLasts shows with 60 s left.
    if (is_terminal_(tok.error())) {
      log::Warn("terminal token refresh error, not falling back to current token",
                {{"server", name_}, {"error", tok.error()}});
      return tok.error();
    }
    // The fallback needs a non-zero expiry more than 10 s away. A token with 60 s left while the
    // server is unavailable is returned; one with 5 s left, or a zero expiry, is not.
    if (current_ && !base::IsZero(current_->expiry) && current_->expiry - std::chrono::seconds(10) > opts_.now()) {
      log::Warn("token refresh failed but current token still valid", {{"server", name_}, {"error", tok.error()}});
      return *current_;
    }
    return tok.error();
  }

  Token fresh = *tok;
  // An answer without a refresh token keeps the previous one, so the stored pair can still be
  // refreshed.
  if (fresh.refresh_token.empty() && current_ && !current_->refresh_token.empty()) {
    fresh.refresh_token = current_->refresh_token;
  }
  // Only a changed access token is reported as "auto". When nothing was held before, no event is
  // sent; the same access token with a new expiry is still written.
  bool changed = current_ && current_->access_token != fresh.access_token;
  current_ = fresh;
  if (changed) Emit("auto");

  bool write = true;
  if (!file_lock) {
    // Without the lock, a token another process wrote since this refresh
    // began is newer than ours as far as the file is concerned; keep it.
    auto stored = store_->GetToken(name_);
    // The write is skipped only when the store now holds a valid token whose access token differs
    // from the one held before this refresh.
    if (stored && stored->has_value() && before && (*stored)->access_token != before->access_token &&
        (*stored)->Valid(opts_.now())) {
      write = false;
    }
  }
  if (write) {
    // On the locked path, the save happens while file_lock is still held, before the function
    // returns.
    if (auto st = store_->SaveTokenLocked(name_, fresh); !st) {
      log::Warn("failed to persist token", {{"server", name_}, {"error", st.error()}});
    }
  }
  return fresh;
}

std::shared_ptr<http::TokenSource> TokenStore::NewPersistentTokenSource(const std::string& name, ClientConfig cfg,
                                                                        std::optional<Token> start,
                                                                        std::string resource) {
  // shared_from_this requires this TokenStore to be owned by a shared_ptr.
  return std::make_shared<PersistentTokenSource>(shared_from_this(), name, std::move(cfg), std::move(start),
                                                 std::move(resource));
}

}  // namespace orvik::upstreamoauth
