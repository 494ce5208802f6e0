// Trace storage and trace queries.
#include "lib/base/crypto.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"
#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/write_queue.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {

namespace internal {

std::string encodeStringMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "null";
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Write(o, {.sort_keys = true, .escape_html = true});
}

// Never fails. Empty text, `{}`, null, text that does not parse and JSON that is not an object all
// give an empty map. Members whose value is not a string are dropped, so `{"a":1,"b":"x"}` yields
// only b.
std::map<std::string, std::string> decodeStringMap(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty() || text == "{}" || text == "null") return out;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return out;
  for (const auto& m : v->AsObject()) {
    if (m.value.IsString()) out[m.name] = m.value.AsString();
  }
  return out;
}

// Reads a whole record from the current row of a statement that selects the full column list in
// the order readTraceRowInto expects.
TraceRecord readTraceRow(const Stmt& st) {
  TraceRecord r;
  readTraceRowInto(st, r);
  return r;
}

// Columns are read by position, so the SELECT behind `st` must list them in exactly this order (0
// to 19). ServerIdentityID is never assigned here, so a reused record keeps whatever it held
// before. Metadata goes through decodeStringMap and the timestamp through parseStoredTimestamp, so
// bad text in either gives an empty map or that parser's result rather than an error.
void readTraceRowInto(const Stmt& st, TraceRecord& r) {
  r.ID = st.String(0);
  r.TraceID = st.String(1);
  r.SpanID = st.String(2);
  r.ParentSpanID = st.String(3);
  r.Operation = st.String(4);
  r.Upstream = st.String(5);
  r.Name = st.String(6);
  r.Request = st.String(7);
  r.Response = st.String(8);
  r.Status = st.String(9);
  r.Error = st.String(10);
  r.Duration = base::Duration(st.Int64(11));
  r.Timestamp = parseStoredTimestamp(st.Text(12));
  r.Metadata = decodeStringMap(st.Text(13));
  r.WorkspaceID = st.String(14);
  r.GatewayID = st.String(15);
  r.Model = st.String(16);
  r.InputTokens = st.Int64(17);
  r.OutputTokens = st.Int64(18);
  r.TotalTokens = st.Int64(19);
}

namespace {

// storedTime reads the store's own timestamp form
// ("2026-01-02T03:04:05.000000000Z") without the general parser, which a
// large export would otherwise run once per row; any other text, and a
// date or time out of range, goes to parseStoredTimestamp.
base::Time storedTime(std::string_view s) {
  // Each `0` in the shape marks a digit; every other character is a separator that must match
  // exactly and that moves parsing on to the next field.
  static constexpr std::string_view kShape = "0000-00-00T00:00:00.000000000Z";
  auto slow = [&] { return parseStoredTimestamp(s); };
  // Any other length, such as a shorter fraction or a `+01:00` offset, cannot match the fixed
  // shape.
  if (s.size() != kShape.size()) return slow();
  // The closing `Z` also advances `field`, to 7, but no digit follows it, so nothing is ever
  // written past v[6].
  int64_t v[7] = {};  // year, month, day, hour, minute, second, nanos
  int field = 0;
  // Example: "2024-02-29T23:59:59.999999999Z" fills v with {2024, 2, 29, 23, 59, 59, 999999999}. A
  // lowercase `t` or a space instead of `T` sends the text to the slow path.
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == '0') {
      if (s[i] < '0' || s[i] > '9') return slow();
      v[field] = v[field] * 10 + (s[i] - '0');
    } else if (s[i] != kShape[i]) {
      return slow();
    } else {
      ++field;
    }
  }
  const int64_t y = v[0], m = v[1], d = v[2];
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule. 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 fails the day
  // check below and goes to the slow path.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Years the time type holds whole; the ends of its range take the slow way.
  if (y < 1700 || y > 2261 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap) || v[3] > 23 ||
      v[4] > 59 || v[5] > 59) {
    // Out-of-range fields such as hour 24, minute or second 60, month 13 or April 31 are never
    // normalized here. The general parser decides what they become, so both readers agree.
    return slow();
  }
  // Nanoseconds need no range check: nine digits can hold at most 999999999.
  return base::FromCivil(base::Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                     static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]), v[6]});
}

}  // namespace

