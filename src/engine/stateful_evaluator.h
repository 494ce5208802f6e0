// `StatefulEvaluator` ("stateful") enforces the guardrails whose decision
// depends on earlier calls: rate limits (`rate-limiting` and any other slug)
// and circuit breakers (the slug "circuit-breaker"). What it remembers lives
// in the store's counter pool, shared by every gateway process on the same
// database; the evaluator itself keeps no state beyond the window of each
// count it may still have to undo.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "src/engine/counter_store.h"
#include "src/engine/evaluator.h"
#include "src/storage/sqlite/store.h"

namespace orvik::engine {

struct rateLimitRule {
  std::string serverSlug;
  std::string counterKey;
  int64_t requestsPerWindow = 0;
  int64_t windowSeconds = 0;
  std::string mode;
  std::string counterStorageKey() const { return counterKey.empty() ? serverSlug : counterKey; }
};

struct circuitBreakerRule {
  std::string serverSlug;
  std::string counterKey;
  int64_t windowSeconds = 0;
  int64_t minimumRequests = 0;
  double errorRateThreshold = 0;
  int64_t latencyThresholdMS = 0;
  int64_t cooldownSeconds = 0;
  int64_t halfOpenMaxProbes = 0;
  std::string mode;
  std::string counterStorageKey() const { return counterKey.empty() ? serverSlug : counterKey; }
};

base::Result<std::vector<rateLimitRule>> parseRateLimitRules(const json::Object* config);
base::Result<std::vector<circuitBreakerRule>> parseCircuitBreakerRules(const json::Object* config);
base::Result<int64_t> intFromConfig(const json::Object& rule, std::string_view key);
base::Result<double> floatFromConfig(const json::Object& rule, std::string_view key);

// rateLimiter counts one call on one rule in its fixed window.
class rateLimiter {
 public:
  explicit rateLimiter(counterStore* store) : store_(store) {}
  struct Counted {
    Decision decision;
    counterState state;  // the window the call was counted in
  };
  base::Result<Counted> Evaluate(const base::Context& ctx, const rateLimitRule& rule, int64_t now);

 private:
  counterStore* store_;
};

// Admission and outcome transitions of one breaker.
struct circuitAdmission {
  bool allowed = true;
  int64_t retryAfter = 0;
  std::string stateName;
  circuitBreakerState next;
};
circuitAdmission admitCircuit(const std::optional<circuitBreakerState>& current, const circuitBreakerRule& rule,
                              int64_t now);
circuitBreakerState recordCircuitOutcome(const std::optional<circuitBreakerState>& current,
                                         const circuitBreakerRule& rule, int64_t now, bool failed);
std::string circuitBreakerBlockMessage(const circuitBreakerRule& rule, int64_t retry_after,
                                       const std::string& state_name);

class circuitBreaker {
 public:
  explicit circuitBreaker(circuitBreakerStore* store) : store_(store) {}
  base::Result<Decision> Evaluate(const base::Context& ctx, const circuitBreakerRule& rule, int64_t now);
  base::Status Record(const base::Context& ctx, const circuitBreakerRule& rule, int64_t now, bool failed);

 private:
  circuitBreakerStore* store_;
};

class StatefulEvaluator final : public Evaluator, public Rollbackable, public OutcomeRecorder {
 public:
  // The stores are the evaluator's; the database handle belongs to the
  // store, which closes it.
  StatefulEvaluator(std::unique_ptr<counterStore> counters, std::unique_ptr<circuitBreakerStore> breakers,
                    base::NowFunc now);

  base::Status Close() override { return base::Ok(); }
  guardrails::EvaluatorType Type() const override { return std::string(guardrails::kEvaluatorStateful); }
  base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                  const ActiveGuardrail& g) override;
  base::Status Rollback(const base::Context& ctx, const pipeline::Request& req, const ActiveGuardrail& g) override;
  base::Status RecordOutcome(const base::Context& ctx, const pipeline::Request& req, const pipeline::Response& resp,
                             const ActiveGuardrail& g) override;

  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // PendingRollbacks counts remembered windows (tests).
  size_t PendingRollbacks();

 private:
  base::Result<Decision> evaluateCircuitBreaker(const base::Context& ctx, const pipeline::Request& req,
                                                const ActiveGuardrail& g);
  int64_t NowSeconds() const;
  std::string CountedKey(const pipeline::Request& req, const ActiveGuardrail& g, const std::string& storage_key) const;
  void RememberWindow(std::string key, int64_t window_start);
  std::optional<int64_t> TakeWindow(const std::string& key);
  base::Status rollbackRules(const base::Context& ctx, const pipeline::Request& req, const ActiveGuardrail& g,
                             const std::vector<rateLimitRule>& rules);

  std::unique_ptr<counterStore> store_;
  rateLimiter limiter_;
  std::unique_ptr<circuitBreakerStore> breakerStore_;
  circuitBreaker breaker_;
  base::NowFunc now_;

  // The window each count of a call went into, until the call can no longer
  // be rolled back; bounded by age.
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> counted_;
};

// NewStatefulEvaluator builds the SQL counter and breaker stores on the
// counter pool and uses the system clock. Given the store, the stores read
// on its counter pool and write through RunCounterWrite.
std::shared_ptr<StatefulEvaluator> NewStatefulEvaluator(storage::sqlite::DB* counter_db);
std::shared_ptr<StatefulEvaluator> NewStatefulEvaluator(storage::sqlite::Store* store);

}  // namespace orvik::engine
