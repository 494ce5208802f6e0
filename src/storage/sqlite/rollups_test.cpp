// The statistics read whole hours from the rollup tables and the rest from
// traces; every figure must equal the reading of traces alone, on data
// chosen to be awkward: hour edges to the nanosecond, NULL beside empty
// keys, numbers beside texts, rows deleted, changed and unplaceable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/schema.h"
#include "src/storage/sqlite/stats_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::QueryInt;
using testing::QueryText;
using testing::Sql;
using testing::T2025;
using testing::TempDir;

// Seventeen significant digits are enough to round-trip any double, so two figures print alike
// only when they are bit for bit equal.
std::string D(double d) { return fmt::format("{:.17g}", d); }

// Every statistic of the store for opts, as text.
std::string Figures(Store& s, const TraceQueryOpts& o) {
  // Every statistic goes into one text, one line per figure, so a single string comparison checks
  // them all, including the order of the rows each query returns.
  std::string out;
  auto add = [&](const std::string& line) { out += line + "\n"; };
  // A failed call records its error message, so the readings with and without rollups must also
  // fail in the same way.
  if (auto r = s.QueryTraceStats(Bg(), o)) {
    add(fmt::format("stats {} {} {} {} {} {}", r->TotalRequests, r->SuccessCount, r->ErrorCount, D(r->AvgDurationNs),
                    D(r->P50DurationNs), D(r->P95DurationNs)));
    for (const auto& [k, v] : r->RequestsByType) add(fmt::format("  type {}={}", k, v));
    for (const auto& [k, v] : r->RequestsByServer) add(fmt::format("  server {}={}", k, v));
  } else {
    add("stats error " + r.error().message());
  }
  TraceQueryOpts totals = o;
  // The same filter with TotalsOnly set, to check that path as well.
  totals.TotalsOnly = true;
  if (auto r = s.QueryTraceStats(Bg(), totals)) add(fmt::format("totals {} {}", r->TotalRequests, D(r->AvgDurationNs)));
  // Bucket widths of one hour, two hours and 300 seconds give buckets that equal, span and cut
  // across the hours the rollups hold.
  for (int64_t width : {3600, 7200, 300}) {
    if (auto r = s.QueryTraceTimeSeries(Bg(), o, std::chrono::seconds(width))) {
      for (const auto& b : *r) add(fmt::format("series{} {} {} {}", width, base::ToUnixNano(b.Timestamp), b.Count, b.ErrorCount));
    }
  }
  if (auto r = s.QueryServerStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("server {} {} {} {} {} {} {} {} {} {} {}", x.Name, x.RequestCount, x.SuccessCount, x.ErrorCount,
                      D(x.AvgDurationNs), x.ToolCount, x.GatewayCount, x.TransportType, x.Command, x.URL,
                      x.LastActiveAt));
    }
  }
  if (auto r = s.QueryServerToolStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("servertool {} {} {} {} {}", x.ToolName, x.CallCount, x.SuccessCount, x.ErrorCount,
                      D(x.AvgDurationNs)));
    }
  }
  if (auto r = s.QueryToolStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("tool {}/{} {} {} {} {} {} {}", x.Upstream, x.ToolName, x.CallCount, x.SuccessCount, x.ErrorCount,
                      D(x.AvgDurationNs), x.ClientCount, x.LastActiveAt));
    }
  }
  if (auto r = s.QueryServerGatewayStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("gateway {} {} {} {} {}", x.GatewayID, x.RequestCount, x.SuccessCount, x.ErrorCount,
                      D(x.AvgDurationNs)));
    }
  }
  if (auto r = s.QueryGatewayServers(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("gwserver {} {} {} {} {} {}", x.Upstream, x.RequestCount, x.LastActiveAt, x.Transport, x.URL,
                      x.BinaryPath));
    }
  }
  if (auto r = s.QueryClientStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("client {} {} {} {} {} {} {} {} {}", x.Name, x.ClientType, x.VersionCount, x.GatewayCount,
                      x.RequestCount, x.SuccessCount, x.ErrorCount, D(x.AvgDurationNs), x.LastActiveAt));
    }
  }
  if (auto r = s.CountClients(Bg(), o)) add(fmt::format("clients {}", *r));
  // The per-version figures are read only when the filter names a client.
  if (!o.ClientID.empty()) {
    if (auto r = s.QueryClientVersionStats(Bg(), o)) {
      for (const auto& x : *r) {
        add(fmt::format("version {} {} {} {} {} {} {}", x.Version, x.RequestCount, x.SuccessCount, x.ErrorCount,
                        x.GatewayCount, D(x.AvgDurationNs), x.LastActiveAt));
      }
    }
  }
  if (auto r = s.QueryGatewayClients(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("gwclient {} {} {} {} {}", x.ClientID, x.ClientType, x.ClientVersion, x.RequestCount,
                      x.LastActiveAt));
    }
  }
  if (auto r = s.QueryModelStats(Bg(), o)) {
    for (const auto& x : *r) {
      add(fmt::format("model {} {} {} {} {} {} {} {} {} {} {}", x.Name, x.RequestCount, x.SuccessCount, x.ErrorCount,
                      D(x.AvgDurationNs), x.ClientCount, x.InputTokens, x.OutputTokens, x.TotalTokens, x.FirstSeenAt,
                      x.LastActiveAt));
    }
  }
  return out;
}

