// The tool list and one tool's detail, and the model list.
#include <algorithm>

#include "lib/http/query.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

// The permission the tool detail route checks before scoping by workspace.
constexpr const char* kViewTraces = "workspace:view_traces";
// The tool detail shows this many of the newest guardrail and governance
// events and anomalies.
constexpr int64_t kToolEventLimit = 20;

// Reads trace_offset and trace_limit for the detail page. A missing, malformed or negative offset
// becomes 0. A missing, malformed or below-1 limit becomes 50, and larger limits are capped at
// kMaxPageSize. Example: "abc" gives a limit of 50, and "-5" gives an offset of 0.
void TracePage(const http::Values& q, storage::TraceQueryOpts& o) {
  auto num = [](const std::string& s) -> std::optional<int64_t> {
    // At most 18 characters means at most 18 digits, which stays below the int64 maximum, so stoll
    // cannot overflow.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    // A lone sign has no digits and is rejected.
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    return std::stoll(s);
  };
  auto off = num(q.Get("trace_offset"));
  o.Offset = off && *off > 0 ? *off : 0;
  auto lim = num(q.Get("trace_limit"));
  o.Limit = !lim || *lim < 1 ? 50 : std::min<int64_t>(*lim, kMaxPageSize);
}

// CopyIdentity hands the trace scope's server identity to an audit scope.
void CopyIdentity(const storage::TraceQueryOpts& t, storage::AuditQueryOpts& a) {
  // With no server identity, the audit scope is left untouched, including its LegacyMappings.
  if (t.ServerIdentityID.empty()) return;
  a.ServerIdentityID = t.ServerIdentityID;
  a.LegacyMappings = t.LegacyMappings;
}

}  // namespace

// last_active_at is left out when empty, while every count is always present.
json::Value ToJSON(const ToolInfo& t) {
  json::Object o;
  o.Set("server", t.Server);
  o.Set("name", t.Name);
  o.Set("call_count", t.CallCount);
  o.Set("success_count", t.SuccessCount);
  o.Set("error_count", t.ErrorCount);
  o.Set("success_rate", t.SuccessRate);
  o.Set("avg_latency_ms", t.AvgLatencyMs);
  o.Set("client_count", t.ClientCount);
  o.Set("blocked_count", t.BlockedCount);
  o.Set("anomaly_count", t.AnomalyCount);
  if (!t.LastActiveAt.empty()) o.Set("last_active_at", t.LastActiveAt);
  return o;
}

// Unlike the tool form, both timestamps are written even when empty.
json::Value ToJSON(const ModelInfo& m) {
  json::Object o;
  o.Set("name", m.Name);
  o.Set("request_count", m.RequestCount);
  o.Set("success_count", m.SuccessCount);
  o.Set("error_count", m.ErrorCount);
  o.Set("success_rate", m.SuccessRate);
  o.Set("avg_latency_ms", m.AvgLatencyMs);
  o.Set("client_count", m.ClientCount);
  o.Set("input_tokens", m.InputTokens);
  o.Set("output_tokens", m.OutputTokens);
  o.Set("total_tokens", m.TotalTokens);
  o.Set("first_seen_at", m.FirstSeenAt);
  o.Set("last_active_at", m.LastActiveAt);
  return o;
}

// Fills the trace and audit scopes from one query so that call counts and block counts cover the
// same connector, time and workspaces. CopyIdentity must follow applyServerIdentityTraceFilter,
// because it copies the identity that call just set on traces.
base::Status Server::toolScopeFromQuery(const http::ServerRequest& req, const PermittedWorkspaces& permitted,
                                        storage::TraceQueryOpts& traces, storage::AuditQueryOpts& audit) {
  http::Values q = req.Query();
  traces.Operation = "tool_call";
  traces.GatewayID = audit.GatewayID = getGatewayID(req);
  traces.Upstream = audit.Upstream = q.Get("server");
  if (std::string since = q.Get("since"); !since.empty()) {
    auto t = parseSince(since);
    // Unlike the stats routes, this message carries no parser detail.
    if (!t) return newStatusError(400, "invalid since parameter");
    traces.Since = audit.Since = *t;
  }
  auto ws = workspaceScope(req, permitted);
  if (!ws) return ws.error();
  ws->ApplyTo(traces);
  ws->ApplyTo(audit);
  if (auto st = applyServerIdentityTraceFilter(req, traces); !st) return st;
  CopyIdentity(traces, audit);
  return base::Ok();
}

