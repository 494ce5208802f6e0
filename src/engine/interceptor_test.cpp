/*
 * Tests drive the guardrail interceptor through its two hooks, BeforeRequest and AfterResponse.
 * Each test builds a fixed loader, an evaluator registry holding scripted or counting evaluators,
 * and a capturing recorder, all wired together by a fresh Harness. Request-phase tests check the
 * returned status, the recorded audit events, the possibly rewritten ToolParams and the metadata
 * lists. Response-phase tests either run BeforeRequest first so that it writes those lists, or
 * place a list in metadata by hand, and then call AfterResponse. Several evaluators spin on shared
 * atomics or on the context to force one parallel evaluation to finish before another. The last
 * tests call the registry, the action ordering and tenant scope helpers directly.
 */
#include "src/engine/interceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/json/json.h"
#include "lib/mcp/protocol.h"
#include "src/engine/engine_test_util.h"

namespace orvik::engine {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Every test that is not about cancellation runs with an uncancelled background context.
base::Context Bg() { return base::Context::Background(); }

// The fields are public so a test can set the loader's guardrails or error, register evaluators
// and fill skip before calling Make. Make hands skip to the constructor by value, so changing skip
// afterwards does not reach an interceptor already made.
struct Harness {
  std::shared_ptr<FixedLoader> loader = std::make_shared<FixedLoader>(std::vector<ActiveGuardrail>{});
  std::shared_ptr<EvaluatorRegistry> registry = std::make_shared<EvaluatorRegistry>();
  std::shared_ptr<CaptureRecorder> recorder = std::make_shared<CaptureRecorder>();
  std::set<std::string> skip;
  // The default of 4 workers keeps the pool small. The concurrency test passes 64, so the parallel
  // cap, not the pool size, is what limits it.
  std::shared_ptr<GuardrailInterceptor> Make(size_t workers = 4) {
    return std::make_shared<GuardrailInterceptor>(loader, registry, recorder, skip, workers);
  }
};

// MetaJSON is a metadata list as the trace record stores it (what the
// dashboard and the Hub sync read).
json::Value MetaJSON(const pipeline::Request& req, const char* key) {
  // An empty response is built from the request only to reach ToTraceRecord, which stores each
  // metadata entry as a string under the same key. A missing key, or text that does not parse,
  // yields a default json::Value.
  storage::TraceRecord tr = pipeline::NewResponse(req)->ToTraceRecord(req);
  auto it = tr.Metadata.find(key);
  if (it == tr.Metadata.end()) return json::Value();
  auto v = json::Parse(it->second);
  return v ? *v : json::Value();
}

// The returned pointer is never null. It points at the block error's decision, or at a static
// empty DecisionPtr when the error is not a GuardrailBlockError, so callers can dereference it
// first and test the DecisionPtr afterwards.
const DecisionPtr* FirstDecision(const base::Error& err) {
  static DecisionPtr none;
  const GuardrailBlockError* b = GuardrailBlockErrorOf(err);
  return b ? &b->Decision : &none;
}

// The priorities are checked as literals, so any change to the request or response ordering shows
// up here.
TEST(GuardrailInterceptor, NameAndPriorities) {
  Harness h;
  auto i = h.Make();
  EXPECT_EQ(i->Name(), "guardrail");
  EXPECT_EQ(i->Priority(), 25);
  EXPECT_EQ(i->ResponsePriority(), 101);
}

// With no guardrails nothing is evaluated. The params stay byte for byte as sent, no metadata key
// is set, and the response phase records no event.
TEST(GuardrailInterceptor, NoGuardrailsLeavesTheCallUntouched) {
  Harness h;
  auto i = h.Make();
  auto req = ToolCall("files", "read", R"({"path":"/tmp/x"})");
  std::string before = req->ToolParams;
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  EXPECT_EQ(req->ToolParams, before);
  EXPECT_TRUE(req->Metadata.empty());
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess(R"({"content":[]})");
  EXPECT_TRUE(i->AfterResponse(Bg(), *req, *resp));
  EXPECT_THAT(h.recorder->Events(), IsEmpty());
}

// The loader's error is wrapped with the "loading guardrails: " prefix. The call is refused before
// any guardrail runs, which is why no event exists.
TEST(GuardrailInterceptor, LoaderFailureRefusesTheCall) {
  Harness h;
  h.loader->error_ = base::New("list guardrail configs: disk I/O error");
  auto st = h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "loading guardrails: list guardrail configs: disk I/O error");
  EXPECT_THAT(h.recorder->Events(), IsEmpty());
}

