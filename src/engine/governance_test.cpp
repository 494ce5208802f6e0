/*
 * Tests governance admission from several sides: how the resolver decides from the stored posture
 * and governance rules, how a rule's condition list matches a call, which server baseline and
 * exception records parse as well formed, how store failures are wrapped, and what messages and
 * audit events the admission interceptor produces. Each resolver test builds a FakeGovernanceStore
 * and sets its posture, records or injected errors. The resolver or interceptor then reads that
 * store. Assertions then check the admission, the error text and the last list scope the store
 * saw.
 */
#include "src/engine/governance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "src/engine/engine_test_util.h"
#include "src/storage/governance.h"

namespace orvik::engine {
namespace {

using ::testing::HasSubstr;

base::Context Bg() { return base::Context::Background(); }

class FakeGovernanceStore : public storage::GovernanceStore {
 public:
  base::Result<storage::ResolvedPolicySettings> GetGuardrailConfigSettings(const base::Context&) override {
    // Checked before the posture, so a test can make the settings read fail while keeping any
    // posture value.
    if (settings_error) return *settings_error;
    return storage::ResolvedPolicySettings{posture};
  }
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigs(const base::Context&,
                                                                                 const std::string& org,
                                                                                 const std::string& ws,
                                                                                 const std::string& gw,
                                                                                 const std::string& type) override {
    // Joins the four list arguments with '|' so a test can assert the whole scope at once; the
    // resolver tests expect "|||governance", that is, empty org, workspace and gateway and type
    // governance.
    last_scope = org + "|" + ws + "|" + gw + "|" + type;
    if (list_error) return *list_error;
    return records;
  }
  // Starts permissive so a fresh store admits calls unless a test changes it.
  std::string posture = "default_allow";
  std::vector<storage::GuardrailConfigRecord> records;
  std::optional<base::Error> settings_error, list_error;
  std::string last_scope;
};

// Default ID for baselines and the parent an exception names unless told otherwise; kOtherID
// differs from it, so an exception pointing there covers no baseline built with the default.
const char* kBaselineID = "11111111-1111-4111-8111-111111111111";
const char* kOtherID = "22222222-2222-4222-8222-222222222222";

// Builds an enabled governance record in workspace scope with slug "slug-" plus the name. Records
// left at the default ID all share "r1".
storage::GuardrailConfigRecord Rule(std::string name, std::string config, std::string conditions,
                                    std::string id = "r1", bool enabled = true) {
  storage::GuardrailConfigRecord r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Slug = "slug-" + r.Name;
  r.Type = "governance";
  r.GuardrailType = "governance";
  r.Enabled = enabled;
  r.Config = std::move(config);
  r.Conditions = std::move(conditions);
  r.SourceScope = "workspace";
  return r;
}

// Splices one condition object together as text, so field, op, value and logic must not need JSON
// escaping. Example: Cond("server_name","equals","docs","AND") gives
// {"field":"server_name","operator":"equals","value":"docs","logic":"AND"}; with no logic the key
// is left out.
std::string Cond(const std::string& field, const std::string& op, const std::string& value,
                 const std::string& logic = "") {
  std::string s = R"({"field":")" + field + R"(","operator":")" + op + R"(","value":")" + value + "\"";
  if (!logic.empty()) s += R"(,"logic":")" + logic + "\"";
  return s + "}";
}

// A blocking server_default rule with a single server_name condition; its ID must be UUID-shaped
// for the well-formedness test's baseline case to pass.
storage::GuardrailConfigRecord Baseline(const std::string& server, const std::string& id = kBaselineID) {
  return Rule("baseline " + server, R"({"decision":"block","policy_role":"server_default"})",
              "[" + Cond("server_name", "equals", server) + "]", id);
}

// An allowing server_exception rule tied to a baseline through parent_rule_id, matching server AND
// tool, with ID "e-" plus the tool name.
storage::GuardrailConfigRecord Exception(const std::string& server, const std::string& tool,
                                         const std::string& parent = kBaselineID) {
  return Rule("exception " + server + "/" + tool,
              R"({"decision":"allow","policy_role":"server_exception","parent_rule_id":")" + parent + "\"}",
              "[" + Cond("server_name", "equals", server, "AND") + "," + Cond("tool_name", "equals", tool) + "]",
              "e-" + tool);
}

// Client ID defaults to "cli", which the expected reason texts quote.
GovernanceTarget Call(std::string server, std::string tool, std::string client = "cli") {
  GovernanceTarget t;
  t.ServerName = std::move(server);
  t.ToolName = std::move(tool);
  t.ClientID = std::move(client);
  return t;
}

