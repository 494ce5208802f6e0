/*
 * Builds the default hooks from the configuration, update and hub-account code, and keeps one copy
 * of them for the whole process. Each default forwards to its subsystem. services() builds that
 * copy from DefaultServices on its first call and returns the same object afterwards, so a
 * replaced hook stays replaced for the rest of the process.
 */
#include "src/modes/cli/commands/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/strings.h"
#include "src/config/config.h"
#include "lib/log/log.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/modes/cli/commands/update.h"
#include "src/tui/styles/styles.h"
#include "src/update/bootstrap.h"


namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

}  // namespace

Services DefaultServices() {
  Services s;
  s.SetProfile = [](const std::string& raw) { config::SetProfile(raw); };
  s.Profile = [] { return config::Profile(); };
  s.DefaultConfigPath = [] { return config::DefaultConfigPath(); };
  s.StateDir = [] { return config::StateDir(); };
  s.DefaultHubURL = [] { return std::string(config::kDefaultHubURL); };
  // This only checks that the file loads; the loaded configuration is discarded.
  s.LoadForBootstrap = [](const std::string& path) -> base::Status {
    auto cfg = config::Load(path);
    if (!cfg) return cfg.error();
    return base::Ok();
  };
  s.MaybeBootstrapUserInstall = [](const base::Context& ctx, const std::string& path,
                                   const std::string& version) -> base::Status {
    auto cfg = config::Load(path);
    if (!cfg) return cfg.error();
    return update::MaybeBootstrapUserInstall(ctx, &*cfg, version);
  };
  s.PrintUpdateNotification = [](const std::string& version) {
    auto cfg = config::Load();
    // A configuration that fails to load falls back to the defaults, so the notice is still
    // checked against something.
    config::Config effective = cfg ? *cfg : config::DefaultConfig();
    PrintUpdateNotification(version, &effective);
  };
  s.OpenHub = [] { openHub(stdout); };
  // The default finds no agents and never fails.
  s.DetectOrvikConfiguredClients = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  return s;
}

Services& services() {
  static Services s = DefaultServices();
  return s;
}

}  // namespace orvik::cli::commands
