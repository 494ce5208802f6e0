// The store's background writer of traces and audit events: nothing queued
// is lost at Close, a bad row costs only itself, a full queue drops and
// counts traces but holds audit callers, and a caller that waits for its
// audit event gets that event's own result, after every row queued before.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/deferred.h"
#include "src/storage/sqlite/internal/wal_vfs.h"
#include "src/storage/sqlite/internal/write_queue.h"
#include "src/storage/sqlite/store.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::OpenStore;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

TraceRecord Call(const std::string& id, int n) {
  TraceRecord r;
  r.ID = id;
  r.TraceID = "t" + std::to_string(n);
  r.Operation = "tool_call";
  r.Upstream = "ev";
  r.Name = "echo";
  r.Status = "success";
  r.Request = R"({"n":)" + std::to_string(n) + "}";
  r.Timestamp = base::Now();
  r.Metadata = {{"client.id", "agent"}};
  return r;
}

int64_t Count(Store& s) {
  auto n = s.CountTraces(Bg(), {});
  EXPECT_TRUE(n) << n.error().message();
  return n ? *n : -1;
}

AuditEvent Audit(const std::string& id, const std::string& trace_id, const std::string& type = "tool_call") {
  AuditEvent e;
  e.ID = id;
  e.TraceID = trace_id;
  e.EventType = type;
  e.Severity = "info";
  e.Upstream = "ev";
  e.Action = "echo";
  e.Principal = "mcp-client";
  e.Outcome = "success";
  e.WorkspaceID = "ws";
  e.ProfileID = "p1";
  e.Details = {{"duration_ms", json::Value(3)}, {"nested", json::Object{{"k", json::Value("<v>")}}}};
  e.Timestamp = base::Now();
  return e;
}

int64_t CountAudit(Store& s) {
  auto n = s.CountAudit(Bg(), {});
  EXPECT_TRUE(n) << n.error().message();
  return n ? *n : -1;
}

// WaitUntil spins (yielding) until cond holds: the conditions below change
// within microseconds, on other threads.
template <class F>
void WaitUntil(F cond) {
  while (!cond()) std::this_thread::yield();
}

// WriterAndReader is a store that writes and a second store on the same
// file that reads back what the first has committed, as another process
// would.
struct WriterAndReader {
  TempDir dir;  // first: outlives both stores
  std::unique_ptr<Store> store = OpenStore(dir.File("orvik.db"));
  std::unique_ptr<Store> reader = OpenStore(dir.File("orvik.db"));
};

// Held is a second store on the same file whose open immediate
// transaction holds the write lock, so that the writer waits and rows
// gather behind it.
struct WriteLock {
  std::unique_ptr<Store> store;
  std::optional<Conn> conn;
  explicit WriteLock(const std::string& path) : store(OpenStore(path)) {
    auto c = store->DB().Acquire(Bg());
    EXPECT_TRUE(c);
    if (!c) return;
    conn.emplace(std::move(*c));
    EXPECT_TRUE(conn->BeginImmediate());
  }
  void Release() {
    if (conn) {
      EXPECT_TRUE(conn->Rollback());
    }
    conn.reset();
  }
};

TEST(TraceQueue, EveryQueuedTraceIsWrittenByFlushAndByClose) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  std::set<std::string> ids;
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    store->StartWriteQueue();
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          TraceRecord r = Call("", t * 1000 + i);
          ASSERT_TRUE(store->StoreTrace(Bg(), r));
          ASSERT_FALSE(r.ID.empty()) << "the id is known before the row is written";
          std::lock_guard lock(mu);
          ids.insert(r.ID);
        }
      });
    }
    for (auto& t : threads) t.join();
    store->FlushWrites();
    EXPECT_EQ(Count(*store), 800);
    // A burst queued just before Close is written by Close.
    for (int i = 0; i < 300; ++i) {
      TraceRecord r = Call("", 90'000 + i);
      ASSERT_TRUE(store->StoreTrace(Bg(), r));
      ids.insert(r.ID);
    }
    ASSERT_TRUE(store->Close());
    EXPECT_EQ(store->DroppedTraces(), 0u);
  }
  auto again = OpenStore(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Count(*again), 1100);
  EXPECT_EQ(ids.size(), 1100u);
  auto one = again->GetTrace(Bg(), *ids.begin());
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->Metadata.at("client.id"), "agent");
}

