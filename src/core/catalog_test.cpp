#include "src/core/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lib/base/crypto.h"
#include "src/core/aggregator.h"
#include "src/core/core_test_util.h"
#include "src/sync/providers.h"

namespace orvik::core {
namespace {

using coretest::CaptureLog;
using coretest::HealthyRecord;
using coretest::MakeTool;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

mcp::Tool Annotated(std::string name, std::string desc, std::optional<bool> ro, std::optional<bool> de,
                    std::string title = "") {
  mcp::Tool t = MakeTool(std::move(name), std::move(desc));
  t.annotations = mcp::ToolAnnotations{.title = std::move(title), .read_only_hint = ro, .destructive_hint = de};
  return t;
}

config::UpstreamServer Command(std::string source = "") {
  config::UpstreamServer c;
  c.Command = "server";
  c.Source = std::move(source);
  return c;
}

config::UpstreamServer URL(std::string url) {
  config::UpstreamServer c;
  c.URL = std::move(url);
  return c;
}

// Fixed expected hashes: the Hub compares them across devices and runs.
TEST(ContentHash, IsFixedForKnownEntries) {
  std::vector<mcp::Tool> tools = {MakeTool("echo", "Echoes"), Annotated("add", "Adds", true, false, "Adder")};
  auto entries = sanitizeToolEntries(tools);
  EXPECT_EQ(contentHash(entries), "4653d0f4a4d440962903e1eb8dcef9ff9fc3c33b14d12af1431f8269101da615");
  EXPECT_EQ(contentHash({}), kEmptyHash);
}

TEST(SanitizeToolEntries, Fields) {
  mcp::Tool ws_title = Annotated("t1", "", std::nullopt, std::nullopt, "From annotations");
  ws_title.title = " \t ";
  mcp::Tool ctrl_name = MakeTool("\x01\x02 \t");
  mcp::Tool ro_false = Annotated("t2", "d", false, std::nullopt);
  mcp::Tool de_false = Annotated("t3", "d", std::nullopt, false);
  mcp::Tool bare = MakeTool("t4", std::string(3000, 'x'));
  mcp::Tool long_desc = MakeTool("t5", std::string(2040, 'x') + "        " + std::string(100, 'y'));
  auto e = sanitizeToolEntries({ws_title, ctrl_name, ro_false, de_false, bare, long_desc});
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].Name, "t1");
  EXPECT_EQ(e[0].Title, "From annotations");
  EXPECT_FALSE(e[1].ReadOnly.has_value());
  EXPECT_FALSE(e[1].Destructive.has_value());
  EXPECT_EQ(e[2].Destructive, std::optional<bool>(false));
  EXPECT_FALSE(e[3].ReadOnly.has_value());
  EXPECT_FALSE(e[3].Destructive.has_value());
  EXPECT_EQ(e[3].Description.size(), 2048u);
  EXPECT_EQ(e[4].Description, std::string(2040, 'x'));

  EXPECT_EQ(json::Write(identity::ToJSON(e[1])), R"({"name":"t2","description":"d"})");
  EXPECT_EQ(json::Write(identity::ToJSON(e[2])), R"({"name":"t3","description":"d","destructive":false})");
}

TEST(ToolEntryLess, FlagRanksOrderAbsentFalseTrue) {
  std::vector<mcp::Tool> tools = {Annotated("x", "d", std::nullopt, true), Annotated("x", "d", std::nullopt, false),
                                  MakeTool("x", "d")};
  auto e = sanitizeToolEntries(tools);
  std::sort(e.begin(), e.end(), toolEntryLess);
  EXPECT_FALSE(e[0].Destructive.has_value());
  EXPECT_EQ(e[1].Destructive, std::optional<bool>(false));
  EXPECT_EQ(e[2].Destructive, std::optional<bool>(true));
}

TEST(ToolCatalogSnapshot, IsDeterministic) {
  std::vector<mcp::Tool> tools;
  for (int i = 0; i < 50; ++i) tools.push_back(MakeTool("tool" + std::to_string(i), "d" + std::to_string(i % 7)));
  auto build = [&](unsigned seed) {
    auto shuffled = tools;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    auto agg = NewAggregator(nullptr);
    // Registration order differs too.
    if (seed % 2 == 0) {
      agg->InsertUpstreamForTest("alpha", HealthyRecord("alpha", shuffled, Command("@scope/alpha")));
      agg->InsertUpstreamForTest("beta", HealthyRecord("beta", {}, URL("https://BETA.example.com:443/mcp")));
    } else {
      agg->InsertUpstreamForTest("beta", HealthyRecord("beta", {}, URL("https://BETA.example.com:443/mcp")));
      agg->InsertUpstreamForTest("alpha", HealthyRecord("alpha", shuffled, Command("@scope/alpha")));
    }
    return sync::ToJSON(agg->ToolCatalogSnapshot(base::Context::Background()));
  };
  json::Value a = build(1), b = build(2);
  a.AsObject().Erase("generated_at");
  b.AsObject().Erase("generated_at");
  EXPECT_EQ(json::Write(a), json::Write(b));
  EXPECT_EQ(a.At("identity_format_version").NumberText(), "2");
  EXPECT_EQ(a.At("servers")[0].GetString("config_label"), "alpha");
  EXPECT_EQ(a.At("servers")[1].GetString("server_identity"), "https://beta.example.com/mcp");
  EXPECT_EQ(a.At("servers")[1].GetString("content_hash"), kEmptyHash);
  EXPECT_EQ(json::Write(a.At("servers")[1].At("tools")), "[]");
}

