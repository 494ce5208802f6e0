/*
 * Implements `orvik install`, which writes Orvik's own entry into the MCP server configuration of
 * supported agents. The entry names an executable and carries the profile and an absolute config
 * path. The command picks one mode from its flags: a machine-readable listing, a styled listing,
 * installing into every detected agent, installing into one named agent, or the default
 * interactive wizard. Each install path builds the entry with GatewayEntry, merges it into the
 * agent's current servers with WithGateway and writes it through that agent's detector. After a
 * successful write, autoLinkOnInstall may link the device with a deploy key and seed its profile.
 */
#include "src/modes/cli/commands/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/base/context.h"
#include "lib/log/log.h"
#include "src/clients/detector.h"
#include "src/clients/migration.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/modes/cli/commands/profile_seed.h"
#include "src/modes/cli/commands/services.h"
#include "src/tui/components/interactive_guard.h"
#include "src/tui/styles/styles.h"
#include "src/tui/wizards/install_wizard.h"
#include "src/update/managed.h"

namespace orvik::cli::commands {
namespace {

namespace fs = std::filesystem;
namespace styles = orvik::tui::styles;
namespace components = orvik::tui::components;
namespace wizards = orvik::tui::wizards;

// This counts the 18 names in kSupportedList, and runListClients subtracts the detected count from
// it, so the two must change together when an agent is added.
constexpr int kSupportedAgents = 18;
constexpr const char* kSupportedList =
    "claude, cursor, vscode, cline, claude_code, windsurf, goose, codex, grok, opencode, gemini, antigravity, "
    "roocode, amazonq, lmstudio, ona, hermes, zed";

// Each line and its newline go out in one fwrite and are flushed at once, so stdout and stderr
// lines keep their call order when both reach one terminal.
void Print(FILE* f, const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}
void Out(const std::string& line) { Print(stdout, line); }
void Err(const std::string& line) { Print(stderr, line); }

// Uses the replaceable installExecutableFinder; both an error and an empty path fall back to the
// bare name "orvik".
std::string FinderPath() {
  if (auto p = installExecutableFinder(); p && !p->empty()) return *p;
  return "orvik";
}

// GatewayEntry is the "orvik" entry: only command and args.
clients::MCPServerConfig GatewayEntry(const std::string& config_path) {
  // Command is resolved from the config at config_path and may be the managed runtime. Args carry
  // the current profile and the absolute path from installEntryConfigPath, so the agent's entry
  // points at the same file that was used here.
  clients::MCPServerConfig s;
  s.Command = resolveOrvikBinaryPathForConfig(config_path);
  s.Args = clients::BuildOrvikStartArgs(config::Profile(), installEntryConfigPath(config_path));
  return s;
}

// Copies the agent's existing server map, if any, and then sets the orvik key, replacing any
// earlier orvik entry. For example, {github, fs} becomes {github, fs, orvik}. Only MCPServers is
// filled in the returned config.
clients::ClientConfig WithGateway(const clients::Client& c, const clients::MCPServerConfig& entry) {
  clients::ClientConfig out;
  // emplace engages the map even when the agent had none, so the written config always holds at
  // least the orvik entry.
  out.MCPServers.emplace();
  if (c.Config && c.Config->MCPServers) *out.MCPServers = *c.Config->MCPServers;
  (*out.MCPServers)[clients::kOrvikServerName] = entry;
  return out;
}

// True only when the agent has a config, that config has a server map, and the map holds the orvik
// name; a missing level at any step gives false.
bool HasOrvikKey(const clients::Client& c) {
  return c.Config && c.Config->MCPServers && c.Config->MCPServers->count(clients::kOrvikServerName);
}

}  // namespace

// These are the default collaborators declared in the header; tests reassign them to steer path
// resolution without touching the real filesystem.
std::function<base::Result<std::string>()> installExecutableFinder = clients::GetOrvikBinaryPath;
std::function<base::Result<std::string>()> installManagedRuntimePath = update::ManagedRuntimePath;
// A successful stat counts as existing; any stat failure, including a permission error, counts as
// missing.
std::function<bool(const std::string&)> installPathExists = [](const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
};

// The managed runtime is chosen only when migration is enabled for cfg, its path lookup succeeds
// and installPathExists confirms the file; every other case uses FinderPath.
std::string resolveOrvikBinaryPath(const config::Config* cfg) {
  if (update::ManagedRuntimeMigrationEnabled(cfg)) {
    if (auto p = installManagedRuntimePath(); p && installPathExists(*p)) return *p;
  }
  return FinderPath();
}

std::string resolveOrvikBinaryPathForConfig(const std::string& config_path) {
  auto cfg = config::Load(config_path);
  // A config that fails to load skips the managed-runtime check entirely and goes straight to
  // FinderPath.
  if (!cfg) return FinderPath();
  // Adopting a managed runtime from another install only exists on other
  // systems; on Linux there is nothing to adopt.
  return resolveOrvikBinaryPath(&*cfg);
}

// An empty input stays empty, so no config path is passed on. For example, "conf/../orvik.yaml"
// run from /home/u gives "/home/u/orvik.yaml". If fs::absolute reports an error, the input is
// returned unchanged.
std::string installEntryConfigPath(const std::string& config_path) {
  if (config_path.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(config_path, ec);
  if (ec) return config_path;
  return abs.lexically_normal().string();
}

// Does an exact lookup in a static table built on first call. Hyphen and underscore spellings
// share one id: "vs-code" and "vs_code" both give kVSCode, while "VSCode" gives "" because case
// matters.
std::string parseClientType(const std::string& name) {
  static const std::map<std::string, std::string> aliases = {
      {"claude", clients::kClaudeDesktop},   {"claude-desktop", clients::kClaudeDesktop},
      {"claude_desktop", clients::kClaudeDesktop},
      {"claude-code", clients::kClaudeCode}, {"claude_code", clients::kClaudeCode},
      {"cursor", clients::kCursor},
      {"vscode", clients::kVSCode},          {"vs-code", clients::kVSCode},
      {"vs_code", clients::kVSCode},
      {"cline", clients::kCline},
      {"windsurf", clients::kWindsurf},
      {"goose", clients::kGoose},
      {"codex", clients::kCodex},
      {"grok", clients::kGrok},              {"grok-build", clients::kGrok},
      {"grok_build", clients::kGrok},
      {"opencode", clients::kOpenCode},      {"open-code", clients::kOpenCode},
      {"open_code", clients::kOpenCode},
      {"gemini", clients::kGemini},
      {"antigravity", clients::kAntigravity}, {"agy", clients::kAntigravity},
      {"roocode", clients::kRooCode},        {"roo-code", clients::kRooCode},
      {"roo_code", clients::kRooCode},
      {"amazonq", clients::kAmazonQ},        {"amazon-q", clients::kAmazonQ},
      {"amazon_q", clients::kAmazonQ},
      {"lmstudio", clients::kLMStudio},      {"lm-studio", clients::kLMStudio},
      {"lm_studio", clients::kLMStudio},
      {"ona", clients::kOna},
      {"hermes", clients::kHermes},
      {"zed", clients::kZed},
  };
  // A miss returns the empty string, which callers test to report an unknown agent.
  auto it = aliases.find(name);
  return it == aliases.end() ? "" : it->second;
}

// Decided only by the prefix of the token GetAuthToken returns; a token with the deploy-key prefix
// means link, anything else means no link.
bool shouldAutoLinkOnInstall(const config::Config& cfg) {
  return cfg.Hub.GetAuthToken().starts_with(config::kDeployKeyPrefix);
}

// Uses LoadOrCreate, so a missing config file is created rather than skipped. A load error only
// prints a warning, and the install that called this still succeeds.
void autoLinkOnInstall(const std::string& config_path) {
  auto loaded = config::LoadOrCreate(config_path);
  if (!loaded) {
    Err(styles::WarningStyle.Render("Warning: could not load config to check deploy key: " + loaded.error().message()));
    return;
  }
  // Returning here, before any context is made, means no Hub request is sent when the token is not
  // a deploy key.
  if (!shouldAutoLinkOnInstall(loaded->config)) return;
  // The 15-second context is given only to the link; cancel() after seeding releases it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  // The link reports its own outcome; the profile is seeded either way, so
  // a device linked earlier still gets its workspace's connectors.
  performDeployKeyLink(ctx, loaded->config, loaded->path);
  // Seeding runs whatever the link reported, and a seeding failure is only a warning on stderr.
  if (auto st = applyProfileSeedBounded(loaded->path); !st) {
    Err(styles::WarningStyle.Render("Warning: could not seed profile connectors: " + st.error().message()));
  }
  cancel();
}

// Prints one "type:name" line per installed agent and nothing else on stdout, for scripts. A
// detection error goes to stderr with exit code 1.
int runListClientNames() {
  auto d = clients::NewDetector();
  auto installed = d.DetectInstalled(base::Context::Background());
  if (!installed) {
    Err("Error detecting agents: " + installed.error().message());
    return 1;
  }
  for (const auto& c : *installed) Out(fmt::format("{}:{}", c.Type, c.Name));
  return 0;
}

// Uses DetectAll, which also returns agents that are not installed. Agents with neither a binary
// nor a config are skipped, and the rest count toward the detected total.
int runListClients() {
  Out(styles::HeadlineStyle.Render("Detected Agents"));
  Out("");
  auto d = clients::NewDetector();
  auto all = d.DetectAll(base::Context::Background());
  if (all.err) {
    Out(styles::ErrorStyle.Render("Error detecting agents: " + all.err->message()));
    return 1;
  }
  int detected = 0;
  for (const auto& c : all.clients) {
    if (!c.Installed && !c.ConfigDetected) continue;
    ++detected;
    // An agent with a config but no binary gets a single warning line and no detail lines.
    if (!c.Installed) {
      Out(fmt::format("  {} {} {}", styles::WarningStyle.Render("○"), styles::TextStyle.Render(c.Name),
                      styles::WarningStyle.Render("(config detected, binary not in PATH)")));
      continue;
    }
    const bool configured = c.HasOrvikConfigured();
    std::string head = fmt::format("  {} {}", configured ? styles::SuccessStyle.Render("✓") : styles::WarningStyle.Render("○"),
                                   styles::TextStyle.Render(c.Name));
    // The version suffix is left out when it is empty or one of the placeholder values "unknown"
    // or "extension".
    if (!c.Version.empty() && c.Version != "unknown" && c.Version != "extension") {
      head += styles::FaintStyle.Render(" (" + c.Version + ")");
    }
    Out(head);
    auto line = [](const std::string& k, const std::string& v) {
      return fmt::format("    {} {}", styles::MutedStyle.Render(k), v);
    };
    if (configured) {
      Out(line("Orvik:", styles::SuccessStyle.Render("connected")));
      // For a connected agent only the non-Orvik servers are counted; an unconnected agent shows
      // its full server count below.
      if (int n = c.NonOrvikMCPServerCount(); n > 0) {
        Out(line("Other Connectors:", styles::InfoStyle.Render(fmt::format("{} configured", n))));
      }
    } else {
      Out(line("Orvik:", styles::WarningStyle.Render("not connected")));
      if (int n = c.MCPServerCount(); n > 0) Out(line("Connectors:", styles::InfoStyle.Render(fmt::format("{} configured", n))));
    }
    if (c.ConfigExists) Out(line("Config:", styles::FaintStyle.Render(c.ConfigPath)));
    Out("");
  }
  // For example, 5 detected gives "13 other supported agents not detected"; the line is left out
  // once 18 or more are detected.
  if (detected < kSupportedAgents) {
    Out("  " + styles::FaintStyle.Render(fmt::format("{} other supported agents not detected", kSupportedAgents - detected)));
    Out("");
  }
  return 0;
}

// Prints progress on stderr. Agents that already have Orvik configured, and types with no
// detector, are skipped and never count as attempted.
int runInstallAll(const std::string& config_path, bool no_backup) {
  const auto ctx = base::Context::Background();
  auto d = clients::NewDetector();
  auto installed = d.DetectInstalled(ctx);
  if (!installed) {
    Err("Error detecting agents: " + installed.error().message());
    return 1;
  }
  if (installed->empty()) {
    Err("No agents detected");
    return 0;
  }
  // The entry is built once, so every agent gets the same command and arguments.
  const clients::MCPServerConfig entry = GatewayEntry(config_path);
  int attempted = 0;
  std::vector<std::string> failed;
  for (const auto& c : *installed) {
    if (c.HasOrvikConfigured()) {
      Err(fmt::format("Skipped {} (Orvik already configured)", c.Name));
      continue;
    }
    auto det = d.GetDetector(c.Type);
    if (!det) continue;
    // Backup is tried only for an existing config unless --no-backup is given; a failed backup
    // warns, and the write still goes ahead.
    if (!no_backup && c.ConfigExists) {
      if (auto b = det->BackupConfig(ctx)) {
        Err(fmt::format("Backed up {} config to {}", c.Name, *b));
      } else {
        Err(fmt::format("Warning: could not backup {} config: {}", c.Name, b.error().message()));
      }
    }
    ++attempted;
    if (auto st = det->WriteConfig(ctx, WithGateway(c, entry)); !st) {
      Err(fmt::format("Warning: could not configure {}: {}", c.Name, st.error().message()));
      failed.push_back(c.Name);
      continue;
    }
    Err(fmt::format("Configured {}", c.Name));
  }
  // Auto-link runs once after the loop, even if some or all writes failed.
  autoLinkOnInstall(config_path);
  // Nothing was installed although there was something to install: that is
  // a failure the caller must see, not a quiet success.
  if (attempted > 0 && static_cast<int>(failed.size()) == attempted) {
    std::string names;
    // Joins the failed names with ", " and puts no separator before the first.
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    Err(fmt::format("Error: Orvik could not be configured in any agent ({})", names));
    return 1;
  }
  return 0;
}

// Resolves the typed name, detects that one agent, confirms unless yes is set, optionally backs
// up, then writes the entry. Messages go to stdout.
int runInstallClient(const std::string& name, const std::string& config_path, bool no_backup, bool yes) {
  const auto ctx = base::Context::Background();
  const std::string type = parseClientType(name);
  // An unknown name prints the supported list and exits with 1 before any detection.
  if (type.empty()) {
    Out(styles::ErrorStyle.Render("Unknown agent: " + name));
    Out(styles::FaintStyle.Render(std::string("Supported agents: ") + kSupportedList));
    return 1;
  }
  auto d = clients::NewDetector();
  auto det = d.GetDetector(type);
  if (!det) {
    Out(styles::ErrorStyle.Render("Agent detector not found"));
    return 1;
  }
  auto c = det->Detect(ctx);
  if (!c) {
    Out(styles::ErrorStyle.Render("Error detecting agent: " + c.error().message()));
    return 1;
  }
  // An agent that is not installed still gets configured, at the path its detector reports.
  if (c->Installed) {
    std::string line = fmt::format("{} Found {}", styles::SuccessStyle.Render("✓"), c->Name);
    if (!c->Version.empty() && c->Version != "unknown") line += styles::FaintStyle.Render(" (" + c->Version + ")");
    Out(line);
  } else {
    Out(styles::WarningStyle.Render("⚠ " + c->Name + " was not detected on this machine"));
    Out(styles::FaintStyle.Render("Continuing anyway — Orvik will be configured at " + det->ConfigPath()));
  }
  // With an orvik key already present and no --yes, this stops with exit 0. --yes both reinstalls
  // and skips the prompt below.
  if (HasOrvikKey(*c)) {
    Out(styles::WarningStyle.Render("⚠ Orvik is already installed in " + c->Name));
    if (!yes) {
      Out(styles::FaintStyle.Render("Use --yes to reinstall"));
      return 0;
    }
  }
  // The prompt has no newline, so the answer is typed on the same line. EOF or any answer other
  // than "y" or "Y" cancels with exit 0, so "yes" also cancels.
  if (!yes) {
    Out("");
    std::string prompt = fmt::format("Install Orvik into {}? [y/N] ", c->Name);
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y")) {
      Out(styles::FaintStyle.Render("Installation canceled"));
      return 0;
    }
  }
  // A failed backup only warns; the write below still runs.
  if (!no_backup && c->ConfigExists) {
    if (auto b = det->BackupConfig(ctx)) {
      Out(fmt::format("{} Backed up config to {}", styles::SuccessStyle.Render("✓"), styles::FaintStyle.Render(*b)));
    } else {
      Out(styles::WarningStyle.Render("⚠ Could not create backup: " + b.error().message()));
    }
  }
  // A write error exits with 1, and auto-link is not reached.
  if (auto st = det->WriteConfig(ctx, WithGateway(*c, GatewayEntry(config_path))); !st) {
    Out(styles::ErrorStyle.Render("Error writing config: " + st.error().message()));
    return 1;
  }
  Out(fmt::format("{} Installed Orvik into {}", styles::SuccessStyle.Render("✓"), c->Name));
  // Auto-link runs only after this agent's write has succeeded.
  autoLinkOnInstall(config_path);
  Out("");
  Out(styles::MutedStyle.Render("Next steps:"));
  Out(styles::Bullet("Restart " + c->Name + " to load Orvik"));
  Out(styles::Bullet("Run " + styles::CommandStyle.Render("orvik migrate") + " to import existing connectors into Orvik"));
  return 0;
}

namespace {

// The interactive-terminal check comes first, with a hint naming the flag-driven modes. The wizard
// gets the resolved executable and the absolute config path, the same values GatewayEntry would
// use.
int runInstallWizard(const std::string& config_path) {
  components::RequireInteractiveTerminal(
      "install",
      "re-run with --all (all detected agents), --agent <name> --yes (one agent), or --list to see what's detected.");
  auto result = wizards::RunInstallWizard(resolveOrvikBinaryPathForConfig(config_path), installEntryConfigPath(config_path));
  if (!result) {
    Out(styles::ErrorStyle.Render("Error: " + result.error().message()));
    return 1;
  }
  // Only a completed wizard triggers auto-link; a cancelled one leaves the device unlinked.
  if (result->completed) autoLinkOnInstall(config_path);
  // When login was requested, the exit code comes from runLogin and the "sign in later" hint is
  // skipped.
  if (result->loginRequested) {
    return runLogin({.hub_url = services().DefaultHubURL(), .no_browser = false, .sso = false});
  }
  Out("");
  Out(styles::FaintStyle.Render("Run " + styles::CommandStyle.Render("orvik login") + " to sign in later."));
  Out("");
  return 0;
}

// These fields are bound to the command's flags by InstallCmd. agent and client are two names for
// the same target.
struct installFlags {
  std::string agent, client, config;
  bool no_backup = false, yes = false, list = false, all = false, list_names = false;
};

}  // namespace

// The flags live in a shared_ptr held by the run lambda, so the storage the flag bindings write
// into stays alive as long as the command.
std::unique_ptr<cmdline::Command> InstallCmd() {
  auto f = std::make_shared<installFlags>();
  const std::string agent_help = std::string("Target agent (") + kSupportedList + ")";
  auto cmd = cmdline::NewCommand({
      .use = "install",
      .short_help = "Install Orvik into agents",
      .long_help =
          "Install Orvik as the MCP server for supported agents.\n\n"
          "Detects the agents installed on this machine and configures them to reach their connectors through "
          "Orvik. An interactive wizard is the default; the flags below install without it.",
      .example = "  orvik install\n"
                 "  orvik install --agent claude\n"
                 "  orvik install --agent cursor\n"
                 "  orvik install --agent codex\n"
                 "  orvik install --agent grok\n"
                 "  orvik install --list\n"
                 "  orvik install --all\n"
                 "  orvik install --list-names",
      .args = cmdline::NoArgs(),
      .run = [f](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        // Mutual exclusion is checked here by hand: setting both --agent and --client returns an
        // error before any mode runs.
        if (c.Changed("agent") && c.Changed("client")) {
          return base::New("if any flags in the group [agent client] are set none of the others can be; "
                           "[agent client] were all set");
        }
        if (c.Changed("client")) Err("Flag --client has been deprecated, use --agent instead");
        // Modes are tried in this order: --list-names, --list, --all, --agent/--client, then the
        // wizard. So --list together with --all only lists.
        int code = 0;
        if (f->list_names) {
          code = runListClientNames();
        } else if (f->list) {
          code = runListClients();
        } else if (f->all) {
          code = runInstallAll(f->config, f->no_backup);
        } else if (!f->agent.empty() || !f->client.empty()) {
          // Since both flags cannot be set together, whichever one is non-empty names the agent.
          code = runInstallClient(!f->agent.empty() ? f->agent : f->client, f->config, f->no_backup, f->yes);
        } else {
          code = runInstallWizard(f->config);
        }
        std::fflush(stdout);
        // A non-zero code ends the process right away with that code after stdout is flushed, so
        // run returns Ok only on success.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  cmd->StringFlag(&f->agent, "agent", "", "", agent_help);
  cmd->StringFlag(&f->client, "client", "c", "", agent_help);
  // --client stays accepted, with the -c shorthand, but is hidden from help.
  cmd->MarkHidden("client");
  cmd->StringFlag(&f->config, "config", "", "", "Path to Orvik config file");
  cmd->BoolFlag(&f->no_backup, "no-backup", "", false, "Skip backup of existing config");
  cmd->BoolFlag(&f->yes, "yes", "y", false, "Skip confirmation prompt");
  cmd->BoolFlag(&f->list, "list", "l", false, "List detected agents");
  cmd->BoolFlag(&f->all, "all", "", false, "Install into all detected agents");
  cmd->BoolFlag(&f->list_names, "list-names", "", false, "Machine-readable list of detected agents (type:name)");
  return cmd;
}

}  // namespace orvik::cli::commands
