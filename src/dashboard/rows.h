// Row records of the connector, tool, model and agent views, shared with
// the downloads of the same tables, and the scope readers they start from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/server.h"
#include "lib/json/value.h"
#include "src/storage/query_opts.h"
#include "src/storage/stats.h"

namespace orvik::dashboard {

struct ServerInfo {
  std::string Name;
  std::string TransportType;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  int64_t ToolCount = 0;
  double AvgLatencyMs = 0;
  int64_t GatewayCount = 0;
  int64_t UserCount = 0;
  std::string LastActiveAt;
};
json::Value ToJSON(const ServerInfo& s);

struct ToolInfo {
  std::string Server;
  std::string Name;
  int64_t CallCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double SuccessRate = 0;
  double AvgLatencyMs = 0;
  int64_t ClientCount = 0;
  int64_t BlockedCount = 0;
  int64_t AnomalyCount = 0;
  std::string LastActiveAt;
};
json::Value ToJSON(const ToolInfo& t);

struct ModelInfo {
  std::string Name;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double SuccessRate = 0;
  double AvgLatencyMs = 0;
  int64_t ClientCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  std::string FirstSeenAt;
  std::string LastActiveAt;
};
json::Value ToJSON(const ModelInfo& m);

struct ClientInfo {
  std::string Name;
  std::string ClientType;
  int64_t VersionCount = 0;
  int64_t GatewayCount = 0;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double SuccessRate = 0;
  double AvgLatencyMs = 0;
  std::string LastActiveAt;
};
json::Value ToJSON(const ClientInfo& c);
ClientInfo clientInfoFromStats(const storage::ClientStats& s);

// The store keeps at most this many model rows per answer.
inline constexpr size_t kModelStatsRowLimit = 500;

// Permitted is the workspace list of a restricted request, nullopt when it
// is not restricted.
using PermittedWorkspaces = std::optional<std::vector<std::string>>;

// traceScopeFromQuery reads gateway, since, until and workspace into a
// trace scope; failures are status errors.
base::Result<storage::TraceQueryOpts> traceScopeFromQuery(const http::ServerRequest& req,
                                                          const PermittedWorkspaces& permitted);
struct ServerScope {
  storage::TraceQueryOpts traces;
  storage::AuditQueryOpts audit;
};
base::Result<ServerScope> serverScopeFromQuery(const http::ServerRequest& req, const PermittedWorkspaces& permitted);

// WorkspaceScope is the requested workspace (403 when a restricted request
// may not see it), else the permitted list of a restricted request.
struct WorkspaceScope {
  std::string id;
  PermittedWorkspaces ids;
  template <class Opts>
  void ApplyTo(Opts& o) const {
    o.WorkspaceID = id;
    o.WorkspaceIDs = ids;
  }
};
base::Result<WorkspaceScope> workspaceScope(const http::ServerRequest& req, const PermittedWorkspaces& permitted);
// permittedFor asks GetWorkspaceAccess; an empty restricted list is 403
// "access denied".
base::Result<PermittedWorkspaces> permittedFor(const http::ServerRequest& req, const std::string& permission);
// gatewayTraceScope is the trace scope of a per-gateway route: the gateway
// of the :id parameter (400 without one) within the workspaces the caller
// may view.
base::Result<storage::TraceQueryOpts> gatewayTraceScope(const http::ServerRequest& req);

// CatalogScope is the connector catalogue's scope of a request: the active
// organisation (empty without one), the workspaces (null: every workspace)
// and the gateway.
struct CatalogScope {
  std::string org;
  PermittedWorkspaces workspaces;
  std::string gateway;
};
// serverCatalogScopeFromRequest: 403 "access denied" to a restricted
// request with no workspace, "access denied to workspace" for a requested
// workspace outside the permitted ones.
base::Result<CatalogScope> serverCatalogScopeFromRequest(const http::ServerRequest& req);

double successRate(int64_t successes, int64_t requests);
inline double nsToMs(double ns) { return ns / 1000000.0; }

}  // namespace orvik::dashboard
