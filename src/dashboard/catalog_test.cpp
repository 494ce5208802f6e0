// The connector catalogue list over a real traffic store and a fake Hub
// report store.
#include <gtest/gtest.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/entity_fixture_test_util.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

using testing::Fill;
using testing::HubConfig;
using testing::HubGet;
using testing::Running;

TEST(CatalogVersions, NewerFirst) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"v1.10.0", "1.9.3", 1}, {"1.0.0-beta", "1.0.0", 1}, {"1.2.1", "1.2", 1}, {"1.2", "1.2.1", -1},
      {"V2", "2", 0},          {"v", "1", 1},             {"1.0", "1.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersionsDesc(c.a, c.b), c.want);
  }
}

class FakeCatalog : public ServerCatalogStore {
 public:
  base::Result<std::vector<GatewayServerReport>> GetGatewayServerReports(
      const base::Context&, const GatewayServerReportQueryOpts& o) override {
    last = o;
    std::vector<GatewayServerReport> out;
    for (const auto& r : reports) {
      if (r.OrganizationID != o.OrganizationID) continue;
      if (o.WorkspaceIDs && std::find(o.WorkspaceIDs->begin(), o.WorkspaceIDs->end(), r.WorkspaceID) ==
                                o.WorkspaceIDs->end()) {
        continue;
      }
      if (!o.GatewayID.empty() && r.GatewayID != o.GatewayID) continue;
      out.push_back(r);
    }
    return out;
  }
  base::Result<std::vector<ServerIdentity>> GetServerIdentities(const base::Context&, const std::string& org) override {
    if (fail) return base::New("db down");
    std::vector<ServerIdentity> out;
    for (const auto& i : identities) {
      if (i.OrganizationID == org) out.push_back(i);
    }
    return out;
  }
  base::Result<std::vector<ServerToolSetRef>> GetServerToolSetRefs(const base::Context&, const std::string&) override {
    return refs;
  }
  std::vector<ServerIdentity> identities;
  std::vector<ServerToolSetRef> refs;
  std::vector<GatewayServerReport> reports;
  GatewayServerReportQueryOpts last;
  bool fail = false;
};

TEST(ServerCatalog, ListJoinsReportsAndIdentities) {
  const std::string org = "org-1";
  const base::Time seen = base::FromUnix(1700000000);
  FakeCatalog cat;
  cat.identities = {
      {.ID = "srv_b", .OrganizationID = org, .IdentityValue = "npx files-server", .Transport = " STDIO "},
      {.ID = "srv_a", .OrganizationID = org, .IdentityValue = "https://gh.example/mcp", .Transport = "http",
       .CanonicalName = "GitHub"},
      {.ID = "srv_unreported", .OrganizationID = org, .IdentityValue = "x", .Transport = "stdio"},
      {.ID = "srv_theirs", .OrganizationID = "org-2", .IdentityValue = "y", .Transport = "stdio"},
  };
  cat.refs = {
      {.ID = "ts1", .ServerIdentityID = "srv_b", .ServerVersion = "1.9.3", .ServerName = "files", .ContentHash = "h1",
       .LastSeenAt = seen, .ToolCount = 2},
      {.ID = "ts2", .ServerIdentityID = "srv_b", .ServerVersion = "v1.10.0", .ServerName = "files-v2",
       .ContentHash = "h2", .LastSeenAt = seen, .ToolCount = 5},
      {.ID = "ts3", .ServerIdentityID = "srv_a", .ServerVersion = "1", .ContentHash = "h3", .LastSeenAt = seen,
       .ToolCount = 1},
      {.ID = "ts4", .ServerIdentityID = "srv_theirs", .ServerVersion = "1", .LastSeenAt = seen, .ToolCount = 1},
  };
  cat.reports = {
      {.GatewayID = "g1", .OrganizationID = org, .WorkspaceID = "w1", .GatewayName = " Laptop ", .ConfigLabel = "files",
       .ServerToolSetID = "ts2"},
      {.GatewayID = "g2", .OrganizationID = org, .WorkspaceID = "w2", .ConfigLabel = "files", .ServerToolSetID = "ts1"},
      {.GatewayID = "g2", .OrganizationID = org, .WorkspaceID = "w2", .ConfigLabel = "", .ServerToolSetID = "ts1"},
      {.GatewayID = "g1", .OrganizationID = org, .WorkspaceID = "w1", .ConfigLabel = "team/github",
       .ServerToolSetID = "ts3"},
      {.GatewayID = "g3", .OrganizationID = org, .WorkspaceID = "w1", .ConfigLabel = "gone", .ServerToolSetID = "ts9"},
      {.GatewayID = "g9", .OrganizationID = "org-2", .WorkspaceID = "w9", .ConfigLabel = "y", .ServerToolSetID = "ts4"},
  };
  Config cfg = HubConfig(nullptr);
  cfg.ServerCatalogStore = &cat;
  Running s(cfg);
  Fill(*s.store(), base::Now());

  json::Value body;
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {}, &body), 404);
  EXPECT_EQ(body.GetString("error"), "server catalog not found");
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", org}, {"X-Workspaces", "-"}}, &body), 403);
  EXPECT_EQ(HubGet(s, "/api/servers/catalog?workspace_id=w2", {{"X-Org", org}, {"X-Workspaces", "w1"}}, &body), 403);
  EXPECT_EQ(body.GetString("error"), "access denied to workspace");

  ASSERT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", org}}, &body), 200);
  ASSERT_EQ(body.GetInt("count"), 2);
  const json::Value& b = body.At("servers")[size_t{0}];  // the store's order
  EXPECT_EQ(b.GetString("id"), "srv_b");
  EXPECT_EQ(b.GetString("display_name"), "files-v2") << "v1.10.0 is newer than 1.9.3 seen at the same time";
  EXPECT_EQ(b.GetString("source"), "npx files-server");
  EXPECT_EQ(b.GetInt("reported_unique_tools"), 5);
  EXPECT_EQ(b.GetInt("gateway_count"), 2);
  EXPECT_EQ(b.GetString("status"), "managed");
  ASSERT_EQ(b.At("aliases").size(), 2u);
  EXPECT_EQ(b.At("aliases")[size_t{0}].GetString("config_label"), "");
  EXPECT_EQ(b.At("aliases")[size_t{1}].GetString("config_label"), "files");
  EXPECT_EQ(json::Write(b.At("aliases")[size_t{1}].At("gateways")), R"([{"id":"g1","name":"Laptop"},{"id":"g2"}])");
  const json::Value& a = body.At("servers")[size_t{1}];
  EXPECT_EQ(a.GetString("display_name"), "GitHub");
  EXPECT_EQ(a.Find("source"), nullptr);
  EXPECT_EQ(a.GetInt("gateway_count"), 1);

  // A workspace narrows the reports, and so the rows.
  ASSERT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", org}, {"X-Workspaces", "w2"}}, &body), 200);
  EXPECT_EQ(cat.last.WorkspaceIDs, std::vector<std::string>{"w2"});
  ASSERT_EQ(body.GetInt("count"), 1);
  EXPECT_EQ(body.At("servers")[size_t{0}].GetString("display_name"), "files");

  cat.fail = true;
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", org}}, &body), 500);
  EXPECT_EQ(body.GetString("error"), "failed to query server identities");
}

TEST(ServerCatalog, LocallyCatalogIsAConnectorName) {
  Running s;
  int status = 0;
  auto v = s.GetJSON("/api/servers/catalog", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v.GetString("name"), "catalog");
}

}  // namespace
}  // namespace orvik::dashboard
