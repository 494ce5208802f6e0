// CSV and JSON downloads of the traffic and audit tables.
#include <cmath>

#include "lib/log/log.h"
#include "src/dashboard/internal.h"
#include "src/exporthttp/exporthttp.h"

namespace orvik::dashboard {
namespace {

// These are the permissions a traffic or an audit download checks, passed in through each table's
// permission field.
constexpr const char* kViewTraces = "workspace:view_traces";
constexpr const char* kViewAudit = "workspace:view_audit";

// Takes the first non-empty of user.email, user.name and user.id from the metadata. A reference is
// returned, so the no-user case needs a static empty string that stays valid after the call.
const std::string& TraceUser(const storage::TraceRecord& t) {
  static const std::string kNone;
  for (const char* k : {"user.email", "user.name", "user.id"}) {
    auto it = t.Metadata.find(k);
    if (it != t.Metadata.end() && !it->second.empty()) return it->second;
  }
  return kNone;
}

// Formats the user as name <email> and trims surrounding whitespace, so an empty name gives just
// <email>. Without an email, the name is returned unchanged and untrimmed.
std::string AuditUser(const storage::AuditEvent& e) {
  if (e.UserEmail.empty()) return e.UserName;
  std::string s = e.UserName + " <" + e.UserEmail + ">";
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, end - b + 1);
}

}  // namespace

// An unrecognised format parameter becomes a 400 status error carrying exporthttp's message.
base::Result<exporthttp::Format> parseExportFormat(const http::ServerRequest& req) {
  auto f = exporthttp::ParseFormat(req.Query().Get("format"));
  if (!f) return newStatusError(400, exporthttp::kInvalidFormatMessage);
  return *f;
}

// Rounds to whole milliseconds, with halves rounded away from zero: 2,499,999 ns prints "2 ms" and
// 2,500,000 ns prints "3 ms".
std::string formatTraceDuration(base::Duration d) {
  double ms = static_cast<double>(std::chrono::nanoseconds(d).count()) / 1e6;
  return std::to_string(static_cast<int64_t>(std::round(ms))) + " ms";
}

// Columns run Time, Type, Connector, Name, then User in Hub mode only, then Status, Duration and
// Trace ID. Each entry pairs a heading, a field key and a reader of one record.
export_::Schema<storage::TraceRecord> traceExportSchema(bool hub_mode) {
  using T = storage::TraceRecord;
  using export_::Ref;
  using export_::Value;
  export_::Schema<T> s = {
      {"Time", "timestamp", [](const T& t) { return Value(base::FormatRFC3339Nano(t.Timestamp)); }},
      {"Type", "operation", [](const T& t) { return Ref(t.Operation); }},
      {"Connector", "upstream", [](const T& t) { return Ref(t.Upstream); }},
      {"Name", "name", [](const T& t) { return Ref(t.Name); }},
  };
  // User goes in here rather than at the end, so it sits between Name and Status.
  if (hub_mode) s.push_back({"User", "user", [](const T& t) { return Ref(TraceUser(t)); }});
  s.push_back({"Status", "status", [](const T& t) { return Ref(t.Status); }});
  s.push_back({"Duration", "duration", [](const T& t) { return Value(formatTraceDuration(t.Duration)); }});
  s.push_back({"Trace ID", "trace_id", [](const T& t) { return Ref(t.TraceID); }});
  return s;
}

// Columns run Time, Event, Severity, then User in Hub mode only, then Agent, Action and Outcome.
export_::Schema<storage::AuditEvent> auditExportSchema(bool hub_mode) {
  using E = storage::AuditEvent;
  using export_::Ref;
  using export_::Value;
  export_::Schema<E> s = {
      {"Time", "timestamp", [](const E& e) { return Value(base::FormatRFC3339Nano(e.Timestamp)); }},
      {"Event", "event_type", [](const E& e) { return Ref(e.EventType); }},
      {"Severity", "severity", [](const E& e) { return Ref(e.Severity); }},
  };
  // AuditUser builds a new string, so this column wraps it in Value rather than Ref.
  if (hub_mode) s.push_back({"User", "user_name", [](const E& e) { return Value(AuditUser(e)); }});
  s.push_back({"Agent", "principal", [](const E& e) { return Ref(e.Principal); }});
  s.push_back({"Action", "action", [](const E& e) { return Ref(e.Action); }});
  s.push_back({"Outcome", "outcome", [](const E& e) { return Ref(e.Outcome); }});
  return s;
}

