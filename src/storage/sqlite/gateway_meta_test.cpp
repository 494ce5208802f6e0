/*
 * Tests the sync bookkeeping of the SQLite store: the single gateway_meta row with three sync
 * cursors and a log-ship slot, the size listing that pages trace rows for sync, the by-ID fetch
 * that cuts oversized texts under byte caps while keeping JSON and UTF-8 valid, and local-only
 * marking that keeps rows out of every sync source. Each test opens a fresh database in its own
 * temporary directory through the fixture. AddTrace seeds trace rows that share operation,
 * upstream, name and one metadata entry. Several tests reach past the store with raw SQL to delete
 * or corrupt rows, then check how the readers cope.
 */
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::OpenStore;
using testing::QueryText;
using testing::Sql;
using testing::TempDir;

class GatewayMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_NE(store_, nullptr);
  }
  // Status follows from error: an empty error stores "success", anything else "error". The one
  // metadata entry serialises to the 22-byte JSON whose length SyncSizesCountBytes expects.
  // ASSERT_TRUE in this void helper leaves only the helper, so a failed insert is reported but the
  // calling test keeps running.
  void AddTrace(const std::string& id, base::Time ts, std::string request = "{}", std::string response = "{}",
                std::string error = "") {
    TraceRecord r;
    r.ID = id;
    r.Operation = "tool_call";
    r.Upstream = "fs";
    r.Name = "read";
    r.Status = error.empty() ? "success" : "error";
    r.Request = std::move(request);
    r.Response = std::move(response);
    r.Error = std::move(error);
    r.Timestamp = ts;
    r.Metadata = {{"client.id", "cursor"}};
    ASSERT_TRUE(store_->StoreTrace(Bg(), r));
  }
  // store_ is declared after dir_, so it is destroyed first and the database is closed before
  // dir_'s destructor runs.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// A fresh database already has the meta row, so both reads succeed and return the defaults: every
// cursor at the zero time and an empty slot.
TEST_F(GatewayMetaTest, FreshDatabase) {
  auto cp = store_->GetSyncCheckpoints(Bg());
  ASSERT_TRUE(cp);
  EXPECT_EQ(*cp, SyncCheckpoints{});
  auto slot = store_->GetLogShipCheckpoint(Bg());
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, "");
}

// Setting one cursor leaves the others alone. The expected values show the struct order as {trace,
// event, anomaly}: after the event cursor is set to t1 it reads {zero, t1, zero}, and after the
// other two it reads {t2, t1, t3}.
TEST_F(GatewayMetaTest, EachCursorMovesAlone) {
  base::Time t1 = base::FromUnix(1700000000, 123456789);
  base::Time t2 = base::FromUnix(1700000100, 1);
  base::Time t3 = base::FromUnix(1700000200, 0);
  ASSERT_TRUE(store_->SetEventSyncCheckpoint(Bg(), t1));
  EXPECT_EQ(*store_->GetSyncCheckpoints(Bg()), (SyncCheckpoints{base::kZeroTime, t1, base::kZeroTime}));
  ASSERT_TRUE(store_->SetTraceSyncCheckpoint(Bg(), t2));
  ASSERT_TRUE(store_->SetAnomalySyncCheckpoint(Bg(), t3));
  EXPECT_EQ(*store_->GetSyncCheckpoints(Bg()), (SyncCheckpoints{t2, t1, t3}));
  // The cursor is stored as RFC 3339 text in UTC with all nine fractional digits, so the 123456789
  // nanoseconds of t1 survive the round trip.
  EXPECT_EQ(QueryText(*store_, "SELECT last_event_sync_at FROM gateway_meta"), "2023-11-14T22:13:20.123456789Z");
}

