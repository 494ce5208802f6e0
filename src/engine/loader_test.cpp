/*
 * Tests how the active guardrails are resolved and how the storage-backed loader behaves, all
 * against the default catalogue. A table of cases checks which sources apply for each mix of
 * stored records, local rules, override and Hub link. Further tests check how a local rule or a
 * stored record shapes the resulting guardrail and how YAML configuration values convert to JSON.
 * A fake store records the scope it was asked for, so the loader tests can check that scope along
 * with filtering, error passing and reuse of the last resolution.
 */
#include "src/engine/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/json/json.h"
#include "lib/yaml/parse.h"

namespace orvik::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A background context carries no tenant, so the fake store sees every scope field empty.
base::Context Bg() { return base::Context::Background(); }

// Dereferences the default catalogue result; tests compare outputs with its entries' defaults and
// policies.
std::shared_ptr<const guardrails::Registry> Catalog() { return *guardrails::DefaultRegistry(); }

// Every record gets mode alert, ID rec-<type> and the fixed slug record-slug, so a test can tell
// whether an output's slug came from the guardrail type. Two records of one type share an ID. The
// definition defaults to empty, which a builtin record leaves to the catalogue.
storage::GuardrailConfigRecord Record(std::string type, std::string guardrail_type, bool enabled, std::string config,
                                      std::string definition = "", std::string evaluator = "opa") {
  storage::GuardrailConfigRecord r;
  r.ID = "rec-" + guardrail_type;
  r.Name = "Record " + guardrail_type;
  r.Slug = "record-slug";
  r.Type = std::move(type);
  r.GuardrailType = std::move(guardrail_type);
  r.Enabled = enabled;
  r.EnforcementMode = "alert";
  r.EvaluatorType = std::move(evaluator);
  r.Config = std::move(config);
  r.Definition = std::move(definition);
  return r;
}

// An absent enabled flag still gives an active guardrail, as the local-rule-alone case shows,
// while an explicit false switches it off. An empty mode keeps the catalogue's or the record's
// mode.
config::GuardrailRuleConfig Rule(std::string type, std::optional<bool> enabled = std::nullopt, std::string mode = "",
                                 std::map<std::string, yaml::Node> cfg = {}) {
  config::GuardrailRuleConfig r;
  r.GuardrailType = std::move(type);
  r.Enabled = enabled;
  r.EnforcementMode = std::move(mode);
  r.Config = std::move(cfg);
  return r;
}

// Sorted because resolution promises no order; each table lists its expected slugs in sorted order
// to match.
std::vector<std::string> Slugs(const std::vector<ActiveGuardrail>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.Slug);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ResolveGuardrails, Sources) {
  auto cat = Catalog();
  struct Case {
    const char* name;
    std::vector<storage::GuardrailConfigRecord> records;
    std::vector<config::GuardrailRuleConfig> rules;
    bool local_override, hub_linked;
    std::vector<std::string> want;
  };
  // Trace of "override can switch a record off": the stored record turns rate-limiting on, then
  // the local rule, applied because of the override, sets enabled to false, so nothing is left. In
  // "last record of a type wins", the second record's false replaces the first record's true.
  const Case cases[] = {
      {"nothing at all", {}, {}, false, false, {}},
      {"local rule alone", {}, {Rule("pii-detection")}, false, false, {"pii-detection"}},
      {"local rule disabled", {}, {Rule("pii-detection", false)}, false, false, {}},
      {"hub-linked ignores local rules", {}, {Rule("pii-detection")}, false, true, {}},
      {"stored record ignores local rules", {Record("builtin", "rate-limiting", true, "")}, {Rule("pii-detection")},
       false, false, {"rate-limiting"}},
      {"override applies both", {Record("builtin", "rate-limiting", true, "")}, {Rule("pii-detection")}, true, true,
       {"pii-detection", "rate-limiting"}},
      {"override can switch a record off", {Record("builtin", "rate-limiting", true, "")},
       {Rule("rate-limiting", false)}, true, false, {}},
      {"unknown rule skipped, others apply", {}, {Rule("nope"), Rule("circuit-breaker")}, false, false,
       {"circuit-breaker"}},
      {"last record of a type wins", {Record("builtin", "pii-detection", true, ""), Record("builtin", "pii-detection", false, "")},
       {}, false, false, {}},
      {"custom record", {Record("custom", "mine", true, "{}", "package x")}, {}, false, false, {"mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Slugs(ResolveGuardrails(Bg(), c.records, cat.get(), c.rules, c.local_override, c.hub_linked)),
                ::testing::ElementsAreArray(c.want));
  }
}

TEST(ResolveGuardrails, LocalRuleAdjustsTheBuiltin) {
  auto cat = Catalog();
  // No record and no mode: the catalogue's mode, policy and default configuration come through,
  // and the empty ID marks a guardrail that no stored record backs.
  auto out = ResolveGuardrails(Bg(), {}, cat.get(), {Rule("pii-detection")}, false, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].EnforcementMode, "redact");
  EXPECT_EQ(out[0].Type, "builtin");
  EXPECT_EQ(out[0].ID, "");
  EXPECT_EQ(out[0].Definition, cat->Get("pii-detection")->RegoPolicy);
  EXPECT_EQ(json::Write(json::Value(*out[0].Config)), json::Write(json::Value(*cat->Get("pii-detection")->DefaultConfig)));

  // The rule's configuration is written over the defaults key by key: the named key changes while
  // other defaults, such as email detection, keep their values.
  out = ResolveGuardrails(Bg(), {}, cat.get(),
                          {Rule("pii-detection", true, "alert", {{"enable_phi_detection", yaml::Node::Bool(true)}})},
                          false, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].EnforcementMode, "alert");
  EXPECT_EQ(out[0].Config->size(), 12u);
  EXPECT_TRUE(out[0].Config->Find("enable_phi_detection")->AsBool());
  EXPECT_TRUE(out[0].Config->Find("enable_email_detection")->AsBool());
  EXPECT_FALSE(cat->Get("pii-detection")->DefaultConfig->Find("enable_phi_detection")->AsBool())
      << "the catalogue is never changed";
}

