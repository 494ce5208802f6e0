// TaskPool runs the parallel evaluations of one call on a few long-lived
// worker threads, with the calling thread taking part, so a call costs no
// thread creation and makes progress even when every worker is busy with
// other calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik::engine::internal {

class TaskPool {
 public:
  // workers: 0 picks the hardware concurrency, at least 2 and at most 16.
  explicit TaskPool(size_t workers = 0);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // RunAll runs fn(0) .. fn(n-1), at most max_parallel at once (the caller
  // counted), and returns when every call has returned. fn must not throw.
  void RunAll(size_t n, size_t max_parallel, const std::function<void(size_t)>& fn);

  size_t workers() const { return threads_.size(); }

 private:
  struct Batch;
  void Work();
  static void Drain(Batch& b);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvik::engine::internal
