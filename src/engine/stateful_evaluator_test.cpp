/*
 * Exercises the stateful evaluator end to end on a real SQLite store in a temporary directory, and
 * its pure pieces directly: rate-limit counting, rollback and outcome bookkeeping, circuit-breaker
 * transitions, config validation, the counter store and the SQLite lock retry. Fixture owns the
 * store, the evaluator and a settable clock; each evaluation reads the clock afresh, so a case
 * moves time by assigning to Fixture::now between calls. Results are checked by querying
 * rate_limit_counters and circuit_breaker_state directly. FailingCounters replaces the SQL counter
 * store to force a failure partway through counting a call.
 */
#include "src/engine/stateful_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "lib/base/crypto.h"
#include "lib/base/process.h"
#include "lib/json/json.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/interceptor.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::engine {
namespace {

using ::testing::HasSubstr;
using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::QueryText;
using storage::sqlite::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

// Parses one JSON object; on bad text it records a non-fatal failure and returns an empty object,
// so the case goes on and the evaluator sees no rules at all.
json::Object Cfg(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v ? v->AsObject() : json::Object();
}

// Builds an active guardrail of evaluator type stateful; the slug picks rate limiting or circuit
// breaking, and the parsed config is shared, immutable, by every copy of the guardrail.
ActiveGuardrail Stateful(std::string slug, std::string mode, const std::string& config) {
  ActiveGuardrail g = testing::Guard(std::move(slug), std::move(mode), "stateful");
  g.Config = std::make_shared<const json::Object>(Cfg(config));
  return g;
}

// Fixture counts on the counter pool, or, as a gateway does, through the
// store's background writer.
struct Fixture {
  TempDir dir;
  std::unique_ptr<storage::sqlite::Store> store = OpenStore(dir.File("orvik.db"));
  // Clock in Unix seconds, starting at 1,000,000; atomic because the clock lambda may read it on
  // whatever thread evaluates while the case writes it.
  std::atomic<int64_t> now{1'000'000};
  std::shared_ptr<StatefulEvaluator> eval;
  // With through_writer the evaluator is built from the whole store and writes through its
  // background writer; otherwise it counts directly on the counter pool. The lock tests run both
  // paths.
  explicit Fixture(bool through_writer = false) {
    if (through_writer) {
      // The write queue is started before the evaluator exists, so even its first counted call
      // goes through the running writer.
      store->StartWriteQueue();
      eval = NewStatefulEvaluator(store.get());
    } else {
      eval = NewStatefulEvaluator(&store->CounterDB());
    }
    // Each evaluation converts the current value of now, so assigning f.now moves time for the
    // next call.
    eval->SetClock([this] { return base::FromUnix(now.load()); });
  }
  // Reads the row whose server_slug column holds the storage key (counter_key if set, else the
  // rule's server slug); -1 means no row, which differs from a row lowered to 0.
  int64_t Count(const std::string& key) {
    auto text = QueryText(*store, "SELECT count FROM rate_limit_counters WHERE server_slug = ?", {key});
    return text.empty() ? -1 : std::stoll(text);
  }
  // A new request per call makes each call a separate one for rollback bookkeeping; upstream
  // defaults to files.
  base::Result<Decision> Call(const ActiveGuardrail& g, const std::string& upstream = "files") {
    auto req = pipeline::NewRequest("tool_call", upstream, "tools/call");
    return eval->Evaluate(Bg(), *req, g);
  }
};

// Limit 3 per 60s. The window starts at the first counted call, not at a multiple of 60 since the
// epoch: t0 is 1,000,000, which is 40 past a multiple of 60, yet the call at t0+59 still lands in
// the first window (count 5), and only t0+60 starts a new one with count 1. Blocked calls are
// still counted.
TEST(RateLimit, FixedWindow) {
  Fixture f;
  auto g = Stateful("rate-limiting", "block",
                    R"({"rules":[{"server_slug":"*","requests_per_window":3,"window_seconds":60}]})");
  struct Step {
    int64_t second;
    std::string action;
    int64_t count;
    std::string message;
  };
  const Step steps[] = {
      {0, "allow", 1, ""},
      {1, "allow", 2, ""},
      {2, "allow", 3, ""},
      {3, "block", 4, R"(rate limit exceeded: 4/3 requests in 60s window for server "*")"},
      {59, "block", 5, R"(rate limit exceeded: 5/3 requests in 60s window for server "*")"},
      {60, "allow", 1, ""},
  };
  const int64_t t0 = f.now.load();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.second);
    f.now = t0 + s.second;
    auto d = f.Call(g);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Action, s.action);
    EXPECT_EQ(d->Message, s.message);
    EXPECT_EQ(f.Count("*"), s.count);
    if (s.action == "block") {
      EXPECT_EQ(d->EnforcementMode, "block");
      ASSERT_EQ(d->Matches.size(), 1u);
      // A rate-limit block carries one rate_limit match and no retry hint: RetryAfterSeconds stays
      // 0.
      EXPECT_EQ(d->Matches[0], (Match{"rate_limit", "", "", "rate_limit"}));
      EXPECT_EQ(d->RetryAfterSeconds, 0);
    }
  }
}

