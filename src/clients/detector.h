// The agents Orvik works with, as one model: the agent ids (`ClientType`),
// what detecting one agent found (`Client`), a server list in common form
// (`MCPServerConfig`, `ClientConfig`), the adapter interface
// (`ClientDetector`) and the ordered set of adapters (`Detector`), plus the
// small probes every adapter uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/clients/reported_name.h"

namespace orvik::clients {

// The eighteen agent ids.
inline constexpr const char* kClaudeDesktop = "claude_desktop";
inline constexpr const char* kCursor = "cursor";
inline constexpr const char* kVSCode = "vscode";
inline constexpr const char* kCline = "cline";
inline constexpr const char* kClaudeCode = "claude_code";
inline constexpr const char* kWindsurf = "windsurf";
inline constexpr const char* kGoose = "goose";
inline constexpr const char* kCodex = "codex";
inline constexpr const char* kGrok = "grok";
inline constexpr const char* kOpenCode = "opencode";
inline constexpr const char* kGemini = "gemini";
inline constexpr const char* kAntigravity = "antigravity";
inline constexpr const char* kRooCode = "roocode";
inline constexpr const char* kAmazonQ = "amazonq";
inline constexpr const char* kLMStudio = "lmstudio";
inline constexpr const char* kOna = "ona";
inline constexpr const char* kHermes = "hermes";
inline constexpr const char* kZed = "zed";

// `AllClientTypes` lists the eighteen ids in the detector's fixed order.
const std::vector<ClientType>& AllClientTypes();

// `String` is the agent's display name ("Claude Desktop", "VS Code", ...);
// an id that is not one of the eighteen comes back unchanged.
std::string String(const ClientType& type);

// `MCPServerConfig` is one MCP server in common form.
struct MCPServerConfig {
  std::string Name;  // only what the entry's own "name" key says
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<bool> Enabled;

  // `IsEnabled` is Enabled, true when absent.
  bool IsEnabled() const { return Enabled.value_or(true); }
  bool operator==(const MCPServerConfig&) const = default;
};

// `ClientConfig` is a whole server list by name. An absent map and an empty
// one both mean a list without servers.
struct ClientConfig {
  std::optional<std::map<std::string, MCPServerConfig>> MCPServers;
  bool operator==(const ClientConfig&) const = default;
};

// ToJSON writes the common form: "name", "command" (always), "args", "env",
// "url", "headers" and "enabled", each left out when empty or absent.
json::Value ToJSON(const MCPServerConfig& s);
// ToJSON of a ClientConfig is {"mcpServers": {...}}, the key left out when
// the map is absent.
json::Value ToJSON(const ClientConfig& c);

// `Client` is what detecting one agent found.
struct Client {
  ClientType Type;
  std::string Name;
  std::string Version;  // empty when the probe did not run; "unknown" when it failed
  bool Installed = false;
  bool ConfigDetected = false;
  std::string ConfigPath;
  bool ConfigExists = false;
  std::optional<ClientConfig> Config;
  base::Time LastModified = base::kZeroTime;
  std::vector<std::string> Errors;

  // `HasMCPServers`: the config has at least one server.
  bool HasMCPServers() const;
  // `MCPServerCount` counts every server, the gateway entry included.
  int MCPServerCount() const;
  // `HasOrvikConfigured`: the list holds `orvik` with the gateway's command,
  // enabled.
  bool HasOrvikConfigured() const;
  // `NonOrvikMCPServerCount` counts the servers other than the gateway entry
  // (enabled or not).
  int NonOrvikMCPServerCount() const;
};

// `nativeEdit` is the result of one text-preserving edit of an agent file.
struct nativeEdit {
  std::string Data;
  bool HadOrvik = false;
  int RestoredCount = 0;
  // RestoredPerBackup: the servers each given backup supplied, in order.
  std::vector<int> RestoredPerBackup;
};

// `ClientDetector` is one agent adapter.
class ClientDetector {
 public:
  virtual ~ClientDetector() = default;
  // `BackupConfig` copies the configuration file to a timestamped backup and
  // returns its path; "config file does not exist" when there is none.
  virtual base::Result<std::string> BackupConfig(const base::Context& ctx) = 0;
  // `ConfigPath` is the configuration file the adapter reports and writes.
  virtual std::string ConfigPath() = 0;
  // `Detect` probes the agent and reads its server list. Problems are
  // recorded in the client's Errors; an error return is rare.
  virtual base::Result<Client> Detect(const base::Context& ctx) = 0;
  // `InstallPath` is where the agent's executable was found, or the
  // adapter's default.
  virtual std::string InstallPath() = 0;
  virtual ClientType Type() const = 0;
  // `WriteConfig` replaces the agent's whole server list with config's,
  // leaving the rest of the file as the adapter keeps it; an absent map
  // writes an empty list.
  virtual base::Status WriteConfig(const base::Context& ctx, const ClientConfig& config) = 0;
};

// `DetectAllResult` is the clients detected and, when the context ended
// first, its error (the list then holds those detected before).
struct DetectAllResult {
  std::vector<Client> clients;
  std::optional<base::Error> err;
};

// `Detector` holds the adapters in the fixed order. Used by one thread at a
// time; each caller builds its own.
class Detector {
 public:
  explicit Detector(std::vector<std::shared_ptr<ClientDetector>> detectors) : detectors_(std::move(detectors)) {}

