// The connector catalogue list, detail and download over a real traffic
// store and a fake Hub report store.
#include <gtest/gtest.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/entity_fixture_test_util.h"
#include "src/dashboard/internal.h"
#include "src/ids/ids.h"

namespace orvik::dashboard {
namespace {

using testing::Fill;
using testing::HubConfig;
using testing::HubGet;
using testing::Running;

// SrvID is a well-formed server identity id; ids sort by n.
std::string SrvID(uint8_t n) {
  // Every byte is zero except the version byte and byte 15, so two ids differ only by n.
  std::array<uint8_t, ids::kBodyBytes> b{};
  b[0] = ids::kVersion;
  b[15] = n;
  return "srv_" + ids::EncodeBody(b);
}

// A leading "v" or "V" is ignored, so "V2" and "2" are equal; numeric parts compare as numbers, so
// 10 beats 9; and "1.2.1" is newer than its prefix "1.2".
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
    // Labels a failure with the pair of versions compared.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersionsDesc(c.a, c.b), c.want);
  }
}

// A remote endpoint keeps its scheme, host, port and path, with scheme and host lower-cased and
// the path's case kept; the query, fragment and user info are dropped. A stdio transport, even
// padded and upper-case, gives no endpoint, and so do a non-http scheme, a command line, an empty
// host and an "@" in the path.
TEST(CatalogExportCells, EndpointAliasesAndLaterTime) {
  struct Endpoint {
    const char* transport;
    const char* value;
    const char* want;
  } endpoints[] = {
      {"http", "HTTPS://Api.Example.COM:8443/MCP/v1?token=abc#x", "https://api.example.com:8443/MCP/v1"},
      {"sse", "http://user:pw@host.example/p", "http://host.example/p"},
      {" STDIO ", "https://looks.like/a-url", ""},
      {"http", "ftp://files.example/x", ""},
      {"http", "npx some-server", ""},
      {"http", "https:///no-host", ""},
      {"http", "https://h.example/a@b", ""},
  };
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e.value);
    EXPECT_EQ(catalogRemoteEndpoint(e.transport, e.value), e.want);
  }
  ServerCatalogEntry entry;
  // The empty label is skipped and "  spaced  " is trimmed, so two labels are joined.
  entry.Aliases = {{"", {}}, {"  spaced  ", {}}, {"plain", {}}};
  EXPECT_EQ(catalogAliasLabels(entry), "spaced, plain");
  EXPECT_EQ(catalogAliasLabels(ServerCatalogEntry{}), "");

  // An empty text loses to any time, in either position.
  EXPECT_EQ(laterRFC3339("", "2024-01-01T00:00:00Z"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(laterRFC3339("2024-01-01T00:00:00Z", ""), "2024-01-01T00:00:00Z");
  // Offsets are compared as instants: 01:00 at +02:00 is 23:00 UTC the day before, which is
  // earlier than 23:30 UTC, so the candidate wins.
  EXPECT_EQ(laterRFC3339("2024-01-01T01:00:00+02:00", "2023-12-31T23:30:00Z"), "2023-12-31T23:30:00Z");
  // Fractional seconds parse, and the later day wins even though the candidate has more digits.
  EXPECT_EQ(laterRFC3339("2024-01-02T00:00:00Z", "2024-01-01T00:00:00.5Z"), "2024-01-02T00:00:00Z");
  // When neither text parses, the larger text wins in either order.
  EXPECT_EQ(laterRFC3339("b", "a"), "b");
  EXPECT_EQ(laterRFC3339("a", "b"), "b");
}

// FakeCatalog holds the reports of two organisations. It filters by
// organisation, workspace and gateway as a Hub store does, except where
// `leaky` makes it answer for any organisation, as a faulty store might.
class FakeCatalog : public ServerCatalogStore {
 public:
  // Records the options of the last report query, so a test can check which workspaces were asked
  // for; fail_reports fails only this query, so the detail view's report failure can be tested
  // apart from the identity failure.
  base::Result<std::vector<GatewayServerReport>> GetGatewayServerReports(
      const base::Context&, const GatewayServerReportQueryOpts& o) override {
    last = o;
    if (fail_reports) return base::New("db down");
    std::vector<GatewayServerReport> out;
    for (const auto& r : reports) {
      // Only the organisation check is skipped when leaky; the workspace and gateway filters still
      // apply.
      if (!leaky && r.OrganizationID != o.OrganizationID) continue;
      // A null workspace list means every workspace, as the query record says.
      if (o.WorkspaceIDs && std::find(o.WorkspaceIDs->begin(), o.WorkspaceIDs->end(), r.WorkspaceID) ==
                                o.WorkspaceIDs->end()) {
        continue;
      }
      // ServerToolSetID and ServerIdentityID in the options are not filtered on here.
      if (!o.GatewayID.empty() && r.GatewayID != o.GatewayID) continue;
      out.push_back(r);
    }
    return out;
  }
  base::Result<std::vector<ServerIdentity>> GetServerIdentities(const base::Context&,
                                                                const ServerIdentityQueryOpts& o) override {
    // The fail flag covers the identity queries and the lookup by id, but not the tool set
    // queries.
    if (fail) return base::New("db down");
    std::vector<ServerIdentity> out;
    for (const auto& i : identities) {
      if (leaky || i.OrganizationID == o.OrganizationID) out.push_back(i);
    }
    return out;
  }
  // A miss returns an empty optional with no error, as the interface requires of a real store.
  base::Result<std::optional<ServerIdentity>> GetServerIdentityByID(const base::Context&, const std::string& id,
                                                                    const std::string& org) override {
    if (fail) return base::New("db down");
    for (const auto& i : identities) {
      if (i.ID == id && (leaky || i.OrganizationID == org)) return std::optional<ServerIdentity>(i);
    }
    return std::optional<ServerIdentity>();
  }
  // The options are ignored, so the refs include every set of both organisations; the tests that
  // hide org-2 therefore rely on the catalogue itself to drop a foreign set.
  base::Result<std::vector<ServerToolSetRef>> GetServerToolSetRefs(const base::Context&,
                                                                   const ServerToolSetQueryOpts&) override {
    std::vector<ServerToolSetRef> out;
    for (const auto& s : sets) {
      // ToolCount is the length of the reported list, so ts2 counts 3 although it holds only two
      // distinct names.
      out.push_back({s.ID, s.ServerIdentityID, s.ServerVersion, s.ServerName, s.ContentHash, s.LastSeenAt,
                     static_cast<int64_t>(s.Tools.size())});
    }
    return out;
  }
  // Sets are matched by identity and, unless leaky, by organisation.
  base::Result<std::vector<ServerToolSet>> GetServerToolSets(const base::Context&,
                                                             const ServerToolSetQueryOpts& o) override {
    std::vector<ServerToolSet> out;
    for (const auto& s : sets) {
      if (s.ServerIdentityID == o.ServerIdentityID && (leaky || s.OrganizationID == o.OrganizationID)) {
        out.push_back(s);
      }
    }
    return out;
  }
  // The fake's data: FillCatalog sets it and tests may change it after the server has started.
  std::vector<ServerIdentity> identities;
  std::vector<ServerToolSet> sets;
  std::vector<GatewayServerReport> reports;
  GatewayServerReportQueryOpts last;
  // fail fails the identity queries and fail_reports fails the report query; leaky makes every
  // query answer for any organisation.
  bool fail = false, fail_reports = false, leaky = false;
};

const std::string kOrg = "org-1";
// kA has the smaller id but stands second in the identity list, so the list test's order shows
// that the store's order is kept rather than an order by id.
const std::string kB = SrvID(2), kA = SrvID(1), kUnreported = SrvID(3), kTheirs = SrvID(4);

// Catalog: identity B (a stdio server, two versions on two gateways),
// identity A (a remote one), one identity that no gateway reports and one
// of another organisation.
void FillCatalog(FakeCatalog& cat) {
  const base::Time seen = base::FromUnix(1700000000);
  // B's transport is padded and upper-case and passes through as is; A's canonical name becomes
  // its display name; kUnreported has no report, so it appears nowhere; kTheirs belongs to org-2
  // and shares the name "files" with one of B's labels.
  cat.identities = {
      {.ID = kB, .OrganizationID = kOrg, .IdentityValue = "npx files-server", .Transport = " STDIO "},
      {.ID = kA, .OrganizationID = kOrg, .IdentityValue = "https://gh.example/mcp", .Transport = "http",
       .CanonicalName = "GitHub"},
      {.ID = kUnreported, .OrganizationID = kOrg, .IdentityValue = "x", .Transport = "stdio"},
      {.ID = kTheirs, .OrganizationID = "org-2", .IdentityValue = "y", .Transport = "stdio", .CanonicalName = "files"},
  };
  // ts1 and ts2 are both B's and seen at the same time, so B's display name depends on which
  // version is newer; ts2 repeats "read"; ts3 has no first-seen time; ts4 belongs to org-2.
  cat.sets = {
      {.ID = "ts1", .OrganizationID = kOrg, .ServerIdentityID = kB, .ServerVersion = "1.9.3", .ServerName = "files",
       .ContentHash = "h1", .Tools = {{.Name = "read"}}, .FirstSeenAt = seen, .LastSeenAt = seen},
      {.ID = "ts2", .OrganizationID = kOrg, .ServerIdentityID = kB, .ServerVersion = "v1.10.0",
       .ServerName = "files-v2", .ContentHash = "h2",
       .Tools = {{.Name = "read"}, {.Name = "write", .Title = "Write", .ReadOnly = false}, {.Name = "read"}},
       .FirstSeenAt = seen, .LastSeenAt = seen},
      {.ID = "ts3", .OrganizationID = kOrg, .ServerIdentityID = kA, .ServerVersion = "1", .ContentHash = "h3",
       .Tools = {{.Name = "search"}}, .LastSeenAt = seen},
      {.ID = "ts4", .OrganizationID = "org-2", .ServerIdentityID = kTheirs, .ServerVersion = "1",
       .Tools = {{.Name = "secret_tool"}}, .LastSeenAt = seen},
  };
  // g2 reports ts1 twice, once with label "files" and once with an empty one; g1's name is padded;
  // r4 gives A the label "team/github"; r5 points to a set that does not exist; r6 belongs to
  // org-2.
  cat.reports = {
      {.ID = "r1", .GatewayID = "g1", .OrganizationID = kOrg, .WorkspaceID = "w1", .GatewayName = " Laptop ",
       .ConfigLabel = "files", .ServerToolSetID = "ts2", .ReportedAt = seen},
      {.ID = "r2", .GatewayID = "g2", .OrganizationID = kOrg, .WorkspaceID = "w2", .ConfigLabel = "files",
       .ServerToolSetID = "ts1", .ReportedAt = seen},
      {.ID = "r3", .GatewayID = "g2", .OrganizationID = kOrg, .WorkspaceID = "w2", .ConfigLabel = "",
       .ServerToolSetID = "ts1", .ReportedAt = seen},
      {.ID = "r4", .GatewayID = "g1", .OrganizationID = kOrg, .WorkspaceID = "w1", .ConfigLabel = "team/github",
       .ServerToolSetID = "ts3", .ReportedAt = seen},
      {.ID = "r5", .GatewayID = "g3", .OrganizationID = kOrg, .WorkspaceID = "w1", .ConfigLabel = "gone",
       .ServerToolSetID = "ts9"},
      {.ID = "r6", .GatewayID = "g9", .OrganizationID = "org-2", .WorkspaceID = "w9", .ConfigLabel = "files",
       .ServerToolSetID = "ts4"},
  };
}

struct CatalogServer {
  // Declared before s, so the fake is built first and destroyed last, and outlives the running
  // server that holds a pointer to it.
  FakeCatalog cat;
  std::unique_ptr<Running> s;
  CatalogServer() {
    FillCatalog(cat);
    Config cfg = HubConfig(nullptr);
    // The server's catalogue is answered by the fake, while its traffic comes from the real store
    // that Fill populates below.
    cfg.ServerCatalogStore = &cat;
    s = std::make_unique<Running>(cfg);
    Fill(*s->store(), base::Now());
  }
};

TEST(ServerCatalog, ListJoinsReportsAndIdentities) {
  CatalogServer cs;
  Running& s = *cs.s;
  json::Value body;
  // Without an organisation header the catalogue answers 404.
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {}, &body), 404);
  EXPECT_EQ(body.GetString("error"), "server catalog not found");
  // A workspace header of "-" gives 403, and so does asking for a workspace that the header does
  // not grant.
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", kOrg}, {"X-Workspaces", "-"}}, &body), 403);
  EXPECT_EQ(HubGet(s, "/api/servers/catalog?workspace_id=w2", {{"X-Org", kOrg}, {"X-Workspaces", "w1"}}, &body), 403);
  EXPECT_EQ(body.GetString("error"), "access denied to workspace");

  ASSERT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", kOrg}}, &body), 200);
  // Two rows: B and A. kUnreported has no report, org-2's identity is filtered out, and r5's
  // missing set adds nothing.
  ASSERT_EQ(body.GetInt("count"), 2);
  const json::Value& b = body.At("servers")[size_t{0}];  // the store's order
  EXPECT_EQ(b.GetString("id"), kB);
  EXPECT_EQ(b.GetString("display_name"), "files-v2") << "v1.10.0 is newer than 1.9.3 seen at the same time";
  EXPECT_EQ(b.GetString("source"), "npx files-server");
  EXPECT_EQ(b.GetInt("reported_unique_tools"), 3);
  // g1 and g2; g2's two reports count once.
  EXPECT_EQ(b.GetInt("gateway_count"), 2);
  EXPECT_EQ(b.GetString("status"), "managed");
  ASSERT_EQ(b.At("aliases").size(), 2u);
  // The empty label from r3 sorts before "files".
  EXPECT_EQ(b.At("aliases")[size_t{0}].GetString("config_label"), "");
  EXPECT_EQ(b.At("aliases")[size_t{1}].GetString("config_label"), "files");
  // g1's name is trimmed, and g2, which has no name, has no "name" key.
  EXPECT_EQ(json::Write(b.At("aliases")[size_t{1}].At("gateways")), R"([{"id":"g1","name":"Laptop"},{"id":"g2"}])");
  const json::Value& a = body.At("servers")[size_t{1}];
  EXPECT_EQ(a.GetString("display_name"), "GitHub");
  // A's source is empty and so is left out of its JSON.
  EXPECT_EQ(a.Find("source"), nullptr);
  EXPECT_EQ(a.GetInt("gateway_count"), 1);

  // A workspace narrows the reports, and so the rows.
  ASSERT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", kOrg}, {"X-Workspaces", "w2"}}, &body), 200);
  // The allowed workspace reaches the store as its workspace list.
  EXPECT_EQ(cs.cat.last.WorkspaceIDs, std::vector<std::string>{"w2"});
  ASSERT_EQ(body.GetInt("count"), 1);
  // Only r2 and r3 remain, so B is known only by ts1 and is named after it.
  EXPECT_EQ(body.At("servers")[size_t{0}].GetString("display_name"), "files");

  cs.cat.fail = true;
  // An identity query failure fails the whole list with 500.
  EXPECT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", kOrg}}, &body), 500);
  EXPECT_EQ(body.GetString("error"), "failed to query server identities");
}

