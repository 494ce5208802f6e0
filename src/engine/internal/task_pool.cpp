#include "src/engine/internal/task_pool.h"

#include <algorithm>
#include <atomic>

namespace orvik::engine::internal {

struct TaskPool::Batch {
  size_t n = 0;
  const std::function<void(size_t)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;
};

TaskPool::TaskPool(size_t workers) {
  if (workers == 0) {
    workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16);
  }
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::Drain(Batch& b) {
  for (;;) {
    size_t i = b.next.fetch_add(1);
    if (i >= b.n) return;
    (*b.fn)(i);
    std::lock_guard<std::mutex> lock(b.mu);
    if (++b.finished == b.n) b.cv.notify_all();
  }
}

void TaskPool::Work() {
  for (;;) {
    std::shared_ptr<Batch> b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    Drain(*b);
  }
}

void TaskPool::RunAll(size_t n, size_t max_parallel, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  auto b = std::make_shared<Batch>();
  b->n = n;
  b->fn = &fn;
  size_t helpers = std::min({n, std::max<size_t>(max_parallel, 1)}) - 1;
  helpers = std::min(helpers, threads_.size());
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(b);
    }
    // One wake-up per ticket: waking every idle worker for a few tickets
    // costs the losers a wake-up and a sleep each, for nothing.
    for (size_t i = 0; i < helpers; ++i) cv_.notify_one();
  }
  Drain(*b);
  std::unique_lock<std::mutex> lock(b->mu);
  b->cv.wait(lock, [&] { return b->finished == b->n; });
  // A helper ticket still queued finds nothing left and drops the batch; fn
  // is no longer touched after finished == n.
}

}  // namespace orvik::engine::internal
