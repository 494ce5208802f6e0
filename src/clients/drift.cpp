/*
 * Runs the drift watcher's periodic scan and its remediation modes. Each ScanOnce detects agents,
 * builds an inventory of every server in their files except the gateway's own entry, and turns the
 * servers of agents that were in the managed set at the previous scan into drift events. It then
 * asks the admission callback about those events and dispatches on the enforcement mode to migrate
 * servers, install the gateway entry, or only report. Migration writes servers into the gateway
 * configuration through the migrator, then removes them from the agent file with a locked
 * read-modify-write that backs up before writing. prevMigrated_ carries the managed set from one
 * scan to the next, so the first scan only sets a baseline; lastResult_ holds the last stored scan
 * under mu_ for GetConfigHealth.
 */
#include "src/clients/drift.h"

#include <mutex>

#include <fmt/core.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/serveridentity/serveridentity.h"

namespace orvik::clients {
namespace {

// Copies an agent's entry into inventory form; HasEnv and HasHeaders record only whether those
// maps are non-empty, so a summary can show their presence without the values.
InventoryServer inventoryServer(const std::string& name, const MCPServerConfig& s) {
  return {.Name = name, .Command = s.Command, .Args = s.Args, .Env = s.Env, .URL = s.URL, .Headers = s.Headers,
          .HasEnv = !s.Env.empty(), .HasHeaders = !s.Headers.empty(), .Enabled = s.Enabled};
}

// Reverses inventoryServer for the connection fields, dropping Name and the presence flags;
// migrate hands this to the gateway configuration and rewriteClientConfig compares it with the
// entry re-read from the agent file.
MCPServerConfig serverConfig(const InventoryServer& s) {
  MCPServerConfig c;
  c.Command = s.Command;
  c.Args = s.Args;
  c.Env = s.Env;
  c.URL = s.URL;
  c.Headers = s.Headers;
  c.Enabled = s.Enabled;
  return c;
}

// An event without a decision counts as admitted; classify leaves Admission unset when no
// admission callback was given, so without governance every drift event is remediated.
bool admitted(const DriftEvent& e) { return !e.Admission || e.Admission->Allowed; }

// disabledGatewayEntry: the user turned the gateway's own entry off in this
// agent; installing it again would overrule them.
bool disabledGatewayEntry(const Client& c) {
  if (!c.Config || !c.Config->MCPServers) return false;
  auto it = c.Config->MCPServers->find(kOrvikServerName);
  return it != c.Config->MCPServers->end() && isOrvikCommand(it->second.Command) && !it->second.IsEnabled();
}

// True when the gateway's key holds a command isOrvikCommand does not recognise, that is the
// user's own server under that name; unlike disabledGatewayEntry it ignores the enabled flag.
bool foreignOrvikEntry(const Client& c) {
  if (!c.Config || !c.Config->MCPServers) return false;
  auto it = c.Config->MCPServers->find(kOrvikServerName);
  return it != c.Config->MCPServers->end() && !isOrvikCommand(it->second.Command);
}

// Wraps s in double quotes for error text, backslash-escaping quotes and backslashes and writing
// control bytes and DEL as \xNN; for example a path with a tab between a and b comes out as
// "a\x09b". Bytes from 0x80 up pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

// The seven counters and enforcement are always written, even when zero; last_scan_at, clients and
// each client's servers list are left out when empty.
json::Value ToJSON(const ConfigHealth& h) {
  json::Object o;
  o.Set("total_clients", h.TotalClients);
  o.Set("orvik_installed_in", h.OrvikInstalledIn);
  o.Set("fully_migrated", h.FullyMigrated);
  o.Set("unmanaged_clients", h.UnmanagedClients);
  o.Set("unmanaged_servers", h.UnmanagedServers);
  o.Set("drift_detected", h.DriftDetected);
  o.Set("drift_remediated", h.DriftRemediated);
  o.Set("enforcement", h.Enforcement);
  if (!h.LastScanAt.empty()) o.Set("last_scan_at", h.LastScanAt);
  if (!h.Clients.empty()) {
    json::Array clients;
    for (const auto& c : h.Clients) {
      json::Object s;
      s.Set("client_type", c.ClientType);
      s.Set("orvik_installed", c.OrvikInstalled);
      s.Set("migrated", c.Migrated);
      s.Set("server_count", c.ServerCount);
      if (!c.Servers.empty()) {
        json::Array names;
        for (const auto& n : c.Servers) names.push_back(n);
        s.Set("servers", std::move(names));
      }
      clients.push_back(std::move(s));
    }
    o.Set("clients", std::move(clients));
  }
  return o;
}

// The enforcement string is not checked here: an unknown mode is only logged at each scan and then
// behaves like detect_only.
DriftWatcher::DriftWatcher(std::string orvik_config_path, std::string orvik_binary_path, std::string enforcement,
                           base::Duration scan_interval, ServerAdmissionFunc admission)
    : detector_(NewDetector()),
      migrator_(NewDetector()),
      orvikConfigPath_(std::move(orvik_config_path)),
      orvikBinaryPath_(std::move(orvik_binary_path)),
      enforcement_(enforcement.empty() ? "default" : std::move(enforcement)),
      // A zero or negative interval cannot drive a periodic scan.
      scanInterval_(scan_interval.count() > 0 ? scan_interval : kDefaultDriftScanInterval),
      serverAdmission_(std::move(admission)) {}

// Only the gateway's own entry is left out, meaning the reserved name with a command
// isOrvikCommand accepts; a user's server under that name is listed like any other. Migrated holds
// only when the gateway is configured and nothing else remains, e.g. an agent with the gateway
// entry plus "a" lists one server and is not migrated.
ClientInventory DriftWatcher::BuildClientInventory(const Client& c) {
  ClientInventory inv{.ClientType = c.Type, .ClientVersion = c.Version, .Installed = c.Installed,
                      .ConfigDetected = c.ConfigDetected, .OrvikInstalled = c.HasOrvikConfigured(),
                      .ConfigPath = c.ConfigPath};
  if (c.Config && c.Config->MCPServers) {
    for (const auto& [name, s] : *c.Config->MCPServers) {
      if (name == kOrvikServerName && isOrvikCommand(s.Command)) continue;
      inv.Servers.push_back(inventoryServer(name, s));
    }
  }
  inv.Migrated = inv.OrvikInstalled && inv.Servers.empty();
  return inv;
}

// The first scan runs at once to set the baseline; WaitFor returning true means ctx ended. Each
// scan stores and logs its own result, so the returned value is dropped.
void DriftWatcher::Run(const base::Context& ctx) {
  log::Info("drift watcher started", {{"enforcement", enforcement_}, {"interval", scanInterval_}});
  (void)ScanOnce(ctx);
  while (!ctx.WaitFor(scanInterval_)) (void)ScanOnce(ctx);
  log::Info("drift watcher stopped");
}

// Attaches a governance decision to each event in place. With no events or no admission callback
// it returns at once and leaves Admission unset.
void DriftWatcher::classify(const base::Context& ctx, std::vector<DriftEvent>& events, ScanResult& r) {
  if (events.empty() || !serverAdmission_) return;
  for (auto& e : events) {
    config::UpstreamServer u;
    u.Command = e.Server.Command;
    u.Args = e.Server.Args;
    u.URL = e.Server.URL;
    // The identity is built only from command, args and URL, so env and headers never influence
    // the decision.
    std::string identity = serveridentity::CatalogValue(u, "");
    auto answer = serverAdmission_(ctx, {kDriftRemediation, e.ServerName, e.ClientType, identity});
    // A failed admission call is recorded as a block carrying the error, so the server stays in
    // the agent file exactly like a refused one.
    if (!answer) {
      e.Admission = ServerAdmissionDecision{.Allowed = false, .Action = "block",
                                            .Reason = "governance admission failed",
                                            .Error = answer.error().message()};
      r.Errors.push_back("governance " + e.ClientType + "/" + e.ServerName + ": " + answer.error().message());
      log::Error("drift remediation: governance admission failed",
                 {{"client", e.ClientType}, {"server", e.ServerName}, {"error", answer.error()}});
      continue;
    }
    ServerAdmissionDecision d{.Allowed = answer->Allowed, .Action = answer->Action, .Reason = answer->Reason,
                              .Posture = answer->Posture, .RuleName = answer->RuleName};
    // A decision without an action gets "allow" or "block" from Allowed, so every recorded
    // decision names one.
    if (d.Action.empty()) d.Action = d.Allowed ? "allow" : "block";
    if (!d.Allowed) {
      log::Warn("drift remediation skipped by governance",
                {{"client", e.ClientType}, {"server", e.ServerName}, {"reason", d.Reason}});
    }
    e.Admission = d;
  }
}

ScanResult DriftWatcher::ScanOnce(const base::Context& ctx) {
  ScanResult r;
  r.ScannedAt = base::Now();
  auto all = detector_.DetectAll(ctx);
  // On detection failure nothing is stored and prevMigrated_ is left as is, so GetConfigHealth
  // keeps the previous scan and the next scan compares against the same managed set.
  if (all.err) {
    log::Error("drift watcher: failed to detect clients", {{"error", *all.err}});
    r.Errors.push_back("detect: " + all.err->message());
    return r;
  }
  const std::vector<Client>& clients = all.clients;
  for (const auto& c : clients) {
    // Agents neither installed nor with a detected config stay out of the inventory and out of the
    // health counts.
    if (c.Installed || c.ConfigDetected) r.Inventory.push_back(BuildClientInventory(c));
  }
  // Copied before any mode runs, because the managed set for the next scan is rebuilt from it
  // below.
  const TypeSet previous = prevMigrated_;
  TypeSet migrated;
  for (const auto& inv : r.Inventory) {
    if (inv.Migrated) migrated.insert(inv.ClientType);
  }
  std::vector<DriftEvent> drift;
  // Drift exists only in agents that were in the managed set at the previous scan, so the first
  // scan, where that set is empty, reports none and only sets the baseline.
  if (!previous.empty()) {
    for (const auto& inv : r.Inventory) {
      if (!previous.contains(inv.ClientType)) continue;
      // Every remaining server in such an agent is drift, including one refused on an earlier
      // scan, so a refused server is reported again each scan while the agent stays managed.
      for (const auto& s : inv.Servers) drift.push_back({inv.ClientType, s.Name, s, inv.ConfigPath, std::nullopt});
    }
  }
  classify(ctx, drift, r);
  // Drift events are recorded and passed to onDrift_ before the mode acts, so a listener sees them
  // whether or not remediation follows.
  for (const auto& e : drift) {
    r.DriftEvents.push_back(e);
    if (onDrift_) onDrift_(e);
  }
  Sets sets;
  // detect_only and off take no action beyond the report above.
  if (enforcement_ == "default") {
    sets = remediateDrift(ctx, clients, r);
  } else if (enforcement_ == "enforce_all") {
    sets = enforceAll(ctx, clients, r);
  } else if (enforcement_ == "auto_install") {
    sets = autoInstall(ctx, clients, r);
  } else if (enforcement_ != "detect_only" && enforcement_ != "off") {
    log::Warn("drift watcher: unknown enforcement mode, treating as detect_only", {{"enforcement", enforcement_}});
  }
  // The next managed set is the agents migrated now, plus those remediated in this scan, plus
  // failed agents that were already managed. Example: the previous set is {A}, A's admitted server
  // is migrated but another is refused; A is both remediated and failed, stays in the set, and the
  // refused server is drift again next time. A failed agent that was not managed before does not
  // join.
  TypeSet next = migrated;
  next.insert(sets.remediated.begin(), sets.remediated.end());
  for (const auto& t : sets.failed) {
    if (previous.contains(t)) next.insert(t);
  }
  prevMigrated_ = next;
  if (!previous.empty()) {
    if (!r.DriftEvents.empty()) {
      log::Warn("config drift detected", {{"drift_events", static_cast<int64_t>(r.DriftEvents.size())},
                                          {"remediations", static_cast<int64_t>(r.Remediations.size())}});
    }
  } else {
    log::Info("drift watcher baseline established", {{"installed_clients", static_cast<int64_t>(r.Inventory.size())},
                                                     {"managed", static_cast<int64_t>(next.size())}});
    // At baseline an agent with the gateway and other servers is not managed, so its servers are
    // never drift; they are only logged here.
    for (const auto& inv : r.Inventory) {
      if (!inv.OrvikInstalled || inv.Servers.empty()) continue;
      json::Array names;
      for (const auto& s : inv.Servers) names.push_back(s.Name);
      log::Warn("drift watcher: pre-existing unmanaged servers (orvik installed but not migrated)",
                {{"client", inv.ClientType}, {"servers", json::Value(std::move(names))}});
    }
  }
  // The stored copy is immutable, so readers holding the shared pointer can use it after releasing
  // the lock while a later scan swaps in a new one.
  auto stored = std::make_shared<const ScanResult>(r);
  {
    std::unique_lock lock(mu_);
    lastResult_ = std::move(stored);
  }
  return r;
}

std::optional<ConfigHealth> DriftWatcher::GetConfigHealth() const {
  std::shared_ptr<const ScanResult> r;
  {
    std::shared_lock lock(mu_);
    // Only the pointer is copied under the shared lock; the const snapshot is then read without
    // it.
    r = lastResult_;
  }
  if (!r) return std::nullopt;
  ConfigHealth h;
  h.TotalClients = static_cast<int>(r->Inventory.size());
  h.DriftDetected = static_cast<int>(r->DriftEvents.size());
  h.Enforcement = enforcement_;
  h.LastScanAt = base::FormatRFC3339(r->ScannedAt);
  // Every remediation without an error counts, installs included, not only migrations.
  for (const auto& e : r->Remediations) h.DriftRemediated += e.Err ? 0 : 1;
  for (const auto& inv : r->Inventory) {
    h.OrvikInstalledIn += inv.OrvikInstalled ? 1 : 0;
    h.FullyMigrated += inv.Migrated ? 1 : 0;
    // UnmanagedClients counts agents without the gateway entry; UnmanagedServers sums listed
    // servers across all inventoried agents, whether or not they have the gateway.
    h.UnmanagedClients += inv.OrvikInstalled ? 0 : 1;
    h.UnmanagedServers += static_cast<int>(inv.Servers.size());
    ClientHealthSummary s{.ClientType = inv.ClientType, .OrvikInstalled = inv.OrvikInstalled,
                          .Migrated = inv.Migrated, .ServerCount = static_cast<int>(inv.Servers.size())};
    for (const auto& srv : inv.Servers) s.Servers.push_back(srv.Name);
    h.Clients.push_back(std::move(s));
  }
  return h;
}

// The event is recorded first and then handed to onRemediation_, which runs synchronously on the
// scanning thread.
void DriftWatcher::emit(ScanResult& r, RemediationEvent e) {
  r.Remediations.push_back(e);
  if (onRemediation_) onRemediation_(std::move(e));
}

// Records one failed event per server of the batch, all carrying the same error, so the report
// shows each server that was not moved.
void DriftWatcher::emitRemediationFailures(const std::vector<DriftEvent>& events, const ClientType& type,
                                           const std::string& action, ScanResult& r, const base::Error& err) {
  for (const auto& e : events) {
    emit(r, {.ClientType = type, .ServerName = e.ServerName, .Action = action, .Command = e.Server.Command,
             .Args = e.Server.Args, .Env = e.Server.Env, .URL = e.Server.URL, .Headers = e.Server.Headers,
             .Enabled = e.Server.Enabled, .Err = err});
  }
}

MCPServerConfig DriftWatcher::gatewayEntryForAgents() const { return gatewayEntry(orvikBinaryPath_, orvikConfigPath_); }

// Each server keeps its agent name as the requested name and its agent file as the source. Callers
// pair the returned names with events by position, so the result must hold one name per event in
// input order.
base::Result<std::vector<std::string>> DriftWatcher::migrate(const base::Context& ctx, const Client& c,
                                                             const std::vector<DriftEvent>& events) {
  std::vector<MigrationServer> servers;
  for (const auto& e : events) {
    servers.push_back({.Name = e.ServerName, .OriginalName = "", .Config = serverConfig(e.Server),
                       .SourcePath = c.ConfigPath, .Source = c.Type});
  }
  auto written = migrator_.migrateServersAssigningNames(ctx, servers, orvikConfigPath_);
  if (!written) return written.error();
  std::vector<std::string> names;
  for (const auto& s : *written) names.push_back(s.Name);
  return names;
}

base::Status DriftWatcher::rewriteClientConfig(const base::Context& ctx, const Client& c,
                                               const std::vector<DriftEvent>& events) {
  if (!c.Config) return base::Errorf("client {} has nil config", c.Type);
  auto adapter = detector_.GetDetector(c.Type);
  if (!adapter) return base::Errorf("no detector for client type {}", c.Type);
  MCPServerConfig entry = gatewayEntryForAgents();
  // The callback receives the agent re-read under the file lock; returning an empty optional
  // writes nothing, a config is written, and an error is returned as this call's status.
  return rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
    if (!fresh.Config) return base::Errorf("client {} has nil config", c.Type);
    std::map<std::string, MCPServerConfig> next;
    bool changed = false;
    if (fresh.Config->MCPServers) {
      for (const auto& [name, s] : *fresh.Config->MCPServers) {
        // Only the copy that was migrated goes: an entry changed since the
        // scan is the user's new work and stays.
        bool gone = false;
        // A live entry goes only if both its name and its configuration match a migrated event.
        for (const auto& e : events) gone = gone || (e.ServerName == name && sameServerConfig(serverConfig(e.Server), s));
        if (gone) {
          changed = true;
        } else {
          next[name] = s;
        }
      }
    }
    // The gateway entry is added only when its key is free; an existing entry there, disabled or
    // not, is left as it is. When a foreign entry under that key was migrated and removed above,
    // the key is free and the gateway takes it.
    if (!next.contains(kOrvikServerName)) {
      next[kOrvikServerName] = entry;
      changed = true;
    }
    if (!changed) return std::optional<ClientConfig>();  // another watcher got here first
    // Never a write without its backup.
    if (auto b = adapter->BackupConfig(ctx); !b) {
      log::Error("drift remediation: backup failed, aborting rewrite", {{"client", c.Type}, {"error", b.error()}});
      return base::Wrapf(b.error(), "backup failed for {}", c.Type);
    }
    return std::optional<ClientConfig>(ClientConfig{std::move(next)});
  });
}

