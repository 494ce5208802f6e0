#include "src/storage/sqlite/internal/write_queue.h"

#include <algorithm>

#include "lib/base/deferred.h"
#include "lib/log/log.h"

namespace orvik::storage::sqlite::internal {

WriteQueue::WriteQueue(DB& db, WriteQueueOptions opts) : db_(db), opts_(opts) {
  writer_ = std::thread([this] { run(); });
}

WriteQueue::~WriteQueue() { Close(); }

bool WriteQueue::EnqueueTrace(TraceRecord&& r) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (queue_.size() >= opts_.capacity) {
    ++dropped_;
    logDropsLocked(false);
    return true;
  }
  queue_.push_back(Item{std::move(r), nullptr});
  ++queued_;
  const bool first = queue_.size() == 1;
  lock.unlock();
  if (first) {
    // Nobody waits for a trace: an idle writer is woken once the caller
    // has sent its answer, so the wake-up does not delay it. The condition
    // variable is shared, so a queue gone by then is no harm.
    base::Defer([wake = wake_] { wake->notify_one(); });
  } else {
    // A writer at work takes this row with its next batch and is not
    // waiting (waking nobody costs no system call); one still asleep
    // because the first row's wake-up is put off is woken now, so that
    // the wait never lasts longer than the call that put it off.
    wake_->notify_one();
  }
  return true;
}

std::optional<base::Status> WriteQueue::WriteAudit(const base::Context& ctx, AuditRow&& row) {
  {
    // An idle writer with nothing queued: the caller writes its event
    // itself, on the writer's connection, instead of waking the writer
    // thread and waiting to be woken in turn.
    std::unique_lock lock(mu_);
    if (!closed_ && !busy_ && jobs_.empty() && queue_.empty()) {
      busy_ = true;
      ++queued_;
      lock.unlock();
      Item item{std::move(row), nullptr, true};
      Item* rows[] = {&item};
      std::optional<base::Error> error = writeRows(rows).front();
      release(1);
      if (error) return base::Status(*error);
      return base::Status(base::Ok());
    }
  }
  Waiter w;
  auto queued = putAudits(ctx, &row, 1, &w);
  if (!queued || !*queued) return queued;
  std::unique_lock lock(mu_);
  // The writer always finishes what it took, so the wait ends.
  w.cv.wait(lock, [&] { return w.done; });
  if (w.error) return base::Status(*w.error);
  return base::Status(base::Ok());
}

std::optional<base::Status> WriteQueue::QueueAudit(const base::Context& ctx, AuditRow&& row) {
  return putAudits(ctx, &row, 1, nullptr);
}

std::optional<base::Status> WriteQueue::QueueAudits(const base::Context& ctx, std::vector<AuditRow>&& rows) {
  if (rows.empty()) return base::Status(base::Ok());
  return putAudits(ctx, rows.data(), rows.size(), nullptr);
}

// putAudits queues rows[0..n) together; the waiter, if any, is the last
// row's.
std::optional<base::Status> WriteQueue::putAudits(const base::Context& ctx, AuditRow* rows, size_t n,
                                                  Waiter* waiter) {
  // Declared before the lock, so that it is released after the lock: its
  // callback takes the lock.
  base::Registration on_done;
  bool watching = false;
  std::unique_lock lock(mu_);
  // An audit event is never dropped: a full queue holds its caller until
  // the writer has taken a batch.
  while (!closed_ && queue_.size() >= opts_.capacity) {
    if (auto err = ctx.Err()) return base::Status(*err);
    if (!watching) {
      // Registered unlocked: a context already done runs the callback here.
      lock.unlock();
      on_done = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        room_.notify_all();
      });
      watching = true;
      lock.lock();
      continue;
    }
    ++held_;
    room_.wait(lock);
    --held_;
  }
  if (closed_) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    queue_.push_back(Item{std::move(rows[i]), i + 1 == n ? waiter : nullptr});
    ++queued_;
  }
  // Woken even when rows were queued already: the wake-up for a trace
  // ahead may still be put off, perhaps by this very thread, which would
  // then wait for itself. A writer at work is not waiting, and waking
  // nobody costs no system call.
  lock.unlock();
  wake_->notify_one();
  return base::Status(base::Ok());
}

