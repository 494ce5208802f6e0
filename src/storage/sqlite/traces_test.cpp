/*
 * Tests trace storage against a real database file in a fresh temporary directory per test.
 * TraceStoreTest opens and migrates a store and offers Put and Query helpers. TraceQueryTest adds
 * five fixed traces that table-driven cases filter, count, sort and page over. Other tests check
 * round trips, NULL handling, keyset paging over tied timestamps, the export column reader and its
 * fast timestamp path, rows written outside the store, cancellation, and concurrent writers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "lib/base/crypto.h"
#include "src/storage/helpers.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenStore;
using testing::QueryInt;
using testing::QueryText;
using testing::Sql;
using testing::TempDir;

const base::Time kBase = base::FromUnix(1'767'323'045, 123'000'000);  // 2026-01-02T03:04:05.123Z

// Builds a record with every required text column set, so each test changes only the fields it
// cares about.
TraceRecord Trace(std::string id, base::Time ts) {
  TraceRecord r;
  r.ID = std::move(id);
  r.TraceID = "trace";
  r.SpanID = "span";
  r.Operation = "tool_call";
  r.Upstream = "fs";
  r.Name = "read_file";
  r.Status = "success";
  r.Duration = 10ns;
  r.Timestamp = ts;
  return r;
}

// Keeps only the ids, in result order, so that order-sensitive tests can compare plain string
// vectors.
std::vector<std::string> IDs(const std::vector<TraceRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.ID);
  return out;
}

class TraceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_TRUE(store_);
  }
  // An ASSERT inside this void helper returns only from Put. The calling test keeps running after
  // a failed store, with the failure recorded.
  void Put(TraceRecord r) {
    auto st = store_->StoreTrace(Bg(), r);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Returns an empty vector when the query fails. The EXPECT has already recorded that failure.
  std::vector<std::string> Query(const TraceQueryOpts& o) {
    auto got = store_->QueryTraces(Bg(), o);
    EXPECT_TRUE(got) << got.error().message();
    return got ? IDs(*got) : std::vector<std::string>{};
  }

  // Declared before store_ so it is destroyed after it: the store is closed before its directory
  // is removed.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Starts with an empty id so the store has to generate one and write it back into r.
TEST_F(TraceStoreTest, RoundTripKeepsEveryStoredField) {
  TraceRecord r = Trace("", base::FromUnix(1'767'323'045, 987'654'321));
  r.ParentSpanID = "parent";
  r.WorkspaceID = "ws";
  r.GatewayID = "gw";
  r.ServerIdentityID = "identity";  // not kept
  r.Request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})";
  r.Response = R"({"result":{"content":[]}})";
  r.Model = "gpt-4o";
  r.InputTokens = 1;
  r.OutputTokens = 2;
  r.TotalTokens = 3;
  r.Status = "error";
  r.Error = "boom";
  r.Duration = 1500ms;
  r.Metadata = {{"user.id", "u<1>&"}, {"client.id", "cursor"}};
  ASSERT_TRUE(store_->StoreTrace(Bg(), r));
  ASSERT_EQ(r.ID.size(), 36u);
  EXPECT_TRUE(base::IsUUID(r.ID));

  auto got = store_->GetTrace(Bg(), r.ID);
  ASSERT_TRUE(got && *got);
  // The expected record is r itself, whose id was filled in by StoreTrace, with only the field the
  // store does not write cleared.
  TraceRecord want = r;
  want.ServerIdentityID.clear();
  EXPECT_EQ(**got, want);
  EXPECT_EQ(QueryText(*store_, "SELECT timestamp FROM traces"), "2026-01-02T03:04:05.987654321Z");
  // Keys come out sorted (client.id before user.id), and `<`, `>` and `&` are escaped by
  // encodeStringMap.
  EXPECT_EQ(QueryText(*store_, "SELECT metadata FROM traces"),
            R"({"client.id":"cursor","user.id":"u\u003c1\u003e\u0026"})");
}

TEST_F(TraceStoreTest, EmptyOptionalFieldsAreStoredAsNullOrEmptyText) {
  TraceRecord r = Trace("a", kBase);
  Put(r);
  EXPECT_EQ(QueryText(*store_,
                      "SELECT typeof(workspace_id) || typeof(gateway_id) || typeof(model) || typeof(input_tokens) || "
                      "typeof(output_tokens) || typeof(total_tokens) FROM traces"),
            "nullnullnullnullnullnull");
  // Each of the four empty texts quotes as two single quotes, giving eight, and metadata holds the
  // text null, which quotes as 'null'. That gives nine quotes followed by null and a closing
  // quote.
  EXPECT_EQ(QueryText(*store_,
                      "SELECT quote(parent_span_id) || quote(request) || quote(response) || quote(error) || "
                      "quote(metadata) FROM traces"),
            "'''''''''null'");
  auto got = store_->GetTrace(Bg(), "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, r);
  EXPECT_TRUE((*got)->Metadata.empty());
}

TEST_F(TraceStoreTest, DuplicateIDFailsAndLeavesTheFirstRow) {
  Put(Trace("dup", kBase));
  TraceRecord again = Trace("dup", kBase + 1s);
  auto st = store_->StoreTrace(Bg(), again);
  ASSERT_FALSE(st);
  // The message is the SQLite constraint error with StoreTrace's "insert trace" prefix.
  EXPECT_EQ(st.error().message(), "insert trace: UNIQUE constraint failed: traces.id");
  EXPECT_EQ(QueryInt(*store_, "SELECT COUNT(*) FROM traces"), 1);
}

TEST_F(TraceStoreTest, GetForWorkspaces) {
  TraceRecord in_ws = Trace("a", kBase);
  in_ws.WorkspaceID = "ws1";
  Put(in_ws);
  Put(Trace("no-ws", kBase));
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> workspaces;
    bool found;
  };
  // The fourth case relies on "no-ws" having its empty workspace stored as NULL, which `IN` never
  // matches, even against "".
  const Case cases[] = {
      {"member", "a", {"ws2", "ws1"}, true},
      {"other workspace", "a", {"ws2"}, false},
      {"empty list", "a", {}, false},
      {"NULL workspace never matches", "no-ws", {"", "ws1"}, false},
      {"missing id", "zzz", {"ws1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->GetTraceForWorkspaces(Bg(), c.id, c.workspaces);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_value(), c.found);
  }
  auto missing = store_->GetTrace(Bg(), "zzz");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Five traces that the filter, sort and paging tables select from.
class TraceQueryTest : public TraceStoreTest {
 protected:
  // Trace i is written i seconds after kBase, so t1 is the oldest and t5 the newest. Each column
  // has values shared by some rows, so every filter splits the set differently.
  void SetUp() override {
    TraceStoreTest::SetUp();
    auto add = [&](const char* id, const char* ws, const char* gw, const char* trace, const char* upstream,
                   const char* op, const char* name, const char* status, int64_t dur, int sec,
                   std::map<std::string, std::string> meta) {
      TraceRecord r = Trace(id, kBase + std::chrono::seconds(sec));
      r.WorkspaceID = ws;
      r.GatewayID = gw;
      r.TraceID = trace;
      r.Upstream = upstream;
      r.Operation = op;
      r.Name = name;
      r.Status = status;
      r.Duration = std::chrono::nanoseconds(dur);
      r.Metadata = std::move(meta);
      Put(r);
    };
    add("t1", "ws1", "gw1", "T1", "fs", "tool_call", "read_file", "success", 30, 1,
        {{"user.id", "U1"}, {"user.email", "alice@Example.com"}, {"client.id", "claude-code"}});
    add("t2", "ws1", "gw2", "T1", "fs", "tool_call", "write_file", "error", 10, 2,
        {{"user.id", "u1"}, {"user.name", "Bob"}, {"client.id", "cursor"}});
    add("t3", "ws2", "gw1", "T2", "git", "resource_read", "file:///a%b", "success", 20, 3,
        {{"user.email", "carol@x.io"}});
    add("t4", "", "", "T3", "git", "prompt_get", "readXfile", "canceled", 40, 4, {});
    add("t5", "ws2", "gw2", "T3", "db", "tool_call", "read_file", "success", 50, 5, {});
    // A row written by something else, with metadata that is not JSON: the
    // metadata filters must still work for every other row.
    Sql(*store_, "UPDATE traces SET metadata = '{not json' WHERE id = 't5'");
  }
};

// Each case is checked by QueryTraces and by CountTraces, so both must build the same filter.
TEST_F(TraceQueryTest, Filters) {
  struct Case {
    const char* name;
    TraceQueryOpts opts;
    std::set<std::string> want;
  };
  auto at = [](int sec) { return kBase + std::chrono::seconds(sec); };
  const std::vector<Case> cases = {
      {"no filter", {}, {"t1", "t2", "t3", "t4", "t5"}},
      {"empty workspace list matches nothing", {.WorkspaceIDs = std::vector<std::string>{}, .Upstream = "fs"}, {}},
      {"workspace list", {.WorkspaceIDs = std::vector<std::string>{"ws1", "ws2"}}, {"t1", "t2", "t3", "t5"}},
      {"workspace", {.WorkspaceID = "ws1"}, {"t1", "t2"}},
      {"list wins over workspace", {.WorkspaceID = "ws1", .WorkspaceIDs = std::vector<std::string>{"ws2"}},
       {"t3", "t5"}},
      {"ids", {.IDs = {"t1", "t4", "nope"}}, {"t1", "t4"}},
      {"gateway", {.GatewayID = "gw1"}, {"t1", "t3"}},
      {"trace id", {.TraceID = "T3"}, {"t4", "t5"}},
      {"upstream", {.Upstream = "git"}, {"t3", "t4"}},
      {"operation", {.Operation = "tool_call"}, {"t1", "t2", "t5"}},
      {"name", {.Name = "read_file"}, {"t1", "t5"}},
      {"name with underscore is literal", {.NameContains = "d_f"}, {"t1", "t5"}},
      {"name with percent is literal", {.NameContains = "%"}, {"t3"}},
      {"name in any letter case", {.NameContains = "READ"}, {"t1", "t4", "t5"}},
      {"name with backslash is literal", {.NameContains = "\\"}, {}},
      {"status", {.Status = "canceled"}, {"t4"}},
      {"user id exact, case kept", {.UserID = "U1"}, {"t1"}},
      {"user email contains, any case", {.UserID = "example"}, {"t1"}},
      {"user name contains", {.UserID = "bob"}, {"t2"}},
      {"client", {.ClientID = "cursor"}, {"t2"}},
      {"since", {.Since = at(2)}, {"t2", "t3", "t4", "t5"}},
      {"until", {.Until = at(2)}, {"t1", "t2"}},
      {"range", {.Since = at(2), .Until = at(3)}, {"t2", "t3"}},
      {"together", {.Upstream = "fs", .Status = "success"}, {"t1"}},
      {"identity fields are carried, not applied",
       {.ServerIdentityID = "x", .LegacyMappings = {{"x", "gw", "other"}}},
       {"t1", "t2", "t3", "t4", "t5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = Query(c.opts);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want);
    auto n = store_->CountTraces(Bg(), c.opts);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
  }
}

// Descending time order is the default. The direction is read case-insensitively, and unknown sort
// names fall back to time.
TEST_F(TraceQueryTest, SortOrders) {
  struct Case {
    std::string sort_by;
    std::string sort_dir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", {"t5", "t4", "t3", "t2", "t1"}},
      {"", "ASC", {"t1", "t2", "t3", "t4", "t5"}},
      {"timestamp", "aSc", {"t1", "t2", "t3", "t4", "t5"}},
      {"bogus", "asc", {"t1", "t2", "t3", "t4", "t5"}},
      {"duration", "", {"t5", "t4", "t1", "t3", "t2"}},
      {"duration_ns", "asc", {"t2", "t3", "t1", "t4", "t5"}},
      {"upstream", "asc", {"t5", "t1", "t2", "t3", "t4"}},
      {"upstream", "desc", {"t4", "t3", "t2", "t1", "t5"}},
      {"name", "desc", {"t2", "t5", "t1", "t4", "t3"}},
      {"status", "asc", {"t4", "t2", "t1", "t3", "t5"}},
      {"operation", "asc", {"t4", "t3", "t1", "t2", "t5"}},
      {"id", "asc", {"t1", "t2", "t3", "t4", "t5"}},  // not a sort column: time order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort_by + " " + c.sort_dir);
    EXPECT_EQ(Query({.SortBy = c.sort_by, .SortDir = c.sort_dir}), c.want);
  }
}

TEST_F(TraceQueryTest, LimitAndOffset) {
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  // A limit of zero or less means no limit, and a negative offset acts as zero. An offset still
  // works without a limit, and one beyond the last row gives an empty page.
  const Case cases[] = {
      {0, 0, {"t1", "t2", "t3", "t4", "t5"}},
      {-1, -1, {"t1", "t2", "t3", "t4", "t5"}},
      {2, 0, {"t1", "t2"}},
      {2, 3, {"t4", "t5"}},
      {0, 3, {"t4", "t5"}},
      {10, 4, {"t5"}},
      {1, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    EXPECT_EQ(Query({.Limit = c.limit, .Offset = c.offset, .SortDir = "asc"}), c.want);
  }
}

TEST_F(TraceQueryTest, SkipPayloadsLeavesRequestAndResponseEmpty) {
  Sql(*store_, "UPDATE traces SET request = '{\"a\":1}', response = '{\"b\":2}'");
  auto with = store_->QueryTraces(Bg(), {.IDs = {"t1"}});
  auto without = store_->QueryTraces(Bg(), {.IDs = {"t1"}, .SkipPayloads = true});
  ASSERT_TRUE(with && without);
  ASSERT_EQ(with->size(), 1u);
  ASSERT_EQ(without->size(), 1u);
  EXPECT_EQ((*with)[0].Request, R"({"a":1})");
  EXPECT_EQ((*with)[0].Response, R"({"b":2})");
  EXPECT_EQ((*without)[0].Request, "");
  EXPECT_EQ((*without)[0].Response, "");
  // Leaving out payloads must not leave out metadata.
  EXPECT_EQ((*without)[0].Metadata, (*with)[0].Metadata);
}

// Unknown sort names list in time order, yet they are still rejected when a cursor is given: only
// an explicit time sort allows a cursor.
TEST_F(TraceQueryTest, KeysetCursorNeedsBothHalvesAndTimeOrder) {
  struct Case {
    const char* name;
    TraceQueryOpts opts;
    const base::Error* want;
  };
  const Case cases[] = {
      {"time only", {.AfterTimestamp = kBase}, &kErrKeysetRequiresBoth},
      {"id only", {.AfterID = "t1"}, &kErrKeysetRequiresBoth},
      {"duration sort", {.SortBy = "duration", .AfterTimestamp = kBase, .AfterID = "t1"},
       &kErrKeysetRequiresTimestampSort},
      {"unknown sort", {.SortBy = "bogus", .AfterTimestamp = kBase, .AfterID = "t1"},
       &kErrKeysetRequiresTimestampSort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->QueryTraces(Bg(), c.opts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().message();
  }
}

// With seven traces sharing each instant, the cursor must compare (timestamp, id) together. A
// cursor on time alone would repeat or skip tied rows at page edges.
TEST_F(TraceStoreTest, KeysetPagesOverEqualTimestampsNeitherRepeatNorSkip) {
  // 5 instants, 7 traces each, with random ids: ties everywhere.
  std::vector<TraceRecord> all;
  for (int t = 0; t < 5; ++t) {
    for (int i = 0; i < 7; ++i) {
      TraceRecord r = Trace(base::NewUUID(), kBase + std::chrono::seconds(t));
      r.Status = i % 3 == 0 ? "error" : "success";
      Put(r);
      all.push_back(r);
    }
  }
  // Windows: off, smaller than a page (grows, then falls back), default.
  for (int64_t window : {0, 3, 1000}) {
  store_->SetListWindow(window);
  for (bool asc : {false, true}) {
    for (std::string status : {"", "success", "error"}) {
      for (int64_t page : {1, 4, 7, 100}) {
        SCOPED_TRACE(std::string(asc ? "asc" : "desc") + " status=" + status + " page=" + std::to_string(page) +
                     " window=" + std::to_string(window));
        std::vector<TraceRecord> want;
        for (const auto& r : all) {
          if (status.empty() || r.Status == status) want.push_back(r);
        }
        // The expected order is by timestamp and then by id, in the same direction, which is the
        // order the store pages in.
        std::sort(want.begin(), want.end(), [&](const TraceRecord& a, const TraceRecord& b) {
          auto ka = std::tie(a.Timestamp, a.ID), kb = std::tie(b.Timestamp, b.ID);
          return asc ? ka < kb : ka > kb;
        });
        std::vector<std::string> got;
        TraceQueryOpts o{.Status = status, .Limit = page, .SortDir = asc ? "asc" : "desc"};
        // The guard ends the loop after at most 100 pages if a cursor never advances. A short page
        // ends paging normally; a full last page (35 rows with a page size of 7) costs one extra,
        // empty query.
        for (int guard = 0; guard < 100; ++guard) {
          auto rows = store_->QueryTraces(Bg(), o);
          ASSERT_TRUE(rows) << rows.error().message();
          for (const auto& r : *rows) got.push_back(r.ID);
          if (static_cast<int64_t>(rows->size()) < page) break;
          o.AfterTimestamp = rows->back().Timestamp;
          o.AfterID = rows->back().ID;
        }
        EXPECT_EQ(got, IDs(want));
      }
    }
  }
  }
}

// AllPages reads every page of o as a download does: pages of 1000,
// continued from the last row's (time, id).
std::vector<TraceRecord> AllPages(Store& store, TraceQueryOpts o) {
  std::vector<TraceRecord> out;
  o.Limit = 1000;
  for (int guard = 0; guard < 100; ++guard) {
    auto rows = store.QueryTraces(Bg(), o);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) break;
    out.insert(out.end(), rows->begin(), rows->end());
    // Stops on the first short page, as a download would.
    if (rows->size() < 1000) break;
    o.AfterTimestamp = rows->back().Timestamp;
    o.AfterID = rows->back().ID;
  }
  return out;
}

// AllPagesInto is AllPages read as a streamed download reads: each page
// into the one before it, the first into page.
std::vector<TraceRecord> AllPagesInto(Store& store, TraceQueryOpts o, std::vector<TraceRecord> page) {
  std::vector<TraceRecord> out;
  o.Limit = 1000;
  for (int guard = 0; guard < 100; ++guard) {
    auto st = store.QueryTracesInto(Bg(), o, page);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) break;
    out.insert(out.end(), page.begin(), page.end());
    // `page` keeps its records between calls, so each call overwrites the previous page's records,
    // starting from whatever the caller passed in.
    if (page.size() < 1000) break;
    o.AfterTimestamp = page.back().Timestamp;
    o.AfterID = page.back().ID;
  }
  return out;
}

TEST_F(TraceStoreTest, ExportColumnsReadTheSameRowsAsWholeRecords) {
  // 2300 traces: 40 share one instant across the first page boundary, the
  // rest tick by a millisecond; texts carry unicode, quotes and commas,
  // some payloads are a megabyte, and some optional columns are NULL.
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 2300; ++i) {
    // Rows 1280 to 1319 all share kBase, and the others lie i-1300 milliseconds from it. In
    // descending order the tied block fills positions 980 to 1019, so the boundary of the first
    // 1000-row page falls inside it.
    base::Time ts = (i >= 1280 && i < 1320) ? kBase : kBase + std::chrono::milliseconds(i - 1300);
    TraceRecord r = Trace(base::NewUUID(), ts);
    r.TraceID = "trace-" + std::to_string(i % 17);
    r.Upstream = i % 3 == 0 ? "github" : "fs";
    r.Name = i % 5 == 0 ? "lire_fichier_\xC3\xA9\xE2\x80\xA8\xF0\x9F\x94\x8D\"a,b\"" : "read_file";
    r.Status = i % 7 == 0 ? "error" : "success";
    r.Duration = std::chrono::nanoseconds(1'499'999 + i);
    if (i % 230 == 0) r.Request = r.Response = huge;
    if (i % 4 == 0) r.Metadata = {{"user.email", "\xE5\xA4\xAA\xE9\x83\x8E@example.com"}, {"client.id", "c"}};
    Put(r);
  }
  // Rows changed behind the store's back: NULL texts, and metadata that is missing or not JSON.
  // Both readers must treat them the same way.
  Sql(*store_, "UPDATE traces SET metadata = NULL, parent_span_id = NULL, error = NULL WHERE rowid % 9 = 0");
  Sql(*store_, "UPDATE traces SET metadata = 'not json' WHERE rowid % 13 = 0");

  struct Case {
    const char* name;
    TraceQueryOpts opts;
  };
  const Case cases[] = {
      {"everything", {}},
      {"one connector", {.Upstream = "github"}},  // the windowed page
      {"errors since", {.Status = "error", .Since = kBase - std::chrono::seconds(1)}},
      {"chosen ids", {}},
  };
  for (const Case& c : cases) {
    for (bool with_metadata : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_metadata ? " with metadata" : ""));
      TraceQueryOpts full = c.opts;
      full.SortDir = "desc";
      full.SkipPayloads = true;
      // Selects the rows whose name is not "read_file", every fifth row, plus an id that does not
      // exist. An id list also turns windowing off.
      if (std::string_view(c.name) == "chosen ids") {
        for (const auto& r : AllPages(*store_, full)) {
          if (r.Name != "read_file") full.IDs.push_back(r.ID);
        }
        full.IDs.push_back("no-such-id");
      }
      TraceQueryOpts narrow = full;
      narrow.ExportColumnsOnly = true;
      narrow.ExportMetadata = with_metadata;
      std::vector<TraceRecord> want = AllPages(*store_, full);
      ASSERT_FALSE(want.empty());
      // Read on their own, and each page into the last one, starting from
      // whole records with payloads: nothing of a reused record may show.
      TraceQueryOpts whole = full;
      whole.SkipPayloads = false;
      for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "into reused pages" : "fresh pages");
        std::vector<TraceRecord> got =
            reuse ? AllPagesInto(*store_, narrow, AllPages(*store_, whole)) : AllPages(*store_, narrow);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          const TraceRecord& w = want[i];
          SCOPED_TRACE("row " + std::to_string(i) + " " + w.ID);
          // Only the download's columns are read.
          TraceRecord expected{.ID = w.ID,
                               .TraceID = w.TraceID,
                               .Operation = w.Operation,
                               .Upstream = w.Upstream,
                               .Name = w.Name,
                               .Status = w.Status,
                               .Duration = w.Duration,
                               .Timestamp = w.Timestamp};
          // Without metadata the expected map stays empty, so a map left over from a reused record
          // would show up as a mismatch.
          if (with_metadata) expected.Metadata = w.Metadata;
          EXPECT_EQ(got[i], expected);
        }
      }
    }
  }
}

// Bad stored data must give default values, not an error for the whole list.
TEST_F(TraceStoreTest, MalformedRowsDoNotFailTheList) {
  Put(Trace("good", kBase));
  // Rows written by another program: an unparseable timestamp, NULL texts
  // where this store always writes text, metadata that is not JSON.
  Sql(*store_,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, request, response, status, duration_ns, "
      "timestamp, metadata) VALUES ('bad', 't', 's', 'tool_call', 'fs', 'x', NULL, NULL, 'success', 5, 'garbage', "
      "NULL)");
  Sql(*store_,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp, "
      "metadata) VALUES ('worse', 't', 's', 'tool_call', 'fs', 'x', 'success', 5, '2026-13-45', '[1,2]')");
  // Metadata that is NULL or not an object must not break the metadata filter; those rows simply
  // do not match.
  auto got = store_->QueryTraces(Bg(), {.UserID = "someone-or-other"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  got = store_->QueryTraces(Bg(), {.SortDir = "asc"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (const auto& r : *got) {
    SCOPED_TRACE(r.ID);
    if (r.ID == "good") {
      EXPECT_EQ(r.Timestamp, kBase);
    } else {
      // An unparseable date and an out-of-range date both come back as the zero time.
      EXPECT_EQ(r.Timestamp, base::kZeroTime);
      EXPECT_TRUE(r.Request.empty());
      EXPECT_TRUE(r.Metadata.empty());
    }
  }
}

// Texts cover leap days in both leap and non-leap years, the edges of the fast-path year range,
// hour, minute and second overflow, impossible dates, and near-miss shapes such as a short
// fraction, an offset, lowercase letters or a space.
TEST_F(TraceStoreTest, DownloadReadsEveryStoredTimeAsTheListDoes) {
  // The download's reader has a short way for the store's own time form;
  // every text, of that form or not, must read as the list reads it.
  const char* texts[] = {
      "2023-11-14T22:13:20.250000000Z", "2024-02-29T23:59:59.999999999Z", "2023-02-29T00:00:00.000000000Z",
      "2000-02-29T12:00:00.000000001Z", "1900-02-29T00:00:00.000000000Z", "1970-01-01T00:00:00.000000000Z",
      "1969-12-31T23:59:59.999999999Z", "1700-03-01T00:00:00.000000000Z", "1677-09-21T00:12:44.000000000Z",
      "2261-12-31T23:59:59.999999999Z", "2262-04-11T23:47:16.854775807Z", "2262-04-12T00:00:00.000000000Z",
      "0001-01-01T00:00:00.000000000Z", "2023-11-14T24:00:00.000000000Z", "2023-11-14T22:60:00.000000000Z",
      "2023-12-31T22:13:60.000000000Z", "2023-13-14T22:13:20.000000000Z", "2023-04-31T22:13:20.000000000Z",
      "2023-11-14T22:13:20.25Z",        "2023-11-14T22:13:20Z",           "2023-11-14T23:13:20.250000000+01:00",
      "2023-11-14t22:13:20.250000000z", "2023-11-14T22:13:20.25000000xZ", "2023-11-14 22:13:20.250000000Z",
      "",                               "garbage",
  };
  for (size_t i = 0; i < std::size(texts); ++i) {
    Sql(*store_,
        "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
        "VALUES ('t" + std::to_string(i) + "', 't', 's', 'tool_call', 'fs', 'x', 'success', 5, '" + texts[i] + "')");
  }
  // The full read uses parseStoredTimestamp and the narrow read uses storedTime, both in the same
  // descending order, so rows can be compared by position.
  TraceQueryOpts full{.SkipPayloads = true, .SortDir = "desc"};
  TraceQueryOpts narrow = full;
  narrow.ExportColumnsOnly = true;
  auto want = store_->QueryTraces(Bg(), full);
  auto got = store_->QueryTraces(Bg(), narrow);
  ASSERT_TRUE(want && got);
  ASSERT_EQ(got->size(), std::size(texts));
  ASSERT_EQ(want->size(), std::size(texts));
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE((*want)[i].ID);
    EXPECT_EQ((*got)[i].ID, (*want)[i].ID);
    EXPECT_EQ((*got)[i].Timestamp, (*want)[i].Timestamp);
  }
  // The short way reads what the writer wrote.
  for (base::Time t : {kBase, kBase + std::chrono::nanoseconds(1), base::FromUnix(int64_t{-86400} * 365 * 200, 7)}) {
    SCOPED_TRACE(base::FormatFixedNano(t));
    Sql(*store_, "DELETE FROM traces");
    Put(Trace("one", t));
    auto one = store_->QueryTraces(Bg(), narrow);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Timestamp, t);
  }
}

// A cancelled context must surface as the cancellation error on both the write path and the read
// path.
TEST_F(TraceStoreTest, CancelledContextFailsWithItsError) {
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  TraceRecord r = Trace("a", kBase);
  auto st = store_->StoreTrace(ctx, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  // The prefix shows that the error came from StoreTrace's own connection acquire.
  EXPECT_EQ(st.error().message(), "insert trace: context canceled");
  auto q = store_->QueryTraces(ctx, {});
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), base::kErrCanceled));
}

// Sixteen threads each store 50 traces with generated ids. Every write must succeed, giving 16
// times 50 rows.
TEST_F(TraceStoreTest, ConcurrentWritersFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TraceRecord r = Trace("", base::Now());
        if (!store_->StoreTrace(Bg(), r)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto n = store_->CountTraces(Bg(), {});
  ASSERT_TRUE(n);
  // Counting with empty options covers the whole table.
  EXPECT_EQ(*n, 800);
}

}  // namespace
}  // namespace orvik::storage::sqlite
