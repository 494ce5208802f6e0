// The database schema as numbered migrations.
#pragma once

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/storage/sqlite/db.h"

namespace orvik::storage::sqlite::internal {

// kSchemaVersion is the number of the last migration.
inline constexpr int kSchemaVersion = 20;

// readSchemaVersion returns the recorded version; a database without the
// table or its row is at version 0.
base::Result<int> readSchemaVersion(Conn& conn);

// migrateTo applies the migrations after the recorded version up to
// `target`, each in its own immediate transaction that re-reads the version
// under the write lock, so concurrent callers (other processes included)
// never apply a step twice and a failed step leaves nothing behind.
base::Status migrateTo(DB& db, const base::Context& ctx, int target);

// reformatTimestamps rewrites every parseable timestamp of traces, audit
// events and metrics into the fixed nine-digit form (migration 14); texts
// that do not parse stay as they are.
base::Status reformatTimestamps(Conn& conn);

}  // namespace orvik::storage::sqlite::internal