// Installs the gateway entry into one agent file. force lets it overwrite a foreign entry under
// the gateway's key; without force that case sets skipped and writes nothing.
DriftWatcher::installOutcome DriftWatcher::installPrimitive(const base::Context& ctx, const Client& c, bool force) {
  installOutcome out;
  auto adapter = detector_.GetDetector(c.Type);
  if (!adapter) {
    out.err = base::Errorf("no detector for client type {}", c.Type);
    return out;
  }
  MCPServerConfig entry = gatewayEntryForAgents();
  // An entry whose command isOrvikCommand rejects would, on later scans, be listed in the
  // inventory as an ordinary server and treated as foreign, so nothing is written.
  if (!isOrvikCommand(entry.Command)) {
    out.err = base::Errorf(
        "resolved orvik binary path {} is not recognized as Orvik; refusing to write an entry the watcher cannot "
        "identify",
        quoted(entry.Command));
    return out;
  }
  auto st = rewriteAgentServers(ctx, *adapter, [&](const Client& fresh) -> base::Result<std::optional<ClientConfig>> {
    // A file that exists but did not parse is refused, so a write cannot replace content that was
    // never read.
    if (fresh.ConfigExists && !fresh.Config) return base::Errorf("existing config for {} could not be parsed safely", c.Type);
    std::map<std::string, MCPServerConfig> next;
    if (fresh.Config && fresh.Config->MCPServers) next = *fresh.Config->MCPServers;
    if (auto it = next.find(kOrvikServerName); it != next.end()) {
      if (!isOrvikCommand(it->second.Command) && !force) {
        out.skipped = true;
        return std::optional<ClientConfig>();
      }
      // A disabled gateway entry is the user's choice; nothing is written and installed stays
      // false.
      if (isOrvikCommand(it->second.Command) && !it->second.IsEnabled()) return std::optional<ClientConfig>();
    }
    // A file that does not exist yet is created without a backup, so backup stays empty.
    if (fresh.ConfigExists) {
      auto b = adapter->BackupConfig(ctx);
      if (!b) {
        log::Error("install: backup failed, aborting install", {{"client", c.Type}, {"error", b.error()}});
        return base::Wrapf(b.error(), "backup failed for {}", c.Type);
      }
      out.backup = *b;
    }
    next[kOrvikServerName] = entry;
    // Set inside the callback before the write; it is reset below if rewriteAgentServers then
    // fails.
    out.installed = true;
    return std::optional<ClientConfig>(ClientConfig{std::move(next)});
  });
  if (!st) {
    out.installed = false;
    // Errors already phrased by the callback (backup or unparsable file) keep their text; any
    // other failure, such as the write itself, is wrapped as a write failure. The check relies on
    // those message prefixes.
    out.err = st.error().message().starts_with("backup failed") || st.error().message().starts_with("existing config")
                  ? st.error()
                  : base::Wrapf(st.error(), "write failed for {}", c.Type);
  }
  return out;
}

