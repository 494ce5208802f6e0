/*
 * Checks the built-in guardrail catalogue and the helpers around it. DefaultRegistry is built once
 * per process, so every test that calls it shares one read-only registry and must not expect a
 * fresh copy. Register and BuildBuiltinRegistry are checked on their error messages.
 * BuildBuiltinRegistry receives file finders that break one embedded file. MergeCatalog,
 * EntriesFromRecords and ResolveName are checked on the rows and names they derive from stored
 * records and slugs.
 */
#include "src/guardrails/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedded/policies.h"
#include "lib/json/json.h"

namespace orvik::guardrails {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Maps entries to their slugs so ElementsAre can check both membership and order. The expected
// lists below are not alphabetical, so they also fix the order in which the registry returns
// entries.
std::vector<std::string> Slugs(const std::vector<const GuardrailCatalogEntry*>& es) {
  std::vector<std::string> out;
  for (const auto* e : es) out.push_back(e->Slug);
  return out;
}

TEST(DefaultRegistry, TheSevenBuiltins) {
  auto reg = DefaultRegistry();
  ASSERT_TRUE(reg) << reg.error().message();
  const Registry& r = **reg;
  EXPECT_THAT(Slugs(r.All()), ElementsAre("parameter-validation", "credential-protection", "authorization-blocking",
                                          "rate-limiting", "circuit-breaker", "pii-detection", "tool-server-isolation"));
  EXPECT_THAT(Slugs(r.Defaults()), ElementsAre("parameter-validation", "credential-protection", "authorization-blocking",
                                               "rate-limiting", "pii-detection", "tool-server-isolation"));
  EXPECT_EQ(r.MaxDefinitionVersion(), "2026-07-07");
  // circuit-breaker is not a default guardrail, yet it appears here, so GetByCategory filters on
  // category alone, not on IsDefault.
  EXPECT_THAT(Slugs(r.GetByCategory("availability")), ElementsAre("rate-limiting", "circuit-breaker"));
  EXPECT_THAT(Slugs(r.GetByEvaluatorType("opa")),
              ElementsAre("parameter-validation", "credential-protection", "authorization-blocking", "pii-detection"));
  EXPECT_TRUE(r.GetByCategory("nothing").empty());
  // Compares the pointers, not the contents, so a second call must return the very registry object
  // built by the first.
  EXPECT_EQ(DefaultRegistry()->get(), reg->get()) << "built once";

  for (const auto* e : r.All()) {
    SCOPED_TRACE(e->Slug);
    // Only the four "opa" guardrails may carry a policy. rate-limiting, circuit-breaker and
    // tool-server-isolation must have an empty RegoPolicy.
    EXPECT_EQ(e->RegoPolicy.empty(), e->EvaluatorType != "opa");
    auto schema = json::Parse(e->ConfigSchema);
    ASSERT_TRUE(schema);
    EXPECT_EQ(schema->GetString("type"), "object");
    EXPECT_EQ(schema->GetString("$schema"), "http://json-schema.org/draft-07/schema#");
    // Every schema property must carry a non-empty type, title and description.
    for (const auto& p : schema->At("properties").AsObject()) {
      SCOPED_TRACE(p.name);
      EXPECT_FALSE(p.value.GetString("type").empty());
      EXPECT_FALSE(p.value.GetString("title").empty());
      EXPECT_FALSE(p.value.GetString("description").empty());
    }
    if (!e->RegoPolicy.empty()) {
      // The package name comes from the slug with hyphens turned to underscores, e.g.
      // "pii-detection" gives "package guardrails.pii_detection". The "\n" checked next keeps a
      // longer package name from matching.
      std::string pkg = "package guardrails." + e->Slug;
      std::replace(pkg.begin(), pkg.end(), '-', '_');
      EXPECT_THAT(e->RegoPolicy, HasSubstr(pkg + "\n"));
      EXPECT_THAT(e->RegoPolicy, HasSubstr("import rego.v1"));
    }
  }
}

TEST(DefaultRegistry, DefaultConfigurations) {
  auto reg = *DefaultRegistry();
  const auto* rl = reg->Get("rate-limiting");
  ASSERT_NE(rl, nullptr);
  // Comparing the written text also fixes the member order that DefaultConfig keeps from the
  // schema.
  EXPECT_EQ(json::Write(json::Value(*rl->DefaultConfig)),
            R"({"rules":[{"server_slug":"*","requests_per_window":100,"window_seconds":60}]})");
  const auto* pii = reg->Get("pii-detection");
  ASSERT_NE(pii, nullptr);
  // A false default survives extraction; only null defaults are dropped.
  EXPECT_EQ(pii->DefaultConfig->Find("scan_responses")->AsBool(), false);
  EXPECT_EQ(pii->DefaultConfig->size(), 12u);
  EXPECT_EQ(pii->DefaultMode, "redact");
  const auto* cb = reg->Get("circuit-breaker");
  EXPECT_EQ(json::Write(json::Value(*cb->DefaultConfig)),
            R"({"rules":[{"server_slug":"*","window_seconds":60,"minimum_requests":20,"error_rate_threshold":0.5,"latency_threshold_ms":0,"cooldown_seconds":30,"half_open_max_probes":3}]})");
  const auto* pv = reg->Get("parameter-validation");
  EXPECT_EQ(pv->DefaultConfig->Find("dangerous_flags")->size(), 21u);
  EXPECT_EQ(pv->DefaultConfig->Find("regex_patterns")->size(), 2u);
  const auto* cp = reg->Get("credential-protection");
  EXPECT_EQ(cp->DefaultConfig->Find("credential_file_patterns")->size(), 24u);
  EXPECT_EQ(cp->DefaultConfig->Find("secret_patterns")->size(), 10u);
  EXPECT_EQ(cp->DefaultConfig->Find("blocked_metadata_endpoints")->size(), 5u);
}

// "a" keeps its number, "b" has no default, "c" has a null default so it is dropped, and "d" keeps
// its nested array whole. A schema without "properties" yields an empty object rather than an
// error.
TEST(ExtractDefaults, Cases) {
  auto d = ExtractDefaults(R"({"properties":{"a":{"default":60},"b":{"type":"string"},"c":{"default":null},"d":{"default":[1,{"x":2}]}}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(json::Write(json::Value(*d)), R"({"a":60,"d":[1,{"x":2}]})");
  auto none = ExtractDefaults(R"({"type":"object"})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = ExtractDefaults("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("extract defaults: "));
}

// Builds an entry that passes validation, so each check below can clear just one field.
std::shared_ptr<GuardrailCatalogEntry> Entry(std::string slug) {
  auto e = std::make_shared<GuardrailCatalogEntry>();
  e->Slug = std::move(slug);
  e->Name = "n";
  e->Description = "d";
  e->Category = "c";
  e->EvaluatorType = "opa";
  e->DefaultMode = "block";
  return e;
}

TEST(Registry, RegisterValidation) {
  Registry r;
  // The checks stop at the first failure. Messages before the slug check carry no slug; later ones
  // quote it.
  EXPECT_EQ(r.Register(nullptr).error().message(), "register guardrail: entry must not be nil");
  EXPECT_EQ(r.Register(Entry("")).error().message(), "register guardrail: slug is required");
  auto noName = Entry("x");
  noName->Name = "";
  EXPECT_EQ(r.Register(noName).error().message(), "register guardrail \"x\": name is required");
  auto noMode = Entry("x");
  noMode->DefaultMode = "";
  EXPECT_EQ(r.Register(noMode).error().message(), "register guardrail \"x\": default_mode is required");
  auto typo = Entry("x");
  // The misspelling is caught in lower case too, so the check ignores case.
  typo->Frameworks = {"SAFE", "auic-1 B004"};
  EXPECT_EQ(r.Register(typo).error().message(),
            "register guardrail \"x\": framework \"auic-1 B004\" is misspelled \xE2\x80\x94 use \"AIUC\", not \"AUIC\"");
  // The rejected entries above added nothing, so "x" registers once here and the second attempt is
  // a duplicate.
  ASSERT_TRUE(r.Register(Entry("x")));
  EXPECT_EQ(r.Register(Entry("x")).error().message(), "register guardrail: \"x\" already registered");
  // No entry here sets DefinitionVersion, so the maximum stays empty.
  EXPECT_EQ(r.MaxDefinitionVersion(), "");
}

// Each finder breaks one file and passes every other path to the embedded set. The build error
// must then name the guardrail and the failing step. An empty view counts as a missing file.
std::string_view MissingSchema(std::string_view path) {
  if (path == "policies/rate-limiting/schema.json") return {};
  return policies::Find(path);
}
std::string_view BadSchema(std::string_view path) {
  if (path == "policies/pii-detection/schema.json") return "{oops";
  return policies::Find(path);
}

TEST(BuildBuiltinRegistry, FailuresNameTheGuardrailAndStep) {
  auto a = BuildBuiltinRegistry(&MissingSchema);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("guardrails: builtin \"rate-limiting\": load schema \"rate-limiting\": "));
  auto b = BuildBuiltinRegistry(&BadSchema);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("guardrails: builtin \"pii-detection\": extract defaults: "));
}

