// Statistics over traces, audit events and anomaly events: totals,
// percentiles, the call time series, per-connector, per-identity and
// per-tool figures.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "lib/base/time.h"
#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/rollups.h"
#include "src/storage/sqlite/internal/stats_sql.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {

namespace internal {

// Builds an SQL expression that reads one key from the metadata JSON column, or NULL when metadata
// is not valid JSON, since the CASE has no ELSE. The key is wrapped in double quotes inside the
// path, so a key such as server.url becomes $."server.url" and is read as one member name, not as
// a nested path.
std::string metaText(std::string_view key) {
  std::string k(key);
  return "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"" + k + "\"') END";
}

// Renders the mappings as VALUES tuples with two bound arguments each, identity first and
// connector second, matching the raw(identity_id, m_upstream) columns in identityCatalogSQL. A
// mapping with an empty identity or connector is dropped; for three mappings where one lacks
// Upstream, the result is "(?, ?),(?, ?)" with four args. An empty sql means no usable mapping.
WhereClause sqliteServerIdentityMappingValues(const std::vector<ServerIdentityAliasMapping>& mappings) {
  WhereClause w;
  for (const auto& m : mappings) {
    if (m.ServerIdentityID.empty() || m.Upstream.empty()) continue;
    // A comma goes only between tuples, never before the first one.
    if (!w.sql.empty()) w.sql += ",";
    w.sql += "(?, ?)";
    w.args.emplace_back(m.ServerIdentityID);
    w.args.emplace_back(m.Upstream);
  }
  return w;
}

// Every fragment starts with " AND " so it can follow "WHERE 1=1", and args are pushed in the same
// order as their placeholders. A set WorkspaceIDs overrides WorkspaceID. An empty string or a zero
// time adds no condition.
WhereClause buildAnomalyWhereClause(const TraceQueryOpts& o) {
  WhereClause w;
  if (o.WorkspaceIDs) {
    // A present but empty list means no workspace may match, so "1=0" returns nothing rather than
    // dropping the filter.
    if (o.WorkspaceIDs->empty()) {
      w.sql += " AND 1=0";
    } else {
      w.sql += " AND workspace_id IN (";
      for (size_t i = 0; i < o.WorkspaceIDs->size(); ++i) {
        // The first placeholder has no comma, so three ids give "IN (?,?,?)".
        w.sql += i ? ",?" : "?";
        w.args.emplace_back((*o.WorkspaceIDs)[i]);
      }
      w.sql += ")";
    }
  } else if (!o.WorkspaceID.empty()) {
    w.sql += " AND workspace_id = ?";
    w.args.emplace_back(o.WorkspaceID);
  }
  auto eq = [&](const char* cond, const std::string& v) {
    if (v.empty()) return;
    w.sql += cond;
    w.args.emplace_back(v);
  };
  eq(" AND gateway_id = ?", o.GatewayID);
  eq(" AND upstream = ?", o.Upstream);
  eq(" AND tool_name = ?", o.Name);
  // Both bounds are inclusive and bind the time as RFC 3339 text with nanoseconds, so the
  // timestamp column is compared as text.
  if (!base::IsZero(o.Since)) {
    w.sql += " AND timestamp >= ?";
    w.args.emplace_back(base::FormatRFC3339Nano(o.Since));
  }
  if (!base::IsZero(o.Until)) {
    w.sql += " AND timestamp <= ?";
    w.args.emplace_back(base::FormatRFC3339Nano(o.Until));
  }
  return w;
}

}  // namespace internal

namespace {

using internal::forEachRow;
using internal::WhereClause;

// The four columns are the row count, successes, errors and mean duration. Each comparison yields
// 1 or 0, so SUM counts matches, and COALESCE turns the NULL that SUM and AVG give over no rows
// into 0.
constexpr std::string_view kCounts =
    "COUNT(*), COALESCE(SUM(status = 'success'), 0), COALESCE(SUM(status = 'error'), 0), "
    "COALESCE(AVG(duration_ns), 0.0)";

// Appends b after a copy of a. Arguments bind by position, so the call order must follow the order
// of the placeholders in the SQL.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Weighted mean over rollup rows: total duration over total count. CAST avoids integer division,
// so rows with n=2,dur=300 and n=1,dur=60 give 360/3 = 120.0. When the sum of n is zero or NULL,
// SQLite's division yields NULL, which becomes 0.0.
constexpr std::string_view kRollupAvg = "COALESCE(CAST(SUM(dur) AS REAL) / SUM(n), 0.0)";

}  // namespace