// One guardrail under a mode, an evaluator answer, and what comes of it.
TEST(GuardrailInterceptor, RequestPhaseDecisionsByMode) {
  // When answer is null, no evaluator is registered at all. The "missing" evaluator type then hits
  // the unregistered path, and skip adds "missing" to the interceptor's skip set.
  struct Case {
    const char* name;
    std::string mode;
    std::string evaluator_type;  // "opa" registered, "missing" not
    std::function<base::Result<Decision>()> answer;
    bool skip = false;
    // expectations
    bool blocked;
    std::string action;  // recorded event action; "" for no event
    std::string outcome_cause;
    std::string message_has;
  };
  // The value in blockWithValue occurs in the request text, so redact mode can replace it.
  // blockNoValue has a match with an empty value and blockNoMatch has no match, so under redact
  // both become block.
  auto blockWithValue = [] { return Answer("block", {{"tool_params.q", "", "secret-value", "configured_pattern"}}); };
  auto blockNoValue = [] { return Answer("block", {{"rate_limit", "", "", "rate_limit"}}); };
  auto blockNoMatch = [] { return Answer("block", {}, "policy \"x\" violated"); };
  // A value the request does not hold as sent (found in a decoded form, or
  // in a member name) cannot be redacted.
  auto blockElsewhere = [] { return Answer("block", {{"tool_params.q", "", "secret%2dvalue", "configured_pattern"}}); };
  // The columns are name, mode, evaluator type, answer, skip, blocked, action, cause and message
  // substring. Worked example: "log" maps through ActionForMode to "monitor", so a block answer
  // under log passes with one monitor event. The unknown mode "deny" and the empty mode both map
  // to block.
  const Case cases[] = {
      {"block answers block", "block", "opa", blockWithValue, false, true, "block", "guardrail_match", ""},
      {"alert turns block into alert", "alert", "opa", blockWithValue, false, false, "alert", "", ""},
      {"monitor", "monitor", "opa", blockWithValue, false, false, "monitor", "", ""},
      {"log reads as monitor", "log", "opa", blockWithValue, false, false, "monitor", "", ""},
      {"unknown mode blocks", "deny", "opa", blockWithValue, false, true, "block", "guardrail_match", ""},
      {"empty mode blocks", "", "opa", blockWithValue, false, true, "block", "guardrail_match", ""},
      {"redact with a value redacts", "redact", "opa", blockWithValue, false, false, "redact", "", ""},
      {"redact without a value blocks", "redact", "opa", blockNoValue, false, true, "block", "guardrail_match", ""},
      {"redact without a match blocks", "redact", "opa", blockNoMatch, false, true, "block", "guardrail_match",
       "violated"},
      {"redact of a value the request lacks blocks", "redact", "opa", blockElsewhere, false, true, "block",
       "guardrail_match", ""},
      {"allow stays allow", "block", "opa", [] { return Answer("allow"); }, false, false, "allow", "", ""},
      {"monitor answer under block mode blocks", "block", "opa", [] { return Answer("monitor"); }, false, true,
       "block", "guardrail_match", ""},
      {"evaluator error blocks under monitor", "monitor", "opa",
       []() -> base::Result<Decision> { return base::New("store busy"); }, false, true, "block",
       "evaluation_unavailable", "evaluation error: store busy"},
      {"evaluator fault blocks under alert", "alert", "opa",
       []() -> base::Result<Decision> { throw std::runtime_error("boom"); }, false, true, "block",
       "evaluation_unavailable", "evaluator panicked: boom"},
      {"missing evaluator blocks under monitor", "monitor", "missing", nullptr, false, true, "block",
       "evaluation_unavailable", "no evaluator registered for type \"missing\""},
      {"missing evaluator skipped when listed", "monitor", "missing", nullptr, true, false, "", "", ""},
  };
  // Each row builds its own Harness, so registry, loader and recorder state never carry over
  // between rows. The scripted lambda captures c by reference, and cases outlives the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.answer) {
      h.registry->Register(std::make_shared<Scripted>(
          "opa", [&](const base::Context&, const pipeline::Request&, const ActiveGuardrail&) { return c.answer(); }));
    }
    if (c.skip) h.skip.insert("missing");
    h.loader->guards_ = {Guard("g1", c.mode, c.evaluator_type)};
    // The upstream is "files" and the tool is "read"; the event fields below expect these. The
    // request text holds "secret-value" as sent, which is what a redaction can replace.
    auto req = ToolCall("files", "read", R"({"q":"has secret-value inside"})");
    auto st = h.Make()->BeforeRequest(Bg(), *req);
    // A refused call returns an error status, so !st is true exactly when the call was blocked.
    EXPECT_EQ(!st, c.blocked);
    auto events = h.recorder->Events();
    if (c.action.empty()) {
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Action, c.action);
    EXPECT_EQ(events[0].GuardrailSlug, "g1");
    EXPECT_EQ(events[0].ToolName, "read");
    EXPECT_EQ(events[0].Upstream, "files");
    // The request context holds only the method, tool name and upstream, never the params.
    EXPECT_EQ(events[0].RequestContext, R"({"method":"tools/call","tool_name":"read","upstream":"files"})");
    if (!st) {
      // The decision keeps the guardrail's configured mode even when its action came from that
      // mode. An empty message_has matches any message.
      const DecisionPtr& d = *FirstDecision(st.error());
      ASSERT_TRUE(d);
      EXPECT_EQ(d->Cause, c.outcome_cause);
      EXPECT_EQ(d->Phase, "request");
      EXPECT_EQ(d->EnforcementMode, c.mode);
      EXPECT_THAT(d->Message, HasSubstr(c.message_has));
    }
    // A redaction rewrites both ToolParams and the copy traces read. Every other outcome, block
    // included, leaves the params exactly as sent.
    if (c.action == "redact") {
      EXPECT_EQ(req->ToolParams, R"({"q":"has [REDACTED] inside"})");
      EXPECT_EQ(req->ObservabilityToolParams(), R"({"q":"has [REDACTED] inside"})");
    } else {
      EXPECT_EQ(req->ToolParams, R"({"q":"has secret-value inside"})");
    }
  }
}

