/*
 * The Cursor adapter detects the installation and version and reads the main file,
 * ~/.cursor/mcp.json, merging in servers from two alternative files under the XDG config home.
 * Writing puts the list into the main file and then takes servers no longer listed out of each
 * existing alternative file, so that detection does not bring them back. Every alternative-file
 * edit goes through rewriteAgentFile with DropServers as the edit.
 */
#include <set>

#include "lib/base/strings.h"
#include "lib/json/text.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {
namespace {

const std::vector<std::string> kCandidates = {"/usr/bin/cursor", "/usr/local/bin/cursor", "~/.local/bin/cursor",
                                              "/opt/Cursor/cursor", "~/Applications/cursor.AppImage"};

// DropServers takes every server of an alternative file that `keep` does not
// hold out of its text, leaving the rest of the file as it is. A file that
// does not read as a server list contributed nothing and is left alone.
base::Result<std::optional<std::string>> DropServers(const std::optional<std::string>& current,
                                                     const std::map<std::string, MCPServerConfig>& keep) {
  // With no file there is nothing to drop, so nothing is written.
  if (!current) return std::optional<std::string>();
  auto doc = json::TextDocument::Open(*current, json::kStrict);
  // A file that is not a strict JSON object is left as it is, since detection read no servers from
  // it.
  if (!doc || doc->Root().type != json::Type::kObject) return std::optional<std::string>();
  auto decoded = doc->Decode(doc->Root());
  // The same decode that detection uses must succeed; otherwise the file contributed nothing and
  // is left alone.
  if (!decoded || !decodeClientConfig(*decoded)) return std::optional<std::string>();
  std::string text = *current;
  bool changed = false;
  // Every root member matching "mcpServers" ignoring case is handled, just as the decoder matches
  // it.
  for (const auto& list : doc->Members(doc->Root())) {
    if (!base::EqualFold(list.name, "mcpServers") || list.value.type != json::Type::kObject) continue;
    // Names are collected before the text is edited, and the set makes each name deleted once.
    std::set<std::string> names;
    for (const auto& s : doc->Members(list.value)) names.insert(s.name);
    for (const auto& name : names) {
      if (keep.count(name)) continue;
      // Both keys are escaped so that, for example, a server named "a.b" becomes "a\.b" and does
      // not split the path.
      auto out = json::Delete(text, json::EscapePathKey(list.name) + "." + json::EscapePathKey(name), json::kStrict);
      // One failed removal fails the whole edit, so the file is not written at all.
      if (!out) return base::Wrapf(out.error(), "failed to remove server {}", base::Quote(name));
      text = std::move(*out);
      changed = true;
    }
  }
  // Nothing removed gives nullopt, so rewriteAgentFile neither writes nor makes a backup.
  if (!changed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::string CursorDetector::ConfigPath() { return expandPath("~/.cursor/mcp.json"); }

std::vector<std::string> CursorDetector::AlternativeConfigPaths() {
  std::string x = xdgConfigHome();
  return {x + "/Cursor/User/globalStorage/cursor.mcp/mcp.json", x + "/Cursor/User/settings.json"};
}

// The main file comes first, then the alternatives, which is the order FindExistingConfig
// searches.
std::vector<std::string> CursorDetector::cleanupConfigPaths() {
  std::vector<std::string> out = {ConfigPath()};
  for (auto& p : AlternativeConfigPaths()) out.push_back(std::move(p));
  return out;
}

std::string CursorDetector::InstallPath() { return firstExisting(kCandidates, "/usr/bin/cursor"); }

base::Result<std::string> CursorDetector::BackupConfig(const base::Context&) { return backupConfigFile(ConfigPath()); }

base::Result<Client> CursorDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = Type();
  c.Name = String(c.Type);
  c.Installed = detectWithFallbacks(kCandidates, true, "cursor", "Cursor");
  if (c.Installed) {
    auto out = runVersionCommand(ctx, "cursor", {"--version"});
    c.Version = out ? versionFirstLine(*out) : "unknown";
  }
  c.ConfigPath = ConfigPath();
  // A parse error in the main file is recorded, but detection still goes on to the alternatives.
  if (pathExists(c.ConfigPath)) {
    c.ConfigExists = true;
    c.LastModified = getFileModTime(c.ConfigPath);
    auto cfg = readJSONClientConfig(c.ConfigPath);
    if (cfg) {
      c.Config = std::move(*cfg);
    } else {
      c.Errors.push_back("could not parse config: " + cfg.error().message());
    }
  }
  // An alternative becomes ConfigPath only when the main file is absent. emplace keeps the first
  // entry of a name: if the main file has "x" and settings.json has "x" and "y", the main file's
  // "x" stays and "y" is added.
  for (const auto& alt : AlternativeConfigPaths()) {
    if (!pathExists(alt)) continue;
    if (!c.ConfigExists) {
      c.ConfigPath = alt;
      c.ConfigExists = true;
      c.LastModified = getFileModTime(alt);
    }
    auto cfg = readJSONClientConfig(alt);
    // Unreadable or empty alternatives contribute nothing and record no error.
    if (!cfg || !cfg->MCPServers || cfg->MCPServers->empty()) continue;
    // Without a readable main config, the first alternative with servers is taken whole.
    if (!c.Config) {
      c.Config = std::move(*cfg);
      continue;
    }
    if (!c.Config->MCPServers) c.Config->MCPServers.emplace();
    for (auto& [name, s] : *cfg->MCPServers) c.Config->MCPServers->emplace(name, std::move(s));
  }
  return c;
}

base::Status CursorDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  static const std::map<std::string, MCPServerConfig> kNone;
  const auto& servers = config.MCPServers ? *config.MCPServers : kNone;
  // If the main file fails, the alternatives are not touched.
  if (auto st = updateJSONFileMCPServers(ConfigPath(), servers); !st) return st;
  // Detection merges the other two files in: a server dropped from the list
  // must leave the file it is listed in, or it would stay active there.
  std::vector<base::Error> failures;
  for (const auto& alt : AlternativeConfigPaths()) {
    if (!pathExists(alt)) continue;
    // Only names absent from servers are removed; servers still listed stay in the alternative
    // files.
    auto st = rewriteAgentFile(alt, [&](const std::optional<std::string>& current) { return DropServers(current, servers); });
    if (!st) failures.push_back(base::Wrapf(st.error(), "could not take dropped servers out of {}", alt));
  }
  // Failures are collected so that one file's failure does not stop the other's cleanup.
  if (!failures.empty()) return base::Join(std::move(failures));
  return base::Ok();
}

base::Result<CursorDetector::ExistingConfig> CursorDetector::FindExistingConfig() {
  // The first file that reads is returned; existing but unparsable files are skipped.
  for (const auto& p : cleanupConfigPaths()) {
    if (!pathExists(p)) continue;
    auto cfg = readJSONClientConfig(p);
    if (cfg) return ExistingConfig{p, std::move(*cfg)};
  }
  return base::New("no existing MCP config found");
}

}  // namespace orvik::clients