// Slug and GuardrailType are equal. The mode "alert" differs from every catalogue default, so a
// configured row is easy to tell from a default one.
storage::GuardrailConfigRecord Record(std::string type, std::string guardrail_type, bool enabled, std::string scope,
                                      std::string id) {
  storage::GuardrailConfigRecord r;
  r.ID = std::move(id);
  r.Name = "rec " + r.ID;
  r.Type = std::move(type);
  r.GuardrailType = guardrail_type;
  r.Slug = guardrail_type;
  r.Enabled = enabled;
  r.SourceScope = std::move(scope);
  r.EnforcementMode = "alert";
  r.EvaluatorType = "stateful";
  r.Config = R"({"rules":[]})";
  return r;
}

TEST(MergeCatalog, ScopePrecedence) {
  auto reg = *DefaultRegistry();
  struct Case {
    const char* name;
    std::vector<storage::GuardrailConfigRecord> records;
    std::string want_id;
  };
  // Enabled records beat disabled ones whatever their scope. Between two enabled records the
  // broader scope wins (organization over workspace). Between two disabled records the narrower
  // scope wins. Records at the same scope keep the first one seen.
  const Case cases[] = {
      {"two enabled: broader scope", {Record("builtin", "rate-limiting", true, "workspace", "ws"),
                                      Record("builtin", "rate-limiting", true, "organization", "org")}, "org"},
      {"two disabled: narrower scope", {Record("builtin", "rate-limiting", false, "workspace", "ws"),
                                        Record("builtin", "rate-limiting", false, "organization", "org")}, "ws"},
      {"enabled beats disabled", {Record("builtin", "rate-limiting", false, "organization", "org"),
                                  Record("builtin", "rate-limiting", true, "gateway", "gw")}, "gw"},
      {"equal level: first stays", {Record("builtin", "rate-limiting", true, "workspace", "a"),
                                    Record("builtin", "rate-limiting", true, "workspace", "b")}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The category filter leaves only rate-limiting and circuit-breaker, in catalogue order.
    // circuit-breaker has no record, so it stays unconfigured and shows its default mode.
    auto rows = reg->MergeCatalog(c.records, "availability");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Slug, "rate-limiting");
    EXPECT_EQ(rows[0].ID, c.want_id);
    EXPECT_TRUE(rows[0].Configured);
    EXPECT_EQ(rows[1].Slug, "circuit-breaker");
    EXPECT_FALSE(rows[1].Configured);
    EXPECT_EQ(rows[1].EnforcementMode, "block");
  }
}

