// Gateway metadata: the Hub sync cursors and the log-ship checkpoint in the
// single row of gateway_meta, and the trace reads of the Hub upload.
#include <algorithm>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

// At most this many ids are bound per fetch statement.
constexpr size_t kSyncChunk = 500;

// setSyncCursor upserts one cursor column; `column` comes from the fixed
// calls below, never from input.
Status setSyncCursor(sqlite::DB& db, const Context& ctx, std::string_view column, base::Time t,
                     std::string_view msg) {
  std::string sql = "INSERT INTO gateway_meta (id, last_trace_sync_at, last_event_sync_at, last_anomaly_sync_at) "
                    "VALUES (1, ";
  for (std::string_view c : {"last_trace_sync_at", "last_event_sync_at", "last_anomaly_sync_at"}) {
    sql += c == column ? "?" : "''";
    if (c != "last_anomaly_sync_at") sql += ", ";
  }
  sql += ") ON CONFLICT(id) DO UPDATE SET ";
  sql += column;
  sql += " = excluded.";
  sql += column;
  auto st = db.Exec(ctx, sql, {internal::formatTimestamp(t)});
  if (!st) return base::Wrap(st.error(), msg);
  return base::Ok();
}

// keepValidJSON: a stored request or response is JSON, and the upload
// embeds it as a JSON value. A byte cut can leave invalid JSON (or split a
// character), which would make the whole upload batch fail on every retry,
// so a cut payload that is no longer valid JSON travels as a JSON string
// of its (UTF-8-repaired) text instead.
void keepValidJSON(std::string& payload, bool cut, bool& marked) {
  if (!cut || payload.empty() || json::Valid(payload)) return;
  payload = json::QuoteString(base::ToValidUTF8(payload));
  marked = true;
}

}  // namespace

Result<SyncCheckpoints> Store::GetSyncCheckpoints(const Context& ctx) {
  std::string texts[3];
  {
    auto conn = db_->Acquire(ctx);
    if (!conn) return base::Wrap(conn.error(), "get sync checkpoints");
    auto st = conn->Prepare(
        "SELECT last_trace_sync_at, last_event_sync_at, last_anomaly_sync_at FROM gateway_meta WHERE id = 1");
    if (!st) return base::Wrap(st.error(), "get sync checkpoints");
    auto row = st->Step();
    if (!row) return base::Wrap(row.error(), "get sync checkpoints");
    if (!*row) return SyncCheckpoints{};
    for (int i = 0; i < 3; ++i) texts[i] = st->String(i);
  }
  SyncCheckpoints out;
  base::Time* fields[3] = {&out.Trace, &out.Event, &out.Anomaly};
  for (int i = 0; i < 3; ++i) {
    auto t = internal::parseTimestamp(texts[i]);
    if (!t) return t.error();
    *fields[i] = *t;
  }
  return out;
}

Status Store::SetTraceSyncCheckpoint(const Context& ctx, base::Time t) {
  return setSyncCursor(*db_, ctx, "last_trace_sync_at", t, "set trace sync checkpoint");
}
Status Store::SetEventSyncCheckpoint(const Context& ctx, base::Time t) {
  return setSyncCursor(*db_, ctx, "last_event_sync_at", t, "set event sync checkpoint");
}
Status Store::SetAnomalySyncCheckpoint(const Context& ctx, base::Time t) {
  return setSyncCursor(*db_, ctx, "last_anomaly_sync_at", t, "set anomaly sync checkpoint");
}

Result<std::string> Store::GetLogShipCheckpoint(const Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "get log ship checkpoint");
  auto st = conn->Prepare("SELECT last_log_ship_at FROM gateway_meta WHERE id = 1");
  if (!st) return base::Wrap(st.error(), "get log ship checkpoint");
  auto row = st->Step();
  if (!row) return base::Wrap(row.error(), "get log ship checkpoint");
  if (!*row) return std::string();
  return st->String(0);
}

Status Store::SetLogShipCheckpoint(const Context& ctx, const std::string& slot) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "set log ship checkpoint");
  if (auto st = conn->Exec("UPDATE gateway_meta SET last_log_ship_at = ? WHERE id = 1", {slot}); !st) {
    return base::Wrap(st.error(), "set log ship checkpoint");
  }
  if (conn->Changes() == 0) return base::Wrap(kErrGatewayMetaRowNotFound, "set log ship checkpoint");
  return base::Ok();
}

