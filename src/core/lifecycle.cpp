// Changes after start-up: a deferred sign-in completing in the background,
// tool-list refreshes, disconnecting one connector and stopping.
#include <exception>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/core/internal/tasks.h"

namespace orvik::core {
namespace {

// CloseLogged closes a session and logs what went wrong; an exception from
// the library is caught so that disconnect and shutdown always finish.
void CloseLogged(const std::string& name, const std::shared_ptr<mcp::ClientSession>& s, std::string_view close_msg,
                 std::string_view panic_msg) {
  if (!s) return;
  try {
    if (auto st = s->Close(); !st) {
      log::Default().Warn(close_msg, {{"upstream", name}, {"error", RedactAuthError(st.error())}});
    }
  } catch (const std::exception& e) {
    log::Default().Warn(panic_msg, {{"upstream", name}, {"panic", std::string(e.what())}});
  } catch (...) {
    log::Default().Warn(panic_msg, {{"upstream", name}, {"panic", "unknown exception"}});
  }
}

// Named is "%w: %q": the sentinel, kept for identity tests, and the name.
base::Error Named(const base::Error& sentinel, const std::string& name) {
  return base::WrapWithText(sentinel, sentinel.message() + ": " + base::Quote(name));
}

void CloseQuiet(const std::shared_ptr<mcp::ClientSession>& s) {
  if (!s) return;
  try {
    base::IgnoreError(s->Close());
  } catch (...) {
    // Nothing to report: the session is being thrown away.
  }
}

}  // namespace

// ---- Deferred sign-in ----

void Aggregator::markUpstreamFailed(const std::string& name, const std::string& reason) {
  std::unique_lock<std::shared_mutex> w(mu_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return;
  it->second->State = std::string(kStateFailed);
  it->second->StateReason = reason;
  it->second->AuthLinkURL.clear();
}

void Aggregator::completeAsyncOAuthWith(const std::string& name, const std::string& binary_path,
                                        const std::function<base::Status(const base::Context&)>& flow,
                                        const config::UpstreamServer& entry) {
  // Not derived from any caller; it ends at Stop too, since nothing it
  // could finish would be used after that.
  auto [cctx, cancel] = base::WithTimeout(life_, limits_.oauth_completion);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  if (auto st = flow(cctx); !st) {
    if (base::Is(st.error(), ErrUpstreamRemovedDuringAuthorization)) {
      log::Default().Info("discarded token for upstream removed during authorization", {{"server", name}});
      return;
    }
    log::Default().Warn("background OAuth flow failed; upstream marked failed",
                        {{"server", name}, {"error", RedactAuthError(st.error())}});
    emitDegradedAuthDetached(cctx, name, "oauth", "background_oauth_failed", st.error());
    markUpstreamFailed(name, "background OAuth failed (reconnect it with orvik_reconnect to retry): " +
                                 st.error().message());
    return;
  }

  auto conn = connectAndInitFn(cctx, name, entry);
  if (!conn) {
    log::Default().Warn("post-OAuth reconnect failed; upstream marked failed",
                        {{"server", name}, {"error", RedactAuthError(conn.error())}});
    emitDegradedAuthDetached(cctx, name, "oauth", "post_oauth_reconnect_failed", conn.error());
    markUpstreamFailed(name, "post-OAuth reconnect failed (reconnect it with orvik_reconnect to retry): " +
                                 conn.error().message());
    return;
  }
  UpstreamLists lists = fetchCapabilitiesFn(cctx, *conn->session);

  std::shared_ptr<UpstreamClient> rec;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    auto it = clients_.find(name);
    if (it != clients_.end()) rec = it->second;
  }
  if (!rec) {
    CloseQuiet(conn->session);
    return;
  }

  std::unique_lock<std::mutex> rl(rec->reconnectMu);
  std::shared_ptr<mcp::ClientSession> old;
  std::vector<Collision> collisions;
  size_t tools = lists.Tools.size(), resources = lists.Resources.size(), prompts = lists.Prompts.size();
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    auto it = clients_.find(name);
    if (stopped_ || it == clients_.end() || it->second != rec) {
      w.unlock();
      CloseQuiet(conn->session);
      return;
    }
    old = rec->Session;
    rec->Client = conn->client;
    rec->Session = conn->session;
    rec->ProcessPID = conn->pid;
    rec->BinaryPath = binary_path;
    rec->AuthMethod = "oauth";
    rec->Initialized = true;
    rec->State = std::string(kStateHealthy);
    rec->StateReason.clear();
    rec->AuthLinkURL.clear();
    rec->Tools = std::move(lists.Tools);
    rec->Resources = std::move(lists.Resources);
    rec->Prompts = std::move(lists.Prompts);
    // Whatever this name routed to before is replaced by the new catalogue.
    unindexLocked(name);
    collisions = indexLocked(*rec);
  }
  if (old && old != conn->session) CloseQuiet(old);
  logCollisions(name, collisions);

