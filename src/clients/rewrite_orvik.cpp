/*
 * Repoints the gateway entry in installed agents' configuration files from an old executable path
 * to a new one. A pure decision function checks the entry's command against the old paths and
 * returns a copy with that command replaced. The driver runs it first on the config captured at
 * detection to pick which agents to touch. It then runs it again inside rewriteAgentServers on the
 * freshly read file, taking the backup there before handing the new config back. Results are
 * reported per agent.
 */
#include "src/clients/rewrite_orvik.h"

#include <algorithm>

#include "src/clients/migrator.h"

namespace orvik::clients {

std::pair<bool, std::optional<ClientConfig>> RewriteOrvikCommandPathInConfig(
    const std::optional<ClientConfig>& config, const std::vector<std::string>& old_paths, const std::string& new_path) {
  // An absent config, a config with no server map or an empty new path never changes anything, and
  // the input comes back as it was.
  if (!config || !config->MCPServers || new_path.empty()) return {false, config};
  auto it = config->MCPServers->find(kOrvikServerName);
  if (it == config->MCPServers->end() || !isOrvikCommand(it->second.Command)) return {false, config};
  const std::string& cmd = it->second.Command;
  // Only exact string equality counts. With a gateway command "/a/orvik", old_paths {"/a/orvik"}
  // and new_path "/b/orvik", the command is rewritten. A command already equal to new_path, or one
  // that differs only by a trailing slash, is left alone.
  if (cmd == new_path || std::find(old_paths.begin(), old_paths.end(), cmd) == old_paths.end()) return {false, config};
  // The map is copied so that the caller's config is not modified, and the other entries keep
  // their settings.
  std::map<std::string, MCPServerConfig> servers = *config->MCPServers;
  servers[kOrvikServerName].Command = new_path;
  // The returned config carries only the server map; every other ClientConfig field stays
  // default-constructed.
  ClientConfig next;
  next.MCPServers = std::move(servers);
  return {true, std::optional<ClientConfig>(std::move(next))};
}

std::vector<RewriteClientResult> RewriteOrvikCommandPath(const base::Context& ctx,
                                                         const std::vector<std::string>& old_paths,
                                                         const std::string& new_path, bool backup) {
  Detector detector = NewDetector();
  auto installed = detector.DetectInstalled(ctx);
  // When detection fails, the result is a single entry with empty type and name that holds only
  // the error.
  if (!installed) return {RewriteClientResult{.ClientType = "", .ClientName = "", .Err = installed.error()}};
  std::vector<RewriteClientResult> results;
  for (const auto& c : *installed) {
    RewriteClientResult r{.ClientType = c.Type, .ClientName = c.Name};
    // This first decision sets Changed and stays true even if the later locked pass finds nothing
    // to do or fails.
    auto [changed, _] = RewriteOrvikCommandPathInConfig(c.Config, old_paths, new_path);
    r.Changed = changed;
    if (changed) {
      auto adapter = detector.GetDetector(c.Type);
      if (!adapter) {
        r.Err = base::New("client detector not found");
      } else {
        // The decision is taken again on the file as it is under its lock.
        bool backup_failed = false;
        auto st = rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
          auto [still, next] = RewriteOrvikCommandPathInConfig(fresh.Config, old_paths, new_path);
          // An empty config is returned when the fresh file no longer needs the change.
          if (!still) return std::optional<ClientConfig>();
          // The backup is taken only when asked for and the file exists, and before the new config
          // is returned. A failed backup therefore stops the write.
          if (backup && fresh.ConfigExists) {
            auto b = adapter->BackupConfig(ctx);
            if (!b) {
              // The flag keeps the already wrapped "backup config" error from being wrapped again
              // as a write error.
              backup_failed = true;
              return base::Wrap(b.error(), "backup config");
            }
            r.BackupPath = *b;
          }
          return next;
        });
        if (!st) {
          r.Err = backup_failed ? st.error() : base::Wrap(st.error(), "write config");
        }
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace orvik::clients
