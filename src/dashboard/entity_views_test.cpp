// The connector, agent, tool and model views, the guardrail catalogue and
// the admin log, over a real store filled with the rows gateways write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/entity_fixture_test_util.h"
#include "src/dashboard/internal.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::dashboard {
namespace {

using namespace std::chrono_literals;
using testing::Running;
using testing::Bg;
using testing::Fill;
using testing::HubConfig;
using testing::FakeEvents;
using testing::HubGet;



int Status(Running& s, const std::string& path, std::string* error = nullptr) {
  int st = 0;
  auto v = s.GetJSON(path, &st);
  if (error) *error = v.GetString("error");
  return st;
}

// Connector views are checked twice: first on an empty store, then after Fill has written the
// fixture rows.
TEST(ConnectorsView, ListDetailAndGateway) {
  Running s;
  {
    // Another query than the ones below: list answers are cached briefly.
    auto empty = s.GetJSON("/api/servers?since=1h");
    // Even with no rows, the list answers with a zero count and a servers array.
    EXPECT_EQ(empty.GetInt("count"), 0);
    EXPECT_TRUE(empty.At("servers").IsArray());
    // On an empty store, the per-gateway list gives null for servers rather than an array.
    EXPECT_TRUE(s.GetJSON("/api/gateways/g1/servers").At("servers").IsNull());
  }
  // Fill is given the current time, so the fixture rows lie near now rather than at a fixed
  // instant.
  Fill(*s.store(), base::Now());
  auto list = s.GetJSON("/api/servers");
  // The fixture yields two connectors, with files first. The counts below are files' own: four
  // requests with one failure, two tools, and two gateways and users each.
  ASSERT_EQ(list.GetInt("count"), 2);
  const auto& files = list.At("servers")[0];
  EXPECT_EQ(files.GetString("name"), "files");
  EXPECT_EQ(files.GetInt("request_count"), 4);
  EXPECT_EQ(files.GetInt("error_count"), 1);
  EXPECT_EQ(files.GetInt("tool_count"), 2);
  EXPECT_EQ(files.GetInt("gateway_count"), 2);
  EXPECT_EQ(files.GetInt("user_count"), 2);
  // The average latency is fractional, so it is compared with EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(*files.At("avg_latency_ms").AsDouble(), 2.5);
  // Gateway g2 still sees both connectors, while workspace w1 narrows the list to one.
  EXPECT_EQ(s.GetJSON("/api/servers?gateway_id=g2").GetInt("count"), 2);
  EXPECT_EQ(s.GetJSON("/api/servers?workspace=w1").GetInt("count"), 1);

  // The name contains a slash and is therefore percent-encoded. A negative trace_limit is not
  // refused, and both of team/github's traces still come back.
  auto detail = s.GetJSON("/api/servers/team%2Fgithub?trace_limit=-5");
  EXPECT_EQ(detail.GetString("name"), "team/github");
  EXPECT_EQ(detail.GetInt("request_count"), 2);
  EXPECT_EQ(detail.GetInt("trace_total"), 2);
  EXPECT_EQ(detail.At("traces").size(), 2u);
  // Traces in the detail carry no request payload field.
  EXPECT_EQ(detail.At("traces")[0].Find("request"), nullptr);
  EXPECT_EQ(detail.At("by_gateway").size(), 1u);  // the trace without a gateway is not a gateway
  EXPECT_EQ(detail.GetString("transport_type"), "stdio");
  // A negative trace_offset is tolerated too, and trace_limit=1 still caps the list at one trace.
  EXPECT_EQ(s.GetJSON("/api/servers/files?trace_limit=1&trace_offset=-1").At("traces").size(), 1u);

  // An unknown connector is not a 404. It answers with zero counts, leaves out the fields that
  // need a row, and keeps every breakdown as an array.
  auto unknown = s.GetJSON("/api/servers/nothing");
  EXPECT_EQ(unknown.GetInt("request_count"), 0);
  EXPECT_EQ(unknown.Find("transport_type"), nullptr);
  EXPECT_EQ(unknown.Find("last_active_at"), nullptr);
  for (const char* k : {"by_gateway", "by_user", "by_tool", "traces"}) EXPECT_TRUE(unknown.At(k).IsArray()) << k;

  // The gateway in the path decides over the gateway_id query parameter. The answer is g1's single
  // upstream, not g2's two connectors.
  auto per_gw = s.GetJSON("/api/gateways/g1/servers?gateway_id=g2");
  ASSERT_EQ(per_gw.At("servers").size(), 1u);
  EXPECT_EQ(per_gw.At("servers")[0].GetString("upstream"), "files");

  std::string err;
  // %zz is not a valid percent escape, so the name cannot be decoded and the request is refused
  // with 400.
  EXPECT_EQ(Status(s, "/api/servers/%zz", &err), 400);
  EXPECT_EQ(err, "invalid server name");
  // A timestamp without a time zone offset is not RFC3339, so it is refused.
  EXPECT_EQ(Status(s, "/api/servers?until=2026-01-01T00:00:00", &err), 400);
  EXPECT_EQ(err, "invalid 'until' parameter: must be RFC3339 format");
}

// Agent views are checked the same way: first empty, then over the fixture, through the list, one
// client's versions and the per-gateway list.
TEST(AgentsView, ListVersionsAndGateway) {
  Running s;
  // Before any rows exist, a client's versions and a gateway's clients are null, not empty arrays.
  EXPECT_TRUE(s.GetJSON("/api/clients/x").At("versions").IsNull());
  EXPECT_TRUE(s.GetJSON("/api/gateways/g/clients").At("clients").IsNull());
  Fill(*s.store(), base::Now());
  auto list = s.GetJSON("/api/clients");
  // The fixture holds three clients. claude-code sorts first, with two versions and one failed
  // request.
  ASSERT_EQ(list.GetInt("total"), 3);
  const auto& top = list.At("clients")[0];
  EXPECT_EQ(top.GetString("name"), "claude-code");
  EXPECT_EQ(top.GetString("client_type"), "cli");
  EXPECT_EQ(top.GetInt("version_count"), 2);
  EXPECT_EQ(top.GetInt("error_count"), 1);
  // success_rate is a percentage. With one of claude-code's three requests failing, it is two
  // thirds of 100, compared with exact equality.
  EXPECT_EQ(*top.At("success_rate").AsDouble(), 2.0 / 3.0 * 100);
  EXPECT_DOUBLE_EQ(*top.At("avg_latency_ms").AsDouble(), 2.0);
  // cursor's rows give it no client type, and the field is left out entirely rather than sent
  // empty.
  for (size_t i = 0; i < list.At("clients").size(); ++i) {
    if (list.At("clients")[i].GetString("name") == "cursor") {
      EXPECT_EQ(list.At("clients")[i].Find("client_type"), nullptr);
    }
  }

  // a%2Fb decodes to a/b, so client names may contain slashes.
  auto ab = s.GetJSON("/api/clients/a%2Fb");
  EXPECT_EQ(ab.GetString("client"), "a/b");
  ASSERT_EQ(ab.At("versions").size(), 1u);
  // avg_duration_ns is in nanoseconds; the fixture's a/b version averages 5 ms.
  EXPECT_EQ(*ab.At("versions")[0].At("avg_duration_ns").AsDouble(), 5000000);

  // As with connectors, the path's gateway wins over gateway_id. The per-gateway answer lists
  // versions as separate rows and carries no total field.
  auto g1 = s.GetJSON("/api/gateways/g1/clients?gateway_id=g2");
  ASSERT_EQ(g1.At("clients").size(), 3u);  // claude-code 1.0 and 1.1, cursor
  EXPECT_EQ(g1.Find("total"), nullptr);

  std::string err;
  EXPECT_EQ(Status(s, "/api/clients/%zz", &err), 400);
  EXPECT_EQ(err, "invalid client name");
  // since accepts a duration or an RFC3339 timestamp; a word such as soon is neither.
  EXPECT_EQ(Status(s, "/api/clients?since=soon", &err), 400);
  EXPECT_EQ(err, "invalid 'since' parameter: must be a duration (e.g., 15m, 1h, 7d, 1w) or RFC3339 timestamp");
}

// The tool list must also show tools known only from blocked decisions. The tool detail must match
// its tool name exactly, not as a substring of another tool's name.
TEST(ToolsView, ListMergesBlocksAndDetailMatchesExactly) {
  Running s;
  // now is kept so the extra audit and anomaly rows below can be stamped relative to Fill's rows.
  const base::Time now = base::Now();
  Fill(*s.store(), now);
  auto list = s.GetJSON("/api/tools");
  std::vector<std::string> keys;
  for (size_t i = 0; i < list.At("tools").size(); ++i) {
    const auto& t = list.At("tools")[i];
    // Each tool is keyed as server/name, so the order check covers both fields.
    keys.push_back(t.GetString("server") + "/" + t.GetString("name"));
  }
  // The expected order agrees with byte order of server/name, where upper case precedes lower
  // case.
  EXPECT_THAT(keys, ::testing::ElementsAre("files/Write", "files/delete_file", "files/read_file", "team/github/search"));
  // delete_file is listed only because it was blocked. It has no calls and so no last_active_at,
  // yet its blocked_count is one.
  const auto& blocked_only = list.At("tools")[1];
  EXPECT_EQ(blocked_only.GetInt("call_count"), 0);
  EXPECT_EQ(blocked_only.GetInt("blocked_count"), 1);
  EXPECT_EQ(blocked_only.Find("last_active_at"), nullptr);
  // read_file has both calls and a blocked decision, merged into one row.
  EXPECT_EQ(list.At("tools")[2].GetInt("blocked_count"), 1);
  // The server filter takes a name with an unencoded slash in the query string.
  EXPECT_EQ(s.GetJSON("/api/tools?server=team/github").GetInt("count"), 1);

  // More decisions than the detail shows, and one whose action only
  // contains the tool's name.
  for (int i = 0; i < 25; ++i) {
    // These are 25 denials on files with action read, alternating governance and guardrail types.
    // Each is one second older than the last, so b100, at i = 0, is the newest.
    storage::AuditEvent e;
    e.ID = "b" + std::to_string(100 + i);
    e.EventType = i % 2 ? "governance" : "guardrail";
    e.Upstream = "files";
    e.Action = "read";
    e.Outcome = "deny";
    e.Timestamp = now - std::chrono::seconds(100 + i);
    ASSERT_TRUE(s.store()->StoreAudit(Bg(), e));
  }
  for (int i = 0; i < 22; ++i) {
    // These are 22 anomalies for tool read, inserted straight into the table. an10 is stamped now
    // and each later one a second older.
    storage::sqlite::testing::Sql(
        *s.store(),
        "INSERT INTO anomaly_events (id, request_id, session_id, workspace_id, upstream, tool_name, request_type, "
        "risk_level, score, confidence, explanation, recommended_action, source, timestamp) "
        "VALUES (?, 'r', 's', 'w1', 'files', 'read', 'tool_call', 'high', 0.5, 1, 'odd', 'review', 'local', ?)",
        {"an" + std::to_string(10 + i), base::FormatRFC3339Nano(now - std::chrono::seconds(i))});
  }
  // files/read names tool read, whose detail must not pick up read_file's rows.
  auto read = s.GetJSON("/api/tools/files/read");
  // anomaly_count reports all 22 while the list stops at 20, newest first.
  EXPECT_EQ(read.GetInt("anomaly_count"), 22);
  ASSERT_EQ(read.At("anomalies").size(), 20u);
  EXPECT_EQ(read.At("anomalies")[0].GetString("id"), "an10");
  // read has no traces of its own, so its call count is zero despite its blocked events.
  EXPECT_EQ(read.GetInt("call_count"), 0);
  // blocked_events is capped at 20 as well, while blocked_count below still reports all 25
  // denials.
  ASSERT_EQ(read.At("blocked_events").size(), 20u);
  EXPECT_EQ(read.At("blocked_events")[0].GetString("id"), "b100");  // newest first
  EXPECT_EQ(read.GetInt("blocked_count"), 25);

  // read_file keeps its three fixture calls, one failed, so its success_rate is again two thirds
  // of 100.
  auto rf = s.GetJSON("/api/tools/files/read_file");
  EXPECT_EQ(rf.GetInt("call_count"), 3);
  EXPECT_EQ(*rf.At("success_rate").AsDouble(), 2.0 / 3.0 * 100);
  ASSERT_EQ(rf.At("blocked_events").size(), 2u);  // deny and allow, not the "read" ones
  // All of read_file's calls come from a single client.
  EXPECT_EQ(rf.At("by_client").size(), 1u);
  EXPECT_EQ(rf.GetInt("trace_total"), 3);
  EXPECT_TRUE(rf.At("anomalies").IsArray());

  std::string err;
  // The tools list words its since error differently from the connector and client lists.
  EXPECT_EQ(Status(s, "/api/tools?since=x", &err), 400);
  EXPECT_EQ(err, "invalid since parameter");
  // A bad escape in the tool part of the path is refused the same way as in the connector path.
  EXPECT_EQ(Status(s, "/api/tools/files/%zz", &err), 400);
  EXPECT_EQ(err, "invalid tool name");
}

// The model list is capped at 500 rows. Beyond that it sets truncated instead of returning more.
TEST(ModelsView, RowsAndTheCutAtTheRowLimit) {
  Running s;
  Fill(*s.store(), base::Now());
  auto models = s.GetJSON("/api/models");
  ASSERT_EQ(models.GetInt("total"), 2);
  // When every row fits, truncated is absent rather than false.
  EXPECT_EQ(models.Find("truncated"), nullptr);
  const auto& top = models.At("models")[0];
  EXPECT_EQ(top.GetString("name"), "gpt-4o");
  // gpt-4o sorts first, with a token total of 30, all from one client.
  EXPECT_EQ(top.GetInt("total_tokens"), 30);
  EXPECT_EQ(top.GetInt("client_count"), 1);
  std::string err;
  // A timestamp with an out-of-range field fails RFC3339 parsing even though it carries a zone.
  EXPECT_EQ(Status(s, "/api/models?until=2026-13-01T00:00:00Z", &err), 400);
  EXPECT_EQ(err, "invalid 'until' parameter: must be RFC3339 format");

  const base::Time now = base::Now();
  // These are 520 traces, each with its own model name. Together with the fixture's two models,
  // that is 522 distinct models, past the 500-row limit.
  for (int i = 0; i < 520; ++i) {
    storage::TraceRecord t;
    t.ID = "m" + std::to_string(i);
    t.TraceID = t.ID;
    t.Operation = "tool_call";
    t.Upstream = "files";
    t.Name = "read_file";
    t.Status = "success";
    t.Model = "model-" + std::to_string(i);
    t.Timestamp = now;
    ASSERT_TRUE(s.store()->StoreTrace(Bg(), t));
  }
  // A different query string from the earlier list, since list answers are cached briefly. total
  // reports the 500 kept, not all 522.
  auto cut = s.GetJSON("/api/models?since=1h");
  EXPECT_EQ(cut.GetInt("total"), 500);
  EXPECT_EQ(cut.GetBool("truncated"), true);
}


// In Hub mode, this checks the admin log's organisation and role gates. It also checks that
// workspace-restricted callers see only their own workspaces on every entity view.
TEST(HubAccess, AdminLogAndWorkspaceScopedViews) {
  // The caller's organisation: e1 belongs to it and e2 to another, so only e1 may ever come back.
  const std::string org = "0b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  FakeEvents events;
  SecurityEvent mine;
  mine.ID = "e1";
  mine.OrganizationID = org;
  mine.EventType = "data.export";
  SecurityEvent theirs = mine;
  theirs.ID = "e2";
  theirs.OrganizationID = "other-org";
  events.events = {mine, theirs};
  // HubConfig is given the fake event store, whose last query lets the test check the filters
  // passed down.
  Running s(HubConfig(&events));
  Fill(*s.store(), base::Now());

  json::Value body;
  // With no headers there is no active organisation, and the admin log refuses with 403.
  EXPECT_EQ(HubGet(s, "/api/admin-log", {}, &body), 403);
  EXPECT_EQ(body.GetString("error"), "no active organization");
  EXPECT_EQ(HubGet(s, "/api/admin-log", {{"X-Org", "none"}, {"X-Role", "admin"}}), 403);
  // A viewer of the organisation lacks the right to read its admin log.
  EXPECT_EQ(HubGet(s, "/api/admin-log", {{"X-Org", org}, {"X-Role", "viewer"}}, &body), 403);
  EXPECT_EQ(body.GetString("error"), "access denied to admin log");
  // An admin's request passes the organisation and the type filter down to the store, where the
  // fake records them in events.last.
  ASSERT_EQ(HubGet(s, "/api/admin-log?type=data.export&until=2030-01-01T00:00:00Z", {{"X-Org", org}, {"X-Role", "admin"}},
                   &body),
            200);
  EXPECT_EQ(events.last.OrganizationID, org);
  EXPECT_EQ(events.last.EventType, "data.export");
  // The fake holds both e1 and e2, yet only e1, from the caller's organisation, is in the answer.
  ASSERT_EQ(body.At("events").size(), 1u);
  EXPECT_EQ(body.At("events")[0].GetString("id"), "e1");
  // metadata is an object even though e1 sets none.
  EXPECT_TRUE(body.At("events")[0].At("metadata").IsObject());
  // until must be RFC3339 here as well; a word gives 400.
  EXPECT_EQ(HubGet(s, "/api/admin-log?until=tomorrow", {{"X-Org", org}, {"X-Role", "admin"}}, &body), 400);

  // Workspace-restricted callers: their workspace only, others refused.
  const char* routes[] = {"/api/servers", "/api/servers/files", "/api/gateways/g1/servers", "/api/tools",
                          "/api/tools/files/read_file", "/api/models", "/api/clients", "/api/clients/cursor",
                          "/api/gateways/g1/clients"};
  // Each route is tried twice. A caller limited to w1 who asks for w2 is refused by workspace, and
  // an X-Workspaces of - is refused with the plain message.
  for (const char* r : routes) {
    SCOPED_TRACE(r);
    EXPECT_EQ(HubGet(s, std::string(r) + "?workspace_id=w2", {{"X-Workspaces", "w1"}}, &body), 403);
    EXPECT_EQ(body.GetString("error"), "access denied to workspace");
    EXPECT_EQ(HubGet(s, r, {{"X-Workspaces", "-"}}, &body), 403);
    EXPECT_EQ(body.GetString("error"), "access denied");
  }
  // Without a workspace_id, the w1 caller is not refused: the list is narrowed to w1.
  ASSERT_EQ(HubGet(s, "/api/servers", {{"X-Workspaces", "w1"}}, &body), 200);
  EXPECT_EQ(body.GetInt("count"), 1);  // only the connector seen in w1
  // A w2 caller sees two of the three clients.
  ASSERT_EQ(HubGet(s, "/api/clients", {{"X-Workspaces", "w2"}}, &body), 200);
  EXPECT_EQ(body.GetInt("total"), 2);

  // The catalogue in Hub mode takes the scope from the signed-in user.
  EXPECT_EQ(HubGet(s, "/api/guardrails/catalog", {{"X-Org", org}, {"X-Role", "beacon"}}), 403);
  // An organization_id equal to the caller's own passes.
  EXPECT_EQ(HubGet(s, "/api/guardrails/catalog?organization_id=" + org, {{"X-Org", org}, {"X-Role", "admin"}}), 200);
  // A well-formed id of another organisation is refused with its own message.
  EXPECT_EQ(HubGet(s, "/api/guardrails/catalog?organization_id=5b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b",
                   {{"X-Org", org}, {"X-Role", "admin"}}, &body),
            403);
  EXPECT_EQ(body.GetString("error"), "access denied to organization");
  // Nothing in this configuration resolves a gateway to its workspace, so gateway_id ends in 500
  // rather than a refusal.
  EXPECT_EQ(HubGet(s, "/api/guardrails/catalog?gateway_id=" + org, {{"X-Org", org}, {"X-Role", "admin"}}, &body),
            500);
  EXPECT_EQ(body.GetString("error"), "gateway scope resolution is unavailable");
}

// Outside Hub mode, the catalogue lists the seven built-ins and marks the ones with stored
// records, and there is no admin log.
TEST(GuardrailCatalog, LocalCatalogueAndRecords) {
  Running s;
  int st = 0;
  // The admin log route answers 404 outside Hub mode.
  s.GetJSON("/api/admin-log", &st);
  EXPECT_EQ(st, 404);
  // organization_id is accepted locally, and all seven built-ins come back unconfigured and typed
  // builtin.
  auto cat = s.GetJSON("/api/guardrails/catalog?organization_id=anything");
  ASSERT_EQ(cat.GetInt("count"), 7);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(cat.At("entries")[i].GetBool("configured"), false);
    EXPECT_EQ(cat.At("entries")[i].GetString("type"), "builtin");
  }
  // The first built-in's slug is used, so r1 matches an existing entry without naming a particular
  // guardrail.
  const std::string slug = cat.At("entries")[0].GetString("slug");
  storage::GuardrailConfigRecord builtin{.ID = "r1", .Name = "x", .Slug = slug, .Type = "builtin",
                                         .GuardrailType = slug, .Enabled = true, .EnforcementMode = "block",
                                         .Config = "{}"};
  storage::GuardrailConfigRecord custom{.ID = "r2", .Name = "No secrets", .Slug = "no-secrets", .Type = "regex",
                                        .GuardrailType = "no-secrets", .Enabled = true, .EnforcementMode = "warn",
                                        .Config = "{}"};
  storage::GuardrailConfigRecord rule{.ID = "r3", .Name = "Rule", .Slug = "rule", .Type = "governance",
                                      .GuardrailType = "rule", .Enabled = true, .EnforcementMode = "block",
                                      .Config = "{}"};
  // All stored guardrail configs are replaced with one for the first built-in, one custom regex
  // and one governance rule.
  ASSERT_TRUE(s.store()->ReplaceGuardrailConfigs(Bg(), {builtin, custom, rule}, 1, 0, 0, "", {}));
  cat = s.GetJSON("/api/guardrails/catalog");
  // Eight entries means the seven built-ins plus the custom record. r1 marks the first built-in as
  // configured instead of adding a row, and the governance rule stays out of the default list.
  ASSERT_EQ(cat.GetInt("count"), 8);
  EXPECT_EQ(cat.At("entries")[0].GetBool("configured"), true);
  EXPECT_EQ(cat.At("entries")[7].GetString("description"), "Custom guardrail");
  // type=governance with direct=true lists only the governance rule.
  auto gov = s.GetJSON("/api/guardrails/catalog?type=governance&direct=true");
  ASSERT_EQ(gov.GetInt("count"), 1);
  EXPECT_EQ(gov.At("entries")[0].GetString("description"), "Governance rule");
  // Upper-case GOVERNANCE does not select the governance rule; the full eight come back.
  EXPECT_EQ(s.GetJSON("/api/guardrails/catalog?type=GOVERNANCE").GetInt("count"), 8);
  // An unknown category yields zero entries as an empty array, not null.
  auto none = s.GetJSON("/api/guardrails/catalog?category=nothing");
  EXPECT_EQ(none.GetInt("count"), 0);
  EXPECT_TRUE(none.At("entries").IsArray());
  std::string err;
  // The scope parameters are exclusive; naming two of them is refused.
  EXPECT_EQ(Status(s, "/api/guardrails/catalog?organization_id=a&gateway_id=b", &err), 400);
  EXPECT_EQ(err, "only one of organization_id, workspace_id, or gateway_id may be specified");
}