// Positional like readTraceRowInto, but over the shorter export column list: id, trace id,
// operation, upstream, name, status, duration, timestamp and, with with_metadata, metadata at
// column 8.
void readTraceExportRowInto(const Stmt& st, TraceRecord& r, bool with_metadata) {
  // A record handed back for reuse keeps its buffers (assign() and clear()
  // keep the room), and only what this read fills is left non-empty.
  for (std::string* s : {&r.SpanID, &r.ParentSpanID, &r.WorkspaceID, &r.GatewayID, &r.ServerIdentityID, &r.Request,
                         &r.Response, &r.Model, &r.Error}) {
    s->clear();
  }
  r.InputTokens = r.OutputTokens = r.TotalTokens = 0;
  if (!with_metadata) r.Metadata.clear();
  // Copies the column's bytes into the existing string, reusing its capacity rather than
  // allocating a new string for each row.
  auto text = [&](int col, std::string& out) {
    std::string_view v = st.Text(col);
    out.assign(v.data(), v.size());
  };
  text(0, r.ID);
  text(1, r.TraceID);
  text(2, r.Operation);
  text(3, r.Upstream);
  text(4, r.Name);
  text(5, r.Status);
  r.Duration = base::Duration(st.Int64(6));
  // storedTime instead of parseStoredTimestamp. The test DownloadReadsEveryStoredTimeAsTheListDoes
  // checks that both give the same time for every text.
  r.Timestamp = storedTime(st.Text(7));
  // Decoding replaces the whole map, so a reused record's old metadata cannot survive. Without
  // metadata the map was already cleared above.
  if (with_metadata) r.Metadata = decodeStringMap(st.Text(8));
}

}  // namespace internal

namespace {


// An empty string is stored as SQL NULL. Reading NULL back as text gives an empty string, so the
// round trip still compares equal, but SQL comparisons such as `IN (...)` never match these rows.
void bindTextOrNull(Stmt& st, int i, const std::string& v) {
  if (v.empty()) {
    st.BindNull(i);
  } else {
    st.Bind(i, std::string_view(v));
  }
}

// Zero counts are stored as NULL, the same way bindTextOrNull treats empty text.
void bindCountOrNull(Stmt& st, int i, int64_t v) {
  if (v == 0) {
    st.BindNull(i);
  } else {
    st.Bind(i, v);
  }
}

// Runs a query expected to select at most one full trace row and reads only the first row. No row
// gives an empty optional. Failures while acquiring, preparing or stepping are returned as errors.
Result<std::optional<TraceRecord>> getOne(sqlite::DB& db, const Context& ctx, const std::string& sql,
                                          const Args& args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return conn.error();
  auto st = conn->Prepare(sql);
  if (!st) return st.error();
  st->BindAll(args);
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<TraceRecord>();
  return std::optional<TraceRecord>(internal::readTraceRow(*st));
}

}  // namespace

