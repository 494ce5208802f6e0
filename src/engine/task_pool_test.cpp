// The pool that runs one call's guardrail evaluations: every call of a
// batch runs at the same time, even though one wake-up is handed from
// worker to worker, and batches of concurrent callers all finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "src/engine/internal/task_pool.h"

namespace orvik::engine::internal {
namespace {

using namespace std::chrono_literals;

// Rendezvous lets n calls wait until all n have arrived: it holds only if
// they run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : left_(n) {}
  bool Arrive() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

TEST(TaskPool, EveryCallOfABatchRunsAtTheSameTime) {
  TaskPool pool(5);
  for (int round = 0; round < 20; ++round) {
    Rendezvous all(6);  // five workers and the caller
    std::atomic<int> met{0};
    pool.RunAll(6, 50, [&](size_t) {
      if (all.Arrive()) ++met;
    });
    ASSERT_EQ(met.load(), 6) << "round " << round << ": a call ran only after another had finished";
  }
}

TEST(TaskPool, ConcurrentCallersAllFinishWithEveryIndexOnce) {
  TaskPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::vector<std::atomic<int>> seen(7);
        pool.RunAll(seen.size(), 4, [&](size_t k) { ++seen[k]; });
        for (auto& s : seen) {
          if (s.load() != 1) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik::engine::internal