TEST(ToolCatalogSnapshot, RollUpHashIsFixed) {
  auto agg = NewAggregator(nullptr);
  agg->InsertUpstreamForTest("alpha", HealthyRecord("alpha", {MakeTool("echo", "Echoes"),
                                                              Annotated("add", "Adds", true, false, "Adder")},
                                                    Command("@scope/alpha")));
  agg->InsertUpstreamForTest("beta", HealthyRecord("beta", {}, URL("https://beta.example.com/mcp")));
  auto r = agg->ToolCatalogSnapshot(base::Context::Background());
  EXPECT_EQ(r.CatalogHash, "2574c125a8e592a2c210115e128bc3136cb25caf5f6252d51e66679ae8d829e2");
}

TEST(ToolCatalogSnapshot, WhoIsReported) {
  CaptureLog logs;
  auto agg = NewAggregator(nullptr);
  for (std::string state : {"needs_auth", "failed", "timed_out", "auth_in_progress"}) {
    auto r = HealthyRecord("bad-" + state, {MakeTool("x")}, Command("@s/" + state));
    r->State = state;
    agg->InsertUpstreamForTest(r->Name, r);
  }
  auto no_source = HealthyRecord("nosource", {MakeTool("only")}, Command());
  agg->InsertUpstreamForTest("nosource", no_source);
  auto empty_state = HealthyRecord("emptystate", {MakeTool("e")}, Command("@s/e"));
  empty_state->State = "";
  agg->InsertUpstreamForTest("emptystate", empty_state);
  agg->InsertUpstreamForTest("badurl", HealthyRecord("badurl", {MakeTool("u")}, URL("not a url")));

  auto r = agg->ToolCatalogSnapshot(base::Context::Background());
  ASSERT_EQ(r.Servers.size(), 2u);
  EXPECT_EQ(r.Servers[0].ConfigLabel, "emptystate");
  EXPECT_EQ(r.Servers[1].ConfigLabel, "nosource");
  // Without a source, a command connector is known by its tools.
  EXPECT_EQ(r.Servers[1].IdentityValue, r.Servers[1].ContentHash);
  auto skipped = logs.With("tool catalog: skipping upstream with no resolvable identity");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].GetString("upstream"), "badurl");

  // A flag change from absent to false changes both hashes.
  std::string before = r.CatalogHash, content_before = r.Servers[1].ContentHash;
  auto changed = HealthyRecord("nosource", {Annotated("only", "", std::nullopt, false)}, Command());
  agg->InsertUpstreamForTest("nosource", changed);
  auto r2 = agg->ToolCatalogSnapshot(base::Context::Background());
  EXPECT_NE(r2.Servers[1].ContentHash, content_before);
  EXPECT_NE(r2.CatalogHash, before);
}

TEST(ToolCatalogSnapshot, CapsAt1000Tools) {
  CaptureLog logs;
  std::vector<mcp::Tool> tools;
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%04d", i);
    tools.push_back(MakeTool(name));
  }
  auto agg = NewAggregator(nullptr);
  agg->InsertUpstreamForTest("big", HealthyRecord("big", tools, Command("@s/big")));
  auto r = agg->ToolCatalogSnapshot(base::Context::Background());
  ASSERT_EQ(r.Servers.size(), 1u);
  ASSERT_EQ(r.Servers[0].Tools.size(), 1000u);
  EXPECT_EQ(r.Servers[0].Tools.back().Name, "t0999");
  tools.pop_back();
  EXPECT_EQ(r.Servers[0].ContentHash, contentHash(sanitizeToolEntries(tools)));
  auto warn = logs.With("tool catalog: capping reported tool count for upstream");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].At("count").NumberText(), "1001");
  EXPECT_EQ(warn[0].At("cap").NumberText(), "1000");
}

TEST(ToolCatalogSnapshot, NothingHealthy) {
  auto agg = NewAggregator(nullptr);
  auto r = agg->ToolCatalogSnapshot(base::Context::Background());
  EXPECT_TRUE(r.Servers.empty());
  EXPECT_EQ(r.CatalogHash, kEmptyHash);
  EXPECT_EQ(json::Write(sync::ToJSON(r).At("servers")), "[]");
}

}  // namespace
}  // namespace orvik::core
