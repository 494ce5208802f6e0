// The retry of store operations on a busy or locked database (included by
// counter_store.h).
#pragma once

#include <algorithm>
#include <optional>

#include "lib/base/time.h"

namespace orvik::engine {

namespace internal {
base::Error RetryExhausted(std::chrono::nanoseconds budget, const base::Error& last);
}

template <class T>
base::Result<T> retrySQLiteLockWithConfig(const base::Context& ctx, std::chrono::nanoseconds initial,
                                          std::chrono::nanoseconds max_delay, std::chrono::nanoseconds budget,
                                          const std::function<base::Result<T>(const base::Context&)>& op) {
  using Clock = base::Context::Clock;
  const Clock::time_point deadline = Clock::now() + budget;
  // Every attempt, its wait for the connection and SQLite's own busy wait
  // included, ends at the budget's deadline.
  auto [attempt_ctx, cancel] = base::WithDeadline(ctx, deadline);
  std::chrono::nanoseconds delay = initial;
  std::optional<base::Error> last_lock;
  for (;;) {
    base::Result<T> r = op(attempt_ctx);
    if (r) {
      cancel();
      return r;
    }
    base::Error err = r.error();
    if (!isSQLiteLockError(err)) {
      // An attempt stopped by the budget's deadline (not by the caller)
      // spent the budget waiting, for the connection or for SQLite.
      bool out_of_budget = attempt_ctx.Done() && !ctx.Done();
      cancel();
      if (out_of_budget) return internal::RetryExhausted(budget, last_lock ? *last_lock : err);
      return err;
    }
    last_lock = err;
    if (auto e = ctx.Err()) {
      cancel();
      return *e;
    }
    std::chrono::nanoseconds wait = jitteredSQLiteLockDelay(delay);
    if (Clock::now() + wait > deadline) {
      cancel();
      return internal::RetryExhausted(budget, err);
    }
    if (ctx.WaitFor(wait)) {
      cancel();
      return *ctx.Err();
    }
    delay = std::min(delay * 2, max_delay);
  }
}

}  // namespace orvik::engine
