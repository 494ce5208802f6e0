/*
 * Tests the Hub sync client against a fake Hub over a temporary SQLite store. The cases cover
 * batched upload of traces and audit events with persisted cursors, the settled horizon,
 * local-only rows, payload truncation within request budgets, HTTP request and redirect rules,
 * token refresh shared through the configuration file, and the heartbeat-driven guardrail fetch.
 * SyncTest gives each case a fresh migrated store and hub. Clients built by NewSyncClient share
 * that store for rows and checkpoints, so a second client resumes where the first stopped.
 */
#include "src/sync/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/config/config.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/fake_hub.h"
#include "src/testing/temp_dir.h"

namespace orvik::sync {
namespace {

using testing_util::FakeHub;

// Every call in these tests runs under the background context; no deadline or cancellation is set
// here.
base::Context Bg() { return base::Context::Background(); }

class SyncTest : public ::testing::Test {
 protected:
  // Each test gets its own database file in a temporary directory; Migrate must run before any row
  // is stored, and the ASSERTs stop setup at the first failure.
  void SetUp() override {
    auto s = storage::sqlite::New({.Path = dir.Join("orvik.db")});
    ASSERT_TRUE(s);
    // Held as a shared pointer because the client keeps the store as its row source and checkpoint
    // store while the test also uses it directly.
    store = std::shared_ptr<storage::sqlite::Store>(std::move(*s));
    ASSERT_TRUE(store->Migrate(Bg()));
  }
  std::shared_ptr<Client> NewSyncClient() {
    // Registering the same store as checkpoint store makes cursors persist across clients, which
    // the restart and idle-client cases rely on.
    auto c = std::make_shared<Client>(hub.Base(), "gw-1", "tok", base::Duration(0), store);
    c->SetCheckpointStore(store);
    return c;
  }
  // The trace ID is derived from the row ID; only ID, timestamp and request vary between calls.
  void AddTrace(const std::string& id, base::Time ts, std::string request = "{}") {
    storage::TraceRecord t{.ID = id, .TraceID = "t-" + id, .SpanID = "s", .Operation = "tool_call", .Upstream = "fs",
                           .Name = "read", .Request = std::move(request), .Status = "success", .Timestamp = ts};
    ASSERT_TRUE(store->StoreTrace(Bg(), t));
  }
  void AddAudit(const std::string& id, base::Time ts) {
    storage::AuditEvent e{.ID = id, .EventType = "tool_call", .Severity = "info", .Action = "call",
                          .Principal = "p", .Outcome = "allowed", .Timestamp = ts};
    ASSERT_TRUE(store->StoreAudit(Bg(), e));
  }

  testing_util::TempDir dir;
  FakeHub hub;
  std::shared_ptr<storage::sqlite::Store> store;
};

// Ten thousand rows of each stream, many sharing a timestamp, arrive at the
// Hub exactly once and in order; a later pass with nothing new sends
// nothing, and rows stored after the pass (also at the cursor's instant)
// come with the next pass.
TEST_F(SyncTest, FullPassDeliversEveryRowOnceAndLateRowsNextPass) {
  base::Time t0 = base::FromUnix(1'760'000'000);
  std::vector<std::string> traces, audits;
  for (int i = 0; i < 10000; ++i) {
    // i / 7 puts seven consecutive rows on each millisecond: rows 0–6 at t0, 7–13 at t0+1ms, and
    // row 9999 at t0+1428ms.
    base::Time ts = t0 + std::chrono::milliseconds(i / 7);  // seven rows per instant
    char id[32];
    snprintf(id, sizeof id, "tr-%05d", i);
    traces.push_back(id);
    AddTrace(id, ts);
    snprintf(id, sizeof id, "au-%05d", i);
    audits.push_back(id);
    AddAudit(id, ts);
  }
  auto c = NewSyncClient();
  auto res = c->Sync(Bg());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->SyncedTraces, 10000);
  EXPECT_EQ(res->SyncedEvents, 10000);
  // Equality with the insertion lists shows each row arrived once and in insertion order, which is
  // also timestamp order.
  EXPECT_EQ(hub.SyncedTraceIDs(), traces);
  EXPECT_EQ(hub.SyncedAuditIDs(), audits);
  // Every recorded request's row bytes must stay within the per-request budget, so ten thousand
  // rows need several requests.
  for (auto b : hub.SyncRowBytes()) EXPECT_LE(b, kSyncRequestBudget);
  // The cursor ends at the newest stored instant, 9999 / 7 = 1428 ms after t0, and the same value
  // is persisted for both streams.
  base::Time last = t0 + std::chrono::milliseconds(9999 / 7);
  EXPECT_EQ(c->cursors().Trace, last);
  auto cp = store->GetSyncCheckpoints(Bg());
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Trace, last);
  EXPECT_EQ(cp->Event, last);

