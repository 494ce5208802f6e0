/*
 * Moves MCP servers out of agents' config files into the gateway's upstream config and points the
 * agents at the gateway. Discovery collects each detected agent's servers, skipping the gateway's
 * own entry. ExecuteMigration can screen servers with an admission hook, backs up the target
 * configs, and writes the servers into the Orvik config under its lock with non-colliding names.
 * Only then does it rewrite each agent file to drop the migrated copies and add the gateway entry.
 * Every agent rewrite goes through rewriteAgentServers, which re-detects under the file lock.
 * RollbackMigration copies the recorded backups back.
 */
#include "src/clients/migrator.h"

#include <cstdlib>
#include <filesystem>

#include "lib/base/error.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/clients/config_files.h"
#include "src/clients/migration.h"
#include "src/config/lock.h"
#include "src/config/paths.h"
#include "src/serveridentity/serveridentity.h"

namespace orvik::clients {

bool sameServerConfig(const MCPServerConfig& a, const MCPServerConfig& b) {
  // Enabled is not compared, so an enabled and a disabled copy of a server count as the same.
  return a.Command == b.Command && a.URL == b.URL && a.Args == b.Args && a.Env == b.Env && a.Headers == b.Headers;
}

config::UpstreamServer MigrationServerToUpstream(const MigrationServer& s) {
  config::UpstreamServer u;
  u.Enabled = s.Config.IsEnabled();
  u.Description = "Migrated from " + String(s.Source);
  u.Env = s.Config.Env;
  // A URL wins: a server with both keeps only the URL and headers, and a command server's headers
  // are not copied.
  if (!s.Config.URL.empty()) {
    u.URL = s.Config.URL;
    u.Headers = s.Config.Headers;
  } else {
    u.Command = s.Config.Command;
    u.Args = s.Config.Args;
  }
  return u;
}

config::UpstreamServer RedactUpstreamSecretsForDisplay(const config::UpstreamServer& s) {
  config::UpstreamServer out = s;
  // Only values are masked; names of env vars, headers and extra keys stay visible.
  for (auto& [_, v] : out.Env) v = "[REDACTED]";
  for (auto& [_, v] : out.Headers) v = "[REDACTED]";
  for (auto& [_, v] : out.Extra) v = yaml::Node::String("[REDACTED]");
  if (!out.ClientSecret.empty()) out.ClientSecret = "[REDACTED]";
  return out;
}

MCPServerConfig gatewayEntry(const std::string& executable, const std::string& config_path) {
  MCPServerConfig e;
  // With no executable, the gateway's server name is used as the command.
  e.Command = executable.empty() ? kOrvikServerName : executable;
  std::string path = config_path;
  if (!path.empty()) {
    std::error_code ec;
    // A relative config path is made absolute against the current directory; if that fails, the
    // path is used as given.
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) path = abs.lexically_normal().string();
  }
  e.Args = BuildOrvikStartArgs(config::Profile(), path);
  return e;
}

namespace {

std::vector<MigrationServer> serversOf(const Client& c) {
  std::vector<MigrationServer> out;
  if (!c.Config || !c.Config->MCPServers) return out;
  for (const auto& [name, cfg] : *c.Config->MCPServers) {
    // The gateway's own entry is never offered for migration.
    if (isOrvikEntry(name, cfg)) continue;
    // The agent's key is the starting name, with no OriginalName yet.
    out.push_back({.Name = name, .OriginalName = "", .Config = cfg, .SourcePath = c.ConfigPath, .Source = c.Type});
  }
  return out;
}

std::string resolvedConfigPath(const std::string& path) {
  // An empty path means the loaded default config's path, or DefaultConfigPath when loading fails.
  if (!path.empty()) return path;
  auto loaded = config::LoadOrCreate("");
  return loaded ? loaded->path : config::DefaultConfigPath();
}

}  // namespace

base::Status rewriteAgentServers(const base::Context& ctx, ClientDetector& adapter, const AgentServersEdit& edit) {
  auto lock = lockAgentFileFor(adapter.ConfigPath());
  if (!lock) return lock.error();
  // Re-read under the lock: the list the caller detected may be stale when
  // another gateway or command wrote the file since.
  auto fresh = adapter.Detect(ctx);
  if (!fresh) return fresh.error();
  auto next = edit(*fresh);
  if (!next) return next.error();
  // An edit that returns no config leaves the file untouched.
  if (!*next) return base::Ok();
  return adapter.WriteConfig(ctx, **next);
}

