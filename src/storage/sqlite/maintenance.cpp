// Whole-store totals, age-based clean-up, compaction and deletion by id.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/rollups.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

Result<int64_t> countRows(Conn& conn, const char* table, const char* msg) {
  return internal::queryInt64(conn, std::string("SELECT COUNT(*) FROM ") + table, {}, msg);
}

// firstParseableTimestamp walks the timestamp index from one end and takes
// the first text that parses. A single malformed text (which sorts at an
// end: letters come after digits) must not hide the real oldest or newest
// trace.
Result<base::Time> firstParseableTimestamp(Conn& conn, bool newest) {
  base::Time found = base::kZeroTime;
  auto st = internal::forEachRow(
      conn, newest ? "SELECT timestamp FROM traces ORDER BY timestamp DESC" : "SELECT timestamp FROM traces ORDER BY timestamp ASC",
      {}, "get trace timestamps", [&](const Stmt& row) -> Status {
        auto t = internal::parseTimestamp(row.Text(0));
        if (t && !base::IsZero(*t)) {
          found = *t;
          return base::Error(base::kErrEOF);  // stop the walk
        }
        return base::Ok();
      });
  if (!st && !base::Is(st.error(), base::kErrEOF)) return st.error();
  return found;
}

// rollUpBatch rebuilds some dirty hours in one write transaction: true
// while more are left.
Result<bool> rollUpBatch(Conn& conn, int64_t rows) {
  if (auto st = conn.BeginImmediate(); !st) return st.error();
  auto more = internal::rebuildDirtyRollups(conn, rows);
  if (!more) {
    base::IgnoreError(conn.Rollback());  // the rebuild's error is what the caller needs
    return more.error();
  }
  if (auto st = conn.Commit(); !st) {
    base::IgnoreError(conn.Rollback());  // SQLite may keep the transaction open after a failed COMMIT
    return st.error();
  }
  return *more;
}

// rebuildRollups recomputes the rollup hours that deletes left dirty, in
// short transactions, for about a second; the store's back-fill thread
// does what is left. Until then the statistics read those hours from
// traces, so a failure costs speed only.
void rebuildRollups(Conn& conn, int64_t rows) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    const auto start = std::chrono::steady_clock::now();
    auto more = rollUpBatch(conn, rows);
    if (!more || !*more) return;
    // Writers that queued behind the batch get their turn.
    std::this_thread::sleep_for(std::chrono::steady_clock::now() - start);
  }
}

Result<int64_t> deleteIDs(Conn& conn, const char* table, const std::vector<std::string>& ids) {
  // Bounded chunks keep each statement under SQLite's limit on bound values.
  constexpr size_t kChunk = 500;
  int64_t total = 0;
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    size_t end = std::min(ids.size(), start + kChunk);
    std::string sql = std::string("DELETE FROM ") + table + " WHERE id IN (";
    Args args;
    for (size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    sql += ")";
    if (auto st = conn.Exec(sql, args); !st) return st.error();
    total += conn.Changes();
  }
  return total;
}

}  // namespace

Result<Stats> Store::GetStats(const Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "count traces");
  Stats s;
  auto traces = countRows(*conn, "traces", "count traces");
  if (!traces) return traces.error();
  s.TraceCount = *traces;
  auto audits = countRows(*conn, "audit_events", "count audit events");
  if (!audits) return audits.error();
  s.AuditEventCount = *audits;
  auto metrics = countRows(*conn, "metrics", "count metrics");
  if (!metrics) return metrics.error();
  s.MetricPointCount = *metrics;
  auto oldest = firstParseableTimestamp(*conn, false);
  if (!oldest) return oldest.error();
  auto newest = firstParseableTimestamp(*conn, true);
  if (!newest) return newest.error();
  s.OldestTrace = *oldest;
  s.NewestTrace = *newest;
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) == 0) s.DatabaseSize = static_cast<int64_t>(sb.st_size);
  return s;
}

Status Store::Retention(const Context& ctx, base::Duration age) {
  std::string cutoff = internal::formatTimestamp(now_() - age);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "delete old traces");
  const std::pair<const char*, const char*> steps[] = {
      {"DELETE FROM traces WHERE timestamp < ?", "delete old traces"},
      {"DELETE FROM audit_events WHERE timestamp < ?", "delete old audit events"},
      {"DELETE FROM metrics WHERE timestamp < ?", "delete old metrics"},
  };
  for (const auto& [sql, msg] : steps) {
    if (auto st = conn->Exec(sql, {cutoff}); !st) return base::Wrap(st.error(), msg);
  }
  rebuildRollups(*conn, rollup_batch_rows_);
  base::IgnoreError(conn->ExecScript("VACUUM"));  // compaction is a bonus; the rows are gone either way
  return base::Ok();
}

Result<bool> Store::RollUpBatch(const Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "roll up traces");
  auto resolved = internal::resolveRollupBackfill(*conn);
  if (!resolved) return base::Wrap(resolved.error(), "roll up traces");
  if (*resolved) return true;
  auto more = rollUpBatch(*conn, rollup_batch_rows_);
  if (!more) return base::Wrap(more.error(), "roll up traces");
  return *more;
}

void Store::StartRollupBackfill() {
  if (backfill_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  stop_backfill_ = cancel;
  backfill_ = std::thread([this, ctx = ctx] {
    while (!ctx.Done()) {
      const auto start = std::chrono::steady_clock::now();
      auto more = RollUpBatch(ctx);
      if (more && *more) {
        // As long again as the batch held the lock, so writers that
        // queued behind it get their turn.
        const auto took = std::chrono::steady_clock::now() - start;
        ctx.WaitFor(std::max<std::chrono::nanoseconds>(took, std::chrono::milliseconds(2)));
      } else {
        ctx.WaitFor(std::chrono::minutes(5));  // a failure or nothing to do: look again later
      }
    }
  });
}

Status Store::Vacuum(const Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return conn.error();
  return conn->ExecScript("VACUUM");
}

Result<int64_t> Store::DeleteByIDs(const Context& ctx, const std::vector<std::string>& trace_ids,
                                   const std::vector<std::string>& audit_ids) {
  if (trace_ids.empty() && audit_ids.empty()) return int64_t{0};
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), trace_ids.empty() ? "delete audit events" : "delete traces");
  int64_t total = 0;
  if (!trace_ids.empty()) {
    auto n = deleteIDs(*conn, "traces", trace_ids);
    if (!n) return base::Wrap(n.error(), "delete traces");
    total += *n;
    rebuildRollups(*conn, rollup_batch_rows_);
  }
  if (!audit_ids.empty()) {
    auto n = deleteIDs(*conn, "audit_events", audit_ids);
    if (!n) return base::Wrap(n.error(), "delete audit events");
    total += *n;
  }
  return total;
}

Status Store::MarkLocalOnly(const Context& ctx, const std::vector<std::string>& trace_ids,
                            const std::vector<std::string>& audit_ids) {
  if (trace_ids.empty() && audit_ids.empty()) return base::Ok();
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "mark local-only rows");
  auto insert = [&](const char* kind, const std::vector<std::string>& ids) -> Status {
    for (const std::string& id : ids) {
      if (auto st = conn->Exec("INSERT OR IGNORE INTO local_only_rows (kind, id) VALUES (?, ?)",
                               {std::string(kind), id});
          !st) {
        return base::Wrap(st.error(), "mark local-only rows");
      }
    }
    return base::Ok();
  };
  if (auto st = insert("trace", trace_ids); !st) return st;
  return insert("audit", audit_ids);
}

}  // namespace orvik::storage::sqlite