// Handles default mode over the drift events already in r. Events are grouped per agent type;
// refused ones mark the type failed while the admitted ones are still migrated, first into the
// gateway configuration and then out of the agent file. A failure at either step reports every
// server of the batch and moves on to the next agent.
DriftWatcher::Sets DriftWatcher::remediateDrift(const base::Context& ctx, const std::vector<Client>& clients,
                                                ScanResult& r) {
  Sets sets;
  std::map<ClientType, std::vector<DriftEvent>> groups;
  for (const auto& e : r.DriftEvents) groups[e.ClientType].push_back(e);
  for (const auto& [type, events] : groups) {
    const Client* c = nullptr;
    // The last client of a matching type is used; a type with no detected client is skipped.
    for (const auto& cl : clients) {
      if (cl.Type == type) c = &cl;
    }
    if (!c) continue;
    std::vector<DriftEvent> ok;
    for (const auto& e : events) {
      if (admitted(e)) {
        ok.push_back(e);
      } else {
        sets.failed.insert(type);
      }
    }
    if (ok.empty()) continue;
    auto names = migrate(ctx, *c, ok);
    if (!names) {
      log::Error("drift remediation: failed to migrate servers", {{"client", type}, {"error", names.error()}});
      r.Errors.push_back("migrate " + type + ": " + names.error().message());
      sets.failed.insert(type);
      emitRemediationFailures(ok, type, kActionMigrated, r, names.error());
      continue;
    }
    if (auto st = rewriteClientConfig(ctx, *c, ok); !st) {
      log::Error("drift remediation: failed to rewrite client config", {{"client", type}, {"error", st.error()}});
      r.Errors.push_back("rewrite " + type + ": " + st.error().message());
      sets.failed.insert(type);
      emitRemediationFailures(ok, type, kActionMigrated, r, st.error());
      continue;
    }
    sets.remediated.insert(type);
    // names[i] belongs to ok[i], the order migrate keeps.
    for (size_t i = 0; i < ok.size(); ++i) {
      const auto& e = ok[i];
      emit(r, {.ClientType = type, .ServerName = e.ServerName, .Action = kActionMigrated, .Command = e.Server.Command,
               .Args = e.Server.Args, .Env = e.Server.Env, .URL = e.Server.URL, .Headers = e.Server.Headers,
               .Enabled = e.Server.Enabled, .UpstreamName = (*names)[i]});
    }
  }
  return sets;
}

