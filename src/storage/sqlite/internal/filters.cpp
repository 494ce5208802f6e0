/*
 * Builds the parameterised SQL pieces that filter, sort and page trace and audit lists, and runs
 * one list page. The where builders append conditions to a WhereClause, and each step pushes its
 * bound values right after its text, so placeholders and args stay in the same order. Sort names
 * pass through fixed tables, so only listed column names reach the SQL text. runListQuery takes a
 * ListQuery holding such a clause. It first tries time-windowed statements and falls back to a
 * plain statement that appendOrderAndPage finishes.
 */
#include "src/storage/sqlite/internal/filters.h"

#include <algorithm>
#include <utility>

#include "lib/base/strings.h"
#include "src/storage/sqlite/internal/query.h"
#include "src/storage/sqlite/internal/timestamp.h"

namespace orvik::storage::sqlite::internal {
namespace {

// Writes one placeholder per value and binds the values in order: {"a","b"} on column id gives "
// AND id IN (?,?)". Callers only pass a non-empty list; an empty workspace list is handled in
// appendWorkspaces instead.
void appendIn(WhereClause& w, std::string_view column, const std::vector<std::string>& values) {
  w.sql += " AND ";
  w.sql += column;
  w.sql += " IN (";
  for (size_t i = 0; i < values.size(); ++i) {
    w.sql += i ? ",?" : "?";
    w.args.emplace_back(values[i]);
  }
  w.sql += ")";
}

// A set list takes precedence over the single id. A set but empty list means no workspace is
// allowed, so "1=0" matches nothing rather than everything. With neither a list nor an id, no
// workspace condition is added.
void appendWorkspaces(WhereClause& w, const std::optional<std::vector<std::string>>& ids, const std::string& id) {
  if (ids) {
    if (ids->empty()) {
      w.sql += " AND 1=0";
    } else {
      appendIn(w, "workspace_id", *ids);
    }
  } else if (!id.empty()) {
    w.sql += " AND workspace_id = ?";
    w.args.emplace_back(id);
  }
}

// An empty value means "no filter". cond carries its own " AND ... = ?", so exactly one value is
// bound per call.
void appendEq(WhereClause& w, const char* cond, const std::string& v) {
  if (v.empty()) return;
  w.sql += cond;
  w.args.emplace_back(v);
}

// Substring pattern with the user's wildcards neutralised: "a_b" becomes "%a\_b%".
std::string contains(std::string_view s) { return "%" + escapeLike(s) + "%"; }

// A zero time leaves that side open. Both bounds are inclusive and are bound in the store's
// timestamp text form.
void appendTimeRange(WhereClause& w, base::Time since, base::Time until) {
  if (!base::IsZero(since)) {
    w.sql += " AND timestamp >= ?";
    w.args.emplace_back(formatTimestamp(since));
  }
  if (!base::IsZero(until)) {
    w.sql += " AND timestamp <= ?";
    w.args.emplace_back(formatTimestamp(until));
  }
}

}  // namespace

// Example: the text 5%_ becomes 5\%\_, and a lone backslash becomes two, matching the ESCAPE '\'
// used by every LIKE in this file.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Conditions are appended in a fixed order, each with its args, so the clause can be concatenated
// after "WHERE 1=1" and its args appended after any earlier ones.
WhereClause buildTraceWhereClause(const TraceQueryOpts& o) {
  WhereClause w;
  appendWorkspaces(w, o.WorkspaceIDs, o.WorkspaceID);
  if (!o.IDs.empty()) appendIn(w, "id", o.IDs);
  appendEq(w, " AND gateway_id = ?", o.GatewayID);
  appendEq(w, " AND trace_id = ?", o.TraceID);
  appendEq(w, " AND upstream = ?", o.Upstream);
  appendEq(w, " AND operation = ?", o.Operation);
  appendEq(w, " AND name = ?", o.Name);
  // NameContains is a substring match that can be combined with the exact Name above.
  if (!o.NameContains.empty()) {
    w.sql += " AND name LIKE ? ESCAPE '\\'";
    w.args.emplace_back(contains(o.NameContains));
  }
  appendEq(w, " AND status = ?", o.Status);
  // The metadata conditions guard json_extract with json_valid: one row
  // with malformed metadata must not make the whole list or count fail.
  if (!o.UserID.empty()) {
    // Three placeholders, three args in the same order: an exact user.id, or the value as a
    // substring of user.email or user.name.
    w.sql +=
        " AND (CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"user.id\"') END = ?"
        " OR CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"user.email\"') END LIKE ? ESCAPE '\\'"
        " OR CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"user.name\"') END LIKE ? ESCAPE '\\')";
    w.args.emplace_back(o.UserID);
    w.args.emplace_back(contains(o.UserID));
    w.args.emplace_back(contains(o.UserID));
  }
  appendEq(w, " AND client_id = ?", o.ClientID);
  appendTimeRange(w, o.Since, o.Until);
  // Rows listed in local_only_rows under kind 'trace' are left out of the result.
  if (o.ExcludeLocalOnly) {
    w.sql += " AND id NOT IN (SELECT id FROM local_only_rows WHERE kind = 'trace')";
  }
  return w;
}

WhereClause buildAuditWhereClause(const AuditQueryOpts& o) {
  WhereClause w;
  appendWorkspaces(w, o.WorkspaceIDs, o.WorkspaceID);
  if (!o.IDs.empty()) appendIn(w, "id", o.IDs);
  appendEq(w, " AND gateway_id = ?", o.GatewayID);
  // A list of event types takes precedence over the single EventType.
  if (!o.EventTypes.empty()) {
    appendIn(w, "event_type", o.EventTypes);
  } else {
    appendEq(w, " AND event_type = ?", o.EventType);
  }
  appendEq(w, " AND severity = ?", o.Severity);
  appendEq(w, " AND upstream = ?", o.Upstream);
  // Action is a substring match; ActionExact below can narrow it further.
  if (!o.Action.empty()) {
    w.sql += " AND action LIKE ? ESCAPE '\\'";
    w.args.emplace_back(contains(o.Action));
  }
  appendEq(w, " AND action = ?", o.ActionExact);
  // The first pattern has no wildcards left after escaping, so it matches the principal itself;
  // the second adds "/%", so it matches children. "team" matches "team" and "team/alice" but not
  // "teams".
  if (!o.Principal.empty()) {
    w.sql += " AND (principal LIKE ? ESCAPE '\\' OR principal LIKE ? ESCAPE '\\')";
    std::string p = escapeLike(o.Principal);
    w.args.emplace_back(p);
    w.args.emplace_back(p + "/%");
  }
  appendEq(w, " AND outcome = ?", o.Outcome);
  // A missing or empty guardrail_slug is read as 'unknown', so filtering on 'unknown' finds those
  // rows.
  appendEq(w,
           " AND COALESCE(NULLIF(CASE WHEN json_valid(details) THEN json_extract(details, '$.guardrail_slug') END, ''),"
           " 'unknown') = ?",
           o.GuardrailSlug);
  appendEq(w, " AND CASE WHEN json_valid(details) THEN json_extract(details, '$.guardrail_id') END = ?", o.GuardrailID);
  appendEq(w, " AND CASE WHEN json_valid(details) THEN json_extract(details, '$.profile_id') END = ?", o.ProfileID);
  if (!o.UserID.empty()) {
    w.sql += " AND (user_id = ? OR user_email LIKE ? ESCAPE '\\' OR user_name LIKE ? ESCAPE '\\')";
    w.args.emplace_back(o.UserID);
    w.args.emplace_back(contains(o.UserID));
    w.args.emplace_back(contains(o.UserID));
  }
  appendTimeRange(w, o.Since, o.Until);
  if (o.ExcludeLocalOnly) w.sql += " AND id NOT IN (SELECT id FROM local_only_rows WHERE kind = 'audit')";
  return w;
}

// Linear lookup in a fixed table; "duration" and "duration_ns" both give "duration_ns". The
// returned view points at a static literal, so it stays valid after the call.
std::string_view traceSortColumn(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"timestamp", "timestamp"}, {"duration", "duration_ns"}, {"duration_ns", "duration_ns"},
      {"operation", "operation"}, {"upstream", "upstream"},     {"name", "name"},
      {"status", "status"},
  };
  for (const auto& [name, column] : kTable) {
    if (name == s) return column;
  }
  return "timestamp";
}