namespace internal {

// Takes the record by reference because a missing id is generated here and written back, so
// callers can see it afterwards. Columns 1 to 14 are always bound as text, even when empty; only
// the optional columns from 15 on may become NULL.
Status insertTrace(Conn& conn, TraceRecord& r) {
  if (r.ID.empty()) r.ID = base::NewUUID();
  std::string metadata = internal::encodeStringMap(r.Metadata);
  // The timestamp is stored as text in the store's fixed nanosecond form, which storedTime's fast
  // path expects.
  std::string timestamp = internal::formatTimestamp(r.Timestamp);
  auto st = conn.Prepare(
      "INSERT INTO traces (id, trace_id, span_id, parent_span_id, operation, upstream, name, request, response, "
      "status, error, duration_ns, timestamp, metadata, workspace_id, gateway_id, model, input_tokens, "
      "output_tokens, total_tokens, client_id, client_type, client_version) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return st.error();
  st->Bind(1, std::string_view(r.ID));
  st->Bind(2, std::string_view(r.TraceID));
  st->Bind(3, std::string_view(r.SpanID));
  st->Bind(4, std::string_view(r.ParentSpanID));
  st->Bind(5, std::string_view(r.Operation));
  st->Bind(6, std::string_view(r.Upstream));
  st->Bind(7, std::string_view(r.Name));
  st->Bind(8, std::string_view(r.Request));
  st->Bind(9, std::string_view(r.Response));
  st->Bind(10, std::string_view(r.Status));
  st->Bind(11, std::string_view(r.Error));
  st->Bind(12, static_cast<int64_t>(r.Duration.count()));
  st->Bind(13, std::string_view(timestamp));
  st->Bind(14, std::string_view(metadata));
  bindTextOrNull(*st, 15, r.WorkspaceID);
  bindTextOrNull(*st, 16, r.GatewayID);
  bindTextOrNull(*st, 17, r.Model);
  bindCountOrNull(*st, 18, r.InputTokens);
  bindCountOrNull(*st, 19, r.OutputTokens);
  bindCountOrNull(*st, 20, r.TotalTokens);
  // The agent columns hold what the metadata holds: absent stays NULL.
  int col = 21;
  // Binds columns 21, 22 and 23 in this key order. A key missing from the metadata becomes NULL,
  // not an empty string.
  for (const char* key : {"client.id", "client.type", "client.version"}) {
    if (auto it = r.Metadata.find(key); it != r.Metadata.end()) {
      st->Bind(col, std::string_view(it->second));
    } else {
      st->BindNull(col);
    }
    ++col;
  }
  // A second insert with an existing id fails here with a UNIQUE constraint error, and the first
  // row stays unchanged.
  return st->Run();
}

// An empty vector returns success without taking a connection. On failure the whole batch is
// rolled back, but ids generated for records before the failing one stay written into those
// records.
Status insertTraces(DB& db, const Context& ctx, std::vector<TraceRecord>& records) {
  if (records.empty()) return base::Ok();
  auto conn = db.Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "insert traces");
  // A single record needs no explicit transaction: the insert statement commits on its own.
  if (records.size() == 1) {
    if (auto s = insertTrace(*conn, records[0]); !s) return base::Wrap(s.error(), "insert trace");
    return base::Ok();
  }
  // One transaction (one commit, one sync of the log) for the whole batch;
  // the write lock is taken up front so that the batch never has to give
  // way half done to another process's writer.
  if (auto s = conn->BeginImmediate(); !s) return base::Wrap(s.error(), "insert traces: begin");
  for (auto& r : records) {
    if (auto s = insertTrace(*conn, r); !s) {
      base::IgnoreError(conn->Rollback());  // the insert's error is the one to report
      return base::Wrap(s.error(), "insert traces");
    }
  }
  if (auto s = conn->Commit(); !s) {
    base::IgnoreError(conn->Rollback());
    return base::Wrap(s.error(), "insert traces: commit");
  }
  return base::Ok();
}

}  // namespace internal

// Generates the id before the write is queued, so the caller can read it either way. When the
// queue accepts the record, success means only that it was queued, not that it was written.
Status Store::StoreTrace(const Context& ctx, TraceRecord& r) {
  if (r.ID.empty()) r.ID = base::NewUUID();
  if (write_queue_) {
    // The record (its request and response may be large) is handed over,
    // not copied: callers read only the id afterwards.
    std::string id = r.ID;
    // Only if EnqueueTrace returns true is the record reset to hold just its id. Otherwise the
    // code falls through to a direct insert on a pooled connection.
    if (write_queue_->EnqueueTrace(std::move(r))) {
      r = TraceRecord{};
      r.ID = std::move(id);
      return base::Ok();
    }
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "insert trace");
  if (auto s = internal::insertTrace(*conn, r); !s) return base::Wrap(s.error(), "insert trace");
  return base::Ok();
}

Status Store::StoreTraces(const Context& ctx, std::vector<TraceRecord>& records) {
  return internal::insertTraces(*db_, ctx, records);
}

// Filters by id only, with no workspace check. GetTraceForWorkspaces is the scoped variant.
Result<std::optional<TraceRecord>> Store::GetTrace(const Context& ctx, const std::string& id) {
  return getOne(*db_, ctx, std::string("SELECT ").append(internal::kTraceColumns).append(" FROM traces WHERE id = ?"),
                {id});
}

// Returns an empty result without querying when no workspaces are allowed. A trace whose workspace
// was stored as NULL matches no list, not even one containing "".
Result<std::optional<TraceRecord>> Store::GetTraceForWorkspaces(const Context& ctx, const std::string& id,
                                                                const std::vector<std::string>& workspace_ids) {
  if (workspace_ids.empty()) return std::optional<TraceRecord>();
  std::string sql = std::string("SELECT ").append(internal::kTraceColumns).append(" FROM traces WHERE id = ?");
  Args args{id};
  sql += " AND workspace_id IN (";
  // Adds one placeholder per workspace. For {"ws2","ws1"} this gives `IN (?,?)` with args {id,
  // "ws2", "ws1"}.
  for (size_t i = 0; i < workspace_ids.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(workspace_ids[i]);
  }
  sql += ")";
  return getOne(*db_, ctx, sql, args);
}