// Handles enforce_all for every installed or detected agent whose gateway entry the user has not
// disabled: installs the gateway where neither it nor a foreign entry holds the key, then migrates
// every other admitted server regardless of the managed set. Candidates come from the config read
// at detection, before any install.
DriftWatcher::Sets DriftWatcher::enforceAll(const base::Context& ctx, const std::vector<Client>& clients,
                                            ScanResult& r) {
  Sets sets;
  for (const auto& c : clients) {
    if (!c.Installed && !c.ConfigDetected) continue;
    if (disabledGatewayEntry(c)) continue;  // the user's choice for this agent
    // A user's own `orvik` entry is migrated as a candidate below (under a
    // collision name) before the gateway entry takes its key.
    bool foreign = foreignOrvikEntry(c);
    if (!c.HasOrvikConfigured() && !foreign) {
      auto o = installPrimitive(ctx, c, true);
      // An install that wrote nothing without an error, e.g. because the file changed since
      // detection, is reported as a failure.
      if (!o.err && !o.installed) o.err = base::Errorf("install for {} did not complete", c.Type);
      RemediationEvent ev{.ClientType = c.Type, .ServerName = kOrvikServerName, .Action = kActionForceInstalled,
                          .BackupPath = o.backup, .Err = o.err};
      if (o.err) {
        log::Error("enforce_all: failed to install orvik", {{"client", c.Type}, {"error", *o.err}});
        r.Errors.push_back("install " + c.Type + ": " + o.err->message());
        sets.failed.insert(c.Type);
        emit(r, std::move(ev));
        continue;
      }
      emit(r, std::move(ev));
      sets.remediated.insert(c.Type);
    }
    std::vector<DriftEvent> candidates;
    if (c.Config && c.Config->MCPServers) {
      for (const auto& [name, s] : *c.Config->MCPServers) {
        if (isOrvikEntry(name, s)) continue;
        candidates.push_back({c.Type, name, inventoryServer(name, s), c.ConfigPath, std::nullopt});
      }
    }
    if (candidates.empty()) continue;
    classify(ctx, candidates, r);
    std::vector<DriftEvent> ok;
    for (const auto& e : candidates) {
      // Every candidate is added to the drift events here, but onDrift_ fires only for refused
      // ones.
      r.DriftEvents.push_back(e);
      if (!admitted(e)) {
        if (onDrift_) onDrift_(e);
        sets.failed.insert(c.Type);
      } else {
        ok.push_back(e);
      }
    }
    if (ok.empty()) continue;
    auto names = migrate(ctx, c, ok);
    if (!names) {
      log::Error("enforce_all: failed to migrate servers", {{"client", c.Type}, {"error", names.error()}});
      r.Errors.push_back("migrate " + c.Type + ": " + names.error().message());
      sets.failed.insert(c.Type);
      emitRemediationFailures(ok, c.Type, kActionForceMigrated, r, names.error());
      continue;
    }
    if (auto st = rewriteClientConfig(ctx, c, ok); !st) {
      log::Error("enforce_all: failed to rewrite client config", {{"client", c.Type}, {"error", st.error()}});
      r.Errors.push_back("rewrite " + c.Type + ": " + st.error().message());
      sets.failed.insert(c.Type);
      emitRemediationFailures(ok, c.Type, kActionForceMigrated, r, st.error());
      continue;
    }
    // An agent is remediated only if no candidate was refused and the install did not fail.
    if (!sets.failed.contains(c.Type)) sets.remediated.insert(c.Type);
    for (size_t i = 0; i < ok.size(); ++i) {
      const auto& e = ok[i];
      emit(r, {.ClientType = c.Type, .ServerName = e.ServerName, .Action = kActionForceMigrated,
               .Command = e.Server.Command, .Args = e.Server.Args, .Env = e.Server.Env, .URL = e.Server.URL,
               .Headers = e.Server.Headers, .Enabled = e.Server.Enabled, .UpstreamName = (*names)[i]});
    }
    bool foreign_moved = false;
    // The reserved name appears in the batch only when a foreign entry was migrated; the extra
    // event below carries no backup path or error.
    for (const auto& e : ok) foreign_moved = foreign_moved || e.ServerName == kOrvikServerName;
    if (foreign_moved) {
      // The rewrite put the gateway entry where the user's own one was.
      emit(r, {.ClientType = c.Type, .ServerName = kOrvikServerName, .Action = kActionForceInstalled});
    }
  }
  return sets;
}