base::Result<std::vector<MigrationServer>> Migrator::DiscoverServers(const base::Context& ctx) {
  // A detection error fails the whole discovery. Otherwise servers are concatenated in client
  // order, so one name can appear once per agent.
  auto installed = detector_.DetectInstalled(ctx);
  if (!installed) return base::Wrap(installed.error(), "failed to detect clients");
  std::vector<MigrationServer> out;
  for (const auto& c : *installed) {
    auto s = serversOf(c);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

base::Result<std::vector<MigrationServer>> Migrator::DiscoverServersFromClient(const base::Context& ctx,
                                                                              const ClientType& type) {
  auto adapter = detector_.GetDetector(type);
  if (!adapter) return base::Errorf("unknown client type: {}", type);
  auto c = adapter->Detect(ctx);
  if (!c) return base::Wrap(c.error(), "failed to detect client");
  // A client that is detected but not installed is an error, not an empty list.
  if (!c->Installed) return base::New("client not installed");
  return serversOf(*c);
}

std::vector<MigrationServer> Migrator::DiscoverServersFromClients(const std::vector<Client>& clients) const {
  std::vector<MigrationServer> out;
  for (const auto& c : clients) {
    auto s = serversOf(c);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

MigrationPlan Migrator::CreateMigrationPlan(const base::Context&, std::vector<MigrationServer> servers,
                                            std::vector<Client> targets) const {
  MigrationPlan p;
  p.Servers = std::move(servers);
  p.TargetClients = std::move(targets);
  p.CreatedAt = base::Now();
  return p;
}

MigrationResult Migrator::ExecuteMigration(const base::Context& ctx, MigrationPlan& plan,
                                           const std::string& executable, const std::string& config_path) {
  MigrationResult r;
  // Without an admission hook every server passes.
  if (serverAdmission_) {
    std::vector<MigrationServer> admitted;
    for (const auto& s : plan.Servers) {
      std::string identity = serveridentity::CatalogValue(MigrationServerToUpstream(s), "");
      auto answer = serverAdmission_(ctx, {kManualMigration, s.Name, s.Source, identity});
      // A failing check blocks the server instead of letting it through.
      if (!answer) {
        r.BlockedServers.push_back(s.Name + " (governance check failed: " + answer.error().message() + ")");
      } else if (answer->Allowed) {
        admitted.push_back(s);
      } else {
        r.BlockedServers.push_back(s.Name + " (" + answer->BlockMessage() + ")");
      }
    }
    plan.Servers = std::move(admitted);
    if (plan.Servers.empty() && !r.BlockedServers.empty()) {
      // Nothing may move: reporting success would tell the user their
      // servers now run through the gateway.
      r.Success = false;
      return r;
    }
  }
  for (const auto& c : plan.TargetClients) {
    // Only existing configs are backed up. A failed backup is only a warning, and that client is
    // still rewritten.
    if (!c.ConfigExists) continue;
    auto adapter = detector_.GetDetector(c.Type);
    if (!adapter) continue;
    auto b = adapter->BackupConfig(ctx);
    if (!b) {
      r.Warnings.push_back("Could not backup " + String(c.Type) + " config: " + b.error().message());
      continue;
    }
    r.BackupPaths[c.Type] = *b;
    // The plan keeps the backup paths too, for RollbackMigration.
    plan.BackupPaths[c.Type] = *b;
  }
  // Agents are rewritten only after the Orvik config is saved, so a failed save leaves every agent
  // file as it was.
  auto written = migrateServersReplacing(ctx, plan.Servers, plan.Replace, config_path);
  if (!written) {
    r.Success = false;
    r.Errors.push_back("Failed to write Orvik config: " + written.error().message());
    return r;
  }
  plan.Servers = std::move(*written);
  // The count includes servers that were already configured identically and were not written
  // again.
  r.ServersAdded = static_cast<int>(plan.Servers.size());
  for (const auto& c : plan.TargetClients) {
    auto adapter = detector_.GetDetector(c.Type);
    if (!adapter) continue;
    // Only the copy that was migrated goes (and identical copies of it in
    // other agents); a different server that shares its name stays.
    auto remove = [&](const std::string& name, const MCPServerConfig& cfg) {
      for (const auto& s : plan.Servers) {
        if (s.SourceName() == name && sameServerConfig(s.Config, cfg)) return true;
      }
      return false;
    };
    auto st = rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
      std::map<std::string, MCPServerConfig> next;
      if (fresh.Config && fresh.Config->MCPServers) {
        for (const auto& [name, cfg] : *fresh.Config->MCPServers) {
          if (!remove(name, cfg)) next[name] = cfg;
        }
      }
      // With no executable, no gateway entry is added and the agent only loses the migrated
      // servers.
      if (!executable.empty()) next[kOrvikServerName] = gatewayEntry(executable, resolvedConfigPath(config_path));
      return std::optional<ClientConfig>(ClientConfig{std::move(next)});
    });
    // One failed client marks the result failed, but the remaining clients are still updated.
    if (!st) {
      r.Success = false;
      r.Errors.push_back("Failed to update " + String(c.Type) + " config: " + st.error().message());
    }
  }
  return r;
}

base::Result<int> Migrator::MigrateSelectedServers(const std::vector<MigrationServer>& servers,
                                                   const std::string& config_path) {
  // An empty list returns 0 without locking or reading the file.
  if (servers.empty()) return 0;
  std::string path = resolvedConfigPath(config_path);
  auto lock = config::LockConfigFile(path);
  if (!lock) return base::Wrap(lock.error(), "writing Orvik config");
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return base::Wrap(loaded.error(), "reading existing Orvik config");
  // Names are used as given, overwriting any upstream of the same name.
  for (const auto& s : servers) loaded->config.Upstream[s.Name] = MigrationServerToUpstream(s);
  if (auto st = loaded->config.Save(path); !st) return base::Wrap(st.error(), "writing Orvik config");
  return static_cast<int>(servers.size());
}

base::Result<std::vector<MigrationServer>> Migrator::migrateServersAssigningNames(
    const base::Context& ctx, const std::vector<MigrationServer>& servers, const std::string& config_path) {
  if (servers.empty()) return servers;
  std::string path = resolvedConfigPath(config_path);
  auto lock = config::LockConfigFileContext(ctx, path);
  if (!lock) return base::Wrap(lock.error(), "writing Orvik config");
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return base::Wrap(loaded.error(), "reading existing Orvik config");
  // Naming runs against the upstreams already saved, read under the lock.
  std::vector<MigrationServer> named = DeduplicateServersAssignNames(servers, loaded->config.Upstream);
  // A server left out by the naming is already configured identically
  // under its name: it counts as migrated.
  std::vector<MigrationServer> out;
  // `named` is `servers` in order minus the ones skipped as already known, so one cursor walks
  // both. Example: servers [a, b, c], with b already saved identically, give named [a', c'] and
  // out [a', b, c'].
  size_t j = 0;
  for (const auto& s : servers) {
    if (j < named.size() && named[j].SourceName() == s.Name && named[j].Source == s.Source &&
        sameServerConfig(named[j].Config, s.Config)) {
      out.push_back(named[j++]);
    } else {
      out.push_back(s);
    }
  }
  // Nothing is saved when every server was already present.
  if (!named.empty()) {
    for (const auto& s : named) loaded->config.Upstream[s.Name] = MigrationServerToUpstream(s);
    if (auto st = loaded->config.Save(path); !st) return base::Wrap(st.error(), "writing Orvik config");
  }
  return out;
}

base::Result<std::vector<MigrationServer>> Migrator::migrateServersReplacing(
    const base::Context& ctx, const std::vector<MigrationServer>& servers, const std::set<std::string>& replace,
    const std::string& config_path) {
  if (servers.empty()) return servers;
  std::string path = resolvedConfigPath(config_path);
  auto lock = config::LockConfigFileContext(ctx, path);
  if (!lock) return base::Wrap(lock.error(), "writing Orvik config");
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return base::Wrap(loaded.error(), "reading existing Orvik config");
  auto& upstream = loaded->config.Upstream;
  bool changed = false;
  // The chosen replacements first, so the others are named around them.
  std::set<std::string> replaced;
  std::vector<bool> is_replacement(servers.size(), false);
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    // Only the first server with a chosen name replaces it; a later one with the same name goes
    // through naming.
    if (!replace.contains(s.Name) || replaced.contains(s.Name)) continue;
    upstream[s.Name] = MigrationServerToUpstream(s);
    replaced.insert(s.Name);
    is_replacement[i] = true;
    changed = true;
  }
  // Everything else is named afresh from the agent's own name: a name
  // chosen when the list was shown may have been taken since.
  std::vector<MigrationServer> rest;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (is_replacement[i]) continue;
    MigrationServer r = servers[i];
    r.Name = servers[i].SourceName();
    r.OriginalName.clear();
    rest.push_back(std::move(r));
  }
  // Upstream already holds the replacements here, so new names avoid them.
  std::vector<MigrationServer> named = DeduplicateServersAssignNames(rest, upstream);
  for (const auto& s : named) {
    upstream[s.Name] = MigrationServerToUpstream(s);
    changed = true;
  }
  std::vector<MigrationServer> out;
  // j walks `named` and k walks `rest`. Replacements go back in their own places, so `out` keeps
  // the input order.
  size_t j = 0, k = 0;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (is_replacement[i]) {
      out.push_back(servers[i]);
      continue;
    }
    const MigrationServer& r = rest[k++];
    if (j < named.size() && named[j].SourceName() == r.Name && named[j].Source == r.Source &&
        sameServerConfig(named[j].Config, r.Config)) {
      out.push_back(named[j++]);
    } else {
      out.push_back(r);  // already configured identically: migrated as it is
    }
  }
  // The file is saved only when some upstream was written.
  if (changed) {
    if (auto st = loaded->config.Save(path); !st) return base::Wrap(st.error(), "writing Orvik config");
  }
  return out;
}

