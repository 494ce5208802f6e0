// Statistics per gateway, per connector seen on the gateways, per user,
// per agent (client), agent version and model.
#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/rollups.h"
#include "src/storage/sqlite/internal/stats_sql.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

using internal::forEachRow;
using internal::WhereClause;

// These are four columns: the request count, the successes, the errors and the average duration.
// In SQLite a comparison yields 1 or 0, so summing it counts the matches. SUM and AVG over no rows
// give NULL, which COALESCE turns into 0.
constexpr std::string_view kCounts =
    "COUNT(*), COALESCE(SUM(status = 'success'), 0), COALESCE(SUM(status = 'error'), 0), "
    "COALESCE(AVG(duration_ns), 0.0)";

// The result is a copy of a with b appended. Placeholders bind by position, so the argument lists
// must be joined in the order their SQL fragments appear.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Returned before any connection is taken when a version query names no client.
const base::Error kErrClientIDRequired = base::Sentinel("client_id is required for version stats");

// newestType is an aggregate giving "<timestamp>\x01<client.type>" of the
// newest row that carries a non-empty type: the greatest such text belongs
// to the greatest timestamp, so one pass finds it without a correlated
// lookup per group. splitType takes the type back out.
std::string newestType(std::string_view ts, std::string_view type) {
  // For example, rows (ts1, "cli") and (ts3, "") keep only the first, giving ts1 + "\x01" + "cli".
  // NULLIF turns an empty or NULL type into NULL, which MAX ignores; if no row has a type, the
  // aggregate is NULL.
  std::string t(type), s(ts);
  return "MAX(CASE WHEN NULLIF(" + t + ", '') IS NOT NULL THEN " + s + " || char(1) || " + t + " END)";
}

// For example, "ts\x01cli" yields "cli". Text without the separator, including an empty result,
// yields an empty type.
std::string splitType(std::string_view v) {
  auto p = v.find('\x01');
  return p == std::string_view::npos ? std::string() : std::string(v.substr(p + 1));
}

// clientRows: the filtered traces that have a client, with its keys from
// the columns filled at insert.
std::string clientRows(const WhereClause& w) {
  // "WHERE 1=1" lets the filter text, which starts with " AND", follow directly. The aliases cid,
  // ctype and cver are the names the outer client queries group on.
  return "SELECT client_id AS cid, client_type AS ctype, client_version AS cver, timestamp, gateway_id, status, "
         "duration_ns FROM traces WHERE 1=1" +
         w.sql + " AND NULLIF(client_id, '') IS NOT NULL";
}

// Takes its own connection, for statistics that use no rollup plan. A failure to acquire is
// wrapped with query_msg; an error from forEachRow is passed on unchanged.
template <class T, class F>
Result<std::vector<T>> collect(sqlite::DB& db, const Context& ctx, const std::string& sql, const Args& args,
                               std::string_view query_msg, F&& row) {
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), query_msg);
  std::vector<T> out;
  auto st = forEachRow(*conn, sql, args, query_msg, [&](const Stmt& s) {
    out.push_back(row(s));
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// Runs on the connection that plan() already opened, so the query reads under the same snapshot
// the plan was made on.
template <class T, class F>
Result<std::vector<T>> collectOn(Conn& conn, const std::string& sql, const Args& args, std::string_view query_msg,
                                 F&& row) {
  std::vector<T> out;
  auto st = forEachRow(conn, sql, args, query_msg, [&](const Stmt& s) {
    out.push_back(row(s));
    return base::Ok();
  });
  if (!st) return st.error();
  return out;
}

// The rollup average is total duration over total count. CAST to REAL avoids integer division: dur
// 70 over n 4 gives 17.5, not 17. In SQLite a division by zero gives NULL, which COALESCE turns
// into 0.0.
constexpr std::string_view kRollupAvg = "COALESCE(CAST(SUM(dur) AS REAL) / SUM(n), 0.0)";

// A statistic's connection, read snapshot and plan (see rollups.h).
struct Planned {
  // conn is declared before snapshot, so the snapshot is destroyed before the connection it was
  // opened on. Returning Planned through unique_ptr keeps conn at one address while the snapshot
  // lives.
  explicit Planned(Conn c) : conn(std::move(c)) {}
  Conn conn;
  std::optional<internal::ReadSnapshot> snapshot;
  internal::RollupPlan plan;
};

// The steps run in order: take a connection, open a read snapshot on it, then, only when rollups
// are enabled, ask planRollup whether these options can be served from the rollup tables. allowed
// names the filters the rollups may honour, for example only upstream. Each failure is wrapped
// with query_msg.
Result<std::unique_ptr<Planned>> plan(sqlite::DB& db, const Context& ctx, bool rollups, const TraceQueryOpts& opts,
                                      internal::RollupFilters allowed, std::string_view query_msg) {
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), query_msg);
  auto p = std::make_unique<Planned>(std::move(*conn));
  p->snapshot.emplace(p->conn);
  if (!p->snapshot->status()) return base::Wrap(p->snapshot->status().error(), query_msg);
  if (rollups) {
    auto r = internal::planRollup(p->conn, opts, allowed);
    if (!r) return base::Wrap(r.error(), query_msg);
    p->plan = std::move(*r);
  }
  return p;
}

