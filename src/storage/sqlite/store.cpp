#include "src/storage/sqlite/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/storage/sqlite/internal/schema.h"
#include "src/storage/sqlite/internal/write_queue.h"

namespace orvik::storage::sqlite {

const base::Error kErrNotImplemented = base::Sentinel("not implemented");
const base::Error kErrGatewayMetaRowNotFound = base::Sentinel("gateway_meta row not found");

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// makeDirs creates dir and its missing parents with mode 0700; existing
// directories keep their mode.
base::Status makeDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return base::Ok();
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(dir.substr(0, slash)); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Errorf("mkdir {}: {}", dir, errnoText(errno));
  return base::Ok();
}

// makePrivate gives the database and its -wal and -shm files mode 0600.
// SQLite creates a new database with 0644 (less the creation mask) and
// gives the -wal and -shm files the database's own mode, so creating the
// database file first, private, is enough for a new store; files of an
// older store that are wider are narrowed. Failures are left for SQLite to
// report when the store is first used.
void makePrivate(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int flags = O_RDWR | O_CLOEXEC | (*suffix ? 0 : O_CREAT);
    int fd = ::open((path + suffix).c_str(), flags, 0600);
    if (fd < 0) continue;
    struct stat sb {};
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == ::geteuid() && (sb.st_mode & 077) != 0) {
      (void)::fchmod(fd, sb.st_mode & 0700);
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<Store>> New(const Config& cfg) {
  if (cfg.Path.empty()) return base::New("sqlite.New: Path is required");
  std::string dir;
  if (auto slash = cfg.Path.find_last_of('/'); slash != std::string::npos) dir = cfg.Path.substr(0, slash);
  if (auto st = makeDirs(dir); !st) return base::Wrap(st.error(), "create database directory");
  makePrivate(cfg.Path);
  // Neither pool opens a connection here, so neither can fail yet.
  auto db = sqlite::DB::Open({.path = cfg.Path,
                              .busy_timeout = std::chrono::milliseconds(10'000),
                              .immediate_transactions = false,
                              .max_open = 8,
                              .max_idle = 8,
                              .max_lifetime = std::chrono::hours(1),
                              .background_checkpoint = true});
  auto counter = sqlite::DB::Open({.path = cfg.Path,
                                   .busy_timeout = std::chrono::milliseconds(50),
                                   .immediate_transactions = true,
                                   .max_open = 1,
                                   .max_idle = 1,
                                   .max_lifetime = std::chrono::hours(1)});
  return std::unique_ptr<Store>(new Store(std::move(db), std::move(counter), cfg.Path));
}

Store::Store(std::unique_ptr<sqlite::DB> db, std::unique_ptr<sqlite::DB> counter_db, std::string path)
    : db_(std::move(db)), counter_db_(std::move(counter_db)), path_(std::move(path)) {}

Store::~Store() { base::IgnoreError(Close()); }  // a destructor has no one to report to

Status Store::Close() {
  if (backfill_.joinable()) {
    stop_backfill_();
    backfill_.join();
  }
  // Queued traces and audit events go to the file while its pool is still
  // open.
  if (write_queue_) write_queue_->Close();
  std::vector<base::Error> errs;
  if (counter_db_) {
    if (auto st = counter_db_->Close(); !st) errs.push_back(st.error());
  }
  if (db_) {
    if (auto st = db_->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  return base::Join(std::move(errs));
}

void Store::StartWriteQueue(const WriteQueueConfig& cfg) {
  if (write_queue_) return;
  write_queue_ = std::make_unique<internal::WriteQueue>(
      *db_, internal::WriteQueueOptions{.capacity = cfg.Capacity > 0 ? cfg.Capacity : 1,
                                        .max_batch = cfg.MaxBatch > 0 ? cfg.MaxBatch : 1,
                                        .overflow_log_interval = cfg.OverflowLogInterval});
}

void Store::FlushWrites() {
  if (write_queue_) write_queue_->Flush();
}

Status Store::RunCounterWrite(const Context& ctx, const std::function<Status(sqlite::Conn&)>& fn) {
  if (write_queue_) {
    // The counters' own lock waits: short tries, retried by the caller.
    auto counter_wait = [&](sqlite::Conn& conn) {
      const auto saved = conn.BusyTimeout();
      conn.SetBusyTimeout(counter_db_->options().busy_timeout);
      Status st = fn(conn);
      conn.SetBusyTimeout(saved);
      return st;
    };
    if (auto st = write_queue_->Run(ctx, counter_wait)) return *st;
  }
  auto conn = counter_db_->Acquire(ctx);
  if (!conn) return conn.error();
  return fn(*conn);
}

uint64_t Store::DroppedTraces() const { return write_queue_ ? write_queue_->Dropped() : 0; }

size_t Store::QueuedWrites() const { return write_queue_ ? write_queue_->Backlog() : 0; }

Status Store::Migrate(const Context& ctx) { return internal::migrateTo(*db_, ctx, internal::kSchemaVersion); }

}  // namespace orvik::storage::sqlite
