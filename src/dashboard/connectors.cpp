// The connector list, one connector's detail and the connectors of one
// gateway, with the scope readers the other views share.
#include <algorithm>

#include "lib/http/query.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

// The permission used to resolve every workspace scope in these views.
constexpr const char* kViewTraces = "workspace:view_traces";

// TracePage reads trace_offset and trace_limit: offset 0 unless a
// non-negative number, limit 50 unless a positive number, at most 200.
void TracePage(const http::Values& q, storage::TraceQueryOpts& o) {
  // Accepts an optional sign and at most 18 characters, so stoll always fits in int64. Empty,
  // sign-only or non-digit input ("12a", "+") yields nullopt.
  auto num = [](const std::string& s) -> std::optional<int64_t> {
    if (s.empty()) return std::nullopt;
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    return std::stoll(s);
  };
  auto off = num(q.Get("trace_offset"));
  // A missing, malformed or negative offset becomes 0.
  o.Offset = off && *off > 0 ? *off : 0;
  auto lim = num(q.Get("trace_limit"));
  // "0" or "-5" gives 50. "1000" is cut to kMaxPageSize.
  o.Limit = !lim || *lim < 1 ? 50 : std::min<int64_t>(*lim, kMaxPageSize);
}

json::Array TraceList(const std::vector<storage::TraceRecord>& traces) {
  json::Array a;
  for (const auto& t : traces) a.push_back(storage::ToJSON(t));
  return a;
}

}  // namespace

double successRate(int64_t successes, int64_t requests) {
  // Returns a percentage: 3 successes of 4 requests gives 75. Zero or negative requests give 0
  // instead of dividing.
  return requests > 0 ? static_cast<double>(successes) / static_cast<double>(requests) * 100 : 0;
}

// Count and latency fields are always emitted, even when zero. transport_type and last_active_at
// are omitted when empty.
json::Value ToJSON(const ServerInfo& s) {
  json::Object o;
  o.Set("name", s.Name);
  if (!s.TransportType.empty()) o.Set("transport_type", s.TransportType);
  o.Set("request_count", s.RequestCount);
  o.Set("success_count", s.SuccessCount);
  o.Set("error_count", s.ErrorCount);
  o.Set("tool_count", s.ToolCount);
  o.Set("avg_latency_ms", s.AvgLatencyMs);
  o.Set("gateway_count", s.GatewayCount);
  o.Set("user_count", s.UserCount);
  if (!s.LastActiveAt.empty()) o.Set("last_active_at", s.LastActiveAt);
  return o;
}

// Three outcomes. An unrestricted caller gets a default PermittedWorkspaces, which tests false
// downstream. A caller restricted to no workspaces gets 403. Otherwise the caller gets the
// permitted list.
base::Result<PermittedWorkspaces> permittedFor(const http::ServerRequest& req, const std::string& permission) {
  WorkspaceAccess a = GetWorkspaceAccess(req, permission);
  if (!a.restricted) return PermittedWorkspaces();
  if (a.workspaces.empty()) return newStatusError(403, "access denied");
  return PermittedWorkspaces(a.workspaces);
}

// An explicit workspace must be in the permitted list, or the result is 403; it then narrows the
// scope to that single id. Without one, a restricted caller is scoped to the whole permitted list,
// and an unrestricted caller leaves both id and ids unset.
base::Result<WorkspaceScope> workspaceScope(const http::ServerRequest& req, const PermittedWorkspaces& permitted) {
  WorkspaceScope s;
  std::string ws = getWorkspaceID(req);
  if (!ws.empty()) {
    if (permitted && std::find(permitted->begin(), permitted->end(), ws) == permitted->end()) {
      return newStatusError(403, "access denied to workspace");
    }
    s.id = ws;
  } else if (permitted) {
    s.ids = permitted;
  }
  return s;
}

base::Result<storage::TraceQueryOpts> gatewayTraceScope(const http::ServerRequest& req) {
  const std::string& id = req.Param("id");
  // The 400 for a missing gateway id is returned before any permission check.
  if (id.empty()) return newStatusError(400, "gateway ID required");
  auto permitted = permittedFor(req, kViewTraces);
  if (!permitted) return permitted.error();
  auto ws = workspaceScope(req, *permitted);
  if (!ws) return ws.error();
  storage::TraceQueryOpts scope;
  scope.GatewayID = id;
  ws->ApplyTo(scope);
  return scope;
}

// since goes through parseSince, while until must be RFC3339. The first bad parameter returns 400
// before the workspace check runs, so a bad time wins over a 403.
base::Result<storage::TraceQueryOpts> traceScopeFromQuery(const http::ServerRequest& req,
                                                          const PermittedWorkspaces& permitted) {
  storage::TraceQueryOpts o;
  http::Values q = req.Query();
  o.GatewayID = getGatewayID(req);
  if (std::string since = q.Get("since"); !since.empty()) {
    auto t = parseSince(since);
    if (!t) return newStatusError(400, "invalid 'since' parameter: " + t.error().message());
    o.Since = *t;
  }
  if (std::string until = q.Get("until"); !until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) return newStatusError(400, "invalid 'until' parameter: must be RFC3339 format");
    o.Until = *t;
  }
  auto ws = workspaceScope(req, permitted);
  if (!ws) return ws.error();
  ws->ApplyTo(o);
  return o;
}

