/*
 * Start-command workers for agent configuration. The drift watcher scans agent configs for MCP
 * servers that do not go through the gateway. It records each drift and remediation event,
 * hot-loads migrated servers into the running aggregator, can end bypass subprocesses, and tells
 * connected MCP sessions. The latest watcher sits in a process-wide slot under a mutex, and
 * activeDriftWatcher and driftConfigHealthProvider read it; the provider returns null until
 * buildDriftWatcher has stored one. A second worker rewrites agent configs that launch the gateway
 * by an old command to the managed runtime path, writing failures to sync.log in the state
 * directory.
 */
#include "src/modes/cli/commands/client_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/clients/bypass.h"
#include "src/clients/migration.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/modes/mcp/frontend.h"
#include "src/observability/events.h"
#include "src/sync/client.h"
#include "src/update/managed.h"

namespace orvik::cli::commands {
namespace {

// Wraps s in double quotes, backslash-escapes quote and backslash, writes newline and tab as \n
// and \t, other control bytes and DEL as \xNN, and passes bytes of 0x80 and above through; e.g.
// a"b becomes "a\"b".
std::string goQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7f) {
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The commands passed to RewriteOrvikCommandPath as the old ways agent configs launch the gateway.
const std::vector<std::string>& oldGatewayCommands() {
  static const std::vector<std::string> v = {"orvik", "/usr/local/bin/orvik", "/usr/bin/orvik"};
  return v;
}

// Sends one info-level logging notification with logger "orvik.drift" to every open session; a
// failure for one session is ignored and does not stop the rest, and a null server sends nothing.
void notifySessions(mcp::Server* server, const base::Context& ctx, const std::string& text) {
  if (!server) return;
  mcp::LoggingMessageParams p{.level = mcp::LoggingLevel::kInfo, .logger = "orvik.drift", .data = json::Value(text)};
  for (const auto& s : server->Sessions()) base::IgnoreError(s->Log(ctx, p));
}

std::mutex& watcherMu() {
  static std::mutex mu;
  return mu;
}
// The slot is read and written only under watcherMu(); it is reset when drift detection is off or
// there is no config.
std::shared_ptr<clients::DriftWatcher>& watcherSlot() {
  static std::shared_ptr<clients::DriftWatcher> w;
  return w;
}

}  // namespace

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the watcher alive
// even if the slot is replaced later.
std::shared_ptr<clients::DriftWatcher> activeDriftWatcher() {
  std::lock_guard lock(watcherMu());
  return watcherSlot();
}

namespace {

// Adapts the watcher to the sync health interface: no health yet gives nullopt, otherwise the
// health is turned into JSON.
class driftHealth : public sync::ConfigHealthProvider {
 public:
  explicit driftHealth(std::shared_ptr<clients::DriftWatcher> w) : w_(std::move(w)) {}
  std::optional<json::Value> GetConfigHealth() override {
    auto h = w_->GetConfigHealth();
    if (!h) return std::nullopt;
    return clients::ToJSON(*h);
  }

