/*
 * Shared detection and writing for agents whose MCP servers live in a JSON file. Detect fills a
 * Client with install state, version, config path, modification time and the parsed server list,
 * collecting failures in Errors instead of returning them. Writes go through writeJSONMCPServers.
 * Two helpers pick the first existing path and read a version from a command's last word.
 */
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {

base::Result<std::string> jsonFileDetector::BackupConfig(const base::Context&) { return backupConfigFile(ConfigPath()); }

// An agent counted as installed but not found on the search path is treated as config-only.
bool jsonFileDetector::configDetected(const Client& c) { return c.Installed && InstallPath().empty(); }

base::Result<Client> jsonFileDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = Type();
  c.Name = String(c.Type);
  c.Installed = isInstalled();
  c.ConfigDetected = configDetected(c);
  // The version command runs only for a real install; a failure is recorded and detection
  // continues.
  if (c.Installed && !c.ConfigDetected) {
    auto v = getVersion(ctx);
    if (v) {
      c.Version = *v;
    } else {
      c.Errors.push_back("could not detect version: " + v.error().message());
    }
  }
  c.ConfigPath = ConfigPath();
  c.ConfigExists = pathExists(c.ConfigPath);
  // A config that fails to parse leaves Config unset and adds an error, but the Client is still
  // returned.
  if (c.ConfigExists) {
    c.LastModified = getFileModTime(c.ConfigPath);
    auto cfg = readJSONClientConfig(c.ConfigPath);
    if (cfg) {
      c.Config = std::move(*cfg);
    } else {
      c.Errors.push_back("could not parse config: " + cfg.error().message());
    }
  }
  return c;
}

base::Status jsonFileDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  return writeJSONMCPServers(ConfigPath(), config);
}

std::string firstExisting(const std::vector<std::string>& candidates, const std::string& fallback) {
  for (const auto& c : candidates) {
    std::string p = expandPath(c);
    if (pathExists(p)) return p;
  }
  return fallback;
}

base::Result<std::string> lastWordVersion(const base::Context& ctx, const std::string& command,
                                          const std::vector<std::string>& args) {
  auto out = runVersionCommand(ctx, command, args);
  // A failed version command is not an error: the version reads "unknown".
  if (!out) return std::string("unknown");
  return versionLastWord(*out);
}

}  // namespace orvik::clients