// The filters the dashboard sends, around the hour edges of the data.
std::vector<std::pair<std::string, TraceQueryOpts>> Filters() {
  // The cases sit on hour and day boundaries of the sample data, by their labels a nanosecond
  // before or after, plus connector, client, workspace and status filters.
  const int64_t h = 3600;
  std::vector<std::pair<std::string, TraceQueryOpts>> f = {
      {"everything", {}},
      {"since an hour's start", {.Since = T2025(h)}},
      {"since 1ns after an hour's start", {.Since = T2025(h, 1)}},
      {"since 1ns before an hour's start", {.Since = T2025(2 * h - 1, 999'999'999)}},
      {"since mid-hour", {.Since = T2025(h + 1800)}},
      {"until an hour's end", {.Until = T2025(3 * h - 1, 999'999'999)}},
      {"until an hour's start", {.Until = T2025(3 * h)}},
      {"until mid-hour", {.Until = T2025(2 * h + 100)}},
      {"inside one hour", {.Since = T2025(h + 10), .Until = T2025(h + 3000)}},
      {"across hours", {.Since = T2025(h - 5), .Until = T2025(4 * h + 5)}},
      {"after everything", {.Since = T2025(100 * h)}},
      {"across days", {.Since = T2025(-2 * 24 * h + 100), .Until = T2025(2 * 24 * h + 100)}},
      {"from a day's start", {.Since = T2025(-24 * h)}},
      {"until a day's end", {.Until = T2025(24 * h - 1, 999'999'999)}},
      {"connector", {.Upstream = "fs"}},
      {"connector since mid-hour", {.Upstream = "web", .Since = T2025(h + 1800)}},
      {"client", {.ClientID = "c1"}},
      {"client across hours", {.ClientID = "c2", .Since = T2025(h - 5), .Until = T2025(4 * h + 5)}},
      {"workspace", {.WorkspaceID = "ws1"}},
      {"status", {.Status = "error"}},
  };
  return f;
}

// For every filter, reads all figures once with rollups on and once with them off, and requires
// equal text; rollups are switched back on so later steps use them.
void ExpectSameFigures(Store& s, const std::string& phase) {
  for (const auto& [name, opts] : Filters()) {
    SCOPED_TRACE(phase + ": " + name);
    s.SetRollups(true);
    const std::string with = Figures(s, opts);
    s.SetRollups(false);
    const std::string without = Figures(s, opts);
    s.SetRollups(true);
    EXPECT_EQ(with, without);
    // The percentiles as SQL numbers the rows.
    internal::WhereClause w = internal::buildTraceWhereClause(opts);
    auto stats = s.QueryTraceStats(Bg(), opts);
    ASSERT_TRUE(stats);
    const int64_t n = stats->TotalRequests;
    // With no matching rows there is no rank to look up.
    if (n == 0) continue;
    auto at = [&](int64_t rank) {
      Args args = w.args;
      args.emplace_back(rank);
      return QueryText(s,
                       "SELECT printf('%.17g', CAST(d AS REAL)) FROM (SELECT duration_ns AS d, ROW_NUMBER() OVER "
                       "(ORDER BY duration_ns) - 1 AS rn FROM traces WHERE 1=1" +
                           w.sql + ") WHERE rn = ?",
                       args);
    };
    // Ranks use integer division: with n = 10, P50 is row (9*50)/100 = 4 and P95 is row (9*95)/100
    // = 8.
    EXPECT_EQ(D(stats->P50DurationNs), at((n - 1) * 50 / 100));
    EXPECT_EQ(D(stats->P95DurationNs), at((n - 1) * 95 / 100));
  }
}