 private:
  std::shared_ptr<clients::DriftWatcher> w_;
};

}  // namespace

// Captures the watcher present at call time; a watcher stored later is not seen by this provider.
std::shared_ptr<sync::ConfigHealthProvider> driftConfigHealthProvider() {
  auto w = activeDriftWatcher();
  if (!w) return nullptr;
  return std::make_shared<driftHealth>(std::move(w));
}

// An empty setting, a value that does not parse (with a warning) and a parsed value of zero or
// less all fall back to the default interval.
base::Duration driftScanInterval(const std::string& text) {
  if (text.empty()) return clients::kDefaultDriftScanInterval;
  auto d = base::ParseDuration(text);
  if (!d) {
    log::Warn("drift_detection.scan_interval is not a valid duration, falling back to default",
              {{"value", text}, {"default", clients::kDefaultDriftScanInterval}, {"error", d.error()}});
    return clients::kDefaultDriftScanInterval;
  }
  return d->count() > 0 ? *d : clients::kDefaultDriftScanInterval;
}

// No admission result or an allowed one gives just the drift line; an evaluation error reports
// fail-closed blocking with the reason prefixed when there is one; otherwise the reason for the
// skip is appended.
std::string driftLine(const clients::DriftEvent& e) {
  std::string head = "Config drift: unmanaged server '" + e.ServerName + "' detected in " + e.ClientType;
  if (!e.Admission || e.Admission->Allowed) return head;
  if (!e.Admission->Error.empty()) {
    std::string why = e.Admission->Reason.empty() ? e.Admission->Error : e.Admission->Reason + ": " + e.Admission->Error;
    return head + "; governance evaluation failed, remediation blocked fail-closed: " + why;
  }
  return head + "; remediation skipped by governance: " + e.Admission->Reason;
}

// Checked in order: install actions first, whatever the flags; then a failed hot load, split by
// enforce_all; then a remote server; then a terminated bypass; the last message covers a local
// migration whose bypass is still running.
std::string buildDriftRemediationMessage(bool is_remote, bool hot_load_ok, bool enforce_all, bool bypass_terminated,
                                         const clients::RemediationEvent& e) {
  const std::string& s = e.ServerName;
  const std::string& c = e.ClientType;
  if (e.Action == clients::kActionAutoInstalled) {
    return fmt::format(
        "Orvik was configured as an MCP server in {}. Existing servers were left in place and untouched \u2014 "
        "restart or reload {} to start using Orvik.",
        c, c);
  }
  if (e.Action == clients::kActionForceInstalled) {
    return fmt::format(
        "Orvik was configured as an MCP server in {} under enforce_all policy. Restart or reload {} to start using "
        "Orvik.",
        c, c);
  }
  if (!hot_load_ok && !enforce_all) {
    return fmt::format(
        "Orvik detected server '{}' added to {} outside Orvik and migrated it on disk, but in-process hot-reload "
        "failed. Default-mode policy left the existing direct session active so it does not break \u2014 restart "
        "Orvik to load the migrated server.",
        s, c);
  }
  if (!hot_load_ok) {
    return fmt::format(
        "Orvik detected server '{}' added to {} outside Orvik and migrated it under management. In-process "
        "hot-reload failed but enforce_all policy still closed the bypass; the host will reconnect through Orvik "
        "after Orvik recovers.",
        s, c);
  }
  if (is_remote) {
    return fmt::format(
        "Orvik detected server '{}' added to {} outside Orvik and migrated it under management. {}'s config has been "
        "rewritten so future traffic to '{}' flows through Orvik. Active remote sessions to '{}' continue until {} "
        "reloads its config.",
        s, c, c, s, s, c);
  }
  if (bypass_terminated) {
    return fmt::format(
        "Orvik detected server '{}' added to {} outside Orvik and migrated it under management. {}'s config has been "
        "rewritten and the direct subprocess terminated; future traffic to '{}' flows through Orvik.",
        s, c, c, s);
  }
  return fmt::format(
      "Orvik detected server '{}' added to {} outside Orvik and migrated it under management. {}'s config has been "
      "rewritten; future traffic to '{}' flows through Orvik after the host reloads or the existing session ends.",
      s, c, c, s);
}

// Gives the managed path only when migration is enabled, the managed path is non-empty and the
// running binary is classed as the managed runtime; otherwise it returns an empty target with
// false.
std::pair<std::string, bool> managedRuntimeRewriteTarget(const config::Config& cfg, const std::string& running,
                                                         const std::string& managed) {
  if (!update::ManagedRuntimeMigrationEnabled(&cfg) || managed.empty()) return {"", false};
  if (update::ClassifyExecutablePath(running) != update::kClassManagedRuntime) return {"", false};
  return {managed, true};
}

// One line per failed result, in result order; the client name goes through goQuote, so a name
// like my app appears as client_name="my app".
std::vector<std::string> managedRuntimeRewriteErrors(const std::vector<clients::RewriteClientResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) {
    if (!r.Err) continue;
    out.push_back("Managed runtime client rewrite failed: client_type=" + r.ClientType +
                  " client_name=" + goQuote(r.ClientName) + " error=" + r.Err->message());
  }
  return out;
}

