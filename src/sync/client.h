// The Hub REST client: account endpoints, the trace and audit upload, the
// heartbeat, the tool-catalogue report, the guardrail configuration and the
// Hub access-token refresh.
//
//   auto c = std::make_shared<sync::Client>(cfg.Hub.URL, cfg.Hub.GatewayID, cfg.Hub.GetAuthToken(), 0s, store);
//   c->SetCheckpointStore(store);
//   auto res = c->Sync(ctx);                       // one upload pass
//   if (!res && base::Is(res.error(), sync::ErrUnauthorized)) { ...ForceTokenRefresh, retry... }
//
// Every request goes to an https Hub (plain http only on a loopback host);
// redirects are followed by the client itself, and the bearer token never
// goes to a host other than the one it was meant for. Reply bodies are read
// up to kMaxReplyBytes.
//
// Thread safety: the bearer token may be read and replaced from any thread;
// Sync, Heartbeat, the catalogue report and the guardrail calls belong to
// one task; the token refresh is serialised inside the client and across
// processes by a lock file beside the configuration file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/identity/identity.h"
#include "src/storage/storage.h"
#include "src/sync/providers.h"

namespace orvik::config {
struct Config;
}
namespace orvik::http {
class Client;
}

namespace orvik::sync {

extern const base::Error ErrUnauthorized;      // "unauthorized"
extern const base::Error ErrEndpointNotFound;  // "endpoint not found"
extern const base::Error ErrTerminalAuth;      // "terminal auth error"

// IsTerminalAuthError: the error wraps ErrTerminalAuth or mentions
// "invalid_grant".
bool IsTerminalAuthError(const std::optional<base::Error>& err);

// kMaxReplyBytes bounds every reply body read from the Hub.
inline constexpr size_t kMaxReplyBytes = 16u << 20;
// kErrorBodyPrefix is how much of a reply body an error text quotes.
inline constexpr size_t kErrorBodyPrefix = 512;

// Size limits of the sync upload.
inline constexpr int64_t kSyncRequestBudget = 4 * 1024 * 1024 - 1024;
inline constexpr int64_t kTraceShareWhileAudit = kSyncRequestBudget - 256 * 1024;
inline constexpr int64_t kAnomalyMinBudget = 4096;
inline constexpr int64_t kSyncPageSize = 1000;
inline constexpr int64_t kPayloadCap = 1024 * 1024;
inline constexpr int64_t kFieldCap = 64 * 1024;
inline constexpr int64_t kTraceRowAllowance = 1024;

// CheckHubURL accepts an https URL, or an http one whose host is loopback
// (127.0.0.0/8, ::1, localhost). `what` names the URL in the error.
base::Status CheckHubURL(const std::string& url, const std::string& what);

struct HostInfo {
  std::string OS, Arch, Hostname;
};
HostInfo CollectHostInfo();

struct EnvironmentInfo {
  std::string Type, Repository, Ref;
};
std::optional<EnvironmentInfo> buildEnvironmentInfo();

struct WorkspaceInfo {
  std::string ID, Name, Slug;
};
struct OrganizationInfo {
  std::string ID, Name, Slug;
};
// A profile entry's typed value ("env" or "config"), as the Hub sends it.
using ConfigValue = identity::ConfigValue;
struct ResolvedProfileEntry {
  std::string Name, URL, Source, ClientID, ServerIdentityID, Origin;
  bool Enabled = false;
  std::string CredentialMode;
  std::vector<ConfigValue> ConfigValues;
};

struct LinkRequest {
  std::string WorkspaceID, GatewayName, GatewayType, DeviceUserEmail, DeviceUserExternalID;
  std::optional<HostInfo> Host;
};
struct LinkResponse {
  std::string GatewayID;
  std::optional<WorkspaceInfo> Workspace;
  std::optional<OrganizationInfo> Organization;
  std::string ProfileID;
  int64_t ProfileVersion = 0;
  std::vector<ResolvedProfileEntry> ProfileEntries;
  json::Value Config;  // HubOverrides, kept as received
};
struct UnlinkResponse {
  bool Success = false;
  std::string Message;
};
struct MeUser {
  std::string ID, Email, Name, PrimaryOrgID;
};
struct MeResponse {
  std::optional<MeUser> User;
  std::vector<OrganizationInfo> Organizations;
  std::string PrimaryOrgRole;
};
struct GatewayBrief {
  std::string ID, Name, Type, Status, LastSeenAt;
};
struct WorkspaceDetail {
  std::string ID, Name, Slug, TeamID, TeamName, OrganizationID, OrgName, Role;
  std::vector<GatewayBrief> Gateways;
};
struct WorkspaceListResponse {
  std::vector<WorkspaceDetail> Workspaces;
};
struct RegisterRequest {
  std::string WorkspaceID, Name, Type, Version;
  json::Value Settings;  // GatewaySettings as JSON, left out when null
};
struct RegisterResponse {
  std::string GatewayID, HubURL;
  int64_t SyncInterval = 0;
};
struct DiagnosticsReportRequest {
  std::string Trigger, GatewayID, WorkspaceID;
  base::Time GeneratedAt = base::kZeroTime;
  json::Object Payload;
};
struct LogFile {
  std::string Filename;
  std::string Body;
};

struct SyncResponse {
  bool Success = false;
  std::string Message;
  std::string NextSyncAt;
  int64_t SyncedTraces = 0;
  int64_t SyncedEvents = 0;
  int64_t SyncedAnomalyEvents = 0;
};

struct ScopeVersions {
  int64_t Org = 0, Workspace = 0, Gateway = 0;
};
struct HeartbeatResponse {
  std::string Status;
  std::optional<ScopeVersions> CurrentVersions;
  std::string CurrentDefinitionDate;
};
struct GuardrailConfigResponse {
  ScopeVersions ConfigVersions;
  std::vector<storage::GuardrailConfigRecord> Guardrails;
  std::string DefinitionDate;
  storage::ResolvedPolicySettings Settings;
};

// ConfigHealthProvider gives the drift watcher's summary as JSON (null
// before its first scan).
class ConfigHealthProvider {
 public:
  virtual ~ConfigHealthProvider() = default;
  virtual std::optional<json::Value> GetConfigHealth() = 0;
};

// AnomalyEvent is a row of the third sync stream, as its source gives it.
struct AnomalyEvent {
  std::string ID;
  base::Time Timestamp = base::kZeroTime;
  json::Object Fields;  // every other key of the event, in order
};
class AnomalyStore {
 public:
  virtual ~AnomalyStore() = default;
  virtual base::Result<std::vector<AnomalyEvent>> QueryAnomalies(const base::Context& ctx, base::Time since,
                                                                  int64_t limit, int64_t offset) = 0;
};

using OnConfigStaleFunc = std::function<void(const base::Context&, const ScopeVersions&, const std::string&)>;
using OnConfigUpdatedFunc = std::function<void(const base::Context&)>;

class Client {
 public:
  // A timeout of zero means 30 s.
  Client(std::string hub_url, std::string gateway_id, std::string token, base::Duration timeout,
         std::shared_ptr<storage::Storage> store);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::shared_ptr<Client> NewClientFromConfig(const config::Config& cfg,
                                                     std::shared_ptr<storage::Storage> store);

