// Construction, start-up connect, views, labels, events and the filling of
// pipeline requests from the caller's context.
#include "src/core/aggregator.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/child_env.h"
#include "src/auth/session.h"
#include "src/clients/reported_name.h"
#include "src/core/auth_errors.h"
#include "src/core/internal/notify_hook.h"
#include "src/core/internal/tasks.h"
#include "src/observability/events.h"

namespace orvik::core {

const base::Error ErrUpstreamNotConnected = base::Sentinel("upstream is not connected");
const base::Error ErrUpstreamChangingState = base::Sentinel("upstream is changing state; try again");

// Hook that builds the OAuth token store from the token and client directories; when unset, the
// constructor leaves auth_ null.
std::function<base::Result<std::shared_ptr<UpstreamAuth>>(const std::string&, const std::string&)> newUpstreamAuthFn;
// Hook behind CanRefreshUpstreamToken; when unset, that function answers false.
std::function<bool(const std::string&, const std::string&)> canRefreshUpstreamTokenFn;
std::function<base::Result<std::string>(Aggregator&, const base::Context&, const std::string&,
                                        const config::UpstreamServer&)>
    startUpstreamAuthorizationFn;
std::function<base::Status(Aggregator&, const base::Context&, const config::Config*, const std::string&,
                           const std::function<void(const std::string&)>&)>
    authorizeUpstreamFn;
std::function<std::pair<std::string, base::Status>(Aggregator&, const base::Context&, const std::string&)>
    retriggerOAuthFn;
// Replaceable check for a graphical display, defaulting to displayAvailable below.
std::function<bool()> displayAvailableFn = displayAvailable;

// Wraps detail with an OAuthFlowError payload and keeps detail's message as the visible text;
// ConnectFailureFor reads hasChallenge back through base::As to choose its reconnect wording.
base::Error NewOAuthFlowError(const base::Error& detail, bool has_challenge) {
  return base::WrapPayload(detail, OAuthFlowError{.detail = detail, .hasChallenge = has_challenge}, detail.message());
}


namespace {

// Lifetime of the detached context that eventContext hands to auth event recording.
constexpr std::chrono::seconds kAuthEventTimeout(10);

// Adapts an EventRecorder to AuthEventEmitter: each of the three calls is forwarded unchanged and
// returns the recorder's status.
class RecorderEmitter : public AuthEventEmitter {
 public:
  explicit RecorderEmitter(std::shared_ptr<observability::EventRecorder> r) : r_(std::move(r)) {}
  base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const std::string& reason, const AuthDetails& details) override {
    return r_->RecordAuthFailure(ctx, upstream, principal, reason, details);
  }
  base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const AuthDetails& details) override {
    return r_->RecordAuthSuccess(ctx, upstream, principal, details);
  }
  base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                  const AuthDetails& details) override {
    return r_->RecordTokenRefresh(ctx, upstream, details);
  }

 private:
  std::shared_ptr<observability::EventRecorder> r_;
};

// AttemptSlot hands one start-up attempt's outcome to its watcher. Once the
// watcher has given up, a late outcome's session is closed on arrival.
struct AttemptSlot {
  // Guards every field below; the watcher in runStartConnector holds it while it tests them and
  // while it sets abandoned.
  std::mutex mu;
  std::condition_variable cv;
  // Set by Deliver only while the slot is not abandoned, so a filled outcome is one the watcher
  // will still read.
  std::optional<UpstreamResult> outcome;
  // Set once the MCP handshake has succeeded; the watcher then waits only for the catalogue.
  bool ready = false;
  bool abandoned = false;

  // Only notifies, so the watcher re-checks its predicate (for example actx.Done()). Taking mu
  // first means the notification cannot land between the predicate check and the wait.
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  }
  void SetReady() {
    std::lock_guard<std::mutex> l(mu);
    ready = true;
    cv.notify_all();
  }
  // The session of a late result is closed after mu is released, so a slow Close never holds up a
  // watcher that is taking the lock.
  void Deliver(UpstreamResult r) {
    std::shared_ptr<mcp::ClientSession> late;
    {
      std::lock_guard<std::mutex> l(mu);
      if (abandoned) {
        // The outcome can carry no client, in which case there is nothing to close.
        late = r.client ? r.client->Session : nullptr;
      } else {
        outcome = std::move(r);
      }
      cv.notify_all();
    }
    if (late) base::IgnoreError(late->Close());
  }
};

}  // namespace

