// The store's SQLite file layer: the system's own, except that a commit
// goes to the write-ahead log in one write. SQLite writes each frame of a
// commit as two writes (its 24-byte header, then the page right after it);
// here the writes wait while they follow each other, and the run goes out
// once the commit's last frame is complete (or at 128 KiB), which turns
// the dozens of system calls of a commit into one. Nothing else changes:
// the commit becomes visible to other connections only after that write,
// and any other call on the log file (a read, a sync, a lock, a size query,
// a write elsewhere, closing) first writes what is waiting, so what SQLite,
// other connections and other processes see of the file is what SQLite
// wrote.
#pragma once

#include <cstdint>

namespace orvik::storage::sqlite::internal {

// WalVfsName registers the layer once and returns its name for
// sqlite3_open_v2.
const char* WalVfsName();

// WalWrites is the number of writes this process has made to log files
// through the layer, DatabaseWrites the number to database files (in WAL
// mode, the checkpoints' copies) (tests).
uint64_t WalWrites();
uint64_t DatabaseWrites();

// StatementJournalFiles is the number of statement journals that grew too
// big for memory and went to a temporary file (tests).
uint64_t StatementJournalFiles();

}  // namespace orvik::storage::sqlite::internal