TEST(ResolveGuardrails, StoredRecords) {
  auto cat = Catalog();
  auto builtin = Record("builtin", "pii-detection", true, R"({"scan_responses": true})");
  // The explicit fileRule vector picks the overload that takes rules already converted to JSON.
  auto out = ResolveGuardrails(Bg(), {builtin}, cat.get(), std::vector<fileRule>{}, false, false);
  ASSERT_EQ(out.size(), 1u);
  const ActiveGuardrail& g = out[0];
  EXPECT_EQ(g.ID, "rec-pii-detection");
  EXPECT_EQ(g.Name, "Record pii-detection");
  EXPECT_EQ(g.Slug, "pii-detection") << "the guardrail type, not the record's slug";
  EXPECT_EQ(g.EnforcementMode, "alert");
  EXPECT_EQ(g.Config->size(), 12u);
  EXPECT_TRUE(g.Config->Find("scan_responses")->AsBool());
  EXPECT_EQ(g.Definition, cat->Get("pii-detection")->RegoPolicy);

  // A custom record keeps its own definition and configuration even when its guardrail type names
  // a built-in.
  auto custom = Record("custom", "pii-detection", true, R"({"x": 1})", "package mine");
  out = ResolveGuardrails(Bg(), {custom}, cat.get(), std::vector<fileRule>{}, false, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Definition, "package mine");
  EXPECT_EQ(json::Write(json::Value(*out[0].Config)), R"({"x":1})") << "never merged with the catalogue";

  // Unparsable text gives a custom record a null configuration. A builtin record whose text is an
  // array rather than an object falls back to the catalogue defaults. Both stay enabled.
  auto bad_custom = Record("custom", "c", true, "{oops", "package c");
  auto bad_builtin = Record("builtin", "credential-protection", true, "[1,2]");
  out = ResolveGuardrails(Bg(), {bad_custom, bad_builtin}, cat.get(), std::vector<fileRule>{}, false, false);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& a : out) {
    if (a.Slug == "c") {
      EXPECT_EQ(a.Config, nullptr);
    } else {
      ASSERT_NE(a.Config, nullptr);
      EXPECT_EQ(json::Write(json::Value(*a.Config)),
                json::Write(json::Value(*cat->Get("credential-protection")->DefaultConfig)));
    }
  }
}

TEST(ResolveGuardrails, OverrideChangesTheRecordsMode) {
  auto cat = Catalog();
  // With override and Hub link both on, a rule with no enabled flag leaves the record active but
  // replaces its mode.
  auto out = ResolveGuardrails(Bg(), {Record("builtin", "credential-protection", true, "")}, cat.get(),
                               {Rule("credential-protection", std::nullopt, "monitor")}, true, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].EnforcementMode, "monitor");
}

