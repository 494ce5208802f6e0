// What the command tree and its commands need of other subsystems, as
// replaceable hooks. Each hook has a working default; tests replace them,
// and so do packages that provide the real service (self-update, Hub
// account, agent detection) when they are linked in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::cli::commands {

struct Services {
  // Profile selection and paths.
  std::function<void(const std::string& raw)> SetProfile;
  std::function<std::string()> Profile;
  std::function<std::string()> DefaultConfigPath;
  std::function<std::string()> StateDir;
  // DefaultHubURL is the default of `url` in the hub section.
  std::function<std::string()> DefaultHubURL;
  // The Hub credential check itself is mcpfront::CheckHubAuthAt.

  // LoadForBootstrap loads the configuration for the managed-install
  // bootstrap (Load semantics); MaybeBootstrapUserInstall may replace the
  // process and returns only when it did not.
  std::function<base::Status(const std::string& path)> LoadForBootstrap;
  std::function<base::Status(const base::Context& ctx, const std::string& path, const std::string& version)>
      MaybeBootstrapUserInstall;

  // PrintUpdateNotification prints the cached update notice on stderr when
  // one applies to the configuration found by the default search.
  std::function<void(const std::string& version)> PrintUpdateNotification;

  // OpenHub opens the Hub in the user's browser; never fails.
  std::function<void()> OpenHub;

  // DetectOrvikConfiguredClients lists the display names of installed
  // agents whose configuration launches the gateway.
  std::function<base::Result<std::vector<std::string>>(const base::Context& ctx)> DetectOrvikConfiguredClients;
};

// services is the process's hooks; defaults are installed on first use.
Services& services();

// DefaultServices returns the built-in defaults.
Services DefaultServices();

}  // namespace orvik::cli::commands