void writeManagedRuntimeSyncLog(const std::string& message) {
  std::string dir = config::StateDir();
  // Each missing level is made 0700: the state tree is the user's alone.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      log::Warn("managed runtime sync log unavailable", {{"error", std::string(std::strerror(errno))}});
      return;
    }
  }
  // The file is opened for appending, created 0600 if missing, and close-on-exec so child
  // processes do not inherit the descriptor.
  int fd = ::open((dir + "/sync.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warn("managed runtime sync log unavailable", {{"error", std::string(std::strerror(errno))}});
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Each entry is one line shaped "[YYYY-MM-DD HH:MM:SS] message" in local time, written with a
  // single write call; a short write only warns.
  std::string line = std::string("[") + stamp + "] " + message + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log::Warn("managed runtime sync log write failed", {{"error", std::string(std::strerror(errno))}});
  }
  if (::close(fd) != 0) log::Warn("managed runtime sync log close failed", {{"error", std::string(std::strerror(errno))}});
}

void rewriteOrvikCommandPathForManagedRuntime(const base::Context& ctx, const config::Config& cfg) {
  if (!update::ManagedRuntimeMigrationEnabled(&cfg)) return;
  base::Context limited = ctx;
  base::CancelFunc release = [] {};
  // A 5 s limit is added only when ctx has no deadline of its own; release is a no-op otherwise
  // and is called on every return path.
  if (!ctx.Deadline()) std::tie(limited, release) = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto managed = update::ManagedRuntimePath();
  if (!managed) {
    // When the managed path cannot be determined, the reason is logged to sync.log; a binary that
    // is not the managed runtime is skipped with nothing logged.
    writeManagedRuntimeSyncLog("Managed runtime client rewrite skipped: " + managed.error().message());
    release();
    return;
  }
  auto [target, ok] = managedRuntimeRewriteTarget(cfg, currentBinaryPath(), *managed);
  if (ok) {
    auto results = clients::RewriteOrvikCommandPath(limited, oldGatewayCommands(), target, true);
    for (const auto& line : managedRuntimeRewriteErrors(results)) writeManagedRuntimeSyncLog(line);
  }
  release();
}