namespace internal {

// Passes rollupSource the daily and hourly rollup selects, their grouping, and a per-trace select
// in the same column order. In that select each trace contributes 1 to n, 0 or 1 to ok and err,
// its duration and its timestamp as last. The bound arguments it needs are appended to args.
std::string opsSource(const RollupPlan& plan, Args& args) {
  constexpr std::string_view kSums =
      "SELECT operation, upstream, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, SUM(dur) AS dur, MAX(last) AS last "
      "FROM ";
  return rollupSource(plan, std::string(kSums) + "trace_rollup_ops_daily WHERE 1=1",
                      std::string(kSums) + "trace_rollup_ops WHERE 1=1", " GROUP BY operation, upstream",
                      "SELECT operation, upstream, 1, status = 'success', status = 'error', duration_ns, timestamp "
                      "FROM traces WHERE 1=1",
                      "", args);
}

// Only an hourly select and a per-trace select are given, with the trace's unixepoch in place of
// series_hour, because a daily total cannot be split into hours.
std::string opsSeriesSource(const RollupPlan& plan, Args& args) {
  return rollupSource(plan, "SELECT n, err, series_hour FROM trace_rollup_ops WHERE 1=1", "",
                      "SELECT 1, status = 'error', unixepoch(timestamp) FROM traces WHERE 1=1", "", args);
}

// The final argument keeps the per-trace rows to tool_call operations.
std::string toolsSource(const RollupPlan& plan, Args& args) {
  constexpr std::string_view kSums =
      "SELECT upstream, name, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, SUM(dur) AS dur, MAX(last) AS last FROM ";
  return rollupSource(plan, std::string(kSums) + "trace_rollup_tools_daily WHERE 1=1",
                      std::string(kSums) + "trace_rollup_tools WHERE 1=1", " GROUP BY upstream, name",
                      "SELECT upstream, name, 1, status = 'success', status = 'error', duration_ns, timestamp "
                      "FROM traces WHERE 1=1",
                      " AND operation = 'tool_call'", args);
}

// This select has no last column. NULLIF maps an empty-blob gateway_id to NULL; QueryServerStats
// then also drops empty text with NULLIF(gateway_id, '').
std::string gatewaysSource(const RollupPlan& plan, Args& args) {
  constexpr std::string_view kSums =
      "SELECT upstream, NULLIF(gateway_id, X'') AS gateway_id, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, "
      "SUM(dur) AS dur FROM ";
  return rollupSource(plan, std::string(kSums) + "trace_rollup_gateways_daily WHERE 1=1",
                      std::string(kSums) + "trace_rollup_gateways WHERE 1=1", " GROUP BY upstream, gateway_id",
                      "SELECT upstream, gateway_id, 1, status = 'success', status = 'error', duration_ns FROM traces "
                      "WHERE 1=1",
                      "", args);
}

// Rollup rows are grouped down to one row per upstream, name and client. Per-trace rows must be
// tool calls with a non-empty, non-NULL client_id.
std::string toolClientsSource(const RollupPlan& plan, Args& args) {
  return rollupSource(plan, "SELECT upstream, name, client_id AS cid FROM trace_rollup_tool_clients_daily WHERE 1=1",
                      "SELECT upstream, name, client_id AS cid FROM trace_rollup_tool_clients WHERE 1=1",
                      " GROUP BY upstream, name, client_id", "SELECT upstream, name, client_id FROM traces WHERE 1=1",
                      " AND operation = 'tool_call' AND NULLIF(client_id, '') IS NOT NULL", args);
}

}  // namespace internal

