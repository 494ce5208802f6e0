// `orvik update` and the hidden `_selfcheck`, the cached update notice, the
// legacy-install refresh hook, and the gateway's update-checker worker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/cmdline/command.h"

namespace orvik::config {
struct Config;
}

namespace orvik::cli::commands {

struct pendingUpdateState;
struct StartHooks;

// UpdateCmd builds `update`; SelfCheckCmd the hidden `_selfcheck`.
std::unique_ptr<cmdline::Command> UpdateCmd(std::string version);
std::unique_ptr<cmdline::Command> SelfCheckCmd(std::string version);

// runUpdate checks and (unless check_only) installs; it returns the exit
// code. runUpdateToggle saves the automatic-check switch.
int runUpdate(const std::string& version, bool check_only, bool yes);
int runUpdateToggle(bool enable);

// updateReadLine reads one answer line from standard input (nullopt at the
// end of input); tests replace it.
extern std::function<std::optional<std::string>()> updateReadLine;
// updateInteractive says whether a person is at the terminal (standard
// input and error both terminals): only then may `update` offer sudo.
extern std::function<bool()> updateInteractive;

// removeUpdateDownload removes a downloaded executable; a missing file is
// fine, another failure is printed as a warning.
void removeUpdateDownload(const std::string& path);

// PrintUpdateNotification prints the cached update notice on stderr (cfg
// may be null).
void PrintUpdateNotification(const std::string& version, const config::Config* cfg);

// maybeRefreshLegacySystemInstall runs the legacy refresh through
// refreshLegacyFunc and logs its failure with the trigger. Notices about
// targets left alone are printed for the `update` triggers, logged for the
// others.
void maybeRefreshLegacySystemInstall(const base::Context& ctx, const config::Config& cfg, const std::string& trigger);
extern std::function<base::Status(const base::Context&, const config::Config&,
                                  std::function<void(const std::string&)> notice)>
    refreshLegacyFunc;

// UpdateCheckerTiming is the worker's schedule; tests shorten it.
struct UpdateCheckerTiming {
  base::Duration first_delay = std::chrono::seconds(30);
  // checked, when set, runs after each check has reported its outcome.
  std::function<void()> checked;
};
extern UpdateCheckerTiming updateCheckerTiming;

// runUpdateChecker is the "update-checker" worker: a check 30 s after start,
// then one per check interval; an update found is recorded in state and
// downloaded (once per version). It returns when ctx ends.
void runUpdateChecker(const base::Context& ctx, const std::string& version, const config::Config& cfg,
                      pendingUpdateState& state);

// InstallUpdateStartHooks fills the self-update hooks of `start`.
void InstallUpdateStartHooks(StartHooks& hooks);

}  // namespace orvik::cli::commands
