// Running a statement and walking its rows with the store's error rules.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "src/storage/sqlite/db.h"

namespace orvik::storage::sqlite::internal {

// forEachRow prepares `sql`, binds `args` and calls on_row(stmt) for every
// row; on_row returns a Status and stops the walk with its error. A failure
// to prepare or to run the statement (up to its first row) is wrapped with
// `query_msg`; a failure met while stepping between later rows is returned
// as SQLite reported it.
template <class F>
base::Status forEachRow(Conn& conn, std::string_view sql, const Args& args, std::string_view query_msg, F&& on_row) {
  auto st = conn.Prepare(sql);
  if (!st) return base::Wrap(st.error(), query_msg);
  st->BindAll(args);
  bool first = true;
  while (true) {
    auto row = st->Step();
    if (!row) return first ? base::Wrap(row.error(), query_msg) : row.error();
    if (!*row) return base::Ok();
    first = false;
    if (base::Status s = on_row(*st); !s) return s;
  }
}

// queryInt64 runs a statement that yields one integer (a COUNT, say) and
// returns it; no row gives 0. Errors as forEachRow.
inline base::Result<int64_t> queryInt64(Conn& conn, std::string_view sql, const Args& args,
                                        std::string_view query_msg) {
  int64_t n = 0;
  auto st = forEachRow(conn, sql, args, query_msg, [&](const Stmt& row) {
    n = row.Int64(0);
    return base::Status(base::Ok());
  });
  if (!st) return st.error();
  return n;
}

}  // namespace orvik::storage::sqlite::internal