TEST_F(GatewayMetaTest, MissingRow) {
  ASSERT_TRUE(store_->SetLogShipCheckpoint(Bg(), "20250301T1020Z"));
  // With the row gone, reads fall back to the defaults instead of failing, but the slot setter
  // reports kErrGatewayMetaRowNotFound wrapped with its operation name.
  Sql(*store_, "DELETE FROM gateway_meta");
  EXPECT_EQ(*store_->GetSyncCheckpoints(Bg()), SyncCheckpoints{});
  EXPECT_EQ(*store_->GetLogShipCheckpoint(Bg()), "");
  auto st = store_->SetLogShipCheckpoint(Bg(), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrGatewayMetaRowNotFound));
  EXPECT_EQ(st.error().message(), "set log ship checkpoint: gateway_meta row not found");

  base::Time t = base::FromUnix(1700000000);
  ASSERT_TRUE(store_->SetTraceSyncCheckpoint(Bg(), t));  // recreates the row
  EXPECT_EQ(*store_->GetSyncCheckpoints(Bg()), (SyncCheckpoints{t, base::kZeroTime, base::kZeroTime}));
  // The recreated row starts with an empty slot, so the slot written before the delete is not
  // restored.
  EXPECT_EQ(*store_->GetLogShipCheckpoint(Bg()), "");
  EXPECT_TRUE(store_->SetLogShipCheckpoint(Bg(), "slot-2"));
  EXPECT_EQ(*store_->GetLogShipCheckpoint(Bg()), "slot-2");
}

// One readable cursor does not save the read: a single unparseable column fails the whole
// GetSyncCheckpoints call.
TEST_F(GatewayMetaTest, UnreadableCursorFails) {
  Sql(*store_, "UPDATE gateway_meta SET last_trace_sync_at = '2023-11-14T22:13:20Z', last_event_sync_at = 'soon'");
  auto cp = store_->GetSyncCheckpoints(Bg());
  ASSERT_FALSE(cp);
  // rfind(prefix, 0) == 0 is a starts-with check; the message begins with the bad text in quotes.
  EXPECT_EQ(cp.error().message().rfind("parse timestamp \"soon\": ", 0), 0u) << cp.error().message();
}

// The slot is stored as given: leading and trailing spaces are kept and the content is not
// checked.
TEST_F(GatewayMetaTest, LogShipSlotIsKeptVerbatim) {
  ASSERT_TRUE(store_->SetLogShipCheckpoint(Bg(), "  any text, unchecked "));
  EXPECT_EQ(*store_->GetLogShipCheckpoint(Bg()), "  any text, unchecked ");
}

// Twenty traces t100 to t119, one second apart. Results come back in timestamp order, so a case is
// fully described by its first index and count. Tracing "since with limit": since matches index
// 10, offset 2 moves to 12, limit 3 gives t112 to t114. A limit of 0 or below returns every row
// and ignores the offset.
TEST_F(GatewayMetaTest, SyncSizesPaging) {
  for (int i = 0; i < 20; ++i) AddTrace("t" + std::to_string(100 + i), base::FromUnix(1700000000 + i));
  struct Case {
    const char* name;
    base::Time since;
    int64_t offset, limit;
    std::vector<int> want;  // index of first and count
  } cases[] = {
      {"offset ignored without limit", base::kZeroTime, 5, 0, {0, 20}},
      {"sixth to fifteenth", base::kZeroTime, 5, 10, {5, 10}},
      {"since is inclusive", base::FromUnix(1700000010), 0, 0, {10, 10}},
      {"since with limit", base::FromUnix(1700000010), 2, 3, {12, 3}},
      {"negative limit", base::kZeroTime, 3, -1, {0, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->QueryTraceSyncSizes(Bg(), c.since, c.offset, c.limit);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), static_cast<size_t>(c.want[1]));
    for (int i = 0; i < c.want[1]; ++i) {
      EXPECT_EQ((*got)[i].ID, "t" + std::to_string(100 + c.want[0] + i));
      EXPECT_EQ((*got)[i].Timestamp, base::FromUnix(1700000000 + c.want[0] + i));
    }
  }
}