TEST(YAMLToJSON, Scalars) {
  // Traced: quoted 60 stays text, 0x1F resolves to the integer 31, ~ becomes null, and an integer
  // beyond the signed 64-bit range is still written as the same number.
  auto doc = yaml::Parse("a: 60\nb: 1.5\nc: true\nd: ~\ne: \"60\"\nf: [1, x]\ng: 0x1F\nh: 12345678901234567890\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(json::Write(YAMLToJSON((*doc))),
            R"({"a":60,"b":1.5,"c":true,"d":null,"e":"60","f":[1,"x"],"g":31,"h":12345678901234567890})");
}

// Records the scope of each listing as org|ws|gw|type. When an error is set, it returns that error
// in place of the records.
class FakeGuardrailStore : public storage::GuardrailStore {
 public:
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigs(const base::Context&,
                                                                                 const std::string& org,
                                                                                 const std::string& ws,
                                                                                 const std::string& gw,
                                                                                 const std::string& type) override {
    scope = org + "|" + ws + "|" + gw + "|" + type;
    if (error) return *error;
    return records;
  }
  std::vector<storage::GuardrailConfigRecord> records;
  std::optional<base::Error> error;
  std::string scope;
};

TEST(StorageLoader, ListsDropsGovernanceAndResolves) {
  auto store = std::make_shared<FakeGuardrailStore>();
  // The governance record is dropped before resolution. The remaining stored record means local
  // rules are ignored, so pii-detection does not appear.
  store->records = {Record("governance", "governance", true, R"({"decision":"block"})"),
                    Record("builtin", "rate-limiting", true, "")};
  auto loader = newStorageLoader(store, Catalog(), {Rule("pii-detection")}, false, false);
  auto out = loader->LoadActiveGuardrails(Bg());
  ASSERT_TRUE(out);
  EXPECT_THAT(Slugs(*out), ElementsAre("rate-limiting"));
  // Four empty fields: the context has no tenant and the loader asks for no type filter.
  EXPECT_EQ(store->scope, "|||");

  // With only a governance record stored, no usable record exists, so the local rule decides
  // instead.
  store->records = {Record("governance", "governance", true, "")};
  out = loader->LoadActiveGuardrails(Bg());
  ASSERT_TRUE(out);
  EXPECT_THAT(Slugs(*out), ElementsAre("pii-detection")) << "governance records count as none";

  // The store's error comes back as is. The tenant's first three fields reach the store while the
  // type filter stays empty.
  store->error = base::New("list guardrail configs: boom");
  out = loader->LoadActiveGuardrails(pipeline::ContextWithTenant(Bg(), {"o", "w", "g", "", ""}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "list guardrail configs: boom");
  EXPECT_EQ(store->scope, "o|w|g|");
}

// The loader reuses its last resolution only while the stored records read
// the same: an edit of any field (here the configuration and the mode of the
// same record) shows in the very next call.
TEST(StorageLoader, ReusesResolutionOnlyForUnchangedRecords) {
  auto store = std::make_shared<FakeGuardrailStore>();
  store->records = {Record("builtin", "rate-limiting", true, R"({"marker":1})")};
  auto loader = newStorageLoader(store, Catalog(), {}, false, false);
  // -1 marks a missing or non-numeric marker, so a lost configuration cannot pass as either
  // expected value.
  auto marker = [](const ActiveGuardrail& g) {
    const json::Value* v = g.ConfigValue("marker");
    return v && v->IsNumber() ? v->AsInt64() : -1;
  };
  // Two identical rounds: the second reads the same records and must give the same answer.
  for (int round = 0; round < 2; ++round) {
    auto out = loader->LoadActiveGuardrails(Bg());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(marker(out->at(0)), 1);
    EXPECT_EQ(out->at(0).EnforcementMode, "alert");
  }
  store->records[0].Config = R"({"marker":2})";
  auto out = loader->LoadActiveGuardrails(Bg());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(marker(out->at(0)), 2);

  store->records[0].EnforcementMode = "block";
  out = loader->LoadActiveGuardrails(Bg());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->at(0).EnforcementMode, "block");

  // Switching enabled off also replaces the kept resolution, leaving no active guardrail.
  store->records[0].Enabled = false;
  out = loader->LoadActiveGuardrails(Bg());
  ASSERT_TRUE(out);
  EXPECT_THAT(Slugs(*out), IsEmpty());
}

}  // namespace
}  // namespace orvik::engine