base::Result<std::vector<ToolInfo>> Server::buildToolInfos(const base::Context& ctx,
                                                           const storage::TraceQueryOpts& traces,
                                                           const storage::AuditQueryOpts& audit) {
  auto stats = store_->QueryToolStats(ctx, traces);
  // Only the main stats query is fatal; failed block or anomaly counts are logged and leave zeros.
  if (!stats) return stats.error();
  std::map<storage::ToolKey, ToolInfo> rows;
  for (const auto& s : *stats) {
    ToolInfo t;
    t.Server = s.Upstream;
    t.Name = s.ToolName;
    t.CallCount = s.CallCount;
    t.SuccessCount = s.SuccessCount;
    t.ErrorCount = s.ErrorCount;
    t.SuccessRate = successRate(s.SuccessCount, s.CallCount);
    t.AvgLatencyMs = nsToMs(s.AvgDurationNs);
    t.ClientCount = s.ClientCount;
    t.LastActiveAt = s.LastActiveAt;
    rows[{s.Upstream, s.ToolName}] = std::move(t);
  }
  // Creates the row when missing. A tool that has blocks or anomalies but no trace stats in scope
  // still appears, with zero calls.
  auto row = [&](const storage::ToolKey& k) -> ToolInfo& {
    ToolInfo& t = rows[k];
    t.Server = k.Upstream;
    t.Name = k.ToolName;
    return t;
  };
  // Block counts come from the audit scope and anomaly counts from the trace scope.
  if (auto blocks = store_->QueryToolGuardrailBlockCounts(ctx, audit); blocks) {
    for (const auto& [k, n] : *blocks) row(k).BlockedCount = n;
  } else {
    log::Warn("failed to query tool guardrail block counts", {{"error", blocks.error()}});
  }
  if (auto anomalies = store_->QueryToolAnomalyCounts(ctx, traces); anomalies) {
    for (const auto& [k, n] : *anomalies) row(k).AnomalyCount = n;
  } else {
    log::Warn("failed to query tool anomaly counts", {{"error", anomalies.error()}});
  }
  // The map's key order is connector, then tool, in byte order.
  std::vector<ToolInfo> out;
  out.reserve(rows.size());
  for (auto& [k, t] : rows) out.push_back(std::move(t));
  return out;
}

