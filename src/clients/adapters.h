// The agent adapters whose server list is a JSON file under "mcpServers" in
// the common form: Claude Desktop, Claude Code, Windsurf, Gemini CLI,
// Antigravity, Amazon Q, LM Studio (one shared shape, `jsonFileDetector`)
// and Cursor (three files merged for detection, one written); and the
// adapters with a file shape of their own: VS Code, Cline and Roo Code,
// OpenCode and Ona, Zed (settings edited in place), Codex and Grok (TOML),
// Goose and Hermes (YAML).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/clients/detector.h"
#include "src/clients/native_edit.h"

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
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"mcpServers", "command"}}; }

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
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"mcpServers", "command"}}; }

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

// `simpleDetector` is the frame of the adapters below: one configuration
// file, a backup of it, and Detect/WriteConfig of their own.
class simpleDetector : public ClientDetector, public configCleanupMutator {
 public:
  base::Result<std::string> BackupConfig(const base::Context&) override;
  // Uninstall cleans the one configuration file.
  std::vector<std::string> cleanupConfigPaths() override { return {ConfigPath()}; }
};

// vscodeUserDir is VS Code's per-user folder (X/Code/User).
std::string vscodeUserDir();
// isVSCodeInstalled is VS Code's executable probe.
bool isVSCodeInstalled();
std::string vscodeInstallPath();

// `VSCodeDetector`: U/mcp.json, servers under "servers" with a "type".
class VSCodeDetector : public simpleDetector {
 public:
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override { return vscodeInstallPath(); }
  ClientType Type() const override { return kVSCode; }
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"servers", "command"}}; }
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  // readConfig reads mcp.json; nullopt when it has no "servers".
  static base::Result<std::optional<ClientConfig>> readConfig(const std::string& path);
};

// `vscodeExtensionDetector`: an extension inside VS Code keeping a common
// "mcpServers" file in its global storage folder.
class vscodeExtensionDetector : public simpleDetector {
 public:
  vscodeExtensionDetector(ClientType type, std::string folder) : type_(std::move(type)), folder_(std::move(folder)) {}
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override { return vscodeInstallPath(); }
  ClientType Type() const override { return type_; }
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"mcpServers", "command"}}; }
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  std::string extensionDir();

 private:
  ClientType type_;
  std::string folder_;
};

// `ClineDetector`: Cline's file in VS Code's global storage.
class ClineDetector : public vscodeExtensionDetector {
 public:
  ClineDetector();
};

// `RooCodeDetector`: Roo Code's file in VS Code's global storage.
class RooCodeDetector : public vscodeExtensionDetector {
 public:
  RooCodeDetector();
};

// `OpenCodeDetector`: X/opencode/opencode.json, servers under "mcp" with the
// command and its arguments as one list.
class OpenCodeDetector : public simpleDetector {
 public:
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override { return lookPath("opencode"); }
  ClientType Type() const override { return kOpenCode; }
  nativeEditSpec cleanupEditSpec() const override {
    return {nativeFormat::kJSON, {.listKey = "mcp", .commandField = "command", .commandIsList = true}};
  }
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  static base::Result<std::optional<ClientConfig>> readConfig(const std::string& path);
};

// `OnaDetector`: .ona/mcp-config.json of the project the working directory
// is in. The search goes up from the working directory no further than the
// home directory, and only files the user owns count: a file planted in a
// shared folder such as /tmp is never read or written.
class OnaDetector : public simpleDetector {
 public:
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override { return ""; }
  ClientType Type() const override { return kOna; }
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"mcpServers", "command"}}; }
  // WriteConfig writes the file found, or creates one in the working
  // directory when that is the user's own folder inside the home directory.
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  // findConfig is the owned file found by the search, or nullopt.
  static std::optional<std::string> findConfig();
};

