// `orvik migrate`: moves the MCP servers configured directly in agents into
// the gateway's configuration and points those agents at the gateway. The
// wizard is the default; flags list, preview or migrate without it.
//
// No server is dropped on the way: a namesake with a different
// configuration is kept under a collision name, a connector the gateway
// already has is replaced only where the user chose it in the wizard, and
// only the agents that held a chosen server are rewritten.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/cmdline/command.h"

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> MigrateCmd();

// The modes; each returns the process exit status.
int runListServerNames(const std::string& from);
int runListServers(const std::string& from);
int runDryRun(const std::string& from, const std::string& config_path);
int runNonInteractiveMigrate(const std::string& from, const std::string& config_path,
                             const std::vector<std::string>& names);
int runMigrateWizard(const std::string& config_path);

}  // namespace orvik::cli::commands
