/*
 * Describes how the desktop application is found and how its JSON config holds MCP servers.
 * Detection looks for its executables and desktop entries, and falls back to the config file's
 * existence. The config helpers take an optional ClientConfig by value and return an edited copy.
 * The first add creates both the config and its server map. CreateOrvikConfig builds the entry
 * that those helpers store under kOrvikServerName.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

// The `claude` command and ~/.local/bin/claude belong to Claude Code; Claude
// Desktop is known by its own application and its desktop entry.
std::vector<std::string> ClaudeDesktopDetector::ApplicationPaths() {
  return {"/usr/bin/claude-desktop",
          "/usr/local/bin/claude-desktop",
          "~/.local/bin/claude-desktop",
          "/opt/Claude/claude",
          "/usr/lib/claude-desktop",
          "~/Applications/Claude.AppImage",
          "~/.local/share/applications/claude-desktop.desktop",
          "/usr/share/applications/claude-desktop.desktop"};
}

std::string ClaudeDesktopDetector::ConfigPath() { return xdgConfigHome() + "/Claude/claude_desktop_config.json"; }

std::string ClaudeDesktopDetector::InstallPath() {
  // The first of these paths that exists is the install path; when none exists, the first entry is
  // reported anyway.
  return firstExisting({"/usr/bin/claude-desktop", "/usr/local/bin/claude-desktop", "~/.local/bin/claude-desktop",
                        "/opt/Claude/claude", "~/Applications/Claude.AppImage"},
                       "/usr/bin/claude-desktop");
}

bool ClaudeDesktopDetector::isInstalled() {
  // A config file alone is enough to count the application as installed.
  if (detectWithFallbacks(ApplicationPaths(), false, "", "Claude")) return true;
  return pathExists(ConfigPath());
}

bool ClaudeDesktopDetector::configDetected(const Client& c) {
  // True only when the install was known from the config: Installed is set, yet no application
  // path is found when both name arguments are empty.
  return c.Installed && !detectWithFallbacks(ApplicationPaths(), false, "", "");
}

// The desktop application has no version command of its own; asking
// `claude --version` would report Claude Code's version.
base::Result<std::string> ClaudeDesktopDetector::getVersion(const base::Context&) { return std::string(); }

std::optional<std::map<std::string, MCPServerConfig>> ClaudeDesktopDetector::GetMCPServers(
    const std::optional<ClientConfig>& c) {
  if (!c) return std::nullopt;
  return c->MCPServers;
}

ClientConfig ClaudeDesktopDetector::AddMCPServer(std::optional<ClientConfig> c, const std::string& name,
                                                 const MCPServerConfig& s) {
  // An absent config and an absent server map are both created, so the first add works from
  // nothing; a server of the same name is replaced.
  if (!c) c.emplace();
  if (!c->MCPServers) c->MCPServers.emplace();
  (*c->MCPServers)[name] = s;
  return *c;
}

std::optional<ClientConfig> ClaudeDesktopDetector::RemoveMCPServer(std::optional<ClientConfig> c,
                                                                   const std::string& name) {
  // Removing from an absent config or map, or removing a name that is not present, returns the
  // input unchanged.
  if (c && c->MCPServers) c->MCPServers->erase(name);
  return c;
}

bool ClaudeDesktopDetector::HasOrvikInstalled(const std::optional<ClientConfig>& c) {
  return c && c->MCPServers && c->MCPServers->count(kOrvikServerName) > 0;
}

MCPServerConfig ClaudeDesktopDetector::CreateOrvikConfig(const std::string& executable, const std::string& config_path) {
  MCPServerConfig s;
  s.Command = executable;
  s.Args = {"start"};
  // Example: an executable with an empty config_path gives args [start]; a non-empty path gives
  // [start, --config, path].
  if (!config_path.empty()) {
    s.Args.push_back("--config");
    s.Args.push_back(config_path);
  }
  return s;
}

}  // namespace orvik::clients