  if (auto e = emitter()) {
    auto [ectx, ecancel] = eventContext(cctx);
    if (auto st = e->RecordAuthSuccess(ectx, name, "orvik",
                                       {{"auth_method", "oauth"}, {"refresh_source", "background_oauth"}});
        !st) {
      log::Default().Warn("failed to record auth success event", {{"upstream", name}, {"error", st.error()}});
    }
    ecancel();
  }
  log::Default().Info("upstream became available after background OAuth",
                      {{"server", name}, {"tools", tools}, {"resources", resources}, {"prompts", prompts}});

  std::unique_lock<std::shared_mutex> w(mu_);
  auto it = clients_.find(name);
  if (stopped_) {
    log::Default().Debug("skipping onUpstreamReady callback: aggregator stopped during OAuth completion",
                         {{"server", name}});
  } else if (it == clients_.end() || it->second != rec) {
    log::Default().Debug("skipping onUpstreamReady callback: upstream replaced during OAuth completion",
                         {{"server", name}});
  } else if (onUpstreamReady_) {
    // Tools this connector could not claim are not offered to the agent.
    std::vector<mcp::Tool> offered;
    for (const auto& t : rec->Tools) {
      if (rec->RefusedTools.count(t.name) == 0) offered.push_back(t);
    }
    onUpstreamReady_(rec, offered, rec->Resources, rec->Prompts);
  }
}

// ---- Sign-in flows ----

namespace {
const char kNoTokenStore[] = "OAuth not enabled (no token store)";
}  // namespace

base::Result<std::string> Aggregator::StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                                 const config::UpstreamServer& entry) {
  if (!startUpstreamAuthorizationFn) return base::New(kNoTokenStore);
  return startUpstreamAuthorizationFn(*this, ctx, name, entry);
}

base::Status Aggregator::AuthorizeUpstream(const base::Context& ctx, const std::string& name,
                                           std::function<void(const std::string&)> link_cb) {
  if (!authorizeUpstreamFn) return base::New(kNoTokenStore);
  // A copy, so that the sign-in (which may wait minutes) holds no lock and
  // sees no change under it.
  std::optional<config::Config> cfg;
  {
    std::shared_lock<std::shared_mutex> cl(*configMu_);
    if (config_) cfg = *config_;
  }
  return authorizeUpstreamFn(*this, ctx, cfg ? &*cfg : nullptr, name, link_cb);
}

std::pair<std::string, base::Status> Aggregator::RetriggerOAuth(const base::Context& ctx, const std::string& name) {
  if (!retriggerOAuthFn) return {"", base::New(kNoTokenStore)};
  return retriggerOAuthFn(*this, ctx, name);
}

base::Status Aggregator::registerPendingAuthUpstream(const std::string& name, const std::string& url,
                                                     const config::UpstreamServer& entry) {
  auto rec = std::make_shared<UpstreamClient>();
  rec->Name = name;
  rec->Config = entry;
  rec->AuthMethod = "oauth";
  rec->State = std::string(kStateAuthInProgress);
  rec->StateReason = "waiting for OAuth authorization link";
  rec->AuthLinkURL = url;
  std::shared_ptr<mcp::ClientSession> replaced;
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    if (stopped_) return base::New("aggregator is shutting down");
    auto it = clients_.find(name);
    if (it != clients_.end()) {
      if (it->second->IsHealthy()) return Named(ErrUpstreamAlreadyConnected, name);
      replaced = it->second->Session;
    }
    clients_[name] = rec;
  }
  CloseQuiet(replaced);
  return base::Ok();
}

void Aggregator::startOAuthCompletion(const std::string& name, std::function<base::Status(const base::Context&)> flow,
                                      const config::UpstreamServer& entry, std::function<void()> after) {
  tasks_->Go([this, name, flow = std::move(flow), entry, after = std::move(after)] {
    struct After {
      std::function<void()> f;
      ~After() {
        if (f) f();
      }
    } run_after{after};
    completeAsyncOAuthWith(name, "", flow, entry);
  });
}

