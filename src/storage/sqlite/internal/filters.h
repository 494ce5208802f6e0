// The filter clauses shared by the lists, counts and statistics, and the
// fixed tables of sortable columns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/storage/query_opts.h"
#include "src/storage/sqlite/db.h"

namespace orvik::storage::sqlite::internal {

// WhereClause is a run of conditions, each beginning " AND ", to follow
// "WHERE 1=1", and the values bound to its placeholders in order.
struct WhereClause {
  std::string sql;
  Args args;
};

// escapeLike puts a backslash before every backslash, "%" and "_", so the
// text matches literally in a LIKE ... ESCAPE '\' pattern.
std::string escapeLike(std::string_view s);

WhereClause buildTraceWhereClause(const TraceQueryOpts& opts);
WhereClause buildAuditWhereClause(const AuditQueryOpts& opts);

// traceSortColumn / auditSortColumn map a public sort name to its column;
// unknown names give "timestamp". Column names never come from the caller.
std::string_view traceSortColumn(std::string_view sort_by);
std::string_view auditSortColumn(std::string_view sort_by);

// isAscending: "asc" in any letter case; everything else is descending.
bool isAscending(std::string_view sort_dir);

// appendOrderAndPage adds the keyset condition (when after_timestamp is
// set), " ORDER BY <column> <dir>, id <dir>", and LIMIT/OFFSET, binding
// their values onto `args`.
void appendOrderAndPage(std::string& sql, Args& args, std::string_view column, bool ascending,
                        base::Time after_timestamp, const std::string& after_id, int64_t limit, int64_t offset);

// kReserveRows bounds the room a list read makes ahead for its page.
inline constexpr int64_t kReserveRows = 1000;

// ListQuery is a page of a trace or audit list, already validated.
struct ListQuery {
  std::string_view table;    // "traces" or "audit_events"
  std::string_view columns;  // the select list
  WhereClause where;
  std::string_view sort_column;
  bool ascending = false;
  base::Time after_timestamp = base::kZeroTime;
  std::string after_id;
  int64_t limit = 0;
  int64_t offset = 0;
  // windowable: the filter holds an equality on a column with a
  // single-column index of few distinct values (see runListQuery).
  bool windowable = false;
};

// A windowed page first looks at kDefaultListWindow rows of the time index
// (at least twice the page), then at eight times as many, and so on while
// the window stays within kMaxListWindow; a filter too sparse for that
// falls back to its own index, which is cheap for it.
inline constexpr int64_t kDefaultListWindow = 1'000;
inline constexpr int64_t kMaxListWindow = 16'384;

// runListQuery runs the page and calls on_row for each row in order;
// reset is called when rows already delivered are to be dropped.
// first_window is the first window size (tests make it small).
//
// SQLite picks a filter column's own index over the (timestamp, id) index
// whenever one exists, and then sorts every matching row for each page: a
// page of a busy connector's calls costs time in proportion to all its
// rows. For time-ordered pages without an offset the query therefore first
// walks at most `window` rows of the time index and filters them; when
// that yields a full page it is exactly the page wanted (the rows are the
// first matches in the order). A short page widens the window; only a
// sparse filter ends with the plain statement, which is then cheap because
// few rows match.
base::Status runListQuery(Conn& conn, const ListQuery& q, int64_t first_window, std::string_view query_msg,
                          const std::function<base::Status(const Stmt&)>& on_row, const std::function<void()>& reset);

}  // namespace orvik::storage::sqlite::internal