base::Result<int> Migrator::MigrateServersOnInstall(const std::vector<Client>& clients,
                                                    const std::string& config_path) {
  auto servers = DiscoverServersFromClients(clients);
  if (servers.empty()) return 0;
  auto written = migrateServersAssigningNames(base::Context::Background(), servers, config_path);
  if (!written) return written.error();
  // The count includes servers that were already present identically.
  return static_cast<int>(written->size());
}

base::Status Migrator::RemoveServersFromClient(const base::Context& ctx, const Client& client,
                                               const std::set<std::string>& names, const std::string& executable,
                                               const std::string& config_path) {
  auto adapter = detector_.GetDetector(client.Type);
  // A type without an adapter is treated as done.
  if (!adapter) return base::Ok();
  return rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
    std::map<std::string, MCPServerConfig> next;
    if (fresh.Config && fresh.Config->MCPServers) {
      for (const auto& [name, cfg] : *fresh.Config->MCPServers) {
        // Removal here is by name alone, whatever the entry's config.
        if (!names.contains(name)) next[name] = cfg;
      }
    }
    if (!executable.empty()) next[kOrvikServerName] = gatewayEntry(executable, resolvedConfigPath(config_path));
    return std::optional<ClientConfig>(ClientConfig{std::move(next)});
  });
}