// Seven built-in rows plus two custom rows make nine. The governance record is skipped, and
// rows[3] is rate-limiting, fourth in the catalogue.
TEST(MergeCatalog, CustomRowsAndDisplayConfig) {
  auto reg = *DefaultRegistry();
  auto stateful = Record("builtin", "rate-limiting", true, "workspace", "rl");
  stateful.Config =
      R"({"rules":[{"server_slug":"*","total_requests_per_window":500,"partition_gateway_count":5,"window_seconds":60}]})";
  auto zeta = Record("custom", "zeta", true, "gateway", "z");
  zeta.EvaluatorType = "opa";
  auto alpha = Record("custom", "alpha", true, "gateway", "a");
  alpha.EvaluatorType = "opa";
  auto gov = Record("governance", "governance", true, "workspace", "g");
  auto rows = reg->MergeCatalog({stateful, zeta, alpha, gov}, "");
  ASSERT_EQ(rows.size(), 9u);
  // The displayed rule takes total_requests_per_window (500) as requests_per_window and drops
  // partition_gateway_count. Members come out sorted by name.
  EXPECT_EQ(rows[3].Config, R"({"rules":[{"requests_per_window":500,"server_slug":"*","window_seconds":60}]})");
  EXPECT_EQ(rows[3].SourceScope, "workspace");
  // Custom rows follow the built-in rows sorted by slug, so alpha comes before zeta although zeta
  // was passed first.
  EXPECT_EQ(rows[7].AuditSlug, "alpha");
  EXPECT_EQ(rows[8].AuditSlug, "zeta");
  EXPECT_EQ(rows[7].Description, "Custom guardrail");
  EXPECT_EQ(rows[7].Category, "custom");
  // Custom rows have no threats, so the optional stays empty and serialises as null, not [].
  EXPECT_FALSE(rows[7].Threats.has_value());
  // An unconfigured built-in row shows its default config, including an empty-array default.
  EXPECT_EQ(rows[0].Config.substr(0, 29), R"({"allowed_directories":[],"bl)");
  auto json = CatalogEntryToJSON(rows[7]);
  EXPECT_THAT(json, HasSubstr(R"("threats":null)"));
  EXPECT_TRUE(json::Valid(json)) << json;
  EXPECT_TRUE(json::Valid(CatalogEntryToJSON(rows[0])));
}