// The * rule counts every upstream and the files rule only files, each in its own row: calls to
// files and mail give * a count of 2 and files a count of 1.
TEST(RateLimit, WildcardAndNamedRulesCountSeparately) {
  Fixture f;
  auto g = Stateful("rate-limiting", "block",
                    R"({"rules":[{"server_slug":"*","requests_per_window":10,"window_seconds":60},
                                 {"server_slug":"files","requests_per_window":10,"window_seconds":60}]})");
  ASSERT_TRUE(f.Call(g, "files"));
  ASSERT_TRUE(f.Call(g, "mail"));
  EXPECT_EQ(f.Count("*"), 2);
  EXPECT_EQ(f.Count("files"), 1);
}

// Both rules allow one call per window, so the second call exceeds both and the evaluator must
// pick one. An empty rule mode takes the guardrail's mode, alert outranks monitor, block wins over
// redact, and on a tie the first rule wins; the message names the chosen rule's server slug. Case
// four: rule a inherits alert, which beats b's monitor, so the mode is alert and the message names
// files.
TEST(RateLimit, ChoiceAmongExceededRules) {
  struct Case {
    std::string mode_a, mode_b, guardrail_mode;
    std::string want_mode;
    std::string want_message_slug;
  };
  const Case cases[] = {
      {"monitor", "alert", "block", "alert", "b"},
      {"block", "redact", "monitor", "block", "a"},
      {"alert", "alert", "block", "alert", "a"},
      {"", "monitor", "alert", "alert", "a"},
      // Neither the rules nor the guardrail name a mode: enforced as block.
      {"", "", "", "block", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_a + "/" + c.mode_b + "/" + c.guardrail_mode);
    Fixture f;
    // Distinct counter keys a and b give each rule its own row; the mode key is left out when
    // empty so the rule inherits the guardrail's mode.
    auto rule = [](const std::string& slug, const std::string& key, const std::string& mode) {
      std::string r = R"({"server_slug":")" + slug + R"(","counter_key":")" + key +
                      R"(","requests_per_window":1,"window_seconds":60)";
      if (!mode.empty()) r += R"(,"mode":")" + mode + "\"";
      return r + "}";
    };
    auto g = Stateful("rate-limiting", c.guardrail_mode,
                      R"({"rules":[)" + rule("files", "a", c.mode_a) + "," + rule("*", "b", c.mode_b) + "]}");
    ASSERT_TRUE(f.Call(g));
    auto d = f.Call(g);
    ASSERT_TRUE(d);
    // Action is block whatever the mode; the chosen mode travels in EnforcementMode.
    EXPECT_EQ(d->Action, "block");
    EXPECT_EQ(d->EnforcementMode, c.want_mode);
    EXPECT_THAT(d->Message, HasSubstr(c.want_message_slug == "a" ? "\"files\"" : "\"*\""));
  }
}