// The rollup query and the raw-trace query must produce the same columns in the same order: client
// id, version, type, gateway, count, successes, errors, duration, last. That is why the raw side
// emits 1 for n and the two status comparisons for ok and err. The raw side also keeps only rows
// with a client id.
std::string clientsSource(const internal::RollupPlan& plan, Args& args) {
  return internal::rollupSource(
      plan,
      "SELECT client_id AS cid, NULLIF(client_version, X'') AS cver, NULLIF(client_type, X'') AS ctype, "
      "NULLIF(gateway_id, X'') AS gw, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, SUM(dur) AS dur, MAX(last) AS last "
      "FROM trace_rollup_clients WHERE 1=1",
      " GROUP BY client_id, client_version, client_type, gateway_id",
      "SELECT client_id, client_version, client_type, gateway_id, 1, status = 'success', status = 'error', "
      "duration_ns, timestamp FROM traces WHERE 1=1",
      " AND NULLIF(client_id, '') IS NOT NULL", args);
}

// Column order matches the rollup side: model, client, count, successes, errors, duration, three
// token sums, first, last. Timestamp appears twice to fill both first and last. IFNULL makes
// missing token counts add as 0. Only rows with a non-empty model are read.
std::string modelsSource(const internal::RollupPlan& plan, Args& args) {
  return internal::rollupSource(
      plan,
      "SELECT model, NULLIF(client_id, X'') AS cid, SUM(n) AS n, SUM(ok) AS ok, SUM(err) AS err, SUM(dur) AS dur, "
      "SUM(input_tokens) AS itok, SUM(output_tokens) AS otok, SUM(total_tokens) AS ttok, MIN(first) AS first, "
      "MAX(last) AS last FROM trace_rollup_models WHERE 1=1",
      " GROUP BY model, client_id",
      "SELECT model, client_id, 1, status = 'success', status = 'error', duration_ns, IFNULL(input_tokens, 0), "
      "IFNULL(output_tokens, 0), IFNULL(total_tokens, 0), timestamp, timestamp FROM traces WHERE 1=1",
      " AND model <> ''", args);
}

}  // namespace

// Rollups are used only if the options filter on nothing beyond upstream. Otherwise the traces are
// aggregated directly with w. Rows with an empty gateway id are left out either way, and results
// are sorted by gateway id.
Result<std::vector<ServerGatewayStats>> Store::QueryServerGatewayStats(const Context& ctx,
                                                                       const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {.upstream = true}, "query server gateway stats");
  if (!p) return p.error();
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT gateway_id, SUM(n), SUM(ok), SUM(err), " + std::string(kRollupAvg) + " FROM " +
          internal::gatewaysSource((*p)->plan, args) + " WHERE gateway_id <> '' GROUP BY gateway_id ORDER BY gateway_id";
  } else {
    sql = "SELECT gateway_id, " + std::string(kCounts) + " FROM traces WHERE 1=1" + w.sql +
          " AND gateway_id <> '' GROUP BY gateway_id ORDER BY gateway_id";
    args = w.args;
  }
  return collectOn<ServerGatewayStats>((*p)->conn, sql, args, "query server gateway stats", [](const Stmt& s) {
    return ServerGatewayStats{.GatewayID = s.String(0),
                              .RequestCount = s.Int64(1),
                              .SuccessCount = s.Int64(2),
                              .ErrorCount = s.Int64(3),
                              .AvgDurationNs = s.Double(4)};
  });
}