std::optional<base::Status> WriteQueue::Run(const base::Context& ctx,
                                            const std::function<base::Status(Conn&)>& fn) {
  Job job{&fn, &ctx};
  // Declared before the lock, so that it is released after the lock: its
  // callback takes the lock.
  base::Registration on_done;
  {
    std::unique_lock lock(mu_);
    if (closed_) return std::nullopt;
    if (!busy_ && jobs_.empty()) {
      // The writer is idle: the caller runs fn on its connection itself.
      if (auto err = ctx.Err()) return base::Status(*err);
      return runIdle(lock, job);
    }
    jobs_.push_back(&job);
  }
  wake_->notify_one();
  // Registered unlocked: a context already done runs the callback here.
  on_done = ctx.OnDone([this, &job] {
    std::lock_guard l(mu_);
    job.cv.notify_one();
  });
  std::unique_lock lock(mu_);
  job.cv.wait(lock, [&] { return job.done || (!job.started && ctx.Done()); });
  if (!job.done) {
    // Not begun: withdrawn, so the writer never sees it.
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    return base::Status(*ctx.Err());
  }
  if (job.error) return base::Status(*job.error);
  return base::Status(base::Ok());
}

std::optional<base::Status> WriteQueue::TryRun(const std::function<base::Status(Conn&)>& fn) {
  const base::Context bg = base::Context::Background();
  Job job{&fn, &bg};
  std::unique_lock lock(mu_);
  if (closed_ || busy_ || !jobs_.empty()) return std::nullopt;
  return runIdle(lock, job);
}

// runIdle runs job on the caller's thread, on the writer's connection,
// which nobody uses (lock is held, and released here).
base::Status WriteQueue::runIdle(std::unique_lock<std::mutex>& lock, Job& job) {
  busy_ = true;
  lock.unlock();
  runJob(job);
  release(0);
  if (job.error) return base::Status(*job.error);
  return base::Status(base::Ok());
}

void WriteQueue::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  // The wake-up for a trace may still be put off by this very thread.
  wake_->notify_one();
  done_.wait(lock, [&] { return finished_ >= target || stopped_; });
}

void WriteQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_->notify_one();
  room_.notify_all();
  {
    std::lock_guard join_lock(join_mu_);
    if (writer_.joinable()) writer_.join();
  }
  std::lock_guard lock(mu_);
  logDropsLocked(true);
  done_.notify_all();
}

uint64_t WriteQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t WriteQueue::Backlog() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WriteQueue::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void WriteQueue::logDropsLocked(bool force) {
  if (dropped_ == dropped_logged_) return;
  const base::Time now = base::Now();
  if (!force && last_drop_log_ != base::Time{} && now - last_drop_log_ < opts_.overflow_log_interval) return;
  log::Warn("trace queue full: traces dropped",
            {{"dropped", dropped_ - dropped_logged_}, {"dropped_total", dropped_}, {"capacity", opts_.capacity}});
  dropped_logged_ = dropped_;
  last_drop_log_ = now;
}

// release ends a caller's turn on the connection (after writing n rows of
// its own) and hands what has gathered meanwhile to the writer thread.
void WriteQueue::release(size_t n) {
  bool work = false;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    finished_ += n;
    work = !jobs_.empty() || !queue_.empty() || closed_;
  }
  if (work) wake_->notify_one();
  if (n > 0) done_.notify_all();
}

void WriteQueue::run() {
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_->wait(lock, [&] { return !busy_ && (!jobs_.empty() || !queue_.empty() || closed_); });
      if (!jobs_.empty()) {
        Job* job = jobs_.front();
        jobs_.pop_front();
        job->started = true;
        busy_ = true;
        lock.unlock();
        runJob(*job);
        lock.lock();
        busy_ = false;
        job->done = true;
        job->cv.notify_one();  // under the lock: the caller's job ends with its wait
        continue;
      }
      if (queue_.empty()) {  // closed and drained
        conn_.reset();  // back to the pool before the store closes it
        stopped_ = true;
        done_.notify_all();
        return;
      }
      busy_ = true;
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
    room_.notify_all();
    write(batch);
  }
}

namespace {

base::Status insertItem(Conn& conn, std::variant<TraceRecord, AuditRow>& row) {
  if (auto* t = std::get_if<TraceRecord>(&row)) {
    if (auto s = insertTrace(conn, *t); !s) return base::Wrap(s.error(), "insert trace");
    return base::Ok();
  }
  return insertAudit(conn, std::get<AuditRow>(row));
}

}  // namespace

// writeBatch writes the rows in one immediate transaction (a single row
// on its own); row_failed tells a row's failure from the transaction's.
base::Status WriteQueue::writeBatch(Conn& conn, std::span<Item* const> rows, bool& row_failed) {
  row_failed = false;
  if (rows.size() == 1) return insertItem(conn, rows[0]->row);
  // The write lock is taken up front, so that the batch never has to give
  // way half done to another process's writer.
  if (auto s = conn.BeginImmediate(); !s) return base::Wrap(s.error(), "write batch: begin");
  for (Item* item : rows) {
    if (auto s = insertItem(conn, item->row); !s) {
      base::IgnoreError(conn.Rollback());  // the insert's error is the one to report
      row_failed = true;
      return s;
    }
  }
  if (auto s = conn.Commit(); !s) {
    base::IgnoreError(conn.Rollback());
    return base::Wrap(s.error(), "write batch: commit");
  }
  return base::Ok();
}

