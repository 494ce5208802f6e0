// The management tools over the real aggregator and real stdio connectors,
// with lifecycle changes racing list and status reads (meant to be run
// under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/json/json.h"
#include "src/config/config.h"
#include "src/auth/upstreamoauth/core_auth.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/auth/upstreamoauth/testing/test_browser.h"
#include "src/core/aggregator.h"
#include "src/modes/mcp/frontend_test_util.h"
#include "src/modes/mcp/tools/tools.h"
#include "src/testing/temp_dir.h"

namespace orvik::mcptools {
namespace {

using mcpfront::testing_util::Agent;

// LiveAggregator shows core's aggregator through the front end's view.
class LiveAggregator : public mcpfront::AggregatorAPI {
 public:
  // The same mutex object is given to the aggregator and kept for ConfigMutex, so the tools and
  // the aggregator lock the one config mutex.
  LiveAggregator(std::shared_ptr<config::Config> cfg, std::shared_ptr<std::shared_mutex> mu)
      : a(core::NewAggregator(std::move(cfg), mu)), mu_(std::move(mu)) {}
  // The aggregator is public so the tests can call Start, Stop and its other methods directly.
  std::shared_ptr<core::Aggregator> a;

  std::vector<mcp::Tool> GetAllTools() override { return a->GetAllTools(); }
  std::vector<mcp::Resource> GetAllResources() override { return a->GetAllResources(); }
  std::vector<mcp::Prompt> GetAllPrompts() override { return a->GetAllPrompts(); }
  mcpfront::UpstreamLists UpstreamCapabilities(const mcpfront::UpstreamClient* c) override {
    return a->UpstreamCapabilities(c);
  }
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             json::Value args) override {
    return a->CallTool(ctx, name, std::move(args));
  }
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) override {
    return a->ReadResource(ctx, uri);
  }
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                               const std::map<std::string, std::string>& args) override {
    return a->GetPrompt(ctx, name, args);
  }
  size_t UpstreamCount() override { return a->UpstreamCount(); }
  // Two of the front end's names map onto different core calls: ConnectorInfos to UpstreamInfos,
  // and ConnectUpstream to AddUpstream.
  std::vector<mcpfront::UpstreamInfo> ConnectorInfos() override { return a->UpstreamInfos(); }
  bool HasHealthyUpstream(const std::string& n) override { return a->HasHealthyUpstream(n); }
  base::Result<std::shared_ptr<mcpfront::UpstreamClient>> DisconnectUpstream(const base::Context& ctx,
                                                                           const std::string& n) override {
    return a->DisconnectUpstream(ctx, n);
  }
  mcpfront::UpstreamResult ConnectUpstream(const base::Context& ctx, const std::string& n,
                                           const config::UpstreamServer& e) override {
    return a->AddUpstream(ctx, n, e);
  }
  std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& n) override {
    return a->RetriggerOAuth(ctx, n);
  }
  base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& n,
                                                       const config::UpstreamServer& e) override {
    return a->StartUpstreamAuthorization(ctx, n, e);
  }
  std::shared_ptr<std::shared_mutex> ConfigMutex() override { return mu_; }

 private:
  std::shared_ptr<std::shared_mutex> mu_;
};

// The path to the fake stdio MCP server is built from the build tree directory given by
// ORVIK_BINARY_DIR.
std::string FakeServer() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