std::string_view auditSortColumn(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"timestamp", "timestamp"}, {"event_type", "event_type"}, {"severity", "severity"},
      {"action", "action"},       {"outcome", "outcome"},       {"principal", "principal"},
  };
  for (const auto& [name, column] : kTable) {
    if (name == s) return column;
  }
  return "timestamp";
}

bool isAscending(std::string_view dir) { return base::EqualFold(dir, "asc"); }

// The keyset condition always compares (timestamp, id), and id breaks ties in the ORDER BY so
// pages do not overlap.
void appendOrderAndPage(std::string& sql, Args& args, std::string_view column, bool ascending,
                        base::Time after_timestamp, const std::string& after_id, int64_t limit, int64_t offset) {
  if (!base::IsZero(after_timestamp)) {
    // The row-value form means "timestamp < ? OR (timestamp = ? AND id < ?)"
    // and lets SQLite seek in the (timestamp, id) index instead of
    // scanning from the first row, so every page costs the same.
    sql += ascending ? " AND (timestamp, id) > (?, ?)" : " AND (timestamp, id) < (?, ?)";
    args.emplace_back(formatTimestamp(after_timestamp));
    args.emplace_back(after_id);
  }
  const char* dir = ascending ? "ASC" : "DESC";
  sql += " ORDER BY ";
  sql += column;
  sql += " ";
  sql += dir;
  sql += ", id ";
  sql += dir;
  // A limit below 1 means no limit. SQLite accepts OFFSET only after a LIMIT, so an offset alone
  // is written with LIMIT -1, which SQLite reads as unbounded: limit 0 and offset 20 give " LIMIT
  // -1 OFFSET ?".
  if (limit >= 1) {
    sql += " LIMIT ?";
    args.emplace_back(limit);
    if (offset > 0) {
      sql += " OFFSET ?";
      args.emplace_back(offset);
    }
  } else if (offset > 0) {
    sql += " LIMIT -1 OFFSET ?";
    args.emplace_back(offset);
  }
}