TEST(ServerCatalog, DetailOfAnIdentity) {
  CatalogServer cs;
  Running& s = *cs.s;
  json::Value body;
  ASSERT_EQ(HubGet(s, "/api/servers/" + kB + "/catalog", {{"X-Org", kOrg}}, &body), 200);
  ASSERT_EQ(body.GetInt("count"), 1);
  const json::Value& m = body.At("matches")[size_t{0}];
  const json::Value& server = m.At("server");
  EXPECT_EQ(server.GetString("id"), kB);
  EXPECT_EQ(server.GetString("display_name"), "files-v2");
  EXPECT_EQ(server.GetString("source"), "npx files-server");
  ASSERT_EQ(server.At("versions").size(), 2u);
  // Versions come newest first.
  EXPECT_EQ(server.At("versions")[size_t{0}].GetString("version"), "v1.10.0");
  EXPECT_EQ(json::Write(server.At("versions")[size_t{0}].At("gateways")), R"([{"id":"g1","name":"Laptop"}])");
  EXPECT_EQ(server.At("versions")[size_t{1}].GetString("version"), "1.9.3");
  // r2 and r3 are both g2's and report ts1, so this version counts one gateway.
  EXPECT_EQ(server.At("versions")[size_t{1}].GetInt("reporting_gateways"), 1) << "two reports of one gateway";
  EXPECT_EQ(server.At("versions")[size_t{1}].GetString("first_seen_at"), "2023-11-14T22:13:20Z");
  // The latest tool set's tools come out as reported, duplicate included, with unset optional
  // fields left out.
  EXPECT_EQ(json::Write(m.At("tools")),
            R"([{"name":"read"},{"name":"write","title":"Write","read_only":false},{"name":"read"}])");
  // The three reported entries of ts2 hold two distinct names.
  EXPECT_EQ(m.GetInt("reported_unique_tools"), 2) << "distinct names of the latest tool set";
  // Coverage counts two gateways, one per version.
  EXPECT_EQ(json::Write(m.At("coverage")),
            R"({"reporting_gateways":2,"by_version":{"1.9.3":1,"v1.10.0":1},)"
            R"("by_version_gateways":{"1.9.3":[{"id":"g2"}],"v1.10.0":[{"id":"g1","name":"Laptop"}]}})");
  // Three reports: r1, r2 and r3; r2 and r3 stay apart because their labels differ.
  ASSERT_EQ(m.At("reports").size(), 3u);  // by label, then gateway, then version
  // r3's empty label sorts first; of the two "files" reports, g1 comes before g2, whose set has
  // hash h1.
  EXPECT_EQ(m.At("reports")[size_t{0}].GetString("config_label"), "");
  EXPECT_EQ(m.At("reports")[size_t{1}].At("gateway").GetString("id"), "g1");
  EXPECT_EQ(m.At("reports")[size_t{1}].GetString("version"), "v1.10.0");
  EXPECT_EQ(m.At("reports")[size_t{2}].GetString("content_hash"), "h1");
  EXPECT_EQ(m.GetInt("gateway_count"), 2);
  EXPECT_EQ(m.GetString("status"), "managed");
  // The local store narrows traffic by workspace and gateway only: every
  // tool of the scope, most called first.
  const json::Value& by_tool = m.At("observed").At("by_tool");
  // The local traffic from Fill is not narrowed to this connector, so these figures are those of
  // the whole scope.
  ASSERT_EQ(by_tool.size(), 3u);
  EXPECT_EQ(by_tool[size_t{0}].GetString("tool_name"), "read_file");
  EXPECT_EQ(by_tool[size_t{0}].GetInt("call_count"), 3);
  EXPECT_EQ(m.GetInt("unique_tools"), 3);
  EXPECT_EQ(m.GetInt("request_count"), 6);
  EXPECT_EQ(m.GetInt("user_count"), static_cast<int64_t>(m.At("users").size()));
  EXPECT_FALSE(m.GetString("last_active_at").empty());

  // Restricted to w2, only the older version is reported.
  ASSERT_EQ(HubGet(s, "/api/servers/" + kB + "/catalog", {{"X-Org", kOrg}, {"X-Workspaces", "w2"}}, &body), 200);
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").At("versions").size(), 1u);
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("display_name"), "files");

  // By label and by canonical name.
  ASSERT_EQ(HubGet(s, "/api/servers/files/catalog", {{"X-Org", kOrg}}, &body), 200);
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kB);
  ASSERT_EQ(HubGet(s, "/api/servers/GitHub/catalog", {{"X-Org", kOrg}}, &body), 200);
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kA);
  ASSERT_EQ(HubGet(s, "/api/servers/team%2Fgithub/catalog", {{"X-Org", kOrg}}, &body), 200);
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kA);

  // A missing organisation, an unknown id, an identity no gateway reports and an unknown name all
  // give 404; a malformed escape gives 400; a workspace header of "-" gives 403.
  struct Miss {
    std::string path;
    httplib::Headers h;
    int status;
    const char* error;
  } misses[] = {
      {"/api/servers/" + kB + "/catalog", {}, 404, "server not found"},
      {"/api/servers/" + SrvID(9) + "/catalog", {{"X-Org", kOrg}}, 404, "server not found"},
      {"/api/servers/" + kUnreported + "/catalog", {{"X-Org", kOrg}}, 404, "server not found"},
      {"/api/servers/x/catalog", {{"X-Org", kOrg}}, 404, "server not found"},
      {"/api/servers/%zz/catalog", {{"X-Org", kOrg}}, 400, "invalid server name"},
      {"/api/servers/" + kB + "/catalog", {{"X-Org", kOrg}, {"X-Workspaces", "-"}}, 403, "access denied"},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HubGet(s, c.path, c.h, &body), c.status);
    EXPECT_EQ(body.GetString("error"), c.error);
  }
  // With only the report query failing, the detail answers 500 with the report error.
  cs.cat.fail_reports = true;
  EXPECT_EQ(HubGet(s, "/api/servers/" + kB + "/catalog", {{"X-Org", kOrg}}, &body), 500);
  EXPECT_EQ(body.GetString("error"), "failed to query gateway server reports");
  // fail_reports is still set here, yet the identity error is returned, so the identities are
  // queried before the reports.
  cs.cat.fail = true;
  EXPECT_EQ(HubGet(s, "/api/servers/" + kB + "/catalog", {{"X-Org", kOrg}}, &body), 500);
  EXPECT_EQ(body.GetString("error"), "failed to query server identities");
}