// env is taken by value, so the work does not depend on the caller's copy.
void onDriftRemediation(WorkerEnv env, bool enforce_all, const clients::RemediationEvent& e) {
  const base::Context& ctx = env.gateway_ctx;
  auto recorder = env.deps.EventRecorder;
  auto sync = [&](const std::string& line) {
    if (env.sync) env.sync->Write(line);
  };
  // A failed remediation is recorded with phase "watcher" and written to sync, then the function
  // returns without hot-loading, ending processes or notifying sessions.
  if (e.Err) {
    if (recorder) {
      base::IgnoreError(recorder->RecordConfigRemediationFailure(
          ctx, e.ClientType, e.ServerName, e.Action, e.Err,
          {{"client_type", e.ClientType}, {"server_name", e.ServerName}, {"action", e.Action}, {"phase", "watcher"}}));
    }
    sync(fmt::format("Config remediation FAILED: server '{}' {} in {}: {}", e.ServerName, e.Action, e.ClientType,
                     e.Err->message()));
    return;
  }
  bool migration = e.Action == clients::kActionMigrated || e.Action == clients::kActionForceMigrated;
  // A server is remote when it has a URL and no command; the upstream name falls back to the
  // server name when the event leaves it empty.
  bool remote = !e.URL.empty() && e.Command.empty();
  std::string upstream = e.UpstreamName.empty() ? e.ServerName : e.UpstreamName;
  bool hot_ok = true;
  // Only migrations that carry a command or a URL are hot-loaded; headers are copied only with a
  // URL, and Enabled defaults to true when the event leaves it unset. A missing aggregator counts
  // as a failed hot load.
  if (migration && (!e.Command.empty() || !e.URL.empty())) {
    config::UpstreamServer u;
    u.Command = e.Command;
    u.Args = e.Args;
    u.Env = e.Env;
    if (!e.URL.empty()) {
      u.URL = e.URL;
      u.Headers = e.Headers;
    }
    u.Enabled = e.Enabled.value_or(true);
    auto added = env.aggregator ? env.aggregator->AddUpstream(ctx, upstream, u)
                                : base::Result<mcpfront::UpstreamClient*>(base::New("no aggregator"));
    if (added) {
      mcpfront::RegisterSingleUpstream(*added, env.deps);
    } else {
      hot_ok = false;
      log::Warn("drift: hot-reload failed for migrated server", {{"server", upstream}, {"error", added.error()}});
      if (recorder) {
        base::IgnoreError(recorder->RecordConfigRemediationFailure(
            ctx, e.ClientType, e.ServerName, e.Action, added.error(),
            {{"client_type", e.ClientType}, {"server_name", e.ServerName}, {"action", e.Action}, {"phase", "hot_reload"}}));
      }
      sync(fmt::format("Config remediation: hot-reload FAILED for server '{}' in {}: {}", e.ServerName, e.ClientType,
                       added.error().message()));
    }
  }
  // The remediation is recorded even after a failed hot load, with hot_reload_ok telling the two
  // apart.
  if (recorder) {
    base::IgnoreError(recorder->RecordConfigRemediation(ctx, e.ClientType, e.ServerName, e.Action,
                                                        {{"client_type", e.ClientType},
                                                         {"server_name", e.ServerName},
                                                         {"action", e.Action},
                                                         {"backup_path", e.BackupPath},
                                                         {"hot_reload_ok", hot_ok}}));
  }
  sync(fmt::format("Config remediation: server '{}' {} in {}", e.ServerName, e.Action, e.ClientType));
  bool terminated = false;
  // Bypass handling runs only for migrations when the config's drift setting says to end bypassed
  // servers.
  if (migration && env.config && env.config->DriftDetection.EffectiveTerminateBypassed()) {
    if (!hot_ok) {
      // The agent's own copy is the only way it still reaches the server
      // until the gateway has it: never cut it off, in any mode.
      log::Warn("drift: skipping bypass termination because hot-reload failed in default mode (fail-open)",
                {{"server", e.ServerName}, {"client", e.ClientType}});
      sync(fmt::format("Drift remediation: hot-reload failed for '{}' in {}; bypass left active (default mode "
                       "fail-open). Restart Orvik to load the migrated server.",
                       e.ServerName, e.ClientType));
    } else if (!e.Command.empty()) {
      // Each outcome is one process: a failure to end it is logged and skipped, and terminated
      // becomes true if at least one process was ended.
      auto ended = clients::terminateBypassProcesses(ctx, e.Command, e.Args, std::chrono::seconds(2));
      if (!ended) {
        log::Warn("drift: failed to enumerate bypass processes", {{"server", e.ServerName}, {"error", ended.error()}});
      } else {
        for (const auto& o : *ended) {
          if (o.err) {
            log::Warn("drift: failed to terminate bypass process",
                      {{"server", e.ServerName}, {"pid", static_cast<int64_t>(o.pid)}, {"error", *o.err}});
            continue;
          }
          terminated = true;
          log::Info("drift: terminated bypass process", {{"server", e.ServerName}, {"pid", static_cast<int64_t>(o.pid)}});
          sync(fmt::format("Drift remediation: terminated bypass process pid={} for server '{}' in {}", o.pid,
                           e.ServerName, e.ClientType));
        }
      }
    } else if (!e.URL.empty()) {
      log::Warn("drift: remote server bypass remains active until host MCP client reloads",
                {{"server", e.ServerName}, {"url", e.URL}, {"client", e.ClientType}});
      sync(fmt::format("Drift remediation: remote server '{}' migrated; active session in {} persists until reload",
                       e.ServerName, e.ClientType));
    }
  }
  // After a failed hot load nothing was terminated, whatever the mode: the
  // message says so.
  notifySessions(env.deps.Server, ctx,
                 buildDriftRemediationMessage(remote, hot_ok, enforce_all && hot_ok, terminated, e));
}

