/*
 * Table tests for the governance readers. Rec builds a governance-type record from an id, a
 * configuration text and a conditions text, and the constants below supply the usual parts. The
 * valid table lists variations that must still parse to the exact expected policy. The malformed
 * table breaks one rule per case, and each case must give false together with an empty policy.
 */
#include "src/storage/governance.h"

#include <gtest/gtest.h>

namespace orvik::storage {
namespace {

// A hyphenated UUID used as a server default's record ID. kParentID fills an exception's
// parent_rule_id.
constexpr const char* kDefaultID = "6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44";
constexpr const char* kParentID = "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";

// Type is fixed to "governance", so only the id, configuration and conditions decide each case.
GuardrailConfigRecord Rec(std::string id, std::string config, std::string conditions) {
  GuardrailConfigRecord r;
  r.ID = std::move(id);
  r.Type = "governance";
  r.Config = std::move(config);
  r.Conditions = std::move(conditions);
  return r;
}

// Exactly two members, which the member count check for server defaults requires.
const std::string kDefaultConfig = R"({"policy_role":"server_default","decision":"block"})";
// Exactly three members, with the parent id spliced into the JSON text.
const std::string kExceptionConfig =
    std::string(R"({"policy_role":"server_exception","decision":"allow","parent_rule_id":")") + kParentID + "\"}";
// Neither condition carries logic, so each is valid in any position.
const std::string kServer = R"({"field":"server_name","operator":"equals","value":"github"})";
const std::string kTool = R"({"field":"tool_name","operator":"equals","value":"create_issue"})";

// Only the empty text and the exact "default_allow" stay allowing; a case change or a leading
// space fails closed.
TEST(NormalizeGovernancePosture, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "default_allow"},         {"default_allow", "default_allow"}, {"default_deny", "default_deny"},
               {"DEFAULT_ALLOW", "default_deny"}, {"deny", "default_deny"},   {" default_allow", "default_deny"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeGovernancePosture(c.in), c.want);
  }
}

