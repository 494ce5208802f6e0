// Traffic and audit downloads from a real store over a real server.
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

using testing::Running;

// Stores n tool-call traces with ids t10000 upward and trace ids tr0 upward. Even i get upstream
// "github" and odd i get "=cmd|calc". Because of i / 3, three traces share each second: i = 2496,
// 2497 and 2498 are all at 1700000832. An ASSERT failure returns from this helper only, not from
// the calling test.
void AddTraces(storage::Storage* store, int n) {
  auto ctx = base::Context::Background();
  for (int i = 0; i < n; ++i) {
    storage::TraceRecord t;
    t.ID = "t" + std::to_string(10000 + i);
    t.TraceID = "tr" + std::to_string(i);
    t.Operation = "tool_call";
    t.Upstream = i % 2 ? "=cmd|calc" : "github";
    t.Name = "search";
    t.Status = "success";
    t.Duration = std::chrono::nanoseconds(1500000);
    t.Timestamp = base::FromUnix(1700000000 + i / 3);  // ties: the id breaks them
    t.Request = "{\"big\":true}";
    ASSERT_TRUE(store->StoreTrace(ctx, t));
  }
}

// Splits on CRLF. The text after the last CRLF is always pushed, so a body ending in CRLF gives an
// empty last element, and an empty body gives one empty element.
std::vector<std::string> CSVLines(const std::string& body) {
  std::vector<std::string> out;
  size_t p = 0;
  while (true) {
    size_t q = body.find("\r\n", p);
    out.push_back(body.substr(p, q - p));
    if (q == std::string::npos) break;
    p = q + 2;
  }
  return out;
}

