#include "src/modes/cli/commands/services.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/tui/styles/styles.h"

extern char** environ;

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

std::shared_mutex profile_mu;
std::string current_profile;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// SanitizeProfile keeps A-Z, a-z, 0-9, '.', '_', '-' and replaces the rest
// with '_'; ".." becomes "__"; a name of dots only or one starting with '-'
// gets a '_' in front, so a profile can never name a path outside its own.
std::string SanitizeProfile(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    out += ok ? c : '_';
  }
  out = base::ReplaceAll(out, "..", "__");
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out = "_" + out;
  if (!out.empty() && out[0] == '-') out = "_" + out;
  return out;
}

std::string ConfigRoot() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg + "/orvik";
  std::string home = Getenv("HOME");
  if (!home.empty()) return home + "/.config/orvik";
  return "orvik";
}

std::string ProfileDir() {
  std::string root = ConfigRoot();
  std::shared_lock lock(profile_mu);
  if (current_profile.empty()) return root;
  return root + "/profiles/" + current_profile;
}

}  // namespace

Services DefaultServices() {
  Services s;
  s.SetProfile = [](const std::string& raw) {
    std::string clean = SanitizeProfile(raw);
    if (clean != raw && !raw.empty()) {
      log::Warn("profile name contained unsafe characters and was sanitized", {{"input", raw}, {"sanitized", clean}});
    }
    std::unique_lock lock(profile_mu);
    current_profile = clean;
  };
  s.Profile = [] {
    std::shared_lock lock(profile_mu);
    return current_profile;
  };
  s.DefaultConfigPath = [] { return ProfileDir() + "/config.yaml"; };
  s.StateDir = [] { return ProfileDir(); };
  s.DefaultHubURL = [] { return std::string("https://hub.orvik.dev"); };
  s.LoadForBootstrap = [](const std::string& path) -> base::Status {
    if (path.empty()) return base::Ok();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return base::Errorf("failed to read config file: open {}: no such file or directory", path);
    }
    return base::Ok();
  };
  s.MaybeBootstrapUserInstall = [](const base::Context&, const std::string&, const std::string&) -> base::Status {
    return base::Ok();
  };
  s.PrintUpdateNotification = [](const std::string&) {};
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
