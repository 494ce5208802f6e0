#include "src/storage/sqlite/internal/wal_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvik::storage::sqlite::internal {

namespace {

constexpr int kFrameHeader = 24;  // the log's frame header, in bytes

// The most a run of writes may hold before it goes out anyway: the system's
// file layer passes on at most 128 KiB - 1 in one write (and reports a
// longer one as a full disk). That is 31 frames of 4 KiB pages; a call's
// rows dirty about as many.
constexpr int kMaxRun = 0x1ffff;

std::atomic<uint64_t> wal_writes{0};
std::atomic<uint64_t> database_writes{0};
std::atomic<uint64_t> statement_journal_files{0};

sqlite3_vfs* Real() {
  static sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  return real;
}

// File is the layer's open file: the system's own file follows it in the
// same allocation.
struct File {
  sqlite3_file base;  // first: SQLite reaches the methods through it
  sqlite3_file* real;
  bool wal;
  bool main_db;
  // Writes to the log waiting to go out as one: run_len bytes that belong
  // at run_at. run (kMaxRun bytes) is made on the first write and kept.
  sqlite3_int64 run_at;
  int run_len;
  unsigned char* run;
  // The last frame header written ends a transaction: its page completes
  // the commit.
  bool commit_header;
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* RealMethods(File* f) { return f->real->pMethods; }

int WriteReal(File* f, const void* data, int n, sqlite3_int64 at) {
  wal_writes.fetch_add(1, std::memory_order_relaxed);
  return RealMethods(f)->xWrite(f->real, data, n, at);
}

// Flush writes the waiting run.
int Flush(File* f) {
  if (f->run_len == 0) return SQLITE_OK;
  const int n = f->run_len;
  f->run_len = 0;
  return WriteReal(f, f->run, n, f->run_at);
}

// A frame header's second word is the database's size in pages after a
// commit, and zero in every other frame.
bool EndsCommit(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int Close(sqlite3_file* file) {
  File* f = Of(file);
  int rc = Flush(f);
  int rc_close = RealMethods(f)->xClose(f->real);
  std::free(f->run);
  f->run = nullptr;
  return rc != SQLITE_OK ? rc : rc_close;
}

int Read(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xRead(f->real, out, n, at);
}

// Write gathers the log's writes while they follow each other, and writes
// them at once when a commit's last frame is complete. No other connection
// reads a frame before its transaction committed, and the commit is
// published (in the shared log index) only after this write returned, so
// every frame it may read is in the file. A failed write fails the commit.
int Write(sqlite3_file* file, const void* data, int n, sqlite3_int64 at) {
  File* f = Of(file);
  if (!f->wal) {
    if (f->main_db) database_writes.fetch_add(1, std::memory_order_relaxed);
    return RealMethods(f)->xWrite(f->real, data, n, at);
  }
  if (f->run_len > 0 && (at != f->run_at + f->run_len || f->run_len + n > kMaxRun)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  // The room for a run is made once; only the part a run fills is touched.
  if (!f->run && n <= kMaxRun) f->run = static_cast<unsigned char*>(std::malloc(kMaxRun));
  if (!f->run || n > kMaxRun) {  // no room, or too big to hold: this write as asked
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    return WriteReal(f, data, n, at);
  }
  if (f->run_len == 0) f->run_at = at;
  std::memcpy(f->run + f->run_len, data, static_cast<size_t>(n));
  f->run_len += n;
  if (n == kFrameHeader) {
    f->commit_header = EndsCommit(data);
    return SQLITE_OK;
  }
  const bool commit = f->commit_header;
  f->commit_header = false;
  return commit ? Flush(f) : SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xSync(f->real, flags);
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xFileSize(f->real, size);
}

int Lock(sqlite3_file* file, int level) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xLock(f->real, level);
}

int Unlock(sqlite3_file* file, int level) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xUnlock(f->real, level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
  File* f = Of(file);
  return RealMethods(f)->xCheckReservedLock(f->real, out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* file) { return RealMethods(Of(file))->xSectorSize(Of(file)->real); }

int DeviceCharacteristics(sqlite3_file* file) {
  return RealMethods(Of(file))->xDeviceCharacteristics(Of(file)->real);
}

int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  File* f = Of(file);
  return RealMethods(f)->xShmMap(f->real, page, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  File* f = Of(file);
  return RealMethods(f)->xShmLock(f->real, offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
  File* f = Of(file);
  RealMethods(f)->xShmBarrier(f->real);
}

int ShmUnmap(sqlite3_file* file, int delete_flag) {
  File* f = Of(file);
  return RealMethods(f)->xShmUnmap(f->real, delete_flag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 at, int n, void** out) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xFetch(f->real, at, n, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 at, void* p) {
  File* f = Of(file);
  return RealMethods(f)->xUnfetch(f->real, at, p);
}

// Methods for each version a system file may have: the layer offers what
// the file underneath offers.
const sqlite3_io_methods* MethodsFor(int version) {
  static const sqlite3_io_methods v1 = {1,    Close,      Read,      Write,   Truncate,    Sync,
                                        FileSize, Lock,   Unlock,    CheckReservedLock,    FileControl,
                                        SectorSize, DeviceCharacteristics, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr};
  static const sqlite3_io_methods v2 = {2,    Close,      Read,      Write,   Truncate,    Sync,
                                        FileSize, Lock,   Unlock,    CheckReservedLock,    FileControl,
                                        SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
                                        ShmUnmap, nullptr, nullptr};
  static const sqlite3_io_methods v3 = {3,    Close,      Read,      Write,   Truncate,    Sync,
                                        FileSize, Lock,   Unlock,    CheckReservedLock,    FileControl,
                                        SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
                                        ShmUnmap, Fetch, Unfetch};
  if (version >= 3) return &v3;
  if (version == 2) return &v2;
  return &v1;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = Of(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if (flags & SQLITE_OPEN_SUBJOURNAL) statement_journal_files.fetch_add(1, std::memory_order_relaxed);
  f->run_at = 0;
  f->run_len = 0;
  f->run = nullptr;
  f->commit_header = false;
  f->base.pMethods = nullptr;
  int rc = Real()->xOpen(Real(), name, f->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even when opening failed.
  if (f->real->pMethods) f->base.pMethods = MethodsFor(f->real->pMethods->iVersion);
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return Real()->xDelete(Real(), name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return Real()->xAccess(Real(), name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return Real()->xFullPathname(Real(), name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return Real()->xDlOpen(Real(), name); }
void DlError(sqlite3_vfs*, int n, char* out) { Real()->xDlError(Real(), n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return Real()->xDlSym(Real(), handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { Real()->xDlClose(Real(), handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return Real()->xRandomness(Real(), n, out); }
int Sleep(sqlite3_vfs*, int micros) { return Real()->xSleep(Real(), micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return Real()->xCurrentTime(Real(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return Real()->xGetLastError(Real(), n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return Real()->xCurrentTimeInt64(Real(), out); }

}  // namespace

const char* WalVfsName() {
  static constexpr const char* kName = "orvik-wal";
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's own settings go in before its first use (looking up
    // the system's layer is one; should anything in the process have used
    // it before, the setting is refused and the default stays). Without
    // its memory statistics, which nothing here reads, an allocation takes
    // no process-wide lock: the writer, the callers and the checkpoints
    // allocate at once.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* real = Real();
    static sqlite3_vfs vfs;
    vfs.iVersion = 2;  // the system calls of version 3 stay the system's own
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

uint64_t WalWrites() { return wal_writes.load(std::memory_order_relaxed); }
uint64_t DatabaseWrites() { return database_writes.load(std::memory_order_relaxed); }
uint64_t StatementJournalFiles() { return statement_journal_files.load(std::memory_order_relaxed); }

}  // namespace orvik::storage::sqlite::internal
