// The decision recorder and the interceptor over a real store: what lands in
// the audit table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/governance.h"
#include "src/engine/interceptor.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::engine {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::QueryInt;
using storage::sqlite::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

struct Fixture {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<observability::EventRecorder> events;
  Fixture() {
    store = std::shared_ptr<storage::sqlite::Store>(OpenStore(dir.File("orvik.db")).release());
    events = std::make_shared<observability::EventRecorder>(store);
  }
  std::vector<storage::AuditEvent> Audit() {
    storage::AuditQueryOpts q;
    q.Limit = 100;
    auto r = store->QueryAudit(Bg(), q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<storage::AuditEvent>{};
  }
};

TEST(AuditRecorder, SeverityAndOutcomePerAction) {
  struct Case {
    std::string action, severity, outcome;
  };
  const Case cases[] = {{"block", "error", "deny"},     {"redact", "info", "redact"}, {"alert", "warning", "alert"},
                        {"monitor", "info", "monitor"}, {"allow", "info", "allow"},   {"", "info", "allow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Fixture f;
    auto rec = newAuditRecorder(f.events);
    GuardrailEvent ev;
    ev.GuardrailID = "gid";
    ev.GuardrailSlug = "pii-detection";
    ev.GuardrailType = "builtin";
    ev.Action = c.action;
    ev.EnforcementMode = "redact";
    ev.ToolName = "read_file";
    ev.Upstream = "files";
    ev.TriggerDetails = R"({"message":"m"})";
    ev.Matches = "null";
    ev.RequestContext = R"({"method":"tools/call","tool_name":"read_file","upstream":"files"})";
    ASSERT_TRUE(rec->RecordGuardrailEvent(Bg(), ev));
    auto audit = f.Audit();
    ASSERT_EQ(audit.size(), 1u);
    const auto& a = audit[0];
    EXPECT_EQ(a.EventType, "guardrail");
    EXPECT_EQ(a.Severity, c.severity);
    EXPECT_EQ(a.Outcome, c.outcome);
    EXPECT_EQ(a.Upstream, "files");
    EXPECT_EQ(a.Action, "read_file");
    EXPECT_EQ(a.Reason, "");
    EXPECT_EQ(a.Details.at("resource_type"), json::Value("Guardrail"));
    EXPECT_EQ(a.Details.at("guardrail_slug"), json::Value("pii-detection"));
    EXPECT_TRUE(a.Details.at("matches").IsNull()) << "a decision without matches has the detail null";
    EXPECT_EQ(a.Details.at("trigger_details").GetString("message"), "m");
    EXPECT_TRUE(a.Details.at("request_context").IsObject());
  }
}

TEST(AuditRecorder, GovernanceEventsAndNoRecorder) {
  Fixture f;
  auto rec = newAuditRecorder(f.events);
  GuardrailEvent ev;
  ev.GuardrailType = "governance";
  ev.Action = "block";
  ASSERT_TRUE(rec->RecordGuardrailEvent(Bg(), ev));
  auto audit = f.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].EventType, "governance");
  EXPECT_EQ(audit[0].Details.at("resource_type"), json::Value("Governance Rule"));
  EXPECT_EQ(audit[0].Details.count("matches"), 0u);
  EXPECT_TRUE(newAuditRecorder(nullptr)->RecordGuardrailEvent(Bg(), ev));
}

// A call through a pipeline: the guardrail's block is what the caller gets,
// and the store holds the decision with the connector and the tool.
TEST(GuardrailInterceptor, BlockThroughThePipelineIsAudited) {
  Fixture f;
  auto registry = std::make_shared<EvaluatorRegistry>();
  registry->Register(std::make_shared<testing::Scripted>("opa", [](auto&&...) {
    return base::Result<Decision>(
        testing::Answer("block", {{"tool_params.token", "", "ghp_0123456789abcdefghijklmnopqrstuvwxyz", "secret_pattern"}}));
  }));
  auto loader = std::make_shared<testing::FixedLoader>(
      std::vector<ActiveGuardrail>{testing::Guard("credential-protection", "block")});
  auto p = pipeline::New(nullptr, f.store);
  p->AddInterceptor(std::make_shared<GuardrailInterceptor>(loader, registry, newAuditRecorder(f.events)));
  auto req = testing::ToolCall("github", "create_issue", R"({"token":"ghp_0123456789abcdefghijklmnopqrstuvwxyz"})");
  bool called = false;
  auto out = p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
    called = true;
    return {pipeline::NewResponse(*req), std::nullopt};
  });
  EXPECT_FALSE(called);
  ASSERT_TRUE(out.error);
  auto payload = json::Parse(out.error->message());
  ASSERT_TRUE(payload) << out.error->message();
  EXPECT_EQ(payload->GetString("error"), "guardrail_blocked");
  EXPECT_EQ(payload->GetString("phase"), "request");
  EXPECT_EQ(out.error->message().find("ghp_"), std::string::npos);

  auto audit = f.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Upstream, "github");
  EXPECT_EQ(audit[0].Action, "create_issue");
  EXPECT_EQ(audit[0].Outcome, "deny");
  EXPECT_EQ(audit[0].TraceID, "trace-1");
  const json::Value& m = audit[0].Details.at("matches");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].GetString("Value"), "[REDACTED]");
  EXPECT_EQ(m[0].GetString("Pattern"), "secret_pattern");
}