TEST(TraceQueue, ABadRecordCostsOnlyItselfAndTheBatchCallIsAllOrNone) {
  TempDir dir;
  auto store = OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(store);
  TraceRecord first = Call("dup", 0);
  ASSERT_TRUE(store->StoreTrace(Bg(), first));

  std::vector<TraceRecord> batch = {Call("a", 1), Call("dup", 2), Call("b", 3)};
  EXPECT_FALSE(store->StoreTraces(Bg(), batch));
  EXPECT_EQ(Count(*store), 1) << "a failed batch leaves nothing behind";

  // Through the queue, held back so the three travel in one batch: the
  // duplicate is refused, its neighbours are stored.
  auto holder = OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(holder);
  auto lock = holder->DB().Acquire(Bg());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->BeginImmediate());
  store->StartWriteQueue();
  TraceRecord probe = Call("probe", 9);
  ASSERT_TRUE(store->StoreTrace(Bg(), probe));  // the writer waits on the lock with this one
  for (auto& r : batch) ASSERT_TRUE(store->StoreTrace(Bg(), r));
  ASSERT_TRUE(lock->Rollback());
  store->FlushWrites();
  EXPECT_EQ(Count(*store), 4);
  for (const char* id : {"probe", "a", "b"}) {
    auto got = store->GetTrace(Bg(), id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_value()) << id;
  }
  auto dup = store->GetTrace(Bg(), "dup");
  ASSERT_TRUE(dup && dup->has_value());
  EXPECT_EQ((*dup)->TraceID, "t0") << "the stored row is not overwritten";
}

TEST(TraceQueue, AFullQueueDropsAndCountsWhileTheWriterIsHeldUp) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  auto holder = OpenStore(path);
  ASSERT_TRUE(holder);
  auto lock = holder->DB().Acquire(Bg());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->BeginImmediate());
  store->StartWriteQueue({.Capacity = 2, .MaxBatch = 1});
  // The writer takes at most one record before it waits on the lock; the
  // queue holds two more.
  for (int i = 0; i < 10; ++i) {
    TraceRecord r = Call("", i);
    EXPECT_TRUE(store->StoreTrace(Bg(), r)) << "a dropped trace is no error of the call";
  }
  const uint64_t dropped = store->DroppedTraces();
  EXPECT_GE(dropped, 7u);
  EXPECT_LE(dropped, 8u);
  ASSERT_TRUE(lock->Rollback());
  ASSERT_TRUE(store->Close());
  auto again = OpenStore(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<uint64_t>(Count(*again)) + dropped, 10u);
}

TEST(TraceQueue, TracesStoredAfterCloseAreWrittenDirectlyOrFail) {
  TempDir dir;
  auto store = OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(store);
  store->StartWriteQueue();
  ASSERT_TRUE(store->Close());
  TraceRecord r = Call("late", 1);
  auto st = store->StoreTrace(Bg(), r);
  EXPECT_FALSE(st) << "a closed store reports the write it could not make";
}

TEST(WriteQueue, AnAuditEventReadsBackAlikeThroughTheQueueAndDirectly) {
  TempDir dir;
  auto store = OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(store);
  AuditEvent direct = Audit("direct", "t1");
  ASSERT_TRUE(store->StoreAudit(Bg(), direct));
  store->StartWriteQueue();
  AuditEvent waited = Audit("waited", "t1");
  waited.Timestamp = direct.Timestamp;
  ASSERT_TRUE(store->StoreAudit(Bg(), waited));
  EXPECT_EQ(waited.ProfileID, "p1") << "the caller's event is left as it was";
  EXPECT_EQ(waited.Details.size(), 2u);
  // The writer is idle: the caller writes its event itself and gets that
  // write's own error, and the queue goes on.
  AuditEvent again = Audit("waited", "t1");
  auto dup = store->StoreAudit(Bg(), again);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("insert audit event"), std::string::npos) << dup.error().message();
  AuditEvent queued = Audit("", "t1");
  queued.Timestamp = direct.Timestamp;
  ASSERT_TRUE(store->QueueAudit(Bg(), queued));
  store->FlushWrites();
  ASSERT_EQ(CountAudit(*store), 3);
  auto want = store->GetAuditEvent(Bg(), "direct");
  ASSERT_TRUE(want && want->has_value());
  const std::string columns =
      "trace_id || event_type || severity || upstream || action || principal || outcome || reason || details || "
      "timestamp || user_id || quote(workspace_id) || quote(gateway_id)";
  const std::string want_row = QueryText(*store, "SELECT " + columns + " FROM audit_events WHERE id = 'direct'");
  EXPECT_EQ(QueryText(*store, "SELECT " + columns + " FROM audit_events WHERE id = 'waited'"), want_row);
  EXPECT_EQ(QueryText(*store, "SELECT " + columns + " FROM audit_events WHERE id NOT IN ('direct', 'waited')"),
            want_row)
      << "the queued event got an id and the same row";
}

