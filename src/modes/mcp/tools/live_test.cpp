// The management tools over the real aggregator and real stdio connectors,
// with lifecycle changes racing list and status reads (meant to be run
// under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/json/json.h"
#include "src/config/config.h"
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
  LiveAggregator(std::shared_ptr<config::Config> cfg, std::shared_ptr<std::shared_mutex> mu)
      : a(core::NewAggregator(std::move(cfg), mu)), mu_(std::move(mu)) {}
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
  std::shared_ptr<std::shared_mutex> ConfigMutex() override { return mu_; }

 private:
  std::shared_ptr<std::shared_mutex> mu_;
};

std::string FakeServer() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

TEST(LiveTools, LifecycleRacesReadsOverRealConnectors) {
  testing_util::TempDir dir;
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
  std::string path = dir.Join("config.yaml");
  testing_util::WriteText(path, "upstream:\n  one:\n    command: " + FakeServer() +
                                    "\n    enabled: true\n  two:\n    command: " + FakeServer() + "\n    enabled: true\n");
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto cfg = std::make_shared<config::Config>(*loaded);
  auto agg = std::make_shared<LiveAggregator>(cfg, std::make_shared<std::shared_mutex>());
  ASSERT_TRUE(agg->a->Start(base::Context::Background()));

  mcp::Server server{{.name = "orvik", .version = "t"}};
  Dependencies deps{.Aggregator = agg, .Server = &server, .Config = cfg, .ConfigPath = path, .Version = "t"};
  InstallManagementTools();
  mcpfront::RegisterTools(deps);
  mcpfront::RegisterUpstreamCapabilities(deps);
  Agent agent(server);
  auto call = [&](const char* tool, json::Object args) {
    return agent.session->CallTool(base::Context::Background(), {.name = tool, .arguments = std::move(args)});
  };

  std::atomic<bool> stop{false};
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
    changers.emplace_back([&, name] {
      for (int i = 0; i < 4; ++i) {
        auto d = call("orvik_disable", {{"name", name}});
        ASSERT_TRUE(d.has_value());
        EXPECT_FALSE(d->is_error) << d->content[0].text();
        auto e = call("orvik_enable", {{"name", name}});
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->structured_content->Find("connected")->AsBool(), true) << e->content[0].text();
      }
    });
  }
  for (auto& t : changers) t.join();
  stop = true;
  reader.join();

  auto echo = call("one__echo", {{"x", 1}});
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_FALSE(echo->is_error);
  auto list = call("orvik_servers", {});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->structured_content->Find("healthy")->AsInt64(), 2);
  base::IgnoreError(agg->a->Stop());  // always Ok
}

}  // namespace
}  // namespace orvik::mcptools
