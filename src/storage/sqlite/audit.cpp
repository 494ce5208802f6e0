// Audit events.
#include <map>
#include <type_traits>
#include <vector>

#include "lib/base/crypto.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"
#include "src/storage/sqlite/internal/audit_details.h"
#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/write_queue.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {

namespace internal {
namespace {

// toDoubles gives numbers the 64-bit floating-point form that every reader
// of stored details sees, whatever text they were written with.
json::Value toDoubles(const json::Value& v) {
  // Non-number scalars such as strings, bools and null come back unchanged; only numbers and the
  // containers holding them are rebuilt.
  switch (v.type()) {
    case json::Type::kNumber:
      // A number is rebuilt from its double, so a stored 3 reads back as 3.0 and an integer beyond
      // 2^53 loses precision. When AsDouble yields nothing, the value becomes 0.
      return json::Value(v.AsDouble().value_or(0));
    case json::Type::kArray: {
      json::Array a;
      for (size_t i = 0; i < v.size(); ++i) a.push_back(toDoubles(v[i]));
      return a;
    }
    case json::Type::kObject: {
      json::Object o;
      for (const auto& m : v.AsObject()) o.Set(m.name, toDoubles(m.value));
      return o;
    }
    default:
      return v;
  }
}

// detailsText writes the details map (in key order already) and the
// profile id as one object. A map the caller gives up (not const) has its
// values moved into the object instead of copied.
template <typename Map>
base::Result<std::string> detailsText(Map& details, const std::string& profile_id) {
  // The literal text "null" is stored for an event with neither details nor a profile id. On
  // reading it parses as a non-object, so Details stays empty.
  if (details.empty() && profile_id.empty()) return std::string("null");
  std::vector<json::Member> members;
  members.reserve(details.size() + 1);
  for (auto& [k, v] : details) {
    // When the event has no ProfileID, a "profile_id" key in the details passes through. If its
    // value is a string, reading turns it into the event's ProfileID.
    if (k == "profile_id" && !profile_id.empty()) continue;  // the event's own id stands
    // The const overload of makeAuditRow copies each value; the overload taking the event by
    // rvalue moves them.
    if constexpr (std::is_const_v<Map>) {
      members.push_back(json::Member{k, v});
    } else {
      members.push_back(json::Member{k, std::move(v)});
    }
  }
  if (!profile_id.empty()) members.push_back(json::Member{"profile_id", json::Value(profile_id)});
  // Sorted keys make the stored text independent of insertion order, with "profile_id" placed
  // among the detail keys.
  return json::Write(json::Value(json::Object::FromMembers(std::move(members))),
                     {.sort_keys = true, .escape_html = true});
}

}  // namespace

base::Result<std::string> marshalAuditDetails(const AuditEvent& e) { return detailsText(e.Details, e.ProfileID); }

void unmarshalAuditDetails(std::string_view text, AuditEvent& e) {
  e.Details.clear();
  // Empty, unparsable or non-object text leaves Details empty and ProfileID as it was.
  if (text.empty()) return;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return;
  for (const auto& m : v->AsObject()) {
    if (m.name == "profile_id" && m.value.IsString()) {
      e.ProfileID = m.value.AsString();
      continue;
    }
    // Every other member, including a "profile_id" whose value is not a string, lands in Details
    // with its numbers made doubles.
    e.Details[m.name] = toDoubles(m.value);
  }
}

base::Result<AuditRow> makeAuditRow(const AuditEvent& e) {
  AuditRow row;
  auto details = marshalAuditDetails(e);
  if (!details) return base::Wrap(details.error(), "marshal details");
  row.details = std::move(*details);
  row.timestamp = formatTimestamp(e.Timestamp);
  // The row points at the caller's event, so that event must outlive every use of the row.
  row.borrowed = &e;
  return row;
}

base::Result<AuditRow> makeAuditRow(AuditEvent&& e) {
  AuditRow row;
  auto details = detailsText(e.Details, e.ProfileID);
  if (!details) return base::Wrap(details.error(), "marshal details");
  row.details = std::move(*details);
  row.timestamp = formatTimestamp(e.Timestamp);
  row.owned = std::move(e);
  row.owned.Details.clear();  // in `details` now; freed here, not on the writer
  return row;
}

Status insertAudit(Conn& conn, const AuditRow& row) {
  const AuditEvent& e = row.event();
  auto st = conn.Prepare(
      "INSERT INTO audit_events (id, trace_id, event_type, severity, upstream, action, principal, outcome, reason, "
      "details, timestamp, user_id, user_email, user_name, workspace_id, gateway_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return base::Wrap(st.error(), "insert audit event");
  // The order of this list must match the first fourteen columns of the INSERT; the two ids follow
  // as parameters 15 and 16.
  const std::string* texts[] = {&e.ID,        &e.TraceID, &e.EventType, &e.Severity,     &e.Upstream,
                                &e.Action,    &e.Principal, &e.Outcome, &e.Reason,       &row.details,
                                &row.timestamp, &e.UserID, &e.UserEmail, &e.UserName};
  int i = 1;
  for (const std::string* t : texts) st->Bind(i++, std::string_view(*t));
  for (const std::string* t : {&e.WorkspaceID, &e.GatewayID}) {
    // An empty workspace or gateway id is stored as NULL. Readers turn NULL back into empty text
    // through COALESCE, and the workspace_id IN (...) filter of GetAuditEventForWorkspaces never
    // matches it.
    if (t->empty()) {
      st->BindNull(i++);
    } else {
      st->Bind(i++, std::string_view(*t));
    }
  }
  if (auto s = st->Run(); !s) return base::Wrap(s.error(), "insert audit event");
  return base::Ok();
}

}  // namespace internal

namespace {


// readAuditRow reads these by position, and their order differs from the INSERT's: here the user
// columns come before outcome.
constexpr std::string_view kAuditColumns =
    "id, trace_id, event_type, severity, upstream, action, principal, user_id, user_email, user_name, outcome, "
    "reason, details, timestamp, COALESCE(workspace_id, ''), COALESCE(gateway_id, '')";

AuditEvent readAuditRow(const Stmt& st) {
  AuditEvent e;
  e.ID = st.String(0);
  e.TraceID = st.String(1);
  e.EventType = st.String(2);
  e.Severity = st.String(3);
  e.Upstream = st.String(4);
  e.Action = st.String(5);
  e.Principal = st.String(6);
  e.UserID = st.String(7);
  e.UserEmail = st.String(8);
  e.UserName = st.String(9);
  e.Outcome = st.String(10);
  e.Reason = st.String(11);
  internal::unmarshalAuditDetails(st.Text(12), e);
  e.Timestamp = internal::parseStoredTimestamp(st.Text(13));
  e.WorkspaceID = st.String(14);
  e.GatewayID = st.String(15);
  return e;
}

// Only the first matching row is read. No row gives an empty optional, and errors from acquiring,
// preparing or stepping are returned unwrapped.
Result<std::optional<AuditEvent>> getOne(sqlite::DB& db, const Context& ctx, const std::string& sql,
                                         const Args& args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return conn.error();
  auto st = conn->Prepare(sql);
  if (!st) return st.error();
  st->BindAll(args);
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return std::optional<AuditEvent>();
  return std::optional<AuditEvent>(readAuditRow(*st));
}

}  // namespace

Status Store::StoreAudit(const Context& ctx, AuditEvent& e) {
  // The id is written into the caller's event, so the caller sees the generated UUID.
  if (e.ID.empty()) e.ID = base::NewUUID();
  auto row = internal::makeAuditRow(e);
  if (!row) return row.error();
  // With the queue on, the event goes with the writer's next batch and the
  // caller waits for that batch's commit; after Close it is written here.
  if (write_queue_) {
    // An empty answer from the queue means it took no row, and the direct write below then runs.
    if (auto st = write_queue_->WriteAudit(ctx, std::move(*row))) return *st;
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "insert audit event");
  return internal::insertAudit(*conn, *row);
}

Status Store::QueueAudits(const Context& ctx, std::vector<AuditEvent> events) {
  // Without a queue, the base Storage behaviour handles the whole batch.
  if (!write_queue_) return Storage::QueueAudits(ctx, std::move(events));
  std::vector<internal::AuditRow> rows;
  rows.reserve(events.size());
  Status first = base::Ok();
  for (auto& e : events) {
    if (e.ID.empty()) e.ID = base::NewUUID();
    auto row = internal::makeAuditRow(std::move(e));
    if (!row) {
      // A row that fails to build is skipped and the rest still go out; the first build error is
      // what the call reports.
      if (first) first = row.error();
      continue;
    }
    rows.push_back(std::move(*row));
  }
  // When the queue takes the rows, its status is returned only if every row was built; otherwise
  // the first build error wins.
  if (auto st = write_queue_->QueueAudits(ctx, std::move(rows))) return first ? *st : first;
  // The queue closed meanwhile: written here, as without it.
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "insert audit event");
  for (const auto& row : rows) {
    if (auto st = internal::insertAudit(*conn, row); !st && first) first = st;
  }
  return first;
}