base::Status runListQuery(Conn& conn, const ListQuery& q, int64_t first_window, std::string_view query_msg,
                          const std::function<base::Status(const Stmt&)>& on_row, const std::function<void()>& reset) {
  // Windowing is used only when every page row can be among the first matches in time order:
  // timestamp sort, a positive limit, no offset, and room for at least twice the page in the
  // largest window.
  const bool use_window = q.windowable && q.sort_column == "timestamp" && q.limit >= 1 && q.offset <= 0 &&
                          first_window > 0 && q.limit * 2 <= kMaxListWindow;
  // The window grows by a factor of 8 until it passes kMaxListWindow. With first_window 1000 and
  // limit 50 it tries 1000, then 8000; 64000 is too large, so the plain query follows. With limit
  // 600 it starts at 1200, then 9600.
  for (int64_t window = std::max(first_window, q.limit * 2); use_window && window <= kMaxListWindow; window *= 8) {
    const char* dir = q.ascending ? "ASC" : "DESC";
    // The window is materialised and joined first (CROSS JOIN fixes the
    // order), so the filter is tested on those rows only, whatever other
    // index its columns have.
    std::string sql = "WITH w AS MATERIALIZED (SELECT rowid AS rid FROM ";
    sql.append(q.table).append(" WHERE 1=1");
    Args args;
    // The cursor goes inside the window, so the window starts right after the previous page
    // instead of at the first row.
    if (!base::IsZero(q.after_timestamp)) {
      sql += q.ascending ? " AND (timestamp, id) > (?, ?)" : " AND (timestamp, id) < (?, ?)";
      args.emplace_back(formatTimestamp(q.after_timestamp));
      args.emplace_back(q.after_id);
    }
    sql.append(" ORDER BY timestamp ").append(dir).append(", id ").append(dir).append(" LIMIT ?) SELECT ");
    args.emplace_back(window);
    sql.append(q.columns).append(" FROM w CROSS JOIN ").append(q.table).append(" ON ").append(q.table);
    sql.append(".rowid = w.rid WHERE 1=1").append(q.where.sql);
    // Args follow the placeholders' order: cursor values, window size, filter values, then page
    // limit.
    args.insert(args.end(), q.where.args.begin(), q.where.args.end());
    sql.append(" ORDER BY timestamp ").append(dir).append(", id ").append(dir).append(" LIMIT ?");
    args.emplace_back(q.limit);
    int64_t n = 0;
    auto st = forEachRow(conn, sql, args, query_msg, [&](const Stmt& row) {
      ++n;
      return on_row(row);
    });
    if (!st) return st;
    // A full page from the first window rows in order is exactly the page wanted; n can only
    // exceed q.limit if the statement's LIMIT did not hold.
    if (n == q.limit) return base::Ok();
    // reset lets the caller drop the rows the short attempt already passed to on_row, since the
    // next attempt delivers the page again from its first row.
    reset();  // a short page: widen the window, or ask the plain way
  }
  // Reached when windowing is not allowed or every window came up short.
  std::string sql = "SELECT ";
  sql.append(q.columns).append(" FROM ").append(q.table).append(" WHERE 1=1").append(q.where.sql);
  Args args = q.where.args;
  appendOrderAndPage(sql, args, q.sort_column, q.ascending, q.after_timestamp, q.after_id, q.limit, q.offset);
  return forEachRow(conn, sql, args, query_msg, on_row);
}

}  // namespace orvik::storage::sqlite::internal
