// The store's SQLite file layer: the system's own, except that a log frame
// goes to the write-ahead log in one write. SQLite writes each frame as
// two: its 24-byte header, then the page right after it; here the header
// waits for the page and both go out together, which halves the system
// calls of every commit. Nothing else changes: any other call on the log
// file (a read, a sync, a lock, a size query, another write, closing)
// first writes a header still waiting, so what SQLite, other connections
// and other processes see of the file is what SQLite wrote.
#pragma once

#include <cstdint>

namespace orvik::storage::sqlite::internal {

// WalVfsName registers the layer once and returns its name for
// sqlite3_open_v2.
const char* WalVfsName();

// WalWrites is the number of writes this process has made to log files
// through the layer (tests).
uint64_t WalWrites();

}  // namespace orvik::storage::sqlite::internal