// There is no workspace restriction here: any stored id matches.
Result<std::optional<AuditEvent>> Store::GetAuditEvent(const Context& ctx, const std::string& id) {
  return getOne(*db_, ctx, std::string("SELECT ").append(kAuditColumns).append(" FROM audit_events WHERE id = ?"),
                {id});
}

Result<std::optional<AuditEvent>> Store::GetAuditEventForWorkspaces(const Context& ctx, const std::string& id,
                                                                   const std::vector<std::string>& workspace_ids) {
  // An empty list matches nothing and returns no event without touching the database. Two ids give
  // "IN (?,?)".
  if (workspace_ids.empty()) return std::optional<AuditEvent>();
  std::string sql = std::string("SELECT ").append(kAuditColumns).append(" FROM audit_events WHERE id = ?");
  Args args{id};
  sql += " AND workspace_id IN (";
  for (size_t i = 0; i < workspace_ids.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(workspace_ids[i]);
  }
  sql += ")";
  return getOne(*db_, ctx, sql, args);
}

Result<std::vector<AuditEvent>> Store::QueryAudit(const Context& ctx, const AuditQueryOpts& opts) {
  // The cursor is checked before any connection is taken, so a half cursor fails at once.
  if (auto st = ValidateKeyset(opts.AfterTimestamp, opts.AfterID, opts.SortBy); !st) return st.error();
  internal::ListQuery q;
  q.table = "audit_events";
  q.columns = kAuditColumns;
  q.where = internal::buildAuditWhereClause(opts);
  q.sort_column = internal::auditSortColumn(opts.SortBy);
  q.ascending = internal::isAscending(opts.SortDir);
  q.after_timestamp = opts.AfterTimestamp;
  q.after_id = opts.AfterID;
  q.limit = opts.Limit;
  q.offset = opts.Offset;
  const bool workspace_nothing = opts.WorkspaceIDs && opts.WorkspaceIDs->empty();
  // windowable is set only when there is no IDs filter and no empty workspace list, and at least
  // one of the workspace, gateway, event type, severity or outcome filters is set. For example,
  // Severity "high" alone sets it, while adding IDs clears it.
  q.windowable = opts.IDs.empty() && !workspace_nothing &&
                 ((opts.WorkspaceIDs && !opts.WorkspaceIDs->empty()) || !opts.WorkspaceID.empty() ||
                  !opts.GatewayID.empty() || !opts.EventTypes.empty() || !opts.EventType.empty() ||
                  !opts.Severity.empty() || !opts.Outcome.empty());
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "query audit events");
  std::vector<AuditEvent> out;
  // The reservation is capped at kReserveRows, so a huge Limit does not preallocate that many
  // events.
  if (opts.Limit > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(opts.Limit, internal::kReserveRows)));
  auto st = internal::runListQuery(
      *conn, q, list_window_, "query audit events",
      [&](const Stmt& row) {
        out.push_back(readAuditRow(row));
        return base::Status(base::Ok());
      },
      [&] { out.clear(); });
  if (!st) return st.error();
  return out;
}

Result<int64_t> Store::CountAudit(const Context& ctx, const AuditQueryOpts& opts) {
  // Counting uses only the where clause. Limit, offset, sort and the keyset cursor play no part,
  // and the cursor is not validated.
  internal::WhereClause w = internal::buildAuditWhereClause(opts);
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "count audit events");
  // The 1=1 keeps the SQL valid when the clause adds nothing.
  return internal::queryInt64(*conn, "SELECT COUNT(*) FROM audit_events WHERE 1=1" + w.sql, w.args, "count audit events");
}

}  // namespace orvik::storage::sqlite