// Sizes count bytes, not characters: "h\xC3\xA9llo" is five characters but 6 bytes, "boom" is 4,
// an empty response is 0, and metadata counts as its serialised JSON.
TEST_F(GatewayMetaTest, SyncSizesCountBytes) {
  AddTrace("a", base::FromUnix(1700000000), "h\xC3\xA9llo", "", "boom");
  // This row is written past the store: request, response, error and metadata are left NULL and
  // the timestamp is text that does not parse.
  Sql(*store_, "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
               "VALUES ('b', 't', 's', 'tool_call', 'fs', 'x', 'success', 1, 'garbage')");
  auto got = store_->QueryTraceSyncSizes(Bg(), base::kZeroTime, 0, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[0].RequestBytes, 6);
  EXPECT_EQ((*got)[0].ResponseBytes, 0);
  EXPECT_EQ((*got)[0].ErrorBytes, 4);
  EXPECT_EQ((*got)[0].MetadataBytes, static_cast<int64_t>(std::string(R"({"client.id":"cursor"})").size()));
  // NULL texts count 0; an unreadable timestamp reads as the zero time.
  EXPECT_EQ((*got)[1].ID, "b");
  EXPECT_EQ((*got)[1].RequestBytes, 0);
  EXPECT_EQ((*got)[1].MetadataBytes, 0);
  EXPECT_EQ((*got)[1].Timestamp, base::kZeroTime);
}

// The loop runs every cap pair over three records plus an unknown ID, which yields no record. Each
// request and response that comes back must be valid JSON, and each error must be valid UTF-8.
// Only when a record carries sync.truncated must each text also fit its cap, where a negative cap
// counts as zero.
TEST_F(GatewayMetaTest, FetchCutsInDatabaseAndKeepsJSONValid) {
  const std::string big = R"({"jsonrpc":"2.0","id":1,"params":{"text":"h\u00e9llo wörld"}})";
  AddTrace("a", base::FromUnix(1700000000), big, R"({"ok":true})", "an error message");
  AddTrace("b", base::FromUnix(1700000001), "\"h\xC3\xA9\"", "[1]", "");
  // Texts whose quoted or repaired forms are much longer than themselves:
  // control characters quote as six bytes each, invalid bytes repair as
  // three.
  AddTrace("c", base::FromUnix(1700000002), "\"" + std::string(300, '\x01') + "\"", "{\"a\":\"\\\"\\\"\\\"\"}",
           std::string(300, '\xFF'));
  struct Case {
    const char* name;
    int64_t payload_cap, error_cap;
  } cases[] = {{"no cut", 1 << 20, 1 << 20}, {"cut at 2", 2, 2},         {"cut at 3", 3, 3},
               {"cut at 7", 7, 7},           {"cut at 100", 100, 100},  {"cut mid-character", 30, 5},
               {"cut to nothing", 0, 0},     {"negative caps", -5, -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->QueryTracesForSyncByIDs(Bg(), {"a", "b", "c", "missing"}, c.payload_cap, c.error_cap);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    for (const auto& r : *got) {
      SCOPED_TRACE(r.ID);
      bool cut = r.Metadata.count("sync.truncated") > 0;
      if (r.ID == "c" && !cut) continue;  // texts within their caps are handed on as stored
      for (const std::string* p : {&r.Request, &r.Response}) {
        if (!p->empty()) {
          EXPECT_TRUE(json::Valid(*p)) << *p;
          if (cut) {
            // std::max with 0 makes the negative-caps case expect empty texts.
            EXPECT_LE(static_cast<int64_t>(p->size()), std::max<int64_t>(c.payload_cap, 0)) << *p;
          }
        }
      }
      EXPECT_TRUE(base::ValidUTF8(r.Error));
      if (cut) {
        EXPECT_LE(static_cast<int64_t>(r.Error.size()), std::max<int64_t>(c.error_cap, 0));
      }
    }
  }
  // The longest quoted text that fits: 100 bytes hold the two quotes, the
  // escaped quote and 16 control characters of six bytes each.
  auto c100 = store_->QueryTracesForSyncByIDs(Bg(), {"c"}, 100, 100);
  ASSERT_TRUE(c100);
  ASSERT_EQ(c100->size(), 1u);
  // Tracing the request of c: its first byte is the quote, which quotes as two bytes, so the outer
  // quotes plus that escape take 4 and sixteen control characters take 96, 100 in all. A
  // seventeenth would reach 106.
  EXPECT_EQ((*c100)[0].Request, json::QuoteString("\"" + std::string(16, '\x01')));
  EXPECT_FALSE((*c100)[0].Error.empty());
  // Values within their caps come back unchanged and unmarked.
  auto whole = store_->QueryTracesForSyncByIDs(Bg(), {"a"}, 1 << 20, 1 << 20);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].Request, big);
  EXPECT_EQ((*whole)[0].Error, "an error message");
  EXPECT_EQ((*whole)[0].Metadata, (std::map<std::string, std::string>{{"client.id", "cursor"}}));

  // A cut payload is handed on as a JSON string of as many first bytes as
  // fit the cap once quoted, and the record is marked.
  auto cut = store_->QueryTracesForSyncByIDs(Bg(), {"a"}, 11, 8);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].Request, json::QuoteString(big.substr(0, 8)));
  EXPECT_EQ((*cut)[0].Request.size(), 11u);
  EXPECT_EQ((*cut)[0].Response, R"({"ok":true})");
  EXPECT_EQ((*cut)[0].Error, "an error");
  EXPECT_EQ((*cut)[0].Metadata.at("sync.truncated"), "true");

  // A cap of 0 leaves request and response absent and the error empty.
  auto none = store_->QueryTracesForSyncByIDs(Bg(), {"a"}, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].Request, "");
  EXPECT_EQ((*none)[0].Response, "");
  EXPECT_EQ((*none)[0].Error, "");
}

