/*
 * Runs the gateway's Hub side. StartHubSyncWorkers builds one sync::Client over a private copy of
 * the configuration and wires the store, the aggregator and the OPA reload into it. It then
 * launches two workers that share that client and that copy: the "hub-sync" loop and the log
 * shipper. HubSyncLoop::Run alternates upload passes and heartbeats on two timers until the
 * gateway context ends, then makes one last pass bounded to three seconds. Every pass, heartbeat
 * and upload first makes sure the token is valid; in the loop, a 401 costs one forced refresh and
 * one retry, and a terminal auth failure sets disabled_, after which passes and heartbeats return
 * at once.
 */
#include "src/modes/cli/commands/hub_sync.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "src/engine/opa_evaluator.h"
#include "src/modes/cli/commands/client_workers.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store.h"

namespace orvik::cli::commands {

// Used as the shipper's stop predicate in StartHubSyncWorkers. base::Is matches a wrapped error
// too, so ErrEndpointNotFound wrapped with any text still counts.
bool isTerminalLogShippingError(const base::Error& err) {
  return sync::IsTerminalAuthError(err) || base::Is(err, sync::ErrEndpointNotFound);
}

base::Status tokenRefreshingUploader::UploadLogs(const base::Context& ctx,
                                                 const std::vector<logshipper::UploadFile>& files) {
  // The refresh runs before anything is converted or sent, so an expired token is renewed and
  // saved to configPath_ first. A failure aborts the whole batch; it is wrapped with "token
  // refresh" so the terminal check can still see the cause.
  if (auto st = client_->EnsureValidToken(ctx, *cfg_, configPath_); !st) return base::Wrap(st.error(), "token refresh");
  std::vector<sync::LogFile> out;
  out.reserve(files.size());
  // Each upload file maps to a sync::LogFile of name and body, in the same order.
  for (const auto& f : files) out.push_back({f.Filename, f.Body});
  return client_->UploadLogs(ctx, out);
}

base::Duration HeartbeatPeriod(base::Duration sync_interval) {
  // The division keeps sub-second precision: 90 s gives 45 s, 61 s gives 30.5 s, and 10 s gives 5
  // s, which the floor raises to 30 s.
  return std::max<base::Duration>(sync_interval / 2, std::chrono::seconds(30));
}

// Nothing in this file clears disabled_, and both steps return before they could call disable
// again, so the warning is logged once.
void HubSyncLoop::disable() {
  disabled_ = true;
  log_->Warning("Hub sync disabled: authentication expired. Please run `orvik login` to re-authenticate.");
}

void HubSyncLoop::SyncPass(const std::string& label, const base::Context& ctx) {
  if (disabled_) return;
  // A non-terminal refresh error only skips this pass; the next sync tick tries again.
  if (auto st = client_->EnsureValidToken(ctx, *cfg_, configPath_); !st) {
    if (sync::IsTerminalAuthError(st.error())) disable();
    else log_->Progress("Token refresh error: " + st.error().message());
    return;
  }
  auto res = client_->Sync(ctx);
  if (!res) {
    // Only a 401 earns a retry; any other sync error ends the pass until the next tick.
    if (!base::Is(res.error(), sync::ErrUnauthorized)) {
      log_->Progress(label + " sync error: " + res.error().message());
      return;
    }
    // A non-terminal failure of the forced refresh is logged, but the retry still runs with
    // whatever token the client holds.
    if (auto st = client_->ForceTokenRefresh(ctx, *cfg_, configPath_); !st) {
      if (sync::IsTerminalAuthError(st.error())) {
        disable();
        return;
      }
      log_->Progress("Token refresh error: " + st.error().message());
    }
    // This second attempt is not retried again, so a pass costs at most two Sync calls and one
    // forced refresh.
    res = client_->Sync(ctx);
    if (!res) {
      log_->Progress(label + " sync error after token refresh: " + res.error().message());
      return;
    }
  }
  // Counters move only on passes that sent data, so "syncs" counts productive passes, not ticks.
  // For example, a first pass of 1 trace logs totals 1 and 0 with syncs 1, and a following empty
  // pass leaves all three as they are.
  if (res->SyncedTraces > 0 || res->SyncedEvents > 0) {
    ++passes_;
    totalTraces_ += res->SyncedTraces;
    totalEvents_ += res->SyncedEvents;
    log_->Progress(fmt::format("Synced {} traces, {} events to hub (total: {} traces, {} events, syncs: {})",
                               res->SyncedTraces, res->SyncedEvents, totalTraces_, totalEvents_, passes_));
  } else {
    log_->Progress(label + " sync: no new data");
  }
}

void HubSyncLoop::HeartbeatStep(const base::Context& ctx) {
  if (disabled_) return;
  // Unlike SyncPass, a non-terminal refresh error is dropped here without a log line.
  if (auto st = client_->EnsureValidToken(ctx, *cfg_, configPath_); !st) {
    if (sync::IsTerminalAuthError(st.error())) disable();
    return;
  }
  auto hb = client_->Heartbeat(ctx);
  if (!hb) {
    if (!base::Is(hb.error(), sync::ErrUnauthorized)) {
      log_->Progress("Hub heartbeat error: " + hb.error().message());
      return;
    }
    if (auto st = client_->ForceTokenRefresh(ctx, *cfg_, configPath_); !st) {
      if (sync::IsTerminalAuthError(st.error())) {
        disable();
        return;
      }
      log_->Progress("Token refresh error: " + st.error().message());
    }
    hb = client_->Heartbeat(ctx);
    if (!hb) {
      log_->Progress("Hub heartbeat error after token refresh: " + hb.error().message());
      return;
    }
  }
  // The catalog report runs only after a successful heartbeat. A true result means a changed
  // catalog was sent, false means nothing to send, and an error only warns.
  auto reported = client_->ReportToolCatalogIfChanged(ctx);
  if (!reported) log_->Warning("Hub tool catalog report error: " + reported.error().message());
  else if (*reported) log_->Progress("Reported tool catalog to hub");
}

void HubSyncLoop::Run(const base::Context& ctx, base::Duration interval) {
  base::Duration hbPeriod = HeartbeatPeriod(interval);
  // The guardrail configuration is fetched once, before the first wait; its outcome is not checked
  // here.
  client_->FetchAndApplyGuardrailConfig(ctx);
  auto start = base::Context::Clock::now();
  // Both timers count from the same start, so the first sync comes one interval in and the first
  // heartbeat one hbPeriod in.
  auto nextSync = start + interval;
  auto nextBeat = start + hbPeriod;
  while (true) {
    // The loop waits for whichever timer is due first. A true return from WaitUntil, taken as the
    // context ending, leaves the loop.
    auto next = std::min(nextSync, nextBeat);
    if (ctx.WaitUntil(next)) break;
    auto now = base::Context::Clock::now();
    // When both timers are due, only the sync runs this round; the overdue heartbeat is handled on
    // a later iteration.
    if (now >= nextSync) {
      // Afterwards nextSync steps in whole intervals past the current time, so ticks missed during
      // a slow pass are dropped, not run back to back. With a 60 s interval, a tick due at 60 s
      // whose pass ends at 185 s moves nextSync through 120 and 180 to 240.
      SyncPass("Hub", ctx);
      while (nextSync <= base::Context::Clock::now()) nextSync += interval;
    } else if (now >= nextBeat) {
      // nextBeat is moved past the current time the same way, in steps of hbPeriod.
      HeartbeatStep(ctx);
      while (nextBeat <= base::Context::Clock::now()) nextBeat += hbPeriod;
    }
  }
  log_->Progress("Shutdown: performing final sync...");
  // ctx has already ended, so the final pass gets a fresh background context with a 3 s limit;
  // cancel releases it afterwards.
  auto [final_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  SyncPass("Final", final_ctx);
  cancel();
}

namespace {

// Falls back to 60 s for empty text, a parse error or a non-positive value. The last two log
// `what` followed by the reason; empty text logs nothing.
base::Duration parseInterval(const std::string& text, const std::string& what, SyncLog& log) {
  base::Duration d = std::chrono::seconds(60);
  if (text.empty()) return d;
  auto parsed = base::ParseDuration(text);
  if (!parsed) {
    log.Progress(what + parsed.error().message());
    return d;
  }
  // Timers need a positive period.
  if (parsed->count() <= 0) {
    log.Progress(what + "duration must be positive: " + text);
    return d;
  }
  return *parsed;
}

// Tool catalogue and connector summaries come from the aggregator when it
// offers them.
class AggregatorProviders : public sync::ToolCatalogProvider, public sync::UpstreamServersProvider {
 public:
  explicit AggregatorProviders(std::shared_ptr<GatewayAggregator> a) : a_(std::move(a)) {}
  sync::ToolCatalogReport ToolCatalogSnapshot(const base::Context& ctx) override {
    // dynamic_cast checks at run time whether the aggregator implements the interface. When it
    // doesn't, an empty report is returned rather than an error; UpstreamSummary below does the
    // same.
    auto* p = dynamic_cast<sync::ToolCatalogProvider*>(a_.get());
    return p ? p->ToolCatalogSnapshot(ctx) : sync::ToolCatalogReport{};
  }
  std::vector<::orvik::sync::UpstreamSummary> UpstreamSummary() override {
    auto* p = dynamic_cast<sync::UpstreamServersProvider*>(a_.get());
    return p ? p->UpstreamSummary() : std::vector<::orvik::sync::UpstreamSummary>{};
  }

 private:
  std::shared_ptr<GatewayAggregator> a_;
};

}  // namespace

std::function<base::Time()> SettledHorizon(std::shared_ptr<pipeline::Pipeline> pipe,
                                           std::shared_ptr<storage::sqlite::Store> store, base::Context gateway) {
  return [pipe = std::move(pipe), store = std::move(store), gateway = std::move(gateway)] {
    // Read before the flush: a call that ended before this point has
    // queued its trace, which the flush then sees stored; one still running
    // holds the horizon at its start.
    std::optional<base::Time> oldest = pipe ? pipe->OldestInFlight() : std::nullopt;
    const base::Time now = base::Now();
    if (store) store->FlushWrites();
    // With now at 12:00:00 and the oldest call begun at 11:55, min(11:55, 11:59:59) gives 11:55,
    // and the max with 11:45 keeps it. Had the call begun at 10:00, the max raises the result to
    // 11:45.
    const base::Time settled = now - kSyncSettleMargin;
    // The last pass at shutdown, with no call running, may send everything.
    if (!oldest) return gateway.Done() ? now : settled;
    // A call that hangs holds the uploads back by kSyncHoldLimit at most.
    return std::max(std::min(*oldest, settled), now - kSyncHoldLimit);
  };
}

void StartHubSyncWorkers(WorkerEnv& env, const std::function<void(std::string, WorkerBody)>& launch,
                         std::function<std::shared_ptr<engine::OPAEvaluator>()> opa) {
  // Without a store or a configuration, no worker starts and nothing is logged.
  if (!env.store || !env.config) return;
  // The worker's own copy: management tools change the start command's
  // value while the gateway runs, and only the token fields change here.
  auto cfg = std::make_shared<config::Config>(*env.config);
  std::string token = cfg->Hub.GetAuthToken();
  // Only the token's length is logged.
  env.sync->Progress(fmt::format("Hub sync starting: hub={}, gateway={}, token_len={}", cfg->Hub.URL,
                                 cfg->Hub.GatewayID, token.size()));
  auto client = std::make_shared<sync::Client>(cfg->Hub.URL, cfg->Hub.GatewayID, token, base::Duration(0), env.store);
  // The same store also serves the client as its checkpoint store, its configuration-version store
  // and its guardrail-configuration applier.
  client->SetCheckpointStore(env.store);
  client->SetConfigVersionStore(env.store);
  client->SetGuardrailConfigApplier(env.store);
  client->SetVersion(env.version);
  if (!cfg->Hub.DeviceEmail.empty()) client->SetDeviceIdentity(cfg->Hub.DeviceEmail, "");
  if (env.aggregator) {
    // One AggregatorProviders object serves as both providers.
    auto providers = std::make_shared<AggregatorProviders>(env.aggregator);
    client->SetUpstreamServersProvider(providers);
    client->SetToolCatalogProvider(providers);
  }
  if (auto health = driftConfigHealthProvider()) client->SetConfigHealthProvider(health);
  client->SetSettledHorizon(SettledHorizon(env.pipeline, env.store, env.gateway_ctx));
  client->EnableGuardrailSync();
  // opa is captured by value; a null function or a null evaluator skips the reload.
  client->SetOnConfigUpdated([opa](const base::Context& ctx) {
    if (!opa) return;
    if (auto e = opa()) e->Reload(ctx);
  });

  base::Duration interval = parseInterval(cfg->Hub.SyncInterval, "Invalid sync interval, using default: ", *env.sync);
  env.sync->Progress("Hub sync enabled (interval: " + base::FormatDuration(interval) + ")");
  // The loop and the uploader share this client and configuration copy, so both refresh against
  // the same token fields.
  auto loop = std::make_shared<HubSyncLoop>(client, cfg, env.config_path, env.sync);
  // The lambda holds the loop's shared_ptr, keeping it alive after this function returns; it runs
  // on the gateway context.
  launch("hub-sync", [loop, interval](WorkerEnv& e) { loop->Run(e.gateway_ctx, interval); });

  base::Duration ship = parseInterval(cfg->Hub.LogShipping.Interval, "Invalid log shipping interval, using default: ",
                                      *env.sync);
  auto uploader = std::make_shared<tokenRefreshingUploader>(client, cfg, env.config_path);
  // The shipper reads logs under state_dir and stops on any error that isTerminalLogShippingError
  // accepts.
  auto shipper = logshipper::New(env.state_dir + "/logs", ship, uploader, env.store,
                                 [](const base::Error& err) { return isTerminalLogShippingError(err); });
  launch("log-shipper", [shipper](WorkerEnv& e) { shipper->Run(e.gateway_ctx); });
}

}  // namespace orvik::cli::commands
