/*
 * Tests the store's maintenance operations, each on a fresh database file in a temporary
 * directory: whole-store totals, age-based deletion, deletion by id, compaction, closing,
 * construction errors and the two connection pools. The fixture pins the store's clock to kNow, so
 * the cutoff Retention computes is exactly kNow minus the age given. It builds trace and audit
 * rows that differ only in id and timestamp. The pool test holds the write lock through one pool
 * and shows the other pool's BEGIN giving up as busy until that lock is released.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenStore;
using testing::QueryInt;
using testing::Sql;
using testing::TempDir;

// Fixed instant that every test measures from; the fixture's clock returns it, so the times the
// tests build and the store's now() agree.
const base::Time kNow = base::FromUnix(1'767'323'045);

// Fills every field a stored trace needs with fixed values, so only the id and the timestamp vary
// between rows.
TraceRecord Trace(std::string id, base::Time ts) {
  TraceRecord r;
  r.ID = std::move(id);
  r.TraceID = "t";
  r.SpanID = "s";
  r.Operation = "tool_call";
  r.Upstream = "fs";
  r.Name = "read";
  r.Status = "success";
  r.Timestamp = ts;
  return r;
}

// Same for audit events: constant fields, caller-chosen id and timestamp.
AuditEvent Event(std::string id, base::Time ts) {
  AuditEvent e;
  e.ID = std::move(id);
  e.EventType = "tool_call";
  e.Severity = "info";
  e.Action = "read";
  e.Principal = "mcp-client";
  e.Outcome = "success";
  e.Timestamp = ts;
  return e;
}

// Each test gets its own store on its own file, so row counts start at zero and tests cannot see
// each other's rows.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_TRUE(store_);
    // Retention subtracts its age from this clock, so a cutoff of kNow - 24h can be placed exactly
    // in the tests.
    store_->SetClock([] { return kNow; });
  }
  void PutTrace(const std::string& id, base::Time ts) {
    TraceRecord r = Trace(id, ts);
    ASSERT_TRUE(store_->StoreTrace(Bg(), r));
  }
  void PutEvent(const std::string& id, base::Time ts) {
    AuditEvent e = Event(id, ts);
    ASSERT_TRUE(store_->StoreAudit(Bg(), e));
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// With no rows, both timestamp walks find nothing parseable and return kZeroTime, while the file
// already exists with its schema, so its size is above zero.
TEST_F(MaintenanceTest, StatsOfAnEmptyStore) {
  auto s = store_->GetStats(Bg());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TraceCount, 0);
  EXPECT_EQ(s->AuditEventCount, 0);
  EXPECT_EQ(s->MetricPointCount, 0);
  EXPECT_EQ(s->OldestTrace, base::kZeroTime);
  EXPECT_EQ(s->NewestTrace, base::kZeroTime);
  EXPECT_GT(s->DatabaseSize, 0);
}

// Six traces are counted: three stored normally and three raw rows whose timestamps do not parse.
// kNow + 5ns checks that nanoseconds survive the store's timestamp text.
TEST_F(MaintenanceTest, StatsCountAndSpanTheTraces) {
  PutTrace("a", kNow - 2h);
  PutTrace("b", kNow - 1h);
  PutTrace("c", kNow + 5ns);
  PutEvent("e", kNow);
  ASSERT_TRUE(store_->StoreMetric(Bg(), {"m", 1, {}, kNow}));
  // Rows with texts that are not timestamps sort at both ends of the index;
  // they must not hide the real oldest and newest traces.
  Sql(*store_,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) VALUES "
      "('x1', 't', 's', 'tool_call', 'fs', 'read', 'success', 1, 'garbage'), "
      "('x2', 't', 's', 'tool_call', 'fs', 'read', 'success', 1, '0000-bad'), "
      "('x3', 't', 's', 'tool_call', 'fs', 'read', 'success', 1, '')");
  // The ascending walk meets '' and '0000-bad' before the real rows, and the descending walk meets
  // 'garbage' first; each fails to parse, so the walk moves on to a real trace.
  auto s = store_->GetStats(Bg());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TraceCount, 6);
  EXPECT_EQ(s->AuditEventCount, 1);
  EXPECT_EQ(s->MetricPointCount, 1);
  EXPECT_EQ(s->OldestTrace, kNow - 2h);
  EXPECT_EQ(s->NewestTrace, kNow + 5ns);
  struct stat sb {};
  ASSERT_EQ(::stat(store_->Path().c_str(), &sb), 0);
  // DatabaseSize must be the size of the file at the store's own path, read the same way GetStats
  // reads it.
  EXPECT_EQ(s->DatabaseSize, static_cast<int64_t>(sb.st_size));
}

// Retention deletes only rows strictly older than now minus the age, in all three tables; a row
// exactly at the cutoff stays.
TEST_F(MaintenanceTest, RetentionKeepsRowsAtTheCutOff) {
  const base::Time cutoff = kNow - 24h;
  PutTrace("old", cutoff - 1ns);
  PutTrace("edge", cutoff);
  PutTrace("new", kNow);
  PutEvent("old", cutoff - 1s);
  PutEvent("edge", cutoff);
  ASSERT_TRUE(store_->StoreMetric(Bg(), {"m", 1, {}, cutoff - 1s}));
  ASSERT_TRUE(store_->StoreMetric(Bg(), {"m", 2, {}, cutoff}));
  // With kNow as the clock the cutoff is kNow - 24h: traces old goes, edge and new stay (2); event
  // old goes, edge stays (1); metric 1 goes, metric 2 stays.
  ASSERT_TRUE(store_->Retention(Bg(), 24h));
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM traces"), 2);
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM traces WHERE id = 'old'"), 0);
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM audit_events"), 1);
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM metrics"), 1);
  EXPECT_EQ(QueryInt(*store_, "SELECT value FROM metrics"), 2);
}

// The cases run in order on one store, so a later case sees the deletions of the earlier ones;
// want is the number of rows that were actually removed.
TEST_F(MaintenanceTest, DeleteByIDsCountsBothTables) {
  PutTrace("t1", kNow);
  PutTrace("t2", kNow);
  PutTrace("t3", kNow);
  PutEvent("a1", kNow);
  struct Case {
    const char* name;
    std::vector<std::string> traces, audits;
    int64_t want;
  };
  // "already gone" asks again for t1, which the case before it deleted, so it counts 0; the
  // unknown event id "nope" adds nothing either.
  const Case cases[] = {
      {"nothing", {}, {}, 0},
      {"two traces, unknown event", {"t1", "t2"}, {"nope"}, 2},
      {"already gone", {"t1"}, {}, 0},
      {"both tables", {"t3"}, {"a1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = store_->DeleteByIDs(Bg(), c.traces, c.audits);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.want);
  }
  // More ids than one statement binds.
  std::vector<std::string> many;
  // 1201 ids take the delete in three statements: two of 500 ids and one of 201.
  for (int i = 0; i < 1201; ++i) {
    many.push_back("m" + std::to_string(i));
    PutTrace(many.back(), kNow);
  }
  auto n = store_->DeleteByIDs(Bg(), many, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1201);
}

// Compaction of a store that holds a row must succeed, and Path must return the path the store was
// opened on.
TEST_F(MaintenanceTest, VacuumAndPath) {
  PutTrace("a", kNow);
  EXPECT_TRUE(store_->Vacuum(Bg()));
  EXPECT_EQ(store_->Path(), dir_.File("orvik.db"));
}

// A second Close succeeds too; after closing, writes fail with kErrDBClosed, wrapped with the
// operation's name.
TEST_F(MaintenanceTest, ClosedStoreRefusesWork) {
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(store_->Close()) << "closing twice is harmless";
  TraceRecord r = Trace("a", kNow);
  auto st = store_->StoreTrace(Bg(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrDBClosed));
  EXPECT_EQ(st.error().message(), "insert trace: sql: database is closed");
}

// New validates its options before it touches the disk: an empty Path is refused at once.
TEST(New, Errors) {
  TempDir dir;
  auto empty = New({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sqlite.New: Path is required");

  // A regular file named "file" stands where a parent directory must go, so creating the database
  // directory fails inside mkdir.
  std::ofstream(dir.File("file")) << "x";
  auto under_file = New({.Path = dir.File("file/sub/orvik.db")});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "create database directory: mkdir " + dir.File("file") + ": not a directory");

  // A directory where the file should be: New succeeds, the first
  // operation reports it.
  auto on_dir = New({.Path = dir.path()});
  ASSERT_TRUE(on_dir);
  auto st = (*on_dir)->Migrate(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unable to open database file");

  // A relative path with no directory part needs no directory. Opening
  // creates the file, so do it inside the temporary directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = New({.Path = "orvik-relative-test.db"});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative);
}

// The counter pool has one connection, a 50 ms busy wait and BEGIN IMMEDIATE; the general pool has
// eight connections and a 10 s busy wait.
TEST(New, BothPoolsShareTheFile) {
  TempDir dir;
  auto s = OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CounterDB().options().busy_timeout, std::chrono::milliseconds(50));
  EXPECT_TRUE(s->CounterDB().options().immediate_transactions);
  EXPECT_EQ(s->CounterDB().options().max_open, 1);
  EXPECT_EQ(s->DB().options().busy_timeout, std::chrono::milliseconds(10'000));
  EXPECT_EQ(s->DB().options().max_open, 8);
  // The counter pool's BEGIN takes the write lock at once, so while the
  // general pool holds it, BEGIN itself gives up after 50 ms.
  auto writer = s->DB().Acquire(Bg());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Begin());
  ASSERT_TRUE(writer->Exec("INSERT INTO rate_limit_counters (id, server_slug, window_start, window_size, count, "
                           "max_allowed) VALUES ('r', 'k', 0, 60, 1, 10)"));
  // A second connection through the counter pool, on the same file, while the general pool's
  // transaction still holds the write lock.
  auto c = s->CounterDB().Acquire(Bg());
  ASSERT_TRUE(c);
  auto st = c->Begin();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsBusy(st.error())) << st.error().message();
  // Once the writer commits, the counter pool's BEGIN takes the lock and its update raises the
  // inserted count from 1 to 2.
  ASSERT_TRUE(writer->Commit());
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("UPDATE rate_limit_counters SET count = count + 1 WHERE server_slug = 'k'"));
  ASSERT_TRUE(c->Commit());
  EXPECT_EQ(QueryInt(*s, "SELECT count FROM rate_limit_counters WHERE server_slug = 'k'"), 2);
}

}  // namespace
}  // namespace orvik::storage::sqlite
