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

// dropSplitTail removes a character that a byte cut split at the end of
// s, so it is dropped rather than repaired into a longer U+FFFD.
std::string_view dropSplitTail(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return s;
  auto lead = static_cast<unsigned char>(s[i - 1]);
  size_t want = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (want > 1 && s.size() - (i - 1) < want) return s.substr(0, i - 1);
  return s;
}

// fitCutPayload: a stored request or response is JSON, and the upload
// embeds it as a JSON value. A byte cut can leave invalid JSON (or split a
// character), which would make the whole upload batch fail on every retry,
// so a cut payload that is no longer valid JSON travels as a JSON string of
// its (UTF-8-repaired) text instead. The upload budget is planned from the
// caps, so that string is cut until its quoted form fits the cap too; when
// not even one character fits, the payload goes out absent.
void fitCutPayload(std::string& payload, int64_t cap) {
  if (payload.empty() || json::Valid(payload)) return;
  const std::string text = base::ToValidUTF8(dropSplitTail(payload));
  auto quoted_size = [&](size_t k) { return json::QuoteString(base::TruncateUTF8(text, k)).size(); };
  // Every byte of text takes at least one byte quoted, plus the two quotes.
  size_t lo = 0, hi = cap > 2 ? std::min(text.size(), static_cast<size_t>(cap - 2)) : 0;
  while (lo < hi) {  // the longest prefix whose quoted form fits
    size_t mid = lo + (hi - lo + 1) / 2;
    if (quoted_size(mid) <= static_cast<size_t>(cap)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string_view prefix = base::TruncateUTF8(text, lo);
  payload = prefix.empty() ? std::string() : json::QuoteString(prefix);
}

// fitCutError: a cut error text is made valid UTF-8 (the upload is JSON)
// without growing past its cap.
void fitCutError(std::string& error, int64_t cap) {
  std::string repaired = base::ToValidUTF8(dropSplitTail(error));
  error = std::string(base::TruncateUTF8(repaired, static_cast<size_t>(cap)));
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
      "COALESCE(length(CAST(error AS BLOB)), 0), COALESCE(length(CAST(metadata AS BLOB)), 0) FROM traces "
      "WHERE id NOT IN (SELECT id FROM local_only_rows WHERE kind = 'trace')";
  Args args;
  if (!base::IsZero(since)) {
    sql += " AND timestamp >= ?";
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
      "FROM traces WHERE id NOT IN (SELECT id FROM local_only_rows WHERE kind = 'trace') AND id IN (";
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
      bool request_cut = st->Int64(20) != 0, response_cut = st->Int64(21) != 0, error_cut = st->Int64(22) != 0;
      if (request_cut) fitCutPayload(r.Request, payload_cap);
      if (response_cut) fitCutPayload(r.Response, payload_cap);
      if (error_cut) fitCutError(r.Error, error_cap);
      if (request_cut || response_cut || error_cut) r.Metadata["sync.truncated"] = "true";
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace orvik::storage::sqlite