// The inner query counts rows and finds the newest timestamp per upstream. The correlated subquery
// then fetches metadata from a row at exactly that timestamp, under the same filter, so the newest
// row is taken from within the filtered range; LIMIT 1 settles ties. Results are sorted by request
// count, highest first.
Result<std::vector<GatewayServerStats>> Store::QueryGatewayServers(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {}, "query gateway servers");
  if (!p) return p.error();
  // Counts from the covering index (or the rollups), then the metadata of
  // each connector's newest row (see QueryServerStats).
  const std::string newest_meta =
      "(SELECT metadata FROM traces WHERE upstream = g.upstream AND timestamp = g.last" + w.sql + " LIMIT 1)";
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT g.upstream, g.n, g.last, " + newest_meta +
          " FROM (SELECT upstream, SUM(n) AS n, MAX(last) AS last FROM " + internal::opsSource((*p)->plan, args) +
          " WHERE upstream <> '' GROUP BY upstream) g ORDER BY g.n DESC";
    // The metadata lookup comes first in the text.
    args = concat(w.args, args);
  } else {
    sql = "SELECT g.upstream, g.n, g.last, " + newest_meta +
          " FROM (SELECT upstream, COUNT(*) AS n, MAX(timestamp) AS last FROM traces WHERE 1=1" + w.sql +
          " AND upstream <> '' GROUP BY upstream) g ORDER BY g.n DESC";
    // The filter appears twice in the text, once in the metadata lookup and once in the inner
    // query, so its arguments are bound twice.
    args = concat(w.args, w.args);
  }
  return collectOn<GatewayServerStats>((*p)->conn, sql, args, "query gateway servers", [](const Stmt& s) {
    // A key missing from the decoded metadata gives an empty string.
    auto meta = internal::decodeStringMap(s.Text(3));
    auto get = [&](const char* k) {
      auto it = meta.find(k);
      return it == meta.end() ? std::string() : it->second;
    };
    return GatewayServerStats{.Upstream = s.String(0),
                              .Transport = get("server.transport"),
                              .Command = get("server.command"),
                              .URL = get("server.url"),
                              .BinaryPath = get("server.binary_path"),
                              .RequestCount = s.Int64(1),
                              .LastActiveAt = s.String(2)};
  });
}

// Each distinct (user, e-mail, name) combination is its own row, so a user seen with two different
// e-mails appears twice. Audit events with an empty user id are skipped. Rows are sorted by call
// count, highest first.
Result<std::vector<ServerUserStats>> Store::QueryServerUserStats(const Context& ctx, const AuditQueryOpts& opts) {
  WhereClause w = internal::buildAuditWhereClause(opts);
  // Absent and empty e-mail (or name) read the same, so they group as one.
  return collect<ServerUserStats>(
      *db_, ctx,
      "SELECT user_id, COALESCE(user_email, '') AS e, COALESCE(user_name, '') AS nm, COUNT(*) AS n "
      "FROM audit_events WHERE 1=1" +
          w.sql + " AND user_id <> '' GROUP BY user_id, e, nm ORDER BY n DESC",
      w.args, "query server user stats", [](const Stmt& s) {
        return ServerUserStats{
            .UserID = s.String(0), .UserEmail = s.String(1), .UserName = s.String(2), .CallCount = s.Int64(3)};
      });
}