// All queries run on one connection under a ReadSnapshot, so the totals, the ranks derived from
// them and the per-group counts see the same data. Totals and groups come from the rollups when
// the plan allows, otherwise from traces. Percentiles are always read from traces.
Result<TraceAggregateStats> Store::QueryTraceStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  TraceAggregateStats out;
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query trace stats aggregates");
  internal::ReadSnapshot snapshot(*conn);
  if (!snapshot.status()) return base::Wrap(snapshot.status().error(), "query trace stats aggregates");
  // With rollups off, planRollup is not called and a default RollupPlan is used; every later
  // branch tests plan->use.
  auto plan = rollups_ ? internal::planRollup(*conn, opts, {}) : Result<internal::RollupPlan>(internal::RollupPlan{});
  if (!plan) return base::Wrap(plan.error(), "query trace stats aggregates");
  Args src_args;
  // The source SQL and its src_args are built once and reused by the totals query and both group
  // queries.
  const std::string src = plan->use ? internal::opsSource(*plan, src_args) : std::string();
  auto read_totals = [&](const Stmt& s) {
    out.TotalRequests = s.Int64(0);
    out.SuccessCount = s.Int64(1);
    out.ErrorCount = s.Int64(2);
    out.AvgDurationNs = s.Double(3);
    return base::Ok();
  };
  auto st = plan->use ? forEachRow(*conn,
                                   "SELECT COALESCE(SUM(n), 0), COALESCE(SUM(ok), 0), COALESCE(SUM(err), 0), " +
                                       std::string(kRollupAvg) + " FROM " + src,
                                   src_args, "query trace stats aggregates", read_totals)
                      : forEachRow(*conn, "SELECT " + std::string(kCounts) + " FROM traces WHERE 1=1" + w.sql, w.args,
                                   "query trace stats aggregates", read_totals);
  if (!st) return st.error();
  // TotalsOnly callers get only the four totals; percentiles and groups are left at their
  // defaults.
  if (opts.TotalsOnly) return out;

  if (out.TotalRequests > 0) {
    // Rank by ascending duration; positions are integer arithmetic on the
    // totals just read, in the same snapshot.
    int64_t n = out.TotalRequests;
    // Lower nearest rank on zero-based positions. For n=10, p50 = 9*50/100 = 4, the fifth
    // smallest, and p95 = 855/100 = 8, the ninth.
    int64_t p50 = (n - 1) * 50 / 100, p95 = (n - 1) * 95 / 100;
    // An empty w.sql means no filter was set.
    if (w.sql.empty()) {
      // The whole table: walk the duration index to each rank instead of
      // numbering every row.
      for (auto [rank, into] : {std::pair{p50, &out.P50DurationNs}, std::pair{p95, &out.P95DurationNs}}) {
        // When the offset runs past the last row, no row comes back, the callback never runs and
        // the field keeps its value.
        st = forEachRow(*conn,
                        "SELECT duration_ns FROM traces INDEXED BY idx_traces_duration ORDER BY duration_ns "
                        "LIMIT 1 OFFSET ?",
                        {rank}, "query trace stats percentiles", [&, into = into](const Stmt& s) {
                          *into = static_cast<double>(s.Int64(0));
                          return base::Ok();
                        });
        if (!st) return st.error();
      }
    } else {
      // A filter: read the matching durations through the filter's index
      // and pick the two ranks here, which is cheaper than numbering the
      // rows in SQL. SQLite orders numbers before texts before blobs.
      std::vector<std::pair<int, int64_t>> d;
      // n is the total just read; it only sizes the reservation, and the vector holds what the
      // query actually returns.
      d.reserve(static_cast<size_t>(n));
      st = forEachRow(*conn, "SELECT duration_ns FROM traces WHERE 1=1" + w.sql, w.args,
                      "query trace stats percentiles", [&](const Stmt& s) {
                        const int type = s.Type(0);
                        // Type class first, then the integer value: 0 for NULL, integer or real, 1
                        // for text, 2 for blob. nth_element on the pairs then ranks by class
                        // before value.
                        d.emplace_back(type == SQLITE_TEXT ? 1 : type == SQLITE_BLOB ? 2 : 0, s.Int64(0));
                        return base::Ok();
                      });
      if (!st) return st.error();  // forEachRow has put the prefix on
      for (auto [rank, into] : {std::pair{p50, &out.P50DurationNs}, std::pair{p95, &out.P95DurationNs}}) {
        // A rank past the rows actually read leaves that percentile unset.
        if (rank >= static_cast<int64_t>(d.size())) continue;
        // nth_element accepts any order, so the second rank can reuse the vector already partly
        // reordered by the first.
        std::nth_element(d.begin(), d.begin() + rank, d.end());
        *into = static_cast<double>(d[static_cast<size_t>(rank)].second);
      }
    }
  }

  // A column to group by, the map to fill with count per value, and the error message for that
  // query.
  struct Group {
    const char* column;
    std::map<std::string, int64_t>* into;
    const char* query_msg;
  } groups[] = {// "+column" keeps SQLite from walking the column's own index
                // for the grouping and reading every row it names; the
                // filter's covering index is far cheaper.
                {"operation", &out.RequestsByType, "query trace stats by type"},
                {"upstream", &out.RequestsByServer, "query trace stats by server"}};
  for (const auto& g : groups) {
    auto add = [&](const Stmt& s) {
      (*g.into)[s.String(0)] = s.Int64(1);
      return base::Ok();
    };
    st = plan->use ? forEachRow(*conn,
                                std::string("SELECT ") + g.column + ", SUM(n) FROM " + src + " GROUP BY " + g.column,
                                src_args, g.query_msg, add)
                   : forEachRow(*conn,
                                std::string("SELECT ") + g.column + ", COUNT(*) FROM traces WHERE 1=1" + w.sql +
                                    " GROUP BY +" + g.column,
                                w.args, g.query_msg, add);
    if (!st) return st.error();
  }
  return out;
}