base::Result<std::vector<ClientType>> Migrator::RemoveServersFromOrvikClients(
    const base::Context& ctx, const std::vector<MigrationServer>& servers) {
  std::vector<ClientType> updated;
  if (servers.empty()) return updated;
  auto installed = detector_.DetectInstalled(ctx);
  if (!installed) return base::Wrap(installed.error(), "failed to detect clients");
  std::vector<std::string> failures;
  for (const auto& c : *installed) {
    // Only agents that already carry the gateway entry are touched.
    if (!c.Config || !c.Config->MCPServers || !c.Config->MCPServers->contains(kOrvikServerName)) continue;
    std::set<std::string> matched;
    for (const auto& s : servers) {
      auto it = c.Config->MCPServers->find(s.SourceName());
      // `matched` holds the names whose detected copy equals a migrated one.
      if (it != c.Config->MCPServers->end() && sameServerConfig(it->second, s.Config)) matched.insert(s.SourceName());
    }
    if (matched.empty()) continue;
    auto adapter = detector_.GetDetector(c.Type);
    if (!adapter) continue;
    // A failed backup is only logged; the rewrite goes ahead.
    if (auto b = adapter->BackupConfig(ctx); !b) {
      log::Warn("migrate: client config backup failed, proceeding", {{"client", String(c.Type)}, {"error", b.error()}});
    }
    // Under the lock the copy must still be the one migrated.
    auto st = rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
      std::map<std::string, MCPServerConfig> next;
      if (fresh.Config && fresh.Config->MCPServers) {
        for (const auto& [name, cfg] : *fresh.Config->MCPServers) {
          bool same = false;
          // An entry goes only if its name matched at detection and it still equals a migrated
          // copy now; a copy edited since then stays.
          for (const auto& s : servers) same = same || (matched.contains(name) && s.SourceName() == name && sameServerConfig(s.Config, cfg));
          if (!same) next[name] = cfg;
        }
      }
      // No gateway entry is added; an existing one stays because it is copied with the rest.
      return std::optional<ClientConfig>(ClientConfig{std::move(next)});
    });
    if (st) {
      updated.push_back(c.Type);
    } else {
      failures.push_back(String(c.Type) + ": " + st.error().message());
    }
  }
  // When any client fails, the updated list is not returned; the error lists every failure.
  if (!failures.empty()) return base::New("failed to update client configs: " + base::JoinStrings(failures, "; "));
  return updated;
}