void WriteQueue::write(std::vector<Item>& batch) {
  std::vector<Item*> rows;
  rows.reserve(batch.size());
  const bool waited = std::any_of(batch.begin(), batch.end(), [](const Item& i) { return i.waiter; });
  if (!waited) {
    for (auto& item : batch) rows.push_back(&item);
    signal(rows, writeRows(rows));
  } else {
    // Callers wait for the audit events, nobody for the traces: the events
    // (every one of the batch, in order) commit first, in a transaction of
    // their own, and their callers go on while the traces are written.
    for (auto& item : batch) {
      if (!std::holds_alternative<TraceRecord>(item.row)) rows.push_back(&item);
    }
    signal(rows, writeRows(rows));
    rows.clear();
    for (auto& item : batch) {
      if (std::holds_alternative<TraceRecord>(item.row)) rows.push_back(&item);
    }
    if (!rows.empty()) signal(rows, writeRows(rows));
  }
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    finished_ += batch.size();
  }
  done_.notify_all();
}

// acquire leases the writer's connection if it has none; the error, if
// any, goes to err.
bool WriteQueue::acquire(std::optional<base::Error>& err) {
  if (conn_) return true;
  // The writer outlives any caller, so it works under no caller's context.
  auto c = db_.Acquire(base::Context::Background());
  if (!c) {
    err = c.error();
    return false;
  }
  conn_.emplace(std::move(*c));
  return true;
}

void WriteQueue::runJob(Job& job) {
  if (!acquire(job.error)) return;
  conn_->SetContext(*job.ctx);
  base::Status st = (*job.fn)(*conn_);
  conn_->SetContext(base::Context::Background());
  if (!st) job.error = st.error();
  // A transaction the job left open (an early return) ends here, so the
  // next batch starts clean.
  if (!sqlite3_get_autocommit(conn_->handle())) base::IgnoreError(conn_->Rollback());
}

std::vector<std::optional<base::Error>> WriteQueue::writeRows(std::span<Item* const> rows) {
  std::vector<std::optional<base::Error>> errors(rows.size());
  std::optional<base::Error> lease_error;
  if (!acquire(lease_error)) {
    for (auto& e : errors) e = base::Wrap(*lease_error, "write batch");
  }
  if (conn_) {
    bool row_failed = false;
    if (auto st = writeBatch(*conn_, rows, row_failed); !st) {
      if (row_failed && rows.size() > 1) {
        // One bad row (say, an id stored before) must not cost the others
        // theirs: the batch is written again row by row, each row's own
        // result kept for its waiter.
        for (size_t i = 0; i < rows.size(); ++i) {
          if (auto s = insertItem(*conn_, rows[i]->row); !s) errors[i] = s.error();
        }
      } else {
        // The transaction itself failed (the lock not had within the busy
        // timeout, the commit refused): row by row would fail alike, one
        // busy timeout each.
        for (auto& e : errors) e = st.error();
      }
      conn_.reset();  // the next batch starts on a fresh lease
    }
  }
  // What no caller waits for is logged; a caller that wrote its own row
  // has its error returned.
  size_t failed_traces = 0, failed_events = 0;
  const base::Error* first_trace = nullptr;
  const base::Error* first_event = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!errors[i] || rows[i]->waiter || rows[i]->own) continue;
    if (std::holds_alternative<TraceRecord>(rows[i]->row)) {
      if (!first_trace) first_trace = &*errors[i];
      ++failed_traces;
    } else {
      if (!first_event) first_event = &*errors[i];
      ++failed_events;
    }
  }
  if (failed_traces > 0) {
    log::Warn("store traces", {{"error", *first_trace}, {"failed", failed_traces}, {"batch", rows.size()}});
  }
  if (failed_events > 0) {
    log::Warn("store audit events", {{"error", *first_event}, {"failed", failed_events}, {"batch", rows.size()}});
  }
  return errors;
}

// signal hands the rows' waiters their results.
void WriteQueue::signal(std::span<Item* const> rows, std::vector<std::optional<base::Error>>&& errors) {
  if (std::none_of(rows.begin(), rows.end(), [](const Item* i) { return i->waiter; })) return;
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (Waiter* w = rows[i]->waiter) {
      w->error = std::move(errors[i]);
      w->done = true;
      // Under the lock: the waiter, once it sees done, may return and take
      // its condition variable with it.
      w->cv.notify_one();
    }
  }
}

}  // namespace orvik::storage::sqlite::internal