// Unlike MergeCatalog, governance records are kept here, in input order, and each row counts as
// configured.
TEST(EntriesFromRecords, InputOrderAndDescriptions) {
  auto gov = Record("governance", "governance", true, "", "g");
  auto custom = Record("custom", "x", false, "", "c");
  auto rows = EntriesFromRecords({gov, custom});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Description, "Governance rule");
  EXPECT_EQ(rows[1].Description, "Custom guardrail");
  EXPECT_EQ(rows[0].Category, "governance");
  EXPECT_TRUE(rows[0].Configured);
}

// Without a registry the slug is split on '-' and '_' and each word is capitalised. Known acronyms
// get their own casing (API, PII, OAuth). With a registry the catalogue name wins. A blank or
// separator-only slug gives "Unknown".
TEST(ResolveName, HumanisedSlugs) {
  auto reg = *DefaultRegistry();
  EXPECT_EQ(ResolveName(nullptr, "api-key_rotation"), "API Key Rotation");
  EXPECT_EQ(ResolveName(nullptr, "oauth-flow"), "OAuth Flow");
  EXPECT_EQ(ResolveName(reg.get(), "pii-detection"), "PII & Personal Data Protection");
  EXPECT_EQ(ResolveName(nullptr, "pii-detection"), "PII Detection");
  EXPECT_EQ(ResolveName(nullptr, "   "), "Unknown");
  EXPECT_EQ(ResolveName(nullptr, "--_-"), "Unknown");
}

}  // namespace
}  // namespace orvik::guardrails
