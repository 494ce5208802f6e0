// Moving the servers users configured directly in their agents into the
// gateway's configuration (`Migrator`), the naming and checks applied to
// the discovered list before that, and the two conversions of a connector
// record the migration previews use.
//
// A server is only ever removed from the agent it was migrated from (or
// from an agent holding an identical copy of it under the same name): a
// different server that happens to share its name elsewhere is kept, and is
// migrated under a collision name of its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/clients/detector.h"
#include "src/clients/server_admission.h"
#include "src/config/config.h"

namespace orvik::clients {

// `MigrationServer` is one server found in an agent's configuration. Name
// is its name in the gateway configuration; OriginalName the agent's own
// name when collision naming gave it a new one.
struct MigrationServer {
  std::string Name;
  std::string OriginalName;
  MCPServerConfig Config;
  std::string SourcePath;
  ClientType Source;

  // `SourceName` is the server's name in the agent's file.
  const std::string& SourceName() const { return OriginalName.empty() ? Name : OriginalName; }
};

struct MigrationPlan {
  std::vector<MigrationServer> Servers;
  const Client* SourceClient = nullptr;
  std::vector<Client> TargetClients;
  std::map<ClientType, std::string> BackupPaths;
  base::Time CreatedAt = base::kZeroTime;
  // Replace names the gateway connectors the user chose to overwrite with
  // the plan's server of that name. Any other name the gateway already
  // holds with a different configuration gets a collision name instead.
  std::set<std::string> Replace;
};

struct MigrationResult {
  bool Success = true;
  std::map<ClientType, std::string> BackupPaths;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  int ServersAdded = 0;
  std::vector<std::string> BlockedServers;
};

// `sameServerConfig` is configuration equality: command, URL, arguments in
// order, environment and headers; names and enabled flags are not compared.
bool sameServerConfig(const MCPServerConfig& a, const MCPServerConfig& b);

// `MigrationServerToUpstream` is the connector a migrated server becomes:
// enabled as the server says (true when absent), "Migrated from <agent>",
// the environment, and either URL and headers or command and arguments.
config::UpstreamServer MigrationServerToUpstream(const MigrationServer& s);

// `RedactUpstreamSecretsForDisplay` is a copy with every env, header and
// extra-key value and a non-empty client_secret replaced by "[REDACTED]".
config::UpstreamServer RedactUpstreamSecretsForDisplay(const config::UpstreamServer& s);

// `gatewayEntry` is the entry `orvik` written into agents: the executable
// ("orvik" when empty) with `BuildOrvikStartArgs` of the active profile and
// the configuration path made absolute.
MCPServerConfig gatewayEntry(const std::string& executable, const std::string& config_path);

// `AgentServersEdit` computes an agent's new server list from the agent as
// read just now; nullopt writes nothing.
using AgentServersEdit = std::function<base::Result<std::optional<ClientConfig>>(const Client& fresh)>;

// `rewriteAgentServers` is the read-modify-write of one agent's list: it
// holds the agent file's write lock while it detects the agent afresh,
// calls edit and writes the result through the adapter, so concurrent
// writers (other gateways' watchers, commands) never lose each other's
// changes.
base::Status rewriteAgentServers(const base::Context& ctx, ClientDetector& adapter, const AgentServersEdit& edit);

// `Migrator` runs migrations. It holds no state between calls; each caller
// builds its own with a detector and, when it has one, an admission
// function (without one every server is admitted).
class Migrator {
 public:
  explicit Migrator(Detector detector, ServerAdmissionFunc admission = nullptr)
      : detector_(std::move(detector)), serverAdmission_(std::move(admission)) {}

  void SetServerAdmission(ServerAdmissionFunc f) { serverAdmission_ = std::move(f); }

  // `DiscoverServers` lists every server of every installed agent except
  // the gateway's own entry (key `orvik` with the gateway's command); a
  // user's own server named `orvik` is listed like any other. Error:
  // "failed to detect clients: %w".
  base::Result<std::vector<MigrationServer>> DiscoverServers(const base::Context& ctx);
  // `DiscoverServersFromClient` is the same for one agent. Errors: "unknown
  // client type: %s", "failed to detect client: %w", "client not installed".
  base::Result<std::vector<MigrationServer>> DiscoverServersFromClient(const base::Context& ctx,
                                                                      const ClientType& type);
  // `DiscoverServersFromClients` lists the servers of agents already
  // detected, in the given order, without dropping namesakes.
  std::vector<MigrationServer> DiscoverServersFromClients(const std::vector<Client>& clients) const;

