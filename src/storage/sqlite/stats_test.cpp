/*
 * Tests the SQLite store's aggregate statistics over traces, audit events and anomaly events, plus
 * two SQL-building helpers. Each fixture test starts from the store that StatsFixture opens and
 * inserts rows through Add, AddAudit or raw SQL. It then calls one or more Query methods and
 * compares the returned rows, order included. ListsEmpty runs every list statistic under one
 * filter and expects nothing back; the empty-store and empty-workspace-list tests share it. One
 * test puts a per-statement hook on each pooled connection to make the percentile statement fail
 * mid-query, and removes the hooks before it asserts.
 */
#include <sqlite3.h>

#include <functional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/sqlite/internal/stats_sql.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/stats_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::Sql;
using testing::StatsFixture;
using testing::T2025;
using testing::TraceSpec;

class TraceStatsTest : public StatsFixture {
 protected:
  // ListsEmpty checks that every trace and audit statistic finds nothing.
  void ListsEmpty(const TraceQueryOpts& o) {
    // The audit statistics take AuditQueryOpts, so the workspace filter is copied across. This
    // holds them to the same workspaces as the trace statistics.
    AuditQueryOpts a{.WorkspaceID = o.WorkspaceID, .WorkspaceIDs = o.WorkspaceIDs};
    auto stats = store_->QueryTraceStats(Bg(), o);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->TotalRequests, 0);
    EXPECT_TRUE(stats->RequestsByServer.empty());
    EXPECT_TRUE(store_->QueryTraceTimeSeries(Bg(), o, std::chrono::hours(1))->empty());
    EXPECT_TRUE(store_->QueryServerStats(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryServerToolStats(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryToolStats(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryToolGuardrailBlockCounts(Bg(), a)->empty());
    EXPECT_TRUE(store_->QueryToolAnomalyCounts(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryToolAnomalyEvents(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryServerGatewayStats(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryGatewayServers(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryServerUserStats(Bg(), a)->empty());
    EXPECT_TRUE(store_->QueryPerServerUserCounts(Bg(), a)->empty());
    EXPECT_TRUE(store_->QueryClientStats(Bg(), o)->empty());
    EXPECT_TRUE(store_->QueryModelStats(Bg(), o)->empty());
    EXPECT_EQ(*store_->CountClients(Bg(), o), 0);
    EXPECT_TRUE(store_->QueryGatewayClients(Bg(), o)->empty());
    // QueryClientVersionStats fails with kErrClientIDRequired on an empty ClientID. A client id is
    // set so the call reaches the query and the workspace filter is what gets tested.
    TraceQueryOpts v = o;
    v.ClientID = "c";
    EXPECT_TRUE(store_->QueryClientVersionStats(Bg(), v)->empty());
  }
};

// With default options and no rows, averages and percentiles come back as zero rather than as an
// error.
TEST_F(TraceStatsTest, NothingMatches) {
  auto s = store_->QueryTraceStats(Bg(), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalRequests, 0);
  EXPECT_EQ(s->AvgDurationNs, 0);
  EXPECT_EQ(s->P50DurationNs, 0);
  EXPECT_TRUE(s->RequestsByType.empty());
  EXPECT_TRUE(s->RequestsByServer.empty());
  ListsEmpty({});
}

// The expectations match taking the sorted index (n-1)*p/100, rounded down. For four rows sorted
// 10,20,30,40, p50 is index 3*50/100=1 (20) and p95 is index 3*95/100=2 (30). For twenty rows they
// are index 9 (100) and index 18 (190). Rows are inserted out of order, so only sorting gives
// these values.
TEST_F(TraceStatsTest, Percentiles) {
  struct Case {
    const char* name;
    std::vector<int64_t> durations;
    double p50, p95;
  } cases[] = {
      {"four", {40, 10, 30, 20}, 20, 30},
      {"one", {7}, 7, 7},
      {"twenty", {200, 190, 180, 170, 160, 150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10}, 100,
       190},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears the table so that rows from the previous case don't join its percentiles.
    Sql(*store_, "DELETE FROM traces");
    for (int64_t d : c.durations) Add({.duration_ns = d});
    auto s = store_->QueryTraceStats(Bg(), {});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->TotalRequests, static_cast<int64_t>(c.durations.size()));
    EXPECT_EQ(s->P50DurationNs, c.p50);
    EXPECT_EQ(s->P95DurationNs, c.p95);
  }
}

// The percentile statement's failure carries its prefix once. The deadline
// is made to pass exactly when that statement starts: every connection of
// the pool gets a statement hook that ends the caller's context then.
TEST_F(TraceStatsTest, APercentileFailureIsWrappedOnce) {
  for (int64_t d : {10, 20, 30}) Add({.duration_ns = d});
  // cancel ends ctx with a chosen cause. The hook passes kErrDeadlineExceeded, so the failure
  // surfaces as a deadline, which base::Is checks at the end.
  auto [ctx, cancel] = base::WithCancelCause(Bg());
  struct Hook {
    std::function<void(base::Error)> cancel;
    // Has the SQLITE_TRACE_STMT callback shape, where the third argument is the prepared
    // statement. Its SQL text identifies the percentile query by "ORDER BY duration_ns".
    // sqlite3_interrupt then stops the statement that is just starting on that connection.
    static int OnStatement(unsigned, void* self, void* stmt, void*) {
      const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
      if (sql && std::string_view(sql).find("ORDER BY duration_ns") != std::string_view::npos) {
        static_cast<Hook*>(self)->cancel(base::kErrDeadlineExceeded);
        sqlite3_interrupt(sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt)));
      }
      return 0;
    }
  } hook{cancel};
  // All eight connections are held at once, so each Acquire hands out a different pooled
  // connection and each of them gets the hook. Clearing the vector gives them back to the pool.
  std::vector<Conn> conns;
  for (int i = 0; i < 8; ++i) {
    auto c = store_->DB().Acquire(Bg());
    ASSERT_TRUE(c);
    sqlite3_trace_v2(c->handle(), SQLITE_TRACE_STMT, &Hook::OnStatement, &hook);
    conns.push_back(std::move(*c));
  }
  conns.clear();
  auto s = store_->QueryTraceStats(ctx, {});
  // The hooks are removed before any assertion can end the test, because they point at hook, a
  // local that goes away when the test returns.
  for (int i = 0; i < 8; ++i) {
    auto c = store_->DB().Acquire(Bg());
    ASSERT_TRUE(c);
    sqlite3_trace_v2(c->handle(), 0, nullptr, nullptr);
    conns.push_back(std::move(*c));
  }
  ASSERT_FALSE(s);
  // The message carries the percentile prefix exactly once, followed by the deadline text.
  EXPECT_EQ(s.error().message(), "query trace stats percentiles: context deadline exceeded");
  EXPECT_TRUE(base::Is(s.error(), base::kErrDeadlineExceeded));
}

// Three traces give an average of (10+20+60)/3 = 30, and p50 is the middle of 10,20,60, which is
// 20. Two rows keep the default tool_call operation, which produces the by-type map.
TEST_F(TraceStatsTest, TotalsMapsAndTotalsOnly) {
  Add({.upstream = "fs", .status = "success", .duration_ns = 10});
  Add({.upstream = "fs", .operation = "resource_read", .status = "error", .duration_ns = 20});
  Add({.upstream = "git", .status = "canceled", .duration_ns = 60});
  auto s = store_->QueryTraceStats(Bg(), {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalRequests, 3);
  EXPECT_EQ(s->SuccessCount, 1);
  EXPECT_EQ(s->ErrorCount, 1);
  EXPECT_DOUBLE_EQ(s->AvgDurationNs, 30);
  EXPECT_EQ(s->P50DurationNs, 20);
  EXPECT_EQ(s->RequestsByType, (std::map<std::string, int64_t>{{"resource_read", 1}, {"tool_call", 2}}));
  EXPECT_EQ(s->RequestsByServer, (std::map<std::string, int64_t>{{"fs", 2}, {"git", 1}}));

  // TotalsOnly keeps the count but leaves the percentiles at zero and the maps empty.
  auto t = store_->QueryTraceStats(Bg(), {.TotalsOnly = true});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TotalRequests, 3);
  EXPECT_EQ(t->P50DurationNs, 0);
  EXPECT_EQ(t->P95DurationNs, 0);
  EXPECT_TRUE(t->RequestsByType.empty());

  auto f = store_->QueryTraceStats(Bg(), {.Upstream = "fs"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TotalRequests, 2);
  EXPECT_EQ(f->P95DurationNs, 10);  // (2-1)*95/100 = 0
}

// All three rows sit near the start of the day: 89 s and 91 s fall in the first hour, and 7205 s
// falls in the third.
TEST_F(TraceStatsTest, TimeSeriesBuckets) {
  Add({.status = "error", .ts = T2025(89)});  // 00:01:29
  Add({.ts = T2025(91)});                      // 00:01:31
  Add({.ts = T2025(7200 + 5)});                // 02:00:05
  struct Case {
    const char* name;
    base::Duration interval;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> want;  // start offset, count, errors
  } cases[] = {
      {"zero", base::Duration(0), {{0, 2, 1}, {7200, 1, 0}}},
      {"half a second", std::chrono::milliseconds(500), {{0, 2, 1}, {7200, 1, 0}}},
      {"negative", -std::chrono::seconds(1), {{0, 2, 1}, {7200, 1, 0}}},
      {"ninety seconds", std::chrono::seconds(90), {{0, 1, 1}, {90, 1, 0}, {7200, 1, 0}}},
      {"1.9 s", std::chrono::milliseconds(1900), {{89, 1, 1}, {91, 1, 0}, {7205, 1, 0}}},
  };
  // 2025-03-01T00:00:00Z is a multiple of 90 s and of 3600 s since the epoch.
  for (const auto& c : cases) {
    // A zero, negative or sub-second interval is bucketed by the hour. With 1.9 s each row gets
    // its own whole-second bucket (89, 91, 7205), so the interval acts as 1 s. 90 s splits 89 from
    // 91 and starts the last bucket at 7200, which is 80 × 90.
    SCOPED_TRACE(c.name);
    auto got = store_->QueryTraceTimeSeries(Bg(), {}, c.interval);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].Timestamp, T2025(std::get<0>(c.want[i])));
      EXPECT_EQ((*got)[i].Count, std::get<1>(c.want[i]));
      EXPECT_EQ((*got)[i].ErrorCount, std::get<2>(c.want[i]));
    }
  }
}

// The first row's timestamp is overwritten with text that can't be parsed. The series drops that
// row instead of failing, leaving one bucket that holds the second row.
TEST_F(TraceStatsTest, TimeSeriesSkipsUnreadableTimestamp) {
  Add({.ts = T2025(10)});
  Sql(*store_, "UPDATE traces SET timestamp = 'not a time'");
  Add({.ts = T2025(20)});
  auto got = store_->QueryTraceTimeSeries(Bg(), {}, std::chrono::hours(1));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Count, 1);
}

