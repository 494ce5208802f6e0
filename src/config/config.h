// Package config: the gateway's whole user configuration as one record,
// `Config`, read from and written to one YAML file per profile.
//
// `Load` and `LoadOrCreate` find and read the file over the defaults,
// `Validate` checks it, `Save` writes it atomically (0600 in a 0700
// directory). Every writer of the file follows the writer protocol: take the
// configuration file lock (lock.h), reload, change, save, unlock;
// `UpdateConfigFile` does exactly that. Readers take no lock: a save replaces
// the file with one rename. Nothing here logs, prints or writes the file
// unless `Save` is called.
#pragma once

#include <cstdint>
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
#include "lib/yaml/node.h"
#include "src/config/lock.h"
#include "src/config/paths.h"

namespace orvik::http {
class Client;
}

namespace orvik::config {

// kDefaultHubURL is the Hub endpoint of the defaults.
inline constexpr std::string_view kDefaultHubURL = "https://hub.orvik.dev";
// kDeployKeyPrefix is the marker every Hub deploy key begins with.
inline constexpr std::string_view kDeployKeyPrefix = "dk_";

struct ServerConfig {
  std::string Name;      // "name": the agent-facing MCP server's name
  std::string LogLevel;  // "log_level"
};

struct ObservabilityConfig {
  bool Enabled = false;     // "enabled"
  std::string Endpoint;     // "endpoint"
  std::string ServiceName;  // "service_name"
};

struct UpdateConfig {
  bool Enabled = true;        // "enabled"
  std::string CheckInterval;  // "check_interval", a duration text
};

// `GuardrailRuleConfig` configures one local guardrail.
struct GuardrailRuleConfig {
  std::string GuardrailType;            // "guardrail_type", required, unique
  std::optional<bool> Enabled;          // "enabled"; absent means enabled to its reader
  std::string EnforcementMode;          // "enforcement_mode": "", block, alert, monitor, redact
  std::map<std::string, yaml::Node> Config;  // "config", passed on unchanged
};

struct GuardrailsConfig {
  std::vector<GuardrailRuleConfig> Rules;  // "rules"
};

struct AgentConfig {
  std::string Provider;      // "provider"
  std::string Model;         // "model"
  std::string BaseURL;       // "base_url"
  std::string SystemPrompt;  // "system_prompt"
  int64_t MaxTokens = 0;     // "max_tokens"
  int64_t MaxIterations = 0;  // "max_iterations"
};

struct DriftDetectionConfig {
  std::string Enforcement;  // "enforcement": "", default, enforce_all, auto_install, detect_only, off
  std::string ScanInterval;  // "scan_interval", a duration text; empty: the watcher's default
  std::optional<bool> TerminateBypassed;  // "terminate_bypassed", left out when absent

  // `EffectiveTerminateBypassed` is the stored value, true when absent.
  bool EffectiveTerminateBypassed() const { return TerminateBypassed.value_or(true); }
};

// `UpstreamServer` is one connector: exactly one of Command and URL is set.
struct UpstreamServer {
  std::string Command;                         // "command"
  std::vector<std::string> Args;               // "args"
  std::map<std::string, std::string> Env;      // "env"
  std::string URL;                             // "url"
  std::map<std::string, std::string> Headers;  // "headers"
  bool Enabled = false;                        // "enabled"; missing reads as false
  std::string Description;                     // "description"
  std::string Source;                          // "source", left out when empty
  std::string ManagedBy;                       // "managed_by", left out when empty
  std::string ClientID;                        // "client_id", left out when empty
  std::string ClientSecret;                    // "client_secret", left out when empty
  // Extra holds the entry's other keys with their YAML values, written back
  // beside the keys above.
  std::map<std::string, yaml::Node> Extra;
  // HTTPClient is an in-memory client a caller may attach for a remote
  // connector; never read from or written to the file.
  std::shared_ptr<http::Client> HTTPClient;

