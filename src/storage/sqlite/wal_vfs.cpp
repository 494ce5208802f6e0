#include "src/storage/sqlite/internal/wal_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orvik::storage::sqlite::internal {

namespace {

constexpr int kFrameHeader = 24;  // the log's frame header, in bytes

std::atomic<uint64_t> wal_writes{0};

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
  // A frame header waiting for its page, when pending_at >= 0.
  sqlite3_int64 pending_at;
  unsigned char pending[kFrameHeader];
  unsigned char* joined;  // room for a header and a page, made on first use
  int joined_size;
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* RealMethods(File* f) { return f->real->pMethods; }

int WriteReal(File* f, const void* data, int n, sqlite3_int64 at) {
  wal_writes.fetch_add(1, std::memory_order_relaxed);
  return RealMethods(f)->xWrite(f->real, data, n, at);
}

// Flush writes a waiting frame header.
int Flush(File* f) {
  if (f->pending_at < 0) return SQLITE_OK;
  const sqlite3_int64 at = f->pending_at;
  f->pending_at = -1;
  return WriteReal(f, f->pending, kFrameHeader, at);
}

int Close(sqlite3_file* file) {
  File* f = Of(file);
  int rc = Flush(f);
  int rc_close = RealMethods(f)->xClose(f->real);
  std::free(f->joined);
  f->joined = nullptr;
  return rc != SQLITE_OK ? rc : rc_close;
}

int Read(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
  File* f = Of(file);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xRead(f->real, out, n, at);
}

int Write(sqlite3_file* file, const void* data, int n, sqlite3_int64 at) {
  File* f = Of(file);
  if (!f->wal) return RealMethods(f)->xWrite(f->real, data, n, at);
  if (f->pending_at >= 0) {
    if (at == f->pending_at + kFrameHeader) {
      // The page right behind its header: one write for both.
      const int total = kFrameHeader + n;
      if (f->joined_size < total) {
        auto* room = static_cast<unsigned char*>(std::realloc(f->joined, static_cast<size_t>(total)));
        if (!room) {  // no room to join them: the two writes as asked
          if (int rc = Flush(f); rc != SQLITE_OK) return rc;
          return WriteReal(f, data, n, at);
        }
        f->joined = room;
        f->joined_size = total;
      }
      std::memcpy(f->joined, f->pending, kFrameHeader);
      std::memcpy(f->joined + kFrameHeader, data, static_cast<size_t>(n));
      const sqlite3_int64 start = f->pending_at;
      f->pending_at = -1;
      return WriteReal(f, f->joined, total, start);
    }
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (n == kFrameHeader) {
    std::memcpy(f->pending, data, kFrameHeader);
    f->pending_at = at;
    return SQLITE_OK;
  }
  return WriteReal(f, data, n, at);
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
  f->pending_at = -1;
  f->joined = nullptr;
  f->joined_size = 0;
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

}  // namespace orvik::storage::sqlite::internal