TEST(TraceExport, StreamsEveryMatchingTraceNewestFirst) {
  Running r;
  AddTraces(r.store(), 2500);
  auto c = r.Client();
  // Sorting and paging parameters of the list do not shorten a download.
  auto res = c.Get("/api/traces/export?sort_by=duration&limit=10&offset=5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  auto lines = CSVLines(res->body);
  // The header plus all 2500 traces, because limit=10 and offset=5 cut nothing.
  ASSERT_EQ(lines.size(), 2501u);
  // The header row begins with the UTF-8 byte order mark before the column names.
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFTime,Type,Connector,Name,Status,Duration,Trace ID");
  // Newest first: i = 2499 is at 1700000000 + 833 s. It is odd, so its upstream starts with "="
  // and gets a leading apostrophe, and its 1.5 ms reads "2 ms".
  EXPECT_EQ(lines[1], "2023-11-14T22:27:13Z,tool_call,'=cmd|calc,search,success,2 ms,tr2499");
  // i = 2498 is the newest github trace, and among the three traces of its second the larger id
  // comes first.
  EXPECT_EQ(lines[2], "2023-11-14T22:27:12Z,tool_call,github,search,success,2 ms,tr2498");
  // Rows differ only by trace id, so 2500 distinct lines mean each trace appears once.
  std::set<std::string> seen(lines.begin() + 1, lines.end());
  EXPECT_EQ(seen.size(), 2500u) << "no row twice";

  res = c.Get("/api/traces/export?format=json&upstream=github");
  ASSERT_TRUE(res);
  auto v = json::Parse(res->body);
  ASSERT_TRUE(v) << res->body.substr(0, 200);
  // The 1250 even-numbered traces match upstream=github. The JSON keeps the same time and duration
  // text under lower-case keys.
  ASSERT_EQ(v->AsArray().size(), 1250u);
  EXPECT_EQ(json::Write(v->AsArray()[0]),
            R"({"timestamp":"2023-11-14T22:27:12Z","operation":"tool_call","upstream":"github","name":"search",)"
            R"("status":"success","duration":"2 ms","trace_id":"tr2498"})");

  // An upper-case format word and an unreadable since are both 400s, answered before any download
  // header is written.
  for (const char* bad : {"/api/traces/export?format=CSV", "/api/traces/export?since=yesterday-ish"}) {
    SCOPED_TRACE(bad);
    res = c.Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_FALSE(res->has_header("Content-Disposition"));
  }
}

TEST(TraceExport, SelectionListsNewestFirst) {
  Running r;
  AddTraces(r.store(), 10);
  auto c = r.Client();
  // The unknown id "missing" is skipped, and the rest come out newest first whatever the order
  // they were posted in.
  auto res = c.Post("/api/traces/export", R"({"ids":["t10000","t10009","missing","t10005"],"format":"csv"})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto lines = CSVLines(res->body);
  ASSERT_EQ(lines.size(), 4u);
  // t10009 is i = 9 at +3 s, t10005 is at +1 s and t10000 is at +0 s.
  EXPECT_NE(lines[1].find("tr9"), std::string::npos);
  EXPECT_NE(lines[2].find("tr5"), std::string::npos);
  EXPECT_NE(lines[3].find("tr0"), std::string::npos);

  // The selection body must be JSON, and a form-encoded body is a 400 with a fixed message.
  res = c.Post("/api/traces/export", "ids=t10000", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"invalid request body\"}\n");
}

TEST(AuditExport, ColumnsAndRows) {
  Running r;
  auto ctx = base::Context::Background();
  for (int i = 0; i < 3; ++i) {
    storage::AuditEvent e;
    e.EventType = "guardrail.block";
    e.Severity = "high";
    e.Principal = "mcp-client";
    e.Action = "@SUM(1)";
    e.Outcome = "blocked";
    e.Timestamp = base::FromUnix(1700000000 + i);
    ASSERT_TRUE(r.store()->StoreAudit(ctx, e));
  }
  auto c = r.Client();
  auto res = c.Get("/api/audit/export");
  ASSERT_TRUE(res);
  auto lines = CSVLines(res->body);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFTime,Event,Severity,Agent,Action,Outcome");
  // The newest event, i = 2 at 1700000002, comes first, and the action that starts with "@" gets a
  // leading apostrophe.
  EXPECT_EQ(lines[1], "2023-11-14T22:13:22Z,guardrail.block,high,mcp-client,'@SUM(1),blocked");
  // No download route exists for the admin log, so the path is a 404.
  EXPECT_EQ(c.Get("/api/admin-log/export")->status, 404);
}

TEST(ExportSchemas, HubModeColumnsAndDurations) {
  // Joins the Header of each column with commas.
  auto headers = [](const auto& schema) {
    std::string out;
    for (const auto& col : schema) out += (out.empty() ? "" : ",") + col.Header;
    return out;
  };
  EXPECT_EQ(headers(traceExportSchema(true)), "Time,Type,Connector,Name,User,Status,Duration,Trace ID");
  EXPECT_EQ(headers(auditExportSchema(true)), "Time,Event,Severity,User,Agent,Action,Outcome");

  struct UserCase {
    std::string name, email, want;
  } users[] = {{"Ann", "ann@x.io", "Ann <ann@x.io>"}, {"", "ann@x.io", "<ann@x.io>"}, {"Ann", "", "Ann"}};
  auto audit = auditExportSchema(true);
  for (const auto& u : users) {
    SCOPED_TRACE(u.want);
    storage::AuditEvent e;
    e.UserName = u.name;
    e.UserEmail = u.email;
    // audit[3] is the hub-mode User column: the name, then the email in angle brackets. An empty
    // name leaves just <email>, and an empty email leaves just the name.
    EXPECT_EQ(std::get<std::string>(audit[3].Value(e).v), u.want);
  }
  struct DurCase {
    int64_t ns;
    std::string want;
  } durs[] = {{1499999, "1 ms"}, {1500000, "2 ms"}, {999, "0 ms"}, {0, "0 ms"}};
  for (const auto& d : durs) {
    SCOPED_TRACE(d.ns);
    EXPECT_EQ(formatTraceDuration(std::chrono::nanoseconds(d.ns)), d.want);
  }
}

}  // namespace
}  // namespace orvik::dashboard
