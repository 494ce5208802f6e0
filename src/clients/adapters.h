// The agent adapters whose server list is a JSON file under "mcpServers" in
// the common form: Claude Desktop, Claude Code, Windsurf, Gemini CLI,
// Antigravity, Amazon Q, LM Studio (one shared shape, `jsonFileDetector`)
// and Cursor (three files merged for detection, one written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/clients/detector.h"

namespace orvik::clients {

// `jsonFileDetector` is the shape the seven plain JSON-file adapters share:
// install probe, optional version probe, one configuration file.
class jsonFileDetector : public ClientDetector, public configCleanupMutator {
 public:
  base::Result<std::string> BackupConfig(const base::Context& ctx) override;
  std::string ConfigPath() override = 0;
  base::Result<Client> Detect(const base::Context& ctx) override;
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;

  std::vector<std::string> cleanupConfigPaths() override { return {ConfigPath()}; }
  base::Result<nativeEdit> cleanupNativeConfig(std::string_view current,
                                               std::optional<std::string_view> backup) override;

 protected:
  // isInstalled is the adapter's install probe.
  virtual bool isInstalled() = 0;
  // configDetected: the agent was recognised without a command on the search
  // path (by default: installed while InstallPath is empty); the version
  // probe is then skipped.
  virtual bool configDetected(const Client& c);
  // getVersion is the version probe; an error is recorded as
  // "could not detect version: %v".
  virtual base::Result<std::string> getVersion(const base::Context& ctx) = 0;

  std::string foundInstallPath;
};

// firstExisting is the first candidate (home expanded) that exists, else
// fallback.
std::string firstExisting(const std::vector<std::string>& candidates, const std::string& fallback);
// lastWordVersion runs the version command: versionLastWord of its output,
// "unknown" when it fails.
base::Result<std::string> lastWordVersion(const base::Context& ctx, const std::string& command,
                                          const std::vector<std::string>& args);

// `ClaudeDesktopDetector`: X/Claude/claude_desktop_config.json. Claude
// Desktop is recognised by its own application (its install locations, its
// desktop entry, a running "Claude" process) or by its configuration file,
// never by the `claude` command, which is Claude Code's.
class ClaudeDesktopDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kClaudeDesktop; }
  // ApplicationPaths are the places Claude Desktop's own application lives.
  static std::vector<std::string> ApplicationPaths();

  // In-memory helpers on a server list; they touch no file.
  static std::optional<std::map<std::string, MCPServerConfig>> GetMCPServers(const std::optional<ClientConfig>& c);
  static ClientConfig AddMCPServer(std::optional<ClientConfig> c, const std::string& name, const MCPServerConfig& s);
  static std::optional<ClientConfig> RemoveMCPServer(std::optional<ClientConfig> c, const std::string& name);
  static bool HasOrvikInstalled(const std::optional<ClientConfig>& c);
  static MCPServerConfig CreateOrvikConfig(const std::string& executable, const std::string& config_path);

 protected:
  bool isInstalled() override;
  bool configDetected(const Client& c) override;
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `ClaudeCodeDetector`: ~/.claude.json; installed exactly when `claude` is
// on the search path.
class ClaudeCodeDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kClaudeCode; }

 protected:
  bool isInstalled() override;
  bool configDetected(const Client&) override { return false; }
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `WindsurfDetector`: ~/.codeium/windsurf/mcp_config.json.
class WindsurfDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kWindsurf; }

 protected:
  bool isInstalled() override;
  bool configDetected(const Client&) override { return false; }
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `GeminiDetector`: ~/.gemini/settings.json.
class GeminiDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kGemini; }

 protected:
  bool isInstalled() override;
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `AntigravityDetector`: ~/.gemini/config/mcp_config.json; remembers where
// it found `agy`.
class AntigravityDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kAntigravity; }

 protected:
  bool isInstalled() override;
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `AmazonQDetector`: ~/.aws/amazonq/mcp.json.
class AmazonQDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kAmazonQ; }

 protected:
  bool isInstalled() override;
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `LMStudioDetector`: ~/.lmstudio/mcp.json.
class LMStudioDetector : public jsonFileDetector {
 public:
  std::string ConfigPath() override;
  std::string InstallPath() override;
  ClientType Type() const override { return kLMStudio; }

 protected:
  bool isInstalled() override;
  base::Result<std::string> getVersion(const base::Context& ctx) override;
};

// `CursorDetector`: reads ~/.cursor/mcp.json, then X/Cursor/User/
// globalStorage/cursor.mcp/mcp.json, then X/Cursor/User/settings.json, a
// server of an earlier file winning over one of the same name in a later
// file. Writes go to the first file; a server that the written list drops
// is also taken out of the other two files, so it does not stay active
// there (a file that cannot be edited is named in the error).
class CursorDetector : public ClientDetector, public configCleanupMutator {
 public:
  base::Result<std::string> BackupConfig(const base::Context& ctx) override;
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override;
  ClientType Type() const override { return kCursor; }
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;

  std::vector<std::string> cleanupConfigPaths() override;
  base::Result<nativeEdit> cleanupNativeConfig(std::string_view current,
                                               std::optional<std::string_view> backup) override;

  // `AlternativeConfigPaths` is the global-storage file, then the settings file.
  std::vector<std::string> AlternativeConfigPaths();

  struct ExistingConfig {
    std::string path;
    ClientConfig config;
  };
  // `FindExistingConfig` is the first file that exists and parses; error
  // "no existing MCP config found".
  base::Result<ExistingConfig> FindExistingConfig();

  // The in-memory helpers are Claude Desktop's.
  static std::optional<std::map<std::string, MCPServerConfig>> GetMCPServers(const std::optional<ClientConfig>& c) {
    return ClaudeDesktopDetector::GetMCPServers(c);
  }
  static ClientConfig AddMCPServer(std::optional<ClientConfig> c, const std::string& name, const MCPServerConfig& s) {
    return ClaudeDesktopDetector::AddMCPServer(std::move(c), name, s);
  }
  static std::optional<ClientConfig> RemoveMCPServer(std::optional<ClientConfig> c, const std::string& name) {
    return ClaudeDesktopDetector::RemoveMCPServer(std::move(c), name);
  }
  static bool HasOrvikInstalled(const std::optional<ClientConfig>& c) { return ClaudeDesktopDetector::HasOrvikInstalled(c); }
  static MCPServerConfig CreateOrvikConfig(const std::string& executable, const std::string& config_path) {
    return ClaudeDesktopDetector::CreateOrvikConfig(executable, config_path);
  }

 private:
  std::string foundInstallPath;
};

}  // namespace orvik::clients
