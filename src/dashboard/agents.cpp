// The agents (MCP clients) seen in recorded traffic: the list, one agent's
// versions and the agents of one gateway.
#include "lib/http/query.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

// Permission that handleGetClient asks permittedFor about; the workspaces it grants are then
// narrowed by workspaceScope before the version query.
constexpr const char* kViewTraces = "workspace:view_traces";

}  // namespace

// client_type is left out when empty, but every count, rate and time is written even when zero.
json::Value ToJSON(const ClientInfo& c) {
  json::Object o;
  o.Set("name", c.Name);
  if (!c.ClientType.empty()) o.Set("client_type", c.ClientType);
  o.Set("version_count", c.VersionCount);
  o.Set("gateway_count", c.GatewayCount);
  o.Set("request_count", c.RequestCount);
  o.Set("success_count", c.SuccessCount);
  o.Set("error_count", c.ErrorCount);
  o.Set("success_rate", c.SuccessRate);
  o.Set("avg_latency_ms", c.AvgLatencyMs);
  o.Set("last_active_at", c.LastActiveAt);
  return o;
}

// SuccessRate and AvgLatencyMs are computed here rather than copied: the rate comes from the
// success and request counts through successRate, and the store's nanosecond average goes through
// nsToMs.
ClientInfo clientInfoFromStats(const storage::ClientStats& s) {
  ClientInfo c;
  c.Name = s.Name;
  c.ClientType = s.ClientType;
  c.VersionCount = s.VersionCount;
  c.GatewayCount = s.GatewayCount;
  c.RequestCount = s.RequestCount;
  c.SuccessCount = s.SuccessCount;
  c.ErrorCount = s.ErrorCount;
  c.SuccessRate = successRate(s.SuccessCount, s.RequestCount);
  c.AvgLatencyMs = nsToMs(s.AvgDurationNs);
  c.LastActiveAt = s.LastActiveAt;
  return c;
}

// Yields one ClientInfo per stats row, in the order the store returns them; a store error is
// passed back unchanged and nothing is converted.
base::Result<std::vector<ClientInfo>> Server::buildClientInfos(const base::Context& ctx,
                                                               const storage::TraceQueryOpts& traces) {
  auto rows = store_->QueryClientStats(ctx, traces);
  if (!rows) return rows.error();
  std::vector<ClientInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(clientInfoFromStats(r));
  return out;
}

base::Result<std::vector<ClientInfo>> Server::clientTableRows(const http::ServerRequest& req,
                                                              const PermittedWorkspaces& permitted) {
  // The trace scope is resolved first, so a scope or permission error returns before the store is
  // queried.
  auto scope = traceScopeFromQuery(req, permitted);
  if (!scope) return scope.error();
  return buildClientInfos(req.ctx, *scope);
}

base::Status Server::handleListClients(http::ServerRequest& req, http::ResponseWriter& w) {
  // listTable gets the row builder, the failure message and the two field names for the response;
  // the per-workspace rows come from clientTableRows.
  return listTable<ClientInfo>(
      req, w, store_, [&](const PermittedWorkspaces& p) { return clientTableRows(req, p); },
      "failed to query client stats", "clients", "total");
}

base::Status Server::handleGetClient(http::ServerRequest& req, http::ResponseWriter& w) {
  // Each failure below writes its own error response and returns Ok, so the returned Status never
  // carries a request error.
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  // The agent name arrives percent-encoded in the path; a name that fails to decode gets 400. An
  // empty decoded name is not rejected here.
  auto name = http::PathUnescape(req.Param("name"));
  if (!name) {
    writeError(req, w, 400, "invalid client name");
    return base::Ok();
  }
  auto permitted = permittedFor(req, kViewTraces);
  if (!permitted) {
    writeStatusError(req, w, permitted.error());
    return base::Ok();
  }
  storage::TraceQueryOpts scope;
  scope.ClientID = *name;
  // The gateway filter comes from the request as it stands; when it is empty the versions span
  // every gateway.
  scope.GatewayID = getGatewayID(req);
  auto ws = workspaceScope(req, *permitted);
  if (!ws) {
    writeStatusError(req, w, ws.error());
    return base::Ok();
  }
  ws->ApplyTo(scope);
  auto rows = store_->QueryClientVersionStats(req.ctx, scope);
  if (!rows) {
    log::Error("failed to query client version stats", {{"error", rows.error()}});
    writeError(req, w, 500, "failed to query client version stats");
    return base::Ok();
  }
  json::Value versions;  // null for an agent without traces
  for (const auto& v : *rows) {
    json::Object o;
    o.Set("version", v.Version);
    o.Set("request_count", v.RequestCount);
    o.Set("success_count", v.SuccessCount);
    o.Set("error_count", v.ErrorCount);
    o.Set("gateway_count", v.GatewayCount);
    // Unlike ToJSON(ClientInfo), this route sends the raw nanosecond average, not milliseconds.
    o.Set("avg_duration_ns", v.AvgDurationNs);
    o.Set("last_active_at", v.LastActiveAt);
    versions.Push(std::move(o));
  }
  json::Object o;
  o.Set("client", *name);
  o.Set("versions", std::move(versions));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleGatewayClients(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  // gatewayTraceScope supplies both the trace filter and any error status, which is written as is.
  auto scope = gatewayTraceScope(req);
  if (!scope) {
    writeStatusError(req, w, scope.error());
    return base::Ok();
  }
  auto rows = store_->QueryGatewayClients(req.ctx, *scope);
  if (!rows) {
    log::Error("failed to query gateway clients", {{"error", rows.error()}});
    writeError(req, w, 500, "failed to query gateway clients");
    return base::Ok();
  }
  json::Value list;  // null when the gateway recorded nothing
  for (const auto& r : *rows) {
    json::Object o;
    o.Set("client_id", r.ClientID);
    // client_type and client_version are always written, even when empty.
    o.Set("client_type", r.ClientType);
    o.Set("client_version", r.ClientVersion);
    o.Set("request_count", r.RequestCount);
    o.Set("last_active_at", r.LastActiveAt);
    list.Push(std::move(o));
  }
  json::Object o;
  o.Set("clients", std::move(list));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

}  // namespace orvik::dashboard
