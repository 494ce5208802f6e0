// The connector catalogue of a Hub deployment: the server identities that
// the gateways report, joined with the traffic recorded for them. The rows
// here are shared by the catalogue's JSON views and its download.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/storage/stats.h"

namespace orvik::dashboard {

// ---- Records of the Hub's model ----

struct ServerIdentity {
  std::string ID, OrganizationID, IdentityValue, Transport, CanonicalName;
  base::Time FirstSeenAt = base::kZeroTime, LastSeenAt = base::kZeroTime;
};
struct ServerToolSetRef {
  std::string ID, ServerIdentityID, ServerVersion, ServerName, ContentHash;
  base::Time LastSeenAt = base::kZeroTime;
  int64_t ToolCount = 0;
};
// ToolEntry is one tool of a reported tool set, passed through as reported.
struct ToolEntry {
  std::string Name, Title, Description;
  std::optional<bool> ReadOnly, Destructive;
};
json::Value ToJSON(const ToolEntry& t);
struct ServerToolSet {
  std::string ID, OrganizationID, ServerIdentityID, ServerVersion, ServerName, ContentHash;
  std::vector<ToolEntry> Tools;
  base::Time FirstSeenAt = base::kZeroTime, LastSeenAt = base::kZeroTime;
};
struct GatewayServerReport {
  std::string ID, GatewayID, OrganizationID, WorkspaceID, GatewayName, ConfigLabel, ServerToolSetID;
  base::Time ReportedAt = base::kZeroTime, IdentityEffectiveAt = base::kZeroTime;
};

// Query records; an empty field means any.
struct GatewayServerReportQueryOpts {
  std::string OrganizationID;
  std::optional<std::vector<std::string>> WorkspaceIDs;  // null: every workspace
  std::string GatewayID, ServerToolSetID, ServerIdentityID;
};
struct ServerIdentityQueryOpts {
  std::string OrganizationID, IdentityValue, Transport;
  std::vector<std::string> IDs;
};
struct ServerToolSetQueryOpts {
  std::string OrganizationID, ServerIdentityID, ServerVersion;
};

// ServerCatalogStore is what the catalogue needs of the Hub's store. Every
// query is bounded by the organisation it names.
class ServerCatalogStore {
 public:
  virtual ~ServerCatalogStore() = default;
  virtual base::Result<std::vector<GatewayServerReport>> GetGatewayServerReports(
      const base::Context& ctx, const GatewayServerReportQueryOpts& o) = 0;
  // Every identity of the organisation, in a stable order.
  virtual base::Result<std::vector<ServerIdentity>> GetServerIdentities(const base::Context& ctx,
                                                                        const ServerIdentityQueryOpts& o) = 0;
  // The identity, or nullopt (and no error) when the organisation has none
  // with that id.
  virtual base::Result<std::optional<ServerIdentity>> GetServerIdentityByID(const base::Context& ctx,
                                                                            const std::string& id,
                                                                            const std::string& organization_id) = 0;
  virtual base::Result<std::vector<ServerToolSetRef>> GetServerToolSetRefs(const base::Context& ctx,
                                                                           const ServerToolSetQueryOpts& o) = 0;
  // The full tool sets of one identity.
  virtual base::Result<std::vector<ServerToolSet>> GetServerToolSets(const base::Context& ctx,
                                                                     const ServerToolSetQueryOpts& o) = 0;
};

// ---- Rows of the catalogue ----

struct CatalogGateway {
  std::string ID;
  std::string Name;  // left out of JSON when empty
};
struct CatalogAlias {
  std::string ConfigLabel;
  std::vector<CatalogGateway> Gateways;
};
struct CatalogVersion {
  std::string Version, ServerName, ContentHash;
  std::vector<ToolEntry> Tools;
  int64_t ReportingGateways = 0;
  std::vector<CatalogGateway> Gateways;
  base::Time FirstSeenAt = base::kZeroTime, LastSeenAt = base::kZeroTime;
};
struct CatalogReport {
  CatalogGateway Gateway;
  std::string ConfigLabel, Version, ContentHash;
  base::Time LastSeenAt = base::kZeroTime;
};
struct CatalogCoverage {
  int64_t ReportingGateways = 0;
  std::map<std::string, int64_t> ByVersion;
  std::map<std::string, std::vector<CatalogGateway>> ByVersionGateways;
};
// ToolBreakdown is the traffic of one tool of a connector.
struct ToolBreakdown {
  std::string ToolName;
  int64_t CallCount = 0, SuccessCount = 0, ErrorCount = 0;
  double AvgLatencyMs = 0;
};
json::Value ToJSON(const ToolBreakdown& t);
struct CatalogServer {
  std::string ID, DisplayName, IdentityValue, Transport, Source;
  std::vector<CatalogVersion> Versions;
};

// ServerCatalogEntry is one row of the catalogue list and its download.
struct ServerCatalogEntry {
  std::string ID, DisplayName, IdentityValue, Transport, Source;
  std::vector<CatalogAlias> Aliases;
  std::string Status = "managed";
  int64_t RequestCount = 0;
  double SuccessRate = 0, AvgLatencyMs = 0;
  int64_t UniqueTools = 0, ReportedUniqueTools = 0, GatewayCount = 0, UserCount = 0;
  std::string LastActiveAt;
};
json::Value ToJSON(const ServerCatalogEntry& e);

// ServerCatalogMatch is the detail of one identity.
struct ServerCatalogMatch {
  CatalogServer Server;
  std::vector<ToolEntry> Tools;
  std::vector<CatalogAlias> Aliases;
  std::vector<CatalogReport> Reports;
  CatalogCoverage Coverage;
  std::vector<ToolBreakdown> ObservedByTool;
  std::string Status = "managed";
  int64_t RequestCount = 0;
  double SuccessRate = 0, AvgLatencyMs = 0;
  int64_t UniqueTools = 0, ReportedUniqueTools = 0, GatewayCount = 0, UserCount = 0;
  std::vector<storage::ServerUserStats> Users;
  std::string LastActiveAt;
};
json::Value ToJSON(const ServerCatalogMatch& m);

// compareVersionsDesc: 1 when a is the newer version, -1 when b is, 0 when equal.
int compareVersionsDesc(std::string a, std::string b);
// catalogRemoteEndpoint is the plain http(s) address of a remote identity
// (lower-case scheme and host, escaped path, nothing else); empty for stdio
// and for anything else.
std::string catalogRemoteEndpoint(const std::string& transport, const std::string& identity_value);
// catalogAliasLabels joins an entry's trimmed, non-empty labels with ", ".
std::string catalogAliasLabels(const ServerCatalogEntry& e);
// laterRFC3339 is the later of two time texts (see the catalogue's rules
// for texts that do not parse).
std::string laterRFC3339(const std::string& current, const std::string& candidate);

}  // namespace orvik::dashboard
