// The gateway's update-checker worker and the self-update hooks of `start`.
#include <cstdio>
#include <string>

#include "lib/base/context.h"
#include "src/config/config.h"
#include "src/modes/cli/commands/start.h"
#include "src/modes/cli/commands/update.h"
#include "src/tui/styles/styles.h"
#include "src/update/managed.h"
#include "src/update/update.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

void Faint(const std::string& text) {
  std::string line = styles::FaintStyle.Render(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void CheckOnce(const base::Context& ctx, const std::string& version, pendingUpdateState& state,
               update::Downloader& downloads) {
  auto res = update::Check(ctx, version);
  if (!res) {
    // A check cut short by the gateway's own shutdown is no failure.
    if (!ctx.Done()) Faint("Update check error: " + res.error().message());
    return;
  }
  if (!res->UpdateAvailable) return;
  {
    std::lock_guard lock(state.mu);
    state.result = pendingUpdateState::CheckResult{res->CurrentVersion, res->LatestVersion, res->UpdateAvailable};
  }
  // The downloader hands back the file it already verified when the same
  // version is found again, so a long-lived gateway fetches each release
  // once (and a newer release replaces the older file).
  auto path = downloads.Get(ctx, res->LatestVersion);
  if (!path) {
    if (!ctx.Done()) Faint("Update download error: " + path.error().message());
    return;
  }
  std::lock_guard lock(state.mu);
  state.binaryPath = *path;
}

}  // namespace

UpdateCheckerTiming updateCheckerTiming;

void runUpdateChecker(const base::Context& ctx, const std::string& version, const config::Config& cfg,
                      pendingUpdateState& state) {
  // ParseCheckInterval already turns zero or negative intervals into the
  // default, so the loop below always waits.
  const base::Duration interval = update::ParseCheckInterval(cfg.Update.CheckInterval);
  update::Downloader downloads;
  // The recorded download outlives the worker: shutdown installs it and
  // removes it afterwards.
  struct Keep {
    update::Downloader& d;
    ~Keep() { (void)d.Release(); }
  } keep{downloads};
  if (ctx.WaitFor(updateCheckerTiming.first_delay)) return;
  CheckOnce(ctx, version, state, downloads);
  if (updateCheckerTiming.checked) updateCheckerTiming.checked();
  auto next = base::Context::Clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    CheckOnce(ctx, version, state, downloads);
    if (updateCheckerTiming.checked) updateCheckerTiming.checked();
    next += interval;
    // A check that overran its slot does not cause a burst of catch-up checks.
    if (next < base::Context::Clock::now()) next = base::Context::Clock::now() + interval;
  }
}

void InstallUpdateStartHooks(StartHooks& hooks) {
  hooks.maybeRefreshLegacySystemInstall = [](const base::Context& ctx, const config::Config& cfg,
                                             const std::string& trigger) {
    maybeRefreshLegacySystemInstall(ctx, cfg, trigger);
  };
  hooks.ManagedRuntimeMigrationEnabled = [](const config::Config& cfg) {
    return update::ManagedRuntimeMigrationEnabled(&cfg);
  };
  hooks.ShouldApplyManagedUpdate = [](const config::Config& cfg) { return update::ShouldApplyManagedUpdate(&cfg); };
  hooks.ApplyDownloadedManaged = [](const base::Context& ctx, const std::string& downloaded,
                                    const std::string& expected_version) {
    update::ManagedApplyOptions opts;
    opts.ExpectedVersion = expected_version;
    return update::ApplyDownloadedManaged(ctx, downloaded, opts);
  };
  hooks.replaceBinary = [](const std::string& target, const std::string& downloaded) {
    return update::replaceBinary(target, downloaded);
  };
  hooks.runUpdateChecker = [](WorkerEnv& env) {
    runUpdateChecker(env.gateway_ctx, env.version, *env.config, *env.pending_update);
  };
}

}  // namespace orvik::cli::commands
