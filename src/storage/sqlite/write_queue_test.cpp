// The store's background trace writer: nothing queued is lost at Close,
// a bad record costs only itself, and a full queue drops and counts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "src/storage/sqlite/store.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::OpenStore;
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

TEST(TraceQueue, EveryQueuedTraceIsWrittenByFlushAndByClose) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  std::set<std::string> ids;
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    store->StartTraceQueue();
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
    store->FlushTraces();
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
  store->StartTraceQueue();
  TraceRecord probe = Call("probe", 9);
  ASSERT_TRUE(store->StoreTrace(Bg(), probe));  // the writer waits on the lock with this one
  for (auto& r : batch) ASSERT_TRUE(store->StoreTrace(Bg(), r));
  ASSERT_TRUE(lock->Rollback());
  store->FlushTraces();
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
  store->StartTraceQueue({.Capacity = 2, .MaxBatch = 1});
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
  store->StartTraceQueue();
  ASSERT_TRUE(store->Close());
  TraceRecord r = Call("late", 1);
  auto st = store->StoreTrace(Bg(), r);
  EXPECT_FALSE(st) << "a closed store reports the write it could not make";
}

}  // namespace
}  // namespace orvik::storage::sqlite