DriftWatcher::Sets DriftWatcher::autoInstall(const base::Context& ctx, const std::vector<Client>& clients,
                                             ScanResult& r) {
  Sets sets;
  for (const auto& c : clients) {
    // Each remaining agent gets one non-forced install and exactly one auto_installed event, with
    // an error when the install failed or a foreign entry under the key was left alone.
    if ((!c.Installed && !c.ConfigDetected) || c.HasOrvikConfigured() || disabledGatewayEntry(c)) continue;
    auto o = installPrimitive(ctx, c, false);
    RemediationEvent ev{.ClientType = c.Type, .ServerName = kOrvikServerName, .Action = kActionAutoInstalled,
                        .BackupPath = o.backup};
    if (o.err) {
      log::Error("auto_install: failed to install orvik", {{"client", c.Type}, {"error", *o.err}});
      r.Errors.push_back("install " + c.Type + ": " + o.err->message());
      sets.failed.insert(c.Type);
      ev.Err = o.err;
    } else if (o.skipped) {
      base::Error err = base::Errorf("client {} has a non-orvik \"orvik\" entry; leaving config untouched", c.Type);
      log::Warn("auto_install: existing non-orvik \"orvik\" entry, skipping install", {{"client", c.Type}});
      r.Errors.push_back("install " + c.Type + ": " + err.message());
      sets.failed.insert(c.Type);
      ev.Err = err;
    } else if (o.installed) {
      // Updates this scan's inventory so the stored result and health already show the gateway.
      for (auto& inv : r.Inventory) {
        if (inv.ClientType != c.Type) continue;
        inv.OrvikInstalled = true;
        inv.Migrated = inv.Servers.empty();
        break;
      }
      // Only an agent with no other servers joins the managed set; one that still has servers
      // stays out, so those servers are not reported as drift on the next scan.
      if (c.NonOrvikMCPServerCount() == 0) sets.remediated.insert(c.Type);
    }
    emit(r, std::move(ev));
  }
  return sets;
}

}  // namespace orvik::clients
