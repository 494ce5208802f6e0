// The traffic, audit and statistics views over a real store, and the
// request utilities they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/internal.h"
#include "src/ids/ids.h"

namespace orvik::dashboard {
namespace {

using namespace std::chrono_literals;
using testing::Running;

// Builds a bare GET request whose only input is the raw query string.
http::ServerRequest Query(std::string q) {
  http::ServerRequest r;
  r.method = "GET";
  r.path = "/api/x";
  r.raw_query = std::move(q);
  return r;
}

// Missing, zero and unparsable values fall back to limit 50 and offset 0; 200 is accepted, while
// anything above it is cut to 50 and flagged as capped.
TEST(RequestUtils, Pagination) {
  struct Case {
    const char* query;
    int64_t limit, offset;
    bool capped;
  } cases[] = {
      {"", 50, 0, false},          {"limit=10&offset=5", 10, 5, false}, {"limit=0", 50, 0, false},
      {"limit=201", 50, 0, true},  {"limit=5000", 50, 0, true},         {"limit=abc&offset=-5", 50, 0, false},
      {"limit=200", 200, 0, false}, {"offset=x", 50, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Pagination p = parsePagination(Query(c.query));
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.capped, c.capped);
  }
}

// Durations count back from the given now, so "1h30m" equals "90m"; zero, fractional, overflowing,
// date-only and free-text values all fail with the same format message.
TEST(RequestUtils, ParseSince) {
  const base::Time now = base::FromUnix(1765800000);
  struct Case {
    const char* text;
    std::optional<base::Time> want;
  } cases[] = {
      {"7d", now - 168h},
      {"2w", now - 336h},
      {"90m", now - 90min},
      {"1h30m", now - 90min},
      {"2026-12-01T10:00:00.5Z", base::FromUnix(1796119200, 500000000)},
      {"0d", std::nullopt},
      {"d", std::nullopt},
      {"1.5d", std::nullopt},
      {"99999999999d", std::nullopt},
      {"9999999999999999999999w", std::nullopt},
      {"2026-12-01", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseSince(c.text, now);
    if (c.want) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, *c.want);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), kSinceFormatText);
    }
  }
}