// A Hub guardrail store: records the scope it was asked for and places
// gateway gw in workspace ws of organisation org.
class FakeHubGuardrails : public storage::GuardrailConfigStore, public GuardrailScopeResolver {
 public:
  // One recorded store query: the scope it received and whether the direct variant was used.
  struct Call {
    std::string org, ws, gw;
    bool direct;
  };
  // Records an inherited-scope query and returns no records.
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigs(const base::Context&,
                                                                                const std::string& org,
                                                                                const std::string& ws,
                                                                                const std::string& gw,
                                                                                const std::string&) override {
    calls.push_back({org, ws, gw, false});
    return std::vector<storage::GuardrailConfigRecord>{};
  }
  // Records a direct query, which the handler should send with only the narrowest scope filled.
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigsDirect(
      const base::Context&, const std::string& org, const std::string& ws, const std::string& gw,
      const std::string&) override {
    calls.push_back({org, ws, gw, true});
    return std::vector<storage::GuardrailConfigRecord>{};
  }
  // Only the configured gw resolves, to workspace ws in organisation org with team id team. Any
  // other id leaves both outputs unset yet still succeeds, which the handler reports as gateway
  // not found.
  base::Status GetGatewayWithWorkspace(const base::Context&, const std::string& id, std::optional<HubGateway>* g,
                                       std::optional<HubWorkspace>* w) override {
    if (id != gw) return base::Ok();
    *g = HubGateway{gw, ws};
    *w = HubWorkspace{ws, "team", org};
    return base::Ok();
  }
  // The scope the fake resolves; the test sets these before the server runs.
  std::string org, ws, gw;
  std::vector<Call> calls;
};

