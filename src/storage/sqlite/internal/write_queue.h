// TraceQueue: the store's background trace writer. Callers hand a record
// over and go on; one thread writes whatever has gathered since its last
// write as one transaction, so that a burst of calls costs one commit
// instead of one each. The queue is bounded: a record that finds it full
// is dropped and counted, and the count is logged at most once per
// interval (and once more at Close).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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

struct TraceQueueOptions {
  size_t capacity = 8192;
  // max_batch bounds one transaction, so a long backlog is written in
  // steps that each let other writers in.
  size_t max_batch = 1024;
  base::Duration overflow_log_interval = std::chrono::seconds(10);
};

class TraceQueue {
 public:
  TraceQueue(DB& db, TraceQueueOptions opts);
  ~TraceQueue();
  TraceQueue(const TraceQueue&) = delete;
  TraceQueue& operator=(const TraceQueue&) = delete;

  // Enqueue copies the record into the queue; false once the queue is
  // closed (the caller then writes it itself). A full queue drops the
  // record, counts it and still returns true.
  bool Enqueue(const TraceRecord& r);
  // Flush waits until every record queued before the call has been
  // written (or given up on).
  void Flush();
  // Close writes what is queued, stops the writer and logs drops not yet
  // logged. Later Enqueue calls return false.
  void Close();
  // Dropped is the number of records dropped for a full queue so far.
  uint64_t Dropped() const;

 private:
  void run();
  void write(std::vector<TraceRecord>& batch);
  void logDropsLocked(bool force);

  DB& db_;
  const TraceQueueOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // the writer: records queued, or closing
  std::condition_variable done_;   // Flush: a batch was written
  std::deque<TraceRecord> queue_;
  uint64_t queued_ = 0;    // records accepted (sequence of the last one)
  uint64_t finished_ = 0;  // records written or given up on, in order
  uint64_t dropped_ = 0;
  uint64_t dropped_logged_ = 0;
  base::Time last_drop_log_{};
  bool closed_ = false;
  bool stopped_ = false;  // the writer has returned
  std::mutex join_mu_;    // Close may be called from several threads
  std::thread writer_;
};

}  // namespace orvik::storage::sqlite::internal