base::Result<std::vector<ModelInfo>> Server::buildModelInfos(const base::Context& ctx,
                                                             const storage::TraceQueryOpts& traces, bool* truncated) {
  auto rows = store_->QueryModelStats(ctx, traces);
  if (!rows) return rows.error();
  // The store stops at its row limit; a full answer may have been cut.
  if (truncated) *truncated = rows->size() >= kModelStatsRowLimit;
  std::vector<ModelInfo> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    ModelInfo m;
    m.Name = r.Name;
    m.RequestCount = r.RequestCount;
    m.SuccessCount = r.SuccessCount;
    m.ErrorCount = r.ErrorCount;
    m.SuccessRate = successRate(r.SuccessCount, r.RequestCount);
    m.AvgLatencyMs = nsToMs(r.AvgDurationNs);
    m.ClientCount = r.ClientCount;
    m.InputTokens = r.InputTokens;
    m.OutputTokens = r.OutputTokens;
    m.TotalTokens = r.TotalTokens;
    m.FirstSeenAt = r.FirstSeenAt;
    m.LastActiveAt = r.LastActiveAt;
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<ToolInfo>> Server::toolTableRows(const http::ServerRequest& req,
                                                          const PermittedWorkspaces& permitted) {
  storage::TraceQueryOpts traces;
  storage::AuditQueryOpts audit;
  if (auto st = toolScopeFromQuery(req, permitted, traces, audit); !st) return st.error();
  return buildToolInfos(req.ctx, traces, audit);
}

// Rows come from toolTableRows, with the permitted workspaces that listTable supplies.
base::Status Server::handleListTools(http::ServerRequest& req, http::ResponseWriter& w) {
  return listTable<ToolInfo>(
      req, w, store_, [&](const PermittedWorkspaces& p) { return toolTableRows(req, p); },
      "failed to query tool stats", "tools", "count");
}

base::Status Server::handleGetTool(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  // Both path segments are unescaped, so a connector name containing an encoded "/" can be
  // addressed; a bad escape gives 400.
  auto server_opt = http::PathUnescape(req.Param("server"));
  if (!server_opt) {
    writeError(req, w, 400, "invalid server name");
    return base::Ok();
  }
  auto tool_opt = http::PathUnescape(req.Param("name"));
  if (!tool_opt) {
    writeError(req, w, 400, "invalid tool name");
    return base::Ok();
  }
  const std::string server = *server_opt, tool = *tool_opt;
  auto permitted = permittedFor(req, kViewTraces);
  if (!permitted) {
    writeStatusError(req, w, permitted.error());
    return base::Ok();
  }
  storage::TraceQueryOpts scope;
  scope.GatewayID = getGatewayID(req);
  scope.Upstream = server;
  scope.Operation = "tool_call";
  scope.Name = tool;
  auto ws = workspaceScope(req, *permitted);
  if (!ws) {
    writeStatusError(req, w, ws.error());
    return base::Ok();
  }
  ws->ApplyTo(scope);
  // 'since' is parsed after the workspace check, so a workspace denial wins over a malformed
  // 'since'.
  if (std::string since = req.Query().Get("since"); !since.empty()) {
    auto t = parseSince(since);
    if (!t) {
      writeError(req, w, 400, "invalid since parameter");
      return base::Ok();
    }
    scope.Since = *t;
  }
  if (auto st = applyServerIdentityTraceFilter(req, scope); !st) {
    writeStatusError(req, w, st.error());
    return base::Ok();
  }
  const log::Attrs where = {{"server", server}, {"tool", tool}};
  // The secondary queries below are non-fatal: each failure is logged with the server and tool,
  // and its section stays empty or zero.
  auto warn = [&](const char* msg, const base::Error& err) {
    log::Attrs a = where;
    a.push_back({"error", err});
    log::Warn(msg, a);
  };

  auto stats = store_->QueryToolStats(req.ctx, scope);
  if (!stats) {
    log::Attrs a = where;
    a.push_back({"error", stats.error()});
    log::Error("failed to query tool stats", a);
    writeError(req, w, 500, "failed to query tool stats");
    return base::Ok();
  }
  ToolInfo info;
  info.Server = server;
  info.Name = tool;
  // An unknown tool still gets 200, with zero counts and the names taken from the path.
  if (!stats->empty()) {
    const auto& s = stats->front();
    info.CallCount = s.CallCount;
    info.SuccessCount = s.SuccessCount;
    info.ErrorCount = s.ErrorCount;
    info.SuccessRate = successRate(s.SuccessCount, s.CallCount);
    info.AvgLatencyMs = nsToMs(s.AvgDurationNs);
    info.ClientCount = s.ClientCount;
    info.LastActiveAt = s.LastActiveAt;
  }
  const storage::ToolKey key{server, tool};
  if (auto a = store_->QueryToolAnomalyCounts(req.ctx, scope); a) {
    auto it = a->find(key);
    if (it != a->end()) info.AnomalyCount = it->second;
  } else {
    warn("failed to query tool anomaly count", a.error());
  }
  json::Array by_client;
  if (auto c = store_->QueryClientStats(req.ctx, scope); c) {
    for (const auto& r : *c) by_client.push_back(ToJSON(clientInfoFromStats(r)));
  } else {
    warn("failed to query tool client stats", c.error());
  }
  int64_t trace_total = 0;
  // trace_total counts every matching trace, independent of the page chosen below.
  if (auto n = store_->CountTraces(req.ctx, scope); n) {
    trace_total = *n;
  } else {
    warn("failed to count tool traces", n.error());
  }
  // A copy, so the page offset and limit affect only the trace list and not the counts or the
  // audit scope.
  storage::TraceQueryOpts page = scope;
  TracePage(req.Query(), page);
  page.SkipPayloads = true;
  json::Array traces;
  if (auto t = store_->QueryTraces(req.ctx, page); t) {
    for (const auto& r : *t) traces.push_back(storage::ToJSON(r));
  } else {
    warn("failed to query tool traces", t.error());
  }

  // Built field by field from scope, limited to guardrail and governance events for this connector
  // and action.
  storage::AuditQueryOpts audit;
  audit.Upstream = server;
  audit.Action = tool;
  audit.EventTypes = {"guardrail", "governance"};
  audit.WorkspaceID = scope.WorkspaceID;
  audit.WorkspaceIDs = scope.WorkspaceIDs;
  audit.GatewayID = scope.GatewayID;
  audit.Since = scope.Since;
  CopyIdentity(scope, audit);
  if (auto b = store_->QueryToolGuardrailBlockCounts(req.ctx, audit); b) {
    auto it = b->find(key);
    if (it != b->end()) info.BlockedCount = it->second;
  } else {
    warn("failed to query tool block count", b.error());
  }
  // The events are matched on the exact action in the query and limited
  // there, so a busy tool does not load its whole history.
  json::Array blocked;
  // A separate copy, so the exact-action match and the limit apply only to the event list, not to
  // the block count above.
  storage::AuditQueryOpts events = audit;
  events.ActionExact = tool;
  events.Limit = kToolEventLimit;
  if (auto e = store_->QueryAudit(req.ctx, events); e) {
    for (auto& ev : *e) blocked.push_back(auditResponseFromEvent(registry_.get(), nullptr, std::move(ev)));
  } else {
    warn("failed to query tool blocked events", e.error());
  }
  json::Array anomalies;
  // The anomaly list is capped at kToolEventLimit, while the anomaly count above used the uncapped
  // scope.
  storage::TraceQueryOpts anomaly_scope = scope;
  anomaly_scope.Limit = kToolEventLimit;
  if (auto a = store_->QueryToolAnomalyEvents(req.ctx, anomaly_scope); a) {
    for (const auto& ev : *a) {
      json::Object o;
      o.Set("id", ev.ID);
      o.Set("risk_level", ev.RiskLevel);
      o.Set("score", ev.Score);
      o.Set("explanation", ev.Explanation);
      o.Set("request_type", ev.RequestType);
      o.Set("timestamp", ev.Timestamp);
      anomalies.push_back(std::move(o));
    }
  } else {
    warn("failed to query tool anomalies", a.error());
  }

  // The counts come first, and the detail sections are added as extra fields on the same object.
  json::Value o = ToJSON(info);
  o["by_client"] = std::move(by_client);
  o["traces"] = std::move(traces);
  o["trace_total"] = trace_total;
  o["blocked_events"] = std::move(blocked);
  o["anomalies"] = std::move(anomalies);
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Result<std::vector<ModelInfo>> Server::modelTableRows(const http::ServerRequest& req,
                                                            const PermittedWorkspaces& permitted, bool* truncated) {
  // Models use the shared trace scope and take no separate audit scope.
  auto scope = traceScopeFromQuery(req, permitted);
  if (!scope) return scope.error();
  return buildModelInfos(req.ctx, *scope, truncated);
}

base::Status Server::handleListModels(http::ServerRequest& req, http::ResponseWriter& w) {
  bool truncated = false;
  // truncated is set only by modelTableRows, and the extra lambda adds the field only when it is
  // true.
  return listTable<ModelInfo>(
      req, w, store_, [&](const PermittedWorkspaces& p) { return modelTableRows(req, p, &truncated); },
      "failed to query model stats", "models", "total", [&](json::Object& o) {
        if (truncated) o.Set("truncated", true);
      });
}

}  // namespace orvik::dashboard
