/*
 * Tests the SQLite store's audit-event and metric storage through the store's public calls, plus
 * the internal decoder for the details column. Each fixture opens a fresh database file in a
 * temporary directory. AuditQueryTest seeds five events, and its tests compare query results
 * either as ID sets or as ordered lists. Many checks read raw column text with QueryText, so they
 * pin the stored format as well as what callers read back. Paging tests walk a keyset cursor
 * (AfterTimestamp, AfterID) taken from each page's last row until a page comes back short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "lib/base/crypto.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"
#include "src/storage/sqlite/internal/audit_details.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenStore;
using testing::QueryText;
using testing::Sql;
using testing::TempDir;

// Fixed base time so that stored timestamps and orderings are reproducible; tests add seconds or
// nanoseconds to it.
const base::Time kBase = base::FromUnix(1'767'323'045);

// Builds an event with only the required text fields set, so tests override just what they probe.
// A stored Event read back must equal a fresh Event built with the same arguments.
AuditEvent Event(std::string id, base::Time ts) {
  AuditEvent e;
  e.ID = std::move(id);
  e.EventType = "tool_call";
  e.Severity = "info";
  e.Action = "read_file";
  e.Principal = "mcp-client";
  e.Outcome = "success";
  e.Timestamp = ts;
  return e;
}

class AuditStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own database file, so no rows leak between tests. The ASSERT in SetUp stops
  // the test if opening fails.
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_TRUE(store_);
  }
  // Takes the event by value, so an ID that StoreAudit fills in never reaches the caller. Tests
  // that need the generated ID call StoreAudit directly.
  void Put(AuditEvent e) {
    auto st = store_->StoreAudit(Bg(), e);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Keeps only IDs in a set, so order is ignored. A failed query is reported and yields an empty
  // set, which then also fails the comparison.
  std::set<std::string> Query(const AuditQueryOpts& o) {
    auto got = store_->QueryAudit(Bg(), o);
    EXPECT_TRUE(got) << got.error().message();
    std::set<std::string> out;
    if (got) {
      for (const auto& e : *got) out.insert(e.ID);
    }
    return out;
  }
  // Fails both when the call errors and when no event exists, checking the outer result and then
  // the inner optional. It returns a default event so the comparison that follows fails instead of
  // dereferencing nothing.
  AuditEvent Get(const std::string& id) {
    auto got = store_->GetAuditEvent(Bg(), id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : AuditEvent{};
  }

  // Members are destroyed in reverse order, so store_ is destroyed before dir_.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

// An empty ID is replaced in place by a UUID on the passed event. Organization, server identity,
// role, membership, effective user and gateway name, host and status have no column, so they come
// back empty or unset.
TEST_F(AuditStoreTest, RoundTripDropsTheFieldsWithoutAColumn) {
  AuditEvent e = Event("", kBase + 5ns);
  e.TraceID = "trace";
  e.WorkspaceID = "ws";
  e.GatewayID = "gw";
  e.UserID = "u";
  e.UserEmail = "u@example.com";
  e.UserName = "U";
  e.Upstream = "fs";
  e.Reason = "because";
  e.Details = {{"n", json::Value(3)}, {"s", json::Value("<b>")}, {"o", json::Object{{"z", 1}, {"a", 2}}}};
  e.OrganizationID = "org";
  e.ServerIdentityID = "sid";
  e.UserRole = "admin";
  e.UserIsMember = true;
  e.EffectiveUserID = "eu";
  e.GatewayName = "gn";
  e.GatewayHostHostname = "host";
  e.GatewayIdentityStatus = "verified";
  ASSERT_TRUE(store_->StoreAudit(Bg(), e));
  ASSERT_TRUE(base::IsUUID(e.ID));

  AuditEvent want = e;
  want.OrganizationID = want.ServerIdentityID = want.UserRole = want.EffectiveUserID = "";
  want.GatewayName = want.GatewayHostHostname = want.GatewayIdentityStatus = "";
  want.UserIsMember.reset();
  AuditEvent got = Get(e.ID);
  EXPECT_EQ(got, want);
  EXPECT_EQ(QueryText(*store_, "SELECT details FROM audit_events"),
            R"({"n":3,"o":{"a":2,"z":1},"s":"\u003cb\u003e"})");
  // The timestamp is stored as RFC 3339 text with nine fractional digits, so the added 5ns
  // survives.
  EXPECT_EQ(QueryText(*store_, "SELECT timestamp FROM audit_events"), "2026-01-02T03:04:05.000000005Z");
}

// With no optional fields, trace, upstream and reason are stored as empty text (quote gives ''),
// details as the text null, and workspace and gateway IDs as SQL NULL. That yields three '' pairs,
// then 'null', then NULLNULL.
TEST_F(AuditStoreTest, EmptyTextsAndNullColumns) {
  Put(Event("a", kBase));
  EXPECT_EQ(QueryText(*store_,
                      "SELECT quote(trace_id) || quote(upstream) || quote(reason) || quote(details) || "
                      "quote(workspace_id) || quote(gateway_id) FROM audit_events"),
            "'''''''null'NULLNULL");
  EXPECT_EQ(Get("a"), Event("a", kBase));
}

// ProfileID is stored as a profile_id key inside details, and a set profile overwrites a detail of
// that name. On read, a text profile_id moves out into ProfileID and leaves Details. A non-text
// one stays a detail with ProfileID empty.
TEST_F(AuditStoreTest, ProfileTravelsInsideTheDetails) {
  struct Case {
    const char* name;
    std::string profile;
    std::map<std::string, json::Value> details;
    std::string want_stored;
    std::string want_profile;
    std::string want_details;  // as JSON; "{}" for none
  };
  const Case cases[] = {
      {"profile and one key", "p1", {{"a", json::Value("x")}}, R"({"a":"x","profile_id":"p1"})", "p1",
       R"({"a":"x"})"},
      {"profile replaces a detail of that name", "p1", {{"profile_id", json::Value("old")}},
       R"({"profile_id":"p1"})", "p1", "{}"},
      {"profile without details", "p1", {}, R"({"profile_id":"p1"})", "p1", "{}"},
      {"detail text becomes the profile", "", {{"profile_id", json::Value("p2")}, {"b", json::Value(1)}},
       R"({"b":1,"profile_id":"p2"})", "p2", R"({"b":1})"},
      {"a non-text profile stays a detail", "", {{"profile_id", json::Value(7)}}, R"({"profile_id":7})", "",
       R"({"profile_id":7})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditEvent e = Event("e" + std::to_string(n++), kBase);
    e.ProfileID = c.profile;
    e.Details = c.details;
    // StoreAudit must merge the profile into a copy; the caller's map is compared afterwards.
    const auto before = e.Details;
    ASSERT_TRUE(store_->StoreAudit(Bg(), e));
    EXPECT_EQ(e.Details, before) << "the caller's details must not change";
    EXPECT_EQ(QueryText(*store_, "SELECT details FROM audit_events WHERE id = ?", {e.ID}), c.want_stored);
    AuditEvent got = Get(e.ID);
    EXPECT_EQ(got.ProfileID, c.want_profile);
    // Details are rebuilt into a json::Object so the comparison is on canonical JSON text.
    json::Object o;
    for (const auto& [k, v] : got.Details) o.Set(k, v);
    EXPECT_EQ(json::Write(o), c.want_details);
  }
}

// Calls the decoder directly. Empty, null, malformed and non-object text all give empty details
// and no profile, with no error reported. Numbers re-encode normalised: 1.50 becomes 1.5, 1e2
// becomes 100 and 2.0 becomes 2.
TEST(AuditDetails, ReadingToleratesAnyText) {
  struct Case {
    const char* text;
    const char* want_details;
    const char* want_profile;
  };
  const Case cases[] = {
      {"", "{}", ""},
      {"null", "{}", ""},
      {"{not json", "{}", ""},
      {"[1,2]", "{}", ""},
      {R"({"n":1.50,"e":1e2,"l":[2.0]})", R"({"e":100,"l":[2],"n":1.5})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AuditEvent e;
    internal::unmarshalAuditDetails(c.text, e);
    json::Object o;
    for (const auto& [k, v] : e.Details) o.Set(k, v);
    EXPECT_EQ(json::Write(o), c.want_details);
    EXPECT_EQ(e.ProfileID, c.want_profile);
  }
}

// Seeds a1 to a5 at kBase plus 1 to 5 seconds. Odd seconds get gw1, so a1, a3 and a5 share a
// gateway. a4 has empty workspace and upstream.
class AuditQueryTest : public AuditStoreTest {
 protected:
  void SetUp() override {
    AuditStoreTest::SetUp();
    auto add = [&](const char* id, const char* ws, const char* type, const char* severity, const char* upstream,
                   const char* action, const char* principal, const char* outcome, const char* user,
                   const char* email, const char* name, int sec, std::map<std::string, json::Value> details,
                   const char* profile) {
      AuditEvent e = Event(id, kBase + std::chrono::seconds(sec));
      e.WorkspaceID = ws;
      e.GatewayID = sec % 2 ? "gw1" : "gw2";
      e.EventType = type;
      e.Severity = severity;
      e.Upstream = upstream;
      e.Action = action;
      e.Principal = principal;
      e.Outcome = outcome;
      e.UserID = user;
      e.UserEmail = email;
      e.UserName = name;
      e.Details = std::move(details);
      e.ProfileID = profile;
      Put(e);
    };
    add("a1", "ws1", "tool_call", "info", "fs", "read_file", "mcp-client", "success", "U1", "alice@Example.com", "",
        1, {}, "");
    add("a2", "ws1", "guardrail", "warning", "fs", "write_file", "orvik", "deny", "u2", "", "Bob", 2,
        {{"guardrail_slug", json::Value("pii")}, {"guardrail_id", json::Value("g1")}}, "prof1");
    add("a3", "ws2", "guardrail", "warning", "git", "push", "MCP-Client/agent", "deny", "", "", "", 3,
        {{"guardrail_slug", json::Value("")}}, "");
    add("a4", "", "governance", "error", "", "a_b", "mcp-clientele", "allow", "", "", "", 4, {}, "prof2");
    add("a5", "ws2", "auth_failure", "error", "git", "a%b", "system", "failure", "", "", "", 5,
        {{"guardrail_id", json::Value(5)}}, "");
    // Raw SQL bypasses the store's encoder, leaving a5 with details that are not JSON.
    Sql(*store_, "UPDATE audit_events SET details = 'not json' WHERE id = 'a5'");
  }
};

// Each case runs through both QueryAudit and CountAudit, so the count statement must apply exactly
// the same filters.
TEST_F(AuditQueryTest, Filters) {
  struct Case {
    const char* name;
    AuditQueryOpts opts;
    std::set<std::string> want;
  };
  // An empty but set WorkspaceIDs list matches nothing, unlike an unset one, and EventTypes wins
  // over EventType. Action matches a case-insensitive part with _ and % taken literally, while
  // ActionExact needs the whole value. Principal matches the value or anything under it followed
  // by a slash in any case, but not mcp-clientele. GuardrailSlug unknown matches missing, empty or
  // unparsable slugs. Since and Until are inclusive: Until 1s keeps a1, and Since 4s keeps a4.
  const std::vector<Case> cases = {
      {"no filter", {}, {"a1", "a2", "a3", "a4", "a5"}},
      {"empty workspace list", {.WorkspaceIDs = std::vector<std::string>{}}, {}},
      {"workspace list", {.WorkspaceIDs = std::vector<std::string>{"ws2"}}, {"a3", "a5"}},
      {"workspace", {.WorkspaceID = "ws1"}, {"a1", "a2"}},
      {"gateway", {.GatewayID = "gw1"}, {"a1", "a3", "a5"}},
      {"ids", {.IDs = {"a2", "zz"}}, {"a2"}},
      {"event type", {.EventType = "guardrail"}, {"a2", "a3"}},
      {"event types override event type", {.EventType = "tool_call", .EventTypes = {"governance", "auth_failure"}},
       {"a4", "a5"}},
      {"severity", {.Severity = "error"}, {"a4", "a5"}},
      {"upstream", {.Upstream = "git"}, {"a3", "a5"}},
      {"action contains", {.Action = "FILE"}, {"a1", "a2"}},
      {"action underscore is literal", {.Action = "_"}, {"a1", "a2", "a4"}},
      {"action percent is literal", {.Action = "%"}, {"a5"}},
      {"exact action", {.ActionExact = "read_file"}, {"a1"}},
      {"exact action is not a part", {.ActionExact = "file"}, {}},
      {"principal and beneath it, any case", {.Principal = "mcp-client"}, {"a1", "a3"}},
      {"outcome", {.Outcome = "deny"}, {"a2", "a3"}},
      {"guardrail slug", {.GuardrailSlug = "pii"}, {"a2"}},
      {"unknown slug: missing, empty or not JSON", {.GuardrailSlug = "unknown"}, {"a1", "a3", "a4", "a5"}},
      {"guardrail id", {.GuardrailID = "g1"}, {"a2"}},
      {"profile", {.ProfileID = "prof2"}, {"a4"}},
      {"user id exact", {.UserID = "U1"}, {"a1"}},
      {"user email part", {.UserID = "example.COM"}, {"a1"}},
      {"user name part", {.UserID = "bo"}, {"a2"}},
      {"since", {.Since = kBase + 4s}, {"a4", "a5"}},
      {"until", {.Until = kBase + 1s}, {"a1"}},
      {"organisation is not applied", {.OrganizationID = "org"}, {"a1", "a2", "a3", "a4", "a5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Query(c.opts), c.want);
    auto n = store_->CountAudit(Bg(), c.opts);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(c.want.size()));
  }
}

// Reading an event whose details are not JSON still succeeds, with empty details and no profile.
TEST_F(AuditQueryTest, EventWithBrokenDetailsStillReads) {
  AuditEvent got = Get("a5");
  EXPECT_TRUE(got.Details.empty());
  EXPECT_EQ(got.ProfileID, "");
  EXPECT_EQ(got.Action, "a%b");
}

// The default order is timestamp descending. Severity ASC sorts by text (error, info, warning),
// and principal ASC puts MCP-Client/agent first, so uppercase sorts before lowercase. An
// unaccepted column such as upstream falls back to timestamp while keeping the direction. The
// cursor (3s, a3) continues past a3 in whichever direction is chosen.
TEST_F(AuditQueryTest, SortPageAndWorkspaceLookup) {
  struct Case {
    AuditQueryOpts opts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"a5", "a4", "a3", "a2", "a1"}},
      {{.SortBy = "severity", .SortDir = "ASC"}, {"a4", "a5", "a1", "a2", "a3"}},
      {{.SortBy = "principal", .SortDir = "asc"}, {"a3", "a1", "a4", "a2", "a5"}},
      {{.SortBy = "upstream", .SortDir = "asc"}, {"a1", "a2", "a3", "a4", "a5"}},  // not an audit sort column
      {{.Limit = 2, .Offset = 1}, {"a4", "a3"}},
      {{.Offset = 3}, {"a2", "a1"}},
      {{.AfterTimestamp = kBase + 3s, .AfterID = "a3"}, {"a2", "a1"}},
      {{.SortDir = "asc", .AfterTimestamp = kBase + 3s, .AfterID = "a3"}, {"a4", "a5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts.SortBy + " " + c.opts.SortDir);
    auto got = store_->QueryAudit(Bg(), c.opts);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.ID);
    EXPECT_EQ(ids, c.want);
  }
  // A keyset cursor combined with a non-timestamp sort is rejected with
  // kErrKeysetRequiresTimestampSort.
  auto bad = store_->QueryAudit(Bg(), {.SortBy = "severity", .AfterTimestamp = kBase, .AfterID = "a1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrKeysetRequiresTimestampSort));

  // The event is found only if its workspace is in the list. An empty list finds nothing, and a4,
  // whose workspace is stored as NULL, is not matched by an empty-string entry.
  for (auto [id, list, found] : std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
           {"a1", {"ws1"}, true}, {"a1", {"ws2"}, false}, {"a1", {}, false}, {"a4", {""}, false}}) {
    SCOPED_TRACE(id);
    auto got = store_->GetAuditEventForWorkspaces(Bg(), id, list);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), found);
  }
}

// 23 events over three timestamps make many ties. Pages of 5 (5, 5, 5, 5, 3) must reproduce the
// unpaged order with no skip or repeat, which requires the cursor to break ties by ID.
TEST_F(AuditStoreTest, KeysetPagesOverEqualTimestamps) {
  std::vector<std::string> all;
  for (int i = 0; i < 23; ++i) {
    AuditEvent e = Event(base::NewUUID(), kBase + std::chrono::seconds(i % 3));
    Put(e);
  }
  auto full = store_->QueryAudit(Bg(), {});
  ASSERT_TRUE(full);
  for (const auto& e : *full) all.push_back(e.ID);
  std::vector<std::string> paged;
  AuditQueryOpts o{.Limit = 5};
  while (true) {
    auto page = store_->QueryAudit(Bg(), o);
    ASSERT_TRUE(page);
    for (const auto& e : *page) paged.push_back(e.ID);
    if (page->size() < 5) break;
    o.AfterTimestamp = page->back().Timestamp;
    o.AfterID = page->back().ID;
  }
  EXPECT_EQ(paged, all);
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), 23u);
}

TEST_F(AuditStoreTest, WindowedPagesMatchPlainPages) {
  // Every third event is a warning; pages of warnings through a window far
  // smaller than the table must equal the plain statement's pages.
  for (int i = 0; i < 60; ++i) {
    AuditEvent e = Event(base::NewUUID(), kBase + std::chrono::seconds(i % 4));
    if (i % 3 == 0) e.Severity = "warning";
    Put(e);
  }
  // Runs the same keyset walk under a given list window, with window 0 as the reference. The guard
  // caps the walk at 100 pages, so a cursor that never advances ends the loop instead of hanging.
  auto pages = [&](int64_t window, AuditQueryOpts o) {
    store_->SetListWindow(window);
    std::vector<std::string> ids;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = store_->QueryAudit(Bg(), o);
      EXPECT_TRUE(page);
      if (!page) break;
      for (const auto& e : *page) ids.push_back(e.ID);
      if (static_cast<int64_t>(page->size()) < o.Limit) break;
      o.AfterTimestamp = page->back().Timestamp;
      o.AfterID = page->back().ID;
    }
    return ids;
  };
  // Covers a filter matching every third event (20 warnings in pages of 3), an ascending walk, and
  // a filter matching nothing, where the empty first page ends the walk.
  for (const AuditQueryOpts& o : {AuditQueryOpts{.Severity = "warning", .Limit = 3},
                                  AuditQueryOpts{.EventTypes = {"tool_call"}, .Limit = 7, .SortDir = "asc"},
                                  AuditQueryOpts{.Outcome = "nothing", .Limit = 5}}) {
    SCOPED_TRACE(o.Severity + o.Outcome);
    auto plain = pages(0, o);
    EXPECT_EQ(pages(2, o), plain);
    EXPECT_EQ(pages(1000, o), plain);
  }
}

// The second insert surfaces SQLite's unique-constraint message prefixed with the store's own
// context.
TEST_F(AuditStoreTest, DuplicateIDFails) {
  Put(Event("dup", kBase));
  AuditEvent e = Event("dup", kBase);
  auto st = store_->StoreAudit(Bg(), e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "insert audit event: UNIQUE constraint failed: audit_events.id");
}

// An empty label map is stored as the text null. A Labels filter needs every pair, and a pair with
// an empty value selects points lacking that label. Since and Until are inclusive. Limit and
// Offset page the filtered points newest first, and Aggregate and GroupBy have no effect on the
// result.
TEST_F(AuditStoreTest, MetricPoints) {
  auto put = [&](const char* name, double v, std::map<std::string, std::string> labels, int sec) {
    ASSERT_TRUE(store_->StoreMetric(Bg(), {name, v, std::move(labels), kBase + std::chrono::seconds(sec)}));
  };
  put("calls", 1, {{"upstream", "fs"}, {"status", "ok"}}, 1);
  put("calls", 2, {{"upstream", "git"}}, 2);
  put("calls", 3, {{"upstream", "fs"}, {"status", "error"}}, 3);
  put("calls", 4, {}, 4);
  put("latency", 5.5, {{"upstream", "fs"}}, 5);
  EXPECT_EQ(QueryText(*store_, "SELECT labels FROM metrics WHERE value = 4"), "null");

  struct Case {
    const char* name;
    MetricQueryOpts opts;
    std::vector<double> want;  // values, newest first
  };
  const Case cases[] = {
      {"all, newest first", {}, {5.5, 4, 3, 2, 1}},
      {"by name", {.Name = "calls"}, {4, 3, 2, 1}},
      {"label pair", {.Name = "calls", .Labels = {{"upstream", "fs"}}}, {3, 1}},
      {"two pairs", {.Labels = {{"upstream", "fs"}, {"status", "ok"}}}, {1}},
      {"empty value selects points without the label", {.Labels = {{"status", ""}}}, {5.5, 4, 2}},
      {"time range", {.Since = kBase + 2s, .Until = kBase + 3s}, {3, 2}},
      {"limit and offset", {.Limit = 2, .Offset = 1}, {4, 3}},
      {"offset alone", {.Offset = 3}, {2, 1}},
      {"page of matching points only", {.Labels = {{"upstream", "fs"}}, .Limit = 1, .Offset = 1}, {3}},
      {"aggregate and group are not consulted", {.Name = "latency", .Aggregate = "sum", .GroupBy = "x"}, {5.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->QueryMetrics(Bg(), c.opts);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<double> values;
    for (const auto& p : *got) values.push_back(p.Value);
    EXPECT_EQ(values, c.want);
  }
  auto one = store_->QueryMetrics(Bg(), {.Name = "latency"});
  ASSERT_TRUE(one && one->size() == 1);
  // A single point reads back equal in name, value, labels and timestamp.
  EXPECT_EQ((*one)[0], (MetricPoint{"latency", 5.5, {{"upstream", "fs"}}, kBase + 5s}));
}

}  // namespace
}  // namespace orvik::storage::sqlite