// Config errors fail Evaluate even for an upstream no rule names, so validation runs before
// matching. Duplicates are judged on the storage key: server slug b with counter key a collides
// with rule a, yet the message names b. Fractional limits truncate, so 0.4 becomes 0 and is
// rejected.
TEST(RateLimit, ParsingErrors) {
  struct Case {
    std::string config, error;
  };
  const Case cases[] = {
      {R"({})", "stateful evaluator: rules is required"},
      {R"({"rules":"x"})", "stateful evaluator: rules must be an array, got string"},
      {R"({"rules":[1]})", "stateful evaluator: rules[0] must be an object, got number"},
      {R"({"rules":[{"requests_per_window":1,"window_seconds":1}]})", "stateful evaluator: rules[0].server_slug is required"},
      {R"({"rules":[{"server_slug":"a","requests_per_window":1,"window_seconds":1},{"server_slug":"a","requests_per_window":1,"window_seconds":1}]})",
       R"(stateful evaluator: rules[1].server_slug "a" is a duplicate)"},
      {R"({"rules":[{"server_slug":"a","requests_per_window":1,"window_seconds":1},{"server_slug":"b","counter_key":"a","requests_per_window":1,"window_seconds":1}]})",
       R"(stateful evaluator: rules[1].server_slug "b" is a duplicate)"},
      {R"({"rules":[{"server_slug":"a","requests_per_window":0.4,"window_seconds":1}]})",
       "stateful evaluator: rules[0].requests_per_window must be positive, got 0"},
      {R"({"rules":[{"server_slug":"a","requests_per_window":"5","window_seconds":1}]})",
       "stateful evaluator: rules[0].requests_per_window must be a number, got string"},
      {R"({"rules":[{"server_slug":"a","window_seconds":1}]})", "stateful evaluator: rules[0].requests_per_window is required"},
      {R"({"rules":[{"server_slug":"a","requests_per_window":1,"window_seconds":-5}]})",
       "stateful evaluator: rules[0].window_seconds must be positive, got -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Fixture f;
    auto d = f.Call(Stateful("rate-limiting", "block", c.config), "nobody-matches");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
  }
  Fixture f;
  // 2.9 truncates to 2: two calls pass and the third blocks. Each call parses the config afresh,
  // but all three count in the one row keyed x.
  auto d = f.Call(Stateful("rate-limiting", "block",
                           R"({"rules":[{"server_slug":"files","counter_key":"x","requests_per_window":2.9,"window_seconds":60}]})"));
  ASSERT_TRUE(d);
  ASSERT_TRUE(f.Call(Stateful("rate-limiting", "block",
                              R"({"rules":[{"server_slug":"files","counter_key":"x","requests_per_window":2.9,"window_seconds":60}]})")));
  auto third = f.Call(Stateful("rate-limiting", "block",
                               R"({"rules":[{"server_slug":"files","counter_key":"x","requests_per_window":2.9,"window_seconds":60}]})"));
  EXPECT_EQ(third->Action, "block") << "2.9 acts as 2";
  // An empty rules array is valid, allows the call and writes no row; the single row left is x,
  // the counter key rather than the server slug files.
  auto empty = f.Call(Stateful("rate-limiting", "block", R"({"rules":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Action, "allow");
  EXPECT_EQ(QueryText(*f.store, "SELECT count(*) FROM rate_limit_counters"), "1");
}

// Rollback lowers the window remembered for that request and forgets it, so a second rollback of
// the same request changes nothing.
TEST(RateLimit, RollbackLowersOnlyTheWindowCounted) {
  Fixture f;
  auto g = Stateful("rate-limiting", "block",
                    R"({"rules":[{"server_slug":"*","requests_per_window":5,"window_seconds":60}]})");
  auto req = pipeline::NewRequest("tool_call", "files", "tools/call");
  ASSERT_TRUE(f.eval->Evaluate(Bg(), *req, g));
  // A fresh request here is a separate call, so rolling back req undoes only its own count.
  ASSERT_TRUE(f.eval->Evaluate(Bg(), *pipeline::NewRequest("tool_call", "files", "tools/call"), g));
  EXPECT_EQ(f.Count("*"), 2);
  ASSERT_TRUE(f.eval->Rollback(Bg(), *req, g));
  EXPECT_EQ(f.Count("*"), 1);
  ASSERT_TRUE(f.eval->Rollback(Bg(), *req, g));
  EXPECT_EQ(f.Count("*"), 1) << "one call is undone once";

  // The window rolls over between the count and its undo: the new window's
  // count stays.
  auto late = pipeline::NewRequest("tool_call", "files", "tools/call");
  // late is counted in the first window (count 2 there); 61 seconds on, the next call opens a new
  // window with count 1, and undoing late aims at the old window, so the new count is left as it
  // is.
  ASSERT_TRUE(f.eval->Evaluate(Bg(), *late, g));
  f.now += 61;
  ASSERT_TRUE(f.eval->Evaluate(Bg(), *pipeline::NewRequest("tool_call", "files", "tools/call"), g));
  EXPECT_EQ(f.Count("*"), 1);
  ASSERT_TRUE(f.eval->Rollback(Bg(), *late, g));
  EXPECT_EQ(f.Count("*"), 1);
}

// A counter store that fails its Nth step, for the undo of a partly
// counted call.
class FailingCounters : public counterStore {
 public:
  explicit FailingCounters(int fail_at) : fail_at_(fail_at) {}
  // Keeps rows in memory keyed by storage key and applies the transition to the current row, or to
  // nothing on first use; the step number runs across all keys, so fail_at 2 fails the second
  // rule's step whatever its key.
  base::Result<counterState> Step(const base::Context&, const counterRow& rule, const counterTransition& t) override {
    if (++steps_ == fail_at_) return base::New("database disk image is malformed");
    std::optional<counterState> cur;
    if (auto it = rows.find(rule.storageKey); it != rows.end()) cur = it->second;
    return rows[rule.storageKey] = t(cur);
  }
  // Records each undo attempt first, so the list also shows attempts that then fail; a cancelled
  // context or a set undo_error fails it, and only a row still in the given window is lowered,
  // never below 0.
  base::Status Decrement(const base::Context& ctx, const std::string& key, int64_t window) override {
    decrements.push_back(key);
    if (ctx.Done()) return base::New("undo ran on a cancelled context");
    if (undo_error) return *undo_error;
    if (rows.count(key) && rows[key].windowStart == window) rows[key].count = std::max<int64_t>(rows[key].count - 1, 0);
    return base::Ok();
  }
  std::map<std::string, counterState> rows;
  std::vector<std::string> decrements;
  std::optional<base::Error> undo_error;

 private:
  int fail_at_;
  int steps_ = 0;
};

// Three rules, and the store fails the second step: rule a was counted, b failed, c is never
// stepped. The evaluator must undo a alone, and when that undo fails too, both errors appear in
// one message.
TEST(RateLimit, FailedCountUndoesTheRulesCountedBefore) {
  auto rules = R"({"rules":[{"server_slug":"*","counter_key":"a","requests_per_window":9,"window_seconds":60},
                            {"server_slug":"*","counter_key":"b","requests_per_window":9,"window_seconds":60},
                            {"server_slug":"*","counter_key":"c","requests_per_window":9,"window_seconds":60}]})";
  for (bool undo_fails : {false, true}) {
    SCOPED_TRACE(undo_fails);
    auto counters = std::make_unique<FailingCounters>(2);
    FailingCounters* c = counters.get();
    if (undo_fails) c->undo_error = base::New("locked");
    // No breaker store: only the rate-limit path runs here. The clock is fixed at Unix second 100.
    StatefulEvaluator e(std::move(counters), nullptr, [] { return base::FromUnix(100); });
    auto [ctx, cancel] = base::WithCancel(Bg());
    auto d = e.Evaluate(ctx, *pipeline::NewRequest("tool_call", "x", "tools/call"), Stateful("rate-limiting", "block", rules));
    // Cancelled only after Evaluate returns, so the undo inside it met a live context;
    // FailingCounters would fail it on a cancelled one.
    cancel();
    ASSERT_FALSE(d);
    EXPECT_THAT(c->decrements, ::testing::ElementsAre("a"));
    EXPECT_EQ(c->rows.count("c"), 0u) << "the rule after the failure was not counted";
    if (undo_fails) {
      EXPECT_EQ(d.error().message(),
                "stateful evaluator: database disk image is malformed; rollback advanced counters: locked");
    } else {
      EXPECT_EQ(d.error().message(), "stateful evaluator: database disk image is malformed");
      // The undo brought a's count of 1 back to 0.
      EXPECT_EQ(c->rows["a"].count, 0);
    }
  }
}

