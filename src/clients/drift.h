// The drift watcher: while the gateway runs it rescans the agents' files,
// finds servers added behind the gateway's back to agents that ran only
// through it ("drift"), asks governance about each, and depending on the
// enforcement mode moves them under the gateway, installs the gateway's
// entry, or only reports. Its last scan feeds the configuration-health
// summary of the Hub heartbeat.
//
// Every agent-file change is a read-modify-write under the file's lock
// (`rewriteAgentServers`), always after a backup, so several gateways
// watching the same files neither lose each other's changes nor flap; a
// migrated server gets a collision name instead of replacing a different
// connector of the same name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/clients/detector.h"
#include "src/clients/migrator.h"
#include "src/clients/server_admission.h"

namespace orvik::clients {

struct InventoryServer {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // never serialised
  std::string URL;
  std::map<std::string, std::string> Headers;  // never serialised
  bool HasEnv = false;
  bool HasHeaders = false;
  std::optional<bool> Enabled;
};

struct ClientInventory {
  ::orvik::clients::ClientType ClientType;
  std::string ClientVersion;
  bool Installed = false;
  bool ConfigDetected = false;
  bool OrvikInstalled = false;
  bool Migrated = false;
  std::vector<InventoryServer> Servers;
  std::string ConfigPath;
};

struct DriftEvent {
  ::orvik::clients::ClientType ClientType;
  std::string ServerName;
  InventoryServer Server;
  std::string ConfigPath;
  std::optional<ServerAdmissionDecision> Admission;
};

inline constexpr const char* kActionMigrated = "migrated";
inline constexpr const char* kActionForceMigrated = "force_migrated";
inline constexpr const char* kActionForceInstalled = "force_installed";
inline constexpr const char* kActionAutoInstalled = "auto_installed";

struct RemediationEvent {
  ::orvik::clients::ClientType ClientType;
  std::string ServerName;  // the agent's name for the server
  std::string Action;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string BackupPath;
  std::optional<bool> Enabled;
  std::optional<base::Error> Err;
  // UpstreamName is the connector's name in the gateway configuration
  // (ServerName, or the collision name it was given); migrations only.
  std::string UpstreamName;
};

struct ScanResult {
  base::Time ScannedAt = base::kZeroTime;
  std::vector<ClientInventory> Inventory;
  std::vector<DriftEvent> DriftEvents;
  std::vector<RemediationEvent> Remediations;
  std::vector<std::string> Errors;
};

struct ClientHealthSummary {
  std::string ClientType;
  bool OrvikInstalled = false;
  bool Migrated = false;
  int ServerCount = 0;
  std::vector<std::string> Servers;
};

struct ConfigHealth {
  int TotalClients = 0;
  int OrvikInstalledIn = 0;
  int FullyMigrated = 0;
  int UnmanagedClients = 0;
  int UnmanagedServers = 0;
  int DriftDetected = 0;
  int DriftRemediated = 0;
  std::string Enforcement;
  std::string LastScanAt;
  std::vector<ClientHealthSummary> Clients;
};

// ToJSON is the heartbeat's `config_health` object.
json::Value ToJSON(const ConfigHealth& h);

inline constexpr base::Duration kDefaultDriftScanInterval = std::chrono::seconds(60);

class DriftWatcher {
 public:
  using DriftFunc = std::function<void(DriftEvent)>;
  using RemediationFunc = std::function<void(RemediationEvent)>;

  // An empty enforcement is `default`; an interval that is not positive is
  // 60 s.
  DriftWatcher(std::string orvik_config_path, std::string orvik_binary_path, std::string enforcement,
               base::Duration scan_interval, ServerAdmissionFunc admission);

  void OnDrift(DriftFunc f) { onDrift_ = std::move(f); }
  void OnRemediation(RemediationFunc f) { onRemediation_ = std::move(f); }

  // `Run` scans at once and then every interval until ctx ends.
  void Run(const base::Context& ctx);
  // `ScanOnce` is one scan; stored as the last result unless detection
  // failed.
  ScanResult ScanOnce(const base::Context& ctx);
  // `GetConfigHealth` summarises the last stored scan; none before one.
  std::optional<ConfigHealth> GetConfigHealth() const;

  static ClientInventory BuildClientInventory(const Client& c);

  const std::string& enforcement() const { return enforcement_; }
  base::Duration scanInterval() const { return scanInterval_; }

 private:
  using TypeSet = std::set<ClientType>;
  struct Sets {
    TypeSet remediated, failed;
  };
  void classify(const base::Context& ctx, std::vector<DriftEvent>& events, ScanResult& r);
  Sets remediateDrift(const base::Context& ctx, const std::vector<Client>& clients, ScanResult& r);
  Sets enforceAll(const base::Context& ctx, const std::vector<Client>& clients, ScanResult& r);
  Sets autoInstall(const base::Context& ctx, const std::vector<Client>& clients, ScanResult& r);
  base::Status rewriteClientConfig(const base::Context& ctx, const Client& c, const std::vector<DriftEvent>& events);
  struct installOutcome {
    bool installed = false;
    bool skipped = false;
    std::string backup;
    std::optional<base::Error> err;
  };
  installOutcome installPrimitive(const base::Context& ctx, const Client& c, bool force);
  void emitRemediationFailures(const std::vector<DriftEvent>& events, const ClientType& type, const std::string& action,
                               ScanResult& r, const base::Error& err);
  void emit(ScanResult& r, RemediationEvent e);
  // migrate writes the events' servers into the gateway configuration and
  // returns the connector name each got.
  base::Result<std::vector<std::string>> migrate(const base::Context& ctx, const Client& c,
                                                 const std::vector<DriftEvent>& events);
  MCPServerConfig gatewayEntryForAgents() const;

  Detector detector_;
  Migrator migrator_;
  std::string orvikConfigPath_;
  std::string orvikBinaryPath_;
  std::string enforcement_;
  base::Duration scanInterval_;
  DriftFunc onDrift_;
  RemediationFunc onRemediation_;
  ServerAdmissionFunc serverAdmission_;
  TypeSet prevMigrated_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ScanResult> lastResult_;
};

}  // namespace orvik::clients