// Every evaluator answer here has ScannedPartial set. Under block, redact and an unknown mode,
// even an allow answer refuses the call as an incomplete scan. Under alert, monitor and log, the
// row's expected action stands and the call passes.
TEST(GuardrailInterceptor, PartialRequestScans) {
  struct Case {
    std::string mode;
    std::string answer;
    bool blocked;
    std::string action;
  };
  const Case cases[] = {
      {"block", "allow", true, "block"},   {"redact", "allow", true, "block"}, {"deny", "allow", true, "block"},
      {"alert", "allow", false, "allow"},  {"monitor", "block", false, "monitor"},
      {"log", "block", false, "monitor"},  {"alert", "block", false, "alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.answer);
    Harness h;
    h.registry->Register(std::make_shared<Scripted>("opa", [&](auto&&...) {
      // Every answer carries a match, yet a blocked decision has no Matches. The incomplete-scan
      // decision therefore replaces the evaluator's decision rather than amending it.
      Decision d = Answer(c.answer, {{"content", "", "x", "email_address"}});
      d.ScannedPartial = true;
      return base::Result<Decision>(d);
    }));
    h.loader->guards_ = {Guard("pii", c.mode)};
    auto st = h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}"));
    EXPECT_EQ(!st, c.blocked);
    auto events = h.recorder->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Action, c.action);
    if (c.blocked) {
      const DecisionPtr& d = *FirstDecision(st.error());
      EXPECT_EQ(d->Cause, "request_scan_incomplete");
      // This is the text of kDefaultRequestScanIncompleteReason.
      EXPECT_EQ(d->Message, "request content scan incomplete: scan budget exceeded");
      EXPECT_TRUE(d->Matches.empty());
    }
  }
}

// The stateful evaluator sets EnforcementMode "monitor" itself while the guardrail is configured
// as "block". The event shows monitor as both action and mode, so a mode set on the decision is
// kept.
TEST(GuardrailInterceptor, StatefulRuleKeepsItsOwnMode) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("stateful", [](auto&&...) {
    Decision d = Answer("block", {{"rate_limit", "", "", "rate_limit"}});
    d.EnforcementMode = "monitor";
    return base::Result<Decision>(d);
  }));
  h.loader->guards_ = {Guard("rate-limiting", "block", "stateful")};
  EXPECT_TRUE(h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  auto events = h.recorder->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "monitor");
  EXPECT_EQ(events[0].EnforcementMode, "monitor");
}

// slow-block comes first in the list but cannot return until the evaluation context is cancelled.
// That cancellation follows the fast-block block, so fast-block must be the decision reported.
TEST(GuardrailInterceptor, EveryDecisionIsRecordedAndTheFirstBlockReported) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](const base::Context& ctx, const pipeline::Request&,
                                                            const ActiveGuardrail& g) {
    // The slow one finishes only once another block has cancelled the rest.
    if (g.Slug == "slow-block") {
      while (!ctx.Done()) std::this_thread::yield();
    }
    // Any slug containing "block" answers block with a match; every other slug answers allow.
    if (g.Slug.find("block") != std::string::npos) return base::Result<Decision>(Answer("block", {{"f", "", "v", "p"}}));
    return base::Result<Decision>(Answer("allow"));
  }));
  h.loader->guards_ = {Guard("slow-block", "block"), Guard("allow-1", "block"), Guard("fast-block", "block"),
                       Guard("allow-2", "block")};
  auto st = h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}"));
  ASSERT_FALSE(st);
  EXPECT_EQ((*FirstDecision(st.error()))->Slug, "fast-block");
}

// An allow with no matches is still recorded once per guardrail. Its Matches is the "null" that
// matchesJSON gives without matches, its details carry an empty message, and no redact decisions
// are stored.
TEST(GuardrailInterceptor, ThreeAllowsGiveThreeEvents) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  h.loader->guards_ = {Guard("a", "block"), Guard("b", "alert"), Guard("c", "monitor")};
  auto req = ToolCall("a", "b", "{}");
  ASSERT_TRUE(h.Make()->BeforeRequest(Bg(), *req));
  auto events = h.recorder->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Action, "allow");
    EXPECT_EQ(e.Matches, "null");
    EXPECT_EQ(e.TriggerDetails, R"({"message":""})");
  }
  EXPECT_EQ(req->Metadata.count(kMetaRedactDecisions), 0u);
}