// fs gets four rows with durations 10, 20, 30 and the default 10, so its average is 70/4 = 17.5.
// The canceled resource_read counts as a request but as neither a success nor an error. Gateways
// g1 and g2 give 2, and the row without a gateway adds none. Results are ordered by name, so alpha
// comes first.
TEST_F(TraceStatsTest, ServerStatsNewestRowMetadata) {
  Add({.upstream = "fs", .name = "a", .duration_ns = 10, .ts = T2025(1),
       .metadata = {{"server.url", "http://old"}, {"server.transport", "http"}}, .gateway = "g1"});
  Add({.upstream = "fs", .name = "a", .status = "error", .duration_ns = 20, .ts = T2025(3),
       .metadata = {{"server.transport", "stdio"}, {"server.command", "npx"}}, .gateway = "g2"});
  Add({.upstream = "fs", .name = "", .duration_ns = 30, .ts = T2025(2), .gateway = "g1"});
  Add({.upstream = "fs", .name = "b", .operation = "resource_read", .status = "canceled", .ts = T2025(0)});
  Add({.upstream = "alpha", .ts = T2025(5)});
  auto got = store_->QueryServerStats(Bg(), {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "alpha");
  const ServerStats& fs = (*got)[1];
  EXPECT_EQ(fs.Name, "fs");
  EXPECT_EQ(fs.RequestCount, 4);
  EXPECT_EQ(fs.SuccessCount, 2);
  EXPECT_EQ(fs.ErrorCount, 1);
  EXPECT_DOUBLE_EQ(fs.AvgDurationNs, 17.5);
  EXPECT_EQ(fs.ToolCount, 2);  // "a" and the empty name; "b" is no tool call
  EXPECT_EQ(fs.GatewayCount, 2);
  EXPECT_EQ(fs.TransportType, "stdio");
  EXPECT_EQ(fs.Command, "npx");
  EXPECT_EQ(fs.URL, "");  // the newest trace has none
  // LastActiveAt here keeps nine fractional digits.
  EXPECT_EQ(fs.LastActiveAt, "2025-03-01T00:00:03.000000000Z");

  // The filter also picks the newest row: without the newest trace the
  // older one's metadata shows.
  auto filtered = store_->QueryServerStats(Bg(), {.Until = T2025(2)});
  // Until T2025(2) drops the T2025(3) row and alpha's T2025(5) row. fs is then alone, and its
  // newest row is the metadata-less one at T2025(2).
  ASSERT_TRUE(filtered);
  EXPECT_EQ((*filtered)[0].Name, "fs");
  EXPECT_EQ((*filtered)[0].TransportType, "");  // newest within range is T2025(2), no metadata
  // With Until T2025(1), the newest fs row left is the one that carries server.url.
  auto older = store_->QueryServerStats(Bg(), {.Until = T2025(1)});
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)[0].URL, "http://old");
}

