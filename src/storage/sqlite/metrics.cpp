// Metric points.
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {

// Encodes the labels and the timestamp before taking a pooled connection, and then binds the four
// values by position to a single INSERT.
Status Store::StoreMetric(const Context& ctx, const MetricPoint& p) {
  std::string labels = internal::encodeStringMap(p.Labels);
  std::string timestamp = internal::formatTimestamp(p.Timestamp);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "insert metric");
  auto st = conn->Prepare("INSERT INTO metrics (name, value, labels, timestamp) VALUES (?, ?, ?, ?)");
  if (!st) return base::Wrap(st.error(), "insert metric");
  st->Bind(1, std::string_view(p.Name));
  st->Bind(2, p.Value);
  st->Bind(3, std::string_view(labels));
  st->Bind(4, std::string_view(timestamp));
  if (auto s = st->Run(); !s) return base::Wrap(s.error(), "insert metric");
  return base::Ok();
}

// Builds one SELECT from the options that are set: an empty Name and a zero Since or Until add no
// condition, and "WHERE 1=1" lets each condition join with AND.
Result<std::vector<MetricPoint>> Store::QueryMetrics(const Context& ctx, const MetricQueryOpts& opts) {
  std::string sql = "SELECT name, value, labels, timestamp FROM metrics WHERE 1=1";
  Args args;
  if (!opts.Name.empty()) {
    sql += " AND name = ?";
    args.emplace_back(opts.Name);
  }
  if (!base::IsZero(opts.Since)) {
    sql += " AND timestamp >= ?";
    args.emplace_back(internal::formatTimestamp(opts.Since));
  }
  if (!base::IsZero(opts.Until)) {
    sql += " AND timestamp <= ?";
    args.emplace_back(internal::formatTimestamp(opts.Until));
  }
  // Newest first; the id breaks ties between equal timestamps, so the order, and with it every
  // page, is the same on each run.
  sql += " ORDER BY timestamp DESC, id DESC";
  // Labels are tested on the rows read, so with label pairs the page is cut
  // here rather than in SQL: a page then holds only points that pass every
  // condition.
  const bool filter_labels = !opts.Labels.empty();
  if (!filter_labels) {
    if (opts.Limit > 0) {
      sql += " LIMIT ?";
      args.emplace_back(opts.Limit);
    } else if (opts.Offset > 0) {
      // SQLite accepts OFFSET only after a LIMIT, and LIMIT -1 means no limit, so an offset
      // without a limit still works.
      sql += " LIMIT -1";
    }
    if (opts.Offset > 0) {
      sql += " OFFSET ?";
      args.emplace_back(opts.Offset);
    }
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query metrics");
  std::vector<MetricPoint> out;
  // Counts the label-matching rows passed over so far, to apply Offset by hand when labels are
  // filtered.
  int64_t skipped = 0;
  auto st = internal::forEachRow(*conn, sql, args, "query metrics", [&](const Stmt& row) -> Status {
    MetricPoint p;
    p.Name = row.String(0);
    p.Value = row.Double(1);
    p.Labels = internal::decodeStringMap(row.Text(2));
    p.Timestamp = internal::parseStoredTimestamp(row.Text(3));
    if (filter_labels) {
      for (const auto& [k, v] : opts.Labels) {
        auto it = p.Labels.find(k);
        // A label missing from the row compares as the empty string, so a wanted pair with an
        // empty value also matches rows that lack the key.
        const std::string have = it == p.Labels.end() ? "" : it->second;
        if (have != v) return base::Ok();
      }
      // Example: with Offset 2 and Limit 3, the first two matching rows are skipped, the next
      // three are kept, and the fifth match returns EOF to end the read.
      if (skipped < opts.Offset) {
        ++skipped;
        return base::Ok();
      }
    }
    out.push_back(std::move(p));
    if (filter_labels && opts.Limit > 0 && static_cast<int64_t>(out.size()) >= opts.Limit) {
      return base::Error(base::kErrEOF);  // page full: stop reading
    }
    return base::Ok();
  });
  // kErrEOF only signals a full page and is not reported; any other error from the read is
  // returned.
  if (!st && !base::Is(st.error(), base::kErrEOF)) return st.error();
  return out;
}

}  // namespace orvik::storage::sqlite
