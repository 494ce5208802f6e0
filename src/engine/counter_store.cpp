/*
 * Implements the SQLite-backed counter and circuit-breaker stores. Each Step runs stepOnce under
 * retrySQLiteLock. stepOnce runs InTransaction over the writes_ callback, which supplies a
 * connection for one immediate transaction: read the row, apply the caller's transition, then
 * UPDATE the existing row or INSERT a new one with a fresh UUID id. Breaker Load reads directly on
 * the DB with no transaction, and Decrement is a single guarded UPDATE. isSQLiteLockError and
 * jitteredSQLiteLockDelay classify errors and pick waits for the retry helper declared in the
 * header.
 */
#include "src/engine/counter_store.h"

#include <random>

#include "lib/base/crypto.h"

namespace orvik::engine {

namespace internal {
base::Error RetryExhausted(std::chrono::nanoseconds budget, const base::Error& last) {
  // The last attempt's error stays in the chain, under a prefix that names the budget that was
  // spent.
  return base::Wrapf(last, "sqlite lock retry exhausted after {}", base::FormatDuration(budget));
}
}  // namespace internal

bool isSQLiteLockError(const base::Error& err) {
  const auto* e = base::As<storage::sqlite::SQLiteError>(err);
  if (!e) return false;
  // Extended codes carry the primary code in their low byte, so SQLITE_BUSY_SNAPSHOT, for example,
  // counts as SQLITE_BUSY; errors of any other type are never lock errors.
  int primary = e->extended_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::chrono::nanoseconds jitteredSQLiteLockDelay(std::chrono::nanoseconds d) {
  // Draws from [h, 2h-1] with h = d/2. For example, d = 10 ms gives 5 ms to just under 10 ms, and
  // an odd 11 ns gives 5 to 9 ns. Below 2 ns, h is 0 and d comes back unchanged, which also keeps
  // the distribution's range from being empty.
  int64_t h = d.count() / 2;
  if (h <= 0) return d;
  // One generator per thread, seeded once, so concurrent retries never share an engine.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, h - 1);
  return std::chrono::nanoseconds(h + dist(rng));
}

counterWrites counterWritesOn(storage::sqlite::DB* db) {
  // Captures db by raw pointer, so the DB must outlive every store built on it. An Acquire failure
  // is returned unwrapped; otherwise fn runs on the leased connection.
  return [db](const base::Context& ctx, const std::function<base::Status(storage::sqlite::Conn&)>& fn) -> base::Status {
    auto conn = db->Acquire(ctx);
    if (!conn) return conn.error();
    return fn(*conn);
  };
}

namespace {

// InTransaction runs body in one immediate transaction on a connection of
// writes; whatever fails rolls it back.
template <class T>
base::Result<T> InTransaction(const counterWrites& writes, const base::Context& ctx,
                              const std::function<base::Result<T>(storage::sqlite::Conn&)>& body) {
  std::optional<T> value;
  // leased tells whether writes got as far as running the body. If not, its error is wrapped as
  // "begin transaction"; otherwise the inner error is returned as it stands.
  bool leased = false;
  base::Status st = writes(ctx, [&](storage::sqlite::Conn& conn) -> base::Status {
    leased = true;
    // BEGIN IMMEDIATE takes the write lock before the read, so no other writer can change the row
    // between the read and the write.
    if (auto st = conn.BeginImmediate(); !st) return base::Wrap(st.error(), "begin transaction");
    auto r = body(conn);
    if (!r) {
      base::IgnoreError(conn.Rollback());  // the attempt's own error is what counts
      return r.error();
    }
    if (auto st = conn.Commit(); !st) {
      base::IgnoreError(conn.Rollback());
      return base::Wrap(st.error(), "commit");
    }
    // value is set only after a successful commit, which the dereference on the success path
    // depends on.
    value = std::move(*r);
    return base::Ok();
  });
  if (!st) return leased ? st.error() : base::Wrap(st.error(), "begin transaction");
  return std::move(*value);
}

// Column order matters: ReadBreaker reads these by index 0 to 8, and the INSERT lists its values
// in this order after id and counter_key, eleven placeholders in all.
const char* kBreakerColumns =
    "state, window_start, request_count, failure_count, opened_at, probe_count, probe_success_count, "
    "half_opened_at, updated_at";

base::Result<std::optional<circuitBreakerState>> ReadBreaker(storage::sqlite::Conn& c, const std::string& key) {
  auto st = c.Prepare(std::string("SELECT ") + kBreakerColumns + " FROM circuit_breaker_state WHERE counter_key = ?");
  if (!st) return base::Wrap(st.error(), "query circuit breaker");
  st->Bind(1, key);
  auto row = st->Step();
  if (!row) return base::Wrap(row.error(), "query circuit breaker");
  // No row yields an empty optional; stepOnce passes it to the transition and then INSERTs instead
  // of UPDATEs.
  if (!*row) return std::optional<circuitBreakerState>();
  circuitBreakerState s;
  s.state = st->String(0);
  s.windowStart = st->Int64(1);
  s.requestCount = st->Int64(2);
  s.failureCount = st->Int64(3);
  s.openedAt = st->Int64(4);
  s.probeCount = st->Int64(5);
  s.probeSuccess = st->Int64(6);
  s.halfOpenedAt = st->Int64(7);
  s.updatedAt = st->Int64(8);
  return std::optional<circuitBreakerState>(std::move(s));
}

}  // namespace

base::Result<counterState> sqlCounterStore::stepOnce(const base::Context& ctx, const counterRow& rule,
                                                     const counterTransition& t) {
  // The transition t runs inside the transaction, and a lock error at any point reruns the whole
  // stepOnce, so a caller's t may be called more than once for one Step.
  return InTransaction<counterState>(writes_, ctx, [&](storage::sqlite::Conn& c) -> base::Result<counterState> {
    std::optional<counterState> current;
    {
      auto st = c.Prepare("SELECT window_start, count FROM rate_limit_counters WHERE server_slug = ?");
      if (!st) return base::Wrap(st.error(), "query counter");
      st->Bind(1, rule.storageKey);
      auto row = st->Step();
      if (!row) return base::Wrap(row.error(), "query counter");
      if (*row) current = counterState{st->Int64(0), st->Int64(1)};
    }
    counterState next = t(current);
    // window_size and max_allowed are rewritten from the rule on every step, so a changed rule
    // reaches the row on its next use.
    base::Status st = current
                          ? c.Exec("UPDATE rate_limit_counters SET window_start = ?, window_size = ?, count = ?, "
                                   "max_allowed = ? WHERE server_slug = ?",
                                   {next.windowStart, rule.windowSeconds, next.count, rule.requestsPerWindow,
                                    rule.storageKey})
                          : c.Exec("INSERT INTO rate_limit_counters (id, server_slug, window_start, window_size, "
                                   "count, max_allowed) VALUES (?, ?, ?, ?, ?, ?)",
                                   {base::NewUUID(), rule.storageKey, next.windowStart, rule.windowSeconds,
                                    next.count, rule.requestsPerWindow});
    if (!st) return base::Wrap(st.error(), "persist counter");
    return next;
  });
}

base::Result<counterState> sqlCounterStore::Step(const base::Context& ctx, const counterRow& rule,
                                                 const counterTransition& t) {
  return retrySQLiteLock<counterState>(ctx, [&](const base::Context& c) { return stepOnce(c, rule, t); });
}

base::Status sqlCounterStore::Decrement(const base::Context& ctx, const std::string& key, int64_t window_start) {
  auto r = retrySQLiteLock<void>(ctx, [&](const base::Context& c) -> base::Status {
    return writes_(c, [&](storage::sqlite::Conn& conn) {
      // A single UPDATE needs no explicit transaction. MAX keeps a count of 0 at 0, and if
      // window_start no longer matches, nothing changes and no error is returned.
      return conn.Exec("UPDATE rate_limit_counters SET count = MAX(count - 1, 0) WHERE server_slug = ? AND "
                       "window_start = ?",
                       {key, window_start});
    });
  });
  if (!r) return base::Wrap(r.error(), "decrement counter");
  return base::Ok();
}

base::Result<std::optional<circuitBreakerState>> sqlCircuitBreakerStore::Load(const base::Context& ctx,
                                                                              const std::string& key) {
  return retrySQLiteLock<std::optional<circuitBreakerState>>(
      ctx, [&](const base::Context& c) -> base::Result<std::optional<circuitBreakerState>> {
        // Reads on db_ directly, not through writes_, and with no transaction of its own.
        auto conn = db_->Acquire(c);
        if (!conn) return base::Wrap(conn.error(), "query circuit breaker");
        return ReadBreaker(*conn, key);
      });
}

base::Result<circuitBreakerState> sqlCircuitBreakerStore::stepOnce(const base::Context& ctx, const std::string& key,
                                                                   const breakerTransition& t) {
  return InTransaction<circuitBreakerState>(
      writes_, ctx, [&](storage::sqlite::Conn& c) -> base::Result<circuitBreakerState> {
        auto current = ReadBreaker(c, key);
        if (!current) return current.error();
        circuitBreakerState n = t(*current);
        // A row already exists, so it is updated in place; otherwise a row is inserted with a new
        // UUID as its id.
        base::Status st =
            *current
                ? c.Exec("UPDATE circuit_breaker_state SET state = ?, window_start = ?, request_count = ?, "
                         "failure_count = ?, opened_at = ?, probe_count = ?, probe_success_count = ?, "
                         "half_opened_at = ?, updated_at = ? WHERE counter_key = ?",
                         {n.state, n.windowStart, n.requestCount, n.failureCount, n.openedAt, n.probeCount,
                          n.probeSuccess, n.halfOpenedAt, n.updatedAt, key})
                : c.Exec(std::string("INSERT INTO circuit_breaker_state (id, counter_key, ") + kBreakerColumns +
                             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         {base::NewUUID(), key, n.state, n.windowStart, n.requestCount, n.failureCount, n.openedAt,
                          n.probeCount, n.probeSuccess, n.halfOpenedAt, n.updatedAt});
        if (!st) return base::Wrap(st.error(), "persist circuit breaker");
        return n;
      });
}

base::Result<circuitBreakerState> sqlCircuitBreakerStore::Step(const base::Context& ctx, const std::string& key,
                                                               const breakerTransition& t) {
  return retrySQLiteLock<circuitBreakerState>(ctx, [&](const base::Context& c) { return stepOnce(c, key, t); });
}

}  // namespace orvik::engine