// Only "read" on "fs" qualifies: rows with an empty name, an empty upstream or a prompt_get
// operation are left out. Its three calls take 10, 30 and 10, so the average is 50/3. Client ids
// c1 and c2 count; the empty id doesn't.
TEST_F(TraceStatsTest, ToolStats) {
  Add({.upstream = "fs", .name = "read", .ts = T2025(1), .metadata = {{"client.id", "c1"}}});
  Add({.upstream = "fs", .name = "read", .status = "error", .duration_ns = 30, .ts = T2025(4),
       .metadata = {{"client.id", "c2"}}});
  Add({.upstream = "fs", .name = "read", .ts = T2025(2), .metadata = {{"client.id", ""}}});
  Add({.upstream = "fs", .name = "", .ts = T2025(2)});
  Add({.upstream = "", .name = "x", .ts = T2025(2)});
  Add({.upstream = "fs", .name = "list", .operation = "prompt_get"});
  auto got = store_->QueryToolStats(Bg(), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ToolName, "read");
  EXPECT_EQ((*got)[0].CallCount, 3);
  EXPECT_EQ((*got)[0].ErrorCount, 1);
  EXPECT_EQ((*got)[0].ClientCount, 2);
  EXPECT_DOUBLE_EQ((*got)[0].AvgDurationNs, 50.0 / 3);
  EXPECT_EQ((*got)[0].LastActiveAt, "2025-03-01T00:00:04.000000000Z");

  // Per server, the empty tool name is listed too, and it sorts before "read".
  auto per_server = store_->QueryServerToolStats(Bg(), {.Upstream = "fs"});
  ASSERT_TRUE(per_server);
  ASSERT_EQ(per_server->size(), 2u);  // "" then "read"; the prompt is left out
  EXPECT_EQ((*per_server)[0].ToolName, "");
  EXPECT_EQ((*per_server)[1].ToolName, "read");
  EXPECT_EQ((*per_server)[1].CallCount, 3);
}