base::Status Migrator::RollbackMigration(const base::Context&, const MigrationPlan& plan) {
  std::vector<std::string> lines;
  // Only clients with a recorded backup are restored, and one failed restore does not stop the
  // others.
  for (const auto& [type, backup] : plan.BackupPaths) {
    auto adapter = detector_.GetDetector(type);
    if (!adapter) continue;
    if (auto st = copyFile(backup, adapter->ConfigPath()); !st) {
      lines.push_back("Failed to restore " + String(type) + ": " + st.error().message());
    }
  }
  if (lines.empty()) return base::Ok();
  return base::New("rollback errors: [" + base::JoinStrings(lines, " ") + "]");
}

std::map<std::string, std::vector<MigrationServer>> Migrator::DetectDuplicates(
    const std::vector<MigrationServer>& s) const {
  std::map<std::string, std::vector<MigrationServer>> groups;
  for (const auto& m : s) groups[m.Name].push_back(m);
  // Only names shared by two or more servers remain.
  std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
  return groups;
}

std::vector<MigrationServer> Migrator::DeduplicateServers(const std::vector<MigrationServer>& s) const {
  std::set<std::string> seen;
  std::vector<MigrationServer> out;
  for (const auto& m : s) {
    // The first server of each name is kept.
    if (seen.insert(m.Name).second) out.push_back(m);
  }
  return out;
}

std::vector<MigrationServer> Migrator::DeduplicateServersAssignNames(
    const std::vector<MigrationServer>& s, const std::map<std::string, config::UpstreamServer>& existing) const {
  // The gateway's own name starts as taken, so no server can claim it.
  std::set<std::string> taken = {kOrvikServerName};
  std::map<std::string, std::vector<MCPServerConfig>> recorded;
  // Saved upstreams are recorded as configs under their names so identical copies can be
  // recognised.
  for (const auto& [name, u] : existing) {
    taken.insert(name);
    MCPServerConfig c;
    c.Command = u.Command;
    c.Args = u.Args;
    c.Env = u.Env;
    c.URL = u.URL;
    c.Headers = u.Headers;
    recorded[name].push_back(std::move(c));
  }
  std::vector<MigrationServer> out;
  for (MigrationServer m : s) {
    const std::string former = m.Name;
    bool known = false;
    // A server that matches a config recorded under its name, whether saved or seen earlier in
    // this call, is dropped.
    for (const auto& c : recorded[former]) known = known || sameServerConfig(c, m.Config);
    if (known) continue;
    if (!taken.contains(former)) {
      m.OriginalName.clear();
    } else {
      // Example: "fs" from source "x", with "fs" and "fs-x" taken, becomes "fs-x-2".
      std::string candidate = former + "-" + m.Source;
      std::string base_name = candidate;
      for (int n = 2; taken.contains(candidate); ++n) candidate = base_name + "-" + std::to_string(n);
      m.Name = candidate;
      m.OriginalName = former;
    }
    taken.insert(m.Name);
    // The config is recorded under the agent's name, so a later identical copy from another agent
    // is dropped.
    recorded[former].push_back(m.Config);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> Migrator::ValidateServers(const std::vector<MigrationServer>& s) const {
  std::vector<std::string> warnings;
  for (const auto& m : s) {
    const auto& cmd = m.Config.Command;
    if (cmd.empty() && m.Config.URL.empty()) {
      warnings.push_back("Server '" + m.Name + "' has no command or URL configured");
    } else if (!cmd.empty() && cmd[0] != '/' && cmd != "npx" && cmd != "node" && cmd != "python" && cmd != "python3") {
      warnings.push_back("Server '" + m.Name + "' uses relative command path: " + cmd);
    }
  }
  return warnings;
}

}  // namespace orvik::clients
