/*
 * Maintains hourly and daily aggregate tables of traces and uses them to answer time-filtered
 * statistics. Hours needing recomputation are recorded in trace_rollup_dirty:
 * kRollupBackfillPending asks for a whole-table scan, which resolveRollupBackfill turns into one
 * mark per hour, and -1 marks rows whose timestamp fits no hour. rebuildDirtyRollups recomputes
 * marked hours from traces within a row budget and then re-sums the touched days. planRollup
 * splits a query into daily rows, hourly rows and raw trace ranges, and rollupSource joins those
 * parts with UNION ALL. The same bucketing expressions are spliced into scripts by
 * expandRollupMacros, so trigger-built and rebuilt rows agree.
 */
#include "src/storage/sqlite/internal/rollups.h"

#include <iterator>
#include <limits>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/timestamp.h"

namespace orvik::storage::sqlite::internal {
namespace {

// Hours and days are counted in unix seconds; every hour key in the rollup tables is such a value.
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;

// Division rounded toward negative infinity: for a = -1 and b = 3600, a/b is 0, a%b is -1 and the
// signs differ, so the result is -1. Day and hour starts of negative values therefore stay at or
// below the value.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// bucketable is true exactly for the store's own timestamp form at or after
// 1970 whose hour reads back unchanged (no 25th hour, no 30 February), so
// text order and hour order agree. It is never NULL. No term is a plain
// comparison of the column: SQLite would take it as the range of the time
// index and walk from 1970.
std::string bucketable(std::string_view x) {
  // The expression text is spliced in several times. Length 30 is the store's form:
  // 4+1+2+1+2+1+2+1+2+1+2+1 characters for date and time, 9 fraction digits and "Z". IS rather
  // than = turns a NULL from strftime on an invalid date into false.
  std::string t(x);
  return "(typeof(" + t + ") = 'text' AND length(" + t + ") = 30 AND " + t +
         " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-5][0-9]:[0-5][0-9]."
         "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]Z' AND " +
         "substr(" + t + ", 1, 4) >= '1970' AND strftime('%Y-%m-%dT%H', substr(" + t +
         ", 1, 13) || ':00:00') IS substr(" + t + ", 1, 13))";
}

// hourOf is the hour the timestamp text names. SQLite's date functions
// round to the millisecond, so they would put the last half millisecond of
// an hour into the next one; the text's own hour keeps range filters and
// rollups in step.
std::string hourOf(std::string_view x) { return "unixepoch(substr(" + std::string(x) + ", 1, 13) || ':00:00')"; }

// Start of the day, in unix seconds, named by the first ten characters (the date) of the timestamp
// text.
std::string dayOf(std::string_view x) { return "unixepoch(substr(" + std::string(x) + ", 1, 10))"; }

// seriesHourOf is the hour of the call series, which buckets by SQLite's
// rounded reading of the timestamp.
std::string seriesHourOf(std::string_view x) { return "((unixepoch(" + std::string(x) + ") / 3600) * 3600)"; }

// Every table here gets one statement in rollUp; rebuild clears these tables for an hour before
// rollUp refills it, so the two lists must name the same tables.
const char* const kHourlyTables[] = {"trace_rollup_ops",     "trace_rollup_tools",  "trace_rollup_gateways",
                                     "trace_rollup_clients", "trace_rollup_models", "trace_rollup_tool_clients"};
const char* const kDailyTables[] = {"trace_rollup_ops_daily", "trace_rollup_gateways_daily",
                                    "trace_rollup_tools_daily", "trace_rollup_tool_clients_daily"};

// rollUp adds the rows of source (traces, perhaps with an index named)
// matching cond (" AND ...") to the hourly tables, merging with the rows
// already there.
base::Status rollUp(Conn& conn, std::string_view source, const std::string& cond, const Args& args) {
  // Every statement adds its sums into existing rows through ON CONFLICT, so rolling the same
  // traces up twice counts them twice; rebuildDirtyRollups deletes the hour first.
  const std::string h = hourOf("timestamp");
  const std::string from = " FROM " + std::string(source) + " WHERE " + bucketable("timestamp") + cond;
  const std::string counts =
      "COUNT(*), SUM(status = 'success'), SUM(status = 'error'), SUM(duration_ns)";
  const std::string merge_counts =
      "n = n + excluded.n, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur";
  const std::string statements[] = {
      "INSERT INTO trace_rollup_ops SELECT " + h + ", " + seriesHourOf("timestamp") + ", operation, upstream, " +
          counts + ", MAX(timestamp)" + from + " GROUP BY 1, 2, 3, 4 ON CONFLICT DO UPDATE SET " + merge_counts +
          ", last = max(last, excluded.last)",
      "INSERT INTO trace_rollup_tools SELECT " + h + ", upstream, name, " + counts + ", MAX(timestamp)" + from +
          " AND operation = 'tool_call' GROUP BY 1, 2, 3 ON CONFLICT DO UPDATE SET " + merge_counts +
          ", last = max(last, excluded.last)",
      "INSERT INTO trace_rollup_gateways SELECT " + h + ", upstream, IFNULL(gateway_id, X''), " + counts + from +
          " GROUP BY 1, 2, 3 ON CONFLICT DO UPDATE SET " + merge_counts,
      "INSERT INTO trace_rollup_clients SELECT " + h +
          ", client_id, IFNULL(client_version, X''), IFNULL(client_type, X''), IFNULL(gateway_id, X''), " + counts +
          ", MAX(timestamp)" + from +
          " AND NULLIF(client_id, '') IS NOT NULL GROUP BY 1, 2, 3, 4, 5 ON CONFLICT DO UPDATE SET " + merge_counts +
          ", last = max(last, excluded.last)",
      "INSERT INTO trace_rollup_models SELECT " + h + ", model, IFNULL(client_id, X''), " + counts +
          ", SUM(IFNULL(input_tokens, 0)), SUM(IFNULL(output_tokens, 0)), SUM(IFNULL(total_tokens, 0)), "
          "MIN(timestamp), MAX(timestamp)" +
          from +
          " AND model <> '' GROUP BY 1, 2, 3 ON CONFLICT DO UPDATE SET " + merge_counts +
          ", input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + "
          "excluded.output_tokens, total_tokens = total_tokens + excluded.total_tokens, first = min(first, "
          "excluded.first), last = max(last, excluded.last)",
      "INSERT INTO trace_rollup_tool_clients SELECT " + h + ", upstream, name, client_id, COUNT(*)" + from +
          " AND operation = 'tool_call' AND NULLIF(client_id, '') IS NOT NULL GROUP BY 1, 2, 3, 4 "
          "ON CONFLICT DO UPDATE SET n = n + excluded.n",
  };
  // Each statement binds the same args, so cond's placeholders must be the only ones in it.
  for (const std::string& sql : statements) {
    if (auto st = conn.Exec(sql, args); !st) return base::Wrap(st.error(), "roll up traces");
  }
  return base::Ok();
}

// Reads the whole table, since no index can find timestamps that fail the bucket test.
base::Result<bool> hasUnplacedRows(Conn& conn) {
  auto n = queryInt64(conn, "SELECT EXISTS (SELECT 1 FROM traces WHERE NOT " + bucketable("timestamp") + ")", {},
                      "look for unplaceable trace timestamps");
  if (!n) return n.error();
  return *n != 0;
}

// Turns an hour in unix seconds into stored timestamp text, so it can bound range conditions on
// the timestamp column.
std::string hourText(int64_t hour) { return formatTimestamp(base::FromUnix(hour)); }

// Rollup rows keep only the hour, upstream and client keys, so any other filter needs raw rows.
// allowed says which of upstream and client_id the caller's tables carry.
bool onlyTimeFilters(const TraceQueryOpts& o, RollupFilters allowed) {
  if (o.WorkspaceIDs || !o.WorkspaceID.empty() || !o.GatewayID.empty() || !o.IDs.empty() || !o.TraceID.empty() ||
      !o.Operation.empty() || !o.Name.empty() || !o.NameContains.empty() || !o.Status.empty() || !o.UserID.empty() ||
      o.ExcludeLocalOnly) {
    return false;
  }
  if (!o.Upstream.empty() && !allowed.upstream) return false;
  if (!o.ClientID.empty() && !allowed.client_id) return false;
  return true;
}

}  // namespace

// Each macro becomes the same expression used by rollUp and the rebuilds, applied to the trigger's
// NEW or OLD row.
std::string expandRollupMacros(std::string_view script) {
  std::string s(script);
  s = base::ReplaceAll(s, "@BUCKETABLE_NEW@", bucketable("NEW.timestamp"));
  s = base::ReplaceAll(s, "@BUCKETABLE_OLD@", bucketable("OLD.timestamp"));
  s = base::ReplaceAll(s, "@HOUR_NEW@", hourOf("NEW.timestamp"));
  s = base::ReplaceAll(s, "@HOUR_OLD@", hourOf("OLD.timestamp"));
  s = base::ReplaceAll(s, "@SERIES_HOUR_NEW@", seriesHourOf("NEW.timestamp"));
  s = base::ReplaceAll(s, "@DAY_NEW@", dayOf("NEW.timestamp"));
  return s;
}

// INSERT OR IGNORE lets repeated calls leave a single mark. With no traces at all nothing needs
// back-filling, so no mark is set.
base::Status markRollupBackfill(Conn& conn) {
  return conn.Exec("INSERT OR IGNORE INTO trace_rollup_dirty SELECT ? WHERE EXISTS (SELECT 1 FROM traces)",
                   {kRollupBackfillPending});
}

// Returns false when no back-fill mark is found, and true once the mark has been handled,
// including when another process handled it first. The scan runs without the write lock; the write
// transaction then rechecks the mark before replacing it with per-hour marks.
base::Result<bool> resolveRollupBackfill(Conn& conn) {
  auto pending = [&]() -> base::Result<bool> {
    auto n = queryInt64(conn, "SELECT EXISTS (SELECT 1 FROM trace_rollup_dirty WHERE hour = ?)",
                        {kRollupBackfillPending}, "read rollup back-fill mark");
    if (!n) return n.error();
    return *n != 0;
  };
  // The scan runs in a read transaction, so writers go on meanwhile. Every
  // row stored before the mark was set is in its snapshot (the mark is);
  // rows stored later went through the triggers, and rows deleted later
  // mark their own hours.
  std::vector<int64_t> hours;
  bool unplaced = false;
  {
    ReadSnapshot snap(conn);
    if (!snap.status()) return snap.status().error();
    auto p = pending();
    if (!p) return p.error();
    if (!*p) return false;
    // DISTINCT gives one row per hour; every timestamp that fails the bucket test becomes -1 and
    // only sets a flag.
    auto st = forEachRow(conn,
                         "SELECT DISTINCT CASE WHEN " + bucketable("timestamp") + " THEN " + hourOf("timestamp") +
                             " ELSE -1 END FROM traces",
                         {}, "read trace hours", [&](const Stmt& s) {
                           const int64_t h = s.Int64(0);
                           if (h < 0) {
                             unplaced = true;
                           } else {
                             hours.push_back(h);
                           }
                           return base::Ok();
                         });
    if (!st) return st.error();
  }
  // Takes the write lock at the start, so the recheck and the inserts see no competing writer.
  if (auto st = conn.BeginImmediate(); !st) return st.error();
  auto fail = [&](base::Error e) -> base::Result<bool> {
    base::IgnoreError(conn.Rollback());  // the write's error is what the caller needs
    return base::Wrap(std::move(e), "mark rollup hours");
  };
  // Another process may have done it meanwhile.
  auto p = pending();
  if (!p) return fail(p.error());
  // If the mark is gone, the transaction commits without changes and the call still returns true.
  if (*p) {
    auto ins = conn.Prepare("INSERT OR IGNORE INTO trace_rollup_dirty VALUES (?)");
    if (!ins) return fail(ins.error());
    // -1 is the mark rebuildDirtyRollups reads as "rows that fit no hour exist".
    if (unplaced) hours.push_back(-1);
    for (int64_t h : hours) {
      ins->BindAll({h}, 1);
      if (auto st = ins->Run(); !st) return fail(st.error());
      ins->Reset();
    }
    if (auto st = conn.Exec("DELETE FROM trace_rollup_dirty WHERE hour = ?", {kRollupBackfillPending}); !st) {
      return fail(st.error());
    }
  }
  if (auto st = conn.Commit(); !st) return fail(st.error());
  return true;
}

// Hours are read in ascending order, so the hours of a day are adjacent. Returns true when the
// budget ran out with hours still marked, so the caller can call again.
base::Result<bool> rebuildDirtyRollups(Conn& conn, int64_t row_budget) {
  std::vector<int64_t> hours;
  auto st = forEachRow(conn, "SELECT hour FROM trace_rollup_dirty ORDER BY hour", {}, "read dirty rollup hours",
                       [&](const Stmt& s) {
                         hours.push_back(s.Int64(0));
                         return base::Ok();
                       });
  if (!st) return st.error();
  // Clears the period [from, from + width) in every given table, then rolls up the traces of that
  // period again through add.
  auto rebuild = [&](const char* const* tables, size_t count, int64_t from, int64_t width, const char* key,
                     base::Status (*add)(Conn&, std::string_view, const std::string&, const Args&)) -> base::Status {
    for (size_t i = 0; i < count; ++i) {
      if (auto d = conn.Exec(std::string("DELETE FROM ") + tables[i] + " WHERE " + key + " = ?", {from}); !d) {
        return base::Wrap(d.error(), "rebuild rollups");
      }
    }
    // The time index: left to itself SQLite may walk a connector index
    // for the grouping and read the whole table.
    return add(conn, "traces INDEXED BY idx_traces_stats_time", " AND timestamp >= ? AND timestamp < ?",
               {hourText(from), hourText(from + width)});
  };
  auto clear = [&](int64_t h) -> base::Status {
    if (auto d = conn.Exec("DELETE FROM trace_rollup_dirty WHERE hour = ?", {h}); !d) {
      return base::Wrap(d.error(), "rebuild rollups");
    }
    return base::Ok();
  };
  std::vector<int64_t> days;
  bool more = false, unplaced_mark = false;
  int64_t spent = 0;
  for (int64_t h : hours) {
    if (h == kRollupBackfillPending) continue;  // resolveRollupBackfill's job
    if (h < 0) {
      unplaced_mark = true;
      continue;
    }
    // The budget is checked before each hour, so one hour can overshoot it. With a budget of 1000
    // and hours of 900 and 300 rows, the first costs 950 and the second still runs (1300 spent);
    // the next one stops the loop. A budget of 0 or less rebuilds nothing.
    if (spent >= row_budget) {
      more = true;
      break;
    }
    // The hour's rows bound the batch; an empty hour still costs the
    // statements that clear it.
    auto rows = queryInt64(conn,
                           "SELECT COUNT(*) FROM traces INDEXED BY idx_traces_stats_time WHERE timestamp >= ? AND "
                           "timestamp < ?",
                           {hourText(h), hourText(h + kHour)}, "count the traces of an hour");
    if (!rows) return rows.error();
    // The 50 stands for the fixed cost of the clearing statements.
    spent += *rows + 50;
    if (auto r = rebuild(kHourlyTables, std::size(kHourlyTables), h, kHour, "hour", rollUp); !r) return r.error();
    // Hours arrive sorted, so comparing with the last day is enough to keep each day once.
    const int64_t day = floorDiv(h, kDay) * kDay;
    if (days.empty() || days.back() != day) days.push_back(day);
    if (auto c = clear(h); !c) return c.error();
  }
  // Rows that fit no hour are looked for once every hour is clean again:
  // the search reads the whole table.
  if (unplaced_mark && !more) {
    auto unplaced = hasUnplacedRows(conn);
    if (!unplaced) return unplaced.error();
    if (!*unplaced) {
      if (auto c = clear(-1); !c) return c.error();
    }
  }
  // A day is the sum of its hours. A day that still has dirty hours is
  // read from its hours (planRollup), and rebuilt again with its last one.
  for (int64_t day : days) {
    const std::string statements[] = {
        "INSERT INTO trace_rollup_ops_daily SELECT operation, upstream, ?1, SUM(n), SUM(ok), SUM(err), SUM(dur), "
        "MAX(last) FROM trace_rollup_ops WHERE hour >= ?1 AND hour < ?2 GROUP BY operation, upstream",
        "INSERT INTO trace_rollup_gateways_daily SELECT upstream, gateway_id, ?1, SUM(n), SUM(ok), SUM(err), SUM(dur) "
        "FROM trace_rollup_gateways WHERE hour >= ?1 AND hour < ?2 GROUP BY upstream, gateway_id",
        "INSERT INTO trace_rollup_tools_daily SELECT upstream, name, ?1, SUM(n), SUM(ok), SUM(err), SUM(dur), "
        "MAX(last) FROM trace_rollup_tools WHERE hour >= ?1 AND hour < ?2 GROUP BY upstream, name",
        "INSERT INTO trace_rollup_tool_clients_daily SELECT upstream, name, client_id, ?1, SUM(n) FROM "
        "trace_rollup_tool_clients WHERE hour >= ?1 AND hour < ?2 GROUP BY upstream, name, client_id",
    };
    for (const char* table : kDailyTables) {
      if (auto d = conn.Exec(std::string("DELETE FROM ") + table + " WHERE day = ?", {day}); !d) {
        return base::Wrap(d.error(), "rebuild rollups");
      }
    }
    for (const std::string& sql : statements) {
      if (auto r = conn.Exec(sql, {day, day + kDay}); !r) return base::Wrap(r.error(), "rebuild rollups");
    }
  }
  return more;
}

// A plan with use false tells the caller to read raw traces only. That happens with any non-time
// filter, with any negative mark (marks are sorted, so checking the first is enough), or when no
// whole hour lies in the range.
base::Result<RollupPlan> planRollup(Conn& conn, const TraceQueryOpts& opts, RollupFilters allowed) {
  RollupPlan plan;
  if (!onlyTimeFilters(opts, allowed)) return plan;
  std::vector<int64_t> dirty;
  auto st = forEachRow(conn, "SELECT hour FROM trace_rollup_dirty ORDER BY hour", {}, "read dirty rollup hours",
                       [&](const Stmt& s) {
                         dirty.push_back(s.Int64(0));
                         return base::Ok();
                       });
  if (!st) return st.error();
  if (!dirty.empty() && dirty.front() < 0) return plan;

  // Whole hours [lo, hi) come from the rollups: lo is the first hour that
  // starts at or after Since, hi the first hour that does not end by Until.
  constexpr int64_t kNsPerHour = kHour * 1'000'000'000;
  const bool has_lo = !base::IsZero(opts.Since);
  int64_t until_ns = base::IsZero(opts.Until) ? 0 : base::ToUnixNano(opts.Until);
  // An Until at the largest nanosecond value reaches past every hour, so it is treated as no upper
  // bound.
  const bool has_hi = !base::IsZero(opts.Until) && until_ns < std::numeric_limits<int64_t>::max();
  int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (has_lo) {
    const int64_t since_ns = base::ToUnixNano(opts.Since);
    lo = floorDiv(since_ns, kNsPerHour);
    // Rounds Since up to an hour start: Since at 1h30m is 5400e9 ns, floorDiv gives 1, and 1 h is
    // earlier than Since, so lo becomes 2, which is 7200 s.
    if (lo * kNsPerHour < since_ns) ++lo;
    lo *= kHour;
  }
  // Until is inclusive, so an hour is whole only if its last nanosecond is at or before Until.
  // Until = 2h gives floorDiv(7200e9+1, 3600e9) = 2, so hi = 7200 and that hour's single covered
  // nanosecond is read raw. Until = 3h minus 1 ns gives hi = 10800.
  if (has_hi) hi = floorDiv(until_ns + 1, kNsPerHour) * kHour;
  if (hi <= lo) return plan;

  plan.use = true;
  WhereClause& r = plan.rollup_where;
  if (has_lo) {
    r.sql += " AND hour >= ?";
    r.args.emplace_back(lo);
  }
  if (has_hi) {
    r.sql += " AND hour < ?";
    r.args.emplace_back(hi);
  }
  // Dirty hours are kept out of the rollup rows; the raw pieces below read them.
  if (!dirty.empty()) r.sql += " AND hour NOT IN (SELECT hour FROM trace_rollup_dirty)";
  if (!opts.Upstream.empty()) {
    r.sql += " AND upstream = ?";
    r.args.emplace_back(opts.Upstream);
  }
  if (!opts.ClientID.empty()) {
    r.sql += " AND client_id = ?";
    r.args.emplace_back(opts.ClientID);
  }

  // Tables that also keep days: whole days [dlo, dhi) without a dirty hour
  // from the daily table, the other hours of [lo, hi) from the hourly one.
  auto filters = [&](WhereClause& w) {
    if (!opts.Upstream.empty()) {
      w.sql += " AND upstream = ?";
      w.args.emplace_back(opts.Upstream);
    }
    if (!opts.ClientID.empty()) {
      w.sql += " AND client_id = ?";
      w.args.emplace_back(opts.ClientID);
    }
  };
  auto hours_piece = [&](int64_t from, int64_t to, bool bounded_from, bool bounded_to) {
    WhereClause w;
    if (bounded_from) {
      w.sql += " AND hour >= ?";
      w.args.emplace_back(from);
    }
    if (bounded_to) {
      w.sql += " AND hour < ?";
      w.args.emplace_back(to);
    }
    if (!dirty.empty()) w.sql += " AND hour NOT IN (SELECT hour FROM trace_rollup_dirty)";
    filters(w);
    plan.hourly_pieces.push_back(std::move(w));
  };
  // dlo rounds lo up and dhi rounds hi down to day starts: lo = 7200 gives -floorDiv(-7200, 86400)
  // = 1, so dlo = 86400. Open sides keep the extreme values.
  const int64_t dlo = has_lo ? -floorDiv(-lo, kDay) * kDay : lo;
  const int64_t dhi = has_hi ? floorDiv(hi, kDay) * kDay : hi;
  if (dlo < dhi) {
    std::vector<int64_t> dirty_days;
    for (int64_t h : dirty) {
      const int64_t d = floorDiv(h, kDay) * kDay;
      // Dirty hours are sorted, so one comparison with the last day dedupes them; only days inside
      // [dlo, dhi) matter.
      if (d >= dlo && d < dhi && (dirty_days.empty() || dirty_days.back() != d)) dirty_days.push_back(d);
    }
    plan.daily.emplace();
    WhereClause& dw = *plan.daily;
    if (has_lo) {
      dw.sql += " AND day >= ?";
      dw.args.emplace_back(dlo);
    }
    if (has_hi) {
      dw.sql += " AND day < ?";
      dw.args.emplace_back(dhi);
    }
    if (!dirty_days.empty()) {
      dw.sql += " AND day NOT IN (";
      for (size_t i = 0; i < dirty_days.size(); ++i) {
        dw.sql += i ? ", ?" : "?";
        dw.args.emplace_back(dirty_days[i]);
      }
      dw.sql += ")";
    }
    filters(dw);
    // The hourly pieces cover the partial days at both edges and each dirty day. The dirty day's
    // clean hours come from the hourly table, and its dirty hours are left out there and read raw.
    if (has_lo && lo < dlo) hours_piece(lo, dlo, true, true);
    if (has_hi && dhi < hi) hours_piece(dhi, hi, true, true);
    for (int64_t d : dirty_days) hours_piece(d, d + kDay, true, true);
  }

  // Raw pieces keep the full trace filter, Since and Until included, and add one time slice each.
  const WhereClause base_filter = buildTraceWhereClause(opts);
  auto piece = [&](const std::string& cond, Args args) {
    WhereClause w = base_filter;
    w.sql += cond;
    w.args.insert(w.args.end(), args.begin(), args.end());
    plan.raw.push_back(std::move(w));
  };
  // These are the partial hours at both ends: from Since to lo, and from hi through Until.
  if (has_lo) piece(" AND timestamp < ?", {hourText(lo)});
  if (has_hi) piece(" AND timestamp >= ?", {hourText(hi)});
  // Runs of consecutive dirty hours become one range, clipped to [lo, hi) because the edge pieces
  // already cover the rest: hours {3600, 7200, 18000} give [3600, 10800) and [18000, 21600).
  for (size_t i = 0; i < dirty.size();) {
    int64_t from = dirty[i], to = dirty[i] + kHour;
    size_t j = i + 1;
    while (j < dirty.size() && dirty[j] == to) {
      to += kHour;
      ++j;
    }
    i = j;
    from = std::max(from, lo);
    to = std::min(to, hi);
    if (from >= to) continue;
    piece(" AND timestamp >= ? AND timestamp < ?", {hourText(from), hourText(to)});
  }
  return plan;
}

// Each select must accept the " AND ..." conditions appended to it. Args are appended in the same
// order as the pieces in the text, so placeholders line up with values. Without a daily part the
// hourly-only overload is used.
std::string rollupSource(const RollupPlan& plan, std::string_view daily_select, std::string_view hourly_select,
                         std::string_view rollup_group, std::string_view raw_select, std::string_view raw_cond,
                         Args& args) {
  if (!plan.daily) return rollupSource(plan, hourly_select, rollup_group, raw_select, raw_cond, args);
  std::string sql = "(" + std::string(daily_select) + plan.daily->sql + std::string(rollup_group);
  args.insert(args.end(), plan.daily->args.begin(), plan.daily->args.end());
  for (const WhereClause& w : plan.hourly_pieces) {
    sql += " UNION ALL " + std::string(hourly_select) + w.sql + std::string(rollup_group);
    args.insert(args.end(), w.args.begin(), w.args.end());
  }
  for (const WhereClause& w : plan.raw) {
    sql += " UNION ALL " + std::string(raw_select) + w.sql + std::string(raw_cond);
    args.insert(args.end(), w.args.begin(), w.args.end());
  }
  return sql + ")";
}

std::string rollupSource(const RollupPlan& plan, std::string_view rollup_select, std::string_view rollup_group,
                         std::string_view raw_select, std::string_view raw_cond, Args& args) {
  // The rollup rows come first and the raw slices follow, each piece's args appended right after
  // its text.
  std::string sql = "(" + std::string(rollup_select) + plan.rollup_where.sql + std::string(rollup_group);
  args.insert(args.end(), plan.rollup_where.args.begin(), plan.rollup_where.args.end());
  for (const WhereClause& w : plan.raw) {
    sql += " UNION ALL " + std::string(raw_select) + w.sql + std::string(raw_cond);
    args.insert(args.end(), w.args.begin(), w.args.end());
  }
  return sql + ")";
}

// status_ keeps Begin's result; callers check it before reading.
ReadSnapshot::ReadSnapshot(Conn& conn) : conn_(conn), status_(conn.Begin()) {}

// Rolls back only a transaction that actually began.
ReadSnapshot::~ReadSnapshot() {
  if (status_) base::IgnoreError(conn_.Rollback());  // read only: nothing to keep
}

}  // namespace orvik::storage::sqlite::internal