// Counting counts its evaluations and collects the slugs it rolls back. The opa evaluator waits
// until both stateful guardrails were evaluated, so the block lands after their counters moved.
// Both are rolled back, the monitor-mode one included.
TEST(GuardrailInterceptor, BlockRollsBackTheOthersCounting) {
  Harness h;
  auto counting = std::make_shared<Counting>("stateful", [](const base::Context&, const pipeline::Request&,
                                                            const ActiveGuardrail& g) {
    if (g.Slug == "limit-exceeded") {
      return base::Result<Decision>(Answer("block", {{"rate_limit", "", "", "rate_limit"}}));
    }
    return base::Result<Decision>(Answer("allow"));
  });
  h.registry->Register(counting);
  h.registry->Register(std::make_shared<Scripted>("opa", [&](auto&&...) {
    // Wait for the stateful guardrails, so the block is not seen first.
    while (counting->calls < 2) std::this_thread::yield();
    return base::Result<Decision>(Answer("block", {{"f", "", "v", "p"}}));
  }));
  h.loader->guards_ = {Guard("limit-ok", "block", "stateful"), Guard("limit-monitor", "monitor", "stateful"),
                       Guard("policy", "block")};
  EXPECT_FALSE(h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_THAT(counting->rolled_back, UnorderedElementsAre("limit-ok", "limit-monitor"));

  // The guardrail that blocked is not rolled back.
  Harness h2;
  h2.registry->Register(counting);
  counting->rolled_back.clear();
  h2.loader->guards_ = {Guard("limit-exceeded", "block", "stateful")};
  EXPECT_FALSE(h2.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_THAT(counting->rolled_back, IsEmpty());
}

// Here the only block comes from pii's incomplete scan under block mode. The call is refused, but
// the stateful guardrail's evaluation is not rolled back.
TEST(GuardrailInterceptor, BlockFromAPartialScanAloneRollsNothingBack) {
  Harness h;
  auto counting = std::make_shared<Counting>("stateful", [](auto&&...) { return base::Result<Decision>(Answer("allow")); });
  h.registry->Register(counting);
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) {
    Decision d = Answer("allow");
    d.ScannedPartial = true;
    return base::Result<Decision>(d);
  }));
  h.loader->guards_ = {Guard("limit", "block", "stateful"), Guard("pii", "block")};
  EXPECT_FALSE(h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_THAT(counting->rolled_back, IsEmpty());
}

// Every rollback returns an error, yet both stateful guardrails are still rolled back. One failed
// rollback does not end the loop, and the call is still refused.
TEST(GuardrailInterceptor, RollbackFailureDoesNotStopTheOthers) {
  Harness h;
  auto counting = std::make_shared<Counting>("stateful", [](auto&&...) { return base::Result<Decision>(Answer("allow")); });
  counting->rollback_error = base::New("database is locked");
  h.registry->Register(counting);
  h.registry->Register(std::make_shared<Scripted>("opa", [&](auto&&...) {
    while (counting->calls < 2) std::this_thread::yield();
    return base::Result<Decision>(Answer("block", {{"f", "", "v", "p"}}));
  }));
  h.loader->guards_ = {Guard("a", "block", "stateful"), Guard("b", "block", "stateful"), Guard("p", "block")};
  EXPECT_FALSE(h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_EQ(counting->rolled_back.size(), 2u);
}

// Each evaluation raises in_flight and lifts peak to the highest count seen, and the 5 ms sleep
// keeps evaluations overlapping. With 64 workers the pool alone could run all 60 at once, so a
// peak of at most 50 shows the kMaxParallelEvaluations cap at work.
TEST(GuardrailInterceptor, SixtyGuardrailsNeverMoreThanFiftyAtOnce) {
  Harness h;
  std::atomic<int> in_flight{0}, peak{0}, done{0};
  h.registry->Register(std::make_shared<Scripted>("opa", [&](auto&&...) {
    int now = ++in_flight;
    int p = peak.load();
    // When compare_exchange_weak fails it reloads p. The loop therefore ends once peak already
    // holds at least now, or once the store succeeds.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    ++done;
    return base::Result<Decision>(Answer("allow"));
  }));
  for (int i = 0; i < 60; ++i) h.loader->guards_.push_back(Guard("g" + std::to_string(i), "block"));
  ASSERT_TRUE(h.Make(/*workers=*/64)->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_EQ(done.load(), 60);
  EXPECT_LE(peak.load(), 50);
  EXPECT_EQ(h.recorder->Events().size(), 60u);
}

// The context is cancelled before the call, and each evaluator returns ctx.Err(). The status must
// be the cancellation error itself, not a GuardrailBlockError raised because evaluation failed.
TEST(GuardrailInterceptor, CancelledCallEndsWithTheCancellationError) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](const base::Context& ctx, auto&&...) -> base::Result<Decision> {
    if (auto e = ctx.Err()) return *e;
    return Answer("allow");
  }));
  h.loader->guards_ = {Guard("a", "block"), Guard("b", "block")};
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto st = h.Make()->BeforeRequest(ctx, *ToolCall("a", "b", "{}"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  EXPECT_EQ(GuardrailBlockErrorOf(st.error()), nullptr);
}

// The recorder returns an error but still captures both events. The call is still allowed, so a
// failed write changes neither the decision nor the count of events.
TEST(GuardrailInterceptor, RecordingFailureDoesNotChangeTheOutcome) {
  Harness h;
  h.recorder->error = base::New("disk full");
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  h.loader->guards_ = {Guard("a", "block"), Guard("b", "block")};
  EXPECT_TRUE(h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", "{}")));
  EXPECT_EQ(h.recorder->Events().size(), 2u);
}

// Rows: a secret_pattern value is masked even under block. A path_traversal value under block is
// shown in clear. An email under redact is masked because it was redacted. The same email under
// alert is shown in clear because nothing was redacted.
TEST(GuardrailInterceptor, MatchesInEventsMaskSecretsAndRedactedValues) {
  struct Case {
    std::string mode, pattern, want_value;
  };
  const Case cases[] = {
      {"block", "secret_pattern", "[REDACTED]"},
      {"block", "path_traversal", "../etc/passwd"},
      {"redact", "email_address", "[REDACTED]"},
      {"alert", "email_address", "../etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.pattern);
    Harness h;
    h.registry->Register(std::make_shared<Scripted>("opa", [&](auto&&...) {
      return base::Result<Decision>(Answer("block", {{"tool_params.path", "", "../etc/passwd", c.pattern}}));
    }));
    h.loader->guards_ = {Guard("g", c.mode)};
    (void)h.Make()->BeforeRequest(Bg(), *ToolCall("a", "b", R"({"path":"../etc/passwd"})"));
    auto events = h.recorder->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Matches, R"([{"Field":"tool_params.path","Phase":"request","Value":")" + c.want_value +
                                     R"(","Pattern":")" + c.pattern + R"("}])");
  }
}