TEST(LiveTools, LifecycleRacesReadsOverRealConnectors) {
  testing_util::TempDir dir;
  // HOME and XDG_CONFIG_HOME point into the temporary directory and ORVIK_PROFILE is unset, so no
  // user config or credentials are read.
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
  std::string path = dir.Join("config.yaml");
  // Two identical stdio connectors, both enabled, give each changer thread its own connector to
  // toggle.
  testing_util::WriteText(path, "upstream:\n  one:\n    command: " + FakeServer() +
                                    "\n    enabled: true\n  two:\n    command: " + FakeServer() + "\n    enabled: true\n");
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto cfg = std::make_shared<config::Config>(*loaded);
  auto agg = std::make_shared<LiveAggregator>(cfg, std::make_shared<std::shared_mutex>());
  // Start connects both connectors before the tools and their capabilities are registered.
  ASSERT_TRUE(agg->a->Start(base::Context::Background()));

  mcp::Server server{{.name = "orvik", .version = "t"}};
  Dependencies deps{.Aggregator = agg, .Server = &server, .Config = cfg, .ConfigPath = path, .Version = "t"};
  InstallManagementTools();
  mcpfront::RegisterTools(deps);
  // The connectors' capabilities are registered here, which is what makes one__echo callable at
  // the end of the test.
  mcpfront::RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  auto call = [&](const char* tool, json::Object args) {
    return agent.session->CallTool(base::Context::Background(), {.name = tool, .arguments = std::move(args)});
  };

  std::atomic<bool> stop{false};
  // The reader keeps listing, querying status and summarizing until stop is set, so its reads
  // overlap every disable and enable.
  std::thread reader([&] {
    while (!stop) {
      auto r = call("orvik_servers", {});
      EXPECT_TRUE(r.has_value());
      auto s = call("orvik_status", {});
      EXPECT_TRUE(s.has_value());
      (void)agg->a->UpstreamSummary();  // reads the shared connector map under its lock
    }
  });
  std::vector<std::thread> changers;
  for (const char* name : {"one", "two"}) {
    // name is captured by value because the loop variable changes; each thread toggles its
    // connector four times.
    changers.emplace_back([&, name] {
      for (int i = 0; i < 4; ++i) {
        auto d = call("orvik_disable", {{"name", name}});
        // A failing ASSERT inside the thread leaves only that lambda, not the whole test.
        ASSERT_TRUE(d.has_value());
        EXPECT_FALSE(d->is_error) << d->content[0].text();
        auto e = call("orvik_enable", {{"name", name}});
        ASSERT_TRUE(e.has_value());
        // Each enable must reconnect, because the preceding disable took the connector down.
        EXPECT_EQ(e->structured_content->Find("connected")->AsBool(), true) << e->content[0].text();
      }
    });
  }
  // The changers are joined before stop is set, so the reads keep overlapping the changes until
  // the last one finishes.
  for (auto& t : changers) t.join();
  stop = true;
  reader.join();

  auto echo = call("one__echo", {{"x", 1}});
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_FALSE(echo->is_error);
  auto list = call("orvik_servers", {});
  ASSERT_TRUE(list.has_value());
  // Both connectors end enabled after their last enable, so both must count as healthy.
  EXPECT_EQ(list->structured_content->Find("healthy")->AsInt64(), 2);
  base::IgnoreError(agg->a->Stop());  // always Ok
}


