/*
 * Finds VS Code and two editor extensions, and reads and writes the MCP server list each one
 * keeps. VSCodeDetector's mcp.json nests servers under "servers" and may carry per-entry "name"
 * and "enabled" fields, so readConfig reshapes it into the mcpServers layout the shared decoder
 * expects. WriteConfig builds one entry per server for mergeJSONServerList.
 * vscodeExtensionDetector takes a client type and a global-storage folder from its subclasses and
 * uses the shared JSON reader and writer on a settings file in that folder. Both detectors use the
 * same VS Code install check.
 */
#include <filesystem>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

const std::vector<std::string> kCodeCandidates = {"/usr/bin/code", "/usr/local/bin/code", "/snap/bin/code",
                                                  "~/.local/bin/code"};
// Exactly the keys WriteConfig can set on an entry; they are handed to mergeJSONServerList along
// with the entries.
const std::vector<std::string> kVSCodeKeys = {"type", "command", "args", "env", "url", "headers"};

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

json::Value StringList(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.push_back(s);
  return a;
}

// Tests the directory name's prefix (rfind at position 0). A missing or unreadable extensions
// folder makes the iterator end at once, which gives false.
bool HasCopilotExtension() {
  std::string dir = expandPath("~/.vscode/extensions");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code ec2;
    if (e.is_directory(ec2) && e.path().filename().string().rfind("github.copilot-", 0) == 0) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> simpleDetector::BackupConfig(const base::Context&) { return backupConfigFile(ConfigPath()); }

std::string vscodeUserDir() { return xdgConfigHome() + "/Code/User"; }
bool isVSCodeInstalled() { return detectWithFallbacks(kCodeCandidates, true, "code", "Code"); }
std::string vscodeInstallPath() { return firstExisting(kCodeCandidates, "/usr/bin/code"); }

std::string VSCodeDetector::ConfigPath() { return vscodeUserDir() + "/mcp.json"; }

// Example: {"servers":{"a":{"name":"x","command":"c"}}} is decoded as
// {"mcpServers":{"a":{"command":"c"}}}. The key match ignores case; when several keys match, found
// reflects the last one.
base::Result<std::optional<ClientConfig>> VSCodeDetector::readConfig(const std::string& path) {
  auto doc = readJSONFile(path);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::Wrap(base::New("the top level is not an object"), "failed to parse JSON");
  // The same decoder as the common files, with "servers" as the list.
  json::Object renamed;
  bool found = false;
  for (const auto& m : doc->AsObject()) {
    if (base::EqualFold(m.name, "servers")) {
      // A null list counts as no config. Any other non-object value is passed on unchanged for the
      // decoder to judge.
      found = !m.value.IsNull();
      json::Object list;
      if (m.value.IsObject()) {
        for (const auto& s : m.value.AsObject()) {
          json::Value entry = s.value;
          if (entry.IsObject()) {
            json::Object kept;
            for (const auto& f : entry.AsObject()) {
              if (!base::EqualFold(f.name, "name") && !base::EqualFold(f.name, "enabled")) kept.Set(f.name, f.value);
            }
            entry = kept;
          }
          list.Set(s.name, entry);
        }
        renamed.Set("mcpServers", list);
      } else {
        renamed.Set("mcpServers", m.value);
      }
    }
  }
  if (!found) return std::optional<ClientConfig>();
  auto cfg = decodeClientConfig(renamed);
  if (!cfg) return base::Wrap(cfg.error(), "failed to parse JSON");
  // The file had no error but also no usable server map, so this is reported as no config rather
  // than as an empty one.
  if (!cfg->MCPServers) return std::optional<ClientConfig>();
  return std::optional<ClientConfig>(std::move(*cfg));
}

// Version is the first line of code --version, or "unknown" if that run fails. The config is read
// whether or not the editor is installed.
base::Result<Client> VSCodeDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = kVSCode;
  c.Name = "VS Code";
  c.Installed = isVSCodeInstalled();
  if (c.Installed) {
    auto out = runVersionCommand(ctx, "code", {"--version"});
    c.Version = out ? versionFirstLine(*out) : "unknown";
    if (HasCopilotExtension()) c.Name = "VS Code + Copilot";
  }
  fillClientConfig(c, ConfigPath(), &VSCodeDetector::readConfig);
  return c;
}

// Empty fields are left out, so a server with only a URL becomes {"type":"http","url":...}. With
// no server map, the merge receives an empty set.
base::Status VSCodeDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  std::map<std::string, json::Object> entries;
  if (config.MCPServers) {
    for (const auto& [name, s] : *config.MCPServers) {
      json::Object o;
      o.Set("type", s.URL.empty() ? "stdio" : "http");
      if (!s.Command.empty()) o.Set("command", s.Command);
      if (!s.Args.empty()) o.Set("args", StringList(s.Args));
      if (!s.Env.empty()) o.Set("env", StringMap(s.Env));
      if (!s.URL.empty()) o.Set("url", s.URL);
      if (!s.Headers.empty()) o.Set("headers", StringMap(s.Headers));
      entries[name] = std::move(o);
    }
  }
  // When there is no file, "" is merged into; the callback always returns text, never an empty
  // optional.
  return rewriteAgentFile(ConfigPath(), [&](const std::optional<std::string>& current)
                                            -> base::Result<std::optional<std::string>> {
    auto text = mergeJSONServerList(current.value_or(""), "servers", entries, kVSCodeKeys,
                                    "failed to marshal servers");
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  });
}

std::string vscodeExtensionDetector::ConfigPath() {
  return vscodeUserDir() + "/globalStorage/" + folder_ + "/settings/cline_mcp_settings.json";
}

std::string vscodeExtensionDetector::extensionDir() { return vscodeUserDir() + "/globalStorage/" + folder_; }

base::Result<Client> vscodeExtensionDetector::Detect(const base::Context&) {
  Client c;
  c.Type = type_;
  c.Name = String(type_);
  bool v = isVSCodeInstalled();
  bool e = dirExists(extensionDir());
  // VS Code plus the storage folder means installed; the folder without VS Code means config
  // detected only; no folder means neither.
  c.Installed = v && e;
  c.ConfigDetected = e && !v;
  if (c.Installed) c.Version = "extension";
  fillClientConfig(c, ConfigPath(), [](const std::string& p) -> base::Result<std::optional<ClientConfig>> {
    auto cfg = readJSONClientConfig(p);
    if (!cfg) return cfg.error();
    return std::optional<ClientConfig>(std::move(*cfg));
  });
  return c;
}

base::Status vscodeExtensionDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  return writeJSONMCPServers(ConfigPath(), config);
}

ClineDetector::ClineDetector() : vscodeExtensionDetector(kCline, "saoudrizwan.claude-dev") {}
RooCodeDetector::RooCodeDetector() : vscodeExtensionDetector(kRooCode, "rooveterinaryinc.roo-cline") {}

}  // namespace orvik::clients
