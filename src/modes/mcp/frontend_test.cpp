/*
 * Tests the MCP front end against a fake aggregator and an in-memory agent. Each test gets a fresh
 * Fixture whose Dependencies point at a FakeAggregator and a local server. Registration calls fill
 * that server, and then an Agent connects and makes calls. The tests cover the tool-name length
 * limit, schema defaulting and refusal, resource and prompt registration, and how arguments, _meta
 * and client info reach the aggregator. They also check the unregister notifications, a name
 * collision between connectors, and the admission function that always errs.
 */
#include "src/modes/mcp/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/mcp/jsonrpc.h"
#include "src/modes/mcp/frontend_test_util.h"

namespace orvik::mcpfront {
namespace {

using testing_util::Agent;
using testing_util::FakeAggregator;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ObjTool builds a tool with a plain object input schema, which the front end registers unchanged,
// so each tool built this way is accepted.
mcp::Tool ObjTool(std::string name) {
  return {.name = std::move(name), .description = "d", .input_schema = json::Object{{"type", "object"}}};
}

// deps points at the fixture's own server and aggregator, so every registration in a test lands on
// that server and every handler call is recorded by agg.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeAggregator> agg = std::make_shared<FakeAggregator>();
  mcp::Server server{{.name = "orvik", .version = "t"}};
  Dependencies deps;
  Fixture() {
    deps.Aggregator = agg;
    deps.Server = &server;
  }
  // ToolNames keeps the server's order, which the ElementsAre checks rely on to match registration
  // order.
  std::vector<std::string> ToolNames() {
    std::vector<std::string> out;
    for (const auto& t : server.Tools()) out.push_back(t.name);
    return out;
  }
};

TEST_F(Fixture, MirrorsToolsWithLengthLimit) {
  // The prefix "x__" is 3 bytes. 61 'a's make 64 bytes, equal to kMaxToolNameLength, so that tool
  // is kept. 62 'b's make 65 bytes, so that tool is refused, and c2.tools is 2 of 3.
  std::string at_limit(64 - 3, 'a');   // "x__" + 61 = 64 bytes
  std::string over_limit(65 - 3, 'b');
  UpstreamClient gh{.Name = "github"};
  UpstreamClient x{.Name = "x"};
  auto c1 = RegisterSingleUpstreamCapabilities(&gh, {ObjTool("create_issue")}, {}, {}, deps);
  auto c2 = RegisterSingleUpstreamCapabilities(&x, {ObjTool(at_limit), ObjTool(over_limit), ObjTool("ok")}, {}, {}, deps);
  EXPECT_EQ(c1.tools, 1);
  EXPECT_EQ(c2.tools, 2);
  EXPECT_THAT(ToolNames(), ElementsAre("github__create_issue", "x__" + at_limit, "x__ok"));
}

TEST_F(Fixture, SchemasDefaultedOrRefused) {
  // Names from GetAllTools already carry the connector prefix and are registered as given. a__none
  // has no schema and gets the default object schema with the dialect. a__str has a non-object
  // input schema and a__badout has a non-object output schema, so both are refused.
  agg->tools = {
      {.name = "a__none"},
      {.name = "a__str", .input_schema = json::Object{{"type", "string"}}},
      {.name = "a__badout", .input_schema = json::Object{{"type", "object"}}, .output_schema = json::Object{{"type", "array"}}},
      ObjTool("a__fine"),
  };
  auto counts = RegisterUpstreamCapabilities(deps);
  EXPECT_EQ(counts.tools, 2);
  auto tools = server.Tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "a__none");
  EXPECT_EQ(json::Write(tools[0].input_schema),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})");
  EXPECT_EQ(tools[1].name, "a__fine");
  EXPECT_EQ(json::Write(tools[1].input_schema), R"({"type":"object"})") << "plain schemas pass unchanged";
}

TEST_F(Fixture, ResourcesAndPrompts) {
  agg->resources = {{.uri = "file:///a", .name = "a", .mime_type = "text/plain"},
                    {.uri = "http://[bad", .name = "bad"},
                    {.uri = "file:///a", .name = "a-again"},
                    {.uri = "demo://b", .name = "b"}};
  agg->prompts = {{.name = "p1", .arguments = {{.name = "x", .required = true}}}};
  auto counts = RegisterUpstreamCapabilities(deps);
  EXPECT_EQ(counts.resources, 4) << "refused resources still count";
  auto resources = server.Resources();
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0].uri, "file:///a");
  EXPECT_EQ(resources[0].name, "a-again") << "the later registration replaces the earlier";
  EXPECT_EQ(resources[1].uri, "demo://b");
  ASSERT_EQ(server.Prompts().size(), 1u);
  EXPECT_EQ(server.Prompts()[0].arguments.size(), 1u);
}