// Maps each upstream to its number of distinct users, so repeat events by one user count once.
// Events missing a user id or an upstream are skipped.
Result<std::map<std::string, int64_t>> Store::QueryPerServerUserCounts(const Context& ctx,
                                                                       const AuditQueryOpts& opts) {
  WhereClause w = internal::buildAuditWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query per-server user counts");
  std::map<std::string, int64_t> out;
  auto st = forEachRow(*conn,
                       "SELECT upstream, COUNT(DISTINCT user_id) FROM audit_events WHERE 1=1" + w.sql +
                           " AND user_id <> '' AND upstream <> '' GROUP BY upstream",
                       w.args, "query per-server user counts", [&](const Stmt& s) {
                         out[s.String(0)] = s.Int64(1);
                         return base::Ok();
                       });
  if (!st) return st.error();
  return out;
}

// Rollups are used only if the options filter on nothing beyond client id. Columns are client,
// newest type, versions, gateways, count, successes, errors, average and last, so "ORDER BY 5"
// sorts by request count. The type is recovered from the newestType text by splitType.
Result<std::vector<ClientStats>> Store::QueryClientStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {.client_id = true}, "query client stats");
  if (!p) return p.error();
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT cid, " + newestType("last", "ctype") +
          ", COUNT(DISTINCT cver), COUNT(DISTINCT NULLIF(gw, '')), SUM(n), SUM(ok), SUM(err), " +
          std::string(kRollupAvg) + ", MAX(last) FROM " + clientsSource((*p)->plan, args) +
          " GROUP BY cid ORDER BY 5 DESC";
  } else {
    sql = "SELECT cid, " + newestType("timestamp", "ctype") +
          ", COUNT(DISTINCT cver), COUNT(DISTINCT NULLIF(gateway_id, '')), " + std::string(kCounts) +
          ", MAX(timestamp) FROM (" + clientRows(w) + ") GROUP BY cid ORDER BY 5 DESC";
    args = w.args;
  }
  return collectOn<ClientStats>((*p)->conn, sql, args, "query client stats", [](const Stmt& s) {
    return ClientStats{.Name = s.String(0),
                       .ClientType = splitType(s.Text(1)),
                       .VersionCount = s.Int64(2),
                       .GatewayCount = s.Int64(3),
                       .RequestCount = s.Int64(4),
                       .SuccessCount = s.Int64(5),
                       .ErrorCount = s.Int64(6),
                       .AvgDurationNs = s.Double(7),
                       .LastActiveAt = s.String(8)};
  });
}

// Results are sorted by request count (column 2) and capped at 500 models. The client count
// ignores empty ids, and the raw path treats missing token sums as 0.
Result<std::vector<ModelStats>> Store::QueryModelStats(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {}, "query model stats");
  if (!p) return p.error();
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT model, SUM(n), SUM(ok), SUM(err), " + std::string(kRollupAvg) +
          ", COUNT(DISTINCT NULLIF(cid, '')), SUM(itok), SUM(otok), SUM(ttok), MIN(first), MAX(last) FROM " +
          modelsSource((*p)->plan, args) + " GROUP BY model ORDER BY 2 DESC LIMIT 500";
  } else {
    sql = "SELECT model, " + std::string(kCounts) +
          ", COUNT(DISTINCT NULLIF(client_id, '')), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
          "COALESCE(SUM(total_tokens), 0), MIN(timestamp), MAX(timestamp) FROM traces WHERE 1=1" +
          w.sql + " AND model <> '' GROUP BY model ORDER BY 2 DESC LIMIT 500";
    args = w.args;
  }
  return collectOn<ModelStats>((*p)->conn, sql, args, "query model stats", [](const Stmt& s) {
    return ModelStats{.Name = s.String(0),
                      .RequestCount = s.Int64(1),
                      .SuccessCount = s.Int64(2),
                      .ErrorCount = s.Int64(3),
                      .AvgDurationNs = s.Double(4),
                      .ClientCount = s.Int64(5),
                      .InputTokens = s.Int64(6),
                      .OutputTokens = s.Int64(7),
                      .TotalTokens = s.Int64(8),
                      .FirstSeenAt = s.String(9),
                      .LastActiveAt = s.String(10)};
  });
}