// With the store's write queue on (as in `orvik start`), an allowed call's
// guardrail events are queued without a wait, and a refused call's are
// waited for: either way, when the call returns, another connection finds
// every decision of it stored.
TEST(GuardrailInterceptor, EveryDecisionIsStoredWhenTheCallReturns) {
  Fixture f;
  f.store->StartWriteQueue();
  auto reader = OpenStore(f.dir.File("orvik.db"));
  ASSERT_TRUE(reader);
  auto registry = std::make_shared<EvaluatorRegistry>();
  registry->Register(std::make_shared<testing::Scripted>("opa", [](const base::Context&, const pipeline::Request& req,
                                                                   const ActiveGuardrail& g) {
    const bool refuse = req.ToolName == "delete_repo" && g.Slug == "authorization-blocking";
    return base::Result<Decision>(testing::Answer(refuse ? "block" : "allow"));
  }));
  std::vector<ActiveGuardrail> guards;
  for (const char* slug : {"parameter-validation", "credential-protection", "pii-detection", "authorization-blocking",
                           "tool-server-isolation", "rate-limiting"}) {
    guards.push_back(testing::Guard(slug, "block"));
  }
  auto p = pipeline::New(nullptr, f.store);
  p->AddInterceptor(pipeline::interceptors::NewAuditInterceptor(f.events));
  p->AddInterceptor(std::make_shared<GuardrailInterceptor>(std::make_shared<testing::FixedLoader>(guards), registry,
                                                           newAuditRecorder(f.events)));
  std::atomic<int> missing{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const bool refuse = i % 5 == 4;
        auto req = testing::ToolCall("github", refuse ? "delete_repo" : "create_issue", R"({"title":"x"})");
        req->TraceID = "trace-" + std::to_string(t) + "-" + std::to_string(i);
        auto out = p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
          return {pipeline::NewResponse(*req), std::nullopt};
        });
        if (out.error) ++refused;
        // A block may cut the other evaluations short: a refused call has
        // at least its block stored.
        const char* sql = refuse ? "SELECT COUNT(*) FROM audit_events WHERE trace_id = ? AND outcome = 'deny'"
                                 : "SELECT COUNT(*) FROM audit_events WHERE trace_id = ? AND event_type = 'guardrail'";
        if (QueryInt(*reader, sql, {req->TraceID}) != (refuse ? 1 : 6)) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 4 * 5);
  EXPECT_EQ(missing.load(), 0) << "calls that returned before all their decisions were stored";
  EXPECT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM audit_events WHERE outcome = 'deny'"), 4 * 5);
  EXPECT_EQ(QueryInt(*reader, "SELECT COUNT(*) FROM audit_events WHERE event_type = 'tool_call'"), 4 * 20);
}

// The interceptor hands an allowed call's decisions to the recorder in one
// piece, so the store writes them in one commit; a refused call's are each
// recorded and waited for.
TEST(GuardrailInterceptor, AnAllowedCallsDecisionsAreQueuedTogether) {
  struct Counting : EventRecorder {
    std::mutex mu;
    std::vector<size_t> batches;
    size_t recorded = 0;
    base::Status RecordGuardrailEvent(const base::Context&, const GuardrailEvent&) override {
      std::lock_guard<std::mutex> lock(mu);
      ++recorded;
      return base::Ok();
    }
    base::Status QueueGuardrailEvents(const base::Context&, const std::vector<GuardrailEvent>& evs) override {
      std::lock_guard<std::mutex> lock(mu);
      batches.push_back(evs.size());
      return base::Ok();
    }
  };
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "allowed");
    auto registry = std::make_shared<EvaluatorRegistry>();
    registry->Register(std::make_shared<testing::Scripted>(
        "opa", [refuse](const base::Context&, const pipeline::Request&, const ActiveGuardrail& g) {
          return base::Result<Decision>(testing::Answer(refuse && g.Slug == "pii-detection" ? "block" : "allow"));
        }));
    std::vector<ActiveGuardrail> guards;
    for (const char* slug : {"parameter-validation", "credential-protection", "pii-detection"}) {
      guards.push_back(testing::Guard(slug, "block"));
    }
    auto rec = std::make_shared<Counting>();
    auto p = pipeline::New(nullptr, nullptr);
    p->AddInterceptor(
        std::make_shared<GuardrailInterceptor>(std::make_shared<testing::FixedLoader>(guards), registry, rec));
    auto req = testing::ToolCall("github", "create_issue", R"({"title":"x"})");
    auto out = p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
      return {pipeline::NewResponse(*req), std::nullopt};
    });
    EXPECT_EQ(static_cast<bool>(out.error), refuse);
    if (refuse) {
      EXPECT_TRUE(rec->batches.empty());
      EXPECT_GE(rec->recorded, 1u);
    } else {
      EXPECT_THAT(rec->batches, ::testing::ElementsAre(3u));
      EXPECT_EQ(rec->recorded, 0u);
    }
  }
}

}  // namespace
}  // namespace orvik::engine