// Tracing the cases: "12" is valid JSON as cut and comes back unquoted. At cap 4 the first bytes
// "h\xC3\xA9l" are whole characters but not JSON, so the text travels quoted and only "h" fits
// beside its quotes. At cap 5 the two-byte character fits too. At cap 2 the quotes alone fill the
// cap, and the result is empty.
TEST_F(GatewayMetaTest, FetchCutCountsBytes) {
  // Five characters, one of them two bytes long: the cut counts bytes. Text
  // still valid as cut comes back as exactly its first bytes; text that is
  // not travels quoted, as much of it as fits the cap with its quotes (the
  // split character dropped, not repaired).
  struct Case {
    const char* stored;
    int64_t cap;
    std::string want;
  } cases[] = {
      {"12\xC3\xA9" "45", 2, "12"},
      {"h\xC3\xA9llo", 2, ""},
      {"h\xC3\xA9llo", 3, "\"h\""},
      {"h\xC3\xA9llo", 4, "\"h\""},
      {"h\xC3\xA9llo", 5, "\"h\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " cap " + std::to_string(c.cap));
    // Emptying the table keeps each case to a single row, so index 0 is always this case's trace.
    Sql(*store_, "DELETE FROM traces");
    AddTrace("a", base::FromUnix(1700000000), c.stored, "", "");
    auto sizes = store_->QueryTraceSyncSizes(Bg(), base::kZeroTime, 0, 0);
    ASSERT_TRUE(sizes);
    // Each stored value is five characters with one two-byte character, so the size listing
    // reports 6 bytes for every case whatever the cap.
    EXPECT_EQ((*sizes)[0].RequestBytes, 6);
    auto got = store_->QueryTracesForSyncByIDs(Bg(), {"a"}, c.cap, 10);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Request, c.want);
  }
}

