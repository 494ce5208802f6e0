// The gateway's two agent-file workers: the drift watcher (its
// construction, the admission it asks, and the callbacks that record,
// hot-load, end bypasses and tell connected agents), and the one-shot
// repointing of agents' gateway entries at the managed runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/clients/drift.h"
#include "src/clients/rewrite_orvik.h"
#include "src/modes/cli/commands/start.h"

namespace orvik::sync {
class ConfigHealthProvider;
}

namespace orvik::cli::commands {

// installClientWorkerHooks fills buildDriftWatcher and
// rewriteOrvikCommandPathForManagedRuntime.
void installClientWorkerHooks(StartHooks& hooks);

// activeDriftWatcher is the watcher buildDriftWatcher made in this gateway
// process, for the Hub heartbeat's configuration health (its
// GetConfigHealth); null when none was built (enforcement off). It is set
// before the Hub sync starts.
std::shared_ptr<clients::DriftWatcher> activeDriftWatcher();

// driftConfigHealthProvider is the Hub heartbeat's configuration-health
// source over activeDriftWatcher, or null when no watcher runs.
std::shared_ptr<sync::ConfigHealthProvider> driftConfigHealthProvider();

// onDriftRemediation is the watcher's remediation callback: the audit
// event, the sync.log lines, the hot load of a migrated connector, ending
// the agent's own copy of it (only once the gateway serves it, in every
// mode) and the notice to connected agents.
void onDriftRemediation(WorkerEnv env, bool enforce_all, const clients::RemediationEvent& e);

// driftScanInterval is scan_interval as a duration: 60 s when empty, not a
// duration (with a warning), zero or negative.
base::Duration driftScanInterval(const std::string& text);

// `buildDriftRemediationMessage` is the text sent to connected agents about
// one successful remediation.
std::string buildDriftRemediationMessage(bool is_remote, bool hot_load_ok, bool enforce_all, bool bypass_terminated,
                                         const clients::RemediationEvent& e);

// driftLine is the sync.log line of one drift event.
std::string driftLine(const clients::DriftEvent& e);

// `managedRuntimeRewriteTarget` is the managed runtime path when migration
// is on, the path is known and the running executable is that runtime.
std::pair<std::string, bool> managedRuntimeRewriteTarget(const config::Config& cfg, const std::string& running,
                                                         const std::string& managed);
// `managedRuntimeRewriteErrors` is one line per result with an error.
std::vector<std::string> managedRuntimeRewriteErrors(const std::vector<clients::RewriteClientResult>& results);
// `writeManagedRuntimeSyncLog` appends one line to sync.log, opening and
// closing the file itself.
void writeManagedRuntimeSyncLog(const std::string& message);
// `rewriteOrvikCommandPathForManagedRuntime` is the worker's body.
void rewriteOrvikCommandPathForManagedRuntime(const base::Context& ctx, const config::Config& cfg);

}  // namespace orvik::cli::commands