// The Agent's default client info ("claude-code", "2.0.1") is what the aggregator should see on
// the handler's context. r1 sends both arguments and _meta, and r2 sends neither.
TEST_F(Fixture, ToolHandlerPassesArgumentsMetaAndClientInfo) {
  agg->tools = {ObjTool("gh__echo")};
  RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  ASSERT_TRUE(agent.session);
  auto r1 = agent.session->CallTool(base::Context::Background(),
                                    {.name = "gh__echo", .arguments = json::Object{{"m", 1}}, .meta = json::Object{{"k", "v"}}});
  ASSERT_TRUE(r1) << r1.error().message();
  auto r2 = agent.session->CallTool(base::Context::Background(), {.name = "gh__echo"});
  ASSERT_TRUE(r2);
  ASSERT_EQ(agg->calls.size(), 2u);
  EXPECT_EQ(agg->calls[0].name, "gh__echo");
  EXPECT_EQ(json::Write(json::Value(agg->calls[0].arguments)), R"({"m":1})");
  ASSERT_TRUE(agg->calls[0].client_info);
  EXPECT_EQ(agg->calls[0].client_info->Name, "claude-code");
  EXPECT_EQ(agg->calls[0].client_info->Version, "2.0.1");
  ASSERT_TRUE(agg->calls[0].request_meta);
  EXPECT_EQ(json::Write(json::Value(*agg->calls[0].request_meta)), R"({"k":"v"})");
  EXPECT_TRUE(agg->calls[1].arguments.empty()) << "no arguments: an empty object";
  EXPECT_FALSE(agg->calls[1].request_meta) << "no _meta: no request meta";
}

TEST_F(Fixture, NonObjectArgumentsFailWithCodeZero) {
  agg->tools = {ObjTool("gh__echo")};
  RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  // The raw Call sends an array as arguments, which the typed CallTool would not allow. The front
  // end rejects it before the aggregator is reached.
  auto raw = agent.session->Call(base::Context::Background(), "tools/call",
                                 json::Object{{"name", "gh__echo"}, {"arguments", json::Array{1, 2}}});
  ASSERT_FALSE(raw);
  const mcp::WireError* w = mcp::AsWireError(raw.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code, 0);
  EXPECT_THAT(w->message, ::testing::StartsWith("failed to unmarshal arguments: "));
  EXPECT_TRUE(agg->calls.empty());
}

