#include "src/storage/sqlite/db.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "src/storage/sqlite/internal/wal_vfs.h"

namespace orvik::storage::sqlite {

const base::Error kErrDBClosed = base::Sentinel("sql: database is closed");

bool IsBusy(const base::Error& err) {
  const SQLiteError* e = base::As<SQLiteError>(err);
  return e && (e->code == SQLITE_BUSY || e->code == SQLITE_LOCKED);
}

namespace internal {

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct ConnState {
  sqlite3* db = nullptr;
  std::chrono::steady_clock::time_point created;
  std::chrono::milliseconds busy_timeout{0};
  std::chrono::steady_clock::time_point busy_start;
  // The context of the current lease; empty while idle.
  std::optional<base::Context> ctx;
  std::unordered_map<std::string, CachedStmt> cache;

  bool Canceled() const { return ctx && ctx->Done(); }

  base::Error Err(int rc) const {
    // An interrupt or a lock wait cut short by cancellation reads as the
    // context's own error, as callers test for it.
    if ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
      if (Canceled()) return *ctx->Err();
    }
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return base::WithPayload(SQLiteError{rc & 0xff, rc}, msg ? msg : sqlite3_errstr(rc));
  }

  base::Status CloseHandle() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      base::Error e = Err(rc);
      sqlite3_close_v2(db);  // let SQLite free it once nothing uses it
      db = nullptr;
      return e;
    }
    db = nullptr;
    return base::Ok();
  }
};

namespace {

// Lock waits start short and stay short: a write transaction of this store
// holds the lock for tens to hundreds of microseconds, and under a steady
// stream of writes from other processes the lock is free only in brief
// gaps, so a waiter that slept long between tries could starve for the
// whole busy timeout.
constexpr std::chrono::microseconds kBusyDelays[] = {
    std::chrono::microseconds(20),  std::chrono::microseconds(50),  std::chrono::microseconds(100),
    std::chrono::microseconds(200), std::chrono::microseconds(500), std::chrono::microseconds(1000)};

int BusyHandler(void* p, int count) {
  auto* s = static_cast<ConnState*>(p);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) s->busy_start = now;
  auto elapsed = now - s->busy_start;
  if (elapsed >= s->busy_timeout) return 0;
  size_t n = sizeof(kBusyDelays) / sizeof(kBusyDelays[0]);
  std::chrono::nanoseconds delay = kBusyDelays[std::min<size_t>(count, n - 1)];
  delay = std::min<std::chrono::nanoseconds>(delay, s->busy_timeout - elapsed);
  if (s->ctx) {
    if (s->ctx->WaitFor(delay)) return 0;  // cancelled: give up the wait
  } else {
    std::this_thread::sleep_for(delay);
  }
  return 1;
}

// A cancelled lease interrupts its running statement.
int ProgressHandler(void* p) { return static_cast<ConnState*>(p)->Canceled() ? 1 : 0; }

constexpr size_t kMaxCachedStatements = 64;

}  // namespace
}  // namespace internal

using internal::ConnState;

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), cached_(o.cached_) { o.s_ = nullptr; }

Stmt::~Stmt() {
  if (!s_) return;
  if (!cached_) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  cached_->in_use = false;  // map nodes stay put, so the pointer is stable
}

void Stmt::BindNull(int i) { sqlite3_bind_null(s_, i); }
void Stmt::Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::Bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
void Stmt::Bind(int i, std::string_view v) {
  // A null data pointer would bind SQL NULL; empty text must stay text.
  sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Stmt::BindAll(const Args& args, int first) {
  int i = first;
  for (const Arg& a : args) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            BindNull(i);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Copied: args are often temporaries.
            sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            Bind(i, v);
          }
        },
        a);
    ++i;
  }
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return conn_->Err(rc);
}

base::Status Stmt::Run() {
  while (true) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return base::Ok();
  }
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::Type(int col) const { return sqlite3_column_type(s_, col); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string_view Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, col));
}

// ---- Conn

Conn::Conn(Conn&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }

Conn::~Conn() {
  if (s_) db_->Release(s_);
}

sqlite3* Conn::handle() const { return s_->db; }

void Conn::SetContext(const base::Context& ctx) { s_->ctx = ctx; }

