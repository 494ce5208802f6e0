// `orvik uninstall`: stops the user's gateway processes, takes the gateway's
// entry out of every agent's file, deletes the keyring entries and removes
// the per-user directories. Every effect goes through `uninstallDeps`.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "src/clients/uninstall.h"
#include "src/credentials/credentials.h"

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> UninstallCmd();

struct uninstallOptions {
  bool Yes = false;
  bool RestoreConnectors = false;
};

struct uninstallRoot {
  std::string Path;
  bool PreserveBin = false;
};

struct uninstallDeps {
  std::function<base::Result<std::vector<std::string>>()> trustedExecutables;
  std::function<base::Result<std::vector<int>>(const base::Context&, const std::vector<std::string>&, int)>
      findProcesses;
  std::function<base::Status(const base::Context&, int, const std::vector<std::string>&, int,
                             std::chrono::milliseconds)>
      terminateProcess;
  std::function<std::vector<clients::CleanupConfigResult>(const base::Context&, bool)> cleanupClientConfigs;
  std::function<base::Result<credentials::Store>()> newCredentialStore;
  std::function<base::Result<std::vector<uninstallRoot>>()> resolveRoots;
  std::function<base::Status(const std::string&, bool)> removeRoot;
  std::function<std::vector<std::string>()> sharedLaunchers;
  std::function<int()> getpid;
  std::string platform = "linux";
};

uninstallDeps defaultUninstallDeps();

// uninstallWriter writes one line to a stream and says whether it worked.
using uninstallWriter = std::function<bool(std::string_view)>;

// confirmUninstall asks on output and reads the answer from input.
base::Result<bool> confirmUninstall(std::istream& input, const uninstallWriter& output, bool yes, bool restore,
                                    const std::function<bool()>& terminal);
// terminalReaders: both descriptors are terminals.
bool terminalReaders(int in_fd, int out_fd);

base::Status runUninstall(const base::Context& ctx, const uninstallWriter& out, const uninstallWriter& err,
                          const uninstallOptions& opts, const uninstallDeps& deps);

base::Result<std::vector<uninstallRoot>> resolveUninstallRoots();
base::Status removeUninstallRoot(const std::string& path, bool preserve_bin, std::string_view platform);
base::Status validateUninstallRoot(const std::string& path);
std::string uninstallPathKey(std::string_view path);
bool sameUninstallPath(std::string_view a, std::string_view b);
std::vector<std::string> existingSharedLaunchers();
std::vector<std::string> sharedLaunchersAt(const std::vector<std::string>& paths);

}  // namespace orvik::cli::commands
