#include "src/modes/cli/commands/services.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/strings.h"
#include "src/config/config.h"
#include "lib/log/log.h"
#include "src/modes/cli/commands/update.h"
#include "src/tui/styles/styles.h"
#include "src/update/bootstrap.h"

extern char** environ;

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
    config::Config effective = cfg ? *cfg : config::DefaultConfig();
    PrintUpdateNotification(version, &effective);
  };
  s.OpenHub = [] {
    std::string url = services().DefaultHubURL();
    std::string text = styles::SuccessStyle.Render("Opening Orvik Hub in your browser...") + "\n  " +
                       styles::SecondaryStyle.Render(url) + "\n\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    int status = 0;
    bool opened = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!opened) {
      log::Debug("failed to open browser", {{"error", rc ? std::string("exec: \"xdg-open\": executable file not found in $PATH")
                                                        : std::string("xdg-open failed")}});
      std::string hint = styles::FaintStyle.Render("If the browser didn't open, visit the URL above.") + "\n";
      std::fputs(hint.c_str(), stdout);
    }
  };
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