// In Hub mode, a gateway_id is resolved to its workspace and organisation and that scope is passed
// to the store. Callers who may not see the gateway are refused before any store query.
TEST(GuardrailCatalog, HubGatewayScope) {
  FakeHubGuardrails hub;
  hub.org = "0b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  hub.ws = "1b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  hub.gw = "2b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  const std::string unknown_gw = "3b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  Config cfg = HubConfig(nullptr);
  // Only the store field is set. The fake also implements GuardrailScopeResolver, and the gateway
  // lookups below resolve through it.
  cfg.GuardrailConfigStore = &hub;
  // The user may view guardrails in ws only when the header says so.
  auto inner = cfg.AuthContextLoader;
  // The existing loader is wrapped, so each request's auth context can be altered after it has
  // been loaded.
  cfg.AuthContextLoader = [inner](http::Handler next) -> http::Handler {
    return inner([next](http::ServerRequest& req, http::ResponseWriter& w) {
      if (auto* a = req.Value<AuthContext>("auth_context")) {
        AuthContext copy = *a;
        // Without access the user's only membership is in another team.
        if (req.header.Get("X-Gateway-Access") != "yes") {
          for (auto& m : copy.Memberships) m.TeamID = "another-team";
        }
        // The altered copy replaces the context under the same key, so later handlers see it.
        req.values["auth_context"] = copy;
      }
      return next(req, w);
    });
  };
  Running s(cfg);
  // An admin of org who, through the header, is a member of the gateway's team.
  const httplib::Headers admin = {{"X-Org", hub.org}, {"X-Role", "admin"}, {"X-Gateway-Access", "yes"}};
  json::Value body;
  // direct=true asks for the gateway's own records only.
  ASSERT_EQ(HubGet(s, "/api/guardrails/catalog?direct=true&gateway_id=" + hub.gw, admin, &body), 200);
  ASSERT_EQ(hub.calls.size(), 1u);
  EXPECT_EQ(hub.calls[0].gw, hub.gw);
  EXPECT_EQ(hub.calls[0].ws, "");  // direct: only the narrowest scope
  EXPECT_EQ(hub.calls[0].org, "");
  EXPECT_TRUE(hub.calls[0].direct);
  // Without direct, the store gets the whole chain: the gateway plus the workspace and
  // organisation the fake resolved.
  ASSERT_EQ(HubGet(s, "/api/guardrails/catalog?gateway_id=" + hub.gw, admin), 200);
  EXPECT_EQ(hub.calls[1].org, hub.org);
  EXPECT_EQ(hub.calls[1].ws, hub.ws);

  // The cases: an unknown but well-formed id gives 404, a malformed id 400, no team membership
  // 403, a workspace restriction excluding ws 403 even with membership, a viewer restricted
  // elsewhere a workspace 403, and no organisation 400.
  struct Case {
    std::string query;
    httplib::Headers headers;
    int status;
    const char* error;
  } cases[] = {
      {"gateway_id=" + unknown_gw, admin, 404, "gateway not found"},
      {"gateway_id=nope", admin, 400, "invalid gateway_id format"},
      {"gateway_id=" + hub.gw, {{"X-Org", hub.org}, {"X-Role", "admin"}}, 403, "access denied to gateway"},
      {"gateway_id=" + hub.gw,
       {{"X-Org", hub.org}, {"X-Role", "admin"}, {"X-Gateway-Access", "yes"}, {"X-Workspaces", "other"}}, 403,
       "access denied to gateway"},
      {"workspace_id=" + hub.ws, {{"X-Org", hub.org}, {"X-Role", "viewer"}, {"X-Workspaces", "other"}}, 403,
       "access denied to workspace"},
      {"", {{"X-Org", "none"}, {"X-Role", "admin"}}, 400, "no active organization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(HubGet(s, "/api/guardrails/catalog?" + c.query, c.headers, &body), c.status);
    EXPECT_EQ(body.GetString("error"), c.error);
  }
  // Only the two successful requests above reached the store.
  EXPECT_EQ(hub.calls.size(), 2u);  // refused requests never reach the store
}

}  // namespace
}  // namespace orvik::dashboard