// One rule gives one remembered window; recording the call's outcome drops it, after which a
// rollback of that call has nothing to undo.
TEST(RateLimit, OutcomeForgetsTheCountedWindows) {
  Fixture f;
  auto g = Stateful("rate-limiting", "block",
                    R"({"rules":[{"server_slug":"*","requests_per_window":5,"window_seconds":60}]})");
  auto req = pipeline::NewRequest("tool_call", "files", "tools/call");
  ASSERT_TRUE(f.eval->Evaluate(Bg(), *req, g));
  EXPECT_EQ(f.eval->PendingRollbacks(), 1u);
  pipeline::Response resp;
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, resp, g));
  EXPECT_EQ(f.eval->PendingRollbacks(), 0u);
}

TEST(RateLimit, InterceptorRollsBackWhenAnotherGuardrailBlocks) {
  Fixture f;
  // The policy blocks once the rate limit has counted the call under both
  // rules, so there is a count to roll back.
  auto registry = NewEvaluatorRegistry({f.eval, std::make_shared<testing::Scripted>("opa", [&](auto&&...) {
                                          while (f.eval->PendingRollbacks() < 2) std::this_thread::yield();
                                          // The scripted policy spins until the stateful evaluator
                                          // has remembered windows for both rules, so its block
                                          // comes only once both counts exist.
                                          return base::Result<Decision>(testing::Answer("block", {{"f", "", "v", "p"}}));
                                        })});
  // Monitor mode and a limit of 5 keep this guardrail from blocking on its own; only the policy's
  // block leads to the rollback.
  auto rl = Stateful("rate-limiting", "monitor",
                     R"({"rules":[{"server_slug":"*","requests_per_window":5,"window_seconds":60},
                                  {"server_slug":"files","requests_per_window":5,"window_seconds":60}]})");
  auto loader = std::make_shared<testing::FixedLoader>(std::vector<ActiveGuardrail>{rl, testing::Guard("p", "block")});
  GuardrailInterceptor i(loader, registry, nullptr);
  auto req = testing::ToolCall("files", "read", "{}");
  // The policy's block refuses the request, and the interceptor rolls back the stateful
  // guardrail's counts.
  EXPECT_FALSE(i.BeforeRequest(Bg(), *req));
  // 0, not -1: both rows were written by the count and then lowered by the rollback.
  EXPECT_EQ(f.Count("*"), 0);
  EXPECT_EQ(f.Count("files"), 0);
}