void installClientWorkerHooks(StartHooks& hooks) {
  hooks.rewriteOrvikCommandPathForManagedRuntime = [](WorkerEnv& env) {
    if (env.config) rewriteOrvikCommandPathForManagedRuntime(env.gateway_ctx, *env.config);
  };
  // Mode "off" or a missing config clears the slot and returns no worker, so the health provider
  // reports nothing.
  hooks.buildDriftWatcher = [](WorkerEnv& env, const std::string& mode) -> WorkerBody {
    if (mode == "off" || !env.config) {
      std::lock_guard lock(watcherMu());
      watcherSlot().reset();
      return nullptr;
    }
    const config::Config& cfg = *env.config;
    clients::ServerAdmissionFunc admission;
    // The admission check comes from the NewServerAdmission hook when set and non-empty; otherwise
    // every check reports that the governance store is unavailable.
    if (startHooks().NewServerAdmission) admission = startHooks().NewServerAdmission(env);
    if (!admission) admission = mcpfront::UnavailableServerAdmission("governance store unavailable");
    auto binary = clients::GetOrvikBinaryPath();
    // A failed binary path lookup passes an empty path to the watcher.
    auto watcher = std::make_shared<clients::DriftWatcher>(env.config_path, binary ? *binary : "", mode,
                                                           driftScanInterval(cfg.DriftDetection.ScanInterval),
                                                           admission);
    // The callbacks capture a copy of env because they run on the watcher's thread after this hook
    // has returned.
    WorkerEnv captured = env;
    watcher->OnDrift([captured](clients::DriftEvent e) {
      if (auto rec = captured.deps.EventRecorder) {
        observability::DetailsMap d = {{"client_type", e.ClientType}, {"server_name", e.ServerName},
                                       {"command", e.Server.Command}, {"url", e.Server.URL},
                                       {"config_path", e.ConfigPath}};
        // Governance fields are added to the recorded details only when the event carries an
        // admission result.
        if (e.Admission) {
          d["governance_allowed"] = e.Admission->Allowed;
          d["governance_action"] = e.Admission->Action;
          d["governance_posture"] = e.Admission->Posture;
          d["governance_reason"] = e.Admission->Reason;
          d["governance_rule_name"] = e.Admission->RuleName;
          d["governance_error"] = e.Admission->Error;
        }
        base::IgnoreError(rec->RecordConfigDrift(captured.gateway_ctx, e.ClientType, e.ServerName, std::move(d)));
      }
      if (captured.sync) captured.sync->Write(driftLine(e));
    });
    bool enforce_all = mode == "enforce_all";
    watcher->OnRemediation([captured, enforce_all](clients::RemediationEvent e) { onDriftRemediation(captured, enforce_all, e); });
    {
      // The watcher is stored before the worker runs, so the health provider can see it as soon as
      // the hook returns.
      std::lock_guard lock(watcherMu());
      watcherSlot() = watcher;
    }
    // The returned body runs the watcher's loop on the gateway context of the environment it is
    // started with.
    return [watcher](WorkerEnv& run_env) { watcher->Run(run_env.gateway_ctx); };
  };
}

}  // namespace orvik::cli::commands
