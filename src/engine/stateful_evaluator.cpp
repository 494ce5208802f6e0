#include "src/engine/stateful_evaluator.h"

#include <cmath>
#include <limits>
#include <set>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::engine {

namespace {

constexpr const char* kCircuitBreakerSlug = "circuit-breaker";

std::string TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "bool";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "unknown";
}

// RuleObjects runs the checks shared by rate-limit and breaker rules and
// hands each rule object with its storage key to parse_one.
template <class Rule, class ParseOne>
base::Result<std::vector<Rule>> ParseRules(const json::Object* config, ParseOne parse_one) {
  const json::Value* rules = config ? config->Find("rules") : nullptr;
  if (!rules) return base::New("rules is required");
  if (!rules->IsArray()) return base::Errorf("rules must be an array, got {}", TypeName(*rules));
  std::vector<Rule> out;
  std::set<std::string> seen;
  const auto& items = rules->AsArray();
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    if (!item.IsObject()) return base::Errorf("rules[{}] must be an object, got {}", i, TypeName(item));
    const json::Object& o = item.AsObject();
    const json::Value* slug = o.Find("server_slug");
    if (!slug || !slug->IsString() || slug->AsString().empty()) {
      return base::Errorf("rules[{}].server_slug is required", i);
    }
    Rule r;
    r.serverSlug = slug->AsString();
    if (const json::Value* k = o.Find("counter_key"); k && k->IsString()) r.counterKey = k->AsString();
    if (!seen.insert(r.counterStorageKey()).second) {
      return base::Errorf("rules[{}].server_slug {} is a duplicate", i, base::Quote(r.serverSlug));
    }
    if (auto st = parse_one(i, o, r); !st) return st.error();
    if (const json::Value* m = o.Find("mode"); m && m->IsString()) r.mode = m->AsString();
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<int64_t> PositiveInt(size_t i, const json::Object& o, std::string_view key) {
  auto v = intFromConfig(o, key);
  if (!v) return base::WrapWithText(v.error(), fmt::format("rules[{}].{}", i, v.error().message()));
  if (*v <= 0) return base::Errorf("rules[{}].{} must be positive, got {}", i, key, *v);
  return *v;
}

std::vector<const rateLimitRule*> Applicable(const std::vector<rateLimitRule>& rules, const std::string& upstream) {
  std::vector<const rateLimitRule*> out;
  for (const auto& r : rules) {
    if (r.serverSlug == upstream || r.serverSlug == "*") out.push_back(&r);
  }
  return out;
}

std::vector<const circuitBreakerRule*> Applicable(const std::vector<circuitBreakerRule>& rules,
                                                  const std::string& upstream) {
  std::vector<const circuitBreakerRule*> out;
  for (const auto& r : rules) {
    if (r.serverSlug == upstream || r.serverSlug == "*") out.push_back(&r);
  }
  return out;
}

// EffectiveMode: the rule's own mode, else the guardrail's; a rule left
// with no mode at all is enforced, as an empty mode is everywhere else.
std::string EffectiveMode(const std::string& rule_mode, const ActiveGuardrail& g) {
  if (!rule_mode.empty()) return rule_mode;
  if (!g.EnforcementMode.empty()) return g.EnforcementMode;
  return "block";
}

// Choose picks, among the rules that refused, the first one whose mode's
// action is strictly stricter than every earlier one's.
struct Refusal {
  std::string mode;
  Decision decision;
};
std::optional<Refusal> Choose(std::vector<Refusal>& refusals) {
  std::optional<Refusal> chosen;
  for (auto& r : refusals) {
    if (!chosen || Stricter(ActionForMode(r.mode), ActionForMode(chosen->mode))) chosen = std::move(r);
  }
  return chosen;
}

}  // namespace