// One child counts on its counter pool, the other through its background
// writer (as a gateway does), while that writer stores the calls' traces.
TEST(RateLimit, TwoProcessesShareOneLimitExactly) {
  // Two child processes share one database file and one 500-per-hour limit; each makes 400 calls
  // on files and prints its allowed and refused totals. Exact sums of 500 and 300, a stored count
  // of 800 and 400 traces from the writer child show no count was lost or doubled across
  // processes.
  TempDir dir;
  std::string db = dir.File("orvik.db");
  { OpenStore(db); }  // migrated once, then left to the children
  const std::string config = R"({"rules":[{"server_slug":"*","requests_per_window":500,"window_seconds":3600}]})";
  std::string outs[2];
  std::thread runners[2];
  for (int k = 0; k < 2; ++k) {
    runners[k] = std::thread([&, k] {
      base::ProcessOptions opts;
      opts.argv = {ORVIK_STATEFUL_TEST_CHILD, db, config, "400", "5000000", "files"};
      // The second child counts through its store's background writer, which also stores its
      // traces.
      if (k == 1) opts.argv.push_back("writer");
      opts.stdout_mode = base::Stdio::kPipe;
      opts.stderr_mode = base::Stdio::kPipe;
      // Each child gets 60 seconds; failures are kept as text so the check below prints them.
      auto r = base::Run(Bg(), opts, std::chrono::seconds(60));
      if (!r) {
        outs[k] = "error: " + r.error().message();
      } else if (!r->status.Success()) {
        outs[k] = "failed: " + r->stderr_data;
      } else {
        outs[k] = r->stdout_data;
      }
    });
  }
  for (auto& t : runners) t.join();
  int allowed = 0, refused = 0;
  for (const auto& o : outs) {
    std::istringstream in(o);
    // The -1 defaults make unparsable output fail the check below.
    int a = -1, r = -1;
    in >> a >> r;
    ASSERT_GE(a, 0) << o;
    allowed += a;
    refused += r;
  }
  EXPECT_EQ(allowed, 500);
  EXPECT_EQ(refused, 300);
  auto store = OpenStore(db);
  EXPECT_EQ(QueryText(*store, "SELECT count FROM rate_limit_counters WHERE server_slug = '*'"), "800");
  EXPECT_EQ(QueryText(*store, "SELECT COUNT(*) FROM traces"), "400");
}

// ---- Circuit breaker ------------------------------------------------------------

circuitBreakerRule DefaultRule() {
  // Trips once at least 20 outcomes in a 60s window reach a 50% failure rate; then 30s of cooldown
  // and up to 3 half-open probes. No latency threshold is set.
  circuitBreakerRule r;
  r.serverSlug = "*";
  r.windowSeconds = 60;
  r.minimumRequests = 20;
  r.errorRateThreshold = 0.5;
  r.cooldownSeconds = 30;
  r.halfOpenMaxProbes = 3;
  return r;
}

TEST(CircuitBreaker, OutcomeTransitions) {
  auto rule = DefaultRule();
  std::optional<circuitBreakerState> s;
  // 19 outcomes, 10 failed: no trip; the 20th trips with 10 of 20 failed.
  for (int i = 0; i < 19; ++i) s = recordCircuitOutcome(s, rule, 100, i < 10);
  EXPECT_EQ(s->state, "closed");
  EXPECT_EQ(s->requestCount, 19);
  // 10 of 20 is exactly 0.5 and the breaker opens, so the threshold is inclusive; opening clears
  // the request count and stamps openedAt.
  s = recordCircuitOutcome(s, rule, 100, false);
  EXPECT_EQ(s->state, "open");
  EXPECT_EQ(s->openedAt, 100);
  EXPECT_EQ(s->requestCount, 0);

  // An outcome while open changes only the time.
  auto open = recordCircuitOutcome(s, rule, 105, true);
  EXPECT_EQ(open.state, "open");
  EXPECT_EQ(open.openedAt, 100);
  EXPECT_EQ(open.updatedAt, 105);

  // A new window restarts the counts.
  std::optional<circuitBreakerState> w = recordCircuitOutcome(std::nullopt, rule, 200, true);
  // 260 is 60s after the window began at 200, enough to start a new one, so only this outcome is
  // counted.
  w = recordCircuitOutcome(w, rule, 260, true);
  EXPECT_EQ(w->windowStart, 260);
  EXPECT_EQ(w->requestCount, 1);
  EXPECT_EQ(w->failureCount, 1);

  // Threshold 1 trips only when everything failed.
  auto all = rule;
  // With threshold 1 and two outcomes, one failure (0.5) stays closed and two (1.0) open.
  all.errorRateThreshold = 1;
  all.minimumRequests = 2;
  std::optional<circuitBreakerState> a = recordCircuitOutcome(std::nullopt, all, 1, true);
  a = recordCircuitOutcome(a, all, 1, false);
  EXPECT_EQ(a->state, "closed");
  std::optional<circuitBreakerState> b = recordCircuitOutcome(std::nullopt, all, 1, true);
  b = recordCircuitOutcome(b, all, 1, true);
  EXPECT_EQ(b->state, "open");
}