std::optional<Aggregator::PendingAuthView> Aggregator::lookupForReauth(const std::string& name) {
  std::shared_lock<std::shared_mutex> r(mu_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return std::nullopt;
  const auto& rec = it->second;
  return PendingAuthView{rec, &rec->reconnectMu, rec->State, rec->AuthLinkURL, rec->Config};
}

std::pair<std::string, std::string> Aggregator::configuredOAuthClient(const std::string& name) {
  std::shared_lock<std::shared_mutex> cl(*configMu_);
  if (!config_) return {};
  auto it = config_->Upstream.find(name);
  if (it == config_->Upstream.end()) return {};
  return {it->second.ClientID, it->second.ClientSecret};
}

// ---- Tool-list refresh ----

void Aggregator::onUpstreamToolListChanged(const std::string& name, const json::Value&) {
  std::shared_ptr<UpstreamClient> rec;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    if (stopped_) return;
    auto it = clients_.find(name);
    if (it == clients_.end()) return;
    rec = it->second;
  }
  {
    std::lock_guard<std::mutex> l(rec->refreshMu);
    if (rec->refreshing) {
      rec->refreshPending = true;
      return;
    }
    rec->refreshing = true;
  }
  tasks_->Go([this, name] { runToolRefreshLoop(name); });
}

void Aggregator::runToolRefreshLoop(const std::string& name) {
  for (;;) {
    refreshUpstreamToolsOnce(name);
    std::shared_ptr<UpstreamClient> rec;
    {
      std::shared_lock<std::shared_mutex> r(mu_);
      auto it = clients_.find(name);
      if (it == clients_.end()) return;
      rec = it->second;
    }
    std::lock_guard<std::mutex> l(rec->refreshMu);
    if (rec->refreshPending) {
      rec->refreshPending = false;
      continue;
    }
    rec->refreshing = false;
    return;
  }
}

void Aggregator::refreshUpstreamToolsOnce(const std::string& name) {
  std::shared_ptr<UpstreamClient> rec;
  std::shared_ptr<mcp::ClientSession> session;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    if (stopped_) return;
    auto it = clients_.find(name);
    if (it == clients_.end()) return;
    rec = it->second;
    session = rec->Session;
  }
  if (!session) {
    log::Default().Warn("tools/list_changed refresh skipped; upstream has no live session", {{"upstream", name}});
    return;
  }
  auto lists = refreshCapabilitiesFn(life_, *session);
  if (!lists) {
    log::Default().Warn("re-fetch after tools/list_changed failed; keeping previous catalog",
                        {{"upstream", name}, {"error", RedactAuthError(lists.error())}});
    return;
  }
  std::unique_lock<std::mutex> rl(rec->reconnectMu);
  std::vector<Collision> collisions;
  size_t tools = lists->Tools.size(), resources = lists->Resources.size(), prompts = lists->Prompts.size();
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    if (stopped_) return;
    auto it = clients_.find(name);
    if (it == clients_.end() || it->second != rec || rec->Session != session || !rec->IsHealthy()) return;
    rec->Tools = std::move(lists->Tools);
    rec->Resources = std::move(lists->Resources);
    rec->Prompts = std::move(lists->Prompts);
    unindexLocked(name);
    collisions = indexLocked(*rec);
  }
  logCollisions(name, collisions);
  log::Default().Info("upstream tool list changed; refreshed catalog",
                      {{"upstream", name}, {"tools", tools}, {"resources", resources}, {"prompts", prompts}});
}

// ---- Disconnect and stop ----

base::Result<std::shared_ptr<UpstreamClient>> Aggregator::DisconnectUpstream(const base::Context&,
                                                                             const std::string& name) {
  std::shared_ptr<UpstreamClient> rec;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) return Named(ErrUpstreamNotConnected, name);
    rec = it->second;
  }
  std::unique_lock<std::mutex> rl(rec->reconnectMu);
  std::shared_ptr<mcp::ClientSession> session;
  size_t tools = 0;
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) {
      return Named(ErrUpstreamNotConnected, name);
    }
    if (it->second != rec) {
      return Named(ErrUpstreamChangingState, name);
    }
    session = rec->Session;
    tools = rec->Tools.size();
    clients_.erase(it);
    unindexLocked(name);
  }
  CloseLogged(name, session, "error closing upstream session during disconnect",
              "recovered from panic closing upstream session during disconnect");
  log::Default().Info("disconnected upstream", {{"upstream", name}, {"tools", tools}});
  return rec;
}

base::Status Aggregator::Stop() {
  std::vector<std::pair<std::string, std::shared_ptr<mcp::ClientSession>>> sessions;
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    stopped_ = true;
    for (const auto& [name, rec] : clients_) {
      if (rec->Session) sessions.emplace_back(name, rec->Session);
    }
    clients_.clear();
    toolIndex_.clear();
  }
  cancelLife_();
  for (const auto& [name, s] : sessions) {
    CloseLogged(name, s, "error closing upstream session during stop",
                "recovered from panic closing upstream session during stop");
  }
  tasks_->Wait();
  return base::Ok();
}

}  // namespace orvik::core