// A connector's is_error result reaches the agent as a normal result. An error from the aggregator
// becomes a wire error with code 0 and the message unchanged. An unknown name is refused by the
// server with -32602.
TEST_F(Fixture, ErrorResultsAndErrorsReachTheAgent) {
  agg->tools = {ObjTool("gh__fails"), ObjTool("gh__blocked")};
  agg->tool_result = [](const std::string& name) -> base::Result<mcp::CallToolResult> {
    if (name == "gh__blocked") return base::New("upstream \"gh\" unavailable (state=failed): exit 1");
    return mcp::CallToolResult{.content = {mcp::Content::Text("no")}, .is_error = true};
  };
  RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  auto r = agent.session->CallTool(base::Context::Background(), {.name = "gh__fails"});
  ASSERT_TRUE(r) << "a connector's error result is a result";
  EXPECT_TRUE(r->is_error);
  auto e = agent.session->CallTool(base::Context::Background(), {.name = "gh__blocked"});
  ASSERT_FALSE(e);
  const mcp::WireError* w = mcp::AsWireError(e.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code, 0);
  EXPECT_EQ(w->message, "upstream \"gh\" unavailable (state=failed): exit 1");
  auto unknown = agent.session->CallTool(base::Context::Background(), {.name = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(mcp::AsWireError(unknown.error())->code, -32602);
}

// The fake returns contents holding only text, yet the agent sees the resource's URI and MIME
// type, so these are filled in on the way out. calls[0] is the read and calls[1] the prompt.
TEST_F(Fixture, ResourceAndPromptHandlers) {
  agg->resources = {{.uri = "demo://r", .name = "r", .mime_type = "text/plain"}};
  agg->prompts = {{.name = "greet"}};
  RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  auto read = agent.session->ReadResource(base::Context::Background(), {.uri = "demo://r"});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->contents.size(), 1u);
  EXPECT_EQ(read->contents[0].uri(), "demo://r");
  EXPECT_EQ(read->contents[0].mime_type(), "text/plain");
  auto prompt = agent.session->GetPrompt(base::Context::Background(), {.name = "greet", .arguments = {{"who", "x"}}});
  ASSERT_TRUE(prompt);
  ASSERT_EQ(agg->calls.size(), 2u);
  EXPECT_EQ(agg->calls[1].prompt_arguments.at("who"), "x");
  ASSERT_TRUE(agg->calls[1].client_info);
}

TEST_F(Fixture, AgentWithoutClientInfoSetsNone) {
  agg->tools = {ObjTool("gh__echo")};
  RegisterUpstreamCapabilities(deps);
  // An empty Implementation means no clientInfo, so nothing is placed under the client-info key.
  Agent agent(server, mcp::Implementation{});
  ASSERT_TRUE(agent.session->CallTool(base::Context::Background(), {.name = "gh__echo"}));
  EXPECT_FALSE(agg->calls[0].client_info);
}

// Both tools go in one change, so exactly one tools notification is expected. Resources and
// prompts had no entries, so they send none.
TEST_F(Fixture, UnregisterToolsOnlySendsOneToolsNotification) {
  UpstreamClient gh{.Name = "gh", .Tools = {ObjTool("a"), ObjTool("b")}};
  RegisterSingleUpstreamCapabilities(&gh, gh.Tools, {}, {}, deps);
  Agent agent(server);
  UnregisterSingleUpstream(&gh, deps);
  EXPECT_TRUE(server.Tools().empty());
  ASSERT_TRUE(Agent::WaitFor([&] { return agent.tools_changed.load() >= 1; }));
  // A ping round trip after the notification lets any stray one arrive.
  ASSERT_TRUE(agent.session->Ping(base::Context::Background()));
  EXPECT_EQ(agent.tools_changed.load(), 1);
  EXPECT_EQ(agent.resources_changed.load(), 0);
  EXPECT_EQ(agent.prompts_changed.load(), 0);
  // Unregistering with a null connector must return without failing.
  UnregisterSingleUpstream(nullptr, deps);
}

TEST_F(Fixture, UnregisteringAConnectorLeavesTheToolItLostToAnother) {
  // Connector a's tool b__c owns the mirrored name a__b__c; connector a__b's
  // tool c, which would have the same name, was refused.
  UpstreamClient a{.Name = "a", .Tools = {ObjTool("b__c")}};
  // "a" + "__" + "b__c" and "a__b" + "__" + "c" both give "a__b__c". RefusedTools marks ab's c as
  // the one that lost, so unregistering ab removes only a__b__d.
  UpstreamClient ab{.Name = "a__b", .Tools = {ObjTool("c"), ObjTool("d")}, .RefusedTools = {"c"}};
  RegisterSingleUpstreamCapabilities(&a, a.Tools, {}, {}, deps);
  RegisterSingleUpstreamCapabilities(&ab, ab.Tools, {}, {}, deps);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : server.Tools()) out.push_back(t.name);
    // The names are sorted because this test does not depend on registration order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a__b__c", "a__b__d"}));
  UnregisterSingleUpstream(&ab, deps);
  EXPECT_EQ(names(), std::vector<std::string>{"a__b__c"});
}

// RegisterSingleUpstream gets its lists from by_upstream["fs"] through UpstreamCapabilities, not
// from the agg->tools lists.
TEST_F(Fixture, RegisterSingleUpstreamReadsTheAggregator) {
  agg->by_upstream["fs"] = {.Tools = {ObjTool("read")}, .Resources = {{.uri = "file:///x", .name = "x"}}};
  UpstreamClient fs{.Name = "fs"};
  auto counts = RegisterSingleUpstream(&fs, deps);
  EXPECT_EQ(counts.tools, 1);
  EXPECT_EQ(counts.resources, 1);
  EXPECT_THAT(ToolNames(), ElementsAre("fs__read"));
  // A null connector gets empty lists from the fake, so nothing is registered.
  EXPECT_EQ(RegisterSingleUpstream(nullptr, deps).tools, 0);
}

TEST(UnavailableServerAdmission, AlwaysErrs) {
  // The returned function refuses every request with exactly the message it was built with.
  auto f = UnavailableServerAdmission("governance store unavailable");
  auto r = f(base::Context::Background(), {.Operation = "server_add", .ServerName = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "governance store unavailable");
}

}  // namespace
}  // namespace orvik::mcpfront