TEST(CircuitBreaker, AdmissionAndProbes) {
  auto rule = DefaultRule();
  circuitBreakerState opened;
  opened.state = "open";
  opened.openedAt = 1000;
  struct Step {
    int64_t now;
    bool allowed;
    int64_t retry;
    std::string state_name, new_state;
  };
  // Opened at 1000 with a 30s cooldown: at 1010 it refuses with retry 1000 + 30 - 1010 = 20.
  auto a = admitCircuit(opened, rule, 1010);
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.retryAfter, 20);
  EXPECT_EQ(circuitBreakerBlockMessage(rule, a.retryAfter, a.stateName),
            R"(circuit breaker open for server "*": upstream is degraded, retry after 20s)");
  // At exactly 1030 the cooldown is over: the call is admitted as the first half-open probe and
  // the half-open time is stamped.
  auto probe1 = admitCircuit(opened, rule, 1030);
  EXPECT_TRUE(probe1.allowed);
  EXPECT_EQ(probe1.next.state, "half_open");
  EXPECT_EQ(probe1.next.probeCount, 1);
  EXPECT_EQ(probe1.next.halfOpenedAt, 1030);
  auto probe2 = admitCircuit(probe1.next, rule, 1031);
  auto probe3 = admitCircuit(probe2.next, rule, 1032);
  EXPECT_TRUE(probe2.allowed);
  EXPECT_TRUE(probe3.allowed);
  // A fourth admission exceeds the 3-probe budget and is refused with a 1s retry.
  auto spent = admitCircuit(probe3.next, rule, 1033);
  EXPECT_FALSE(spent.allowed);
  EXPECT_EQ(spent.retryAfter, 1);
  EXPECT_EQ(circuitBreakerBlockMessage(rule, spent.retryAfter, spent.stateName),
            R"(circuit breaker probing server "*": probe budget exhausted, retry after 1s)");

  // Three successful probes close it; a failed one opens it again.
  auto s1 = recordCircuitOutcome(probe3.next, rule, 1034, false);
  auto s2 = recordCircuitOutcome(s1, rule, 1034, false);
  auto closed = recordCircuitOutcome(s2, rule, 1035, false);
  EXPECT_EQ(closed, (circuitBreakerState{"closed", 0, 0, 0, 0, 0, 0, 0, 1035}));
  auto reopened = recordCircuitOutcome(s1, rule, 1040, true);
  EXPECT_EQ(reopened.state, "open");
  EXPECT_EQ(reopened.openedAt, 1040);

  // Half-open with no outcome for a whole cooldown: open again.
  auto stale = admitCircuit(probe1.next, rule, 1060);
  EXPECT_FALSE(stale.allowed);
  EXPECT_EQ(stale.retryAfter, 30);
  EXPECT_EQ(stale.next.state, "open");
  EXPECT_EQ(stale.next.openedAt, 1060);
}

// Minimum 2 outcomes, 50% failures, 1000 ms latency limit and one probe, for upstream files only.
TEST(CircuitBreaker, ThroughTheEvaluatorAndStore) {
  Fixture f;
  auto g = Stateful("circuit-breaker", "block",
                    R"({"rules":[{"server_slug":"files","window_seconds":60,"minimum_requests":2,"error_rate_threshold":0.5,"latency_threshold_ms":1000,"cooldown_seconds":30,"half_open_max_probes":1}]})");
  auto req = pipeline::NewRequest("tool_call", "files", "tools/call");
  auto d = f.eval->Evaluate(Bg(), *req, g);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "allow");
  // A closed breaker admits without writing a row.
  EXPECT_EQ(QueryText(*f.store, "SELECT count(*) FROM circuit_breaker_state"), "0") << "closed admissions write nothing";

  // An error that comes with a JSON-RPC error body in the raw response; together with slowOK below
  // it leaves failure_count at 0.
  pipeline::Response protocolError;
  protocolError.Error = base::New("tool failed");
  protocolError.RawResponse = R"({"error":{"code":-32000}})";
  pipeline::Response slowOK;
  slowOK.RawResponse = "{}";
  slowOK.Duration = std::chrono::microseconds(1000900);  // 1000.9 ms: not slower than 1000
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, protocolError, g));
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, slowOK, g));
  EXPECT_EQ(QueryText(*f.store, "SELECT state || ':' || failure_count FROM circuit_breaker_state"), "closed:0");

  pipeline::Response lost;
  lost.Error = base::New("connection reset");
  pipeline::Response tooSlow;
  tooSlow.RawResponse = "{}";
  tooSlow.Duration = std::chrono::milliseconds(1001);
  // Counted in the old window, which the clock jump below leaves behind.
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, lost, g));
  f.now += 61;  // a fresh window: two failures in two outcomes trip it
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, lost, g));
  // 1001 ms is over the 1000 ms limit, where 1000.9 ms was not.
  ASSERT_TRUE(f.eval->RecordOutcome(Bg(), *req, tooSlow, g));
  EXPECT_EQ(QueryText(*f.store, "SELECT state FROM circuit_breaker_state WHERE counter_key = 'files'"), "open");

  d = f.eval->Evaluate(Bg(), *req, g);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "block");
  // The retry hint is the full 30s cooldown, since the clock has not moved since the trip.
  EXPECT_EQ(d->RetryAfterSeconds, 30);
  EXPECT_EQ(d->EnforcementMode, "block");
  EXPECT_EQ(d->Matches[0].Pattern, "circuit_breaker");
  // mail matches no rule, so the open files breaker does not touch it.
  auto other = f.eval->Evaluate(Bg(), *pipeline::NewRequest("tool_call", "mail", "tools/call"), g);
  EXPECT_EQ(other->Action, "allow");
  // Rollback of a circuit-breaker guardrail still succeeds.
  EXPECT_TRUE(f.eval->Rollback(Bg(), *req, g));
}