// Raw rows with the values StoreTrace never writes: numbers as agent ids,
// NULL beside empty keys, tokens left NULL.
void AddRaw(Store& s, const std::string& id, const std::string& ts, Arg client_id, Arg client_version, Arg gateway,
            Arg model, const std::string& upstream = "fs") {
  // Arg lets one column receive an integer, a text or NULL, so an integer 7 and a text "7" land as
  // different values in the same column.
  Sql(s,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp, metadata, "
      "gateway_id, model, client_id, client_type, client_version) VALUES (?, 't', 's', 'tool_call', ?, 'read', "
      "'success', 77, ?, '{\"server.url\":\"http://raw\"}', ?, ?, ?, 'cli', ?)",
      {id, upstream, ts, gateway, model, client_id, client_version});
}

// A trace of many shapes: rows on, just before and just after hour edges
// and in between, over several days.
TraceRecord Sample(int i) {
  // Twelve offsets chosen by i % 12 put rows exactly on, just before and just after hour edges, in
  // mid-hour and on other days.
  const int64_t h = 3600;
  const int64_t day = 24 * h;
  const int64_t offsets[] = {0,      h - 1,  h,          h + 1,       2 * h - 1,          2 * h + 1800,
                             3 * h,  4 * h + 7, 5 * h - 1, -2 * day + 5, 2 * day + h + 1, day - 1};
  TraceRecord r;
  r.ID = "r" + std::to_string(i);
  // Example: i = 15 gets no connector (15 % 5 == 0), i = 3 gets "web", and i = 1 gets "fs".
  r.Upstream = i % 5 == 0 ? "" : (i % 3 ? "fs" : "web");
  r.Name = i % 7 == 0 ? "" : "tool" + std::to_string(i % 4);
  r.Operation = i % 6 == 0 ? "resource_read" : (i % 11 == 0 ? "prompt_get" : "tool_call");
  r.Status = i % 4 == 0 ? "error" : (i % 9 == 0 ? "canceled" : "success");
  // Durations spread between 1000 and 5999 ns: i = 1 gives 1000 + 7919 % 5000 = 3919.
  r.Duration = base::Duration(1000 + (i * 7919) % 5000);
  // Odd i lands just before a second, even i just after: i = 1 sits at h - 1 plus 999'999'998 ns,
  // 2 ns before the hour h; i = 2 sits 2 ns after it.
  r.Timestamp = T2025(offsets[i % 12], i % 2 ? 999'999'999 - i : i);
  // Every eighth row has no metadata at all, so it has no client; some others get an empty
  // client.version or no client.type.
  if (i % 8 != 0) {
    r.Metadata = {{"client.id", i % 3 ? "c1" : "c2"}, {"server.url", "http://u" + std::to_string(i)}};
    if (i % 5) r.Metadata["client.version"] = std::to_string(i % 3);
    if (i % 10 == 1) r.Metadata["client.version"] = "";
    if (i % 4) r.Metadata["client.type"] = i % 2 ? "ide" : "cli";
  }
  r.GatewayID = i % 3 == 0 ? "" : (i % 2 ? "g1" : "g2");
  r.WorkspaceID = i % 2 ? "ws1" : "ws2";
  r.Model = i % 3 == 1 ? (i % 2 ? "m1" : "m2") : "";
  r.InputTokens = i % 5;
  r.OutputTokens = i % 7;
  r.TotalTokens = i % 5 + i % 7;
  return r;
}

