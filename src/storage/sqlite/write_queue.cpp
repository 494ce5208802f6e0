#include "src/storage/sqlite/internal/trace_queue.h"

#include "lib/log/log.h"

namespace orvik::storage::sqlite::internal {

TraceQueue::TraceQueue(DB& db, TraceQueueOptions opts) : db_(db), opts_(opts) {
  writer_ = std::thread([this] { run(); });
}

TraceQueue::~TraceQueue() { Close(); }

bool TraceQueue::Enqueue(const TraceRecord& r) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (queue_.size() >= opts_.capacity) {
    ++dropped_;
    logDropsLocked(false);
    return true;
  }
  queue_.push_back(r);
  ++queued_;
  // Only an idle writer waits; one that is busy takes this record with the
  // rest of the next batch.
  if (queue_.size() == 1) {
    lock.unlock();
    wake_.notify_one();
  }
  return true;
}

void TraceQueue::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  done_.wait(lock, [&] { return finished_ >= target || stopped_; });
}

void TraceQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_one();
  {
    std::lock_guard join_lock(join_mu_);
    if (writer_.joinable()) writer_.join();
  }
  std::lock_guard lock(mu_);
  logDropsLocked(true);
  done_.notify_all();
}

uint64_t TraceQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void TraceQueue::logDropsLocked(bool force) {
  if (dropped_ == dropped_logged_) return;
  const base::Time now = base::Now();
  if (!force && last_drop_log_ != base::Time{} && now - last_drop_log_ < opts_.overflow_log_interval) return;
  log::Warn("trace queue full: traces dropped",
            {{"dropped", dropped_ - dropped_logged_}, {"dropped_total", dropped_}, {"capacity", opts_.capacity}});
  dropped_logged_ = dropped_;
  last_drop_log_ = now;
}

void TraceQueue::run() {
  std::vector<TraceRecord> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) {  // closed and drained
        stopped_ = true;
        done_.notify_all();
        return;
      }
      const size_t n = std::min(queue_.size(), opts_.max_batch);
      batch.clear();
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Drops are logged from here too, so a quiet spell after a burst
      // still reports the burst's count once the interval has passed.
      logDropsLocked(false);
    }
    write(batch);
    {
      std::lock_guard lock(mu_);
      finished_ += batch.size();
    }
    done_.notify_all();
  }
}

void TraceQueue::write(std::vector<TraceRecord>& batch) {
  // The writer outlives any caller, so it works under no caller's context.
  const base::Context ctx = base::Context::Background();
  auto st = insertTraces(db_, ctx, batch);
  if (st || batch.size() == 1) {
    if (!st) log::Warn("store trace", {{"error", st.error()}});
    return;
  }
  // One bad record (say, an id stored before) must not cost the others
  // theirs: the batch is written again one by one.
  size_t failed = 0;
  std::optional<base::Error> first;
  for (auto& r : batch) {
    auto conn = db_.Acquire(ctx);
    base::Status s = conn ? insertTrace(*conn, r) : base::Status(conn.error());
    if (!s) {
      ++failed;
      if (!first) first = s.error();
    }
  }
  if (failed > 0) log::Warn("store traces", {{"error", *first}, {"failed", failed}, {"batch", batch.size()}});
}

}  // namespace orvik::storage::sqlite::internal