// The audit options copy workspace, gateway and time window from the trace scope, so both queries
// cover the same slice.
base::Result<ServerScope> serverScopeFromQuery(const http::ServerRequest& req, const PermittedWorkspaces& permitted) {
  auto t = traceScopeFromQuery(req, permitted);
  if (!t) return t.error();
  ServerScope s;
  s.traces = std::move(*t);
  s.audit.WorkspaceID = s.traces.WorkspaceID;
  s.audit.WorkspaceIDs = s.traces.WorkspaceIDs;
  s.audit.GatewayID = s.traces.GatewayID;
  s.audit.Since = s.traces.Since;
  s.audit.Until = s.traces.Until;
  return s;
}

base::Result<std::vector<ServerInfo>> Server::buildServerInfos(const base::Context& ctx,
                                                               const storage::TraceQueryOpts& traces,
                                                               const storage::AuditQueryOpts& audit) {
  // A stats failure fails the whole call. A user-count failure is only logged, and every row then
  // gets user_count 0.
  auto stats = store_->QueryServerStats(ctx, traces);
  if (!stats) return stats.error();
  std::map<std::string, int64_t> users;
  if (auto u = store_->QueryPerServerUserCounts(ctx, audit); u) {
    users = std::move(*u);
  } else {
    log::Warn("failed to query per-server user counts", {{"error", u.error()}});
  }
  std::vector<ServerInfo> out;
  out.reserve(stats->size());
  // Rows keep the order returned by QueryServerStats.
  for (const auto& s : *stats) {
    ServerInfo i;
    i.Name = s.Name;
    i.TransportType = s.TransportType;
    i.RequestCount = s.RequestCount;
    i.SuccessCount = s.SuccessCount;
    i.ErrorCount = s.ErrorCount;
    i.ToolCount = s.ToolCount;
    i.AvgLatencyMs = nsToMs(s.AvgDurationNs);
    i.GatewayCount = s.GatewayCount;
    auto it = users.find(s.Name);
    // A connector with no audit user count reports 0.
    i.UserCount = it == users.end() ? 0 : it->second;
    i.LastActiveAt = s.LastActiveAt;
    out.push_back(std::move(i));
  }
  return out;
}

base::Result<std::vector<ServerInfo>> Server::serverTableRows(const http::ServerRequest& req,
                                                              const PermittedWorkspaces& permitted) {
  auto scope = serverScopeFromQuery(req, permitted);
  if (!scope) return scope.error();
  return buildServerInfos(req.ctx, scope->traces, scope->audit);
}

base::Status Server::handleListServers(http::ServerRequest& req, http::ResponseWriter& w) {
  // Passes the row builder, a store-failure message and the JSON keys "servers" and "count" to the
  // shared listTable.
  return listTable<ServerInfo>(
      req, w, store_, [&](const PermittedWorkspaces& p) { return serverTableRows(req, p); },
      "failed to query server stats", "servers", "count");
}