Result<std::vector<TraceRecord>> Store::QueryTraces(const Context& ctx, const TraceQueryOpts& opts) {
  std::vector<TraceRecord> out;
  if (auto st = QueryTracesInto(ctx, opts, out); !st) return st.error();
  return out;
}

// Checks the keyset cursor before anything else, so a bad cursor fails before a connection is
// taken. Fills `out` in place, reusing records it already holds, and on success trims it to
// exactly the rows read.
Status Store::QueryTracesInto(const Context& ctx, const TraceQueryOpts& opts, std::vector<TraceRecord>& out) {
  if (auto st = ValidateKeyset(opts.AfterTimestamp, opts.AfterID, opts.SortBy); !st) return st.error();
  internal::ListQuery q;
  q.table = "traces";
  // ExportColumnsOnly takes precedence over SkipPayloads. The row reader chosen below must match
  // the column list chosen here.
  if (opts.ExportColumnsOnly) {
    q.columns = opts.ExportMetadata ? internal::kTraceExportColumnsWithMetadata : internal::kTraceExportColumns;
  } else {
    q.columns = opts.SkipPayloads ? internal::kTraceColumnsNoPayloads : internal::kTraceColumns;
  }
  q.where = internal::buildTraceWhereClause(opts);
  q.sort_column = internal::traceSortColumn(opts.SortBy);
  q.ascending = internal::isAscending(opts.SortDir);
  q.after_timestamp = opts.AfterTimestamp;
  q.after_id = opts.AfterID;
  q.limit = opts.Limit;
  q.offset = opts.Offset;
  // Ids and trace ids pick a handful of rows through their own index.
  const bool workspace_nothing = opts.WorkspaceIDs && opts.WorkspaceIDs->empty();
  // Windowing is offered only for broad filters. For example, a bare status filter is windowable,
  // but adding a trace id turns it off. An empty workspace list is excluded because it matches
  // nothing.
  q.windowable = opts.IDs.empty() && opts.TraceID.empty() && !workspace_nothing &&
                 ((opts.WorkspaceIDs && !opts.WorkspaceIDs->empty()) || !opts.WorkspaceID.empty() ||
                  !opts.GatewayID.empty() || !opts.Upstream.empty() || !opts.Operation.empty() ||
                  !opts.Status.empty() || !opts.Name.empty());
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query traces");
  // Rows are read in place: into the records out already holds (only the
  // export's narrow read overwrites every field it keeps), then into room
  // made once.
  if (!opts.ExportColumnsOnly) out.clear();
  // A Limit of zero or less reserves nothing. A large limit is capped at kReserveRows, so the
  // reservation is never larger than that.
  if (opts.Limit > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(opts.Limit, internal::kReserveRows)));
  size_t n = 0;
  // The last callback sets n back to 0. If runListQuery calls it to read over, later rows
  // overwrite from the first record instead of appending after the stale ones.
  auto st = internal::runListQuery(
      *conn, q, list_window_, "query traces",
      [&](const Stmt& row) {
        TraceRecord& r = n < out.size() ? out[n] : out.emplace_back();
        ++n;
        if (opts.ExportColumnsOnly) {
          internal::readTraceExportRowInto(row, r, opts.ExportMetadata);
        } else {
          internal::readTraceRowInto(row, r);
        }
        return base::Status(base::Ok());
      },
      [&] { n = 0; });
  if (!st) return st.error();
  // Drops records left over from an earlier page. For example, if out held 1000 records and this
  // page read 300, it ends at 300.
  out.resize(n);
  return base::Ok();
}

// Uses only the filter part of the options: limit, offset, sort and cursor are ignored, and the
// keyset is not validated.
Result<int64_t> Store::CountTraces(const Context& ctx, const TraceQueryOpts& opts) {
  internal::WhereClause w = internal::buildTraceWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "count traces");
  // The filter SQL is appended after `1=1`, so it must be empty or begin with its own AND. With no
  // filters this counts the whole table.
  return internal::queryInt64(*conn, "SELECT COUNT(*) FROM traces WHERE 1=1" + w.sql, w.args, "count traces");
}

}  // namespace orvik::storage::sqlite