  MigrationPlan CreateMigrationPlan(const base::Context& ctx, std::vector<MigrationServer> servers,
                                    std::vector<Client> targets) const;

  // `ExecuteMigration` asks admission, backs up the target agents, writes
  // the gateway configuration and rewrites the targets without the migrated
  // servers and with the gateway entry. The servers are named against the
  // gateway configuration under its lock, so a connector is replaced only
  // when the plan's Replace names it; plan.Servers ends with the final
  // names. Every failure is in the result; a plan whose every server was
  // refused is not a success.
  MigrationResult ExecuteMigration(const base::Context& ctx, MigrationPlan& plan, const std::string& executable,
                                   const std::string& config_path);

  // `MigrateSelectedServers` puts each server under its Name into the
  // gateway configuration (replacing a namesake) under the configuration
  // file lock and returns how many it wrote. Errors: "writing Orvik config:
  // %w", "reading existing Orvik config: %w".
  base::Result<int> MigrateSelectedServers(const std::vector<MigrationServer>& servers,
                                           const std::string& config_path);
  // `MigrateServersOnInstall` migrates the servers of the given agents,
  // naming them against the gateway configuration under its lock
  // (`DeduplicateServersAssignNames`), so a differing namesake gets a
  // collision name instead of replacing a connector.
  base::Result<int> MigrateServersOnInstall(const std::vector<Client>& clients, const std::string& config_path);
  // `migrateServersAssigningNames` is that step for any list: the servers
  // written, with their final names (an identical one already configured
  // is left out of the write but returned, as it is migrated all the same).
  base::Result<std::vector<MigrationServer>> migrateServersAssigningNames(
      const base::Context& ctx, const std::vector<MigrationServer>& servers, const std::string& config_path);
  // `migrateServersReplacing` is that step where the servers named in
  // replace overwrite the connector of their name.
  base::Result<std::vector<MigrationServer>> migrateServersReplacing(const base::Context& ctx,
                                                                     const std::vector<MigrationServer>& servers,
                                                                     const std::set<std::string>& replace,
                                                                     const std::string& config_path);

  // `RemoveServersFromClient` rewrites the agent's list without the named
  // servers and, with an executable path, with the gateway entry.
  base::Status RemoveServersFromClient(const base::Context& ctx, const Client& client,
                                       const std::set<std::string>& names, const std::string& executable,
                                       const std::string& config_path);
  // `RemoveServersFromOrvikClients` removes already migrated servers (by
  // SourceName, only where the agent's copy is identical) from the agents
  // that hold the gateway entry. Error: "failed to update client configs: %s".
  base::Result<std::vector<ClientType>> RemoveServersFromOrvikClients(const base::Context& ctx,
                                                                       const std::vector<MigrationServer>& servers);
  // `RollbackMigration` copies each recorded backup back. Error: "rollback
  // errors: %v".
  base::Status RollbackMigration(const base::Context& ctx, const MigrationPlan& plan);

  // Naming and checks of the discovered list (all keep the list's order).
  std::map<std::string, std::vector<MigrationServer>> DetectDuplicates(const std::vector<MigrationServer>& s) const;
  std::vector<MigrationServer> DeduplicateServers(const std::vector<MigrationServer>& s) const;
  // `DeduplicateServersAssignNames` drops a server already configured (or
  // listed earlier) under its name with the same configuration and gives a
  // colliding one the name "<name>-<agent>" (then "-2", "-3", ...). The name
  // `orvik` always counts as taken: it belongs to the gateway's entry.
  std::vector<MigrationServer> DeduplicateServersAssignNames(
      const std::vector<MigrationServer>& s, const std::map<std::string, config::UpstreamServer>& existing) const;
  std::vector<std::string> ValidateServers(const std::vector<MigrationServer>& s) const;

  Detector& detector() { return detector_; }

 private:
  Detector detector_;
  ServerAdmissionFunc serverAdmission_;
};

}  // namespace orvik::clients