Result<std::vector<TraceTimeBucket>> Store::QueryTraceTimeSeries(const Context& ctx, const TraceQueryOpts& opts,
                                                                 base::Duration interval) {
  // The interval is cut to whole seconds; zero, negative or sub-second widths fall back to one
  // hour.
  int64_t width = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  if (width < 1) width = 3600;
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query trace time series");
  internal::ReadSnapshot snapshot(*conn);
  if (!snapshot.status()) return base::Wrap(snapshot.status().error(), "query trace time series");
  // Hourly rollups serve buckets of whole hours only.
  auto plan = rollups_ && width % 3600 == 0 ? internal::planRollup(*conn, opts, {})
                                             : Result<internal::RollupPlan>(internal::RollupPlan{});
  if (!plan) return base::Wrap(plan.error(), "query trace time series");
  std::string sql;
  // The two leading args feed the two ? in the bucket expression, which come first in both
  // statements. Source or filter args are appended after them. For example, with width 7200 a time
  // of 10800 seconds lands in bucket (10800/7200)*7200 = 7200.
  Args args{width, width};
  if (plan->use) {
    sql = "SELECT (series_hour / ?) * ? AS bucket, SUM(n), SUM(err) FROM " + internal::opsSeriesSource(*plan, args) +
          " GROUP BY bucket ORDER BY bucket";
  } else {
    sql = "SELECT (unixepoch(timestamp) / ?) * ? AS bucket, COUNT(*), COALESCE(SUM(status = 'error'), 0) "
          "FROM traces WHERE 1=1" +
          w.sql + " GROUP BY bucket ORDER BY bucket";
    args = concat(args, w.args);
  }
  // Stepping by hand lets the first failing step report "query" and later ones "iterate".
  auto stmt = conn->Prepare(sql);
  if (!stmt) return base::Wrap(stmt.error(), "query trace time series");
  stmt->BindAll(args);
  std::vector<TraceTimeBucket> out;
  bool first = true;
  while (true) {
    auto row = stmt->Step();
    // An error on the first step reports "query", and an error on any later step reports
    // "iterate".
    if (!row) return base::Wrap(row.error(), first ? "query trace time series" : "iterate trace time series");
    if (!*row) break;
    first = false;
    // Traces whose timestamp SQLite cannot read as a date land in a NULL
    // bucket; they are skipped rather than failing the whole series.
    if (stmt->IsNull(0)) continue;
    // Each bucket's Timestamp is its start in Unix seconds; buckets come out ascending because of
    // ORDER BY bucket.
    out.push_back({.Timestamp = base::FromUnix(stmt->Int64(0)), .Count = stmt->Int64(1), .ErrorCount = stmt->Int64(2)});
  }
  return out;
}