// Drain runs the back-fill steps until none is left.
void Drain(Store& s) {
  // Bounds the loop so a back-fill that never reports "done" fails the test instead of hanging; a
  // failed assertion returns only from Drain.
  for (int guard = 0; guard < 100'000; ++guard) {
    auto more = s.RollUpBatch(Bg());
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) return;
  }
  FAIL() << "the back-fill does not end";
}

TEST(Rollups, AnswerAsTheTracesTableDoes) {
  TempDir dir;
  auto s = New({.Path = dir.File("orvik.db")});
  ASSERT_TRUE(s);
  Store& store = **s;
  // Half the rows exist before the rollups do (the migration fills them
  // in), the rest arrive through the triggers.
  ASSERT_TRUE(internal::migrateTo(store.DB(), Bg(), 17));  // the last version without them
  auto add = [&](int i) {
    TraceRecord r = Sample(i);
    ASSERT_TRUE(store.StoreTrace(Bg(), r));
  };
  for (int i = 0; i < 90; ++i) add(i);
  // raw1 has the integer 7 as its client and NULL version and gateway, while raw2 has the text "7"
  // and empty strings, so groups must keep NULL, empty, number and text apart.
  AddRaw(store, "raw1", "2025-03-01T01:10:00.000000000Z", int64_t{7}, nullptr, nullptr, std::string("m1"));
  AddRaw(store, "raw2", "2025-03-01T01:20:00.000000000Z", std::string("7"), std::string(""), std::string(""),
         std::string("m1"));
  ASSERT_TRUE(store.Migrate(Bg()));
  // The migration only marks the stored rows as not rolled up yet.
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_ops"), 0);
  ExpectSameFigures(store, "migrated, not rolled up");
  Drain(store);
  // 92 rows were rolled up: the 90 samples and both raw rows.
  EXPECT_EQ(QueryInt(store, "SELECT SUM(n) FROM trace_rollup_ops"), 92);
  for (int i = 90; i < 180; ++i) add(i);
  AddRaw(store, "raw3", "2025-03-01T02:10:00.000000000Z", int64_t{7}, std::string(""), nullptr, std::string("m2"), "web");
  AddRaw(store, "raw4", "2025-03-01T03:10:00.000000000Z", nullptr, nullptr, std::string("g1"), nullptr, "web");
  // Rows that arrive after the migration are counted as they are inserted, so the rolled-up count
  // equals the number of traces and no hour is left dirty.
  EXPECT_EQ(QueryInt(store, "SELECT SUM(n) FROM trace_rollup_ops"), QueryInt(store, "SELECT COUNT(*) FROM traces"));
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
  ExpectSameFigures(store, "inserted");

  // Deleting a group's newest row and a model's first row behind the
  // store's back leaves their hours dirty: read from traces meanwhile.
  Sql(store, "DELETE FROM traces WHERE id IN ('r8', 'r12', 'raw1', 'r100')");
  EXPECT_GT(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
  ExpectSameFigures(store, "deleted, hours dirty");

  // Moves one row into another hour and changes its status, which touches two hours at once.
  Sql(store, "UPDATE traces SET timestamp = '2025-03-01T04:30:00.000000000Z', status = 'error' WHERE id = 'r20'");
  ExpectSameFigures(store, "changed");

  // The store's own delete rebuilds every dirty hour.
  auto n = store.DeleteByIDs(Bg(), {"r30", "r31"}, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
  EXPECT_EQ(QueryInt(store, "SELECT SUM(n) FROM trace_rollup_ops"), QueryInt(store, "SELECT COUNT(*) FROM traces"));
  ExpectSameFigures(store, "deleted by id");

  // Retention: everything before a mid-hour cutoff goes.
  store.SetClock([] { return T2025(2 * 3600 + 600) + std::chrono::hours(24); });
  ASSERT_TRUE(store.Retention(Bg(), std::chrono::hours(24)));
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM traces WHERE timestamp < '2025-03-01T02:10'"), 0);
  ExpectSameFigures(store, "after retention");

  // A timestamp outside the store's form cannot be placed in an hour: the
  // statistics read traces alone until it is gone.
  Sql(store,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
      "VALUES ('odd', 't', 's', 'tool_call', 'fs', 'read', 'success', 5, '2025-03-01T03:00:00Z')");
  // The timestamp lacks the store's nanosecond form, and the test expects its row in the dirty
  // table with hour -1.
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty WHERE hour = -1"), 1);
  ExpectSameFigures(store, "unplaceable row");
  // Deleting that row through the store clears the hour -1 entry again.
  ASSERT_TRUE(store.DeleteByIDs(Bg(), {"odd"}, {}));
  EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
  ExpectSameFigures(store, "unplaceable row gone");
}

// The rows stored before the rollups are rolled up one hour per step;
// between steps, and with rows added and deleted between them, every
// figure still equals the reading of traces alone.
TEST(Rollups, BackfillAnswersAsTheTracesTableDoesAtEveryStep) {
  // Runs twice: once with the back-fill alone, once with rows added and deleted between its steps.
  for (const bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "rows added and deleted between steps" : "steps alone");
    TempDir dir;
    auto s = New({.Path = dir.File("orvik.db")});
    ASSERT_TRUE(s);
    Store& store = **s;
    ASSERT_TRUE(internal::migrateTo(store.DB(), Bg(), 17));
    auto add = [&](int i) {
      TraceRecord r = Sample(i);
      ASSERT_TRUE(store.StoreTrace(Bg(), r));
    };
    for (int i = 0; i < 90; ++i) add(i);
    AddRaw(store, "raw1", "2025-03-01T01:10:00.000000000Z", int64_t{7}, nullptr, nullptr, std::string("m1"));
    if (churn) {
      // The unplaceable row exists only in the churn run and is deleted at step 4.
      AddRaw(store, "odd", "2025-03-01T03:00:00Z", std::string("c1"), nullptr, nullptr, std::string("m1"));
    }
    ASSERT_TRUE(store.Migrate(Bg()));
    // Each back-fill step then handles very little, so there are many steps to test between.
    store.SetRollupBatchRows(1);
    int next = 1000;
    // Adds two rows and deletes one sample row and the last row the previous call added. Step 0
    // deletes r0 and r999, which does not exist; step 1 adds r1002 and r1003 and deletes r7 and
    // r1001.
    auto change = [&](int step) {
      if (!churn || step > 6) return;  // then let it finish
      add(next++);
      add(next++);
      Sql(store, "DELETE FROM traces WHERE id IN (?, ?)",
          {"r" + std::to_string(step * 7 % 90), "r" + std::to_string(next - 3)});
      if (step == 4) Sql(store, "DELETE FROM traces WHERE id = 'odd'");
      ExpectSameFigures(store, fmt::format("changed after step {}", step));
    };
    ExpectSameFigures(store, "migrated");
    change(0);
    int steps = 0;
    bool halfway_seen = false;
    while (true) {
      auto more = store.RollUpBatch(Bg());
      ASSERT_TRUE(more) << more.error().message();
      if (!*more) break;
      ++steps;
      ASSERT_LT(steps, 1000);
      // Halfway: some hours already rolled up while placeable hours still wait to be.
      if (QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_ops") > 0 &&
          QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty WHERE hour >= 0") > 0) {
        halfway_seen = true;
      }
      ExpectSameFigures(store, fmt::format("step {}", steps));
      change(steps);
    }
    EXPECT_TRUE(halfway_seen);
    EXPECT_GT(steps, 5);
    EXPECT_EQ(QueryInt(store, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);
    EXPECT_EQ(QueryInt(store, "SELECT SUM(n) FROM trace_rollup_ops"), QueryInt(store, "SELECT COUNT(*) FROM traces"));
    // The daily table must add up to the number of traces too.
    EXPECT_EQ(QueryInt(store, "SELECT SUM(n) FROM trace_rollup_ops_daily"),
              QueryInt(store, "SELECT COUNT(*) FROM traces"));
    ExpectSameFigures(store, "rolled up");
  }
}

// The back-fill holds the write lock one short step at a time: another
// process's store writes while it runs, long before it ends.
TEST(Rollups, AnotherStoreWritesWhileTheBackfillRuns) {
  TempDir dir;
  const std::string path = dir.File("orvik.db");
  auto a = New({.Path = path});
  ASSERT_TRUE(a);
  // 3000 rows one hour apart, stored before the rollups exist, so the back-fill has 3000 hours to
  // work through.
  ASSERT_TRUE(internal::migrateTo((*a)->DB(), Bg(), 17));
  // One row in each of 3000 hours: 3000 steps of one hour each.
  Sql(**a,
      "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 2999) "
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
      "SELECT 'old' || x, 't', 's', 'tool_call', 'fs', 'read', 'success', x, "
      "strftime('%Y-%m-%dT%H:%M:%S', 1740787200 + x * 3600, 'unixepoch') || '.000000000Z' FROM n");
  ASSERT_TRUE((*a)->Migrate(Bg()));
  (*a)->SetRollupBatchRows(1);
  (*a)->StartRollupBackfill();

  // A second store on the same file, standing for another process.
  auto b = testing::OpenStore(path);
  ASSERT_TRUE(b);
  while (QueryInt(*b, "SELECT COUNT(*) FROM trace_rollup_ops") == 0) std::this_thread::yield();
  // Each write must get the lock between the back-fill's short steps within the store's busy wait;
  // the rows fall into hours of their own.
  for (int i = 0; i < 20; ++i) {
    TraceRecord r;
    r.Upstream = "web";
    r.Name = "fetch";
    r.Operation = "tool_call";
    r.Status = "success";
    r.Timestamp = T2025(i * 3600 + 5);
    ASSERT_TRUE(b->StoreTrace(Bg(), r));
  }
  EXPECT_GT(QueryInt(*b, "SELECT COUNT(*) FROM trace_rollup_dirty"), 0);  // the back-fill goes on

  // This thread drains what the background thread has left, running RollUpBatch beside it.
  Drain(**a);
  // 3000 old rows plus the 20 written by the second store.
  EXPECT_EQ(QueryInt(*b, "SELECT SUM(n) FROM trace_rollup_ops"), 3020);
  EXPECT_EQ(QueryInt(*b, "SELECT SUM(n) FROM trace_rollup_ops_daily"), 3020);
}

// While a writer inserts, one call's figures come from one snapshot: the
// totals, the counts by type and by connector always add up.
TEST(Rollups, OneCallReadsOneSnapshotWhileAWriterInserts) {
  // A writer thread inserts successful traces spread over 7200 seconds; it stops when asked or at
  // the first failed write.
  TempDir dir;
  auto s = testing::OpenStore(dir.File("orvik.db"));
  ASSERT_TRUE(s);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      TraceRecord r;
      r.Upstream = i % 2 ? "fs" : "web";
      r.Name = "read";
      r.Operation = i % 3 ? "tool_call" : "resource_read";
      r.Status = "success";
      r.Duration = base::Duration(10 + i % 5);
      r.Timestamp = T2025(i % 7200);
      if (!s->StoreTrace(Bg(), r)) return;
      ++written;
    }
  });
  while (written < 50) std::this_thread::yield();
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // The whole table, and a filter from mid-hour, so the figures cover both whole hours and part
    // of an hour.
    for (const TraceQueryOpts& o : {TraceQueryOpts{}, TraceQueryOpts{.Since = T2025(1800)}}) {
      auto stats = s->QueryTraceStats(Bg(), o);
      ASSERT_TRUE(stats);
      int64_t by_type = 0, by_server = 0;
      for (const auto& [k, v] : stats->RequestsByType) by_type += v;
      for (const auto& [k, v] : stats->RequestsByServer) by_server += v;
      EXPECT_EQ(by_type, stats->TotalRequests);
      EXPECT_EQ(by_server, stats->TotalRequests);
      // Every written row succeeds, so a consistent snapshot has no errors either.
      EXPECT_EQ(stats->SuccessCount, stats->TotalRequests);
    }
  }
  stop = true;
  writer.join();
  // After the writer has joined, the rolled-up count must equal the rows it wrote.
  EXPECT_EQ(QueryInt(*s, "SELECT SUM(n) FROM trace_rollup_ops"), written.load());
}

}  // namespace
}  // namespace orvik::storage::sqlite