  bool IsConfigured() const;
  std::string GetHubURL() const { return hubURL_; }
  std::string GetGatewayID() const;
  std::string GetSyncToken() const;
  void SetAPIToken(std::string token);
  void SetVersion(std::string v) { version_ = std::move(v); }
  void SetDeviceIdentity(std::string email, std::string ext_id);
  void SetCheckpointStore(std::shared_ptr<storage::SyncCheckpointStore> s) { checkpointStore_ = std::move(s); }
  void SetConfigVersionStore(std::shared_ptr<storage::ConfigVersionStore> s) { configVersionStore_ = std::move(s); }
  void SetGuardrailConfigApplier(std::shared_ptr<storage::GuardrailConfigApplier> a) { guardrailApplier_ = std::move(a); }
  void SetConfigHealthProvider(std::shared_ptr<ConfigHealthProvider> p) { configHealthProvider_ = std::move(p); }
  void SetUpstreamServersProvider(std::shared_ptr<UpstreamServersProvider> p) { upstreamServersProvider_ = std::move(p); }
  void SetToolCatalogProvider(std::shared_ptr<ToolCatalogProvider> p) { toolCatalogProvider_ = std::move(p); }
  void SetAnomalyStore(std::shared_ptr<AnomalyStore> s) { anomalyStore_ = std::move(s); }
  // SetSettledHorizon names, at the start of each pass, the instant before
  // which every record is stored: a pass sends only rows older than it, so
  // a call that started early but was stored late (a long call beside
  // short ones) is not passed over by the cursor. Unset, every row is sent.
  void SetSettledHorizon(std::function<base::Time()> f) { settledHorizon_ = std::move(f); }
  void SetOnConfigStale(OnConfigStaleFunc f) { onConfigStale_ = std::move(f); }
  void SetOnConfigUpdated(OnConfigUpdatedFunc f);
  void EnableGuardrailSync();

  // Account endpoints.
  base::Result<RegisterResponse> Register(const base::Context& ctx, const RegisterRequest& req);
  base::Result<LinkResponse> Link(const base::Context& ctx, const LinkRequest& req);
  base::Result<MeResponse> GetMe(const base::Context& ctx);
  base::Result<WorkspaceListResponse> ListWorkspaces(const base::Context& ctx);
  base::Result<UnlinkResponse> Unlink(const base::Context& ctx);
  base::Status UploadLogs(const base::Context& ctx, const std::vector<LogFile>& files);
  base::Status UploadDiagnostics(const base::Context& ctx, const DiagnosticsReportRequest& req);

