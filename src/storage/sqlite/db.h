// A small pool of SQLite connections on one database file.
//
//   auto db = DB::Open({.path = "/tmp/x.db", .busy_timeout = 10s});
//   auto conn = db->Acquire(ctx);              // waits for a free connection
//   if (!conn) return conn.error();
//   auto st = conn->Prepare("SELECT id FROM traces WHERE status = ?");
//   if (!st) return st.error();
//   std::string status = "error";
//   st->Bind(1, status);
//   while (true) {
//     auto row = st->Step();
//     if (!row) return row.error();
//     if (!*row) break;
//     Use(st->Text(0));
//   }
//   // conn goes back to the pool when it is destroyed.
//
// Every connection runs in WAL mode with synchronous=NORMAL. Waiting for a
// lock held by another connection or process is bounded by the pool's busy
// timeout, and both that wait and a running statement end early when the
// lease's context is cancelled (the operation then fails with the context's
// error). Prepared statements are cached per connection.
//
// Thread safety: DB may be used from any number of threads. A Conn and the
// statements prepared on it belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace orvik::storage::sqlite {

// SQLiteError is the payload of every error that SQLite reported: the
// primary and the extended result code. The message is SQLite's own text.
struct SQLiteError {
  int code;
  int extended_code;
};

// IsBusy reports whether err is SQLite's "database is locked" (SQLITE_BUSY)
// or "database table is locked" (SQLITE_LOCKED).
bool IsBusy(const base::Error& err);

// kErrDBClosed: the pool was closed.
extern const base::Error kErrDBClosed;  // "sql: database is closed"

// Arg is one bound value. Text is always bound as text, never as NULL.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Args = std::vector<Arg>;

struct PoolOptions {
  std::string path;
  std::chrono::milliseconds busy_timeout{10'000};
  // immediate_transactions: Begin takes the write lock at once.
  bool immediate_transactions = false;
  int max_open = 8;
  int max_idle = 8;
  std::chrono::seconds max_lifetime{3600};
  // background_checkpoint moves WAL checkpoints off the writers: instead of
  // the committing statement copying the log into the database (and
  // syncing it) every ~1000 pages, a thread of the pool does it, every
  // kCheckpointFrames pages.
  bool background_checkpoint = false;
};

// Lengths of the log, in pages, at which a pool with background checkpoints
// copies it back. A call's commits change the same few pages again and
// again (the last leaf of each time-ordered index, the hour's rollup rows):
// a copy takes only each page's latest version, so the longer the log
// between copies the fewer pages each call costs. 4,000 pages is 16 MB of
// log; SQLite's own automatic checkpoint runs at 1,000.
//   kCheckpointFrames: the pool's thread is asked to copy the log.
//   kInlineCheckpointFrames: the background copy cannot keep up (writes
//     come without a pause, so it never reaches the end of the log and the
//     log never restarts); the writer copies it itself, as SQLite would.
//   kTruncateCheckpointFrames (64 MB): even the writer's passive copy never
//     restarts the log while a reader always holds a recent snapshot; the
//     writer waits, within the busy timeout, for the log's readers to
//     finish, copies it entirely and empties it, so the log file and its
//     index stay bounded.
inline constexpr int kCheckpointFrames = 4000;
inline constexpr int kInlineCheckpointFrames = 2 * kCheckpointFrames;
inline constexpr int kTruncateCheckpointFrames = 4 * kCheckpointFrames;

class DB;
class Conn;

namespace internal {
struct ConnState;
struct CachedStmt;
}

// Stmt is a prepared statement borrowed from its connection's cache; it is
// reset (bindings cleared) when destroyed. Column and bind indexes follow
// SQLite: binds from 1, columns from 0.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Bind keeps no copy of text (large payloads are bound in place): the
  // bytes must stay alive until the last Step of this execution.
  void BindNull(int i);
  void Bind(int i, int64_t v);
  void Bind(int i, double v);
  void Bind(int i, std::string_view v);
  // BindAll binds args from index `first` on; it copies their text, so
  // args may be temporaries.
  void BindAll(const Args& args, int first = 1);

