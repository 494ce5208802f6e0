// Hourly rollups of the traces table for the statistics.
//
// Six narrow tables (trace_rollup_ops, _tools, _gateways, _clients,
// _models, _tool_clients) hold per-hour counts, sums and extremes, kept by
// triggers on traces in the writer's own transaction. A statistic whose
// filter the rollups can answer reads whole hours from them and only the
// partial hours at the ends of its time range from traces, in one
// statement under one read snapshot, so its result equals the plain query
// over traces.
//
// Deleted or changed rows mark their hour dirty (trace_rollup_dirty);
// dirty hours are read from traces until `rebuildDirtyRollups` recomputes
// them. A row whose timestamp is not in the store's fixed form cannot be
// placed in an hour: it marks hour -1, and the statistics then read traces
// only, as before the rollups existed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "src/storage/query_opts.h"
#include "src/storage/sqlite/db.h"
#include "src/storage/sqlite/internal/filters.h"

namespace orvik::storage::sqlite::internal {

// expandRollupMacros replaces @BUCKETABLE_NEW@, @BUCKETABLE_OLD@,
// @HOUR_NEW@ and @HOUR_OLD@ in a migration script with the SQL that tests
// a row's timestamp and computes its hour.
std::string expandRollupMacros(std::string_view script);

// kRollupBackfillPending in trace_rollup_dirty says that the rows stored
// before the rollups (or one of their tables) existed are not rolled up
// yet: the statistics read traces only meanwhile.
inline constexpr int64_t kRollupBackfillPending = -2;

// markRollupBackfill sets that mark when traces has rows. Migrations call
// it instead of rolling up the table under their lock.
base::Status markRollupBackfill(Conn& conn);

// resolveRollupBackfill turns the mark into dirty marks for every hour
// that has rows (and hour -1 for unplaceable ones): the table is read in a
// read transaction, the marks written in a short write transaction of its
// own. False when there was no mark. Not inside a transaction.
base::Result<bool> resolveRollupBackfill(Conn& conn);

// rebuildDirtyRollups recomputes dirty hours from traces, oldest first,
// until about row_budget rows were read, and clears their marks; hour -1
// is cleared once every hour is clean and no unplaceable row is left.
// True while dirty hours are left. Meant to run inside the caller's write
// transaction.
base::Result<bool> rebuildDirtyRollups(Conn& conn, int64_t row_budget);

// RollupFilters are the filters besides the time range that a statistic's
// rollup tables can apply.
struct RollupFilters {
  bool upstream = false;
  bool client_id = false;
};

// RollupPlan says how a statistic reads: `use` false means traces only.
// Otherwise the rollup rows are those of `rollup_where` (after "WHERE 1=1")
// and the rows of traces are those of each entry of `raw` (each a complete
// filter for traces, after "WHERE 1=1").
//
// For the tables that also keep whole days, `daily` (when set) selects the
// days to read from the daily table and `hourly_pieces` the hours of the
// range outside them; without `daily` they read `rollup_where` as the
// others do.
struct RollupPlan {
  bool use = false;
  WhereClause rollup_where;
  std::vector<WhereClause> raw;
  std::optional<WhereClause> daily;
  std::vector<WhereClause> hourly_pieces;
};

// planRollup decides for opts. It reads the dirty hours, so it must run in
// the same read transaction as the statement it plans.
base::Result<RollupPlan> planRollup(Conn& conn, const TraceQueryOpts& opts, RollupFilters allowed);

// rollupSource is "(<rollup_select><rollup_where><rollup_group> UNION ALL
// <raw_select><raw filter><raw_cond> ...)": the rollup rows (usually added
// up per key by rollup_group) and the raw rows in the same shape, as a
// subquery; its arguments are appended to args. rollup_select and
// raw_select end in "WHERE 1=1"; raw_cond holds extra " AND ..."
// conditions that only the raw rows need.
std::string rollupSource(const RollupPlan& plan, std::string_view rollup_select, std::string_view rollup_group,
                         std::string_view raw_select, std::string_view raw_cond, Args& args);

// The same for a table that also keeps days: daily_select and
// hourly_select name the daily and the hourly table.
std::string rollupSource(const RollupPlan& plan, std::string_view daily_select, std::string_view hourly_select,
                         std::string_view rollup_group, std::string_view raw_select, std::string_view raw_cond,
                         Args& args);

// ReadSnapshot holds one read transaction for its lifetime, so that the
// dirty hours read by planRollup and the statement agree.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Conn& conn);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  const base::Status& status() const { return status_; }

 private:
  Conn& conn_;
  base::Status status_;
};

}  // namespace orvik::storage::sqlite::internal
