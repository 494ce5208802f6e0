// The `dashboard` command: serves the web dashboard and its API over the
// local store until Ctrl+C.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/cmdline/command.h"
#include "src/modes/cli/commands/signals.h"

namespace orvik::cli::commands {

struct DashboardOptions {
  std::string address = ":8080";
  std::string storage;  // empty: orvik.db in the state directory
  bool dev = false;
};

// runDashboard opens and migrates the store, prints the banner on `err`
// and serves until SIGINT/SIGTERM (or a delivery to `signals`) or a server
// failure; it returns the process's exit code. on_listen, when set, gets
// the bound port.
int runDashboard(const DashboardOptions& opts, const std::function<void(std::string_view)>& err,
                 std::shared_ptr<SignalQueue> signals = nullptr, std::function<void(int)> on_listen = nullptr);

// DashboardCmd builds the command.
std::unique_ptr<cmdline::Command> DashboardCmd();

}  // namespace orvik::cli::commands