TEST(CircuitBreaker, ParsingErrors) {
  struct Case {
    std::string rule, error;
  };
  // The shared fields omit error_rate_threshold, so each case adds its own; the cooldown case
  // spells out every field to set cooldown_seconds to 0.
  std::string base = R"("server_slug":"a","window_seconds":60,"minimum_requests":1,"cooldown_seconds":1,"half_open_max_probes":1)";
  const Case cases[] = {
      {base + R"(,"error_rate_threshold":0)", "rules[0].error_rate_threshold must be in (0, 1], got 0"},
      {base + R"(,"error_rate_threshold":1.5)", "rules[0].error_rate_threshold must be in (0, 1], got 1.5"},
      {base + R"(,"error_rate_threshold":"x")", "rules[0].error_rate_threshold must be a number, got string"},
      {base + R"(,"error_rate_threshold":1,"latency_threshold_ms":-1)", "rules[0].latency_threshold_ms must not be negative, got -1"},
      {R"("server_slug":"a","window_seconds":60,"minimum_requests":1,"error_rate_threshold":1,"cooldown_seconds":0,"half_open_max_probes":1)",
       "rules[0].cooldown_seconds must be positive, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fixture f;
    auto d = f.Call(Stateful("circuit-breaker", "block", R"({"rules":[{)" + c.rule + "}]}"));
    ASSERT_FALSE(d);
    // Breaker errors carry their own prefix, distinct from the rate-limit parser's.
    EXPECT_EQ(d.error().message(), "stateful evaluator (circuit breaker): " + c.error);
  }
}

// ---- Counter store and lock retry ----------------------------------------------

TEST(CounterStore, LockHeldBrieflyIsWaitedOut) {
  // Another store on the same file holds the write lock for 300 ms; in both counting paths the
  // call must wait it out and still count, giving 2.
  for (bool through_writer : {false, true}) {
    SCOPED_TRACE(through_writer);
    Fixture f(through_writer);
    auto g = Stateful("rate-limiting", "block",
                      R"({"rules":[{"server_slug":"*","requests_per_window":100,"window_seconds":60}]})");
    ASSERT_TRUE(f.Call(g));
    // A second store on the same file plays another gateway's connection.
    auto other = OpenStore(f.dir.File("orvik.db"));  // another gateway's
    auto holder = other->DB().Acquire(Bg());
    ASSERT_TRUE(holder);
    // BEGIN IMMEDIATE takes the write lock at once, so the call's counter write is held off until
    // the commit.
    ASSERT_TRUE(holder->BeginImmediate());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(holder->Commit());
    });
    auto d = f.Call(g);
    release.join();
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(f.Count("*"), 2);
  }
}

// With the lock held for the whole call, it fails once the 2s retry budget is spent, and the error
// still classifies as a lock error.
TEST(CounterStore, LockHeldTooLongFailsAfterTheBudget) {
  for (bool through_writer : {false, true}) {
    SCOPED_TRACE(through_writer);
    Fixture f(through_writer);
    auto g = Stateful("rate-limiting", "block",
                      R"({"rules":[{"server_slug":"*","requests_per_window":100,"window_seconds":60}]})");
    auto other = OpenStore(f.dir.File("orvik.db"));
    auto holder = other->DB().Acquire(Bg());
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->BeginImmediate());
    auto d = f.Call(g);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().message(), HasSubstr("stateful evaluator: sqlite lock retry exhausted after 2s: "));
    EXPECT_TRUE(isSQLiteLockError(d.error()));
    // Released only after the failed call, so the call met the lock for its whole budget.
    ASSERT_TRUE(holder->Rollback());
  }
}

