// `orvik install`: writes the gateway's own entry into agents' MCP
// configuration files; also which executable that entry names and how the
// agent names typed after `--agent` map to agent ids.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::config {
struct Config;
}

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> InstallCmd();

// resolveOrvikBinaryPath: the managed runtime when migration is on and a
// file is there, else the running executable (or a fixed install
// location), else "orvik". cfg may be null.
std::string resolveOrvikBinaryPath(const config::Config* cfg);
// resolveOrvikBinaryPathForConfig loads the configuration at config_path
// (the search order when empty) and resolves; an unloadable file skips the
// managed runtime.
std::string resolveOrvikBinaryPathForConfig(const std::string& config_path);

// parseClientType maps a typed agent name (exact, case-sensitive) to its
// id; empty when not recognised.
std::string parseClientType(const std::string& name);

// installEntryConfigPath is the `--config` value as written into an agent's
// entry: absolute, since agents start the gateway from a directory of their
// own.
std::string installEntryConfigPath(const std::string& config_path);

// Replaceable collaborators of the path resolution.
extern std::function<base::Result<std::string>()> installExecutableFinder;
extern std::function<base::Result<std::string>()> installManagedRuntimePath;
extern std::function<bool(const std::string&)> installPathExists;

// shouldAutoLinkOnInstall: the Hub token the configuration yields is a
// deploy key (a signed-in user's token comes first and means no link).
bool shouldAutoLinkOnInstall(const config::Config& cfg);
// autoLinkOnInstall links the device through its deploy key and seeds the
// workspace profile, within 15 s for the link; it prints its own messages
// and never fails the install.
void autoLinkOnInstall(const std::string& config_path);

// Install modes; each returns the process exit code.
int runListClientNames();
int runListClients();
int runInstallAll(const std::string& config_path, bool no_backup);
int runInstallClient(const std::string& name, const std::string& config_path, bool no_backup, bool yes);

}  // namespace orvik::cli::commands