  // Counted before the second pass so that any request it sent would show as a difference.
  size_t requests = hub.RequestsTo("sync").size();
  res = c->Sync(Bg());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->SyncedTraces, 0);
  EXPECT_EQ(hub.RequestsTo("sync").size(), requests) << "nothing new, nothing sent";

  // A long call finishing after the pass: stored with a start time before
  // the pass ended, one of them at the cursor's very instant.
  AddTrace("late-equal", last);
  // 300 microseconds after the cursor, so this row is strictly newer, while late-equal shares the
  // cursor's instant and must still be picked up.
  AddTrace("late-after", last + std::chrono::microseconds(300));
  res = c->Sync(Bg());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->SyncedTraces, 2);
  auto got = hub.SyncedTraceIDs();
  ASSERT_EQ(got.size(), 10002u);
  // Both late rows arrive in the third pass; their relative order is not asserted, hence the set
  // comparison.
  EXPECT_EQ(std::set<std::string>(got.end() - 2, got.end()), (std::set<std::string>{"late-equal", "late-after"}));

  // A restarted gateway resumes from the stored cursor: only rows at that
  // very instant are sent again.
  auto fresh = NewSyncClient();
  // The new client starts from the persisted cursor, now at late-after's instant, so that row is
  // sent once more: 10002 + 1 = 10003.
  ASSERT_TRUE(fresh->Sync(Bg()));
  got = hub.SyncedTraceIDs();
  ASSERT_EQ(got.size(), 10003u);
  EXPECT_EQ(got.back(), "late-after");
}

