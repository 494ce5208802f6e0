#include "src/storage/sqlite/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "src/storage/sqlite/internal/wal_vfs.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::TempDir;

// A log file is a 32-byte header followed by frames, so its size gives its frame count. For
// example, 4,000 frames take 16,480,000 bytes.
constexpr uint64_t kFrame = 4096 + 24;  // a page in the log, with its frame header

// The path always overrides opts.path, so callers give the other options as designated
// initializers and the path separately.
std::unique_ptr<DB> OpenPool(const std::string& path, PoolOptions opts = {}) {
  opts.path = path;
  return DB::Open(std::move(opts));
}

// One prepares sql, steps once and returns column 0 as text. It uses EXPECT rather than ASSERT
// because it returns a value, and it returns "" when the statement cannot be prepared.
std::string One(Conn& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  if (!st) return "";
  auto row = st->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return st->String(0);
}

TEST(DB, ConnectionsUseWALAndNormalSync) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(One(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(*c, "PRAGMA synchronous"), "1");  // NORMAL
}

TEST(DB, EmptyTextBindsAsTextNotNull) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {std::string()}));
  {
    auto st = c->Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(st);
    // A default string_view has a null data pointer. It must still bind as empty text, which gives
    // the second matching row next to the one inserted by Exec.
    st->Bind(1, std::string_view());  // a view with no data pointer
    ASSERT_TRUE(st->Run());
  }
  EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t WHERE typeof(v) = 'text' AND v = ''"), "2");
}

TEST(DB, StatementCacheSurvivesReuseAndNesting) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  // The same SQL prepared while its cached copy is still stepping gets a
  // private statement.
  auto outer = c->Prepare("SELECT v FROM t ORDER BY v");
  // While outer is mid-iteration, each inner Prepare of identical SQL must get its own statement
  // starting from the first row, so inner always reads 1.
  ASSERT_TRUE(outer);
  int64_t sum = 0;
  while (true) {
    auto row = outer->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    auto inner = c->Prepare("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(inner);
    ASSERT_TRUE(*inner->Step());
    sum += outer->Int64(0) * 10 + inner->Int64(0);
  }
  // The outer rows 1, 2 and 3 contribute 10, 20 and 30, and each of the three inner first rows
  // adds 1, giving 63.
  EXPECT_EQ(sum, 10 + 20 + 30 + 3);
  // Many shapes of SQL overflow the cache without breaking anything.
  for (int i = 0; i < 200; ++i) {
    // Each iteration is distinct SQL, so 200 texts pass through one connection's cache, and each
    // still yields 1 + i from the row v = 1.
    auto st = c->Prepare("SELECT v + " + std::to_string(i) + " FROM t WHERE v = 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 1 + i);
  }
}

TEST(DB, OpenTransactionIsRolledBackWhenTheLeaseEnds) {
  TempDir dir;
  // With a single connection allowed, the second Acquire must get the same connection that was
  // returned mid-transaction.
  auto db = OpenPool(dir.File("a.db"), {.max_open = 1, .max_idle = 1});
  {
    auto c = db->Acquire(Bg());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(c->Begin());
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
  }  // returned with the transaction open
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), "0");
  // Begin fails on a connection that is still inside a transaction, so success shows the rollback
  // really ended it.
  EXPECT_TRUE(c->Begin()) << "the connection must not still be inside a transaction";
}

TEST(DB, AcquireWaitsForAFreeConnectionAndHonoursCancellation) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"), {.max_open = 2, .max_idle = 2});
  auto a = db->Acquire(Bg());
  auto b = db->Acquire(Bg());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(db->OpenConnections(), 2);

  // Both connections are leased and max_open is 2, so this Acquire can only wait and then fail
  // with the 50ms deadline.
  auto [ctx, cancel] = base::WithTimeout(Bg(), 50ms);
  auto c = db->Acquire(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::kErrDeadlineExceeded)) << c.error().message();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto d = db->Acquire(Bg());
    got = d.has_value();
  });
  // The sleep gives the waiter time to block before a connection comes back. If it has not blocked
  // yet, it simply finds an idle one.
  std::this_thread::sleep_for(20ms);
  { Conn gone = std::move(*a); }  // hand one back
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter reuses the returned connection instead of opening a third.
  EXPECT_LE(db->OpenConnections(), 2);
}