// Each case runs against its own store and checks the allow flag, the action word, the reason, the
// matched rule name and the normalised posture.
TEST(GovernanceResolver, Admissions) {
  struct Case {
    const char* name;
    std::string posture;
    std::vector<storage::GuardrailConfigRecord> records;
    GovernanceTarget target;
    bool allowed;
    std::string reason;
    std::string rule;  // name, "" for none
  };
  auto allowDocs = Rule("allow docs", R"({"decision":"allow"})", "[" + Cond("server_name", "equals", "docs") + "]");
  auto blockDocs = Rule("block docs", R"({"decision":"block"})", "[" + Cond("server_name", "equals", "docs") + "]");
  // Copy of blockDocs that differs only in being disabled, so the case shows the flag alone
  // removes it.
  auto disabledBlock = blockDocs;
  disabledBlock.Enabled = false;
  // Same exception but organisation-scoped; the expected outcome shows an exception only covers a
  // baseline from the same source scope.
  auto otherScope = Exception("docs", "read");
  otherScope.SourceScope = "organization";
  // Carries the server_default role but two conditions, which makes it malformed; it still blocks,
  // under its own reason wording.
  auto malformedBaseline = Rule("two-cond baseline", R"({"decision":"block","policy_role":"server_default"})",
                                "[" + Cond("server_name", "equals", "docs") + "," + Cond("tool_name", "equals", "x") + "]",
                                kBaselineID);
  // An unknown policy_role: the allow variant is ignored under default deny, while the block
  // variant below still blocks as a malformed policy.
  auto otherRoleAllow = Rule("other role", R"({"decision":"allow","policy_role":"other"})",
                             "[" + Cond("server_name", "equals", "docs") + "]");
  auto otherRoleBlock = Rule("other role block", R"({"decision":"block","policy_role":"other"})",
                             "[" + Cond("server_name", "equals", "docs") + "]");
  // "{}" is not a list and "[]" has no conditions; the expected allow shows neither matches.
  auto noConditions = Rule("no conditions", R"({"decision":"block"})", "{}");
  auto emptyConditions = Rule("empty conditions", R"({"decision":"block"})", "[]");
  // Unparseable config gives no decision, and the expected result treats it as block.
  auto badConfig = Rule("bad config", "{not json", "[" + Cond("server_name", "equals", "docs") + "]");

  // The reason text drops empty parts: Call("docs","","") yields only server "docs", and an empty
  // client leaves out the client part. Block wins over allow whatever their order, and a posture
  // is default_allow only when it is exactly that text.
  const Case cases[] = {
      {"no records, default allow", "default_allow", {}, Call("docs", "read"), true, "", ""},
      {"no records, default deny", "default_deny", {}, Call("docs", "read"), false,
       R"(client "cli", server "docs", tool "read" is not explicitly allowed)", ""},
      {"posture differing in case is deny", "Default_Allow", {}, Call("docs", "read"), false,
       R"(client "cli", server "docs", tool "read" is not explicitly allowed)", ""},
      {"posture with blanks is deny", " default_allow", {}, Call("docs", "", ""), false,
       R"(server "docs" is not explicitly allowed)", ""},
      {"explicit allow under deny", "default_deny", {allowDocs}, Call("docs", "read"), true,
       R"(matched explicit governance allow "allow docs")", "allow docs"},
      {"allow then block: block", "default_allow", {allowDocs, blockDocs}, Call("docs", "read"), false,
       R"(matched explicit governance block "block docs")", "block docs"},
      {"block then allow: block", "default_allow", {blockDocs, allowDocs}, Call("docs", "read"), false,
       R"(matched explicit governance block "block docs")", "block docs"},
      {"disabled block ignored", "default_allow", {disabledBlock}, Call("docs", "read"), true, "", ""},
      {"absent conditions never match", "default_allow", {noConditions, emptyConditions}, Call("docs", "read"), true,
       "", ""},
      {"undecodable config reads as block", "default_allow", {badConfig}, Call("docs", "read"), false,
       R"(matched explicit governance block "bad config")", "bad config"},
      {"baseline with covering exception", "default_allow", {Baseline("docs"), Exception("docs", "read")},
       Call("docs", "read"), true, R"(matched server governance exception "exception docs/read")",
       "exception docs/read"},
      {"baseline, uncovered tool", "default_allow", {Baseline("docs"), Exception("docs", "read")},
       Call("docs", "write"), false, R"(matched server governance baseline "baseline docs")", "baseline docs"},
      {"exception for another baseline", "default_allow", {Baseline("docs"), Exception("docs", "read", kOtherID)},
       Call("docs", "read"), false, R"(matched server governance baseline "baseline docs")", "baseline docs"},
      {"exception in another scope", "default_allow", {Baseline("docs"), otherScope}, Call("docs", "read"), false,
       R"(matched server governance baseline "baseline docs")", "baseline docs"},
      {"server admission never meets an exception", "default_allow", {Baseline("docs"), Exception("docs", "read")},
       Call("docs", "", ""), false, R"(matched server governance baseline "baseline docs")", "baseline docs"},
      {"malformed baseline blocks", "default_allow", {malformedBaseline}, Call("docs", "x"), false,
       R"(matched malformed server governance baseline "two-cond baseline")", "two-cond baseline"},
      {"other role with allow ignored", "default_deny", {otherRoleAllow}, Call("docs", "read", ""), false,
       R"(server "docs", tool "read" is not explicitly allowed)", ""},
      {"other role with block", "default_allow", {otherRoleBlock}, Call("docs", "read"), false,
       R"(matched malformed governance policy "other role block")", "other role block"},
      {"baseline of another server", "default_allow", {Baseline("mail")}, Call("docs", "read"), true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case keeps last_scope and records from leaking between cases.
    auto store = std::make_shared<FakeGovernanceStore>();
    store->posture = c.posture;
    store->records = c.records;
    auto a = GovernanceResolver(store).Admit(Bg(), c.target);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Allowed, c.allowed);
    EXPECT_EQ(a->Action, c.allowed ? "allow" : "block");
    EXPECT_EQ(a->Reason, c.reason);
    EXPECT_EQ(a->Rule ? a->Rule->Name : "", c.rule);
    // Mirrors the expected normalisation: empty or exactly "default_allow" counts as allow;
    // anything else, including "Default_Allow" or " default_allow", becomes default_deny.
    std::string normalised = (c.posture.empty() || c.posture == "default_allow") ? "default_allow" : "default_deny";
    EXPECT_EQ(a->Posture, normalised);
    EXPECT_EQ(store->last_scope, "|||governance");
  }
}