TEST(ServerCatalog, SharedLabelGivesSeveralMatchesById) {
  CatalogServer cs;
  // r7 labels A's set "files" too, so the label "files" now names both A and B.
  cs.cat.reports.push_back({.ID = "r7", .GatewayID = "g4", .OrganizationID = kOrg, .WorkspaceID = "w1",
                            .ConfigLabel = "files", .ServerToolSetID = "ts3"});
  json::Value body;
  ASSERT_EQ(HubGet(*cs.s, "/api/servers/files/catalog", {{"X-Org", kOrg}}, &body), 200);
  ASSERT_EQ(body.GetInt("count"), 2);
  // Both matches come back, A before B, which is the order of their ids and not the store's order.
  EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kA);
  EXPECT_EQ(body.At("matches")[size_t{1}].At("server").GetString("id"), kB);
}

TEST(ServerCatalog, AnotherOrganisationsConnectorsStayHidden) {
  CatalogServer cs;
  Running& s = *cs.s;
  json::Value body;
  // The expectations are the same whether or not the store filters by organisation, so the
  // catalogue itself must drop whatever another organisation owns.
  for (bool leaky : {false, true}) {
    SCOPED_TRACE(leaky ? "a store that ignores the organisation" : "a store that filters");
    cs.cat.leaky = leaky;
    // org-2's user asks for org-1's identity by id, label and canonical name.
    EXPECT_EQ(HubGet(s, "/api/servers/" + kB + "/catalog", {{"X-Org", "org-2"}}, &body), 404);
    EXPECT_EQ(HubGet(s, "/api/servers/GitHub/catalog", {{"X-Org", "org-2"}}, &body), 404);
    // For org-2, "files" is kTheirs' canonical name, and only its own report r6 is attached.
    ASSERT_EQ(HubGet(s, "/api/servers/files/catalog", {{"X-Org", "org-2"}}, &body), 200);
    ASSERT_EQ(body.GetInt("count"), 1);
    EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kTheirs);
    EXPECT_EQ(body.At("matches")[size_t{0}].At("reports").size(), 1u);
    // org-1's view never shows org-2's identity or its reports.
    ASSERT_EQ(HubGet(s, "/api/servers/files/catalog", {{"X-Org", kOrg}}, &body), 200);
    ASSERT_EQ(body.GetInt("count"), 1);
    EXPECT_EQ(body.At("matches")[size_t{0}].At("server").GetString("id"), kB);
    EXPECT_EQ(HubGet(s, "/api/servers/" + kTheirs + "/catalog", {{"X-Org", kOrg}}, &body), 404);
    ASSERT_EQ(HubGet(s, "/api/servers/catalog", {{"X-Org", "org-2"}}, &body), 200);
    ASSERT_EQ(body.GetInt("count"), 1);
    EXPECT_EQ(body.At("servers")[size_t{0}].GetString("id"), kTheirs);
    auto c = s.Client();
    // org-2's CSV download holds none of org-1's display names.
    auto res = c.Get("/api/servers/catalog/export", {{"X-Org", "org-2"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("GitHub"), std::string::npos);
    EXPECT_EQ(res->body.find("files-v2"), std::string::npos);
    // Asking for org-1's id by selection still answers 200 but gives no GitHub row.
    res = c.Post("/api/servers/catalog/export", {{"X-Org", "org-2"}}, R"({"ids":[")" + kA + "\"]}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.find("GitHub"), std::string::npos);
    // The traffic filter by identity resolves only the caller's own.
    EXPECT_EQ(HubGet(s, "/api/traces?server_identity_id=" + kB, {{"X-Org", "org-2"}}, &body), 404);
    EXPECT_EQ(body.GetString("error"), "server identity not found");
  }
}

TEST(ServerCatalog, Downloads) {
  CatalogServer cs;
  Running& s = *cs.s;
  auto c = s.Client();
  httplib::Headers hub = {{"X-Org", kOrg}};
  auto res = c.Get("/api/servers/catalog/export", hub);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The CSV body starts with the UTF-8 byte order mark, then a header in the schema's column
  // order.
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("connector-catalog-"), std::string::npos);
  const std::string header =
      "\xEF\xBB\xBF" "Connector,Aliases,Transport,Endpoint,Source,Requests,Success Rate,Unique Tools,Avg Latency,"
      "Last Active,Devices,Users";
  ASSERT_EQ(res->body.substr(0, header.size()), header);
  const std::string rest = res->body.substr(header.size());
  // B's row comes first: the empty alias is dropped, the padded transport is quoted, the endpoint
  // cell is empty because the transport is stdio, and then come its source and traffic figures.
  EXPECT_EQ(rest.rfind("\r\nfiles-v2,files,\" STDIO \",,npx files-server,4,75,", 0), 0u) << rest;
  // A's row has its label as alias, its endpoint taken from the identity value and an empty
  // source.
  EXPECT_NE(rest.find("\r\nGitHub,team/github,http,https://gh.example/mcp,,"), std::string::npos) << rest;

  res = c.Get("/api/servers/catalog/export?format=json", hub);
  ASSERT_EQ(res->status, 200);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v) << res->body;
  const json::Value& rows = *v;
  ASSERT_EQ(rows.size(), 2u);
  // The JSON keys follow the schema's order, and the ID is not among them.
  EXPECT_EQ(rows[size_t{1}].AsObject().Keys(),
            (std::vector<std::string>{"display_name", "aliases", "transport", "endpoint", "source", "request_count",
                                      "success_rate", "unique_tools", "avg_latency_ms", "last_active_at",
                                      "gateway_count", "user_count"}));
  EXPECT_EQ(rows[size_t{1}].GetString("endpoint"), "https://gh.example/mcp");

  // The padded id still finds A, and the unknown "nope" adds no row and no error.
  res = c.Post("/api/servers/catalog/export", hub, R"({"ids":[" )" + kA + R"( ","nope"],"format":"json"})",
               "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  v = json::Parse(res->body);
  const json::Value& chosen = *v;
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[size_t{0}].GetString("display_name"), "GitHub");

  struct Failure {
    const char* method;
    std::string path;
    httplib::Headers h;
    int status;
    const char* error;
  } failures[] = {
      {"GET", "/api/servers/catalog/export", {}, 404, "server catalog not found"},
      {"POST", "/api/servers/catalog/export", {}, 404, "server catalog not found"},
      {"GET", "/api/servers/catalog/export?format=xml", hub, 400, "invalid 'format': must be csv or json"},
      {"POST", "/api/servers/catalog/export", hub, 400, "no ids provided"},
      {"GET", "/api/servers/catalog/export", {{"X-Org", kOrg}, {"X-Workspaces", "-"}}, 403, "access denied"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    // Every POST sends an empty JSON object.
    res = std::string(f.method) == "GET" ? c.Get(f.path, f.h) : c.Post(f.path, f.h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, f.status);
    EXPECT_EQ(json::Parse(res->body)->GetString("error"), f.error);
  }
  cs.cat.fail = true;
  res = c.Get("/api/servers/catalog/export", hub);
  // The full download passes on the row builder's own error.
  EXPECT_EQ(json::Parse(res->body)->GetString("error"), "failed to query server identities");
  res = c.Post("/api/servers/catalog/export", hub, R"({"ids":["x"]})", "application/json");
  EXPECT_EQ(res->status, 500);
  // The selection download replaces the error with its fixed message and status 500.
  EXPECT_EQ(json::Parse(res->body)->GetString("error"), "failed to query server catalog");
}

