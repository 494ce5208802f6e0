// `orvik start`: the gateway. `runStart` holds its whole life: start-up
// (configuration, store, logs, pipeline, aggregator, agent-facing server,
// mirror, banner, signal handler, workers), serving MCP over stdio, and the
// orderly shutdown. Stdout carries only the MCP stream.
//
// Unlike a strict "connect, then serve" order, serving begins before the
// connectors are contacted, so the agent's initialize is answered at once;
// the mirrored tools follow with list-changed notifications. The signal
// handler is in place before any connector process starts, and every way
// out (agent disconnect, SIGINT, SIGTERM, a fault) stops the aggregator, so
// no connector process outlives the gateway.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "lib/log/log.h"
#include "lib/mcp/protocol.h"
#include "src/modes/cli/commands/crash_log.h"
#include "src/modes/cli/commands/gateway_aggregator.h"
#include "src/modes/mcp/dependencies.h"

namespace orvik::config {
struct Config;
}
namespace orvik::storage::sqlite {
class Store;
}

namespace orvik::cli::commands {

// StartCmd builds the `start` command.
std::unique_ptr<cmdline::Command> StartCmd(std::string version, bool signin_required);

// StartOptions are what runStart takes. in_fd/out_fd carry MCP (stdin and
// stdout unless a test says otherwise).
struct StartOptions {
  std::string config_flag;
  std::string version = "dev";
  bool local_guardrails = false;
  bool verbose = false;
  bool signin_required = false;
  int in_fd = 0;
  int out_fd = 1;
};

// runStart runs the gateway and returns the process exit code.
int runStart(const StartOptions& opts);

// isGracefulShutdownError: the end of serving that is not a failure (end
// of input, a closed or broken pipe, a closed connection, "server is
// closing: EOF").
bool isGracefulShutdownError(const std::optional<base::Error>& err);

// serverInstructions is the agent-facing server's instructions; with no
// enabled connector it gains a paragraph about migrating servers.
std::string serverInstructions(int enabled_connectors);
// serverIcons are the gateway's two icons (light and dark theme).
std::vector<mcp::Icon> serverIcons();
// kServerTitle and kWebsiteURL complete the server's identity.
inline constexpr const char* kServerTitle = "Orvik Security Proxy";
inline constexpr const char* kWebsiteURL = "https://orvik.dev";

// LogWriters are the app and service sinks and what to close at the end.
struct LogWriters {
  std::shared_ptr<log::Sink> app;
  std::shared_ptr<log::Sink> service;
  std::vector<std::function<void()>> closers;
};
// setupLogWriters makes the rotating writers of the streams "app" and
// "service" in <state>/logs (both copied to stderr when verbose).
LogWriters setupLogWriters(const std::string& state_dir, bool verbose);

// hubSyncBlockers lists what prevents the Hub sync, in order.
std::vector<std::string> hubSyncBlockers(const config::Config& cfg);

// AutoLinkDone is closed (cancelled) when the background Hub step has
// ended.
using AutoLinkDone = base::Context;
AutoLinkDone beginStartAutoLinkOrSeed(const config::Config& cfg, const std::string& path, const std::string& version,
                                      bool verbose);

// pendingUpdateState is what the update checker found; read and written
// under mu.
struct pendingUpdateState {
  struct CheckResult {
    std::string CurrentVersion;
    std::string LatestVersion;
    bool UpdateAvailable = false;
  };
  std::mutex mu;
  std::optional<CheckResult> result;
  std::string binaryPath;
};

// SyncLog is sync.log of one run with its three reporters.
class SyncLog {
 public:
  // Open empties (or creates, 0644) the file; on failure it warns and the
  // reporters keep printing without writing.
  static std::shared_ptr<SyncLog> Open(const std::string& path, bool verbose);
  // Write appends "[YYYY-MM-DD HH:MM:SS] msg\n" in one write.
  void Write(const std::string& msg);
  // Progress prints msg faint on stderr when verbose, then writes it.
  void Progress(const std::string& msg);
  // Warning prints msg in the warning style on stderr, then writes it.
  void Warning(const std::string& msg);
  // Close closes the file; false when closing failed (warned).
  void Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool verbose_ = false;
};

// removeDownloadedUpdateBinary deletes a downloaded executable; a failure
// other than "already gone" goes to sync.log.
void removeDownloadedUpdateBinary(const std::string& path, SyncLog* sync);
// currentBinaryPath is this executable's path, links resolved.
std::string currentBinaryPath();

// WorkerEnv is what the background workers receive.
struct WorkerEnv {
  base::Context gateway_ctx = base::Context::Background();
  std::string version;
  std::shared_ptr<config::Config> config;
  std::string config_path;
  std::string state_dir;
  std::shared_ptr<GatewayAggregator> aggregator;
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<pendingUpdateState> pending_update;
  std::shared_ptr<SyncLog> sync;
  AutoLinkDone auto_link_done = base::Context::Background();
  mcpfront::Dependencies deps;
  bool verbose = false;
};

using WorkerBody = std::function<void(WorkerEnv& env)>;

// StartHooks are the services of subsystems that join `start` later. Every
// hook has a harmless default (nothing happens, nothing is launched), so a
// gateway without them serves connectors end to end.
struct StartHooks {
  // Self-update.
  std::function<void(const base::Context&, const config::Config&, const std::string& trigger)>
      maybeRefreshLegacySystemInstall;
  std::function<bool(const config::Config&)> ManagedRuntimeMigrationEnabled;
  std::function<bool(const config::Config&)> ShouldApplyManagedUpdate;
  std::function<base::Status(const base::Context&, const std::string& downloaded, const std::string& expected_version)>
      ApplyDownloadedManaged;
  std::function<base::Status(const std::string& target, const std::string& downloaded)> replaceBinary;
  // Hub account: the background step's three functions.
  std::function<void(const config::Config&, const std::string& path, const std::string& version, bool verbose)>
      autoLoginAndLink;
  std::function<void(const config::Config&, const std::string& path, const std::string& version, bool verbose)>
      tryAutoLink;
  std::function<base::Status(const std::string& path)> applyProfileSeedBounded;
  // Guardrail engine: the catalogue (a failure is fatal), the engine's
  // interceptors (with a store), the governance-backed admission function
  // and closing the evaluators at shutdown.
  std::function<base::Status()> LoadGuardrailCatalog;
  std::function<void(WorkerEnv& env, pipeline::Pipeline& p, bool local_guardrails)> AssembleGuardrailEngine;
  std::function<mcpfront::ServerAdmissionFunc(WorkerEnv& env)> NewServerAdmission;
  std::function<void()> CloseEvaluators;
  // Workers, launched under goSafe when set (and their conditions hold).
  WorkerBody runUpdateChecker;                          // "update-checker"
  WorkerBody seedAuthSweep;                             // "seed-auth-sweep"
  WorkerBody rewriteOrvikCommandPathForManagedRuntime;  // "managed-runtime-client-rewrite"
  // buildDriftWatcher returns the watcher's run body, or null for none.
  std::function<WorkerBody(WorkerEnv& env, const std::string& mode)> buildDriftWatcher;  // "drift-watcher"
  // startHubSync launches "hub-sync" and "log-shipper" (through launch).
  std::function<void(WorkerEnv& env, const std::function<void(std::string, WorkerBody)>& launch)> startHubSync;
};

// startHooks are the hooks `start` uses; they begin as DefaultStartHooks.
StartHooks& startHooks();
// DefaultStartHooks fills the guardrail engine's hooks (catalogue, engine
// with a store, governance-backed admission, closing the evaluators).
StartHooks DefaultStartHooks();

}  // namespace orvik::cli::commands