TEST(DB, LockWaitEndsAtTheBusyTimeoutOrOnCancellation) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto holder = OpenPool(path);
  auto h = holder->Acquire(Bg());
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Exec("CREATE TABLE t (v INTEGER)"));
  // The holder pool keeps the write lock, so every INSERT from the separate pools below must wait
  // for it.
  ASSERT_TRUE(h->BeginImmediate());  // holds the write lock

  struct Case {
    const char* name;
    std::chrono::milliseconds busy;
    std::chrono::milliseconds deadline;  // 0: none
    bool want_busy;
  };
  const Case cases[] = {
      {"busy timeout", 50ms, 0ms, true},
      {"cancelled long before the timeout", 60'000ms, 50ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A separate pool per case gives each its own connection and busy timeout against the holder's
    // lock.
    auto db = OpenPool(path, {.busy_timeout = tc.busy});
    base::Context ctx = Bg();
    // A no-op cancel lets the loop call cancel() whether or not a deadline was set.
    base::CancelFunc cancel = [] {};
    if (tc.deadline.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(Bg(), tc.deadline);
    auto c = db->Acquire(ctx);
    ASSERT_TRUE(c) << c.error().message();
    auto st = c->Exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(st);
    if (tc.want_busy) {
      EXPECT_TRUE(IsBusy(st.error())) << st.error().message();
      EXPECT_EQ(st.error().message(), "database is locked");
    } else {
      EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().message();
    }
    cancel();
  }
  // Rolling back releases the write lock held for the cases.
  ASSERT_TRUE(h->Rollback());
}

TEST(DB, CancellationInterruptsARunningStatement) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  auto [ctx, cancel] = base::WithTimeout(Bg(), 50ms);
  auto c = db->Acquire(ctx);
  ASSERT_TRUE(c);
  // Counting to ten billion runs far past the 50ms deadline, which was set before Acquire and so
  // still bounds the statement.
  auto st = c->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) SELECT COUNT(*) FROM n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().message();
}

TEST(DB, BackgroundCheckpointsKeepTheLogBounded) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto db = OpenPool(path, {.background_checkpoint = true});
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  // A pool with background checkpoints turns off SQLite's automatic checkpoint on its connections.
  EXPECT_EQ(One(*c, "PRAGMA wal_autocheckpoint"), "0") << "writers must not checkpoint themselves";
  ASSERT_TRUE(c->Exec("CREATE TABLE t (v TEXT)"));
  // A page of log per row: past the writer's own copy if nothing were ever
  // copied back.
  const int rows = 2 * kInlineCheckpointFrames;
  const std::string payload(4000, 'x');
  // That makes 16,000 rows, or 16,000 frames if nothing were copied back. The limit below is 8,100
  // frames, or 33,372,000 bytes.
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {payload}));
  std::error_code ec;
  auto wal = std::filesystem::file_size(path + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LT(wal, uint64_t{kInlineCheckpointFrames + 100} * kFrame) << "the log keeps growing: no checkpoint ran";
  EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), std::to_string(rows));
}

TEST(DB, ThePoolsThreadCopiesTheLogBack) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"), {.background_checkpoint = true});
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (v TEXT)"));
  // A page of log per row: past the point where the thread is asked to
  // copy, short of the point where the writer would copy the log itself. In
  // WAL mode only a checkpoint writes to the database file.
  const uint64_t copied_before = internal::DatabaseWrites();
  // Only a checkpoint writes the database file in WAL mode, so any rise in this counter means the
  // pool's thread copied pages.
  const std::string payload(4000, 'x');
  // 6,000 rows: past the 4,000 frames that wake the thread, short of the 8,000 at which the writer
  // copies the log itself.
  const int rows = (kCheckpointFrames + kInlineCheckpointFrames) / 2;
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (?)", {payload}));
  // The thread runs asynchronously, so the test polls for up to 30s instead of checking once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (internal::DatabaseWrites() == copied_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(internal::DatabaseWrites(), copied_before) << "the checkpoint thread never copied a page";
}

TEST(DB, ACommitGoesToTheLogInOneWriteAndOthersReadIt) {
  constexpr uint64_t kMostPerWrite = 0x1ffff;  // what the system's layer takes at once
  struct Case {
    int rows;
    const char* what;
  };
  for (const Case& tc : {Case{20, "a commit that fits one write"}, Case{200, "a commit longer than one write"}}) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    const std::string path = dir.File("a.db");
    auto db = OpenPool(path);
    auto c = db->Acquire(Bg());
    ASSERT_TRUE(c);
    // With automatic checkpoints off, the log only grows, so the frame difference measures this
    // commit alone.
    ASSERT_TRUE(c->Exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(c->Exec("CREATE TABLE t (v TEXT)"));
    auto wal_frames = [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path + "-wal", ec);
      return ec || size < 32 ? 0 : (size - 32) / kFrame;
    };
    const auto frames_before = wal_frames();
    const uint64_t writes_before = internal::WalWrites();
    // One explicit transaction makes all rows leave in a single commit.
    ASSERT_TRUE(c->Exec("BEGIN IMMEDIATE"));
    const std::string payload(3000, 'x');
    for (int i = 0; i < tc.rows; ++i) ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {payload}));
    ASSERT_TRUE(c->Exec("COMMIT"));
    const auto frames = wal_frames() - frames_before;
    const uint64_t writes = internal::WalWrites() - writes_before;
    EXPECT_GE(frames, static_cast<uint64_t>(tc.rows));
    // Writes are bounded by the commit's bytes divided by kMostPerWrite, rounded up. For example,
    // 20 frames are 82,400 bytes, so at most one write is allowed.
    EXPECT_LE(writes, (frames * kFrame + kMostPerWrite - 1) / kMostPerWrite)
        << frames << " frames went out in " << writes << " writes";
    // A connection through the system's own file layer, as another program
    // opens the store, reads every row from the log.
    sqlite3* other = nullptr;
    // This handle uses SQLite's default file layer, read-only, so it sees only what reached the
    // log file itself.
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT COUNT(*), SUM(length(v)) FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), tc.rows);
    EXPECT_EQ(sqlite3_column_int64(st, 1), int64_t{tc.rows} * 3000);
    sqlite3_finalize(st);
    sqlite3_close(other);
    // A write after the commit is seen by the same connection and the file stays sound.
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES ('last')"));
    EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), std::to_string(tc.rows + 1));
    EXPECT_EQ(One(*c, "PRAGMA integrity_check"), "ok");
  }
}