  // `IsProfileManaged`: ManagedBy begins with "profile:".
  bool IsProfileManaged() const;
};

// `ProfileManagedBy` is "profile:" followed by the profile id.
std::string ProfileManagedBy(std::string_view profile_id);

struct ProfileConfigValue {
  std::string Type;   // "type": "env" or "config"
  std::string Name;   // "name"
  std::string Value;  // "value"
};

struct ProfileEntry {
  std::string Name;              // "name"
  std::string URL;               // "url", left out when empty
  std::string Source;            // "source", left out when empty
  std::string ClientID;          // "client_id", left out when empty
  std::string ServerIdentityID;  // "server_identity_id", left out when empty
  std::string Origin;            // "origin", left out when empty
  std::map<std::string, std::string> Env;  // "env", left out when empty
  bool Enabled = false;          // "enabled", always written
  std::string CredentialMode;    // "credential_mode", left out when empty
  std::string Status;            // "status", left out when empty
  int64_t Attempts = 0;          // "attempts", left out when 0
  std::vector<ProfileConfigValue> ConfigValues;  // "config_values", left out when empty
};

struct ProfileConfig {
  std::string ID;                     // "id"
  int64_t Version = 0;                // "version"
  std::vector<ProfileEntry> Entries;  // "entries"
};

struct LogShippingConfig {
  std::string Interval;  // "interval", a duration text
};

// `HubConfig` is the Hub link and its credentials.
struct HubConfig {
  bool Enabled = false;            // "enabled"
  std::string URL;                 // "url"
  std::string GatewayID;           // "gateway_id"
  std::string AccessToken;         // "access_token"
  std::string RefreshToken;        // "refresh_token"
  std::string TokenExpiry;         // "token_expiry", RFC 3339
  std::string TokenEndpoint;       // "token_endpoint", left out when empty
  std::string SyncToken;           // "sync_token"
  std::string SyncInterval;        // "sync_interval", a duration text
  bool OfflineMode = false;        // "offline_mode"
  std::string WorkspaceID;         // "workspace_id"
  std::string DeployKey;           // "deploy_key", left out when empty
  std::string DeviceEmail;         // "device_email", left out when empty
  LogShippingConfig LogShipping;   // "log_shipping"
  std::optional<ProfileConfig> Profile;  // "profile", left out when absent

  // `IsLinked`: Enabled and a GatewayID.
  bool IsLinked() const;
  // `IsLoggedIn`: an AccessToken is set.
  bool IsLoggedIn() const;
  // `IsTokenExpired`: false for an empty TokenExpiry, true for one that is
  // not RFC 3339 or lies in the past.
  bool IsTokenExpired() const;
  // `HasValidToken`: an AccessToken that is not expired.
  bool HasValidToken() const;
  // `ClearAuth` empties the access, refresh and sync tokens and the expiry;
  // the deploy key, the link and TokenEndpoint stay.
  void ClearAuth();
  // `GetAuthToken` is the first non-empty of AccessToken, SyncToken, the
  // environment variable ORVIK_DEPLOY_KEY and DeployKey.
  std::string GetAuthToken() const;
  // `IsAuthenticated`: ORVIK_DEPLOY_KEY or DeployKey is a deploy key, else
  // HasValidToken.
  bool IsAuthenticated() const;
  // `SetLoginToken` stores a deploy key in DeployKey (emptying the access,
  // refresh and sync tokens and the expiry), any other token in
  // AccessToken with a non-zero expiry as RFC 3339 (in UTC).
  void SetLoginToken(std::string_view token, base::Time expiry);
};

// `Config` is the whole configuration; the sections are written in this
// order.
struct Config {
  std::string Version;                          // "version"
  ServerConfig Server;                          // "server"
  std::map<std::string, UpstreamServer> Upstream;  // "upstream"
  ObservabilityConfig Observability;            // "observability"
  HubConfig Hub;                                // "hub"
  UpdateConfig Update;                          // "update"
  GuardrailsConfig Guardrails;                  // "guardrails"
  AgentConfig Agent;                            // "agent"
  DriftDetectionConfig DriftDetection;          // "drift_detection"

  // `Validate` returns the first problem, in the order: server name,
  // connectors, guardrail rules, drift enforcement, drift scan interval.
  base::Status Validate() const;
  // `Save` writes the whole record as YAML to path (empty: DefaultConfigPath)
  // with mode 0600, creating a missing directory with 0700. Errors: "failed
  // to marshal config: %w", "failed to write config file: %w". Takes no
  // lock: writers hold the configuration file lock. A symbolic link at the
  // path is written through, so the link stays and its target is replaced.
  base::Status Save(const std::string& path = "") const;