  // `DetectAll` runs every adapter in order, checking ctx before each.
  DetectAllResult DetectAll(const base::Context& ctx);
  // `DetectInstalled` is DetectAll's installed clients; the context's error
  // drops the whole list.
  base::Result<std::vector<Client>> DetectInstalled(const base::Context& ctx);
  // `GetDetector` is the first adapter of the type, or nullptr.
  std::shared_ptr<ClientDetector> GetDetector(const ClientType& type) const;
  const std::vector<std::shared_ptr<ClientDetector>>& detectors() const { return detectors_; }

 private:
  std::vector<std::shared_ptr<ClientDetector>> detectors_;
};

// `NewDetector` returns a Detector holding a new instance of every adapter
// in the fixed order.
Detector NewDetector();

// The key of the gateway's own entry in an agent's list.
inline constexpr const char* kOrvikServerName = "orvik";

// `isOrvikCommand` recognises the gateway's executable by the last element
// of the command (backslashes read as slashes, trailing slashes ignored):
// "orvik" or "orvik.exe" in any letter case. Nothing is looked up on disk.
bool isOrvikCommand(std::string_view command);
// `isOrvikEntry`: the key is exactly `orvik` and the command is the gateway's.
bool isOrvikEntry(std::string_view name, const MCPServerConfig& server);

// `hasLaunchTarget`: the server has a command or a URL. A server without
// either (a built-in Goose extension, a Zed entry that is not an object, an
// OpenCode entry with an empty command list) cannot be run by the gateway.
bool hasLaunchTarget(const MCPServerConfig& server);
// `launchableServers` is the servers of config that have a launch target;
// each one left out is reported in problems as "server %q has neither a
// command nor a URL; skipped". Callers hand only these to migration, so
// such an entry never reaches the gateway's configuration.
std::map<std::string, MCPServerConfig> launchableServers(const std::optional<ClientConfig>& config,
                                                         std::vector<std::string>* problems);

// `fillClientConfig` sets c's ConfigPath, ConfigExists, LastModified and,
// through read, Config; a read failure goes to Errors as "could not parse
// config: %v".
void fillClientConfig(Client& c, const std::string& path,
                      const std::function<base::Result<std::optional<ClientConfig>>(const std::string&)>& read);

// Probes.

// `expandPath` puts the home directory in place of a leading "~".
std::string expandPath(std::string_view path);
// `xdgConfigHome` is XDG_CONFIG_HOME when set and not empty, else ~/.config.
std::string xdgConfigHome();
bool dirExists(const std::string& path);
bool pathExists(const std::string& path);
// `getFileModTime` is the modification time, kZeroTime when it cannot be stat'ed.
base::Time getFileModTime(const std::string& path);
// `lookPath` is the executable's path on PATH, or empty.
std::string lookPath(const std::string& command);
// `isProcessRunning` asks pgrep -x (2 s) about a name of ASCII letters,
// digits, blanks, "-", "." and "_"; any other name answers false at once.
bool isProcessRunning(const std::string& name);
// `detectWithFallbacks`: a candidate path exists, else the command is on
// PATH (when look_up), else a process of that name runs.
bool detectWithFallbacks(const std::vector<std::string>& candidates, bool look_up, const std::string& command,
                         const std::string& process);

// `redirectedConfigPaths` lists where a configuration file may also live
// because of a per-user redirection of the system; on Linux there is none,
// so it is the path alone.
std::vector<std::string> redirectedConfigPaths(const std::string& path);

// `runVersionCommand` runs command with args (looked up on PATH) for at most
// 5 s within ctx and returns its standard output; a non-zero exit, a
// missing command or the time limit is an error.
base::Result<std::string> runVersionCommand(const base::Context& ctx, const std::string& command,
                                            const std::vector<std::string>& args);

// Version parsing. Every result is valid UTF-8 without control characters,
// at most 128 characters, cut at a character boundary: it reaches terminals
// and logs.
//
// `versionLastWord`: the trimmed output with a trailing parenthesised
// remark dropped ("2.0.1 (Claude Code)" is "2.0.1"); two or more words give
// the last one, else the whole text.
std::string versionLastWord(std::string_view output);
// `versionWholeOutput`: the trimmed output.
std::string versionWholeOutput(std::string_view output);
// `versionFirstLine`: the first line of the output, trimmed.
std::string versionFirstLine(std::string_view output);
// `cleanDisplayText` makes outside text safe for a terminal or log line:
// invalid UTF-8 replaced, control characters other than tab and line feed
// dropped, cut after max_chars characters.
std::string cleanDisplayText(std::string_view text, size_t max_chars);

}  // namespace orvik::clients