std::chrono::milliseconds Conn::BusyTimeout() const { return s_->busy_timeout; }
void Conn::SetBusyTimeout(std::chrono::milliseconds d) { s_->busy_timeout = d; }

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (s_->Canceled()) return *s_->ctx->Err();
  std::string key(sql);
  auto it = s_->cache.find(key);
  if (it != s_->cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(s_, it->second.stmt, &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  bool cache = it == s_->cache.end();
  int rc = sqlite3_prepare_v3(s_->db, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return s_->Err(rc);
  if (!stmt) return base::New("empty statement");
  if (!cache) return Stmt(s_, stmt, nullptr);  // the cached copy is busy
  if (s_->cache.size() >= internal::kMaxCachedStatements) {
    // Drop every idle entry; filtered queries make many shapes of SQL.
    for (auto i = s_->cache.begin(); i != s_->cache.end();) {
      if (!i->second.in_use) {
        sqlite3_finalize(i->second.stmt);
        i = s_->cache.erase(i);
      } else {
        ++i;
      }
    }
  }
  auto [pos, inserted] = s_->cache.emplace(std::move(key), internal::CachedStmt{stmt, true});
  return Stmt(s_, stmt, &pos->second);
}

base::Status Conn::Exec(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return st.error();
  st->BindAll(args);
  return st->Run();
}

base::Status Conn::ExecScript(std::string_view sql) {
  if (s_->Canceled()) return *s_->ctx->Err();
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(s_->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return base::Ok();
  std::string m = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  if (s_->Canceled() && ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY)) return *s_->ctx->Err();
  return base::WithPayload(SQLiteError{rc & 0xff, sqlite3_extended_errcode(s_->db)}, m);
}

int64_t Conn::Changes() const { return sqlite3_changes64(s_->db); }

base::Status Conn::Begin() { return db_->opts_.immediate_transactions ? BeginImmediate() : Exec("BEGIN"); }
base::Status Conn::BeginImmediate() { return Exec("BEGIN IMMEDIATE"); }
base::Status Conn::Commit() { return Exec("COMMIT"); }

base::Status Conn::Rollback() {
  // A rollback must run even when the lease's context has ended.
  std::optional<base::Context> saved = std::move(s_->ctx);
  s_->ctx.reset();
  base::Status st = Exec("ROLLBACK");
  s_->ctx = std::move(saved);
  return st;
}

// ---- DB

std::unique_ptr<DB> DB::Open(PoolOptions opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle > opts.max_open) opts.max_idle = opts.max_open;
  if (opts.busy_timeout <= std::chrono::milliseconds(0)) opts.busy_timeout = std::chrono::milliseconds(10'000);
  return std::unique_ptr<DB>(new DB(std::move(opts)));
}

DB::~DB() { base::IgnoreError(Close()); }  // nothing left to report to

int DB::WalHook(void* p, sqlite3* conn, const char*, int frames) {
  auto* db = static_cast<DB*>(p);
  if (frames < kCheckpointFrames) return SQLITE_OK;
  if (frames >= kInlineCheckpointFrames) {
    // A copy of the thread's still running would make the writer's give up
    // at once, and under a steady stream of writes the thread is nearly
    // always copying: the writer waits for it to finish.
    std::lock_guard<std::mutex> run(db->ckpt_run_mu_);
    sqlite3_wal_checkpoint_v2(conn, nullptr,
                              frames >= kTruncateCheckpointFrames ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                              nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    std::lock_guard<std::mutex> lock(db->ckpt_mu_);
    if (db->ckpt_stopped_) return SQLITE_OK;
    db->ckpt_wanted_ = true;
    if (!db->checkpointer_.joinable()) {
      db->checkpointer_ = std::jthread([db](std::stop_token st) { db->RunCheckpoints(st); });
    }
  }
  db->ckpt_cv_.notify_one();
  return SQLITE_OK;
}

namespace {

// OpenCheckpointConn opens the checkpointer's own connection. A fresh
// connection has not read the database yet and does not know it is in WAL
// mode: a checkpoint on it would do nothing at all. One read of the schema
// attaches it to the log.
sqlite3* OpenCheckpointConn(const std::string& path) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, internal::WalVfsName()) ==
          SQLITE_OK &&
      sqlite3_exec(conn, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) {
    return conn;
  }
  sqlite3_close(conn);
  return nullptr;
}

}  // namespace

void DB::RunCheckpoints(std::stop_token stop) {
  sqlite3* conn = nullptr;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(ckpt_mu_);
      ckpt_cv_.wait(lock, stop, [&] { return ckpt_wanted_; });
      if (stop.stop_requested()) break;
      ckpt_wanted_ = false;
    }
    if (!conn) conn = OpenCheckpointConn(opts_.path);
    if (!conn) continue;  // the writers' next commit asks again
    // PASSIVE: copy what no reader still needs, never wait for a lock; the
    // log restarts from its beginning once it has been copied entirely.
    {
      std::lock_guard<std::mutex> run(ckpt_run_mu_);
      sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
  if (conn) sqlite3_close(conn);
}

void DB::StopCheckpoints() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> lock(ckpt_mu_);
    ckpt_stopped_ = true;
    t = std::move(checkpointer_);
  }
  if (t.joinable()) {
    t.request_stop();
    ckpt_cv_.notify_all();
    t.join();
  }
}

int DB::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