// A null recorder gives a null emitter, and recordDegradedAuthEvent then records nothing.
std::shared_ptr<AuthEventEmitter> NewEventRecorderEmitter(std::shared_ptr<observability::EventRecorder> recorder) {
  if (!recorder) return nullptr;
  return std::make_shared<RecorderEmitter>(std::move(recorder));
}

// ---- Labels ----

std::string TransportLabel(const config::UpstreamServer& entry) {
  if (!entry.Command.empty()) return "stdio";
  if (entry.URL.size() >= 4 && base::HasSuffix(entry.URL, "/sse")) return "sse";
  if (!entry.URL.empty()) return "streamable-http";
  return "";
}

// Matches substrings of the lower-cased names only and ignores the values. Example: "GITHUB_TOKEN"
// becomes "github_token", which contains "token", so the result is true.
bool hasAuthEnvVar(const std::map<std::string, std::string>& env) {
  static constexpr std::string_view kWords[] = {"token", "api_key", "apikey", "secret", "password", "auth",
                                                "credential"};
  for (const auto& [name, value] : env) {
    std::string lower = internal::LowerForMatch(name);
    for (auto w : kWords) {
      if (lower.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

std::string detectAuthMethod(const config::UpstreamServer& entry) {
  // Precedence: a client id first, then an Authorization header (compared without regard to case),
  // then credential-like env names.
  if (!entry.ClientID.empty()) return "oauth";
  for (const auto& [name, value] : entry.Headers) {
    if (base::EqualFold(name, "authorization")) return "pat";
  }
  if (hasAuthEnvVar(entry.Env)) return "env_credential";
  return "none";
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env) {
  return upstreamoauth::ConnectorEnvironment(env);
}

bool CanRefreshUpstreamToken(const std::string& client_dir, const std::string& name) {
  if (!canRefreshUpstreamTokenFn) return false;
  return canRefreshUpstreamTokenFn(client_dir, name);
}

// A variable that is set but empty counts as absent.
bool displayAvailable() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// The checks run in a fixed order. A deadline wins over everything, then an attempted OAuth flow,
// then an auth-required error on a URL connector. A stdio connector that needs auth falls through
// to "failed". The last field is true only for a refused flow that carried a challenge.
ConnectFailure ConnectFailureFor(const std::string& name, const config::UpstreamServer& entry,
                                 const base::Error& err) {
  if (base::Is(err, base::kErrDeadlineExceeded)) {
    return {std::string(kStateTimedOut), err.message(), "connect_timeout", false};
  }
  if (base::Is(err, ErrOAuthFlowAttempted)) {
    const OAuthFlowError* flow = base::As<OAuthFlowError>(err);
    if (flow != nullptr && flow->hasChallenge) {
      return {std::string(kStateNeedsAuth),
              "sign-in required; reconnect it (orvik_reconnect) from a connected MCP client \u2014 no restart needed",
              "oauth_flow_failed", true};
    }
    return {std::string(kStateNeedsAuth), "authentication rejected; check the server's API key or credentials",
            "oauth_flow_failed", false};
  }
  if (IsAuthRequiredError(err) && !entry.URL.empty()) {
    // Example: name "github" produces the hint text "orvik config set-token github".
    return {std::string(kStateNeedsAuth),
            "authentication required; set a static token via 'orvik config set-token " + name +
                "', or reconnect it (orvik_reconnect) from a connected MCP client if it uses OAuth sign-in",
            "needs_auth", false};
  }
  return {std::string(kStateFailed), err.message(), "connect_failed", false};
}

// ---- Construction ----

Aggregator::Aggregator(std::shared_ptr<config::Config> cfg, std::shared_ptr<std::shared_mutex> config_mu)
    : config_(std::move(cfg)),
      configMu_(config_mu ? std::move(config_mu) : std::make_shared<std::shared_mutex>()),
      hook_(std::make_shared<internal::NotifyHook>()),
      tasks_(std::make_unique<internal::TaskGroup>()) {
  // The hook reaches the aggregator through this pointer; the destructor clears it under the
  // hook's lock before anything else is torn down.
  hook_->agg = this;
  // life_ is the parent of background work. cancelLife_ is the function that ends it.
  auto [life, cancel] = base::WithCancel(base::Context::Background());
  life_ = life;
  cancelLife_ = cancel;
  // A token store that fails to initialise is only logged; the aggregator still builds, with auth_
  // null.
  if (newUpstreamAuthFn) {
    auto a = newUpstreamAuthFn(config::TokenDir(), config::ClientDir());
    if (!a) {
      log::Default().Warn("failed to initialize token store", {{"error", a.error()}});
    } else {
      auth_ = *a;
    }
  }
  // Default implementations; these std::function fields can be replaced before Start so that
  // connect and catalogue reads come from elsewhere.
  connectAndInitFn = [this](const base::Context& ctx, const std::string& name, const config::UpstreamServer& e) {
    return connectAndInit(ctx, name, e);
  };
  fetchCapabilitiesFn = [](const base::Context& ctx, mcp::ClientSession& s) { return fetchCapabilities(ctx, s); };
  refreshCapabilitiesFn = [](const base::Context& ctx, mcp::ClientSession& s) {
    return refreshCapabilities(ctx, s);
  };
}

std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<config::Config> cfg,
                                          std::shared_ptr<std::shared_mutex> config_mu) {
  // Uses plain new because the constructor is private; std::make_shared could not reach it, but
  // the friend NewAggregator can.
  return std::shared_ptr<Aggregator>(new Aggregator(std::move(cfg), std::move(config_mu)));
}

// Order matters. First the hook is detached, then Stop ends life_ and the sessions, then the code
// waits for the tasks. Tasks capture this, so they must finish before the members are destroyed.
Aggregator::~Aggregator() {
  {
    std::lock_guard<std::mutex> l(hook_->mu);
    hook_->agg = nullptr;
  }
  base::IgnoreError(Stop());
  tasks_->Wait();
}

std::shared_ptr<AuthEventEmitter> Aggregator::emitter() {
  std::lock_guard<std::mutex> l(emitterMu_);
  return authEmitter_;
}

std::pair<base::Context, base::CancelFunc> Aggregator::eventContext(const base::Context& ctx) {
  return base::WithTimeout(base::WithoutCancel(ctx), kAuthEventTimeout);
}

// ---- Start-up ----

std::shared_ptr<UpstreamClient> Aggregator::timedOutRecord(const std::string& name,
                                                           const config::UpstreamServer& entry,
                                                           const std::string& reason) {
  // Builds a fresh record with the transport and auth labels taken from entry. failedRecord and
  // runStartConnector use it as their base and adjust the state.
  auto rec = std::make_shared<UpstreamClient>();
  rec->Name = name;
  rec->Config = entry;
  rec->TransportType = TransportLabel(entry);
  rec->AuthMethod = detectAuthMethod(entry);
  rec->State = std::string(kStateTimedOut);
  rec->StateReason = reason;
  return rec;
}

UpstreamResult Aggregator::failedRecord(const std::string& name, const config::UpstreamServer& entry,
                                        const std::string& reason) {
  // Same record with its state switched to failed; the returned error's message is reason itself.
  auto rec = timedOutRecord(name, entry, reason);
  rec->State = std::string(kStateFailed);
  return {rec, base::New(reason)};
}

Aggregator::StartResult Aggregator::runStartConnector(const base::Context& ctx, const std::string& name,
                                                      const config::UpstreamServer& entry) {
  // Named variables, not a structured binding: lambdas below capture them.
  base::Context actx = base::Context::Background();
  base::CancelFunc cancel;
  // The connect limit counts from ctx, so a ctx that is already shorter ends the attempt sooner.
  std::tie(actx, cancel) = base::WithTimeout(ctx, limits_.connect);
  // Stopping the aggregator ends the attempt too.
  base::Registration on_stop = life_.OnDone(cancel);
  auto slot = std::make_shared<AttemptSlot>();
  // When actx ends, whether by its deadline, by ctx, or by Stop, the watcher is woken to re-test
  // its predicate.
  base::Registration on_done = actx.OnDone([slot] { slot->Wake(); });
  base::Context attempt_ctx = actx;
  // The task holds its own shared_ptr to slot and its own copy of the context, so both outlive
  // this function if the watcher gives up first.
  tasks_->Go([this, attempt_ctx, name, entry, slot] {
    UpstreamResult out;
    try {
      out = connectUpstreamClient(attempt_ctx, name, [slot] { slot->SetReady(); }, entry);
    } catch (const std::exception& e) {
      // The watcher must get an outcome, or start-up would wait for it.
      out = failedRecord(name, entry, std::string("internal error: ") + e.what());
    } catch (...) {
      out = failedRecord(name, entry, "internal error");
    }
    // Every path through the task delivers exactly one outcome.
    slot->Deliver(std::move(out));
  });

  StartResult r{name, entry, nullptr, std::nullopt};
  std::unique_lock<std::mutex> l(slot->mu);
  // Wakes for the first of three things: a full outcome, a completed handshake, or the end of
  // actx.
  slot->cv.wait(l, [&] { return slot->outcome.has_value() || slot->ready || actx.Done(); });
  // Neither the outcome nor the handshake arrived in time. Marking the slot abandoned under mu
  // makes Deliver close the session of any later result instead of storing it.
  if (!slot->outcome && !slot->ready) {
    slot->abandoned = true;
    // Only a cancellation of the caller's ctx is reported as cancelled. An actx ended by its own
    // deadline, or by Stop while ctx is still live, takes the deadline branch.
    if (ctx.Done() && base::Is(*ctx.Err(), base::kErrCanceled)) {
      // Start-up was called off (a signal, the agent went away): say so
      // rather than blame the connector for being slow.
      r.client = timedOutRecord(name, entry, "connect cancelled");
      r.client->State = std::string(kStateFailed);
      r.err = base::Wrap(*ctx.Err(), "connect cancelled");
    } else {
      r.client =
          timedOutRecord(name, entry, "connect deadline exceeded after " + base::FormatDuration(limits_.connect));
      r.err = base::kErrDeadlineExceeded;
    }
  } else if (!slot->outcome) {
    // The handshake is done: only the catalogue wait applies from here on.
    if (!slot->cv.wait_for(l, limits_.capability_wait, [&] { return slot->outcome.has_value(); })) {
      slot->abandoned = true;
      r.client =
          timedOutRecord(name, entry, "capability fetch exceeded " + base::FormatDuration(limits_.capability_wait));
      r.err = base::kErrDeadlineExceeded;
    }
  }
  // Reached with an outcome only when it arrived before the slot was abandoned, since Deliver
  // checks abandoned under the same lock.
  if (slot->outcome) {
    r.client = slot->outcome->client;
    r.err = slot->outcome->error;
  }
  // The OnDone callback registered above takes slot->mu, so the lock is released before cancel()
  // ends actx. Cancelling also stops an abandoned attempt that is still running.
  l.unlock();
  cancel();
  return r;
}

base::Status Aggregator::Start(const base::Context& ctx) {
  std::vector<std::pair<std::string, config::UpstreamServer>> enabled;
  {
    // Enabled entries are copied under the shared configuration lock, so the slow connects that
    // follow never hold it.
    std::shared_lock<std::shared_mutex> cl(*configMu_);
    if (config_) {
      for (const auto& [name, entry] : config_->Upstream) {
        if (entry.Enabled) enabled.emplace_back(name, entry);
      }
    }
  }
  // With no enabled connector, no task is started and nothing is registered.
  if (enabled.empty()) return base::Ok();

  auto results = std::make_shared<internal::Queue<StartResult>>();
  for (const auto& [name, entry] : enabled) {
    // Copies name and entry, because the loop's structured bindings refer to the vector and cannot
    // be captured directly.
    tasks_->Go([this, ctx, name = name, entry = entry, results] {
      try {
        results->Push(runStartConnector(ctx, name, entry));
      } catch (...) {
        // Start waits for one result per connector, whatever happens.
        auto failed = failedRecord(name, entry, "internal error");
        results->Push(StartResult{name, entry, failed.client, failed.error});
      }
    });
  }
  // Each outcome is registered as it arrives, under a short write lock, so
  // readers (status views, a connector's tools/list_changed handler) never
  // wait for the slowest connector.
  for (size_t i = 0; i < enabled.size(); ++i) {
    // Blocks until some connector finishes. Exactly enabled.size() pops match the one push that
    // each task makes.
    StartResult r = results->Pop();
    std::shared_ptr<mcp::ClientSession> to_close;
    std::vector<Collision> collisions;
    {
      std::unique_lock<std::shared_mutex> w(mu_);
      // Once stopped, a late outcome is not registered and its session is closed.
      if (stopped_) {
        to_close = r.client->Session;
      } else {
        auto it = clients_.find(r.name);
        // The old session is closed only when it belongs to a different record and a different
        // session, so a session shared with the new record stays open.
        if (it != clients_.end() && it->second != r.client && it->second->Session != r.client->Session) {
          to_close = it->second->Session;
        }
        // The name's old tools leave the index before the swap. Only an error-free, healthy record
        // is indexed again.
        unindexLocked(r.name);
        clients_[r.name] = r.client;
        if (!r.err && r.client->IsHealthy()) collisions = indexLocked(*r.client);
      }
    }
    // Close runs after the write lock is released, because no connector call may run under mu_.
    if (to_close) base::IgnoreError(to_close->Close());
    logCollisions(r.name, collisions);
    if (r.err) printConnectionError(ctx, r.name, *r.err, r.upstream);
  }
  return base::Ok();
}

// ---- Tool index ----

std::vector<Aggregator::Collision> Aggregator::indexLocked(UpstreamClient& rec) {
  // RefusedTools is rebuilt from scratch on every index. Mirrored keys are name + "__" + tool.
  // Example: connector "a__b" with tool "c" and connector "a" with tool "b__c" both map to
  // "a__b__c". Whichever is indexed first keeps the key, and the other refuses its tool. A key
  // already held by the same connector is overwritten.
  std::vector<Collision> collisions;
  rec.RefusedTools.clear();
  for (const auto& tool : rec.Tools) {
    std::string key = rec.Name + "__" + tool.name;
    auto it = toolIndex_.find(key);
    if (it != toolIndex_.end() && it->second.upstream != rec.Name) {
      // Another connector already answers to this name: the first keeps it,
      // so a call can never reach the wrong connector.
      rec.RefusedTools.insert(tool.name);
      collisions.push_back({tool.name, key, it->second.upstream});
      continue;
    }
    toolIndex_[key] = toolMapping{rec.Name, tool.name};
  }
  // For a healthy record, StateReason becomes the collision text, or "" when there are no
  // collisions, so an earlier reason is cleared.
  if (rec.IsHealthy()) {
    std::string reason;
    for (const auto& c : collisions) {
      if (!reason.empty()) reason += "; ";
      reason += "tool " + base::Quote(c.tool) + " not offered: mirrored name " + base::Quote(c.mirrored) +
                " is already used by connector " + base::Quote(c.holder);
    }
    rec.StateReason = reason;
  }
  return collisions;
}

// Scans the whole index, because keys are not grouped by connector.
void Aggregator::unindexLocked(const std::string& name) {
  for (auto it = toolIndex_.begin(); it != toolIndex_.end();) {
    if (it->second.upstream == name) {
      it = toolIndex_.erase(it);
    } else {
      ++it;
    }
  }
}

void Aggregator::logCollisions(const std::string& name, const std::vector<Collision>& collisions) {
  for (const auto& c : collisions) {
    log::Default().Warn("mirrored tool name already used by another upstream; tool not offered",
                        {{"upstream", name}, {"tool", c.tool}, {"mirrored_name", c.mirrored}, {"holder", c.holder}});
  }
}

std::shared_ptr<mcp::ClientSession> Aggregator::currentSession(const UpstreamClient& rec) {
  // The shared lock is needed because a reconnect may swap the record's Session.
  std::shared_lock<std::shared_mutex> r(mu_);
  return rec.Session;
}

// ---- Views ----

void Aggregator::SetOnUpstreamReady(ReadyCallback callback) {
  std::unique_lock<std::shared_mutex> w(mu_);
  onUpstreamReady_ = std::move(callback);
}

std::map<std::string, UpstreamState> Aggregator::UpstreamStates() {
  std::shared_lock<std::shared_mutex> r(mu_);
  std::map<std::string, UpstreamState> out;
  // States are copied as stored; an empty state is not rewritten here, unlike in UpstreamInfos.
  for (const auto& [name, rec] : clients_) out[name] = rec->State;
  return out;
}

std::map<std::string, UpstreamStatus> Aggregator::UpstreamStatusSnapshots() {
  std::shared_lock<std::shared_mutex> r(mu_);
  std::map<std::string, UpstreamStatus> out;
  for (const auto& [name, rec] : clients_) out[name] = UpstreamStatus{rec->State, rec->StateReason};
  return out;
}

std::vector<UpstreamInfo> Aggregator::UpstreamInfos() {
  std::vector<UpstreamInfo> out;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    for (const auto& [name, rec] : clients_) {
      UpstreamInfo info;
      info.Name = rec->Name;
      // A record with an empty state is shown as healthy, and its reason is blanked.
      info.State = rec->State.empty() ? std::string(kStateHealthy) : rec->State;
      info.StateReason = rec->State.empty() ? "" : rec->StateReason;
      info.TransportType = rec->TransportType;
      info.AuthMethod = rec->AuthMethod;
      for (const auto& t : rec->Tools) {
        // Counts only tools that are offered and whose mirrored name fits in 64 bytes. Example: a
        // 10-byte name with a 52-byte tool gives 10 + 2 + 52 = 64 and is counted; a 53-byte tool
        // is not.
        if (rec->RefusedTools.count(t.name) == 0 && rec->Name.size() + 2 + t.name.size() <= 64) ++info.ToolCount;
      }
      info.Enabled = rec->Config.Enabled;
      info.ProcessPID = rec->ProcessPID;
      out.push_back(std::move(info));
    }
  }
  // Reasons are sanitised after the read lock is released.
  for (auto& info : out) info.StateReason = sanitizeUpstreamReason(info.StateReason);
  std::sort(out.begin(), out.end(),
            [](const UpstreamInfo& a, const UpstreamInfo& b) { return config::LessUpstreamName(a.Name, b.Name); });
  return out;
}

UpstreamLists Aggregator::UpstreamCapabilities(const UpstreamClient* client) {
  if (client == nullptr) return {};
  std::shared_lock<std::shared_mutex> r(mu_);
  UpstreamLists out;
  for (const auto& t : client->Tools) {
    // Tools refused in indexLocked are left out, so this matches what is offered.
    if (client->RefusedTools.count(t.name) == 0) out.Tools.push_back(t);
  }
  out.Resources = client->Resources;
  out.Prompts = client->Prompts;
  return out;
}

// ---- Events and log records ----

void Aggregator::recordDegradedAuthEvent(const base::Context& ctx, const std::string& name,
                                         const std::string& auth_method, const std::string& reason_word,
                                         const std::optional<base::Error>& err) {
  auto e = emitter();
  // Without an emitter, no event is recorded.
  if (!e) return;
  AuthDetails details{{"auth_method", auth_method}, {"reason", reason_word}};
  // Only the redacted form of the error goes into the event details.
  if (err) details["error"] = RedactAuthError(err);
  // Failures are reported with principal "orvik"; a failed recording is only logged and never
  // returned.
  if (auto st = e->RecordAuthFailure(ctx, name, "orvik", reason_word, details); !st) {
    log::Default().Warn("failed to record auth failure event", {{"upstream", name}, {"error", st.error()}});
  }
}

void Aggregator::emitDegradedAuthDetached(const base::Context& ctx, const std::string& name,
                                          const std::string& auth_method, const std::string& reason_word,
                                          const std::optional<base::Error>& err) {
  // The context is detached from ctx's cancellation, so an event about a connect that ended by its
  // deadline is still recorded within kAuthEventTimeout. The cancel afterwards frees its timer.
  auto [c, cancel] = eventContext(ctx);
  recordDegradedAuthEvent(c, name, auth_method, reason_word, err);
  cancel();
}

void Aggregator::printConnectionError(const base::Context& ctx, const std::string& name, const base::Error& err,
                                      const config::UpstreamServer& entry) {
  auto logger = log::Default();
  // Each of the three log branches below logs only the redacted error text.
  std::string redacted = RedactAuthError(err);
  // The same test ConnectFailureFor uses to choose "needs_auth", so the log and the state agree.
  if (IsAuthRequiredError(err) && !entry.URL.empty()) {
    log::Attrs attrs{{"server", name},
                     {"error", redacted},
                     {"hint", "run: orvik config set-token " + name + " YOUR_TOKEN"}};
    // A per-server hint is attached only when one is known for this URL.
    std::string hint = GetServerAuthHint(name, entry.URL);
    if (!hint.empty()) attrs.push_back({"server_hint", hint});
    logger.WarnContext(ctx, "server requires authentication", std::move(attrs));
    return;
  }
  // The hint shows the full command line, with arguments joined by spaces, so the configuration
  // can be compared.
  if (!entry.Command.empty() && IsStdioProtocolError(err)) {
    logger.WarnContext(ctx, "server not speaking valid MCP protocol",
                       {{"server", name},
                        {"command", entry.Command + " " + base::JoinStrings(entry.Args, " ")},
                        {"error", redacted},
                        {"hint", "server may need a flag like --stdio or --mcp-only; check docs and update config: " +
                                     config::DefaultConfigPath()}});
    return;
  }
  logger.WarnContext(ctx, "failed to connect to upstream", {{"server", name}, {"error", redacted}});
}

// ---- Filling a pipeline request ----

void Aggregator::populateUserInfo(const base::Context& ctx, pipeline::Request& req) {
  auto session = auth::SessionFromContext(ctx);
  // With no session or no identity, every user field of req stays untouched.
  if (!session || !session->Identity) return;
  const auth::Identity& id = *session->Identity;
  req.UserID = id.ID;
  req.UserEmail = id.Traits.Email;
  // UserName rules: both parts give "First Last"; one part gives that part alone (e.g. "Ada" and
  // "" give "Ada"); neither gives the email.
  std::string first = id.Traits.Name ? id.Traits.Name->First : "";
  std::string last = id.Traits.Name ? id.Traits.Name->Last : "";
  if (!first.empty() && !last.empty()) {
    req.UserName = first + " " + last;
  } else if (!first.empty() || !last.empty()) {
    req.UserName = first.empty() ? last : first;
  } else {
    req.UserName = id.Traits.Email;
  }
}

void Aggregator::populateClientInfo(const base::Context& ctx, pipeline::Request& req) {
  auto info = pipeline::ClientInfoFromContext(ctx);
  if (!info) return;
  std::string name = clients::SanitizeReportedName(info->Name);
  std::string version = clients::SanitizeReportedName(info->Version);
  // Principal is "name/version" when both are present (e.g. "client/1.2"), the name alone without
  // a version, and "" when the sanitised name is empty, even if a version exists. ClientID and
  // ClientVersion are set either way.
  if (name.empty()) {
    req.Principal = "";
  } else if (version.empty()) {
    req.Principal = name;
  } else {
    req.Principal = name + "/" + version;
  }
  req.ClientID = name;
  req.ClientVersion = version;
  // ClientType changes only when the reported name maps to a known type.
  if (auto type = clients::ClientTypeForReportedName(name)) req.ClientType = *type;
}

void Aggregator::populateTenantInfo(const base::Context& ctx, pipeline::Request& req) {
  auto tenant = pipeline::TenantFromContext(ctx);
  // Without a tenant, the tenant fields of req stay untouched.
  if (!tenant) return;
  req.OrganizationID = tenant->OrganizationID;
  req.WorkspaceID = tenant->WorkspaceID;
  req.GatewayID = tenant->GatewayID;
  req.ProfileID = tenant->ProfileID;
}

void Aggregator::populateRoleInfo(const base::Context& ctx, pipeline::Request& req) {
  auto principal = pipeline::PrincipalFromContext(ctx);
  // Without a principal, UserRole stays untouched.
  if (!principal) return;
  req.UserRole = principal->Role;
}

}  // namespace orvik::core
