// CSV and JSON downloads of the traffic and audit tables.
#include <cmath>

#include "lib/log/log.h"
#include "src/dashboard/internal.h"
#include "src/exporthttp/exporthttp.h"

namespace orvik::dashboard {
namespace {

constexpr const char* kViewTraces = "workspace:view_traces";
constexpr const char* kViewAudit = "workspace:view_audit";

std::optional<std::vector<std::string>> PermittedList(const WorkspaceAccess& a) {
  if (!a.restricted) return std::nullopt;
  return a.workspaces;
}

std::string TraceUser(const storage::TraceRecord& t) {
  for (const char* k : {"user.email", "user.name", "user.id"}) {
    auto it = t.Metadata.find(k);
    if (it != t.Metadata.end() && !it->second.empty()) return it->second;
  }
  return "";
}

std::string AuditUser(const storage::AuditEvent& e) {
  if (e.UserEmail.empty()) return e.UserName;
  std::string s = e.UserName + " <" + e.UserEmail + ">";
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, end - b + 1);
}

}  // namespace

base::Result<exporthttp::Format> parseExportFormat(const http::ServerRequest& req) {
  auto f = exporthttp::ParseFormat(req.Query().Get("format"));
  if (!f) return newStatusError(400, exporthttp::kInvalidFormatMessage);
  return *f;
}

std::string formatTraceDuration(base::Duration d) {
  double ms = static_cast<double>(std::chrono::nanoseconds(d).count()) / 1e6;
  return std::to_string(static_cast<int64_t>(std::round(ms))) + " ms";
}

export_::Schema<storage::TraceRecord> traceExportSchema(bool hub_mode) {
  using T = storage::TraceRecord;
  using export_::Value;
  export_::Schema<T> s = {
      {"Time", "timestamp", [](const T& t) { return Value(base::FormatRFC3339Nano(t.Timestamp)); }},
      {"Type", "operation", [](const T& t) { return Value(t.Operation); }},
      {"Connector", "upstream", [](const T& t) { return Value(t.Upstream); }},
      {"Name", "name", [](const T& t) { return Value(t.Name); }},
  };
  if (hub_mode) s.push_back({"User", "user", [](const T& t) { return Value(TraceUser(t)); }});
  s.push_back({"Status", "status", [](const T& t) { return Value(t.Status); }});
  s.push_back({"Duration", "duration", [](const T& t) { return Value(formatTraceDuration(t.Duration)); }});
  s.push_back({"Trace ID", "trace_id", [](const T& t) { return Value(t.TraceID); }});
  return s;
}

export_::Schema<storage::AuditEvent> auditExportSchema(bool hub_mode) {
  using E = storage::AuditEvent;
  using export_::Value;
  export_::Schema<E> s = {
      {"Time", "timestamp", [](const E& e) { return Value(base::FormatRFC3339Nano(e.Timestamp)); }},
      {"Event", "event_type", [](const E& e) { return Value(e.EventType); }},
      {"Severity", "severity", [](const E& e) { return Value(e.Severity); }},
  };
  if (hub_mode) s.push_back({"User", "user_name", [](const E& e) { return Value(AuditUser(e)); }});
  s.push_back({"Agent", "principal", [](const E& e) { return Value(e.Principal); }});
  s.push_back({"Action", "action", [](const E& e) { return Value(e.Action); }});
  s.push_back({"Outcome", "outcome", [](const E& e) { return Value(e.Outcome); }});
  return s;
}

// ExportAudit stands in front of every export route. Reporting exports to
// the Hub's security-event log needs an emitter, which this build's server
// is never given, so it passes the handler's result through unchanged.
http::Middleware ExportAudit() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) { return next(req, w); };
  };
}