TEST(DB, ExpiredConnectionsAreNotKept) {
  TempDir dir;
  // A zero lifetime makes every connection expired by the time it is returned, so the pool closes
  // it instead of keeping it idle.
  auto db = OpenPool(dir.File("a.db"), {.max_lifetime = std::chrono::seconds(0)});
  {
    auto c = db->Acquire(Bg());
    ASSERT_TRUE(c);
    EXPECT_EQ(db->OpenConnections(), 1);
  }
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(DB, ClosedPoolRefusesLeases) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  auto leased = db->Acquire(Bg());
  ASSERT_TRUE(leased);
  // Close succeeds even while a lease is out; that connection is closed only when it is returned.
  EXPECT_TRUE(db->Close());
  auto c = db->Acquire(Bg());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), kErrDBClosed));
  // A lease that outlives Close still works and is closed when returned.
  EXPECT_EQ(One(*leased, "SELECT 1"), "1");
  { Conn gone = std::move(*leased); }
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(DB, UnopenableFileFailsAtFirstUse) {
  TempDir dir;
  // A directory cannot be opened as a database, and the error surfaces at the first Acquire with
  // no connection counted.
  auto db = OpenPool(dir.path());  // a directory
  auto c = db->Acquire(Bg());
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().message().empty());
  EXPECT_EQ(db->OpenConnections(), 0);
}

TEST(DB, TheLogStaysBoundedWhileReadersNeverPause) {
  TempDir dir;
  std::string path = dir.File("a.db");
  auto db = OpenPool(path, {.background_checkpoint = true});
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (v TEXT)"));
  // Two readers in turns keep a snapshot open at every moment, as calls
  // reading settings do under load; the log must still restart.
  std::atomic<bool> stop{false};
  // Each reader has its own one-connection pool. BEGIN followed by a SELECT holds a read snapshot
  // until COMMIT, and two readers alternating leave little time with no snapshot held.
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, path] {
      auto other = OpenPool(path, {.max_open = 1, .max_idle = 1});
      while (!stop) {
        auto c = other->Acquire(Bg());
        if (!c) continue;
        if (!c->Exec("BEGIN")) continue;
        One(*c, "SELECT COUNT(*) FROM t");
        ++reads;
        base::IgnoreError(c->Exec("COMMIT"));
      }
    });
  }
  while (reads < 10) std::this_thread::yield();
  const std::string payload(4000, 'x');
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  // A page of log per row, half again past the point where the writer
  // empties the log.
  const int rows = kTruncateCheckpointFrames * 3 / 2;
  // That is 24,000 rows against the 16,000-frame truncation point. The bound checked later is
  // 16,100 frames, or 66,332,000 bytes.
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?)", {payload}));
  stop = true;
  for (auto& t : readers) t.join();
  std::error_code ec;
  auto wal = std::filesystem::file_size(path + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LT(wal, uint64_t{kTruncateCheckpointFrames + 100} * kFrame) << "the log never restarted";
  EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), std::to_string(rows));
}

TEST(DB, ParallelReadersAndWritersShareOnePool) {
  TempDir dir;
  auto db = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (v INTEGER)"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Odd-numbered threads insert (6 × 100 = 600 rows) and even-numbered threads count, all sharing
  // one pool capped at the default 8 connections.
  for (int w = 0; w < 12; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        auto st = db->Exec(Bg(), w % 2 ? "INSERT INTO t VALUES (?)" : "SELECT COUNT(*) FROM t",
                           w % 2 ? Args{int64_t{i}} : Args{});
        if (!st) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(db->OpenConnections(), 8);
  auto c = db->Acquire(Bg());
  ASSERT_TRUE(c);
  EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), "600");
}

}  // namespace
}  // namespace orvik::storage::sqlite