  // Sync runs one upload pass. A reply with success false comes back as the
  // error "sync rejected by hub: ..." (the reply itself is dropped).
  base::Result<SyncResponse> Sync(const base::Context& ctx);

  base::Result<HeartbeatResponse> Heartbeat(const base::Context& ctx);
  base::Result<bool> ReportToolCatalogIfChanged(const base::Context& ctx);
  base::Result<GuardrailConfigResponse> FetchGuardrailConfig(const base::Context& ctx);
  void FetchAndApplyGuardrailConfig(const base::Context& ctx);
  void markConfigCurrent();

  // Token refresh. `cfg` is the caller's configuration value, shared by the
  // caller's tasks: the client reads and writes its Hub token fields only
  // under its own refresh mutex. `path` may be empty (memory only).
  base::Status EnsureValidToken(const base::Context& ctx, config::Config& cfg, const std::string& path);
  base::Status ForceTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& path);

  // Cursor state for tests and the status view.
  storage::SyncCheckpoints cursors() const { return {lastTraceSyncAt_, lastEventSyncAt_, lastAnomalySyncAt_}; }
  // Test hooks: a clock for the staleness rule.
  base::NowFunc now = base::Now;

 private:
  struct Reply {
    int status = 0;
    std::string body;
    bool html = false;  // served as text/html
  };

 public:
  struct Snapshot;

 private:

  base::Result<std::string> doRequest(const base::Context& ctx, const std::string& method, const std::string& path,
                                      const std::optional<json::Value>& body, bool user_path);
  base::Result<Reply> send(const base::Context& ctx, const std::string& method, const std::string& url,
                           std::string body, const std::string& content_type, const std::string& token,
                           bool send_empty_bearer, const std::string& user_agent);

  base::Status refreshLocked(const base::Context& ctx, config::Config& cfg, const std::string& path, bool force);
  base::Status doTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& path,
                              const std::string& refresh_token, const std::optional<Snapshot>& expected);
  base::Result<std::string> resolveTokenEndpoint(const base::Context& ctx, config::Config& cfg);

  std::string hubURL_;
  mutable std::mutex idMu_;  // gatewayID_ and syncToken_
  std::string gatewayID_;
  std::string syncToken_;
  std::string version_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<AnomalyStore> anomalyStore_;
  std::shared_ptr<storage::ConfigVersionStore> configVersionStore_;
  std::shared_ptr<storage::SyncCheckpointStore> checkpointStore_;
  std::function<base::Time()> settledHorizon_;
  OnConfigStaleFunc onConfigStale_;
  std::shared_ptr<storage::GuardrailConfigApplier> guardrailApplier_;
  OnConfigUpdatedFunc onConfigUpdated_;
  base::Time lastTraceSyncAt_ = base::kZeroTime;
  base::Time lastEventSyncAt_ = base::kZeroTime;
  base::Time lastAnomalySyncAt_ = base::kZeroTime;
  // Ids the Hub accepted at exactly each cursor's instant (trace, audit,
  // anomaly): the next pass queries from that instant inclusive and skips
  // them, so rows sharing a timestamp are neither lost nor sent twice.
  std::set<std::string> cursorIDs_[3];
  std::mutex staleMu_;
  base::Time lastConfigUpdate_;
  bool staleWarned_ = false;
  std::mutex refreshMu_;
  std::string deviceUserEmail_, deviceUserExtID_;
  std::shared_ptr<ConfigHealthProvider> configHealthProvider_;
  std::shared_ptr<UpstreamServersProvider> upstreamServersProvider_;
  std::shared_ptr<ToolCatalogProvider> toolCatalogProvider_;
  std::string lastReportedCatalogHash_;
};

// Bounding helpers of the upload (exposed for tests).
std::string truncateUTF8(std::string_view s, int64_t limit);
std::string truncationMarkerJSON(std::string_view content, int64_t full_length, int64_t limit);
std::string truncateErrorString(std::string_view s, int64_t full_length, int64_t limit);
void boundTraceForSync(storage::TraceRecord& t, int64_t request_size, int64_t response_size, int64_t error_size);
void hardBoundTraceForSync(storage::TraceRecord& t);
void boundAuditEventForSync(storage::AuditEvent& e);
base::Result<std::string> marshalBoundedTraceRow(storage::TraceRecord t, int64_t request_size, int64_t response_size,
                                                 int64_t error_size);

// Definition dates and postures of the guardrail configuration.
bool definitionDateNewer(const std::string& hub, const std::string& local);
std::string normalizePosture(const std::string& p);

// Token expiry texts.
base::Time parseTokenExpiry(const std::string& s);
std::string formatTokenExpiry(base::Time t);

}  // namespace orvik::sync