base::Result<int64_t> intFromConfig(const json::Object& rule, std::string_view key) {
  const json::Value* v = rule.Find(key);
  if (!v) return base::Errorf("{} is required", key);
  if (!v->IsNumber()) return base::Errorf("{} must be a number, got {}", key, TypeName(*v));
  if (auto i = v->AsInt64()) return *i;
  double d = v->AsDouble().value_or(0);
  d = std::trunc(d);
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

base::Result<double> floatFromConfig(const json::Object& rule, std::string_view key) {
  const json::Value* v = rule.Find(key);
  if (!v) return base::Errorf("{} is required", key);
  if (!v->IsNumber()) return base::Errorf("{} must be a number, got {}", key, TypeName(*v));
  return v->AsDouble().value_or(0);
}

base::Result<std::vector<rateLimitRule>> parseRateLimitRules(const json::Object* config) {
  return ParseRules<rateLimitRule>(config, [](size_t i, const json::Object& o, rateLimitRule& r) -> base::Status {
    auto rpw = PositiveInt(i, o, "requests_per_window");
    if (!rpw) return rpw.error();
    r.requestsPerWindow = *rpw;
    auto ws = PositiveInt(i, o, "window_seconds");
    if (!ws) return ws.error();
    r.windowSeconds = *ws;
    return base::Ok();
  });
}

base::Result<std::vector<circuitBreakerRule>> parseCircuitBreakerRules(const json::Object* config) {
  return ParseRules<circuitBreakerRule>(
      config, [](size_t i, const json::Object& o, circuitBreakerRule& r) -> base::Status {
        auto ws = PositiveInt(i, o, "window_seconds");
        if (!ws) return ws.error();
        r.windowSeconds = *ws;
        auto mr = PositiveInt(i, o, "minimum_requests");
        if (!mr) return mr.error();
        r.minimumRequests = *mr;
        auto er = floatFromConfig(o, "error_rate_threshold");
        if (!er) return base::WrapWithText(er.error(), fmt::format("rules[{}].{}", i, er.error().message()));
        if (!(*er > 0) || *er > 1) {
          return base::Errorf("rules[{}].error_rate_threshold must be in (0, 1], got {}", i,
                              json::FormatDouble(*er).value_or("NaN"));
        }
        r.errorRateThreshold = *er;
        if (o.Find("latency_threshold_ms")) {
          auto lt = intFromConfig(o, "latency_threshold_ms");
          if (!lt) return base::WrapWithText(lt.error(), fmt::format("rules[{}].{}", i, lt.error().message()));
          if (*lt < 0) return base::Errorf("rules[{}].latency_threshold_ms must not be negative, got {}", i, *lt);
          r.latencyThresholdMS = *lt;
        }
        auto cd = PositiveInt(i, o, "cooldown_seconds");
        if (!cd) return cd.error();
        r.cooldownSeconds = *cd;
        auto hp = PositiveInt(i, o, "half_open_max_probes");
        if (!hp) return hp.error();
        r.halfOpenMaxProbes = *hp;
        return base::Ok();
      });
}

// ---- Rate limits --------------------------------------------------------------

base::Result<rateLimiter::Counted> rateLimiter::Evaluate(const base::Context& ctx, const rateLimitRule& rule,
                                                         int64_t now) {
  counterRow row{rule.counterStorageKey(), rule.windowSeconds, rule.requestsPerWindow};
  auto st = store_->Step(ctx, row, [&](const std::optional<counterState>& cur) {
    if (!cur || now >= cur->windowStart + rule.windowSeconds) return counterState{now, 1};
    return counterState{cur->windowStart, cur->count + 1};
  });
  if (!st) return st.error();
  Counted c;
  c.state = *st;
  if (st->count > rule.requestsPerWindow) {
    c.decision.Action = kActionBlock;
    c.decision.Message = fmt::format("rate limit exceeded: {}/{} requests in {}s window for server {}", st->count,
                                     rule.requestsPerWindow, rule.windowSeconds, base::Quote(rule.serverSlug));
    c.decision.Matches.push_back({"rate_limit", "", "", "rate_limit"});
  } else {
    c.decision.Action = kActionAllow;
  }
  return c;
}

StatefulEvaluator::StatefulEvaluator(std::unique_ptr<counterStore> counters,
                                     std::unique_ptr<circuitBreakerStore> breakers, base::NowFunc now)
    : store_(std::move(counters)),
      limiter_(store_.get()),
      breakerStore_(std::move(breakers)),
      breaker_(breakerStore_.get()),
      now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Now(); };
}

