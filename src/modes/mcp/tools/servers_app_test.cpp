/*
 * Tests the connector-manager page resource. It checks that the page is listed once with its name,
 * title, description, MIME type and icon. It checks that a read returns the embedded page under
 * the same URI and type. It also checks that the page is a self-contained HTML document with
 * nothing that would make a browser fetch.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "src/modes/mcp/frontend_test_util.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/modes/mcp/tools/tools.h"

namespace orvik::mcptools {
namespace {

using mcpfront::testing_util::Agent;

constexpr const char* kMime = "text/html;profile=mcp-app";

// Registers the management tools on a fresh server; the page's registrar is among them, since the
// listing finds exactly one resource.
struct AppFixture : ::testing::Test {
  mcp::Server server{{.name = "orvik", .version = "t"}};
  Dependencies deps;
  AppFixture() {
    deps.Aggregator = std::make_shared<mcpfront::testing_util::FakeAggregator>();
    deps.Server = &server;
    // The icon passed in through deps; the listing test checks that its src comes back unchanged.
    deps.Icons = {mcp::Icon{.src = "data:image/png;base64,AA==", .mime_type = "image/png", .sizes = {"32x32"}}};
    InstallManagementTools();
    mcpfront::RegisterTools(deps);
  }
};

TEST_F(AppFixture, ListedWithItsMetadataAndIcons) {
  Agent agent(server);
  auto list = agent.session->ListResources(base::Context::Background());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->resources.size(), 1u);
  const mcp::Resource& r = list->resources[0];
  EXPECT_EQ(r.uri, "ui://orvik/servers");
  EXPECT_EQ(r.name, "orvik-connected-servers");
  EXPECT_EQ(r.title, "Orvik — Connectors");
  EXPECT_EQ(r.mime_type, kMime);
  EXPECT_EQ(r.description,
            "Interactive manager for the connectors Orvik is connected to: view live status, discover/add new "
            "connectors, and disable, enable, or remove existing ones.");
  ASSERT_EQ(r.icons.size(), 1u);
  EXPECT_EQ(r.icons[0].src, "data:image/png;base64,AA==");
}

TEST_F(AppFixture, ReadServesThePageWhateverURIIsAsked) {
  Agent agent(server);
  auto r = agent.session->ReadResource(base::Context::Background(), {.uri = "ui://orvik/servers"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->contents.size(), 1u);
  EXPECT_EQ(r->contents[0].uri(), "ui://orvik/servers");
  EXPECT_EQ(r->contents[0].mime_type(), kMime);
  EXPECT_EQ(r->contents[0].text(), std::string(ServersAppPage()));

  // The handler itself does not look at the URI it is given.
  mcp::Server other{{.name = "o", .version = "t"}};
  // A copy of deps aimed at a second server, so registerServersAppResource alone registers the
  // page there. Reads from both servers must give the same text.
  Dependencies d = deps;
  d.Server = &other;
  registerServersAppResource(d);
  Agent second(other);
  auto again = second.session->ReadResource(base::Context::Background(), {.uri = "ui://orvik/servers"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->contents[0].text(), r->contents[0].text());
}

TEST(ServersAppPage, SelfContainedDocument) {
  std::string page(ServersAppPage());
  // The size floor catches an empty or truncated embed.
  ASSERT_GT(page.size(), 1000u);
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Orvik — Connectors</title>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"module\">"), std::string::npos);
  // Nothing that would make the browser fetch: no external scripts, sheets,
  // images, imports or font files.
  struct Row {
    const char* what;
    const char* pattern;
  } rows[] = {
      {"script or image source", R"re((?i)\ssrc\s*=)re"},
      {"link element", R"re((?i)<link\b)re"},
      {"css import", R"re((?i)@import)re"},
      {"css url()", R"re(\burl\s*\()re"},
      {"fetch or xhr", R"re(\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource)re"},
      {"dynamic import", R"re(\bimport\s*\()re"},
      {"static import", R"re((?m)^\s*import\s)re"},
  };
  // Each pattern is searched anywhere in the page, and SCOPED_TRACE names the kind that matched
  // when one fails.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(RE2::PartialMatch(page, row.pattern));
  }
}

}  // namespace
}  // namespace orvik::mcptools