TEST(WriteQueue, AuditWaitersInAMixedBatchGetTheirOwnResults) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  AuditEvent first = Audit("dup", "t0");
  ASSERT_TRUE(store->StoreAudit(Bg(), first));
  TraceRecord dup_trace = Call("tdup", 0);
  ASSERT_TRUE(store->StoreTrace(Bg(), dup_trace));

  WriteLock lock(path);
  store->StartWriteQueue();
  // The writer takes the probe and waits on the lock; the rows below
  // gather behind it into one batch, which the two duplicates fail, and it
  // is written again row by row.
  ASSERT_TRUE(store->QueueAudit(Bg(), Audit("probe", "t0")));
  WaitUntil([&] { return store->QueuedWrites() == 0; });
  struct Waited {
    std::string id;
    bool ok;
  };
  const Waited waited[] = {{"a1", true}, {"dup", false}, {"a2", true}, {"a3", true}};
  std::vector<std::optional<base::Status>> results(std::size(waited));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(waited); ++i) {
    threads.emplace_back([&, i] {
      AuditEvent e = Audit(waited[i].id, "t1");
      results[i] = store->StoreAudit(Bg(), e);
    });
  }
  TraceRecord t1 = Call("t1", 1), again = Call("tdup", 2);
  ASSERT_TRUE(store->StoreTrace(Bg(), t1));
  ASSERT_TRUE(store->StoreTrace(Bg(), again));
  ASSERT_TRUE(store->QueueAudit(Bg(), Audit("q1", "t1", "guardrail")));
  WaitUntil([&] { return store->QueuedWrites() == 7; });
  lock.Release();
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(waited); ++i) {
    SCOPED_TRACE(waited[i].id);
    ASSERT_TRUE(results[i]);
    EXPECT_EQ(static_cast<bool>(*results[i]), waited[i].ok);
    if (!waited[i].ok) {
      EXPECT_NE(results[i]->error().message().find("insert audit event"), std::string::npos)
          << results[i]->error().message();
      const SQLiteError* se = base::As<SQLiteError>(results[i]->error());
      ASSERT_NE(se, nullptr) << results[i]->error().message();
      EXPECT_EQ(se->code, SQLITE_CONSTRAINT);
    }
  }
  store->FlushWrites();
  EXPECT_EQ(CountAudit(*store), 6) << "dup, probe, a1, a2, a3, q1";
  EXPECT_EQ(QueryText(*store, "SELECT trace_id FROM audit_events WHERE id = 'dup'"), "t0");
  EXPECT_EQ(Count(*store), 2) << "tdup once, t1";
}

TEST(WriteQueue, AWaitedEventCommitsAfterEveryRowQueuedBeforeIt) {
  // A call's guardrail events are queued without a wait, then its own
  // event waits: once that returns, all of the call's events are stored.
  WriterAndReader files;
  ASSERT_TRUE(files.store && files.reader);
  auto& store = files.store;
  auto& reader = files.reader;
  store->StartWriteQueue();
  std::atomic<int> short_calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string trace = "call-" + std::to_string(t) + "-" + std::to_string(i);
        for (int g = 0; g < 6; ++g) ASSERT_TRUE(store->QueueAudit(Bg(), Audit("", trace, "guardrail")));
        TraceRecord r = Call("", i);
        r.TraceID = trace;
        ASSERT_TRUE(store->StoreTrace(Bg(), r));
        AuditEvent own = Audit("", trace);
        ASSERT_TRUE(store->StoreAudit(Bg(), own));
        if (QueryInt(*reader, "SELECT COUNT(*) FROM audit_events WHERE trace_id = ?", {trace}) != 7) ++short_calls;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(short_calls.load(), 0) << "a call whose events were not all stored when its own returned";
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(CountAudit(*reader), 8 * 40 * 7);
  EXPECT_EQ(Count(*reader), 8 * 40);
}

TEST(WriteQueue, RowsNobodyWaitsForAreWrittenWithoutAFlush) {
  WriterAndReader files;
  ASSERT_TRUE(files.store && files.reader);
  auto& store = files.store;
  auto& reader = files.reader;
  store->StartWriteQueue({});
  TraceRecord r = Call("", 1);
  ASSERT_TRUE(store->StoreTrace(Bg(), r));
  EXPECT_TRUE(r.Request.empty()) << "the record was handed over, not copied";
  ASSERT_TRUE(store->QueueAudit(Bg(), Audit("", "t", "guardrail")));
  WaitUntil([&] { return Count(*reader) == 1 && CountAudit(*reader) == 1; });
}