int64_t StatefulEvaluator::NowSeconds() const {
  int64_t ns = base::ToUnixNano(now_());
  int64_t s = ns / 1'000'000'000;
  if (ns < 0 && ns % 1'000'000'000 != 0) --s;
  return s;
}

std::string StatefulEvaluator::CountedKey(const pipeline::Request& req, const ActiveGuardrail& g,
                                          const std::string& storage_key) const {
  std::string k = req.ID;
  for (const std::string* part : {&g.ID, &g.Slug, &storage_key}) {
    k.push_back('\x1f');
    k += *part;
  }
  return k;
}

void StatefulEvaluator::RememberWindow(std::string key, int64_t window_start) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (counted_.size() >= 1024) {
    // A rollback follows its count within one request phase; anything
    // older belongs to calls that went on or ended.
    for (auto it = counted_.begin(); it != counted_.end();) {
      it = now - it->second.second > std::chrono::minutes(1) ? counted_.erase(it) : std::next(it);
    }
  }
  counted_[std::move(key)] = {window_start, now};
}

std::optional<int64_t> StatefulEvaluator::TakeWindow(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counted_.find(key);
  if (it == counted_.end()) return std::nullopt;
  int64_t w = it->second.first;
  counted_.erase(it);
  return w;
}

size_t StatefulEvaluator::PendingRollbacks() {
  std::lock_guard<std::mutex> lock(mu_);
  return counted_.size();
}

base::Result<Decision> StatefulEvaluator::Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                                   const ActiveGuardrail& g) {
  if (g.Slug == kCircuitBreakerSlug) return evaluateCircuitBreaker(ctx, req, g);
  auto rules = parseRateLimitRules(g.Config.get());
  if (!rules) return base::Wrap(rules.error(), "stateful evaluator");
  auto applicable = Applicable(*rules, req.Upstream);
  Decision allow;
  allow.Action = kActionAllow;
  if (applicable.empty()) return allow;
  int64_t now = NowSeconds();

  std::vector<std::pair<const rateLimitRule*, int64_t>> counted;
  std::vector<Refusal> refusals;
  for (const rateLimitRule* r : applicable) {
    auto c = limiter_.Evaluate(ctx, *r, now);
    if (!c) {
      // Undo what this call already counted; the undo must run even when
      // the call's context is what failed the count.
      base::Context undo_ctx = base::WithoutCancel(ctx);
      std::vector<base::Error> errs;
      for (const auto& [rule, window] : counted) {
        if (auto st = store_->Decrement(undo_ctx, rule->counterStorageKey(), window); !st) errs.push_back(st.error());
      }
      if (errs.empty()) return base::Wrap(c.error(), "stateful evaluator");
      base::Error undo = base::Join(errs);
      return base::WrapWithText(
          c.error(), "stateful evaluator: " + c.error().message() + "; rollback advanced counters: " + undo.message());
    }
    counted.emplace_back(r, c->state.windowStart);
    if (c->decision.Action != kActionAllow) refusals.push_back({EffectiveMode(r->mode, g), std::move(c->decision)});
  }
  for (const auto& [rule, window] : counted) RememberWindow(CountedKey(req, g, rule->counterStorageKey()), window);

  auto chosen = Choose(refusals);
  if (!chosen) return allow;
  Decision d = std::move(chosen->decision);
  d.Action = kActionBlock;
  d.EnforcementMode = chosen->mode;
  d.RetryAfterSeconds = 0;
  return d;
}