  // Step advances: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Run steps to the end, discarding rows.
  base::Status Run();
  // Reset rewinds the statement and clears its bindings for another run.
  void Reset();

  // Type is the column's SQLite storage class (SQLITE_INTEGER, ...).
  int Type(int col) const;
  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  // Text is valid until the next Step; NULL reads as empty.
  std::string_view Text(int col) const;
  std::string String(int col) const { return std::string(Text(col)); }

 private:
  friend class Conn;
  Stmt(internal::ConnState* conn, sqlite3_stmt* s, internal::CachedStmt* cached)
      : conn_(conn), s_(s), cached_(cached) {}
  internal::ConnState* conn_;
  sqlite3_stmt* s_;
  internal::CachedStmt* cached_;  // nullptr: a private statement, finalized here
};

// Conn is a leased connection, returned to its pool when destroyed. A
// transaction left open by the holder is rolled back on return.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  base::Result<Stmt> Prepare(std::string_view sql);
  // Exec runs one statement with bound args.
  base::Status Exec(std::string_view sql, const Args& args = {});
  // ExecScript runs several statements separated by ";" (no args).
  base::Status ExecScript(std::string_view sql);
  // Changes is the number of rows changed by the last statement.
  int64_t Changes() const;

  // Begin starts a transaction the way the pool is set up (deferred or
  // immediate); BeginImmediate always takes the write lock at once.
  base::Status Begin();
  base::Status BeginImmediate();
  base::Status Commit();
  base::Status Rollback();

  // SetContext makes ctx the lease's context from now on: its end cuts
  // lock waits and running statements short.
  void SetContext(const base::Context& ctx);
  // BusyTimeout is how long a lock held elsewhere is waited for: the pool's
  // busy timeout unless set otherwise on this connection.
  std::chrono::milliseconds BusyTimeout() const;
  void SetBusyTimeout(std::chrono::milliseconds d);

  sqlite3* handle() const;

 private:
  friend class DB;
  Conn(DB* db, internal::ConnState* s) : db_(db), s_(s) {}
  DB* db_;
  internal::ConnState* s_;
};

class DB {
 public:
  // Open sets up a pool; no connection is opened until the first Acquire,
  // so a file that cannot be opened shows up as that call's error.
  static std::unique_ptr<DB> Open(PoolOptions opts);
  ~DB();

  // Acquire leases a connection for ctx: an idle one, a new one while fewer
  // than max_open exist, else it waits for one to come back (or ctx to end).
  base::Result<Conn> Acquire(const base::Context& ctx);

  // Exec leases a connection and runs one statement on it.
  base::Status Exec(const base::Context& ctx, std::string_view sql, const Args& args = {});

  // Close closes every idle connection now and each leased one when it
  // comes back; later Acquire calls fail with kErrDBClosed. It returns the
  // errors of the connections it closed, joined.
  base::Status Close();

  const PoolOptions& options() const { return opts_; }
  // OpenConnections counts connections open now (idle and leased).
  int OpenConnections() const;

 private:
  friend class Conn;
  explicit DB(PoolOptions opts) : opts_(std::move(opts)) {}
  base::Result<internal::ConnState*> OpenConn(const base::Context& ctx);
  void Release(internal::ConnState* s);
  static int WalHook(void* db, sqlite3*, const char*, int frames);
  void RunCheckpoints(std::stop_token stop);
  void StopCheckpoints();

  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<internal::ConnState*> idle_;
  int open_ = 0;
  bool closed_ = false;

  // Background checkpoints: writers flag a grown log, the thread copies it.
  std::mutex ckpt_mu_;
  std::condition_variable_any ckpt_cv_;
  bool ckpt_wanted_ = false;
  bool ckpt_stopped_ = false;  // set by Close: no thread is started again
  // Held while the thread copies: a writer that must empty the log waits
  // for the copy under way instead of finding the log busy.
  std::mutex ckpt_run_mu_;
  std::jthread checkpointer_;
};

}  // namespace orvik::storage::sqlite
