/*
 * Tests the store's statistics grouped by gateway, upstream server, user, client, client version
 * and model. Each test stores traces or audit events through StatsFixture's Add and AddAudit or
 * through raw SQL. It then calls one query with empty options and checks the rows, their order and
 * the derived values. Rows whose grouping key is empty or absent are expected to be left out
 * rather than grouped under an empty name.
 */
#include <gtest/gtest.h>

#include "src/storage/sqlite/stats_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::Sql;
using testing::StatsFixture;
using testing::T2025;
using testing::TraceSpec;

class UserStatsTest : public StatsFixture {};

// The default "-" leaves client.version out, while an empty version string is stored as an empty
// value. The version tests rely on those two cases being grouped apart. An empty type leaves
// client.type out.
std::map<std::string, std::string> Client(std::string id, std::string type = "", std::string version = "-") {
  std::map<std::string, std::string> m{{"client.id", std::move(id)}};
  if (!type.empty()) m["client.type"] = std::move(type);
  if (version != "-") m["client.version"] = std::move(version);
  return m;
}

// Only traces with a gateway are grouped. g1 is expected first even though g2 has more requests.
// g2's average duration is (10 + 30) / 2 = 20.
TEST_F(UserStatsTest, ServerGatewayStats) {
  Add({.duration_ns = 10, .gateway = "g2"});
  Add({.status = "error", .duration_ns = 30, .gateway = "g2"});
  Add({.gateway = "g1"});
  Add({});  // no gateway: left out
  auto got = store_->QueryServerGatewayStats(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].GatewayID, "g1");
  EXPECT_EQ((*got)[1].GatewayID, "g2");
  EXPECT_EQ((*got)[1].RequestCount, 2);
  EXPECT_EQ((*got)[1].ErrorCount, 1);
  EXPECT_DOUBLE_EQ((*got)[1].AvgDurationNs, 20);
  EXPECT_EQ((*got)[1].GatewayName, "");
}

// Metadata comes only from each upstream's newest trace. For fs that is the ts 2 row, so transport
// and command are set, while binary path and URL, set only at ts 1, come back empty. The trace
// with an empty upstream is not listed.
TEST_F(UserStatsTest, GatewayServersNewestRow) {
  Add({.upstream = "fs", .ts = T2025(1), .metadata = {{"server.binary_path", "/bin/fs"}, {"server.url", "u"}}});
  Add({.upstream = "fs", .ts = T2025(2), .metadata = {{"server.transport", "stdio"}, {"server.command", "npx"}}});
  Add({.upstream = "git", .ts = T2025(0)});
  Add({.upstream = "", .ts = T2025(5)});
  auto got = store_->QueryGatewayServers(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Upstream, "fs");
  EXPECT_EQ((*got)[0].RequestCount, 2);
  EXPECT_EQ((*got)[0].Transport, "stdio");
  EXPECT_EQ((*got)[0].Command, "npx");
  EXPECT_EQ((*got)[0].BinaryPath, "");
  EXPECT_EQ((*got)[0].URL, "");
  EXPECT_EQ((*got)[0].LastActiveAt, "2025-03-01T00:00:02.000000000Z");
  EXPECT_EQ((*got)[1].Upstream, "git");
}

// The events form five distinct (server, user, e-mail) groups, but only four rows come back. The
// u3 event has an empty server and is expected to be left out. u1 gives two rows: fs with its
// e-mail and git without one.
TEST_F(UserStatsTest, ServerUserStatsAndCounts) {
  AddAudit("fs", "tool_call", "read", "allow", "u1", "u1@x", "U");
  AddAudit("fs", "tool_call", "read", "allow", "u1", "u1@x", "U");
  AddAudit("git", "tool_call", "read", "allow", "u1", "", "U");
  AddAudit("git", "tool_call", "read", "allow", "u2", "u2@x", "");
  AddAudit("git", "tool_call", "read", "allow", "", "anon@x", "");
  AddAudit("", "tool_call", "read", "allow", "u3");
  auto got = store_->QueryServerUserStats(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].UserID, "u1");
  EXPECT_EQ((*got)[0].UserEmail, "u1@x");
  EXPECT_EQ((*got)[0].CallCount, 2);
  int u1_rows = 0;
  for (const auto& r : *got) u1_rows += r.UserID == "u1";
  EXPECT_EQ(u1_rows, 2);  // with and without an e-mail

  // git counts 2, from u1 and u2. The event with no user id is not counted, and no entry appears
  // for the empty server.
  auto counts = store_->QueryPerServerUserCounts(Bg(), {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"fs", 1}, {"git", 2}}));
}