TEST(ServerCatalog, IdentityFilterOfTheLists) {
  CatalogServer cs;
  Running& s = *cs.s;
  json::Value body;
  // The caller's own identities filter the trace and audit lists.
  EXPECT_EQ(HubGet(s, "/api/traces?server_identity_id=" + kB, {{"X-Org", kOrg}}, &body), 200);
  EXPECT_EQ(HubGet(s, "/api/audit?server_identity_id=" + kA, {{"X-Org", kOrg}}, &body), 200);
  // A well-formed id that no identity has gives 404, while an id with another prefix gives 400.
  EXPECT_EQ(HubGet(s, "/api/traces?server_identity_id=" + SrvID(9), {{"X-Org", kOrg}}, &body), 404);
  EXPECT_EQ(HubGet(s, "/api/traces?server_identity_id=gw_x", {{"X-Org", kOrg}}, &body), 400);
  cs.cat.fail = true;
  EXPECT_EQ(HubGet(s, "/api/traces?server_identity_id=" + kB, {{"X-Org", kOrg}}, &body), 500);
  // A store failure while the filter is being resolved gives 500 with a generic message.
  EXPECT_EQ(body.GetString("error"), "internal error");
}

// Without a Hub catalogue store, "catalog" is read as a connector name, so the list path names a
// connector, while the download path and the detail of a name answer 404.
TEST(ServerCatalog, LocallyCatalogIsAConnectorName) {
  Running s;
  int status = 0;
  auto v = s.GetJSON("/api/servers/catalog", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(v.GetString("name"), "catalog");
  s.GetJSON("/api/servers/catalog/export", &status);
  EXPECT_EQ(status, 404);
  s.GetJSON("/api/servers/files/catalog", &status);
  EXPECT_EQ(status, 404);
}

}  // namespace
}  // namespace orvik::dashboard