namespace {

// KeysetTable is what the download of one streamed table needs: the rows'
// schema, its names, and how to read one page or a chosen set of rows.
template <class Opts, class Row>
struct KeysetTable {
  export_::Schema<Row> schema;
  // The download's name prefix, handed to exporthttp.
  const char* prefix;
  const char* log_name;
  // The message reported when reading rows fails.
  const char* failure;
  // Reads the rows matching one set of options. Selections always use it, and pages use it when
  // query_into is unset.
  std::function<base::Result<std::vector<Row>>(const base::Context&, const Opts&)> query;
  // query_into, when set, is query into a page whose rows it may reuse;
  // a long download reads through it.
  std::function<base::Status(const base::Context&, const Opts&, std::vector<Row>&)> query_into;
};

// streamNewestFirst streams every row that base selects, newest first, in
// pages of exporthttp::kPageSize continued from the last row's (time, id).
template <class Opts, class Row>
base::Status streamNewestFirst(http::ServerRequest& req, http::ResponseWriter& w, const KeysetTable<Opts, Row>& t,
                               const exporthttp::Format& format, Opts base) {
  // Pagination continues from the last row's (time, id), which holds only in newest-first order.
  // That order is forced wherever the options have a SortDir.
  if constexpr (requires { base.SortDir; }) base.SortDir = "desc";
  // The position comes from the cursor, so any requested offset is dropped.
  base.Offset = 0;
  return exporthttp::StreamKeyset<Row>(
      req, w, t.schema, exporthttp::kPageSize, t.prefix, format.word, format.content_type, t.log_name, t.failure,
      [query = t.query, into = t.query_into, base](const base::Context& ctx, const exporthttp::Cursor& c,
                                                   int64_t limit, std::vector<Row>& page) -> base::Status {
        // Each page copies the base filters and adds only the limit and the cursor to continue
        // after.
        Opts o = base;
        o.Limit = limit;
        o.AfterTimestamp = c.Timestamp;
        o.AfterID = c.ID;
        // query_into fills the caller's page buffer; otherwise the fresh result replaces the page.
        if (into) return into(ctx, o, page);
        auto rows = query(ctx, o);
        if (!rows) return rows.error();
        page = std::move(*rows);
        return base::Ok();
      },
      [](const Row& r) { return exporthttp::Cursor{r.Timestamp, r.ID}; });
}

// exportSelected answers a posted id selection; base carries the scope that
// every chosen row must also lie in.
template <class Opts, class Row>
base::Status exportSelected(http::ServerRequest& req, http::ResponseWriter& w, const KeysetTable<Opts, Row>& t,
                            Opts base) {
  auto query = t.query;
  return exporthttp::Selection<Row>(
      req, w, t.schema, t.prefix,
      [query, base](const base::Context& ctx, const std::vector<std::string>& ids) {
        Opts o = base;
        // The chosen ids are added to base's scope, so the store is asked only for ids within it.
        o.IDs = ids;
        if constexpr (requires { o.SortDir; }) o.SortDir = "desc";
        return query(ctx, o);
      },
      t.log_name, t.failure);
}

// Traffic and audit downloads differ only in their records, permission and
// filters; keysetExport and keysetSelection are their common handlers.
template <class Opts, class Row>
struct StoreTable : KeysetTable<Opts, Row> {
  const char* permission;
  // Parses the request's filters into options, or fails with a status error.
  base::Result<Opts> (*build)(const http::ServerRequest&, const std::optional<std::vector<std::string>>&);
  // Narrows the options by the server's identity.
  std::function<base::Status(const http::ServerRequest&, Opts&)> identity_filter;
  std::function<void(Opts&)> finish;  // the table's fixed options
};

template <class Opts, class Row>
base::Status keysetExport(http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
                          const StoreTable<Opts, Row>& t) {
  exporthttp::Format format;
  // pre is run by filteredOpts, so a bad format is handled along with the other filter checks
  // before anything is streamed.
  auto pre = [&]() -> base::Status {
    auto f = parseExportFormat(req);
    if (!f) return f.error();
    format = *f;
    return base::Ok();
  };
  auto opts = filteredOpts<Opts>(req, w, store, t.permission, t.build, t.identity_filter, pre);
  // With no options, this handler writes nothing more and returns Ok.
  if (!opts) return base::Ok();
  // The stream always orders by time and id, so any requested sort is dropped.
  opts->SortBy.clear();
  if (t.finish) t.finish(*opts);
  return streamNewestFirst(req, w, t, format, std::move(*opts));
}

template <class Opts, class Row>
base::Status keysetSelection(http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
                             const StoreTable<Opts, Row>& t) {
  auto permitted = openTable(req, w, store, t.permission);
  if (!permitted) return base::Ok();
  // A selection starts with no filters but the permitted workspaces and the table's fixed options.
  Opts base;
  base.WorkspaceIDs = *permitted;
  if (t.finish) t.finish(base);
  return exportSelected(req, w, t, std::move(base));
}

StoreTable<storage::TraceQueryOpts, storage::TraceRecord> traceTable(Server* srv, storage::Storage* store,
                                                                     bool hub_mode) {
  StoreTable<storage::TraceQueryOpts, storage::TraceRecord> t;
  t.schema = traceExportSchema(hub_mode);
  t.prefix = "traffic";
  t.log_name = "traces";
  t.failure = "failed to query traces";
  t.query = [store](const base::Context& ctx, const storage::TraceQueryOpts& o) { return store->QueryTraces(ctx, o); };
  // Only traces supply query_into; the audit table pages through query alone.
  t.query_into = [store](const base::Context& ctx, const storage::TraceQueryOpts& o,
                         std::vector<storage::TraceRecord>& page) { return store->QueryTracesInto(ctx, o, page); };
  t.permission = kViewTraces;
  t.build = buildTraceOptsFromQuery;
  t.identity_filter = [srv](const http::ServerRequest& req, storage::TraceQueryOpts& o) {
    return srv->applyServerIdentityTraceFilter(req, o);
  };
  // A download reads only the columns its schema writes; the metadata only
  // for the Hub mode's user column.
  t.finish = [hub_mode](storage::TraceQueryOpts& o) {
    o.SkipPayloads = true;
    o.ExportColumnsOnly = true;
    o.ExportMetadata = hub_mode;
  };
  return t;
}

StoreTable<storage::AuditQueryOpts, storage::AuditEvent> auditTable(Server* srv, storage::Storage* store,
                                                                    bool hub_mode) {
  StoreTable<storage::AuditQueryOpts, storage::AuditEvent> t;
  t.schema = auditExportSchema(hub_mode);
  t.prefix = "audit";
  t.log_name = "audit";
  t.failure = "failed to query audit events";
  t.query = [store](const base::Context& ctx, const storage::AuditQueryOpts& o) { return store->QueryAudit(ctx, o); };
  t.permission = kViewAudit;
  t.build = buildAuditOptsFromQuery;
  t.identity_filter = [srv](const http::ServerRequest& req, storage::AuditQueryOpts& o) {
    return srv->applyServerIdentityAuditFilter(req, o);
  };
  return t;
}

// organizationEventsOnly reads through q but keeps only the events of org,
// filling each page as far as the store has rows: a store that ignored the
// organisation filter must not leak another organisation's events, and a
// short page would end the download early.
std::function<base::Result<std::vector<SecurityEvent>>(const base::Context&, const SecurityEventQueryOpts&)>
organizationEventsOnly(SecurityEventStore* store, std::string org) {
  // Rows of another organisation are dropped and logged, then the page is topped up. For example,
  // with o.Limit 100, a first read of 100 rows with 3 foreign keeps 97. The loop then asks for 3
  // more after the last row read, until 100 are kept or a read comes back short.
  return [store, org](const base::Context& ctx, const SecurityEventQueryOpts& o) -> base::Result<std::vector<SecurityEvent>> {
    std::vector<SecurityEvent> kept;
    SecurityEventQueryOpts page = o;
    page.OrganizationID = org;
    while (true) {
      auto rows = store->QuerySecurityEvents(ctx, page);
      if (!rows) return rows.error();
      for (auto& e : *rows) {
        if (e.OrganizationID == org) {
          kept.push_back(std::move(e));
        } else {
          log::Warn("security event of another organization dropped", {{"event_id", e.ID}});
        }
      }
      // A selection (no limit) is one query; a page is full or the store ran out.
      if (o.Limit <= 0 || rows->size() < static_cast<size_t>(page.Limit) ||
          kept.size() >= static_cast<size_t>(o.Limit)) {
        return kept;
      }
      page.Limit = o.Limit - static_cast<int64_t>(kept.size());
      page.AfterTimestamp = rows->back().Timestamp;
      page.AfterID = rows->back().ID;
    }
  };
}

KeysetTable<SecurityEventQueryOpts, SecurityEvent> securityEventTable(SecurityEventStore* store, std::string org) {
  // With no query_into, every page and selection goes through organizationEventsOnly.
  return {securityEventExportSchema(), "admin-log", "admin-log", "failed to query security events",
          organizationEventsOnly(store, std::move(org))};
}

}  // namespace