// 7 and null count as present with an empty role; a text that is not an object counts as absent.
TEST(GovernancePolicyRoleFromConfig, Table) {
  struct Case {
    const char* config;
    std::string role;
    bool present;
  } cases[] = {
      {R"({"policy_role":"server_default"})", "server_default", true},
      {R"({"policy_role":7})", "", true},
      {R"({"policy_role":null})", "", true},
      {R"({})", "", false},
      {"", "", false},
      {"[1]", "", false},
      {"{broken", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto [role, present] = GovernancePolicyRoleFromConfig(c.config);
    EXPECT_EQ(role, c.role);
    EXPECT_EQ(present, c.present);
  }
}

// The match is exact: "ALLOW", a boolean or an array all read as "block".
TEST(GovernanceDecisionFromConfig, Table) {
  struct Case {
    const char* config;
    const char* want;
  } cases[] = {{R"({"decision":"allow"})", "allow"}, {R"({"decision":"ALLOW"})", "block"},
               {R"({"decision":"block"})", "block"}, {R"({"decision":true})", "block"},
               {"", "block"},                         {"not json", "block"},
               {R"(["allow"])", "block"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(GovernanceDecisionFromConfig(c.config), c.want);
  }
}

// The failures cover a length of 35, an underscore in place of a hyphen, an unclosed brace, and a
// non-hex 'g' at full length.
TEST(IsUUIDText, Forms) {
  struct Case {
    const char* s;
    bool want;
  } cases[] = {
      {"6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44", true},
      {"6F1C2B9E-4D7A-4C1E-9A53-2B8F0E7D1C44", true},
      {"6f1c2b9e4d7a4c1e9a532b8f0e7d1c44", true},
      {"{6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44}", true},
      {"urn:uuid:6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44", true},
      {"URN:UUID:6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version bits play no part
      {"6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c4", false},
      {"6f1c2b9e_4d7a-4c1e-9a53-2b8f0e7d1c44", false},
      {"{6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c44", false},
      {"6f1c2b9e-4d7a-4c1e-9a53-2b8f0e7d1c4g", false},
      {"", false},
      {"rule-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsUUIDText(c.s), c.want);
  }
}

// Exception records with IDs such as "not-a-uuid" or "x" are still accepted, because only their
// parent_rule_id is checked. Member names in any case, extra members and an empty final logic are
// tolerated.
TEST(ParseGovernanceServerPolicy, ValidShapes) {
  struct Case {
    const char* name;
    GuardrailConfigRecord rec;
    GovernanceServerPolicy want;
  } cases[] = {
      {"default", Rec(kDefaultID, kDefaultConfig, "[" + kServer + "]"),
       {.Role = "server_default", .ServerName = "github"}},
      {"default, value trimmed",
       Rec(kDefaultID, kDefaultConfig, R"([{"field":"server_name","operator":"equals","value":"  github \t"}])"),
       {.Role = "server_default", .ServerName = "github"}},
      {"default, member names in any case, extra members ignored",
       Rec(kDefaultID, kDefaultConfig,
           R"([{"FIELD":"server_name","Operator":"equals","vAlue":"github","note":1,"logic":""}])"),
       {.Role = "server_default", .ServerName = "github"}},
      {"default, braced id", Rec(std::string("{") + kDefaultID + "}", kDefaultConfig, "[" + kServer + "]"),
       {.Role = "server_default", .ServerName = "github"}},
      {"exception, server first",
       Rec("not-a-uuid", kExceptionConfig,
           R"([{"field":"server_name","operator":"equals","value":"github","logic":"AND"},)" + kTool + "]"),
       {.Role = "server_exception", .ParentRuleID = kParentID, .ServerName = "github", .ToolName = "create_issue"}},
      {"exception, tool first, no logic",
       Rec("x", kExceptionConfig, "[" + kTool + "," + kServer + "]"),
       {.Role = "server_exception", .ParentRuleID = kParentID, .ServerName = "github", .ToolName = "create_issue"}},
      {"exception, empty first logic",
       Rec("x", kExceptionConfig,
           R"([{"field":"tool_name","operator":"equals","value":"create_issue","logic":""},)" + kServer + "]"),
       {.Role = "server_exception", .ParentRuleID = kParentID, .ServerName = "github", .ToolName = "create_issue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [policy, ok] = ParseGovernanceServerPolicy(c.rec);
    EXPECT_TRUE(ok);
    EXPECT_EQ(policy, c.want);
  }
}

TEST(ParseGovernanceServerPolicy, MalformedShapes) {
  // This condition's "AND" is valid only when it is not last. It rejects "default last logic AND",
  // while in "exception two server conditions" the rejection comes from the repeated field
  // instead.
  const std::string server_and = R"({"field":"server_name","operator":"equals","value":"github","logic":"AND"})";
  // Takes the record by value, so each case gets a modified copy.
  auto withType = [](GuardrailConfigRecord r, std::string type) {
    r.Type = std::move(type);
    return r;
  };
  struct Case {
    const char* name;
    GuardrailConfigRecord rec;
  } cases[] = {
      {"not governance", withType(Rec(kDefaultID, kDefaultConfig, "[" + kServer + "]"), "guardrail")},
      {"empty config", Rec(kDefaultID, "", "[" + kServer + "]")},
      {"config not an object", Rec(kDefaultID, "[]", "[" + kServer + "]")},
      {"config not JSON", Rec(kDefaultID, "{", "[" + kServer + "]")},
      {"decision missing", Rec(kDefaultID, R"({"policy_role":"server_default"})", "[" + kServer + "]")},
      {"decision not text",
       Rec(kDefaultID, R"({"policy_role":"server_default","decision":1})", "[" + kServer + "]")},
      {"unknown role", Rec(kDefaultID, R"({"policy_role":"tool_default","decision":"block"})", "[" + kServer + "]")},
      {"empty conditions", Rec(kDefaultID, kDefaultConfig, "")},
      {"conditions an object", Rec(kDefaultID, kDefaultConfig, kServer)},
      {"condition not an object", Rec(kDefaultID, kDefaultConfig, R"(["server_name"])")},
      {"value not text",
       Rec(kDefaultID, kDefaultConfig, R"([{"field":"server_name","operator":"equals","value":5}])")},
      {"default with parent_rule_id",
       Rec(kDefaultID,
           std::string(R"({"policy_role":"server_default","decision":"block","parent_rule_id":")") + kParentID + "\"}",
           "[" + kServer + "]")},
      {"default decision allow",
       Rec(kDefaultID, R"({"policy_role":"server_default","decision":"allow"})", "[" + kServer + "]")},
      {"default id not a UUID", Rec("rule-1", kDefaultConfig, "[" + kServer + "]")},
      {"default operator contains",
       Rec(kDefaultID, kDefaultConfig, R"([{"field":"server_name","operator":"contains","value":"github"}])")},
      {"default value only blanks",
       Rec(kDefaultID, kDefaultConfig, R"([{"field":"server_name","operator":"equals","value":"   "}])")},
      {"default field in other case",
       Rec(kDefaultID, kDefaultConfig, R"([{"field":"Server_Name","operator":"equals","value":"github"}])")},
      {"default two conditions", Rec(kDefaultID, kDefaultConfig, "[" + server_and + "," + kServer + "]")},
      {"default last logic AND", Rec(kDefaultID, kDefaultConfig, "[" + server_and + "]")},
      {"default last logic null",
       Rec(kDefaultID, kDefaultConfig,
           R"([{"field":"server_name","operator":"equals","value":"github","logic":null}])")},
      {"exception two server conditions", Rec("x", kExceptionConfig, "[" + server_and + "," + kServer + "]")},
      {"exception two tool conditions", Rec("x", kExceptionConfig, "[" + kTool + "," + kTool + "]")},
      {"exception first logic OR",
       Rec("x", kExceptionConfig,
           R"([{"field":"server_name","operator":"equals","value":"github","logic":"OR"},)" + kTool + "]")},
      {"exception first logic lower-case and",
       Rec("x", kExceptionConfig,
           R"([{"field":"server_name","operator":"equals","value":"github","logic":"and"},)" + kTool + "]")},
      {"exception first logic a number",
       Rec("x", kExceptionConfig,
           R"([{"field":"server_name","operator":"equals","value":"github","logic":1},)" + kTool + "]")},
      {"exception last logic AND",
       Rec("x", kExceptionConfig,
           "[" + kServer + R"(,{"field":"tool_name","operator":"equals","value":"t","logic":"AND"}])")},
      {"exception one condition", Rec("x", kExceptionConfig, "[" + kServer + "]")},
      {"exception parent not a UUID",
       Rec("x", R"({"policy_role":"server_exception","decision":"allow","parent_rule_id":"p"})",
           "[" + kServer + "," + kTool + "]")},
      {"exception parent missing",
       Rec("x", R"({"policy_role":"server_exception","decision":"allow","x":"y"})", "[" + kServer + "," + kTool + "]")},
      {"exception decision block",
       Rec("x",
           std::string(R"({"policy_role":"server_exception","decision":"block","parent_rule_id":")") + kParentID +
               "\"}",
           "[" + kServer + "," + kTool + "]")},
      {"exception extra member",
       Rec("x",
           std::string(R"({"policy_role":"server_exception","decision":"allow","note":"","parent_rule_id":")") +
               kParentID + "\"}",
           "[" + kServer + "," + kTool + "]")},
      {"exception unknown field",
       Rec("x", kExceptionConfig,
           "[" + kServer + R"(,{"field":"resource","operator":"equals","value":"create_issue"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [policy, ok] = ParseGovernanceServerPolicy(c.rec);
    EXPECT_FALSE(ok);
    // A rejection must also return a default-constructed policy, not a partly filled one.
    EXPECT_EQ(policy, GovernanceServerPolicy{});
  }
}

// "none vs workspace" is false despite equal sources, because once either record has an id the ids
// decide. "no ids, empty sources" is false because an empty source never matches.
TEST(SameGuardrailConfigScope, Table) {
  auto rec = [](std::string org, std::string ws, std::string gw, std::string source) {
    GuardrailConfigRecord r;
    r.OrganizationID = std::move(org);
    r.WorkspaceID = std::move(ws);
    r.GatewayID = std::move(gw);
    r.SourceScope = std::move(source);
    return r;
  };
  struct Case {
    const char* name;
    GuardrailConfigRecord a, b;
    bool want;
  } cases[] = {
      {"same workspace", rec("", "w1", "", ""), rec("", "w1", "", ""), true},
      {"workspace vs none", rec("", "w1", "", ""), rec("", "", "", ""), false},
      {"none vs workspace", rec("", "", "", "s"), rec("", "w1", "", "s"), false},
      {"other workspace", rec("", "w1", "", ""), rec("", "w2", "", ""), false},
      {"same org, other gateway", rec("o", "", "g1", ""), rec("o", "", "g2", ""), false},
      {"no ids, same source", rec("", "", "", "workspace"), rec("", "", "", "workspace"), true},
      {"no ids, other source", rec("", "", "", "workspace"), rec("", "", "", "gateway"), false},
      {"no ids, empty sources", rec("", "", "", ""), rec("", "", "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameGuardrailConfigScope(c.a, c.b), c.want);
  }
}

// The braces fill the organization, workspace and gateway ids in that order, and the first
// non-empty one names the level.
TEST(GuardrailScope, TypeByFirstIdSet) {
  EXPECT_EQ((GuardrailScope{"o", "w", "g"}.Type()), "organization");
  EXPECT_EQ((GuardrailScope{"", "w", "g"}.Type()), "workspace");
  EXPECT_EQ((GuardrailScope{"", "", "g"}.Type()), "gateway");
  EXPECT_EQ((GuardrailScope{}.Type()), "");
}

}  // namespace
}  // namespace orvik::storage