// pii_seen makes the authz block wait until the pii evaluation has returned its redact answer. The
// call is refused, yet ToolParams are already redacted and the redact decisions are stored with
// the value masked in their JSON form.
TEST(GuardrailInterceptor, RedactAndBlockTogether) {
  Harness h;
  std::atomic<bool> pii_seen{false};
  h.registry->Register(std::make_shared<Scripted>("opa", [&](const base::Context&, const pipeline::Request&,
                                                             const ActiveGuardrail& g) {
    if (g.Slug == "pii") {
      pii_seen = true;
      return base::Result<Decision>(Answer("block", {{"content", "", "a@b.io", "email_address"}}));
    }
    // The block comes after the redaction was decided, not before it could be.
    while (!pii_seen) std::this_thread::yield();
    return base::Result<Decision>(Answer("block", {{"tool_name", "", "rm", "destructive_tool"}}));
  }));
  h.loader->guards_ = {Guard("pii", "redact"), Guard("authz", "block")};
  auto req = ToolCall("a", "rm", R"({"to":"a@b.io"})");
  auto st = h.Make()->BeforeRequest(Bg(), *req);
  ASSERT_FALSE(st);
  EXPECT_EQ(req->ToolParams, R"({"to":"[REDACTED]"})");
  ASSERT_EQ(req->Metadata.count(kMetaRedactDecisions), 1u);
  const json::Value meta = MetaJSON(*req, kMetaRedactDecisions);
  ASSERT_TRUE(meta.IsArray());
  EXPECT_EQ(json::Write(meta[0].At("Matches")),
            R"([{"Field":"content","Phase":"request","Value":"[REDACTED]","Pattern":"email_address"}])");
}