// The second git row has a nanosecond part that LastActiveAt drops: the catalog reports whole
// seconds with a bare Z.
TEST_F(TraceStatsTest, IdentityCatalog) {
  Add({.upstream = "fs", .name = "read", .ts = T2025(1)});
  Add({.upstream = "git", .name = "log", .ts = T2025(2, 123456789)});
  Add({.upstream = "git", .name = "log", .status = "error", .duration_ns = 30, .ts = T2025(1)});
  Add({.upstream = "git", .name = "diff", .ts = T2025(0)});
  Add({.upstream = "git", .name = "", .ts = T2025(0)});
  // Mappings with an empty identity or an empty upstream are dropped, as the helper test below
  // shows. The expectations give A no requests, and give B only the four git traces, with one
  // error and two distinct non-empty tool names (log, diff). The ServerIdentityID option does not
  // narrow the result.
  std::vector<ServerIdentityAliasMapping> m = {
      {"A", "gw1", "fs"}, {"B", "gw2", "fs"}, {"B", "gw1", "git"}, {"", "gw", "x"}, {"C", "gw", ""}};
  auto got = store_->QueryServerIdentityCatalogStats(Bg(), {.ServerIdentityID = "ignored"}, m);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ServerIdentityID, "A");
  EXPECT_EQ((*got)[0].RequestCount, 0);
  EXPECT_EQ((*got)[0].LastActiveAt, "");
  EXPECT_EQ((*got)[1].ServerIdentityID, "B");
  EXPECT_EQ((*got)[1].RequestCount, 4);
  EXPECT_EQ((*got)[1].ErrorCount, 1);
  EXPECT_EQ((*got)[1].UniqueTools, 2);
  EXPECT_EQ((*got)[1].LastActiveAt, "2025-03-01T00:00:02Z");

  // With no usable mapping, the result is empty.
  auto none = store_->QueryServerIdentityCatalogStats(Bg(), {}, {{"", "g", "fs"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // An empty workspace list still lists each identity, but with zero counts.
  auto empty_ws = store_->QueryServerIdentityCatalogStats(Bg(), {.WorkspaceIDs = std::vector<std::string>{}}, m);
  ASSERT_TRUE(empty_ws);
  ASSERT_EQ(empty_ws->size(), 2u);
  EXPECT_EQ((*empty_ws)[1].RequestCount, 0);

  // Filters on upstream stay unambiguous inside the join.
  auto by_up = store_->QueryServerIdentityCatalogStats(Bg(), {.Upstream = "git", .Name = "log"}, m);
  // Only the two git "log" rows pass both filters.
  ASSERT_TRUE(by_up) << by_up.error().message();
  EXPECT_EQ((*by_up)[1].RequestCount, 2);
}

// "zzz" compares greater than any timestamp text, so a plain MAX would report it. The row is still
// counted, but LastActiveAt comes from the newest readable row, T2025(5).
TEST_F(TraceStatsTest, IdentityCatalogSkipsUnreadableLastActive) {
  Add({.upstream = "git", .ts = T2025(5)});
  Add({.upstream = "git", .ts = T2025(9)});
  Sql(*store_, "UPDATE traces SET timestamp = 'zzz' WHERE timestamp = ?", {internal::formatTimestamp(T2025(9))});
  auto got = store_->QueryServerIdentityCatalogStats(Bg(), {}, {{"B", "", "git"}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].RequestCount, 2);
  EXPECT_EQ((*got)[0].LastActiveAt, "2025-03-01T00:00:05Z");
}

// Users are counted per identity over its mapped upstreams. B's two are u1 and u2; the event with
// an empty user id isn't counted, and A gets none.
TEST_F(TraceStatsTest, IdentityCatalogUserCounts) {
  AddAudit("fs", "tool_call", "read", "allow", "u1");
  AddAudit("git", "tool_call", "log", "allow", "u1");
  AddAudit("git", "tool_call", "log", "allow", "u2");
  AddAudit("git", "tool_call", "log", "allow", "");
  auto got = store_->QueryServerIdentityCatalogUserCounts(Bg(), {}, {{"A", "", "fs"}, {"B", "", "fs"}, {"B", "", "git"}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].UserCount, 0);
  EXPECT_EQ((*got)[1].UserCount, 2);
}

// Only deny outcomes of guardrail and governance events that have both an upstream and an action
// are counted. Allow outcomes, tool_call events and rows missing either key are skipped.
TEST_F(TraceStatsTest, GuardrailBlockCounts) {
  AddAudit("fs", "guardrail", "read", "deny");
  AddAudit("fs", "guardrail", "read", "deny");
  AddAudit("fs", "governance", "write", "deny");
  AddAudit("fs", "guardrail", "read", "allow");
  AddAudit("fs", "governance", "", "deny");
  AddAudit("", "guardrail", "read", "deny");
  AddAudit("fs", "tool_call", "read", "deny");
  auto got = store_->QueryToolGuardrailBlockCounts(Bg(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<ToolKey, int64_t>{{{"fs", "read"}, 2}, {{"fs", "write"}, 1}}));
}

// e4 has no tool name, because NULLIF stores NULL for it, and it appears in neither the counts nor
// the events. Timestamps are stored as text, including a fractional one.
TEST_F(TraceStatsTest, Anomalies) {
  auto add = [&](std::string id, std::string ws, std::string tool, std::string ts) {
    Sql(*store_,
        "INSERT INTO anomaly_events (id, request_id, session_id, workspace_id, upstream, tool_name, request_type, "
        "risk_level, score, confidence, explanation, recommended_action, source, timestamp) "
        "VALUES (?, 'r', 's', ?, 'fs', NULLIF(?, ''), 'tool_call', 'high', 0.5, 1, 'odd', 'review', 'local', ?)",
        {id, ws, tool, ts});
  };
  add("e1", "w1", "read", "2025-03-01T00:00:01Z");
  add("e2", "w1", "read", "2025-03-01T00:00:03.5Z");
  add("e3", "w2", "write", "2025-03-01T00:00:02Z");
  add("e4", "w1", "", "2025-03-01T00:00:04Z");
  auto counts = store_->QueryToolAnomalyCounts(Bg(), {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<ToolKey, int64_t>{{{"fs", "read"}, 2}, {{"fs", "write"}, 1}}));

  struct Case {
    const char* name;
    TraceQueryOpts opts;
    std::vector<std::string> ids;
  } cases[] = {
      {"all, newest first", {}, {"e2", "e3", "e1"}},
      {"limit 2", {.Limit = 2}, {"e2", "e3"}},
      {"negative limit", {.Limit = -1}, {"e2", "e3", "e1"}},
      {"workspace", {.WorkspaceID = "w1"}, {"e2", "e1"}},
      {"empty workspace list", {.WorkspaceIDs = std::vector<std::string>{}}, {}},
      {"tool name", {.Name = "write"}, {"e3"}},
      {"since", {.Since = T2025(2)}, {"e2", "e3"}},
      {"until", {.Until = T2025(2)}, {"e3", "e1"}},
  };
  // Newest first means e2 (3.5 s), e3 (2 s), e1 (1 s). A negative limit means no limit. Since and
  // Until are inclusive, so both keep e3 at exactly 2 s. An empty workspace list matches nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->QueryToolAnomalyEvents(Bg(), c.opts);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.ids);
  }
  auto one = store_->QueryToolAnomalyEvents(Bg(), {.Limit = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].RiskLevel, "high");
  EXPECT_DOUBLE_EQ((*one)[0].Score, 0.5);
  EXPECT_EQ((*one)[0].Explanation, "odd");
  EXPECT_EQ((*one)[0].RequestType, "tool_call");
  EXPECT_EQ((*one)[0].Timestamp, "2025-03-01T00:00:03.5Z");
}

// WorkspaceIDs takes the place of WorkspaceID, and Status adds no clause. Timestamps are bound as
// text with trailing zero fractions trimmed: half a second gives .5Z, a whole second gives a bare
// Z.
TEST(AnomalyWhereClause, BoundsAndOrder) {
  auto w = internal::buildAnomalyWhereClause({.WorkspaceID = "ignored",
                                              .WorkspaceIDs = std::vector<std::string>{"a", "b"},
                                              .GatewayID = "g",
                                              .Upstream = "u",
                                              .Name = "n",
                                              .Status = "error",
                                              .Since = T2025(0, 500000000),
                                              .Until = T2025(60)});
  EXPECT_EQ(w.sql,
            " AND workspace_id IN (?,?) AND gateway_id = ? AND upstream = ? AND tool_name = ? AND timestamp >= ? AND "
            "timestamp <= ?");
  EXPECT_EQ(w.args, (Args{std::string("a"), std::string("b"), std::string("g"), std::string("u"), std::string("n"),
                          std::string("2025-03-01T00:00:00.5Z"), std::string("2025-03-01T00:01:00Z")}));
}

// Only entries with both an identity and an upstream set become a (?, ?) pair. The gateway isn't
// bound, so an empty gateway doesn't drop B. No entries give empty SQL.
TEST(ServerIdentityMappingValues, KeepsEntriesWithBothSet) {
  auto v = internal::sqliteServerIdentityMappingValues({{"A", "g", "fs"}, {"", "g", "x"}, {"B", "", "git"}, {"C", "g", ""}});
  EXPECT_EQ(v.sql, "(?, ?),(?, ?)");
  EXPECT_EQ(v.args, (Args{std::string("A"), std::string("fs"), std::string("B"), std::string("git")}));
  EXPECT_EQ(internal::sqliteServerIdentityMappingValues({}).sql, "");
}

TEST_F(TraceStatsTest, EmptyWorkspaceListMatchesNothing) {
  // The rows carry every field a filter could match, so an empty but present workspace list must
  // still hide them. An absent list, as in NothingMatches, filters nothing.
  Add({.metadata = {{"client.id", "c"}}, .gateway = "g", .workspace = "w1", .model = "m"});
  AddAudit("fs", "guardrail", "read", "deny", "u");
  ListsEmpty({.WorkspaceIDs = std::vector<std::string>{}});
}

}  // namespace
}  // namespace orvik::storage::sqlite