TEST(RequestUtils, AuditTypesAndScope) {
  // Each piece is trimmed and the empty piece between the two commas is dropped; the query's
  // workspace name is read by getWorkspaceID.
  auto o = buildAuditOptsFromQuery(Query("type=%20guardrail%20,,governance%20&workspace=w1"), std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_THAT(o->EventTypes, ::testing::ElementsAre("guardrail", "governance"));
  EXPECT_EQ(o->WorkspaceID, "w1");
  // A list of only blanks sets neither the single type nor the list.
  o = buildAuditOptsFromQuery(Query("type=,%20,"), std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->EventTypes.empty());
  EXPECT_EQ(o->EventType, "");

  // Restricted requests: the permitted list, or 403 for a workspace outside it.
  auto t = buildTraceOptsFromQuery(Query(""), std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(t);
  EXPECT_THAT(*t->WorkspaceIDs, ::testing::ElementsAre("a", "b"));
  t = buildTraceOptsFromQuery(Query("workspace_id=c"), std::vector<std::string>{"a"});
  ASSERT_FALSE(t);
  EXPECT_EQ(base::As<httpStatusError>(t.error())->code, 403);
  EXPECT_EQ(t.error().message(), "access denied to workspace");
}

// The expected bucket grows with the span: no bounds give 1h, 3h gives 5min, 48h gives 1h, 336h
// gives 6h, and one hour more gives 24h; a since later than until gives 5min.
TEST(ChooseBucket, BySpan) {
  const base::Time now = base::FromUnix(1765800000);
  EXPECT_EQ(chooseBucket(base::kZeroTime, base::kZeroTime, now), 1h);
  EXPECT_EQ(chooseBucket(now - 3h, base::kZeroTime, now), 5min);
  EXPECT_EQ(chooseBucket(now - 48h, now, now), 1h);
  EXPECT_EQ(chooseBucket(now - 336h, now, now), 6h);
  EXPECT_EQ(chooseBucket(now - 337h, now, now), 24h);
  EXPECT_EQ(chooseBucket(now, now - 1h, now), 5min);
}

// Odd i gives upstream github and even i files; only i == 0 gets the name with the literal percent
// and underscore, and the duration is i+1 ms.
storage::TraceRecord Trace(int i, base::Time at, std::string status = "success") {
  storage::TraceRecord r;
  r.ID = "t" + std::to_string(1000 + i);
  r.TraceID = "trace" + std::to_string(i);
  r.SpanID = "span";
  r.Operation = "tool_call";
  r.Upstream = i % 2 ? "github" : "files";
  r.Name = i == 0 ? "read_50%_file" : "read_file";
  r.Request = "{\"q\":1}";
  r.Response = "{\"ok\":true}";
  r.Status = std::move(status);
  r.Duration = std::chrono::milliseconds(i + 1);
  r.Timestamp = at;
  return r;
}

TEST(TrafficView, ListsPagesAndDetails) {
  Running s;
  {
    // With no data the trace list is null while the audit list is an empty array.
    int status = 0;
    auto empty = s.GetJSON("/api/traces", &status);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(empty.Find("traces")->IsNull());
    EXPECT_EQ(empty.GetInt("total"), 0);
    auto events = s.GetJSON("/api/audit");
    EXPECT_TRUE(events.Find("events")->IsArray());
    EXPECT_EQ(events.GetInt("count"), 0);
  }
  const base::Time now = base::Now();
  // Sixty traces one minute apart, newest at i == 0, with an error at every tenth (i = 0, 10, 20,
  // 30, 40, 50).
  for (int i = 0; i < 60; ++i) {
    auto t = Trace(i, now - std::chrono::minutes(i), i % 10 == 0 ? "error" : "success");
    ASSERT_TRUE(s.store()->StoreTrace(base::Context::Background(), t));
  }
  auto page = s.GetJSON("/api/traces?limit=500");
  EXPECT_EQ(page.GetInt("total"), 60);
  EXPECT_EQ(page.GetInt("count"), 50);
  // A request beyond one page is told so, with the size it got.
  EXPECT_EQ(page.GetBool("capped"), true);
  EXPECT_EQ(page.GetInt("limit"), 50);
  const auto& first = page.At("traces")[0];
  EXPECT_EQ(first.GetString("id"), "t1000");  // newest first
  // The list row has no request, because the list query skips payloads.
  EXPECT_EQ(first.Find("request"), nullptr);
  EXPECT_EQ(page.At("traces").size(), 50u);

  // The `%` and `_` in the name filter must match literally: only t1000 has "read_50%_file", and
  // its even index puts it in files.
  auto narrow = s.GetJSON("/api/traces?name=50%25_&limit=10&upstream=files");
  EXPECT_EQ(narrow.GetInt("total"), 1);
  EXPECT_EQ(narrow.Find("capped"), nullptr);
  // Errors at 0, 10 and 20 minutes old match; the one at 30 minutes has aged past the cut-off by
  // the time the request is made, which gives 3.
  EXPECT_EQ(s.GetJSON("/api/traces?since=30m&status=error").GetInt("total"), 3);

  auto detail = s.GetJSON("/api/traces/t1003");
  EXPECT_EQ(detail.GetString("upstream"), "github");
  EXPECT_EQ(detail.At("request").GetInt("q"), 1);
  int status = 0;
  auto missing = s.GetJSON("/api/traces/nope", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(missing.GetString("error"), "trace not found");

  struct Bad {
    const char* path;
    int status;
    const char* error;
  } bad[] = {
      {"/api/traces?since=99999999999d", 400,
       "invalid 'since' parameter: must be a duration (e.g., 15m, 1h, 7d, 1w) or RFC3339 timestamp"},
      {"/api/traces?until=2026-12-01", 400, "invalid 'until' parameter: must be RFC3339 format"},
      {"/api/audit?since=0d", 400,
       "invalid 'since' parameter: must be a duration (e.g., 15m, 1h, 7d, 1w) or RFC3339 timestamp"},
      {"/api/traces?server_identity_id=srv_bad", 400, "invalid server identity id"},
      {"/api/audit?server_identity_id=nothing", 400, "invalid server identity id"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    int st = 0;
    auto v = s.GetJSON(b.path, &st);
    EXPECT_EQ(st, b.status);
    EXPECT_EQ(v.GetString("error"), b.error);
  }
  // A well-formed server identity id, which the local dashboard answers with 404 because it has no
  // active organisation.
  std::array<uint8_t, ids::kBodyBytes> body{};
  body[0] = 1;
  auto v = s.GetJSON("/api/traces?server_identity_id=srv_" + ids::EncodeBody(body), &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(v.GetString("error"), "server identity not found");
}

TEST(AuditView, NamesGuardrailsAndDerivesAssurance) {
  Running s;
  auto ctx = base::Context::Background();
  const base::Time now = base::Now();
  auto event = [&](std::string id, std::map<std::string, json::Value> details, std::string user) {
    storage::AuditEvent e;
    e.ID = std::move(id);
    e.EventType = "guardrail";
    e.Severity = "warning";
    e.Action = "read_file";
    e.Principal = "mcp-client";
    e.Outcome = "deny";
    e.UserID = std::move(user);
    e.Details = std::move(details);
    e.Timestamp = now;
    ASSERT_TRUE(s.store()->StoreAudit(ctx, e));
  };
  // a1 takes the registry name and counts as authenticated; a2's slug is unknown and is humanised;
  // a3 keeps its stored name; a4's numeric slug gets no name; a5 carries no slug at all.
  event("a1", {{"guardrail_slug", "pii-detection"}}, "u1");
  event("a2", {{"guardrail_slug", "my-custom_api-rule"}}, "");
  event("a3", {{"guardrail_slug", "pii-detection"}, {"guardrail_name", "Kept"}}, "");
  event("a4", {{"guardrail_slug", 7}}, "");
  event("a5", {{"tool", "x"}}, "");

  struct Case {
    const char* id;
    const char* name;  // nullptr: no guardrail_name
    const char* assurance;
  } cases[] = {
      {"a1", "PII & Personal Data Protection", "authenticated"},
      {"a2", "My Custom API Rule", nullptr},
      {"a3", "Kept", nullptr},
      {"a4", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto v = s.GetJSON(std::string("/api/audit/") + c.id);
    const json::Value* name = v.At("details").Find("guardrail_name");
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->AsString(), c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    if (c.assurance) {
      EXPECT_EQ(v.GetString("user_assurance"), c.assurance);
    } else {
      EXPECT_EQ(v.Find("user_assurance"), nullptr);
    }
  }
  auto list = s.GetJSON("/api/audit?type=guardrail,%20governance&outcome=deny");
  // All five events are guardrail denials, so listing two types still matches every one.
  EXPECT_EQ(list.GetInt("total"), 5);
  EXPECT_EQ(s.GetJSON("/api/audit?guardrail_slug=unknown").GetInt("total"), 1);
  int status = 0;
  EXPECT_EQ(s.GetJSON("/api/audit/none", &status).GetString("error"), "audit event not found");
  EXPECT_EQ(status, 404);
}

TEST(StatsView, TotalsAndTimeSeriesBuckets) {
  Running s;
  auto empty = s.GetJSON("/api/stats");
  // The empty-store answer is compared as exact text, fixing both the zero values and the key
  // order.
  EXPECT_EQ(json::Write(empty),
            "{\"total_requests\":0,\"success_count\":0,\"error_count\":0,\"avg_duration_ms\":0,"
            "\"p50_duration_ms\":0,\"p95_duration_ms\":0,\"requests_by_type\":{},\"requests_by_server\":{}}");
  auto ts = s.GetJSON("/api/stats/timeseries");
  EXPECT_TRUE(ts.At("buckets").IsArray());
  EXPECT_EQ(ts.At("buckets").size(), 0u);
  EXPECT_EQ(ts.GetInt("bucket_seconds"), 3600);

  auto ctx = base::Context::Background();
  const base::Time now = base::Now();
  for (int i = 0; i < 4; ++i) {
    // Statuses run success, error, canceled, success: canceled counts toward neither success nor
    // error, and durations 1–4 ms average 2.5.
    auto t = Trace(i, now - std::chrono::minutes(10 * i), i == 1 ? "error" : (i == 2 ? "canceled" : "success"));
    ASSERT_TRUE(s.store()->StoreTrace(ctx, t));
  }
  auto st = s.GetJSON("/api/stats?since=1h");
  EXPECT_EQ(st.GetInt("total_requests"), 4);
  EXPECT_EQ(st.GetInt("success_count"), 2);
  EXPECT_EQ(st.GetInt("error_count"), 1);
  EXPECT_EQ(*st.At("avg_duration_ms").AsDouble(), 2.5);
  EXPECT_EQ(st.At("requests_by_server").GetInt("github"), 2);
  // Only the exact "true" skips the breakdowns.
  EXPECT_EQ(s.GetJSON("/api/stats?totals_only=True").At("requests_by_type").GetInt("tool_call"), 4);
  EXPECT_EQ(s.GetJSON("/api/stats?totals_only=true").At("requests_by_type").size(), 0u);

  struct Case {
    const char* query;
    int64_t bucket_seconds;
  } cases[] = {
      {"since=1h", 300},  {"since=24h", 3600},           {"since=7d", 21600},
      {"since=30d", 86400}, {"since=24h&bucket=1m", 86}, {"bucket=5m", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = s.GetJSON(std::string("/api/stats/timeseries?") + c.query);
    EXPECT_EQ(v.GetInt("bucket_seconds"), c.bucket_seconds);
  }
  // Zero, negative and unparsable buckets are all answered with 400.
  for (const char* b : {"0s", "-5m", "abc"}) {
    SCOPED_TRACE(b);
    int code = 0;
    auto v = s.GetJSON(std::string("/api/stats/timeseries?bucket=") + b, &code);
    EXPECT_EQ(code, 400);
    EXPECT_EQ(v.GetString("error"), "invalid 'bucket' parameter: must be a positive duration (e.g., 1h, 5m)");
  }
}

// Without `since`, a long history is coarsened to about a thousand buckets
// on a grid anchored at the first hour that has traffic.
TEST(StatsView, UnboundedSeriesIsCoarsened) {
  struct Case {
    int hours_apart;
    int64_t bucket_seconds;
    size_t buckets;
  } cases[] = {{999, 3600, 2}, {1999, 7200, 2}, {2000, 10800, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours_apart);
    Running s;
    auto ctx = base::Context::Background();
    // The first trace falls 10 minutes into an hour aligned to 3600 s, so the first bucket's ts is
    // that hour; the bucket widens from 1h to 2h to 3h as the gap reaches 1999h and then 2000h.
    const base::Time first = base::FromUnix(1700000000 / 3600 * 3600);
    auto t0 = Trace(0, first + 10min);
    ASSERT_TRUE(s.store()->StoreTrace(ctx, t0));
    auto t1 = Trace(1, first + std::chrono::hours(c.hours_apart));
    ASSERT_TRUE(s.store()->StoreTrace(ctx, t1));
    auto t2 = Trace(2, first + std::chrono::hours(c.hours_apart) + 5min);
    ASSERT_TRUE(s.store()->StoreTrace(ctx, t2));
    auto v = s.GetJSON("/api/stats/timeseries");
    EXPECT_EQ(v.GetInt("bucket_seconds"), c.bucket_seconds);
    // Only two buckets come back, however long the gap, so hours without traffic produce no
    // bucket; the last two traces, 5 minutes apart, share the second one.
    ASSERT_EQ(v.At("buckets").size(), c.buckets);
    EXPECT_EQ(v.At("buckets")[0].GetString("ts"), base::FormatRFC3339(first));
    EXPECT_EQ(v.At("buckets")[1].GetInt("count"), 2);
  }
}

TEST(StatsView, RepeatedRequestsAreServedFromTheCache) {
  Running s;
  auto ctx = base::Context::Background();
  auto t = Trace(0, base::Now());
  ASSERT_TRUE(s.store()->StoreTrace(ctx, t));
  // The first request stores the answer for its parameter set.
  EXPECT_EQ(s.GetJSON("/api/stats?b=2&a=1").GetInt("total_requests"), 1);
  auto t2 = Trace(1, base::Now());
  ASSERT_TRUE(s.store()->StoreTrace(ctx, t2));
  // Same query in another order, within the cache window: the stored answer.
  EXPECT_EQ(s.GetJSON("/api/stats?a=1&b=2").GetInt("total_requests"), 1);
  // A changed parameter value misses the cache and sees both traces.
  EXPECT_EQ(s.GetJSON("/api/stats?a=1&b=3").GetInt("total_requests"), 2);
  // The traffic list is never collapsed.
  EXPECT_EQ(s.GetJSON("/api/traces").GetInt("total"), 2);
}

}  // namespace
}  // namespace orvik::dashboard
