#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/logging/rotating_writer.h"
#include "src/logging/slot.h"
#include "src/modes/cli/cli.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/version.h"
#include "src/modes/cli/commands_table.h"
#include "src/modes/mcp/hub_auth.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli {
namespace {

namespace styles = orvik::tui::styles;
using commands::services;

std::mutex build_mu;
BuildInfo build_info;

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const cmdline::Command* TopLevel(const cmdline::Command& cmd) {
  const cmdline::Command* c = &cmd;
  while (c->Parent() && c->Parent()->Parent()) c = c->Parent();
  return c;
}

// LogOnly writes one warning record to the app log of the state directory
// and never to the terminal: it is a diagnostic for whoever reads the logs,
// and the command itself tells the user in a sentence what went wrong (an
// unreadable configuration, for one, is reported by the command that loads
// it).
void LogOnly(const std::string& message, const base::Error& err) {
  auto writer = logging::NewRotatingWriter(config::StateDir() + "/logs", "app", logging::kSlotInterval, 144);
  if (!writer) return;  // nowhere to put it; the terminal is not the place
  log::Logger logger(log::NewJSONHandler(*writer));
  logger.Warn(message, {{"error", err}});
  base::IgnoreError((*writer)->Close());  // a lost diagnostic changes nothing
}

// PreRun is the persistent pre-run of the root: it runs for every invoked
// command after its flags and arguments were accepted.
base::Status PreRun(cmdline::Command& cmd, const std::string& profile_flag, const BuildInfo& info) {
  services().SetProfile(profile_flag);

  if (!profile_flag.empty()) {
    std::string dir = DirName(services().DefaultConfigPath());
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      std::string text = "profile " + base::Quote(profile_flag) + " not found; will be created on first save";
      std::string line = styles::WarningStyle.Render(text) + "\n";
      if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
        log::Warn(text, {{"write_error", "write /dev/stderr: failed"}});
      }
    }
  }

  bool is_root = cmd.Parent() == nullptr;
  if (!is_root && !kBootstrapExemptCommands.count(cmd.Name())) {
    std::string path;
    if (cmd.HasLocalFlag("config")) path = cmd.StringFlagValue("config").value_or("");
    if (auto st = services().LoadForBootstrap(path); !st) {
      LogOnly("managed install bootstrap config load failed", st.error());
    } else if (auto boot = services().MaybeBootstrapUserInstall(base::Context::Background(), path, info.version);
               !boot) {
      LogOnly("managed install bootstrap failed", boot.error());
    }
  }

  if (info.RequireSignIn() && RequiresSignIn(cmd)) {
    if (auto st = SignInCheck(); !st) return st;
  }
  return base::Ok();
}

}  // namespace

const std::set<std::string> kSignInExemptCommands = {
    "version", "doctor", "login", "logout", "help", "install", "uninstall",
    "migrate", "config",  "start", "update", "demo",  "_selfcheck",
};

const std::set<std::string> kBootstrapExemptCommands = {
    "help", "uninstall", "__complete", "__completeNoDesc", "_selfcheck",
};

void SetBuildInfo(BuildInfo info) {
  std::lock_guard lock(build_mu);
  build_info = std::move(info);
}

const BuildInfo& GetBuildInfo() {
  std::lock_guard lock(build_mu);
  return build_info;
}

bool RequiresSignIn(const cmdline::Command& invoked) {
  if (!invoked.Parent()) return false;
  return !kSignInExemptCommands.count(TopLevel(invoked)->Name());
}

std::string SignInGuidance(bool session_expired) {
  std::string out = styles::ErrorStyle.Render("Authentication required") + "\n\n";
  if (session_expired) {
    out += "Your session has expired. Please sign in again:\n\n  " + styles::CommandStyle.Render("orvik login") + "\n";
  } else {
    out += "Get started by creating an account:\n\n  " + styles::CommandStyle.Render("orvik login") + "\n\n" +
           styles::FaintStyle.Render("New to Orvik? Sign up at " + services().DefaultHubURL() + "/signup");
  }
  out += "\n\n" + styles::FaintStyle.Render("For CI/headless environments, set ORVIK_DEPLOY_KEY or configure hub.deploy_key.");
  return out;
}

base::Status SignInCheck() {
  // Always the default search of the selected profile, also under --config:
  // a command must not pick its own credentials file to pass the gate.
  mcpfront::HubAuthCheck check = mcpfront::CheckHubAuthAt()("", true);
  if (check.load_failed) return base::Wrap(*check.error, "failed to load config");
  switch (check.outcome) {
    case mcpfront::HubAuthOutcome::kOk:
      return base::Ok();
    case mcpfront::HubAuthOutcome::kInvalidDeployKeyFormat:
      return base::New("invalid deploy key format (expected " + mcpfront::DeployKeyPrefix() + " prefix)");
    case mcpfront::HubAuthOutcome::kSessionExpired:
      return base::New(SignInGuidance(true));
    case mcpfront::HubAuthOutcome::kAuthRequired:
      break;
  }
  return base::New(SignInGuidance(false));
}

std::unique_ptr<cmdline::Command> NewRootCommand(const BuildInfo& info) {
  // Flag targets must outlive the tree; the lambdas that own them live in it.
  auto profile = std::make_shared<std::string>();
  auto version_flag = std::make_shared<bool>(false);
  auto root = cmdline::NewCommand({
      .use = "orvik",
      .short_help = "Security proxy and firewall for Model Context Protocol",
      .example = "  # Start Orvik as an MCP server\n  orvik start\n\n"
                 "  # Run diagnostics\n  orvik doctor\n\n"
                 "  # Install Orvik into Claude Desktop\n  orvik install\n\n"
                 "  # View version information\n  orvik version",
      .run = [version_flag, info](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        if (*version_flag) {
          c.Out(commands::RenderVersionBlock(info.version, info.commit, info.date));
          return base::Ok();
        }
        c.Out(RenderStyledHelp(&c));
        return base::Ok();
      },
  });
  const char* env_profile = std::getenv("ORVIK_PROFILE");
  root->PersistentStringFlag(profile.get(), "profile", "", env_profile ? env_profile : "",
                             "Profile name for isolated state (config, SQLite, tokens, logs). Each profile has its own "
                             "state tree under profiles/<name>/. Unset uses the default (global) paths. Env: "
                             "ORVIK_PROFILE.");
  // The help page offers -v/--version; it prints what `version` prints.
  root->BoolFlag(version_flag.get(), "version", "v", false, "Show version");
  root->SetPersistentPreRun([profile, info](cmdline::Command& c, const std::vector<std::string>&) {
    return PreRun(c, *profile, info);
  });
  root->SetHelpFunc([](cmdline::Command& c) {
    if (!c.Parent()) {
      c.Out(RenderStyledHelp(&c));
    } else {
      c.Out(c.HelpString());
    }
  });
  for (const auto& make : TopLevelCommands()) root->AddCommand(make(info));
  return root;
}

base::Status Execute(const std::vector<std::string>& args) {
  static std::unique_ptr<cmdline::Command> root;
  if (!root) root = NewRootCommand(GetBuildInfo());
  // Configuration typos are for the person at the terminal, in words; the
  // log keeps its structured record too.
  config::ReportUnknownKeys = [](const std::string& path, const std::string& keys) {
    std::string line = styles::WarningStyle.Render("Warning: " + path + " has unknown keys, which are ignored: " + keys) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    log::Debug("configuration file has unknown keys, which are ignored", {{"path", path}, {"keys", keys}});
  };
  return root->Execute(args);
}

}  // namespace orvik::cli