base::Result<ConnState*> DB::OpenConn(const base::Context& ctx) {
  auto s = std::make_unique<ConnState>();
  s->created = std::chrono::steady_clock::now();
  s->busy_timeout = opts_.busy_timeout;
  s->ctx = ctx;
  // The path is a plain file name, never a URI: a "?" in it stays part of
  // the name.
  int rc = sqlite3_open_v2(opts_.path.c_str(), &s->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, internal::WalVfsName());
  if (rc != SQLITE_OK) {
    base::Error e = s->Err(rc);
    sqlite3_close(s->db);
    return e;
  }
  sqlite3_extended_result_codes(s->db, 1);
  if (opts_.background_checkpoint) {
    sqlite3_wal_autocheckpoint(s->db, 0);
    sqlite3_wal_hook(s->db, &DB::WalHook, this);
  }
  sqlite3_busy_handler(s->db, internal::BusyHandler, s.get());
  sqlite3_progress_handler(s->db, 1000, internal::ProgressHandler, s.get());
  // temp_store=MEMORY keeps statement journals in memory. Each row of a
  // write batch is a statement inside the batch's transaction and keeps a
  // copy of the pages it changes that rows before it changed, so that it
  // can be undone alone; SQLite moves that copy to a temporary file past
  // 64 KiB, and a trace's row changes about thirty pages: every row of a
  // batch but the first went through a file, thousands of writes a second
  // under load. The copy never holds more than the transaction's changed
  // pages, which the connection's cache holds anyway.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA temp_store=MEMORY"}) {
    char* msg = nullptr;
    // Switching a new file to WAL while another process does the same can
    // report SQLITE_BUSY without consulting the busy handler: wait here
    // the same way, within the busy timeout.
    auto start = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
      rc = sqlite3_exec(s->db, pragma, nullptr, nullptr, &msg);
      if ((rc & 0xff) != SQLITE_BUSY) break;
      sqlite3_free(msg);
      msg = nullptr;
      if (std::chrono::steady_clock::now() - start >= s->busy_timeout) break;
      if (!internal::BusyHandler(s.get(), attempt)) break;
    }
    if (rc != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errstr(rc);
      sqlite3_free(msg);
      base::Error e = s->Canceled() ? *s->ctx->Err() : base::WithPayload(SQLiteError{rc & 0xff, rc}, m);
      sqlite3_close(s->db);
      return e;
    }
  }
  return s.release();
}

base::Result<Conn> DB::Acquire(const base::Context& ctx) {
  if (ctx.Done()) return *ctx.Err();
  std::unique_lock<std::mutex> lock(mu_);
  ConnState* s = nullptr;
  while (!s) {
    if (closed_) return kErrDBClosed;
    if (!idle_.empty()) {
      s = idle_.back();
      idle_.pop_back();
      if (std::chrono::steady_clock::now() - s->created >= opts_.max_lifetime) {
        --open_;
        lock.unlock();
        base::IgnoreError(s->CloseHandle());  // an old idle connection has nothing to lose
        delete s;
        s = nullptr;
        lock.lock();
      }
      continue;
    }
    if (open_ < opts_.max_open) {
      ++open_;
      lock.unlock();
      auto opened = OpenConn(ctx);
      lock.lock();
      if (!opened) {
        --open_;
        cv_.notify_one();
        return opened.error();
      }
      s = *opened;
      continue;
    }
    // Every connection is leased: wait for one to come back, waking now and
    // then to notice the caller's cancellation.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (ctx.Done()) return *ctx.Err();
  }
  s->ctx = ctx;
  return Conn(this, s);
}

void DB::Release(ConnState* s) {
  s->ctx.reset();
  if (!sqlite3_get_autocommit(s->db)) {
    // The holder left a transaction open (an early return): end it here so
    // the next lease starts clean.
    sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    close = closed_ || static_cast<int>(idle_.size()) >= opts_.max_idle ||
            std::chrono::steady_clock::now() - s->created >= opts_.max_lifetime;
    if (close) {
      --open_;
    } else {
      idle_.push_back(s);
    }
  }
  cv_.notify_one();
  if (close) {
    base::IgnoreError(s->CloseHandle());  // the statement results were already delivered
    delete s;
  }
}

base::Status DB::Exec(const base::Context& ctx, std::string_view sql, const Args& args) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  return conn->Exec(sql, args);
}

base::Status DB::Close() {
  std::vector<ConnState*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ && idle_.empty()) return base::Ok();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
  StopCheckpoints();
  std::vector<base::Error> errs;
  for (ConnState* s : idle) {
    if (auto st = s->CloseHandle(); !st) errs.push_back(st.error());
    delete s;
  }
  if (errs.empty()) return base::Ok();
  return base::Join(std::move(errs));
}

}  // namespace orvik::storage::sqlite