bool HasToolWithPrefix(Agent& agent, const std::string& prefix) {
  auto list = agent.session->ListTools(base::Context::Background());
  if (!list) return false;
  for (const auto& t : list->tools) {
    // rfind with position 0 matches the prefix only at the start; a failed listing counts as no
    // such tool.
    if (t.name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A remote connector behind an OAuth sign-in: reconnect and add hand out
// the link, a browser completes it, and the connector's tools then appear
// by themselves.
TEST(LiveTools, SignInLinksCompleteInTheBackground) {
  testing_util::TempDir dir;
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
  // The core upstream auth is installed before the config is loaded and the aggregator starts.
  upstreamoauth::InstallCoreUpstreamAuth();
  upstreamoauth::oauthtest::FakeAuthServer as;
  as.ServeDiscovery();
  upstreamoauth::oauthtest::TestBrowser browser;  // nothing reaches a real browser
  std::string path = dir.Join("config.yaml");
  testing_util::WriteText(path, "upstream:\n  remote:\n    url: " + as.URL("/mcp") + "\n    enabled: true\n");
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto cfg = std::make_shared<config::Config>(*loaded);
  auto agg = std::make_shared<LiveAggregator>(cfg, std::make_shared<std::shared_mutex>());
  ASSERT_TRUE(agg->a->Start(base::Context::Background()));
  // The remote connector cannot connect at start without a sign-in, so it must not be healthy yet.
  ASSERT_FALSE(agg->a->HasHealthyUpstream("remote"));

  mcp::Server server{{.name = "orvik", .version = "t"}};
  Dependencies deps{.Aggregator = agg, .Server = &server, .Config = cfg, .ConfigPath = path, .Version = "t"};
  // The ready callback registers a connector's capabilities once it connects in the background,
  // which is how tools appear without another tool call.
  agg->a->SetOnUpstreamReady([deps](const std::shared_ptr<core::UpstreamClient>& c, const std::vector<mcp::Tool>& tools,
                                    const std::vector<mcp::Resource>& resources, const std::vector<mcp::Prompt>& prompts) {
    mcpfront::RegisterSingleUpstreamCapabilities(c.get(), tools, resources, prompts, deps);
  });
  InstallManagementTools();
  mcpfront::RegisterTools(deps);
  Agent agent(server);
  auto call = [&](const char* tool, json::Object args) {
    return agent.session->CallTool(base::Context::Background(), {.name = tool, .arguments = std::move(args)});
  };
  auto wait_for_tools = [&](const std::string& prefix) {
    // The check polls every 20 ms and gives up after 30 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!HasToolWithPrefix(agent, prefix)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };

  auto r = call("orvik_reconnect", {{"name", "remote"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Reconnecting an unauthenticated remote connector returns status needs_auth_link with the link
  // in authUrl.
  ASSERT_EQ(r->structured_content->Find("status")->AsString(), "needs_auth_link") << r->content[0].text();
  std::string link = r->structured_content->Find("authUrl")->AsString();
  // The tools_changed count is read before the link is followed, so a later increase shows a
  // notification was sent.
  int changed = agent.tools_changed;
  EXPECT_EQ(browser.Follow(link).status, 200);
  ASSERT_TRUE(wait_for_tools("remote__")) << "the tools never appeared";
  // The notification is delivered on its own thread, possibly after the
  // list already shows the tools.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (agent.tools_changed.load() <= changed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(agent.tools_changed.load(), changed);
  EXPECT_TRUE(agg->a->HasHealthyUpstream("remote"));
  // Once signed in, a second reconnect finds the connector healthy and reports already_healthy.
  auto healthy = call("orvik_reconnect", {{"name", "remote"}});
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(healthy->structured_content->Find("status")->AsString(), "already_healthy");

  // Adding the same URL under a new name goes through the sign-in flow again for that new
  // connector.
  auto added = call("orvik_add", {{"server", as.URL("/mcp")}, {"name", "second"}});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_FALSE(added->is_error) << added->content[0].text();
  ASSERT_EQ(added->structured_content->Find("status")->AsString(), "auth_in_progress") << added->content[0].text();
  EXPECT_EQ(added->structured_content->Find("connected")->AsBool(), false);
  std::string second_link = added->structured_content->Find("authUrl")->AsString();
  EXPECT_NE(added->content[0].text().find(second_link), std::string::npos);
  auto listed = call("orvik_servers", {});
  ASSERT_TRUE(listed.has_value());
  // Until the browser completes its link, the new connector is listed as auth in progress.
  EXPECT_NE(listed->content[0].text().find("second — auth in progress"), std::string::npos) << listed->content[0].text();
  EXPECT_EQ(browser.Follow(second_link).status, 200);
  ASSERT_TRUE(wait_for_tools("second__"));
  // The config file on disk must hold the added connector with its URL.
  auto saved = config::Load(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Upstream.at("second").URL, as.URL("/mcp"));
  base::IgnoreError(agg->a->Stop());  // always Ok
  // The callback is cleared after Stop, which releases the copy of deps it captured, including the
  // pointer to the local server.
  agg->a->SetOnUpstreamReady(nullptr);
}

}  // namespace
}  // namespace orvik::mcptools
