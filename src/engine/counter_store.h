// Persistence of the stateful evaluator: rate-limit counters and breaker
// states in the store's database, shared by every gateway process on it and
// kept across restarts. They are read on the store's one-connection counter
// pool and written there too, or, in a gateway, on the connection of the
// store's background writer (Store::RunCounterWrite).
//
// Each change is one immediate transaction (read, transition, write) that
// holds the database's write lock, so concurrent calls of one process and
// of several processes never lose an update. A busy or locked database is
// retried with jittered, doubling waits within a total budget (2 s); the
// whole operation, waiting for the connection included, stays inside that
// budget and then fails, and the guardrail fails closed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/storage/sqlite/db.h"

namespace orvik::engine {

struct counterState {
  int64_t windowStart = 0;
  int64_t count = 0;
  bool operator==(const counterState&) const = default;
};
using counterTransition = std::function<counterState(const std::optional<counterState>&)>;

struct circuitBreakerState {
  std::string state = "closed";
  int64_t windowStart = 0;
  int64_t requestCount = 0;
  int64_t failureCount = 0;
  int64_t openedAt = 0;
  int64_t probeCount = 0;
  int64_t probeSuccess = 0;
  int64_t halfOpenedAt = 0;
  int64_t updatedAt = 0;
  bool operator==(const circuitBreakerState&) const = default;
};
using breakerTransition = std::function<circuitBreakerState(const std::optional<circuitBreakerState>&)>;

// counterWrites runs one write of the counters (fn, a whole transaction)
// on a connection it provides, under ctx.
using counterWrites = std::function<base::Status(const base::Context& ctx,
                                                 const std::function<base::Status(storage::sqlite::Conn&)>& fn)>;
// counterWritesOn leases the pool's connection for each write.
counterWrites counterWritesOn(storage::sqlite::DB* db);

// counterKey names the counter row and what is written beside it.
struct counterRow {
  std::string storageKey;
  int64_t windowSeconds = 0;
  int64_t requestsPerWindow = 0;
};

class counterStore {
 public:
  virtual ~counterStore() = default;
  virtual base::Result<counterState> Step(const base::Context& ctx, const counterRow& rule,
                                          const counterTransition& t) = 0;
  // Decrement lowers the count by one, not below zero, and only while the
  // counter is still in the given window: a window that rolled over since
  // keeps its own count.
  virtual base::Status Decrement(const base::Context& ctx, const std::string& key, int64_t window_start) = 0;
};

class circuitBreakerStore {
 public:
  virtual ~circuitBreakerStore() = default;
  virtual base::Result<std::optional<circuitBreakerState>> Load(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Result<circuitBreakerState> Step(const base::Context& ctx, const std::string& key,
                                                 const breakerTransition& t) = 0;
};

// The SQL stores read on db and write through writes (by default on db
// too).
class sqlCounterStore final : public counterStore {
 public:
  explicit sqlCounterStore(storage::sqlite::DB* db, counterWrites writes = {})
      : writes_(writes ? std::move(writes) : counterWritesOn(db)) {}
  base::Result<counterState> Step(const base::Context& ctx, const counterRow& rule, const counterTransition& t) override;
  base::Status Decrement(const base::Context& ctx, const std::string& key, int64_t window_start) override;

 private:
  base::Result<counterState> stepOnce(const base::Context& ctx, const counterRow& rule, const counterTransition& t);
  counterWrites writes_;
};

class sqlCircuitBreakerStore final : public circuitBreakerStore {
 public:
  explicit sqlCircuitBreakerStore(storage::sqlite::DB* db, counterWrites writes = {})
      : db_(db), writes_(writes ? std::move(writes) : counterWritesOn(db)) {}
  base::Result<std::optional<circuitBreakerState>> Load(const base::Context& ctx, const std::string& key) override;
  base::Result<circuitBreakerState> Step(const base::Context& ctx, const std::string& key,
                                         const breakerTransition& t) override;

 private:
  base::Result<circuitBreakerState> stepOnce(const base::Context& ctx, const std::string& key,
                                             const breakerTransition& t);
  storage::sqlite::DB* db_;
  counterWrites writes_;
};

// isSQLiteLockError: an error of the SQLite driver whose primary result
// code (the low eight bits of the extended code) is SQLITE_BUSY or
// SQLITE_LOCKED, anywhere in the chain.
bool isSQLiteLockError(const base::Error& err);
// jitteredSQLiteLockDelay: a wait drawn uniformly from [d/2, d).
std::chrono::nanoseconds jitteredSQLiteLockDelay(std::chrono::nanoseconds d);

inline constexpr std::chrono::milliseconds kSQLiteLockInitialDelay{10};
inline constexpr std::chrono::milliseconds kSQLiteLockMaxDelay{100};
inline constexpr std::chrono::seconds kSQLiteLockBudget{2};

// retrySQLiteLockWithConfig runs op until it succeeds, fails with something
// other than a lock error, the caller's context ends, or the budget is
// spent ("sqlite lock retry exhausted after %s: %w"). Each attempt runs
// under a context that ends at the budget's deadline.
template <class T>
base::Result<T> retrySQLiteLockWithConfig(const base::Context& ctx, std::chrono::nanoseconds initial,
                                          std::chrono::nanoseconds max_delay, std::chrono::nanoseconds budget,
                                          const std::function<base::Result<T>(const base::Context&)>& op);

template <class T>
base::Result<T> retrySQLiteLock(const base::Context& ctx, const std::function<base::Result<T>(const base::Context&)>& op) {
  return retrySQLiteLockWithConfig<T>(ctx, kSQLiteLockInitialDelay, kSQLiteLockMaxDelay, kSQLiteLockBudget, op);
}

}  // namespace orvik::engine

#include "src/engine/internal/retry_impl.h"