// `ZedDetector`: X/zed/settings.json, JSON with comments, servers under
// "context_servers"; written by editing the text in place.
class ZedDetector : public simpleDetector {
 public:
  std::string ConfigPath() override;
  base::Result<Client> Detect(const base::Context& ctx) override;
  std::string InstallPath() override;
  ClientType Type() const override { return kZed; }
  nativeEditSpec cleanupEditSpec() const override {
    return {nativeFormat::kJSON, {.listKey = "context_servers", .commandField = "command", .withComments = true}};
  }
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  static base::Result<std::optional<ClientConfig>> readConfig(const std::string& path);
  // writeZedText is the edit of one settings text (exposed for tests).
  static base::Result<std::string> writeZedText(std::string_view current,
                                                const std::map<std::string, MCPServerConfig>& servers);
};

// `tomlDetector`: Codex and Grok, whose servers are the TOML table
// "mcp_servers".
class tomlDetector : public simpleDetector {
 public:
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kTOML, {"mcp_servers", "command"}}; }
  base::Result<Client> Detect(const base::Context& ctx) override;
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  // readConfig reads the file; nullopt when it has no server table (Grok:
  // also an empty one).
  base::Result<std::optional<ClientConfig>> readConfig(const std::string& path);

 protected:
  virtual bool hasHeaders() const = 0;
  virtual bool emptyTableIsNone() const = 0;
  virtual std::string command() const = 0;
  virtual std::vector<std::string> standardPaths() = 0;
  virtual std::string folder() = 0;
  virtual std::string parseVersion(std::string_view output) = 0;

 public:
  std::string InstallPath() override { return lookPath(command()); }
};

// `CodexDetector`: ~/.codex/config.toml (no headers).
class CodexDetector : public tomlDetector {
 public:
  std::string ConfigPath() override;
  ClientType Type() const override { return kCodex; }

 protected:
  bool hasHeaders() const override { return false; }
  bool emptyTableIsNone() const override { return false; }
  std::string command() const override { return "codex"; }
  std::vector<std::string> standardPaths() override;
  std::string folder() override;
  std::string parseVersion(std::string_view output) override;
};

// `GrokDetector`: G/config.toml, G being GROK_HOME or ~/.grok.
class GrokDetector : public tomlDetector {
 public:
  std::string ConfigPath() override;
  ClientType Type() const override { return kGrok; }

 protected:
  bool hasHeaders() const override { return true; }
  bool emptyTableIsNone() const override { return true; }
  std::string command() const override { return "grok"; }
  std::vector<std::string> standardPaths() override;
  std::string folder() override;
  std::string parseVersion(std::string_view output) override;
};

// parseGrokVersion reads Grok's version output.
std::string parseGrokVersion(std::string_view output);

// `yamlDetector`: Goose and Hermes, whose servers are a YAML mapping.
class yamlDetector : public simpleDetector {
 public:
  nativeEditSpec cleanupEditSpec() const override {
    return {nativeFormat::kYAML, goose() ? nativeEditParams{"extensions", "cmd"} : nativeEditParams{"mcp_servers", "command"}};
  }
  base::Result<Client> Detect(const base::Context& ctx) override;
  base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) override;
  std::string InstallPath() override { return lookPath(command()); }
  base::Result<std::optional<ClientConfig>> readConfig(const std::string& path);
  // mergeText is the merge-write of one file's text (exposed for tests).
  base::Result<std::string> mergeText(std::string_view current, const std::map<std::string, MCPServerConfig>& servers);

 protected:
  virtual bool goose() const = 0;
  virtual std::string command() const = 0;
  virtual std::string folder() = 0;
};

// `GooseDetector`: X/goose/config.yaml, servers under "extensions". An
// extension of a kind of its own (a built-in one, with neither a command
// nor a URL) keeps its "type".
class GooseDetector : public yamlDetector {
 public:
  std::string ConfigPath() override { return folder() + "/config.yaml"; }
  ClientType Type() const override { return kGoose; }

 protected:
  bool goose() const override { return true; }
  std::string command() const override { return "goose"; }
  std::string folder() override { return xdgConfigHome() + "/goose"; }
};

// `HermesDetector`: H/config.yaml, H being HERMES_HOME or ~/.hermes.
class HermesDetector : public yamlDetector {
 public:
  std::string ConfigPath() override { return folder() + "/config.yaml"; }
  ClientType Type() const override { return kHermes; }

 protected:
  bool goose() const override { return false; }
  std::string command() const override { return "hermes"; }
  std::string folder() override;
};

}  // namespace orvik::clients