// The cursor type is "editor": the ts 2 trace is the newest with a type, so the newer untyped ts 3
// trace does not override it. The durations sum to 50 over 3 requests. Traces with an empty or
// absent client id, and the row with malformed JSON metadata, are expected to be skipped without
// failing the query.
TEST_F(UserStatsTest, ClientStats) {
  Add({.ts = T2025(1), .metadata = Client("cursor", "ide", "1.0"), .gateway = "g1"});
  Add({.status = "error", .duration_ns = 30, .ts = T2025(2), .metadata = Client("cursor", "editor", "1.1"),
       .gateway = "g2"});
  Add({.ts = T2025(3), .metadata = Client("cursor", "", "-"), .gateway = "g1"});  // newest, untyped
  Add({.ts = T2025(4), .metadata = Client("claude")});
  Add({.ts = T2025(5), .metadata = Client("")});  // no client
  Add({.ts = T2025(5)});
  Sql(*store_, "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, "
               "timestamp, metadata) VALUES ('bad', 't', 's', 'tool_call', 'fs', 'x', 'success', 1, "
               "'2025-03-01T00:00:09.000000000Z', '{not json')");
  auto got = store_->QueryClientStats(Bg(), {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const ClientStats& c = (*got)[0];
  EXPECT_EQ(c.Name, "cursor");
  EXPECT_EQ(c.ClientType, "editor");
  EXPECT_EQ(c.VersionCount, 2);
  EXPECT_EQ(c.GatewayCount, 2);
  EXPECT_EQ(c.RequestCount, 3);
  EXPECT_EQ(c.SuccessCount, 2);
  EXPECT_EQ(c.ErrorCount, 1);
  EXPECT_DOUBLE_EQ(c.AvgDurationNs, 50.0 / 3);
  EXPECT_EQ(c.LastActiveAt, "2025-03-01T00:00:03.000000000Z");
  EXPECT_EQ((*got)[1].Name, "claude");
  EXPECT_EQ((*got)[1].ClientType, "");
  EXPECT_EQ((*got)[1].VersionCount, 0);
  // With Since at ts 4, only claude remains, because the ts 5 traces carry no client.
  EXPECT_EQ(*store_->CountClients(Bg(), {}), 2);
  EXPECT_EQ(*store_->CountClients(Bg(), {.Since = T2025(4)}), 1);
}

// cursor's traces form three version groups: "1.0" (two requests on g1 and g2, newest at ts 2),
// the empty string (ts 3) and no version (ts 4). The empty string and the missing version are kept
// as separate groups.
TEST_F(UserStatsTest, ClientVersionStatsAndGatewayClients) {
  Add({.ts = T2025(1), .metadata = Client("cursor", "ide", "1.0"), .gateway = "g1"});
  Add({.ts = T2025(2), .metadata = Client("cursor", "", "1.0"), .gateway = "g2"});
  Add({.ts = T2025(3), .metadata = Client("cursor", "", ""), .gateway = "g1"});
  Add({.ts = T2025(4), .metadata = Client("cursor", "editor", "-")});
  Add({.ts = T2025(5), .metadata = Client("claude", "cli", "2")});

  auto missing = store_->QueryClientVersionStats(Bg(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "client_id is required for version stats");

  auto got = store_->QueryClientVersionStats(Bg(), {.ClientID = "cursor"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // "1.0", the empty text, and no version
  EXPECT_EQ((*got)[0].Version, "1.0");
  EXPECT_EQ((*got)[0].RequestCount, 2);
  EXPECT_EQ((*got)[0].GatewayCount, 2);
  EXPECT_EQ((*got)[0].LastActiveAt, "2025-03-01T00:00:02.000000000Z");
  EXPECT_EQ((*got)[1].Version, "");
  EXPECT_EQ((*got)[2].Version, "");

  // The four rows are cursor's three version groups and claude's "2".
  auto gc = store_->QueryGatewayClients(Bg(), {});
  ASSERT_TRUE(gc) << gc.error().message();
  ASSERT_EQ(gc->size(), 4u);
  EXPECT_EQ((*gc)[0].ClientID, "cursor");
  EXPECT_EQ((*gc)[0].ClientVersion, "1.0");
  EXPECT_EQ((*gc)[0].RequestCount, 2);
  for (const auto& r : *gc) {
    SCOPED_TRACE(r.ClientID + "/" + r.ClientVersion);
    // The type is that of the client's newest typed trace, whatever version.
    EXPECT_EQ(r.ClientType, r.ClientID == "cursor" ? "editor" : "cli");
  }
}

// m1 has three requests from clients a and b. Input tokens are 10 + 1 = 11. First seen is ts 1,
// from the error trace, and last seen is ts 3. m2 has no client metadata, so its client count is
// 0. The trace with no model is not listed.
TEST_F(UserStatsTest, ModelStats) {
  Add({.ts = T2025(2), .metadata = Client("a"), .model = "m1", .input_tokens = 10, .output_tokens = 5,
       .total_tokens = 15});
  Add({.status = "error", .ts = T2025(1), .metadata = Client("b"), .model = "m1"});
  Add({.ts = T2025(3), .metadata = Client("a"), .model = "m1", .input_tokens = 1});
  Add({.ts = T2025(3), .model = "m2"});
  Add({.ts = T2025(3)});
  auto got = store_->QueryModelStats(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const ModelStats& m = (*got)[0];
  EXPECT_EQ(m.Name, "m1");
  EXPECT_EQ(m.RequestCount, 3);
  EXPECT_EQ(m.ErrorCount, 1);
  EXPECT_EQ(m.ClientCount, 2);
  EXPECT_EQ(m.InputTokens, 11);
  EXPECT_EQ(m.OutputTokens, 5);
  EXPECT_EQ(m.TotalTokens, 15);
  EXPECT_EQ(m.FirstSeenAt, "2025-03-01T00:00:01.000000000Z");
  EXPECT_EQ(m.LastActiveAt, "2025-03-01T00:00:03.000000000Z");
  EXPECT_EQ((*got)[1].Name, "m2");
  EXPECT_EQ((*got)[1].InputTokens, 0);
  EXPECT_EQ((*got)[1].ClientCount, 0);
}

// Models 0 to 99 get one row each, and models 100 to 599 get two. Keeping 500 rows must therefore
// return exactly the 500 models with two requests.
TEST_F(UserStatsTest, ModelStatsKeepsTheBusiest500) {
  for (int i = 0; i < 600; ++i) {
    for (int k = 0; k < (i < 100 ? 1 : 2); ++k) {
      Sql(*store_,
          "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp, "
          "model) VALUES (?, 't', 's', 'tool_call', 'fs', 'x', 'success', 1, '2025-03-01T00:00:00.000000000Z', ?)",
          {"id" + std::to_string(i) + "-" + std::to_string(k), "model-" + std::to_string(i)});
    }
  }
  auto got = store_->QueryModelStats(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 500u);
  for (const auto& m : *got) EXPECT_EQ(m.RequestCount, 2) << m.Name;
}

}  // namespace
}  // namespace orvik::storage::sqlite
