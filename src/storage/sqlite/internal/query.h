// Running a statement and walking its rows with the store's error rules.
#pragma once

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

}  // namespace orvik::storage::sqlite::internal