// Every failure is written to the response with Ok returned. The order is: 503 without a store,
// 404 for a '/' in the raw segment, 400 for bad escaping, then permission and workspace errors,
// then the queries.
base::Status Server::handleGetServer(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  const std::string& raw = req.Param("name");
  if (raw.find('/') != std::string::npos) {
    writeError(req, w, 404, "server not found");
    return base::Ok();
  }
  auto name_opt = http::PathUnescape(raw);
  if (!name_opt) {
    writeError(req, w, 400, "invalid server name");
    return base::Ok();
  }
  const std::string name = *name_opt;
  auto permitted = permittedFor(req, kViewTraces);
  if (!permitted) {
    writeStatusError(req, w, permitted.error());
    return base::Ok();
  }
  storage::TraceQueryOpts scope;
  scope.GatewayID = getGatewayID(req);
  scope.Upstream = name;
  auto ws = workspaceScope(req, *permitted);
  if (!ws) {
    writeStatusError(req, w, ws.error());
    return base::Ok();
  }
  ws->ApplyTo(scope);

  // Failures in the aggregate, tool, gateway and user queries end the request with 500. Failures
  // in metadata, trace count and trace page are only logged and leave defaults.
  auto agg = store_->QueryTraceStats(req.ctx, scope);
  if (!agg) {
    log::Error("failed to query trace stats", {{"server", name}, {"error", agg.error()}});
    writeError(req, w, 500, "failed to query trace stats");
    return base::Ok();
  }
  std::string transport, command, url, last_active;
  if (auto meta = store_->QueryServerStats(req.ctx, scope); !meta) {
    log::Warn("failed to query server stats for metadata", {{"server", name}, {"error", meta.error()}});
  } else if (!meta->empty()) {
    transport = meta->front().TransportType;
    command = meta->front().Command;
    url = meta->front().URL;
    last_active = meta->front().LastActiveAt;
  }
  auto tools = store_->QueryServerToolStats(req.ctx, scope);
  if (!tools) {
    log::Error("failed to query server tool stats", {{"server", name}, {"error", tools.error()}});
    writeError(req, w, 500, "failed to query server tool stats");
    return base::Ok();
  }
  auto gateways = store_->QueryServerGatewayStats(req.ctx, scope);
  if (!gateways) {
    log::Error("failed to query server gateway stats", {{"server", name}, {"error", gateways.error()}});
    writeError(req, w, 500, "failed to query server gateway stats");
    return base::Ok();
  }
  // Mirrors the trace scope's workspace and gateway filters and the same upstream, so user stats
  // match the other breakdowns.
  storage::AuditQueryOpts audit;
  audit.WorkspaceID = scope.WorkspaceID;
  audit.WorkspaceIDs = scope.WorkspaceIDs;
  audit.GatewayID = scope.GatewayID;
  audit.Upstream = name;
  auto users = store_->QueryServerUserStats(req.ctx, audit);
  if (!users) {
    log::Error("failed to query server user stats", {{"server", name}, {"error", users.error()}});
    writeError(req, w, 500, "failed to query server user stats");
    return base::Ok();
  }
  // The total ignores paging, so the client can page through it. It stays 0 if counting fails.
  int64_t trace_total = 0;
  if (auto n = store_->CountTraces(req.ctx, scope); n) {
    trace_total = *n;
  } else {
    log::Warn("failed to count traces for server detail", {{"server", name}, {"error", n.error()}});
  }
  // The paged copy applies trace_offset and trace_limit and lists traces without payloads, leaving
  // scope unchanged for the other queries.
  storage::TraceQueryOpts page = scope;
  TracePage(req.Query(), page);
  page.SkipPayloads = true;
  json::Array trace_list;
  if (auto t = store_->QueryTraces(req.ctx, page); t) {
    trace_list = TraceList(*t);
  } else {
    log::Warn("failed to query traces for server detail", {{"server", name}, {"error", t.error()}});
  }

  json::Array by_gateway, by_user, by_tool;
  for (const auto& g : *gateways) {
    json::Object o;
    o.Set("gateway_id", g.GatewayID);
    if (!g.GatewayName.empty()) o.Set("gateway_name", g.GatewayName);
    o.Set("request_count", g.RequestCount);
    o.Set("success_count", g.SuccessCount);
    o.Set("error_count", g.ErrorCount);
    o.Set("avg_latency_ms", nsToMs(g.AvgDurationNs));
    by_gateway.push_back(std::move(o));
  }
  for (const auto& u : *users) {
    json::Object o;
    o.Set("user_id", u.UserID);
    o.Set("user_email", u.UserEmail);
    o.Set("user_name", u.UserName);
    o.Set("call_count", u.CallCount);
    by_user.push_back(std::move(o));
  }
  for (const auto& t : *tools) {
    by_tool.push_back(ToJSON(ToolBreakdown{t.ToolName, t.CallCount, t.SuccessCount, t.ErrorCount,
                                           nsToMs(t.AvgDurationNs)}));
  }
  json::Object o;
  o.Set("name", name);
  if (!transport.empty()) o.Set("transport_type", transport);
  if (!command.empty()) o.Set("command", command);
  if (!url.empty()) o.Set("url", url);
  o.Set("request_count", agg->TotalRequests);
  o.Set("success_count", agg->SuccessCount);
  o.Set("error_count", agg->ErrorCount);
  // The tool count is the number of tool rows, not a figure from the aggregate.
  o.Set("tool_count", static_cast<int64_t>(tools->size()));
  o.Set("avg_latency_ms", nsToMs(agg->AvgDurationNs));
  if (!last_active.empty()) o.Set("last_active_at", last_active);
  o.Set("by_gateway", std::move(by_gateway));
  o.Set("by_user", std::move(by_user));
  o.Set("by_tool", std::move(by_tool));
  o.Set("traces", std::move(trace_list));
  o.Set("trace_total", trace_total);
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleGatewayServers(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  // Status errors from gatewayTraceScope (400 or 403) are written as is.
  auto scope = gatewayTraceScope(req);
  if (!scope) {
    writeStatusError(req, w, scope.error());
    return base::Ok();
  }
  auto rows = store_->QueryGatewayServers(req.ctx, *scope);
  if (!rows) {
    log::Error("failed to query gateway servers", {{"error", rows.error()}});
    writeError(req, w, 500, "failed to query gateway servers");
    return base::Ok();
  }
  json::Value list;  // null when the gateway served nothing
  for (const auto& r : *rows) {
    json::Object o;
    o.Set("upstream", r.Upstream);
    o.Set("transport", r.Transport);
    if (!r.Command.empty()) o.Set("command", r.Command);
    if (!r.URL.empty()) o.Set("url", r.URL);
    if (!r.BinaryPath.empty()) o.Set("binary_path", r.BinaryPath);
    o.Set("request_count", r.RequestCount);
    // Unlike command, url and binary_path, last_active_at is written even when empty.
    o.Set("last_active_at", r.LastActiveAt);
    list.Push(std::move(o));
  }
  json::Object o;
  o.Set("servers", std::move(list));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

}  // namespace orvik::dashboard
