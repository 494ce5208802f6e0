// WriteQueue: the store's background writer of traces and audit events.
// Callers hand a row over; one thread writes whatever has gathered since
// its last write as one transaction on one connection that it keeps, so a
// burst of calls costs one commit instead of one per row, and the
// connection's page cache stays warm. When somebody waits for an audit
// event of the batch, the batch's audit events commit first, on their own,
// and its traces (which nobody waits for) right after.
//
// A caller that must write at once, on its own (the guardrail counters),
// hands the writer that work (Run), which it does before its next batch.
// A caller that finds the writer idle and nothing queued does its write
// itself, on the writer's connection: no thread is woken and waited for.
//
// Rows are written in the order they were queued (first in, first out):
// a row that a caller waits for is committed no earlier than every row
// queued before it.
//
// - Traces: the caller goes on at once; an idle writer is woken when the
//   caller's deferred work runs (base::DeferredWork: once the request it
//   serves has been answered), else at once. A full queue drops the trace
//   and counts it; the count is logged at most once per interval (and once
//   more at Close). A failed write is logged.
// - Audit events are never dropped: a caller that finds the queue full
//   waits for room. WriteAudit then waits until the transaction holding its
//   event ended and returns that event's own result; QueueAudit returns
//   once the event is queued and leaves a failure to the log.
//
// A batch in which a row fails is written again row by row, so one bad row
// costs only itself and every waiter gets its own row's result.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/storage/sqlite/db.h"
#include "src/storage/storage.h"

namespace orvik::storage::sqlite::internal {

// insertTrace inserts one record on conn (an empty ID is filled in).
base::Status insertTrace(Conn& conn, TraceRecord& r);
// insertTraces inserts all records in one immediate transaction: all or
// none are stored.
base::Status insertTraces(DB& db, const base::Context& ctx, std::vector<TraceRecord>& records);

// AuditRow is an audit event ready to insert: its details and time in
// their stored form. The event is the caller's own (`borrowed`) while the
// caller waits for the write, else the row's copy.
struct AuditRow {
  AuditEvent owned;
  const AuditEvent* borrowed = nullptr;
  std::string details;
  std::string timestamp;
  const AuditEvent& event() const { return borrowed ? *borrowed : owned; }
};

// makeAuditRow puts e (its ID filled in already) in stored form. The
// first form refers to e, which must outlive the row; the second keeps e.
base::Result<AuditRow> makeAuditRow(const AuditEvent& e);
base::Result<AuditRow> makeAuditRow(AuditEvent&& e);
// insertAudit inserts one audit event on conn; errors are wrapped in
// "insert audit event".
base::Status insertAudit(Conn& conn, const AuditRow& row);

struct WriteQueueOptions {
  size_t capacity = 8192;
  // max_batch bounds one transaction, so a long backlog is written in
  // steps that each let other writers in.
  size_t max_batch = 1024;
  base::Duration overflow_log_interval = std::chrono::seconds(10);
};

class WriteQueue {
 public:
  WriteQueue(DB& db, WriteQueueOptions opts);
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // EnqueueTrace queues the record (moved from only when queued); false
  // once the queue is closed (the caller then writes it itself). A full
  // queue drops the record, counts it and still returns true.
  bool EnqueueTrace(TraceRecord&& r);
  // WriteAudit queues the row and waits until the transaction holding it
  // ended, then returns the row's own result. It waits for room in a full
  // queue; if ctx is done before the row is queued, it returns ctx's error
  // and nothing is written. Once queued, the row is written whatever ctx
  // does. nullopt once the queue is closed: the caller writes it itself
  // (row is moved from only when it is queued).
  std::optional<base::Status> WriteAudit(const base::Context& ctx, AuditRow&& row);
  // QueueAudit is WriteAudit without the wait for the write: Ok once the
  // row is queued; its write's failure is logged. QueueAudits queues the
  // rows together (they are taken by one batch, unless it is full), which
  // is how a call's guardrail decisions share one commit; a full queue
  // takes them once it has room for one, so it may hold a few rows past
  // its capacity.
  std::optional<base::Status> QueueAudit(const base::Context& ctx, AuditRow&& row);
  std::optional<base::Status> QueueAudits(const base::Context& ctx, std::vector<AuditRow>&& rows);
  // Run runs fn on the writer's own connection, ahead of every batch not
  // yet begun, and returns fn's result once it has run. A caller that must
  // write at once (the guardrail counters, one transaction per call) thus
  // shares the writer's connection: a write from another connection of
  // this process would make the writer's next batch throw its page cache
  // away and read its pages again. During fn the connection's lock waits
  // and statements end with ctx. If ctx ends before fn started, fn never
  // runs and ctx's error is returned; nullopt once the queue is closed (the
  // caller then writes on a connection of its own).
  std::optional<base::Status> Run(const base::Context& ctx, const std::function<base::Status(Conn&)>& fn);
  // TryRun runs fn on the writer's connection only if nobody uses it right
  // now, and returns its result; nullopt (fn not run) otherwise. For short
  // reads that the writer's warm page cache serves without reading the
  // file: a connection of the pool has its cache thrown away at each of
  // the writer's commits.
  std::optional<base::Status> TryRun(const std::function<base::Status(Conn&)>& fn);
  // Flush waits until every row queued before the call has been written
  // (or given up on).
  void Flush();
  // Close writes what is queued, stops the writer and logs drops not yet
  // logged. Later calls that queue return false or nullopt.
  void Close();
  // Dropped is the number of traces dropped for a full queue so far.
  uint64_t Dropped() const;
  // Backlog is the number of rows queued and not yet taken by the writer;
  // Held the number of audit callers waiting for room (for tests).
  size_t Backlog() const;
  size_t Held() const;