// Lock errors are found by the SQLite code in the payload, even when wrapped; other codes and
// cancellation are not lock errors.
TEST(RetrySQLiteLock, Behaviour) {
  auto busy = base::WithPayload(storage::sqlite::SQLiteError{SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT}, "database is locked");
  auto locked = base::Wrap(base::WithPayload(storage::sqlite::SQLiteError{SQLITE_LOCKED, SQLITE_LOCKED_SHAREDCACHE}, "locked"), "query");
  auto constraint = base::WithPayload(storage::sqlite::SQLiteError{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE}, "UNIQUE");
  EXPECT_TRUE(isSQLiteLockError(busy));
  EXPECT_TRUE(isSQLiteLockError(locked));
  EXPECT_FALSE(isSQLiteLockError(constraint));
  EXPECT_FALSE(isSQLiteLockError(base::kErrCanceled));

  // Two busy results then success: three attempts, and the value is passed through.
  int attempts = 0;
  auto r = retrySQLiteLockWithConfig<int>(Bg(), std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                          std::chrono::seconds(2), [&](const base::Context&) -> base::Result<int> {
                                            if (++attempts < 3) return busy;
                                            return 7;
                                          });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(attempts, 3);

  attempts = 0;
  // A non-lock error returns at once with its message unchanged.
  auto other = retrySQLiteLockWithConfig<int>(Bg(), std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                              std::chrono::seconds(2), [&](const base::Context&) -> base::Result<int> {
                                                ++attempts;
                                                return constraint;
                                              });
  ASSERT_FALSE(other);
  EXPECT_EQ(attempts, 1) << "no retry for other failures";
  EXPECT_EQ(other.error().message(), "UNIQUE");

  // Named variables, not a structured binding: lambdas below capture them.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(Bg());
  attempts = 0;
  // Cancelling during the first attempt stops the retry before a second one and reports
  // cancellation, not the busy error.
  auto cancelled = retrySQLiteLockWithConfig<int>(ctx, std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                                  std::chrono::seconds(2), [&](const base::Context&) -> base::Result<int> {
                                                    ++attempts;
                                                    cancel();
                                                    return busy;
                                                  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled));
  EXPECT_EQ(attempts, 1);

  // A 50ms budget with only busy results ends in an error naming the budget and the last cause.
  auto exhausted = retrySQLiteLockWithConfig<int>(Bg(), std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                                  std::chrono::milliseconds(50),
                                                  [&](const base::Context&) -> base::Result<int> { return busy; });
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "sqlite lock retry exhausted after 50ms: database is locked");

  // A 1ns delay comes back as is; a 10ms delay is jittered into [5ms, 10ms), from half to just
  // under the full delay.
  EXPECT_EQ(jitteredSQLiteLockDelay(std::chrono::nanoseconds(1)), std::chrono::nanoseconds(1));
  for (int i = 0; i < 100; ++i) {
    auto d = jitteredSQLiteLockDelay(std::chrono::milliseconds(10));
    EXPECT_GE(d, std::chrono::milliseconds(5));
    EXPECT_LT(d, std::chrono::milliseconds(10));
  }
}

// Drives the SQL counter store directly; decrementing a missing key succeeds and creates no row.
TEST(CounterStore, DecrementEdges) {
  Fixture f;
  sqlCounterStore s(&f.store->CounterDB());
  ASSERT_TRUE(s.Decrement(Bg(), "missing", 0));
  EXPECT_EQ(QueryText(*f.store, "SELECT count(*) FROM rate_limit_counters"), "0");
  // The row {k, 60, 5} gives storage key, window size and limit; the transition writes window
  // start 10 with count 0, and the new row gets a UUID id.
  ASSERT_TRUE(s.Step(Bg(), {"k", 60, 5}, [](const std::optional<counterState>&) { return counterState{10, 0}; }));
  std::string id = QueryText(*f.store, "SELECT id FROM rate_limit_counters WHERE server_slug = 'k'");
  EXPECT_TRUE(base::IsUUID(id));
  // Decrementing a count of 0 in the matching window leaves 0, never -1.
  ASSERT_TRUE(s.Decrement(Bg(), "k", 10));
  EXPECT_EQ(f.Count("k"), 0);
  // A second step keeps the window and sets count 3 on the same row, its id unchanged.
  ASSERT_TRUE(s.Step(Bg(), {"k", 60, 5}, [](const std::optional<counterState>& c) { return counterState{c->windowStart, 3}; }));
  EXPECT_EQ(QueryText(*f.store, "SELECT id FROM rate_limit_counters WHERE server_slug = 'k'"), id) << "updated in place";
  EXPECT_EQ(QueryText(*f.store, "SELECT window_size || '/' || max_allowed FROM rate_limit_counters"), "60/5");
}

}  // namespace
}  // namespace orvik::engine