Result<std::vector<ServerStats>> Store::QueryServerStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query server stats");
  internal::ReadSnapshot snapshot(*conn);
  if (!snapshot.status()) return base::Wrap(snapshot.status().error(), "query server stats");
  auto plan = rollups_ ? internal::planRollup(*conn, opts, {}) : Result<internal::RollupPlan>(internal::RollupPlan{});
  if (!plan) return base::Wrap(plan.error(), "query server stats");
  // The figures come from the covering index (or the rollups); only each
  // connector's newest row (the same filter, the group's greatest
  // timestamp) is then read for its metadata.
  const std::string newest_meta =
      "(SELECT metadata FROM traces WHERE upstream = g.upstream AND timestamp = g.last" + w.sql + " LIMIT 1)";
  std::string sql;
  Args args;
  if (plan->use) {
    // Each CTE is computed once. The LEFT JOINs keep a connector that has no tool-call or gateway
    // rows, and COALESCE reports 0 for it.
    sql = "WITH c AS MATERIALIZED (SELECT upstream, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, " +
          std::string(kRollupAvg) + " AS avg, MAX(last) AS last FROM " + internal::opsSource(*plan, args) +
          " GROUP BY upstream), t AS MATERIALIZED (SELECT upstream, COUNT(DISTINCT name) AS tools FROM " +
          internal::toolsSource(*plan, args) +
          " GROUP BY upstream), gw AS MATERIALIZED (SELECT upstream, COUNT(DISTINCT NULLIF(gateway_id, '')) AS gws "
          "FROM " +
          internal::gatewaysSource(*plan, args) +
          " GROUP BY upstream) SELECT g.upstream, g.n, g.ok, g.err, g.avg, COALESCE(t.tools, 0), "
          "COALESCE(gw.gws, 0), g.last, " +
          newest_meta +
          " FROM c AS g LEFT JOIN t ON t.upstream = g.upstream LEFT JOIN gw ON gw.upstream = g.upstream "
          "ORDER BY g.upstream";
    // newest_meta appears after every CTE, so its copy of w.args goes last.
    args = concat(args, w.args);
  } else {
    // The CASE gives NULL for operations other than tool_call, and COUNT DISTINCT skips NULLs, so
    // tools counts only tool-call names.
    sql = "SELECT g.upstream, g.n, g.ok, g.err, g.avg, g.tools, g.gws, g.last, " + newest_meta +
          " FROM (SELECT upstream, COUNT(*) AS n, COALESCE(SUM(status = 'success'), 0) AS ok, "
          "COALESCE(SUM(status = 'error'), 0) AS err, COALESCE(AVG(duration_ns), 0.0) AS avg, "
          "COUNT(DISTINCT CASE WHEN operation = 'tool_call' THEN name END) AS tools, "
          "COUNT(DISTINCT NULLIF(gateway_id, '')) AS gws, MAX(timestamp) AS last "
          "FROM traces WHERE 1=1" +
          w.sql + " GROUP BY upstream) g ORDER BY g.upstream";
    // Both copies of w.args are identical: the first binds the newest_meta subquery in the select
    // list, the second binds the inner filter.
    args = concat(w.args, w.args);
  }
  std::vector<ServerStats> out;
  auto st = forEachRow(*conn, sql, args, "query server stats", [&](const Stmt& s) {
    // Metadata that does not decode leaves the three metadata fields empty through get.
    auto meta = internal::decodeStringMap(s.Text(8));
    auto get = [&](const char* k) {
      auto it = meta.find(k);
      return it == meta.end() ? std::string() : it->second;
    };
    out.push_back({.Name = s.String(0),
                   .RequestCount = s.Int64(1),
                   .SuccessCount = s.Int64(2),
                   .ErrorCount = s.Int64(3),
                   .AvgDurationNs = s.Double(4),
                   .ToolCount = s.Int64(5),
                   .GatewayCount = s.Int64(6),
                   .TransportType = get("server.transport"),
                   .Command = get("server.command"),
                   .URL = get("server.url"),
                   .LastActiveAt = s.String(7)});
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

namespace {

// identityCatalogSQL: the raw mapping, the effective one (connectors
// claimed by exactly one identity) and the identity list, joined with the
// filtered rows of `table`; `table_cols` are the columns the aggregate
// reads. The mapped connector is named m_upstream so the filter's
// unqualified "upstream" stays unambiguous.
std::string identityCatalogSQL(const std::string& values, std::string_view table, std::string_view aggregates,
                               const std::string& filter) {
  // Example: raw (A,x),(B,x),(A,y) gives eff with only y mapped to A, because x is claimed twice.
  // ids is A and B, and B still gets a row through the LEFT JOIN. VALUES comes first, so its args
  // bind before the filter's.
  return "WITH raw(identity_id, m_upstream) AS (VALUES " + values +
         "), eff AS (SELECT m_upstream, MIN(identity_id) AS m_identity FROM raw GROUP BY m_upstream "
         "HAVING COUNT(DISTINCT identity_id) = 1), ids AS (SELECT DISTINCT identity_id FROM raw) "
         "SELECT ids.identity_id, " +
         std::string(aggregates) + " FROM ids LEFT JOIN (SELECT " + std::string(table) +
         ".*, eff.m_identity FROM " + std::string(table) + " JOIN eff ON " + std::string(table) +
         ".upstream = eff.m_upstream WHERE 1=1" + filter +
         ") t ON t.m_identity = ids.identity_id GROUP BY ids.identity_id ORDER BY ids.identity_id";
}

}  // namespace

// Per identity: request, success and error counts, mean duration, distinct tool names and last
// activity, attributed through the mappings rather than through identity fields in opts.
Result<std::vector<ServerIdentityCatalogStats>> Store::QueryServerIdentityCatalogStats(
    const Context& ctx, const TraceQueryOpts& opts_in, const std::vector<ServerIdentityAliasMapping>& mappings) {
  TraceQueryOpts opts = opts_in;
  // Both identity fields are cleared so they do not feed buildTraceWhereClause; the mapping join
  // alone decides which identity a trace belongs to.
  opts.ServerIdentityID.clear();
  opts.LegacyMappings.clear();
  WhereClause values = internal::sqliteServerIdentityMappingValues(mappings);
  // No usable mapping returns an empty list without opening a connection, since "VALUES " with no
  // tuples would not parse.
  if (values.sql.empty()) return std::vector<ServerIdentityCatalogStats>{};
  WhereClause w = internal::buildTraceWhereClause(opts);
  // The last activity ignores timestamps SQLite cannot read as dates, so
  // one malformed row cannot hide (or fail) the identity's real activity.
  std::string sql = identityCatalogSQL(
      values.sql, "traces",
      "COUNT(t.id), COALESCE(SUM(t.status = 'success'), 0), COALESCE(SUM(t.status = 'error'), 0), "
      "COALESCE(AVG(t.duration_ns), 0.0), "
      "COUNT(DISTINCT CASE WHEN t.operation = 'tool_call' AND t.name <> '' THEN t.name END), "
      "COALESCE(MAX(CASE WHEN julianday(t.timestamp) IS NOT NULL THEN t.timestamp END), '')",
      w.sql);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query server identity catalog stats");
  std::vector<ServerIdentityCatalogStats> out;
  auto st = forEachRow(*conn, sql, concat(values.args, w.args), "query server identity catalog stats",
                       [&](const Stmt& s) {
                         std::string last;
                         if (!s.Text(6).empty()) {
                           // The newest timestamp is re-rendered with FormatRFC3339; text that
                           // does not parse leaves LastActiveAt empty.
                           auto t = base::ParseRFC3339(s.Text(6));
                           if (t) last = base::FormatRFC3339(*t);
                         }
                         out.push_back({.ServerIdentityID = s.String(0),
                                        .RequestCount = s.Int64(1),
                                        .SuccessCount = s.Int64(2),
                                        .ErrorCount = s.Int64(3),
                                        .AvgDurationNs = s.Double(4),
                                        .UniqueTools = s.Int64(5),
                                        .LastActiveAt = std::move(last)});
                         return base::Ok();
                       });
  if (!st) return st.error();
  return out;
}

// Counts distinct non-empty user_id values in the audit events of each identity's connectors; an
// identity without events gets 0.
Result<std::vector<ServerIdentityCatalogUserCount>> Store::QueryServerIdentityCatalogUserCounts(
    const Context& ctx, const AuditQueryOpts& opts_in, const std::vector<ServerIdentityAliasMapping>& mappings) {
  AuditQueryOpts opts = opts_in;
  opts.ServerIdentityID.clear();
  opts.LegacyMappings.clear();
  WhereClause values = internal::sqliteServerIdentityMappingValues(mappings);
  if (values.sql.empty()) return std::vector<ServerIdentityCatalogUserCount>{};
  WhereClause w = internal::buildAuditWhereClause(opts);
  std::string sql = identityCatalogSQL(values.sql, "audit_events", "COUNT(DISTINCT NULLIF(t.user_id, ''))", w.sql);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query server identity catalog user counts");
  std::vector<ServerIdentityCatalogUserCount> out;
  auto st = forEachRow(*conn, sql, concat(values.args, w.args), "query server identity catalog user counts",
                       [&](const Stmt& s) {
                         out.push_back({.ServerIdentityID = s.String(0), .UserCount = s.Int64(1)});
                         return base::Ok();
                       });
  if (!st) return st.error();
  return out;
}

// Per tool name, figures for tool calls only, from the rollups or from traces. This is the only
// caller here that asks planRollup with .upstream set.
Result<std::vector<ServerToolStats>> Store::QueryServerToolStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query server tool stats");
  internal::ReadSnapshot snapshot(*conn);
  if (!snapshot.status()) return base::Wrap(snapshot.status().error(), "query server tool stats");
  auto plan = rollups_ ? internal::planRollup(*conn, opts, {.upstream = true})
                       : Result<internal::RollupPlan>(internal::RollupPlan{});
  if (!plan) return base::Wrap(plan.error(), "query server tool stats");
  std::string sql;
  Args args;
  if (plan->use) {
    sql = "SELECT name, SUM(n), SUM(ok), SUM(err), " + std::string(kRollupAvg) + " FROM " +
          internal::toolsSource(*plan, args) + " GROUP BY name ORDER BY name";
  } else {
    sql = "SELECT name, " + std::string(kCounts) + " FROM traces WHERE 1=1" + w.sql +
          " AND operation = ? GROUP BY name ORDER BY name";
    // The 'tool_call' value binds last because "AND operation = ?" follows w.sql.
    args = concat(w.args, {std::string("tool_call")});
  }
  std::vector<ServerToolStats> out;
  auto st = forEachRow(*conn, sql, args, "query server tool stats", [&](const Stmt& s) {
    out.push_back({.ToolName = s.String(0),
                   .CallCount = s.Int64(1),
                   .SuccessCount = s.Int64(2),
                   .ErrorCount = s.Int64(3),
                   .AvgDurationNs = s.Double(4)});
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// One row per upstream and tool pair with a non-empty upstream and name. On the rollup path, the
// client count comes from a second CTE joined on both keys, and 0 when no client rows exist.
Result<std::vector<ToolStats>> Store::QueryToolStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query tool stats");
  internal::ReadSnapshot snapshot(*conn);
  if (!snapshot.status()) return base::Wrap(snapshot.status().error(), "query tool stats");
  auto plan = rollups_ ? internal::planRollup(*conn, opts, {}) : Result<internal::RollupPlan>(internal::RollupPlan{});
  if (!plan) return base::Wrap(plan.error(), "query tool stats");
  std::string sql;
  Args args;
  if (plan->use) {
    sql = "WITH c AS MATERIALIZED (SELECT upstream, name, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, " +
          std::string(kRollupAvg) + " AS avg, MAX(last) AS last FROM " + internal::toolsSource(*plan, args) +
          " WHERE upstream <> '' AND name <> '' GROUP BY upstream, name), k AS MATERIALIZED (SELECT upstream, name, "
          "COUNT(DISTINCT cid) AS clients FROM " +
          internal::toolClientsSource(*plan, args) +
          " GROUP BY upstream, name) SELECT c.upstream, c.name, c.n, c.ok, c.err, c.avg, COALESCE(k.clients, 0), "
          "c.last FROM c LEFT JOIN k ON k.upstream = c.upstream AND k.name = c.name ORDER BY c.upstream, c.name";
  } else {
    sql = "SELECT upstream, name, " + std::string(kCounts) +
          ", COUNT(DISTINCT NULLIF(client_id, '')), MAX(timestamp) FROM traces WHERE 1=1" + w.sql +
          " AND operation = ? AND upstream <> '' AND name <> '' GROUP BY upstream, name ORDER BY upstream, name";
    // As above, 'tool_call' goes after the filter args to match the placeholder that follows
    // w.sql.
    args = concat(w.args, {std::string("tool_call")});
  }
  std::vector<ToolStats> out;
  auto st = forEachRow(*conn, sql, args, "query tool stats", [&](const Stmt& s) {
    out.push_back({.Upstream = s.String(0),
                   .ToolName = s.String(1),
                   .CallCount = s.Int64(2),
                   .SuccessCount = s.Int64(3),
                   .ErrorCount = s.Int64(4),
                   .AvgDurationNs = s.Double(5),
                   .ClientCount = s.Int64(6),
                   .LastActiveAt = s.String(7)});
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Counts audit events of type guardrail or governance with outcome deny, keyed by upstream and
// action. Rows with an empty upstream or action are left out.
Result<std::map<ToolKey, int64_t>> Store::QueryToolGuardrailBlockCounts(const Context& ctx,
                                                                        const AuditQueryOpts& opts) {
  WhereClause w = internal::buildAuditWhereClause(opts);
  std::string sql = "SELECT upstream, action, COUNT(*) FROM audit_events WHERE 1=1" + w.sql +
                    " AND event_type IN ('guardrail', 'governance') AND outcome = 'deny' AND upstream <> '' "
                    "AND action <> '' GROUP BY upstream, action";
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query tool guardrail block counts");
  std::map<ToolKey, int64_t> out;
  auto st = forEachRow(*conn, sql, w.args, "query tool guardrail block counts", [&](const Stmt& s) {
    out[ToolKey{s.String(0), s.String(1)}] = s.Int64(2);
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Counts anomaly events per upstream and tool name under the anomaly filter; events with an empty
// tool name are left out.
Result<std::map<ToolKey, int64_t>> Store::QueryToolAnomalyCounts(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildAnomalyWhereClause(opts);
  std::string sql = "SELECT upstream, tool_name, COUNT(*) FROM anomaly_events WHERE 1=1" + w.sql +
                    " AND tool_name <> '' GROUP BY upstream, tool_name";
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query tool anomaly counts");
  std::map<ToolKey, int64_t> out;
  auto st = forEachRow(*conn, sql, w.args, "query tool anomaly counts", [&](const Stmt& s) {
    out[ToolKey{s.String(0), s.String(1)}] = s.Int64(2);
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Returns matching anomaly events newest first, ordered by timestamp text.
Result<std::vector<ToolAnomalyEvent>> Store::QueryToolAnomalyEvents(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildAnomalyWhereClause(opts);
  std::string sql = "SELECT id, risk_level, score, explanation, request_type, timestamp FROM anomaly_events "
                    "WHERE 1=1" +
                    w.sql + " AND tool_name <> '' ORDER BY timestamp DESC";
  Args args = w.args;
  // A Limit of zero or less returns every match. The limit binds after w.args because LIMIT ends
  // the statement.
  if (opts.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(opts.Limit);
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query tool anomaly events");
  std::vector<ToolAnomalyEvent> out;
  auto st = forEachRow(*conn, sql, args, "query tool anomaly events", [&](const Stmt& s) {
    out.push_back({.ID = s.String(0),
                   .RiskLevel = s.String(1),
                   .Score = s.Double(2),
                   .Explanation = s.String(3),
                   .RequestType = s.String(4),
                   .Timestamp = s.String(5)});
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

}  // namespace orvik::storage::sqlite