base::Status StatefulEvaluator::rollbackRules(const base::Context& ctx, const pipeline::Request& req,
                                              const ActiveGuardrail& g, const std::vector<rateLimitRule>& rules) {
  std::vector<base::Error> errs;
  for (const rateLimitRule* r : Applicable(rules, req.Upstream)) {
    std::string key = r->counterStorageKey();
    // Without the window the count went into, lowering could take a count
    // from a newer window: leave it.
    auto window = TakeWindow(CountedKey(req, g, key));
    if (!window) continue;
    if (auto st = store_->Decrement(ctx, key, *window); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  return base::Join(errs);
}

base::Status StatefulEvaluator::Rollback(const base::Context& ctx, const pipeline::Request& req,
                                         const ActiveGuardrail& g) {
  if (g.Slug == kCircuitBreakerSlug) return base::Ok();
  auto rules = parseRateLimitRules(g.Config.get());
  if (!rules) return base::Wrap(rules.error(), "stateful evaluator rollback");
  if (auto st = rollbackRules(ctx, req, g, *rules); !st) return base::Wrap(st.error(), "stateful evaluator rollback");
  return base::Ok();
}

base::Status StatefulEvaluator::RecordOutcome(const base::Context& ctx, const pipeline::Request& req,
                                              const pipeline::Response& resp, const ActiveGuardrail& g) {
  if (g.Slug != kCircuitBreakerSlug) {
    // The call reached the upstream: nothing of it will be rolled back.
    auto rules = parseRateLimitRules(g.Config.get());
    if (rules) {
      for (const rateLimitRule* r : Applicable(*rules, req.Upstream)) TakeWindow(CountedKey(req, g, r->counterStorageKey()));
    }
    return base::Ok();
  }
  auto rules = parseCircuitBreakerRules(g.Config.get());
  if (!rules) return base::Wrap(rules.error(), "stateful evaluator (circuit breaker) record outcome");
  auto applicable = Applicable(*rules, req.Upstream);
  if (applicable.empty()) return base::Ok();
  int64_t now = NowSeconds();
  std::vector<base::Error> errs;
  for (const circuitBreakerRule* r : applicable) {
    bool failed = resp.IsTransportError();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(resp.Duration).count();
    if (r->latencyThresholdMS > 0 && resp.Duration.count() > 0 && ms > r->latencyThresholdMS) failed = true;
    if (auto st = breaker_.Record(ctx, *r, now, failed); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  return base::Wrap(base::Join(errs), "stateful evaluator (circuit breaker) record outcome");
}

// ---- Circuit breaker ----------------------------------------------------------

circuitAdmission admitCircuit(const std::optional<circuitBreakerState>& current, const circuitBreakerRule& rule,
                              int64_t now) {
  circuitAdmission a;
  if (!current) {
    a.next = circuitBreakerState{};
    a.next.updatedAt = now;
    return a;
  }
  a.next = *current;
  a.next.updatedAt = now;
  const circuitBreakerState& s = *current;
  if (s.state == "open") {
    int64_t elapsed = now - s.openedAt;
    if (elapsed < rule.cooldownSeconds) {
      a.allowed = false;
      a.retryAfter = std::max<int64_t>(rule.cooldownSeconds - elapsed, 1);
      a.stateName = "open";
      return a;
    }
    a.next.state = "half_open";
    a.next.probeCount = 1;
    a.next.probeSuccess = 0;
    a.next.halfOpenedAt = now;
    return a;
  }
  if (s.state == "half_open") {
    int64_t ref = s.halfOpenedAt ? s.halfOpenedAt : s.updatedAt ? s.updatedAt : s.openedAt;
    if (ref > 0 && now - ref >= rule.cooldownSeconds) {
      a.next = circuitBreakerState{};
      a.next.state = "open";
      a.next.openedAt = now;
      a.next.updatedAt = now;
      a.allowed = false;
      a.retryAfter = rule.cooldownSeconds;
      a.stateName = "open";
      return a;
    }
    if (s.probeCount >= rule.halfOpenMaxProbes) {
      a.allowed = false;
      a.retryAfter = 1;
      a.stateName = "half_open";
      return a;
    }
    a.next.probeCount = s.probeCount + 1;
    return a;
  }
  return a;
}

circuitBreakerState recordCircuitOutcome(const std::optional<circuitBreakerState>& current,
                                         const circuitBreakerRule& rule, int64_t now, bool failed) {
  circuitBreakerState s = current ? *current : circuitBreakerState{};
  if (s.state.empty()) s.state = "closed";
  auto opened = [&] {
    circuitBreakerState o;
    o.state = "open";
    o.openedAt = now;
    o.updatedAt = now;
    return o;
  };
  if (s.state == "open") {
    s.updatedAt = now;
    return s;
  }
  if (s.state == "half_open") {
    if (failed) return opened();
    if (s.probeSuccess + 1 < rule.halfOpenMaxProbes) {
      s.probeSuccess += 1;
      s.updatedAt = now;
      return s;
    }
    circuitBreakerState closed;
    closed.updatedAt = now;
    return closed;
  }
  if (s.windowStart == 0 || now >= s.windowStart + rule.windowSeconds) {
    s.windowStart = now;
    s.requestCount = 0;
    s.failureCount = 0;
  }
  s.requestCount += 1;
  if (failed) s.failureCount += 1;
  s.updatedAt = now;
  if (s.requestCount >= rule.minimumRequests &&
      static_cast<double>(s.failureCount) / static_cast<double>(s.requestCount) >= rule.errorRateThreshold) {
    return opened();
  }
  return s;
}

std::string circuitBreakerBlockMessage(const circuitBreakerRule& rule, int64_t retry_after,
                                       const std::string& state_name) {
  if (state_name == "half_open") {
    return fmt::format("circuit breaker probing server {}: probe budget exhausted, retry after {}s",
                       base::Quote(rule.serverSlug), retry_after);
  }
  return fmt::format("circuit breaker open for server {}: upstream is degraded, retry after {}s",
                     base::Quote(rule.serverSlug), retry_after);
}

base::Result<Decision> circuitBreaker::Evaluate(const base::Context& ctx, const circuitBreakerRule& rule,
                                                int64_t now) {
  Decision allow;
  allow.Action = kActionAllow;
  std::string key = rule.counterStorageKey();
  auto loaded = store_->Load(ctx, key);
  if (!loaded) return loaded.error();
  if (!*loaded || (*loaded)->state == "closed") return allow;
  circuitAdmission verdict;
  auto st = store_->Step(ctx, key, [&](const std::optional<circuitBreakerState>& cur) {
    verdict = admitCircuit(cur, rule, now);  // a repeated attempt's verdict replaces the earlier one
    return verdict.next;
  });
  if (!st) return st.error();
  if (verdict.allowed) return allow;
  Decision d;
  d.Action = kActionBlock;
  d.Message = circuitBreakerBlockMessage(rule, verdict.retryAfter, verdict.stateName);
  d.RetryAfterSeconds = verdict.retryAfter;
  d.Matches.push_back({"circuit_breaker", "", "", "circuit_breaker"});
  return d;
}

base::Status circuitBreaker::Record(const base::Context& ctx, const circuitBreakerRule& rule, int64_t now,
                                    bool failed) {
  auto st = store_->Step(ctx, rule.counterStorageKey(), [&](const std::optional<circuitBreakerState>& cur) {
    return recordCircuitOutcome(cur, rule, now, failed);
  });
  if (!st) return st.error();
  return base::Ok();
}

base::Result<Decision> StatefulEvaluator::evaluateCircuitBreaker(const base::Context& ctx,
                                                                 const pipeline::Request& req,
                                                                 const ActiveGuardrail& g) {
  auto rules = parseCircuitBreakerRules(g.Config.get());
  if (!rules) return base::Wrap(rules.error(), "stateful evaluator (circuit breaker)");
  auto applicable = Applicable(*rules, req.Upstream);
  Decision allow;
  allow.Action = kActionAllow;
  if (applicable.empty()) return allow;
  int64_t now = NowSeconds();
  std::vector<Refusal> refusals;
  for (const circuitBreakerRule* r : applicable) {
    auto d = breaker_.Evaluate(ctx, *r, now);
    if (!d) return base::Wrap(d.error(), "stateful evaluator (circuit breaker)");
    if (d->Action != kActionAllow) refusals.push_back({EffectiveMode(r->mode, g), std::move(*d)});
  }
  auto chosen = Choose(refusals);
  if (!chosen) return allow;
  Decision d = std::move(chosen->decision);
  d.Action = kActionBlock;
  d.EnforcementMode = chosen->mode;
  return d;
}

std::shared_ptr<StatefulEvaluator> NewStatefulEvaluator(storage::sqlite::DB* counter_db) {
  return std::make_shared<StatefulEvaluator>(std::make_unique<sqlCounterStore>(counter_db),
                                             std::make_unique<sqlCircuitBreakerStore>(counter_db), nullptr);
}

std::shared_ptr<StatefulEvaluator> NewStatefulEvaluator(storage::sqlite::Store* store) {
  counterWrites writes = [store](const base::Context& ctx,
                                 const std::function<base::Status(storage::sqlite::Conn&)>& fn) {
    return store->RunCounterWrite(ctx, fn);
  };
  return std::make_shared<StatefulEvaluator>(std::make_unique<sqlCounterStore>(&store->CounterDB(), writes),
                                             std::make_unique<sqlCircuitBreakerStore>(&store->CounterDB(), writes),
                                             nullptr);
}

}  // namespace orvik::engine
