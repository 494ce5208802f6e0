// The connector catalogue of a Hub deployment: the server identities that
// the gateways report, joined with the traffic recorded for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"

namespace orvik::dashboard {

struct ServerIdentity {
  std::string ID, OrganizationID, IdentityValue, Transport, CanonicalName;
  base::Time FirstSeenAt = base::kZeroTime, LastSeenAt = base::kZeroTime;
};
struct ServerToolSetRef {
  std::string ID, ServerIdentityID, ServerVersion, ServerName, ContentHash;
  base::Time LastSeenAt = base::kZeroTime;
  int64_t ToolCount = 0;
};
struct GatewayServerReport {
  std::string ID, GatewayID, OrganizationID, WorkspaceID, GatewayName, ConfigLabel, ServerToolSetID;
  base::Time ReportedAt = base::kZeroTime, IdentityEffectiveAt = base::kZeroTime;
};
struct GatewayServerReportQueryOpts {
  std::string OrganizationID;
  std::optional<std::vector<std::string>> WorkspaceIDs;  // null: every workspace
  std::string GatewayID, ServerToolSetID, ServerIdentityID;
};

// ServerCatalogStore is what the catalogue list needs of the Hub's store.
class ServerCatalogStore {
 public:
  virtual ~ServerCatalogStore() = default;
  virtual base::Result<std::vector<GatewayServerReport>> GetGatewayServerReports(
      const base::Context& ctx, const GatewayServerReportQueryOpts& o) = 0;
  // Every identity of the organisation, in a stable order.
  virtual base::Result<std::vector<ServerIdentity>> GetServerIdentities(const base::Context& ctx,
                                                                        const std::string& organization_id) = 0;
  virtual base::Result<std::vector<ServerToolSetRef>> GetServerToolSetRefs(const base::Context& ctx,
                                                                           const std::string& organization_id) = 0;
};

// compareVersionsDesc: 1 when a is the newer version, -1 when b is, 0 when equal.
int compareVersionsDesc(std::string a, std::string b);

}  // namespace orvik::dashboard