// Columns run Time, Severity, Event, Actor, Outcome, Details.
export_::Schema<SecurityEvent> securityEventExportSchema() {
  using E = SecurityEvent;
  using export_::Ref;
  using export_::Value;
  return {
      {"Time", "timestamp", [](const E& e) { return Value(base::FormatRFC3339Nano(e.Timestamp)); }},
      {"Severity", "severity", [](const E& e) { return Ref(e.Severity); }},
      {"Event", "event_type", [](const E& e) { return Ref(e.EventType); }},
      {"Actor", "actor_email", [](const E& e) { return Ref(e.ActorEmail); }},
      {"Outcome", "outcome", [](const E& e) { return Ref(e.Outcome); }},
      {"Details", "details", [](const E& e) { return Ref(e.Details); }},
  };
}

// Each handler builds its table per request, from the configured Hub mode.
base::Status Server::handleExportTraces(http::ServerRequest& req, http::ResponseWriter& w) {
  return keysetExport(req, w, store_, traceTable(this, store_, cfg_.HubMode));
}

base::Status Server::handleExportTracesSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  return keysetSelection(req, w, store_, traceTable(this, store_, cfg_.HubMode));
}

base::Status Server::handleExportAudit(http::ServerRequest& req, http::ResponseWriter& w) {
  return keysetExport(req, w, store_, auditTable(this, store_, cfg_.HubMode));
}

