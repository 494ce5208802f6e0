// The Hub sync worker of `orvik start` and the log shipper's uploader: the
// upload passes, heartbeats and catalogue reports, with the token kept
// fresh and a final short pass at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "src/config/config.h"
#include "src/logshipper/shipper.h"
#include "src/modes/cli/commands/start.h"
#include "src/sync/client.h"

namespace orvik::engine {
class OPAEvaluator;
}

namespace orvik::cli::commands {

// isTerminalLogShippingError: a terminal token failure or a 404 from the
// Hub ends log shipping; a 401 does not.
bool isTerminalLogShippingError(const base::Error& err);

// tokenRefreshingUploader refreshes the Hub token before every upload.
class tokenRefreshingUploader : public logshipper::Uploader {
 public:
  tokenRefreshingUploader(std::shared_ptr<sync::Client> client, std::shared_ptr<config::Config> cfg,
                          std::string config_path)
      : client_(std::move(client)), cfg_(std::move(cfg)), configPath_(std::move(config_path)) {}
  base::Status UploadLogs(const base::Context& ctx, const std::vector<logshipper::UploadFile>& files) override;

 private:
  std::shared_ptr<sync::Client> client_;
  std::shared_ptr<config::Config> cfg_;
  std::string configPath_;
};

// HubSyncLoop is the state of one `hub-sync` task.
class HubSyncLoop {
 public:
  HubSyncLoop(std::shared_ptr<sync::Client> client, std::shared_ptr<config::Config> cfg, std::string config_path,
              std::shared_ptr<SyncLog> log)
      : client_(std::move(client)), cfg_(std::move(cfg)), configPath_(std::move(config_path)), log_(std::move(log)) {}

  // Run is runBackgroundSync: the guardrail fetch, then passes and
  // heartbeats on their timers until ctx ends, then the final pass.
  void Run(const base::Context& ctx, base::Duration interval);
  void SyncPass(const std::string& label, const base::Context& ctx);
  void HeartbeatStep(const base::Context& ctx);
  bool disabled() const { return disabled_; }

 private:
  void disable();

  std::shared_ptr<sync::Client> client_;
  std::shared_ptr<config::Config> cfg_;
  std::string configPath_;
  std::shared_ptr<SyncLog> log_;
  bool disabled_ = false;
  int64_t passes_ = 0, totalTraces_ = 0, totalEvents_ = 0;
};

// HeartbeatPeriod: half the sync interval, at least 30 s.
base::Duration HeartbeatPeriod(base::Duration sync_interval);

// SettledHorizon is the sync client's settled horizon for a gateway: the
// start of its oldest running call, and never later than kSyncSettleMargin
// ago (records stamped outside calls are written within it); at shutdown,
// with nothing running, now. A call running longer than kSyncHoldLimit no
// longer holds it back (its trace may then be passed over, as a call that
// long always was). It first waits until every trace queued so far is
// stored.
inline constexpr base::Duration kSyncSettleMargin = std::chrono::seconds(1);
inline constexpr base::Duration kSyncHoldLimit = std::chrono::minutes(15);
std::function<base::Time()> SettledHorizon(std::shared_ptr<pipeline::Pipeline> pipe,
                                           std::shared_ptr<storage::sqlite::Store> store, base::Context gateway);

// StartHubSyncWorkers is the Hub-sync starter: with a store it builds the
// client over a private copy of the configuration and launches "hub-sync"
// and "log-shipper"; `opa` (may be null) is reloaded after every applied
// guardrail-configuration change.
void StartHubSyncWorkers(WorkerEnv& env, const std::function<void(std::string, WorkerBody)>& launch,
                         std::function<std::shared_ptr<engine::OPAEvaluator>()> opa);

}  // namespace orvik::cli::commands
