// The filter clauses shared by the lists, counts and statistics, and the
// fixed tables of sortable columns.
#pragma once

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

}  // namespace orvik::storage::sqlite::internal