base::Status Server::handleExportTraces(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  WorkspaceAccess access = GetWorkspaceAccess(req, kViewTraces);
  if (access.restricted && access.workspaces.empty()) {
    writeError(req, w, 403, "access denied");
    return base::Ok();
  }
  auto format = parseExportFormat(req);
  if (!format) {
    writeStatusError(req, w, format.error());
    return base::Ok();
  }
  auto opts = buildTraceOptsFromQuery(req, PermittedList(access));
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  if (auto st = applyServerIdentityTraceFilter(req, *opts); !st) {
    writeStatusError(req, w, st.error());
    return base::Ok();
  }
  opts->SortBy.clear();
  opts->SortDir = "desc";
  opts->Offset = 0;
  opts->SkipPayloads = true;
  storage::Storage* store = store_;
  storage::TraceQueryOpts base_opts = *opts;
  return exporthttp::StreamKeyset<storage::TraceRecord>(
      req, w, traceExportSchema(cfg_.HubMode), exporthttp::kPageSize, "traffic", format->word, format->content_type,
      "traces", "failed to query traces",
      [store, base_opts](const base::Context& ctx, const exporthttp::Cursor& c, int64_t limit) {
        storage::TraceQueryOpts o = base_opts;
        o.Limit = limit;
        o.AfterTimestamp = c.Timestamp;
        o.AfterID = c.ID;
        return store->QueryTraces(ctx, o);
      },
      [](const storage::TraceRecord& t) { return exporthttp::Cursor{t.Timestamp, t.ID}; });
}

base::Status Server::handleExportTracesSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  WorkspaceAccess access = GetWorkspaceAccess(req, kViewTraces);
  if (access.restricted && access.workspaces.empty()) {
    writeError(req, w, 403, "access denied");
    return base::Ok();
  }
  auto permitted = PermittedList(access);
  return exporthttp::Selection<storage::TraceRecord>(
      req, w, traceExportSchema(cfg_.HubMode), "traffic",
      [this, permitted](const base::Context& ctx, const std::vector<std::string>& ids) {
        storage::TraceQueryOpts o;
        o.IDs = ids;
        o.SortDir = "desc";
        o.SkipPayloads = true;
        o.WorkspaceIDs = permitted;
        return store_->QueryTraces(ctx, o);
      },
      "traces", "failed to query traces");
}

base::Status Server::handleExportAudit(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  WorkspaceAccess access = GetWorkspaceAccess(req, kViewAudit);
  if (access.restricted && access.workspaces.empty()) {
    writeError(req, w, 403, "access denied");
    return base::Ok();
  }
  auto format = parseExportFormat(req);
  if (!format) {
    writeStatusError(req, w, format.error());
    return base::Ok();
  }
  auto opts = buildAuditOptsFromQuery(req, PermittedList(access));
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  if (auto st = applyServerIdentityAuditFilter(req, *opts); !st) {
    writeStatusError(req, w, st.error());
    return base::Ok();
  }
  opts->SortBy.clear();
  opts->SortDir = "desc";
  opts->Offset = 0;
  storage::Storage* store = store_;
  storage::AuditQueryOpts base_opts = *opts;
  return exporthttp::StreamKeyset<storage::AuditEvent>(
      req, w, auditExportSchema(cfg_.HubMode), exporthttp::kPageSize, "audit", format->word, format->content_type,
      "audit", "failed to query audit events",
      [store, base_opts](const base::Context& ctx, const exporthttp::Cursor& c, int64_t limit) {
        storage::AuditQueryOpts o = base_opts;
        o.Limit = limit;
        o.AfterTimestamp = c.Timestamp;
        o.AfterID = c.ID;
        return store->QueryAudit(ctx, o);
      },
      [](const storage::AuditEvent& e) { return exporthttp::Cursor{e.Timestamp, e.ID}; });
}

base::Status Server::handleExportAuditSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  WorkspaceAccess access = GetWorkspaceAccess(req, kViewAudit);
  if (access.restricted && access.workspaces.empty()) {
    writeError(req, w, 403, "access denied");
    return base::Ok();
  }
  auto permitted = PermittedList(access);
  return exporthttp::Selection<storage::AuditEvent>(
      req, w, auditExportSchema(cfg_.HubMode), "audit",
      [this, permitted](const base::Context& ctx, const std::vector<std::string>& ids) {
        storage::AuditQueryOpts o;
        o.IDs = ids;
        o.SortDir = "desc";
        o.WorkspaceIDs = permitted;
        return store_->QueryAudit(ctx, o);
      },
      "audit", "failed to query audit events");
}

}  // namespace orvik::dashboard