Result<std::vector<TraceSyncSize>> Store::QueryTraceSyncSizes(const Context& ctx, base::Time since, int64_t offset,
                                                              int64_t limit) {
  // CAST AS BLOB makes length() count bytes; the texts themselves are
  // never read into memory.
  std::string sql =
      "SELECT id, timestamp, COALESCE(length(CAST(request AS BLOB)), 0), COALESCE(length(CAST(response AS BLOB)), 0), "
      "COALESCE(length(CAST(error AS BLOB)), 0), COALESCE(length(CAST(metadata AS BLOB)), 0) FROM traces";
  Args args;
  if (!base::IsZero(since)) {
    sql += " WHERE timestamp >= ?";
    args.emplace_back(internal::formatTimestamp(since));
  }
  sql += " ORDER BY timestamp ASC, id ASC";
  if (limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
    if (offset > 0) {
      sql += " OFFSET ?";
      args.emplace_back(offset);
    }
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query trace sync sizes");
  auto st = conn->Prepare(sql);
  if (!st) return base::Wrap(st.error(), "query trace sync sizes");
  st->BindAll(args);
  std::vector<TraceSyncSize> out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return base::Wrap(row.error(), first ? "query trace sync sizes" : "iterate trace sync sizes");
    if (!*row) break;
    first = false;
    out.push_back({.ID = st->String(0),
                   .Timestamp = internal::parseStoredTimestamp(st->Text(1)),
                   .RequestBytes = st->Int64(2),
                   .ResponseBytes = st->Int64(3),
                   .ErrorBytes = st->Int64(4),
                   .MetadataBytes = st->Int64(5)});
  }
  return out;
}

Result<std::vector<TraceRecord>> Store::QueryTracesForSyncByIDs(const Context& ctx,
                                                                const std::vector<std::string>& ids,
                                                                int64_t payload_cap, int64_t error_cap) {
  std::vector<TraceRecord> out;
  if (ids.empty()) return out;
  payload_cap = std::max<int64_t>(payload_cap, 0);
  error_cap = std::max<int64_t>(error_cap, 0);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query traces for sync");
  // substr on a BLOB counts bytes; the cast back to TEXT keeps the reader's
  // types. Columns 20-22 say whether each text was cut.
  constexpr std::string_view kSelect =
      "SELECT id, trace_id, span_id, parent_span_id, operation, upstream, name, "
      "CASE WHEN length(CAST(request AS BLOB)) > ?1 THEN CAST(substr(CAST(request AS BLOB), 1, ?1) AS TEXT) "
      "ELSE request END, "
      "CASE WHEN length(CAST(response AS BLOB)) > ?1 THEN CAST(substr(CAST(response AS BLOB), 1, ?1) AS TEXT) "
      "ELSE response END, "
      "status, "
      "CASE WHEN length(CAST(error AS BLOB)) > ?2 THEN CAST(substr(CAST(error AS BLOB), 1, ?2) AS TEXT) "
      "ELSE error END, "
      "duration_ns, timestamp, metadata, COALESCE(workspace_id, ''), COALESCE(gateway_id, ''), COALESCE(model, ''), "
      "COALESCE(input_tokens, 0), COALESCE(output_tokens, 0), COALESCE(total_tokens, 0), "
      "COALESCE(length(CAST(request AS BLOB)) > ?1, 0), COALESCE(length(CAST(response AS BLOB)) > ?1, 0), "
      "COALESCE(length(CAST(error AS BLOB)) > ?2, 0) "
      "FROM traces WHERE id IN (";
  for (size_t start = 0; start < ids.size(); start += kSyncChunk) {
    size_t n = std::min(kSyncChunk, ids.size() - start);
    std::string sql(kSelect);
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    Args args{payload_cap, error_cap};
    for (size_t i = 0; i < n; ++i) args.emplace_back(ids[start + i]);
    auto st = conn->Prepare(sql);
    if (!st) return base::Wrap(st.error(), "query traces for sync");
    st->BindAll(args);
    bool first = true;
    while (true) {
      auto row = st->Step();
      if (!row) return base::Wrap(row.error(), first ? "query traces for sync" : "scan traces for sync");
      if (!*row) break;
      first = false;
      TraceRecord r = internal::readTraceRow(*st);
      bool marked = false;
      keepValidJSON(r.Request, st->Int64(20) != 0, marked);
      keepValidJSON(r.Response, st->Int64(21) != 0, marked);
      if (st->Int64(22) != 0) r.Error = base::ToValidUTF8(r.Error);
      if (marked || st->Int64(20) != 0 || st->Int64(21) != 0 || st->Int64(22) != 0) {
        r.Metadata["sync.truncated"] = "true";
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace orvik::storage::sqlite