// A condition's "logic" joins it to the next one; "OR" starts a new group and "AND" binds tighter,
// so [a, b OR, c] reads as (a AND b) OR c. Only the exact upper-case word "OR" splits.
TEST(GovernanceRecordMatches, GroupsAndOperators) {
  struct Case {
    const char* name;
    std::string conditions;
    GovernanceTarget target;
    bool matches;
  };
  GovernanceTarget docsRead = Call("docs", "read");
  const Case cases[] = {
      {"a OR b, a holds", "[" + Cond("server_name", "equals", "docs", "OR") + "," + Cond("tool_name", "equals", "nope") + "]",
       docsRead, true},
      {"a OR b, b holds", "[" + Cond("server_name", "equals", "x", "OR") + "," + Cond("tool_name", "equals", "read") + "]",
       docsRead, true},
      {"(a AND b) OR c, a and b", "[" + Cond("server_name", "equals", "docs") + "," + Cond("tool_name", "equals", "read", "OR") + "," +
                                       Cond("client_id", "equals", "nobody") + "]",
       docsRead, true},
      {"(a AND b) OR c, only c", "[" + Cond("server_name", "equals", "x") + "," + Cond("tool_name", "equals", "read", "OR") + "," +
                                      Cond("client_id", "equals", "cli") + "]",
       docsRead, true},
      {"(a AND b) OR c, only a", "[" + Cond("server_name", "equals", "docs") + "," + Cond("tool_name", "equals", "x", "OR") + "," +
                                      Cond("client_id", "equals", "nobody") + "]",
       docsRead, false},
      {"other logic words join with AND", "[" + Cond("server_name", "equals", "docs", "or") + "," + Cond("tool_name", "equals", "x") + "]",
       docsRead, false},
      {"equals trims the condition value", "[" + Cond("server_name", "equals", "  docs ") + "]", docsRead, true},
      {"equals is case-sensitive", "[" + Cond("server_name", "equals", "Docs") + "]", docsRead, false},
      {"in_list items trimmed", "[" + Cond("tool_name", "in_list", " alpha , , read ") + "]", docsRead, true},
      {"in_list not against padded target", "[" + Cond("tool_name", "in_list", "alpha, beta") + "]", Call("docs", " alpha"),
       false},
      {"in_list never for empty target", "[" + Cond("user_role", "in_list", "alpha,,beta") + "]", docsRead, false},
      {"user_role without role", "[" + Cond("user_role", "equals", "admin") + "]", docsRead, false},
      {"field name case matters", "[" + Cond("Server_Name", "equals", "docs") + "]", docsRead, false},
      {"operator case matters", "[" + Cond("server_name", "EQUALS", "docs") + "]", docsRead, false},
      {"unknown operator", "[" + Cond("server_name", "starts_with", "d") + "]", docsRead, false},
      {"non-string member", R"([{"field":"server_name","operator":"equals","value":3}])", docsRead, false},
      {"not a list", R"({"field":"server_name"})", docsRead, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The block decision is irrelevant here; only the condition text decides the match.
    auto r = Rule("r", R"({"decision":"block"})", c.conditions);
    EXPECT_EQ(governanceRecordMatches(r, c.target), c.matches);
  }
}

// Checks storage::ParseGovernanceServerPolicy: a well-formed record yields its role, trimmed
// server and tool; a rejected one yields ok false and empty fields.
TEST(GovernanceServerPolicy, WellFormedness) {
  struct Case {
    const char* name;
    storage::GuardrailConfigRecord record;
    bool well_formed;
    std::string role, server, tool;
  };
  // Exception conditions may come in either order, and the tool value " read " is trimmed to
  // "read".
  auto exceptionReversed = Exception("docs", "read");
  exceptionReversed.Conditions = "[" + Cond("tool_name", "equals", " read ") + "," + Cond("server_name", "equals", "docs") + "]";
  // Logic "AND" on the last condition has no successor to join, so the record is rejected.
  auto exceptionBadLastLogic = Exception("docs", "read");
  exceptionBadLastLogic.Conditions =
      "[" + Cond("server_name", "equals", "docs") + "," + Cond("tool_name", "equals", "read", "AND") + "]";
  auto exceptionLogicNumber = Exception("docs", "read");
  exceptionLogicNumber.Conditions =
      R"([{"field":"server_name","operator":"equals","value":"docs","logic":1},{"field":"tool_name","operator":"equals","value":"read"}])";
  // The well-formedness test requires a baseline ID to be a UUID.
  auto baselineNonUUID = Baseline("docs", "not-a-uuid");
  auto baselineExtraKey = Baseline("docs");
  // Baseline config must carry exactly decision and policy_role; any extra key rejects it.
  baselineExtraKey.Config = R"({"decision":"block","policy_role":"server_default","x":1})";
  // A server value that trims to empty is rejected.
  auto baselineBlankValue = Baseline("  ");
  auto baselineWithLogic = Baseline("docs");
  baselineWithLogic.Conditions = "[" + Cond("server_name", "equals", "docs", "AND") + "]";
  auto notGovernance = Baseline("docs");
  notGovernance.Type = "custom";
  const Case cases[] = {
      {"baseline", Baseline(" docs "), true, "server_default", "docs", ""},
      {"exception", Exception("docs", "read"), true, "server_exception", "docs", "read"},
      {"exception either order", exceptionReversed, true, "server_exception", "docs", "read"},
      {"exception last logic AND", exceptionBadLastLogic, false, "", "", ""},
      {"exception logic not a string", exceptionLogicNumber, false, "", "", ""},
      {"baseline id not a UUID", baselineNonUUID, false, "", "", ""},
      {"baseline extra config key", baselineExtraKey, false, "", "", ""},
      {"baseline blank value", baselineBlankValue, false, "", "", ""},
      {"baseline with logic", baselineWithLogic, false, "", "", ""},
      {"not a governance record", notGovernance, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, ok] = storage::ParseGovernanceServerPolicy(c.record);
    EXPECT_EQ(ok, c.well_formed);
    EXPECT_EQ(p.Role, c.role);
    EXPECT_EQ(p.ServerName, c.server);
    EXPECT_EQ(p.ToolName, c.tool);
  }
  // A non-string policy_role parses but yields no role, so the pair is empty text with true; empty
  // config text fails to parse, so it gives empty text with false.
  EXPECT_EQ(storage::GovernancePolicyRoleFromConfig(R"({"policy_role":3})"), std::make_pair(std::string(), true));
  EXPECT_EQ(storage::GovernancePolicyRoleFromConfig(""), std::make_pair(std::string(), false));
  EXPECT_EQ(storage::GovernanceDecisionFromConfig(R"({"decision":"allow"})"), "allow");
  // Only the exact lower-case "allow" allows; case variants and empty text fall back to block.
  EXPECT_EQ(storage::GovernanceDecisionFromConfig(R"({"decision":"Allow"})"), "block");
  EXPECT_EQ(storage::GovernanceDecisionFromConfig(""), "block");
}

// Store errors come back wrapped with the step that failed; the settings read happens before
// listing.
TEST(GovernanceResolver, StoreFailures) {
  auto store = std::make_shared<FakeGovernanceStore>();
  store->settings_error = base::New("no such table");
  auto a = GovernanceResolver(store).Admit(Bg(), Call("d", "t"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "get guardrail config settings: no such table");
  // Clearing the settings error lets the second call reach the list step.
  store->settings_error.reset();
  store->list_error = base::New("locked");
  a = GovernanceResolver(store).Admit(Bg(), Call("d", "t"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "list governance rules: locked");
  EXPECT_EQ(GovernanceResolver(nullptr).Admit(Bg(), Call("d", "t")).error().message(),
            "governance resolver store is nil");
}

// Drives the interceptor through posture allow, posture deny, a rule allow, a rule block and a
// list failure against one store and recorder.
TEST(GovernanceAdmissionInterceptor, RefusesRecordsAndPassesThrough) {
  auto store = std::make_shared<FakeGovernanceStore>();
  auto recorder = std::make_shared<testing::CaptureRecorder>();
  auto i = NewGovernanceAdmissionInterceptor(NewGovernanceResolver(store), recorder);
  EXPECT_EQ(i->Name(), "governance_admission");
  EXPECT_EQ(i->Priority(), 24);

  // Posture allow, nothing recorded.
  auto req = testing::ToolCall("docs", "read", "{}");
  // An admission under posture allow with no rule records nothing.
  EXPECT_TRUE(i->BeforeRequest(Bg(), *req));
  EXPECT_TRUE(recorder->Events().empty());

  // Default deny: the posture message, the posture identity.
  store->posture = "default_deny";
  // The deny message prefixes the resolver's reason, using the client ID that testing::ToolCall
  // sets. The event uses a fixed posture identity and empty Matches, and the request context is a
  // JSON object holding seven keys with empty strings for absent values.
  auto st = i->BeforeRequest(Bg(), *req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(Request blocked by Orvik governance posture: client "claude-code", server "docs", tool "read" is not explicitly allowed)");
  auto ev = recorder->Events().back();
  EXPECT_EQ(ev.GuardrailID, "governance-posture");
  EXPECT_EQ(ev.GuardrailSlug, "default-deny");
  EXPECT_EQ(ev.GuardrailType, "governance");
  EXPECT_EQ(ev.Action, "block");
  EXPECT_EQ(ev.EnforcementMode, "block");
  EXPECT_EQ(ev.Matches, "");
  EXPECT_EQ(ev.RequestContext,
            R"({"client_id":"claude-code","client_type":"","method":"tools/call","server_identity":"","tool_name":"read","upstream":"docs","user_role":""})");
  EXPECT_THAT(ev.TriggerDetails, HasSubstr(R"("governance_decision":"block","governance_posture":"default_deny")"));
  EXPECT_THAT(ev.TriggerDetails, HasSubstr(R"("rule_name":"Default deny posture")"));

  // A rule: its quoted name; an allow by a rule is recorded too.
  store->records = {Rule("allow \"docs\"", R"({"decision":"allow"})", "[" + Cond("server_name", "equals", "docs") + "]")};
  EXPECT_TRUE(i->BeforeRequest(Bg(), *req));
  EXPECT_EQ(recorder->Events().back().Action, "allow");
  store->records = {Rule("block docs", R"({"decision":"block"})", "[" + Cond("server_name", "equals", "docs") + "]")};
  st = i->BeforeRequest(Bg(), *req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(Request blocked by Orvik governance rule: "block docs")");
  // Wrapping by the pipeline leaves the user-facing message unchanged.
  EXPECT_EQ(pipeline::NewInterceptorError("governance_admission", "before_request", st.error()).message(),
            R"(Request blocked by Orvik governance rule: "block docs")");

  store->list_error = base::New("locked");
  st = i->BeforeRequest(Bg(), *req);
  ASSERT_FALSE(st);
  // A store failure surfaces as an error prefixed with "evaluate governance admission", not as a
  // block.
  EXPECT_EQ(st.error().message(), "evaluate governance admission: list governance rules: locked");
}

TEST(GovernanceAdmissionError, WithoutAdmission) {
  GovernanceAdmissionError e;
  // A default-constructed error with no admission falls back to the generic blocked message.
  EXPECT_EQ(e.UserFacingMessage(), "Request blocked by Orvik governance");
}

}  // namespace
}  // namespace orvik::engine