TEST(GuardrailInterceptor, MetadataListsForTheResponsePhase) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  h.registry->Register(std::make_shared<Counting>("stateful", [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  h.registry->Register(std::make_shared<Scripted>("content_flow", [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  // Only a boolean true counts as scan_responses; the string "true" does not. The content_flow
  // guardrail joins the response list without the flag, and the stateful guardrail goes to the
  // outcome list. Both lists keep the loader's order.
  h.loader->guards_ = {Guard("scan-true", "block", "opa", {{"scan_responses", true}}),
                       Guard("scan-text", "block", "opa", {{"scan_responses", "true"}}),
                       Guard("flow", "block", "content_flow"), Guard("limit", "block", "stateful")};
  auto req = ToolCall("a", "b", "{}");
  ASSERT_TRUE(h.Make()->BeforeRequest(Bg(), *req));
  // The slugs are read from the JSON form in the trace record, so GuardrailsMeta::ToJSON is
  // exercised as well.
  auto slugs = [&](const char* key) {
    std::vector<std::string> out;
    const json::Value v = MetaJSON(*req, key);
    for (size_t i = 0; i < v.size(); ++i) out.push_back(v[i].GetString("Slug"));
    return out;
  };
  EXPECT_THAT(slugs(kMetaResponseGuardrails), ElementsAre("scan-true", "flow"));
  EXPECT_THAT(slugs(kMetaOutcomeGuardrails), ElementsAre("limit"));
  EXPECT_EQ(req->Metadata.count(kMetaRedactDecisions), 0u);
}

// ---- Response phase ----------------------------------------------------------

struct ResponseCase {
  const char* name;
  std::string mode;
  std::string evaluator;  // "resp" (ResponseEvaluator), "plain" (not one), "missing"
  std::function<base::Result<Decision>()> answer;
  bool blocked;
  std::string event_action;  // "" for no event
  std::string cause;
};

// Unlike the request phase, an unregistered evaluator, or one lacking the response contract, under
// monitor or alert yields an event with that mode's action and cause evaluation_unavailable, and
// the call passes. Under block or redact these cases fail closed. An incomplete scan blocks even
// under monitor here.
TEST(GuardrailInterceptor, ResponsePhaseDecisionsByMode) {
  auto blockContent = [] { return base::Result<Decision>(Answer("block", {{"content", "", "a@b.io", "email_address"}})); };
  auto partialAllow = [] {
    Decision d = Answer("allow");
    d.ScannedPartial = true;
    return base::Result<Decision>(d);
  };
  auto failing = []() -> base::Result<Decision> { return base::New("bad JSON"); };
  const ResponseCase cases[] = {
      {"allow writes nothing", "block", "resp", [] { return base::Result<Decision>(Answer("allow")); }, false, "", ""},
      {"block under monitor is a monitor event", "monitor", "resp", blockContent, false, "monitor", ""},
      {"block under block blocks", "block", "resp", blockContent, true, "block", "guardrail_match"},
      {"block under redact redacts", "redact", "resp", blockContent, false, "redact", ""},
      {"partial allow blocks even under monitor", "monitor", "resp", partialAllow, true, "block",
       "response_scan_incomplete"},
      {"missing evaluator under monitor", "monitor", "missing", nullptr, false, "monitor", "evaluation_unavailable"},
      {"missing evaluator under alert", "alert", "missing", nullptr, false, "alert", "evaluation_unavailable"},
      {"missing evaluator under block", "block", "missing", nullptr, true, "block", "evaluation_unavailable"},
      {"missing evaluator under redact fails closed", "redact", "missing", nullptr, true, "block",
       "evaluation_unavailable"},
      {"no response contract under monitor", "monitor", "plain", nullptr, false, "monitor", "evaluation_unavailable"},
      {"response error under block", "block", "resp", failing, true, "block", "evaluation_unavailable"},
      {"response error under redact fails closed", "redact", "resp", failing, true, "block",
       "evaluation_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto allow = [](auto&&...) { return base::Result<Decision>(Answer("allow")); };
    if (c.evaluator == "resp") {
      // ScriptedResponse takes a request answer and a response answer. Only the response answer
      // matters here, because BeforeRequest is never called.
      h.registry->Register(std::make_shared<ScriptedResponse>("opa", allow, [&](auto&&...) { return c.answer(); }));
    } else if (c.evaluator == "plain") {
      h.registry->Register(std::make_shared<Scripted>("opa", allow));
    }
    // The request phase of a response guardrail whose evaluator is missing
    // would block already, so the metadata is written by hand here.
    ActiveGuardrail g = Guard("scan", c.mode, "opa", {{"scan_responses", true}});
    auto req = ToolCall("mail", "read", "{}");
    // The list is stored as a shared_ptr<const MetadataJSON> holding GuardrailsMeta, the same form
    // BeforeRequest writes under this key.
    req->Metadata[kMetaResponseGuardrails] = std::shared_ptr<const pipeline::MetadataJSON>(
        std::make_shared<GuardrailsMeta>(GuardrailList{std::make_shared<const ActiveGuardrail>(g)}));
    auto resp = pipeline::NewResponse(*req);
    resp->SetSuccess(R"({"content":[{"type":"text","text":"write to a@b.io"}]})");
    auto st = h.Make()->AfterResponse(Bg(), *req, *resp);
    EXPECT_EQ(!st, c.blocked);
    auto events = h.recorder->Events();
    if (c.event_action.empty()) {
      EXPECT_THAT(events, IsEmpty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Action, c.event_action);
    if (!st) {
      const DecisionPtr& d = *FirstDecision(st.error());
      EXPECT_EQ(d->Cause, c.cause);
      EXPECT_EQ(d->Phase, "response");
      // A blocked response's error message carries the phase as JSON.
      EXPECT_THAT(st.error().message(), HasSubstr(R"("phase":"response")"));
    }
    if (c.event_action == "redact") {
      // In the redacted text "text" now comes before "type", so the result is re-encoded rather
      // than edited in place.
      EXPECT_EQ(resp->RawResponse, R"({"content":[{"text":"write to [REDACTED]","type":"text"}]})");
    }
  }
}

// Both response guardrails block. The first in loader order is reported, and both blocks are
// recorded, in that order, after the two request-phase allows.
TEST(GuardrailInterceptor, TwoResponseBlocksReportTheFirstAndRecordBoth) {
  Harness h;
  h.registry->Register(std::make_shared<ScriptedResponse>(
      "opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); },
      [](const base::Context&, const pipeline::Request&, const pipeline::Response&, const ActiveGuardrail&) {
        return base::Result<Decision>(Answer("block", {{"content", "", "x", "iban"}}));
      }));
  h.loader->guards_ = {Guard("first", "block", "opa", {{"scan_responses", true}}),
                       Guard("second", "block", "opa", {{"scan_responses", true}})};
  auto i = h.Make();
  auto req = ToolCall("a", "b", "{}");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess(R"({"content":[]})");
  auto st = i->AfterResponse(Bg(), *req, *resp);
  ASSERT_FALSE(st);
  EXPECT_EQ((*FirstDecision(st.error()))->Slug, "first");
  auto events = h.recorder->Events();
  ASSERT_EQ(events.size(), 4u);  // two allows in the request phase, two blocks after
  EXPECT_EQ(events[2].GuardrailSlug, "first");
  EXPECT_EQ(events[3].GuardrailSlug, "second");
}

// The upstream call failed, yet the stateful guardrail in the outcome list still learns of it as
// "failed", and the response phase returns OK.
TEST(GuardrailInterceptor, OutcomesAreRecordedForFailedCalls) {
  Harness h;
  auto counting = std::make_shared<Counting>("stateful", [](auto&&...) { return base::Result<Decision>(Answer("allow")); });
  h.registry->Register(counting);
  h.loader->guards_ = {Guard("circuit-breaker", "block", "stateful")};
  auto i = h.Make();
  auto req = ToolCall("a", "b", "{}");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  auto resp = pipeline::NewResponse(*req);
  resp->SetError(base::New("connection reset"));
  EXPECT_TRUE(i->AfterResponse(Bg(), *req, *resp));
  EXPECT_THAT(counting->outcomes, ElementsAre("circuit-breaker:failed"));
}

// The 20-digit id must come back verbatim after the request is rewritten. The email must vanish
// from both the raw and the typed result, through the redact decisions the request phase stored.
TEST(GuardrailInterceptor, RequestRedactionAlsoCleansTheResult) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) {
    return base::Result<Decision>(Answer("block", {{"content", "", "jane@example.com", "email_address"}}));
  }));
  h.loader->guards_ = {Guard("pii-detection", "redact")};
  auto i = h.Make();
  auto req = ToolCall("crm", "lookup", R"({"email":"jane@example.com","id":12345678901234567890})");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  EXPECT_EQ(req->ToolParams, R"({"email":"[REDACTED]","id":12345678901234567890})");
  // A typed result is attached next to the raw text, so both forms of the result must be redacted
  // alike.
  auto typed = std::make_shared<mcp::CallToolResult>();
  typed->content.push_back(mcp::Content::Text("Jane <jane@example.com>"));
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess(json::Write(mcp::Encode(*typed)));
  resp->ToolResult = typed;
  ASSERT_TRUE(i->AfterResponse(Bg(), *req, *resp));
  EXPECT_EQ(resp->RawResponse.find("jane@example.com"), std::string::npos) << resp->RawResponse;
  ASSERT_EQ(typed->content.size(), 1u);
  EXPECT_EQ(typed->content[0].text(), "Jane <[REDACTED]>");
  // What traces read is the redacted form as well.
  EXPECT_EQ(resp->ObservabilityRawResponse().find("jane@example.com"), std::string::npos);
}

// What the trace interceptor stores for a redacted call: the request, the
// result and the engine's metadata, none with the redacted value in clear.
TEST(GuardrailInterceptor, TraceRecordOfARedactedCallKeepsNoClearValue) {
  Harness h;
  const std::string email = "jane@example.com";
  h.registry->Register(std::make_shared<ScriptedResponse>(
      "opa",
      [&](auto&&...) { return base::Result<Decision>(Answer("block", {{"content", "", email, "email_address"}})); },
      [&](auto&&...) {
        return base::Result<Decision>(Answer("block", {{"content", "", "bob@example.org", "email_address"}}));
      }));
  h.loader->guards_ = {Guard("pii-detection", "redact", "opa", {{"scan_responses", true}})};
  auto i = h.Make();
  auto req = ToolCall("crm", "lookup", R"({"email":")" + email + R"(","n":1})");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess(R"({"content":[{"type":"text","text":")" + email + R"( and bob@example.org"}]})");
  ASSERT_TRUE(i->AfterResponse(Bg(), *req, *resp));
  storage::TraceRecord tr = resp->ToTraceRecord(*req);
  // Both values are searched for in the request, the result and every metadata string. No event's
  // Matches may contain "@example" at all.
  for (const std::string& secret : {email, std::string("bob@example.org")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(tr.Request.find(secret), std::string::npos) << tr.Request;
    EXPECT_EQ(tr.Response.find(secret), std::string::npos) << tr.Response;
    for (const auto& [k, v] : tr.Metadata) EXPECT_EQ(v.find(secret), std::string::npos) << k << "=" << v;
  }
  EXPECT_NE(tr.Metadata.count(kMetaRedactDecisions), 0u);
  for (const auto& ev : h.recorder->Events()) EXPECT_EQ(ev.Matches.find("@example"), std::string::npos);
}

// The raw result is not JSON while a typed result is present, so the redaction cannot be applied
// to both in step. The call blocks under the redacting guardrail, and the typed result is cleared.
TEST(GuardrailInterceptor, ResponseRedactionThatCannotSyncBlocks) {
  Harness h;
  h.registry->Register(std::make_shared<Scripted>("opa", [](auto&&...) {
    return base::Result<Decision>(Answer("block", {{"content", "", "secret", "email_address"}}));
  }));
  h.loader->guards_ = {Guard("pii-detection", "redact")};
  auto i = h.Make();
  auto req = ToolCall("a", "b", R"({"q":"secret"})");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  auto typed = std::make_shared<mcp::CallToolResult>();
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess("not json with secret");
  resp->ToolResult = typed;
  auto st = i->AfterResponse(Bg(), *req, *resp);
  ASSERT_FALSE(st);
  EXPECT_EQ((*FirstDecision(st.error()))->Slug, "pii-detection");
  EXPECT_FALSE(resp->ToolResult.has_value()) << "the unredacted typed result is dropped";
}

// A response guardrail is active, and the context is cancelled before AfterResponse. The status
// must be the cancellation error, so the result never passes unscanned.
TEST(GuardrailInterceptor, CancelledResponsePhaseDoesNotPassAnUnscannedResult) {
  Harness h;
  h.registry->Register(std::make_shared<ScriptedResponse>(
      "opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); },
      [](auto&&...) { return base::Result<Decision>(Answer("allow")); }));
  h.loader->guards_ = {Guard("scan", "block", "opa", {{"scan_responses", true}})};
  auto i = h.Make();
  auto req = ToolCall("a", "b", "{}");
  ASSERT_TRUE(i->BeforeRequest(Bg(), *req));
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto resp = pipeline::NewResponse(*req);
  resp->SetSuccess("{}");
  auto st = i->AfterResponse(ctx, *req, *resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
}

TEST(EvaluatorRegistry, RegisterGetEvaluateClose) {
  auto first = std::make_shared<Scripted>("opa", [](auto&&...) { return base::Result<Decision>(Answer("allow")); });
  auto second = std::make_shared<Scripted>("opa", [](auto&&...) { return base::Result<Decision>(Answer("block")); });
  auto other = std::make_shared<Scripted>("stateful", [](auto&&...) { return base::Result<Decision>(Answer("allow")); });
  first->close_error = base::New("first failed");
  other->close_error = base::New("other failed");
  // Registering a second evaluator under "opa" replaces the first. Get returns the later one, and
  // a type with no evaluator yields nullptr.
  auto r = NewEvaluatorRegistry({first, second, other});
  EXPECT_EQ(r->Get("opa"), second);
  EXPECT_EQ(r->Get("content_flow"), nullptr);
  auto d = r->Evaluate(Bg(), *ToolCall("a", "b", "{}"), Guard("x", "block"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "block");
  auto missing = r->Evaluate(Bg(), *ToolCall("a", "b", "{}"), Guard("x", "block", "content_flow"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no evaluator registered for type \"content_flow\"");

  // Close goes on past the first failure and closes every registered evaluator. The errors come
  // back with the "closing evaluator" prefix, and the replaced evaluator is never closed.
  second->close_error = base::New("second failed");
  auto st = r->Close();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("closing evaluator \""));
  EXPECT_EQ(second->closed.load(), 1);
  EXPECT_EQ(other->closed.load(), 1);
  EXPECT_EQ(first->closed.load(), 0) << "replaced, so not registered";
}

// block is stricter than redact, equal actions are not stricter than each other, and the unknown
// "deny" is not stricter than allow. ActionForMode ignores case and maps the empty mode to block.
TEST(Action, StricterAndModes) {
  EXPECT_TRUE(Stricter("block", "redact"));
  EXPECT_FALSE(Stricter("alert", "alert"));
  EXPECT_FALSE(Stricter("deny", "allow"));
  EXPECT_EQ(ActionForMode("log"), "monitor");
  EXPECT_EQ(ActionForMode(""), "block");
  EXPECT_EQ(ActionForMode("Block"), "block");
}

TEST(TenantScope, EmptyWithoutTenant) {
  auto s = tenantScope(Bg());
  EXPECT_EQ(s.OrganizationID + s.WorkspaceID + s.GatewayID, "");
  // Only the first three tenant fields, organization, workspace and gateway, are read back through
  // tenantScope.
  auto ctx = pipeline::ContextWithTenant(Bg(), {"org", "ws", "gw", "p", "u"});
  auto t = tenantScope(ctx);
  EXPECT_EQ(t.OrganizationID, "org");
  EXPECT_EQ(t.WorkspaceID, "ws");
  EXPECT_EQ(t.GatewayID, "gw");
}

}  // namespace
}  // namespace orvik::engine