// Traces exist only for every 250th ID: id0, id250, id500, id750 and id1000. With id0 appended the
// list holds 1002 IDs, so chunks of 500 end with a third chunk of id1000 and id0. That is why id0
// comes back twice.
TEST_F(GatewayMetaTest, FetchChunksOf500) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) {
    std::string id = "id" + std::to_string(i);
    if (i % 250 == 0) AddTrace(id, base::FromUnix(1700000000 + i));
    ids.push_back(id);
  }
  ids.push_back("id0");  // a repeat in the last chunk finds the trace again
  auto got = store_->QueryTracesForSyncByIDs(Bg(), ids, 100, 100);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> found;
  for (const auto& r : *got) found.push_back(r.ID);
  std::sort(found.begin(), found.end());
  // The sort is lexicographic, so id1000 sorts before id250.
  EXPECT_EQ(found, (std::vector<std::string>{"id0", "id0", "id1000", "id250", "id500", "id750"}));

  // Twice within one chunk: one record.
  auto dup = store_->QueryTracesForSyncByIDs(Bg(), {"id0", "id0"}, 100, 100);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->size(), 1u);
  // An empty ID list gives an empty result, not an error.
  auto empty = store_->QueryTracesForSyncByIDs(Bg(), {}, 100, 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Rows marked local-only (demonstration data) stay visible to the dashboard
// lists but never reach any of the sync's sources.
TEST_F(GatewayMetaTest, LocalOnlyRowsNeverReachTheSync) {
  const base::Time t0 = base::FromUnix(1'700'000'000);
  // The marks are set before the rows exist and still apply to rows stored later under those IDs.
  ASSERT_TRUE(store_->MarkLocalOnly(Bg(), {"demo-t"}, {"demo-a"}));
  ASSERT_TRUE(store_->MarkLocalOnly(Bg(), {"demo-t"}, {}));  // twice is fine
  AddTrace("demo-t", t0);
  AddTrace("real-t", t0 + std::chrono::seconds(1));
  for (const char* id : {"demo-a", "real-a"}) {
    AuditEvent e;
    e.ID = id;
    e.EventType = "tool_call";
    e.Severity = "info";
    e.Action = "read";
    e.Principal = "cursor";
    e.Outcome = "allow";
    e.Timestamp = t0;
    ASSERT_TRUE(store_->StoreAudit(Bg(), e));
  }

  // Neither sync source returns demo-t: not the size listing, and not the by-ID fetch even when
  // demo-t is asked for by name.
  auto sizes = store_->QueryTraceSyncSizes(Bg(), base::kZeroTime, 0, 1000);
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 1u);
  EXPECT_EQ((*sizes)[0].ID, "real-t");
  auto by_id = store_->QueryTracesForSyncByIDs(Bg(), {"demo-t", "real-t"}, 1 << 20, 1 << 16);
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  EXPECT_EQ((*by_id)[0].ID, "real-t");

  // The dashboard queries list local-only rows unless ExcludeLocalOnly is set, and the counts
  // agree with the lists in both modes.
  for (bool exclude : {false, true}) {
    SCOPED_TRACE(exclude ? "excluded" : "listed");
    TraceQueryOpts to;
    to.SortDir = "asc";
    to.ExcludeLocalOnly = exclude;
    auto traces = store_->QueryTraces(Bg(), to);
    ASSERT_TRUE(traces);
    EXPECT_EQ(traces->size(), exclude ? 1u : 2u);
    EXPECT_EQ(*store_->CountTraces(Bg(), to), exclude ? 1 : 2);
    AuditQueryOpts ao;
    ao.SortDir = "asc";
    ao.ExcludeLocalOnly = exclude;
    auto events = store_->QueryAudit(Bg(), ao);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), exclude ? 1u : 2u);
    if (exclude) {
      EXPECT_EQ((*events)[0].ID, "real-a");
    }
  }
}

}  // namespace
}  // namespace orvik::storage::sqlite
