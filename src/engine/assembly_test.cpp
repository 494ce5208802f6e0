#include "src/engine/assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/yaml/node.h"
#include "src/engine/engine_test_util.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

class Records : public storage::GovernanceStore, public storage::GuardrailStore {
 public:
  base::Result<storage::ResolvedPolicySettings> GetGuardrailConfigSettings(const base::Context&) override {
    if (error) return *error;
    return storage::ResolvedPolicySettings{"default_allow"};
  }
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigs(const base::Context&,
                                                                                 const std::string&, const std::string&,
                                                                                 const std::string&,
                                                                                 const std::string&) override {
    if (error) return *error;
    return std::vector<storage::GuardrailConfigRecord>{};
  }
  std::optional<base::Error> error;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store{OpenStore(dir.File("orvik.db")).release()};
  std::shared_ptr<observability::EventRecorder> events = std::make_shared<observability::EventRecorder>(store);
  std::shared_ptr<Records> records = std::make_shared<Records>();
  std::shared_ptr<pipeline::Pipeline> p = pipeline::New(nullptr, store);

  std::shared_ptr<GuardrailEngine> Build(std::vector<config::GuardrailRuleConfig> rules) {
    GuardrailEngineOptions o;
    o.store = store;
    o.events = events;
    o.catalog = *LoadGuardrailCatalog();
    o.rules = std::move(rules);
    o.governance_store = records;
    o.guardrail_store = records;
    return AssembleGuardrailEngine(o, *p);
  }
};

TEST(AssembleGuardrailEngine, InterceptorsAndEvaluators) {
  Fixture f;
  auto eng = f.Build({});
  std::vector<std::string> names;
  for (const auto& i : f.p->ListInterceptors()) names.push_back(i->Name());
  EXPECT_THAT(names, ElementsAre("governance_admission", "guardrail"));
  EXPECT_EQ(eng->evaluators->Get("opa"), eng->opa);
  EXPECT_EQ(eng->evaluators->Get("stateful"), eng->stateful);
  EXPECT_EQ(eng->evaluators->Get("content_flow"), eng->contentFlow);
  EXPECT_TRUE(eng->Close());
}

// A local rule in guardrails.rules blocks a destructive call before it
// reaches the connector; the agent gets the block message and the store
// the audit event.
TEST(AssembleGuardrailEngine, LocalRuleBlocksAToolCall) {
  Fixture f;
  config::GuardrailRuleConfig rule;
  rule.GuardrailType = "authorization-blocking";
  auto eng = f.Build({rule});
  auto req = testing::ToolCall("files", "delete_file", R"({"path":"/tmp/x"})");
  bool called = false;
  auto out = f.p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
    called = true;
    return {pipeline::NewResponse(*req), std::nullopt};
  });
  EXPECT_FALSE(called);
  ASSERT_TRUE(out.error);
  auto payload = json::Parse(out.error->message());
  ASSERT_TRUE(payload) << out.error->message();
  EXPECT_EQ(payload->GetString("guardrail"), "In-Line Authorization & Destructive Action Blocking");
  EXPECT_EQ(payload->At("reason").GetString("rule"), "Destructive tool");
  storage::AuditQueryOpts q;
  q.Limit = 10;
  auto audit = f.store->QueryAudit(Bg(), q);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].EventType, "guardrail");
  EXPECT_EQ((*audit)[0].Outcome, "deny");
  EXPECT_EQ((*audit)[0].Action, "delete_file");
  EXPECT_TRUE(eng->Close());
}

TEST(AssembleGuardrailEngine, StoreFailuresRefuseCalls) {
  Fixture f;
  f.records->error = base::New("not implemented");
  auto eng = f.Build({});
  auto req = testing::ToolCall("files", "read", "{}");
  auto out = f.p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
    return {pipeline::NewResponse(*req), std::nullopt};
  });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(),
            "interceptor governance_admission (before_request): evaluate governance admission: get guardrail config "
            "settings: not implemented");
}

TEST(ServerAdmission, GovernanceBacked) {
  auto records = std::make_shared<Records>();
  auto admit = NewGovernanceServerAdmission(records);
  auto a = admit(Bg(), {"server_add", "docs", "", "id"});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Allowed);
  records->error = base::New("locked");
  auto e = admit(Bg(), {"server_add", "docs", "", "id"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "evaluate governance admission: get guardrail config settings: locked");
}

TEST(ServerAdmission, DriftNote) {
  ServerAdmissionAnswer refused{false, "block", "", "default_deny", ""};
  EXPECT_EQ(addDriftAdmissionContext(refused, "drift_remediation").Reason, kDriftAdmissionNote);
  refused.Reason = "server \"x\" is not explicitly allowed";
  auto once = addDriftAdmissionContext(refused, "drift_remediation");
  EXPECT_EQ(once.Reason, std::string("server \"x\" is not explicitly allowed; ") + kDriftAdmissionNote);
  EXPECT_EQ(addDriftAdmissionContext(once, "drift_remediation").Reason, once.Reason);
  refused.RuleName = "rule";
  EXPECT_EQ(addDriftAdmissionContext(refused, "drift_remediation").Reason, refused.Reason);
  EXPECT_EQ(addDriftAdmissionContext({false, "block", "", "", ""}, "server_add").Reason, "");
}

}  // namespace
}  // namespace orvik::engine
