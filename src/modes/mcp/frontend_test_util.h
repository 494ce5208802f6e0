// A fake aggregator and an in-memory agent session for the front end's
// tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "lib/mcp/client.h"
#include "lib/mcp/server.h"
#include "lib/mcp/transport.h"
#include "src/modes/mcp/frontend.h"
#include "src/pipeline/request.h"

namespace orvik::mcpfront::testing_util {

// FakeAggregator serves fixed lists and records every call with the
// context values the front end placed.
class FakeAggregator : public AggregatorAPI {
 public:
  // These lists are what the GetAll* methods return, as copies on each call.
  std::vector<mcp::Tool> tools;
  std::vector<mcp::Resource> resources;
  std::vector<mcp::Prompt> prompts;
  // by_upstream is keyed by connector Name and read only by UpstreamCapabilities.
  std::map<std::string, UpstreamLists> by_upstream;

  // kind is "tool", "resource" or "prompt". client_info and request_meta are read back from the
  // handler's context, which is how tests see what the front end placed there.
  struct Call {
    std::string kind, name;
    json::Object arguments;
    std::map<std::string, std::string> prompt_arguments;
    std::optional<pipeline::ClientInfo> client_info;
    std::optional<json::Object> request_meta;
  };
  // Record takes mu before appending to calls.
  std::mutex mu;
  std::vector<Call> calls;
  // By default the result is text "called <name>". Tests replace tool_result to return error
  // results or errors per tool name.
  std::function<base::Result<mcp::CallToolResult>(const std::string&)> tool_result = [](const std::string& name) {
    return base::Result<mcp::CallToolResult>(mcp::CallToolResult{.content = {mcp::Content::Text("called " + name)}});
  };

  std::vector<mcp::Tool> GetAllTools() override { return tools; }
  std::vector<mcp::Resource> GetAllResources() override { return resources; }
  std::vector<mcp::Prompt> GetAllPrompts() override { return prompts; }
  // A null client or an unknown name yields empty lists.
  UpstreamLists UpstreamCapabilities(const UpstreamClient* c) override {
    auto it = c ? by_upstream.find(c->Name) : by_upstream.end();
    return it == by_upstream.end() ? UpstreamLists{} : it->second;
  }
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             json::Value arguments) override {
    Record(ctx, "tool", name, arguments.AsObject(), {});
    return tool_result(name);
  }
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) override {
    Record(ctx, "resource", uri, {}, {});
    mcp::ReadResourceResult r;
    // The single content has only text. It has no URI or MIME type, so tests can see what the
    // front end adds.
    r.contents.push_back(mcp::ResourceContents{json::Object{{"text", "body"}}});
    return r;
  }
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                               const std::map<std::string, std::string>& args) override {
    Record(ctx, "prompt", name, {}, args);
    return mcp::GetPromptResult{.description = "d", .messages = {{"user", mcp::Content::Text("hi")}}};
  }

 private:
  // Both context lookups return an empty optional when the front end placed nothing, and tests
  // assert on that.
  void Record(const base::Context& ctx, std::string kind, std::string name, json::Object args,
              std::map<std::string, std::string> pargs) {
    std::lock_guard lock(mu);
    calls.push_back({std::move(kind), std::move(name), std::move(args), std::move(pargs),
                     pipeline::ClientInfoFromContext(ctx), pipeline::RequestMetaFromContext(ctx)});
  }
};

// Agent is an in-memory client session on a server, counting list-changed
// notifications.
struct Agent {
  // These counters are atomic because notifications arrive on the session side while the test
  // thread polls them through WaitFor.
  std::atomic<int> tools_changed{0}, resources_changed{0}, prompts_changed{0};
  std::shared_ptr<mcp::ClientSession> session;
  std::shared_ptr<mcp::ServerSession> server_session;
  std::unique_ptr<mcp::Transport> client_side, server_side;

  // The default client info matches the values the tests expect the aggregator to record.
  Agent(mcp::Server& server, mcp::Implementation client_info = {.name = "claude-code", .version = "2.0.1"}) {
    auto [c, s] = mcp::NewInMemoryTransports();
    client_side = std::move(c);
    server_side = std::move(s);
    // The server session is connected before the client, so the client's Connect has a peer to
    // answer its initialize exchange.
    auto ss = server.Connect(base::Context::Background(), *server_side);
    EXPECT_TRUE(ss.has_value());
    if (ss) server_session = *ss;
    mcp::Client client(client_info, {
                                        .tool_list_changed = [this](mcp::ClientSession&, const json::Value&) { ++tools_changed; },
                                        .resource_list_changed = [this](mcp::ClientSession&, const json::Value&) { ++resources_changed; },
                                        .prompt_list_changed = [this](mcp::ClientSession&, const json::Value&) { ++prompts_changed; },
                                    });
    auto cs = client.Connect(base::Context::Background(), *client_side);
    EXPECT_TRUE(cs.has_value()) << (cs ? "" : cs.error().message());
    if (cs) session = *cs;
  }
  // The sessions are closed in the destructor body, before the transports they use are destroyed
  // as members.
  ~Agent() {
    if (session) (void)session->Close();
    if (server_session) (void)server_session->Close();
  }
  // WaitFor polls until pred holds (or gives up after a generous bound).
  static bool WaitFor(const std::function<bool()>& pred) {
    // 2000 tries at 5 ms apiece is about ten seconds, followed by one last check.
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
};

}  // namespace orvik::mcpfront::testing_util
