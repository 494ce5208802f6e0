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
    bool more = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      // Tickets of batches whose every call has been taken are dropped
      // here rather than cost a worker a wake-up each.
      while (!queue_.empty() && queue_.front()->next.load() >= queue_.front()->n) queue_.pop_front();
      more = !queue_.empty();
    }
    // Pass the wake-up on: the next worker starts while this one works.
    if (more) cv_.notify_one();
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
    // One wake-up, passed on from worker to worker while tickets are left:
    // a wake-up costs the waker a system call (and on a virtual machine an
    // interrupt through the host), so the caller pays for one instead of
    // one per helper and starts on its own share at once; a helper woken
    // when every call has been taken wakes nobody.
    cv_.notify_one();
  }
  Drain(*b);
  std::unique_lock<std::mutex> lock(b->mu);
  b->cv.wait(lock, [&] { return b->finished == b->n; });
  // A helper ticket still queued finds nothing left and drops the batch; fn
  // is no longer touched after finished == n.
}

}  // namespace orvik::engine::internal