  // Connector list operations; none takes a lock.
  void AddUpstream(const std::string& name, UpstreamServer server);
  bool RemoveUpstream(const std::string& name);
  base::Status SetUpstreamEnabled(const std::string& name, bool enabled);
  base::Status SetUpstreamHeaders(const std::string& name, std::map<std::string, std::string> headers);
  std::optional<UpstreamServer> GetUpstream(const std::string& name) const;
  bool HasUpstream(const std::string& name) const;
  std::map<std::string, UpstreamServer> EnabledUpstreams() const;
};

// `DefaultConfig` holds the built-in defaults.
Config DefaultConfig();

// `Load` reads the file at path, or the first file of the search order when
// path is empty, over the defaults. No file found: the defaults. Errors:
// "failed to read config file: %w" (a missing explicit path included),
// "failed to parse config file: %w".
base::Result<Config> Load(const std::string& path = "");

// Loaded is what LoadOrCreate gives: the configuration and the path it
// belongs to.
struct Loaded {
  Config config;
  std::string path;
};

// `LoadOrCreate` is Load where a missing file is no error; the path in use
// is the given path, else the file found, else DefaultConfigPath. Writes
// nothing.
base::Result<Loaded> LoadOrCreate(const std::string& path = "");

// `UpdateConfigFile` runs the writer protocol: find the path (LoadOrCreate of
// config_path), take the lock, reload, call change on the fresh copy, save
// and unlock on every way out. An error from change skips the save. Returns
// the path written.
base::Result<std::string> UpdateConfigFile(const std::string& config_path,
                                       const std::function<base::Status(Config&)>& change);
// `UpdateConfigFileContext` bounds the wait for the lock by ctx.
base::Result<std::string> UpdateConfigFileContext(const base::Context& ctx,
                                              const std::string& config_path,
                                              const std::function<base::Status(Config&)>& change);

// Encoding used by Save, also for displays of a configuration (the
// diagnostics snapshot): the whole record as YAML text.
base::Result<std::string> Marshal(const Config& cfg);
// Unmarshal decodes YAML text over cfg. With `unknown_keys`, it also lists
// the keys that no field reads (and that are not a connector's own keys),
// by their place: "upstreams", "upstream.fs.enviroment", "hub.profile.x";
// a connector keeps such keys as extras all the same.
base::Status Unmarshal(std::string_view text, Config& cfg, std::vector<std::string>* unknown_keys = nullptr);

// `ReportUnknownKeys` is told, once per file and set of keys in this
// process, the keys of a loaded configuration file that nothing reads
// (joined by ", "). The default logs a warning; the command line replaces
// it with a "Warning: " line for the person at the terminal.
extern std::function<void(const std::string& path, const std::string& keys)> ReportUnknownKeys;

// Managed preferences set by an administrator. `ReadManagedPrefs` is
// replaceable; on Linux it gives none.
struct ManagedPrefs {
  std::string DeployKey;
  std::string HubURL;
  bool DisableUpdates = false;
};
extern std::function<std::optional<ManagedPrefs>()> ReadManagedPrefs;
// `ApplyManagedPrefs` applies the record ReadManagedPrefs gives, if any.
void ApplyManagedPrefs(Config& cfg);

// `IsDeployKey`: at least three bytes that begin with kDeployKeyPrefix.
bool IsDeployKey(std::string_view token);

// The sign-in gate's errors, compared by identity.
extern const base::Error ErrHubAuthRequired;    // "hub authentication required"
extern const base::Error ErrHubSessionExpired;  // "hub oauth session expired"
extern const base::Error ErrInvalidDeployKey;   // "invalid deploy key format (expected dk_ prefix)"

// `CheckHubAuth` passes when a deploy key of the right form is set
// (ORVIK_DEPLOY_KEY first, then hub.deploy_key), or, with none set, when
// the Hub access token is present and not expired.
base::Status CheckHubAuth(const Config& cfg);

// `LessUpstreamName` orders connector names: Unicode lower-cased forms
// first, then the bytes.
bool LessUpstreamName(std::string_view a, std::string_view b);

}  // namespace orvik::config