TEST(WriteQueue, ATraceQueuedWhileAnsweringIsWrittenOnceTheAnswerIsOut) {
  WriterAndReader files;
  ASSERT_TRUE(files.store && files.reader);
  auto& store = files.store;
  auto& reader = files.reader;
  store->StartWriteQueue({});
  {
    base::DeferredWork answering;  // as a request being served
    TraceRecord r = Call("", 1);
    ASSERT_TRUE(store->StoreTrace(Bg(), r));
    // The writer's wake-up waits for the answer; a flush meanwhile wakes it
    // itself rather than wait for it for ever.
    store->FlushWrites();
    EXPECT_EQ(Count(*reader), 1);
    TraceRecord later = Call("", 2);
    ASSERT_TRUE(store->StoreTrace(Bg(), later));
    // An audit event waits for the writer behind that trace: queueing it
    // wakes the writer, or this thread would wait for its own put-off work.
    AuditEvent own = Audit("", "t2");
    ASSERT_TRUE(store->StoreAudit(Bg(), own));
    EXPECT_EQ(CountAudit(*reader), 1);
    TraceRecord last = Call("", 3);
    ASSERT_TRUE(store->StoreTrace(Bg(), last));
  }
  // Answered: the last trace goes out without a flush.
  WaitUntil([&] { return Count(*reader) == 3; });
}

TEST(WriteQueue, AFullQueueHoldsAuditCallersAndDropsOnlyTraces) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  WriteLock lock(path);
  internal::WriteQueue q(store->DB(), {.capacity = 2, .max_batch = 1});
  auto row = [](const std::string& id) {
    auto r = internal::makeAuditRow(Audit(id, "t"));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  // e1 is taken by the writer, which then waits on the lock; e2 and e3
  // fill the queue.
  ASSERT_TRUE(q.QueueAudit(Bg(), row("e1")).value());
  WaitUntil([&] { return q.Backlog() == 0; });
  ASSERT_TRUE(q.QueueAudit(Bg(), row("e2")).value());
  ASSERT_TRUE(q.QueueAudit(Bg(), row("e3")).value());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.EnqueueTrace(Call("", i)));
  EXPECT_EQ(q.Dropped(), 3u);
  // Audit callers wait for room instead: one that queues, one that waits
  // for its write, one whose context ends while it waits (it gets the
  // context's error and its event is not written).
  std::optional<base::Status> queued, waited, canceled;
  auto [cctx, cancel] = base::WithCancel(Bg());
  std::thread t1([&] { queued = q.QueueAudit(Bg(), row("e4")); });
  std::thread t2([&] { waited = q.WriteAudit(Bg(), row("e5")); });
  std::thread t3([&, c = cctx] { canceled = q.WriteAudit(c, row("e6")); });
  WaitUntil([&] { return q.Held() == 3; });
  cancel();
  t3.join();
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(base::Is(canceled->error(), base::kErrCanceled)) << canceled->error().message();
  EXPECT_EQ(q.Held(), 2u);
  lock.Release();
  t1.join();
  t2.join();
  EXPECT_TRUE(queued && *queued);
  EXPECT_TRUE(waited && *waited) << (waited && !*waited ? waited->error().message() : "");
  q.Close();
  EXPECT_EQ(q.Dropped(), 3u);
  EXPECT_EQ(QueryText(*store, "SELECT group_concat(id, ',') FROM (SELECT id FROM audit_events ORDER BY id)"),
            "e1,e2,e3,e4,e5");
  EXPECT_EQ(Count(*store), 0);
}

TEST(WriteQueue, EventsQueuedTogetherAreTakenByOneBatch) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  WriteLock lock(path);
  internal::WriteQueue q(store->DB(), {});
  std::vector<internal::AuditRow> rows;
  for (const char* id : {"g1", "g2", "g3", "g4", "g5", "g6"}) {
    auto r = internal::makeAuditRow(Audit(id, "t", "guardrail"));
    ASSERT_TRUE(r);
    rows.push_back(std::move(*r));
  }
  ASSERT_TRUE(q.QueueAudits(Bg(), std::move(rows)).value());
  // The writer took all six at once and now waits for the lock: had it
  // taken only some, the rest would stay queued until the lock ends.
  WaitUntil([&] { return q.Backlog() == 0; });
  lock.Release();
  q.Flush();
  EXPECT_EQ(QueryText(*store, "SELECT group_concat(id, ',') FROM (SELECT id FROM audit_events ORDER BY id)"),
            "g1,g2,g3,g4,g5,g6");
}