base::Status Server::handleExportAuditSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  return keysetSelection(req, w, store_, auditTable(this, store_, cfg_.HubMode));
}

base::Status Server::handleExportSecurityEvents(http::ServerRequest& req, http::ResponseWriter& w) {
  // Without a security event store, both admin-log downloads answer 503.
  if (!cfg_.SecurityEventStore) {
    writeError(req, w, 503, "security events not configured");
    return base::Ok();
  }
  auto format = parseExportFormat(req);
  if (!format) {
    writeStatusError(req, w, format.error());
    return base::Ok();
  }
  auto opts = buildSecurityEventOptsFromQuery(req);
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  // The organisation kept by the filter is the one the parsed options ask the store for.
  auto table = securityEventTable(cfg_.SecurityEventStore, opts->OrganizationID);
  return streamNewestFirst(req, w, table, *format, std::move(*opts));
}

base::Status Server::handleExportSecurityEventsSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!cfg_.SecurityEventStore) {
    writeError(req, w, 503, "security events not configured");
    return base::Ok();
  }
  // Chosen ids reach only the caller's own organisation, and only with the
  // right to read its audit.
  auto org = adminLogOrganization(req);
  if (!org) {
    writeStatusError(req, w, org.error());
    return base::Ok();
  }
  // Only the organisation is set; the selection adds the chosen ids.
  SecurityEventQueryOpts base;
  base.OrganizationID = *org;
  return exportSelected(req, w, securityEventTable(cfg_.SecurityEventStore, *org), std::move(base));
}

}  // namespace orvik::dashboard