// A call that started before shorter ones but is stored after them: with the
// settled horizon at its start, the pass leaves the shorter calls' rows (and
// the audit events beside them) for later, so the cursor never passes the
// long call, and its trace arrives with the next pass.
TEST_F(SyncTest, SettledHorizonKeepsTheCursorBehindRunningCalls) {
  base::Time t0 = base::FromUnix(1'760'000'000);
  base::Time long_call = t0 + std::chrono::seconds(1);
  AddTrace("before", t0);
  AddAudit("ev-before", t0);
  AddTrace("short", long_call + std::chrono::milliseconds(200));
  AddAudit("ev-short", long_call + std::chrono::milliseconds(200));
  auto c = NewSyncClient();
  // The lambda is read on each pass, so changing this variable later moves the horizon without
  // touching the client.
  base::Time horizon = long_call;
  c->SetSettledHorizon([&] { return horizon; });
  auto res = c->Sync(Bg());
  ASSERT_TRUE(res) << res.error().message();
  // Rows at long_call + 200 ms lie past the horizon, so only the rows at t0 go and the trace
  // cursor stays at t0.
  EXPECT_EQ(hub.SyncedTraceIDs(), std::vector<std::string>{"before"});
  EXPECT_EQ(hub.SyncedAuditIDs(), std::vector<std::string>{"ev-before"});
  EXPECT_EQ(c->cursors().Trace, t0);

  // Stored now but stamped at long_call, earlier than "short"; had the cursor moved past
  // long_call, this row would be skipped.
  AddTrace("long", long_call);  // the long call ends
  horizon = long_call + std::chrono::seconds(5);
  res = c->Sync(Bg());
  ASSERT_TRUE(res) << res.error().message();
  // With the horizon 5 s later both held traces go in timestamp order, long before short, and the
  // held audit event goes with them.
  EXPECT_EQ(hub.SyncedTraceIDs(), (std::vector<std::string>{"before", "long", "short"}));
  EXPECT_EQ(hub.SyncedAuditIDs(), (std::vector<std::string>{"ev-before", "ev-short"}));

  // Nothing settled yet: nothing is sent and the cursors stay.
  auto idle = NewSyncClient();
  // A horizon at t0 lies behind the persisted cursor, so no row qualifies and no sync request is
  // made.
  idle->SetSettledHorizon([&] { return t0; });
  size_t requests = hub.RequestsTo("sync").size();
  ASSERT_TRUE(idle->Sync(Bg()));
  EXPECT_EQ(hub.RequestsTo("sync").size(), requests);
}

// Rows marked as local only (demonstration data) never reach the Hub.
TEST_F(SyncTest, LocalOnlyRowsStayOnTheDevice) {
  base::Time t0 = base::FromUnix(1'760'000'000);
  AddTrace("real", t0);
  AddTrace("demo", t0 + std::chrono::seconds(1));
  AddAudit("real-ev", t0);
  AddAudit("demo-ev", t0 + std::chrono::seconds(1));
  // Trace IDs and audit event IDs are marked in separate lists.
  ASSERT_TRUE(store->MarkLocalOnly(Bg(), {"demo"}, {"demo-ev"}));
  auto c = NewSyncClient();
  ASSERT_TRUE(c->Sync(Bg()));
  EXPECT_EQ(hub.SyncedTraceIDs(), std::vector<std::string>{"real"});
  EXPECT_EQ(hub.SyncedAuditIDs(), std::vector<std::string>{"real-ev"});
}

// A rejected or failed request moves no cursor; its rows go again.
TEST_F(SyncTest, RejectedRequestKeepsCursors) {
  base::Time t0 = base::FromUnix(1'760'000'000);
  AddTrace("a", t0);
  auto c = NewSyncClient();
  // A 200 reply with success false and no reason counts as a rejection.
  hub.Push("sync", {.body = R"({"success":false})"});
  auto res = c->Sync(Bg());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "sync rejected by hub: unknown reason");
  // The cursor is still zero, so the next pass starts from the first row again.
  EXPECT_TRUE(base::IsZero(c->cursors().Trace));
  hub.Push("sync", {.status = 401, .body = R"({"error":"token expired"})"});
  res = c->Sync(Bg());
  ASSERT_FALSE(res);
  // The 401 is wrapped so the unauthorized sentinel still matches through the added context, and
  // the hub's error text is quoted.
  EXPECT_TRUE(base::Is(res.error(), ErrUnauthorized));
  EXPECT_EQ(res.error().message(), "sync request failed: unauthorized: hub error: token expired");
  // With no queued reply the third pass succeeds, and "a" appears exactly once in the hub's synced
  // list.
  ASSERT_TRUE(c->Sync(Bg()));
  EXPECT_EQ(hub.SyncedTraceIDs(), std::vector<std::string>{"a"});
}

// Oversized rows are cut to their caps and every request stays within the
// budget.
TEST_F(SyncTest, OversizedRowsAreBounded) {
  base::Time t0 = base::FromUnix(1'760'000'000);
  // A request payload of 3 MiB plus its wrapper, far above any cap.
  std::string big = "{\"x\":\"" + std::string(3 * 1024 * 1024, 'a') + "\"}";
  // The wrapper adds six bytes before and two after, so this string is exactly kPayloadCap bytes:
  // 6 + (kPayloadCap − 8) + 2.
  std::string atCap = "{\"x\":\"" + std::string(kPayloadCap - 8, 'b') + "\"}";
  struct Row {
    const char* id;
    std::string request, response, error;
    std::map<std::string, std::string> meta;
  };
  std::vector<Row> rows = {
      {"huge-request", big, "", "", {}},
      {"long-error", "{}", "", std::string(100000, 'e'), {}},
      {"cap-1", atCap, atCap, "", {}},
      {"cap-2", atCap, atCap, "", {}},
      {"fat-metadata", "{}", "", "", {}},
  };
  // Eighty metadata values of 60000 bytes each, about 4.8 MB for one row.
  for (int i = 0; i < 80; ++i) rows.back().meta["k" + std::to_string(i)] = std::string(60000, 'm');
  for (size_t i = 0; i < rows.size(); ++i) {
    // Timestamps one second apart keep the rows in list order.
    storage::TraceRecord t{.ID = rows[i].id, .TraceID = "t", .SpanID = "s", .Operation = "tool_call",
                           .Upstream = "fs", .Name = "read", .Request = rows[i].request, .Response = rows[i].response,
                           .Status = "error", .Error = rows[i].error,
                           .Timestamp = t0 + std::chrono::seconds(static_cast<int>(i)), .Metadata = rows[i].meta};
    ASSERT_TRUE(store->StoreTrace(Bg(), t));
  }
  // Reason and a details blob of 70000 bytes each; the small guardrail_slug entry is expected to
  // survive truncation.
  storage::AuditEvent e{.ID = "fat-details", .EventType = "guardrail", .Severity = "high", .Action = "block",
                        .Principal = "p", .Outcome = "blocked", .Reason = std::string(70000, 'r'),
                        .Timestamp = t0};
  e.Details["guardrail_slug"] = "pii";
  e.Details["blob"] = std::string(70000, 'd');
  ASSERT_TRUE(store->StoreAudit(Bg(), e));

  auto c = NewSyncClient();
  auto res = c->Sync(Bg());
  ASSERT_TRUE(res) << res.error().message();
  for (auto b : hub.SyncRowBytes()) EXPECT_LE(b, kSyncRequestBudget);

  // Rows from all requests are merged by ID into one map; five traces plus one audit event give
  // six.
  std::map<std::string, json::Value> seen;
  for (const auto& r : hub.RequestsTo("sync")) {
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    for (const char* key : {"traces", "audit_events"})
      if (const auto* a = v->Find(key))
        for (const auto& row : a->AsArray()) seen[row.GetString("id")] = row;
  }
  ASSERT_EQ(seen.size(), 6u);
  struct Check {
    const char* id;
    std::function<void(const json::Value&)> fn;
  };
  std::vector<Check> checks = {
      {"huge-request",
       [&](const json::Value& row) {
         const json::Value& req = *row.Find("request");
         EXPECT_EQ(req.GetBool("orvik_sync_truncated"), true);
         EXPECT_EQ(req.GetInt("original_bytes"), static_cast<int64_t>(big.size()));
         // The oversized request is replaced by a marker object carrying the original size, and
         // its serialised form fits the payload cap.
         EXPECT_LE(json::Write(req).size(), static_cast<size_t>(kPayloadCap));
         EXPECT_EQ(row.Find("metadata")->GetString("sync.payload_truncated"), "request");
       }},
      {"long-error",
       [&](const json::Value& row) {
         std::string err = row.GetString("error");
         EXPECT_LE(err.size(), static_cast<size_t>(kFieldCap));
         // The cut text keeps a prefix and ends with a suffix naming the original length.
         EXPECT_TRUE(base::HasSuffix(err, " \u2026 [orvik sync: truncated, 100000 bytes total]"));
       }},
      {"cap-1", [&](const json::Value& row) { EXPECT_FALSE(row.Find("metadata")); }},
      {"fat-metadata",
       [&](const json::Value& row) {
         const json::Value& m = *row.Find("metadata");
         // All eighty keys give way to a single entry reporting the omitted size.
         EXPECT_EQ(m.AsObject().size(), 1u);
         EXPECT_TRUE(base::HasSuffix(m.GetString("sync.metadata_omitted"), " bytes"));
       }},
      {"fat-details",
       [&](const json::Value& row) {
         const json::Value& d = *row.Find("details");
         EXPECT_EQ(d.GetBool("orvik_sync_truncated"), true);
         EXPECT_EQ(d.GetString("guardrail_slug"), "pii");
         // Truncated details keep guardrail_slug and gain a non-empty content_prefix, while the
         // whole object fits kFieldCap.
         EXPECT_FALSE(d.GetString("content_prefix").empty());
         EXPECT_LE(json::Write(d).size(), static_cast<size_t>(kFieldCap));
         EXPECT_LE(row.GetString("reason").size(), static_cast<size_t>(kFieldCap));
       }},
  };
  for (const auto& ch : checks) {
    SCOPED_TRACE(ch.id);
    ASSERT_TRUE(seen.count(ch.id));
    ch.fn(seen[ch.id]);
  }
  // The two rows at the payload cap never share a request.
  for (const auto& r : hub.RequestsTo("sync")) {
    EXPECT_FALSE(base::Contains(r.body, "\"cap-1\"") && base::Contains(r.body, "\"cap-2\""));
  }
}

TEST(TruncateTest, UTF8CutsAndSuffix) {
  // The limit counts bytes; a two-byte sequence starting at index 1 would be split at 2, so the
  // cut backs off to one byte.
  EXPECT_EQ(truncateUTF8("h\xc3\xa9llo", 2), "h");
  // A three-byte sequence at index 2 does not fit within four bytes, so only "ab" remains.
  EXPECT_EQ(truncateUTF8("ab\xe2\x82\xac", 4), "ab");
  // Five bytes hold the whole three-byte sequence, so the string is unchanged.
  EXPECT_EQ(truncateUTF8("ab\xef\xbf\xbd", 5), "ab\xef\xbf\xbd");
  EXPECT_EQ(truncateUTF8("abc", 0), "");
  // The result, suffix included, is exactly kFieldCap bytes.
  std::string cut = truncateErrorString(std::string(100000, 'x'), 100000, kFieldCap);
  EXPECT_EQ(cut.size(), static_cast<size_t>(kFieldCap));
}

// The client's request rules: error texts, sentinels, https-only Hub
// URLs, bounded error quotes.
TEST(ClientRequestTest, ErrorsAndURLRules) {
  FakeHub hub;
  // An empty token and no store are enough for request-only calls.
  Client c(hub.Base(), "gw", "", base::Duration(0), nullptr);
  hub.Push("me", {.status = 404, .body = ""});
  auto me = c.GetMe(Bg());
  ASSERT_FALSE(me);
  EXPECT_TRUE(base::Is(me.error(), ErrEndpointNotFound));
  // The message reads outermost first: call context, sentinel text, then the status and the empty
  // body.
  EXPECT_EQ(me.error().message(), "get me request failed: endpoint not found: hub returned status 404: ");
  // With an empty token no Authorization header is sent at all.
  EXPECT_EQ(hub.RequestsTo("me")[0].Header("Authorization"), "") << "user path sends no empty bearer";
  EXPECT_EQ(hub.RequestsTo("me")[0].Header("User-Agent"), "orvik-cli/1.0");

  hub.Push("me", {.status = 500, .body = std::string(10000, 'z')});
  me = c.GetMe(Bg());
  ASSERT_FALSE(me);
  EXPECT_FALSE(base::Is(me.error(), ErrUnauthorized));
  // A 10000-byte body would make the message far longer; staying under 700 bytes shows only a
  // prefix is quoted.
  EXPECT_LT(me.error().message().size(), 700u) << "only a prefix of the body is quoted";

  hub.Push("link", {.status = 204, .body = ""});
  auto link = c.Link(Bg(), {.WorkspaceID = "ws"});
  ASSERT_FALSE(link);
  // A 204 with an empty body reaches the parser and fails there rather than as an HTTP error.
  EXPECT_TRUE(base::HasPrefix(link.error().message(), "failed to parse link response: "));

  // This client gets a plain-http URL on a named host; the heartbeat is refused with an https
  // requirement.
  Client plain("http://hub.example.com", "gw", "secret", base::Duration(0), nullptr);
  auto hb = plain.Heartbeat(Bg());
  ASSERT_FALSE(hb);
  EXPECT_TRUE(base::Contains(hb.error().message(), "must use https"));

  // A reply larger than the bound is refused, not read whole.
  hub.Push("me", {.body = std::string(kMaxReplyBytes + 10, ' ')});
  // The oversized reply turns into an error rather than a parsed result.
  EXPECT_FALSE(c.GetMe(Bg()));
}

// A redirect to another host loses the bearer token; one to the same
// origin keeps it.
TEST(ClientRequestTest, NoTokenAcrossHosts) {
  FakeHub hub, other;
  Client c(hub.Base(), "gw", "secret", base::Duration(0), nullptr);
  // A different port makes this a different origin even on the same host name.
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/api/v1/gateways/gw/heartbeat";
  // The first redirect is relative and the second is absolute to the other hub; the heartbeat
  // follows both.
  hub.Push("heartbeat", {.status = 307, .body = "", .headers = {{"Location", "/api/v1/gateways/gw/heartbeat"}}});
  hub.Push("heartbeat", {.status = 307, .body = "", .headers = {{"Location", elsewhere}}});
  auto hb = c.Heartbeat(Bg());
  ASSERT_TRUE(hb) << hb.error().message();
  auto mine = hub.RequestsTo("heartbeat");
  ASSERT_EQ(mine.size(), 2u);
  // After the same-origin redirect the hub's second request still carries the bearer token.
  EXPECT_EQ(mine[1].Header("Authorization"), "Bearer secret");
  auto theirs = other.RequestsTo("heartbeat");
  ASSERT_EQ(theirs.size(), 1u);
  // The other origin receives the request with no Authorization header.
  EXPECT_EQ(theirs[0].Header("Authorization"), "");
}

class TokenTest : public ::testing::Test {
 protected:
  std::string Path() { return dir.Join("config.yaml"); }
  // The access token expired a minute ago, so EnsureValidToken must refresh.
  config::Config Expired() {
    config::Config c = config::DefaultConfig();
    c.Hub.Enabled = true;
    c.Hub.URL = hub.Base();
    c.Hub.GatewayID = "gw";
    c.Hub.AccessToken = "at-old";
    c.Hub.RefreshToken = "rt-old";
    c.Hub.TokenExpiry = formatTokenExpiry(base::Now() - std::chrono::minutes(1));
    return c;
  }
  testing_util::TempDir dir;
  FakeHub hub;
};

// Two gateways (own client, own configuration value, own lock handles) due
// at once: one token request, and both end with the same fresh token.
TEST_F(TokenTest, TwoGatewaysShareOneRefresh) {
  // Both clients refresh against this one file on disk.
  ASSERT_TRUE(Expired().Save(Path()));
  config::Config a = Expired(), b = Expired();
  Client ca(hub.Base(), "gw", a.Hub.AccessToken, base::Duration(0), nullptr);
  Client cb(hub.Base(), "gw", b.Hub.AccessToken, base::Duration(0), nullptr);
  base::Status sa = base::Ok(), sb = base::Ok();
  std::thread ta([&] { sa = ca.EnsureValidToken(Bg(), a, Path()); });
  std::thread tb([&] { sb = cb.EnsureValidToken(Bg(), b, Path()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa) << sa.error().message();
  ASSERT_TRUE(sb) << sb.error().message();
  // Only one token request reaches the hub, yet both configurations and the second client's sync
  // token end at at-1, so one caller takes the refresh the other made.
  EXPECT_EQ(hub.TokenRequests(), 1);
  EXPECT_EQ(a.Hub.AccessToken, "at-1");
  EXPECT_EQ(b.Hub.AccessToken, "at-1");
  EXPECT_EQ(cb.GetSyncToken(), "at-1");
  auto disk = config::Load(Path());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Hub.AccessToken, "at-1");
  EXPECT_EQ(disk->Hub.RefreshToken, "rt-1");
  auto body = hub.RequestsTo("token")[0].body;
  // The refresh is a form-encoded refresh_token grant carrying the old refresh token, sent without
  // a bearer header.
  EXPECT_EQ(body, "client_id=orvik-cli&grant_type=refresh_token&refresh_token=rt-old");
  EXPECT_EQ(hub.RequestsTo("token")[0].Header("Authorization"), "");
}

// A configuration file the user broke is left alone; the new token serves
// the process.
TEST_F(TokenTest, BrokenFileIsNeverOverwritten) {
  {
    // Unparseable YAML, written in its own scope so the stream closes before the test reads the
    // file back.
    std::ofstream(Path()) << "hub: [unclosed\n";
  }
  config::Config a = Expired();
  Client c(hub.Base(), "gw", a.Hub.AccessToken, base::Duration(0), nullptr);
  // The refresh still succeeds and updates the in-memory configuration.
  ASSERT_TRUE(c.EnsureValidToken(Bg(), a, Path()));
  EXPECT_EQ(a.Hub.AccessToken, "at-1");
  std::ifstream in(Path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file's bytes are unchanged.
  EXPECT_EQ(text, "hub: [unclosed\n");
}

// Refusals of the token step, each before any token leaves the process.
TEST_F(TokenTest, RefusedEndpointsAndTerminalErrors) {
  struct Case {
    const char* name;
    std::string token_endpoint;
    FakeHub::Reply reply;
    std::string want;
    bool terminal;
  };
  std::vector<Case> cases = {
      {"foreign host", "https://evil.example.com/token", {}, "belongs neither to the hub nor to its issuer", false},
      {"plain http elsewhere", "http://evil.example.com/token", {}, "must use https", false},
      {"invalid grant", "", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"gone"})"},
       "refresh token: token refresh failed: invalid_grant - gone", true},
      {"html", "", {.status = 200, .body = "<!DOCTYPE html><p>login</p>", .content_type = "text/html"},
       "token endpoint returned HTML instead of JSON", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config a = Expired();
    a.Hub.TokenEndpoint = tc.token_endpoint;
    ASSERT_TRUE(a.Save(Path()));
    // A reply is queued only when the case defines one; the endpoint-refusal cases leave the
    // default reply.
    if (tc.reply.status != 200 || !tc.reply.body.empty()) hub.Push("token", tc.reply);
    int before = hub.TokenRequests();
    Client c(hub.Base(), "gw", a.Hub.AccessToken, base::Duration(0), nullptr);
    auto st = c.EnsureValidToken(Bg(), a, Path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Contains(st.error().message(), tc.want)) << st.error().message();
    EXPECT_EQ(IsTerminalAuthError(st.error()), tc.terminal);
    // An empty endpoint means the hub's own token endpoint, reached once; an explicit foreign
    // endpoint is refused before any request.
    if (tc.token_endpoint.empty()) EXPECT_EQ(hub.TokenRequests(), before + 1);
    else EXPECT_EQ(hub.TokenRequests(), before);
    // No failed refresh replaces the access token.
    EXPECT_EQ(a.Hub.AccessToken, "at-old");
  }
  config::Config none = Expired();
  none.Hub.RefreshToken = "";
  Client c(hub.Base(), "gw", "at-old", base::Duration(0), nullptr);
  auto st = c.ForceTokenRefresh(Bg(), none, "");
  ASSERT_FALSE(st);
  // Without a refresh token the forced refresh fails with the terminal-auth sentinel.
  EXPECT_TRUE(base::Is(st.error(), ErrTerminalAuth));
}

// The guardrail configuration: a stale heartbeat fetches and applies at
// once and the after-apply callback runs; the definition-date rule.
TEST_F(SyncTest, StaleHeartbeatAppliesGuardrails) {
  auto c = NewSyncClient();
  // The same store keeps the local guardrail versions and applies received configurations.
  c->SetConfigVersionStore(store);
  c->SetGuardrailConfigApplier(store);
  int reloads = 0;
  c->SetOnConfigUpdated([&](const base::Context&) { ++reloads; });
  c->EnableGuardrailSync();
  // The reported versions lead this heartbeat to fetch the guardrail configuration and apply it.
  hub.Push("heartbeat", {.body = R"({"status":"ok","current_versions":{"org":2,"workspace":1,"gateway":0}})"});
  hub.Push("guardrails", {.body = R"({"config_versions":{"org":2,"workspace":1,"gateway":0},"guardrails":[
      {"id":"g1","name":"PII","slug":"pii","type":"guardrail","guardrail_type":"pii","enabled":true,
       "enforcement_mode":"block","evaluator_type":"opa","config":{"a":1},"created_at":"2026-01-01T00:00:00Z",
       "updated_at":"2026-01-01T00:00:00Z"}]})"});
  auto hb = c->Heartbeat(Bg());
  ASSERT_TRUE(hb) << hb.error().message();
  // The callback ran once because the apply reported a change.
  EXPECT_EQ(reloads, 1);
  auto v = store->GetGuardrailConfigVersions(Bg());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->OrgVersion, 2);
  auto sent = json::Parse(hub.RequestsTo("heartbeat")[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->GetInt("governance_condition_format_version"), 2);
  // No upstream-servers provider is set, so the field is sent as an explicit null.
  EXPECT_TRUE(sent->Find("upstream_servers")->IsNull());

  // Current now: the next heartbeat with the same versions fetches nothing.
  hub.Push("heartbeat", {.body = R"({"status":"ok","current_versions":{"org":2,"workspace":1,"gateway":0}})"});
  ASSERT_TRUE(c->Heartbeat(Bg()));
  // The store now holds the reported versions, so no second guardrail fetch happens.
  EXPECT_EQ(hub.RequestsTo("guardrails").size(), 1u);

  struct D {
    const char *hub, *local;
    bool newer;
  };
  // Date-like values compare as days after a trailing "v<digits>" is dropped; anything else falls
  // back to string order, and an empty hub value is never newer.
  for (const D& d : std::vector<D>{{"2025-06-01v2", "2025-06-01", false},
                                  {"2025-06-02", "2025-06-01v9", true},
                                  {"", "2025-06-01", false},
                                  {"b", "a", true}}) {
    SCOPED_TRACE(std::string(d.hub) + " vs " + d.local);
    EXPECT_EQ(definitionDateNewer(d.hub, d.local), d.newer);
  }
  // The comparison is case-sensitive, so an uppercase value maps to default_deny.
  EXPECT_EQ(normalizePosture("DEFAULT_ALLOW"), "default_deny");
}

}  // namespace
}  // namespace orvik::sync