// Each row of a batch is a statement inside the batch's transaction, and
// keeps the pages it changes that rows before it changed: the batch's
// writes stay in memory, with no temporary file on the way.
TEST(WriteQueue, ABatchOfTracesNeedsNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  store->StartWriteQueue();
  WriteLock lock(path);
  const uint64_t files_before = internal::StatementJournalFiles();
  for (int i = 0; i < 64; ++i) {
    TraceRecord r = Call("", i);
    r.Request = R"({"message":")" + std::string(1024, 'a' + i % 26) + R"("})";
    r.Response = r.Request;
    ASSERT_TRUE(store->StoreTrace(Bg(), r));
  }
  lock.Release();
  store->FlushWrites();
  EXPECT_EQ(Count(*store), 64);
  EXPECT_EQ(internal::StatementJournalFiles(), files_before);
}

TEST(WriteQueue, CloseWritesQueuedAuditEventsAndLaterOnesAreWrittenDirectly) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    WriteLock lock(path);
    store->StartWriteQueue();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->QueueAudit(Bg(), Audit("", "t", "guardrail")));
    // Close waits for the lock like the writer does; the lock ends a
    // moment after Close began.
    std::thread closer([&] { EXPECT_TRUE(store->Close()); });
    lock.Release();
    closer.join();
    AuditEvent late = Audit("late", "t");
    EXPECT_FALSE(store->StoreAudit(Bg(), late)) << "a closed store reports the write it could not make";
    EXPECT_FALSE(store->QueueAudit(Bg(), Audit("late2", "t")));
    std::vector<AuditEvent> together{Audit("late3", "t"), Audit("late4", "t")};
    EXPECT_FALSE(store->QueueAudits(Bg(), std::move(together)));
  }
  auto again = OpenStore(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(CountAudit(*again), 200);
}

TEST(WriteQueue, CounterWritesRunOnTheWritersConnection) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  auto insert_counter = [](Conn& c, const std::string& slug) {
    return c.Exec("INSERT INTO rate_limit_counters (id, server_slug, window_start, window_size, count, max_allowed) "
                  "VALUES (?, ?, 0, 60, 1, 5)",
                  {slug, slug});
  };

  // Without the writer: the counter pool's connection.
  sqlite3* pool_conn = nullptr;
  ASSERT_TRUE(store->RunCounterWrite(Bg(), [&](Conn& c) {
    pool_conn = c.handle();
    return insert_counter(c, "pool");
  }));

  store->StartWriteQueue();
  TraceRecord first = Call("", 1);
  ASSERT_TRUE(store->StoreTrace(Bg(), first));
  std::set<sqlite3*> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->RunCounterWrite(Bg(), [&](Conn& c) {
      seen.insert(c.handle());
      EXPECT_EQ(c.BusyTimeout(), std::chrono::milliseconds(50)) << "the counters' own lock waits";
      return insert_counter(c, "w" + std::to_string(i));
    }));
  }
  ASSERT_EQ(seen.size(), 1u) << "one connection, the writer's";
  EXPECT_NE(*seen.begin(), pool_conn);
  // fn's error is the result; a transaction it left open is rolled back
  // and the writer goes on.
  auto failed = store->RunCounterWrite(Bg(), [&](Conn&) { return base::Status(base::New("disk image is malformed")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk image is malformed");
  ASSERT_TRUE(store->RunCounterWrite(Bg(), [&](Conn& c) -> base::Status {
    if (auto st = c.BeginImmediate(); !st) return st;
    return insert_counter(c, "left-open");
  }));
  TraceRecord second = Call("", 2);
  ASSERT_TRUE(store->StoreTrace(Bg(), second));
  store->FlushWrites();
  auto reader = OpenStore(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(QueryText(*reader, "SELECT group_concat(server_slug, ',') FROM "
                               "(SELECT server_slug FROM rate_limit_counters ORDER BY server_slug)"),
            "pool,w0,w1,w2");
  EXPECT_EQ(Count(*reader), 2);
}

TEST(WriteQueue, ACounterWriteGivenUpBeforeItsTurnNeverRuns) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  WriteLock lock(path);
  store->StartWriteQueue();
  // The writer takes the trace and waits for the lock held elsewhere.
  TraceRecord r = Call("", 1);
  ASSERT_TRUE(store->StoreTrace(Bg(), r));
  WaitUntil([&] { return store->QueuedWrites() == 0; });
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(50));
  bool ran = false;
  auto st = store->RunCounterWrite(ctx, [&](Conn&) {
    ran = true;
    return base::Status(base::Ok());
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded)) << st.error().message();
  lock.Release();
  store->FlushWrites();
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count(*store), 1);
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace orvik::storage::sqlite