// COUNT yields exactly one row, so n is always set when the query succeeds.
Result<int64_t> Store::CountClients(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {.client_id = true}, "count clients");
  if (!p) return p.error();
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT COUNT(DISTINCT cid) FROM " + clientsSource((*p)->plan, args);
  } else {
    sql = "SELECT COUNT(DISTINCT cid) FROM (" + clientRows(w) + ")";
    args = w.args;
  }
  int64_t n = 0;
  auto st = forEachRow((*p)->conn, sql, args, "count clients", [&](const Stmt& s) {
    n = s.Int64(0);
    return base::Ok();
  });
  if (!st) return st.error();
  return n;
}

// The versions of one client are grouped, with request count in column 2 as the sort key. Column 4
// is the average and column 5 the gateway count; the initializer follows the struct's field order,
// not the column order.
Result<std::vector<ClientVersionStats>> Store::QueryClientVersionStats(const Context& ctx,
                                                                       const TraceQueryOpts& opts) {
  if (opts.ClientID.empty()) return kErrClientIDRequired;
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {.client_id = true}, "query client version stats");
  if (!p) return p.error();
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT cver, SUM(n), SUM(ok), SUM(err), " + std::string(kRollupAvg) +
          ", COUNT(DISTINCT NULLIF(gw, '')), MAX(last) FROM " + clientsSource((*p)->plan, args) +
          " GROUP BY cver ORDER BY 2 DESC";
  } else {
    sql = "SELECT cver, " + std::string(kCounts) + ", COUNT(DISTINCT NULLIF(gateway_id, '')), MAX(timestamp) FROM (" +
          clientRows(w) + ") GROUP BY cver ORDER BY 2 DESC";
    args = w.args;
  }
  return collectOn<ClientVersionStats>((*p)->conn, sql, args, "query client version stats", [](const Stmt& s) {
    return ClientVersionStats{.Version = s.String(0),
                              .RequestCount = s.Int64(1),
                              .SuccessCount = s.Int64(2),
                              .ErrorCount = s.Int64(3),
                              .GatewayCount = s.Int64(5),
                              .AvgDurationNs = s.Double(4),
                              .LastActiveAt = s.String(6)};
  });
}

Result<std::vector<GatewayClientStats>> Store::QueryGatewayClients(const Context& ctx, const TraceQueryOpts& opts) {
  WhereClause w = internal::buildTraceWhereClause(opts);
  auto p = plan(*db_, ctx, rollups_, opts, {.client_id = true}, "query gateway clients");
  if (!p) return p.error();
  // Groups per (client, version) first; the client's type is then the
  // newest typed row over all its versions, a window over the few groups.
  std::string sql;
  Args args;
  if ((*p)->plan.use) {
    sql = "SELECT cid, cver, n, last, MAX(tt) OVER (PARTITION BY cid) FROM (SELECT cid, cver, SUM(n) AS n, "
          "MAX(last) AS last, " +
          newestType("last", "ctype") + " AS tt FROM " + clientsSource((*p)->plan, args) +
          " GROUP BY cid, cver) ORDER BY n DESC";
  } else {
    sql = "SELECT cid, cver, n, last, MAX(tt) OVER (PARTITION BY cid) FROM (SELECT cid, cver, COUNT(*) AS n, "
          "MAX(timestamp) AS last, " +
          newestType("timestamp", "ctype") + " AS tt FROM (" + clientRows(w) + ") GROUP BY cid, cver) ORDER BY n DESC";
    args = w.args;
  }
  return collectOn<GatewayClientStats>((*p)->conn, sql, args, "query gateway clients", [](const Stmt& s) {
    return GatewayClientStats{.ClientID = s.String(0),
                              .ClientType = splitType(s.Text(4)),
                              .ClientVersion = s.String(1),
                              .RequestCount = s.Int64(2),
                              .LastActiveAt = s.String(3)};
  });
}

}  // namespace orvik::storage::sqlite