 private:
  // Waiter is a WriteAudit caller's slot for its row's result, on its
  // stack; the writer wakes each waiter of a batch alone.
  struct Waiter {
    bool done = false;
    std::optional<base::Error> error;
    std::condition_variable cv;
  };
  struct Item {
    std::variant<TraceRecord, AuditRow> row;
    Waiter* waiter = nullptr;
    bool own = false;  // written by its caller, who gets the result
  };
  // Job is a Run caller's work and its result, on the caller's stack.
  struct Job {
    const std::function<base::Status(Conn&)>* fn;
    const base::Context* ctx;
    bool started = false;
    bool done = false;
    std::optional<base::Error> error;
    std::condition_variable cv;  // the job ran, or its context ended
  };

  std::optional<base::Status> putAudits(const base::Context& ctx, AuditRow* rows, size_t n, Waiter* waiter);
  void run();
  void release(size_t n);
  base::Status runIdle(std::unique_lock<std::mutex>& lock, Job& job);
  void runJob(Job& job);
  bool acquire(std::optional<base::Error>& err);
  void write(std::vector<Item>& batch);
  std::vector<std::optional<base::Error>> writeRows(std::span<Item* const> rows);
  void signal(std::span<Item* const> rows, std::vector<std::optional<base::Error>>&& errors);
  base::Status writeBatch(Conn& conn, std::span<Item* const> rows, bool& row_failed);
  void logDropsLocked(bool force);

  DB& db_;
  const WriteQueueOptions opts_;
  mutable std::mutex mu_;
  // The writer: rows queued, or closing. Shared with the wake-ups callers
  // put off until they have answered.
  std::shared_ptr<std::condition_variable> wake_ = std::make_shared<std::condition_variable>();
  std::condition_variable done_;  // Flush: a batch was written
  std::condition_variable room_;  // audit callers held up by a full queue
  std::deque<Item> queue_;
  std::deque<Job*> jobs_;  // served before the next batch
  uint64_t queued_ = 0;    // rows accepted (sequence of the last one)
  uint64_t finished_ = 0;  // rows written or given up on, in order
  uint64_t dropped_ = 0;
  uint64_t dropped_logged_ = 0;
  size_t held_ = 0;
  base::Time last_drop_log_{};
  bool closed_ = false;
  bool stopped_ = false;  // the writer has returned
  // The writer's own connection, kept from batch to batch: no other
  // connection of this process writes between its batches and throws its
  // page cache away. One thread at a time uses it (busy_): the writer
  // thread, or a caller that found it idle and writes its own row or runs
  // its own job there.
  std::optional<Conn> conn_;
  bool busy_ = false;
  std::mutex join_mu_;    // Close may be called from several threads
  std::thread writer_;
};

}  // namespace orvik::storage::sqlite::internal
