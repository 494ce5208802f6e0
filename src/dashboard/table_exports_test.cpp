// Downloads of the connector, tool, model, agent and admin-log tables over
// a real store, locally and behind a Hub host.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/entity_fixture_test_util.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

using testing::FakeEvents;
using testing::Fill;
using testing::HubConfig;
using testing::Running;

// Splits a CSV body on CRLF after skipping a fixed three-byte prefix when the body starts with it.
// The empty piece after a final CRLF is dropped. Example: "a\r\nb\r\n" yields "a", "b", "", then
// pops the "" and returns two lines.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  size_t p = body.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // When no CRLF remains, q is npos and substr takes the rest of the body, then the loop ends.
  while (p <= body.size()) {
    size_t q = body.find("\r\n", p);
    out.push_back(body.substr(p, q - p));
    if (q == std::string::npos) break;
    p = q + 2;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct Answer {
  // -1 means no HTTP response came back at all.
  int status = -1;
  std::string body;
  // Left empty for bodies that are not a JSON object, such as CSV downloads.
  std::string error;  // the error object's message, when there is one
};

// Any method other than "GET" is sent as POST with the body and content type. GET sends neither.
Answer Do(Running& s, const std::string& method, const std::string& path, const std::string& body = "",
          httplib::Headers h = {}, const char* content_type = "application/json") {
  auto c = s.Client();
  // Each call builds a fresh client, so no connection state carries over between calls.
  auto res = method == "GET" ? c.Get(path, h) : c.Post(path, h, body, content_type);
  Answer a;
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  if (auto v = json::Parse(res->body); v && v->IsObject()) a.error = v->GetString("error");
  return a;
}

// The first cell of each CSV row identifies it, and the case lists pin the row set and its order
// for each filter.
TEST(TableExports, GetDownloadsTheListRowsWithTheirFilters) {
  Running s;
  Fill(*s.store(), base::Now());
  struct Case {
    const char* path;
    std::vector<std::string> lines;  // the header line, then the first cells of each row
  } cases[] = {
      {"/api/servers/export", {"Name,Requests,Success Rate,Unique Tools,Avg Latency,Last Active", "files", "team/github"}},
      {"/api/tools/export?name=RE",
       {"Tool,Connector,Calls,Success Rate,Blocked,Anomalies,Agents,Avg Latency,Last Active", "read_file"}},
      // No trimming on tools: the blank takes part in the match.
      {"/api/tools/export?name=%20read", {"Tool,Connector,Calls,Success Rate,Blocked,Anomalies,Agents,Avg Latency,Last Active"}},
      {"/api/models/export?name=%20GPT",
       {"Model,Requests,Success Rate,Avg Latency Ms,Agents,Input Tokens,Output Tokens,Total Tokens,First Seen,Last Active",
        "gpt-4o"}},
      {"/api/clients/export?workspace_id=w1",
       {"Agent,Versions,Devices,Tool Calls,Last Active,Success Rate", "claude-code", "cursor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Do(s, "GET", c.path);
    // ASSERT stops at the first failing case, since the line checks that follow would index past a
    // short body.
    ASSERT_EQ(a.status, 200) << a.body;
    auto lines = Lines(a.body);
    ASSERT_EQ(lines.size(), c.lines.size()) << a.body;
    EXPECT_EQ(lines[0], c.lines[0]);
    // Compares only the text before the first comma; a row without a comma is compared whole.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, lines[i].find(',')), c.lines[i]);
  }
  // A connector row, numbers as numbers in JSON; the file name says what it is.
  auto c = s.Client();
  // The same connector list as JSON, to check that counts and rates keep numeric types.
  auto res = c.Get("/api/servers/export?format=json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->get_header_value("Content-Disposition").find("connectors-"), std::string::npos);
  auto rows = json::Parse(res->body);
  ASSERT_TRUE(rows && rows->IsArray());
  EXPECT_EQ(rows->AsArray()[0].GetString("name"), "files");
  EXPECT_EQ(rows->AsArray()[0].GetInt("request_count"), 4);
  EXPECT_DOUBLE_EQ(rows->AsArray()[0].At("success_rate").AsDouble().value_or(-1), 75);
  // An unsupported format is rejected with an error object instead of a download.
  EXPECT_EQ(Do(s, "GET", "/api/models/export?format=xml").error, "invalid 'format': must be csv or json");
  EXPECT_EQ(Do(s, "GET", "/api/clients/export?since=yesterday").status, 400);
}

TEST(TableExports, PostedSelections) {
  Running s;
  Fill(*s.store(), base::Now());
  // 5001 distinct tools, one over the 5000 cap, so the request must be refused.
  std::string many_tools = "{\"tools\":[";
  for (int i = 0; i < 5001; ++i) many_tools += (i ? "," : "") + ("{\"server\":\"s\",\"name\":\"t" + std::to_string(i) + "\"}");
  many_tools += "]}";
  // 6000 copies of one tool are expected to succeed with a single row, so repeats must not count
  // toward the 5000 cap.
  std::string repeated_tools = "{\"tools\":[";
  for (int i = 0; i < 6000; ++i) repeated_tools += (i ? "," : "") + std::string("{\"server\":\"files\",\"name\":\"Write\"}");
  repeated_tools += "]}";
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string want;  // the error, or the first cells of the rows joined by "|"
    const char* content_type = "application/json";
  } cases[] = {
      {"/api/servers/export", R"({"names":["files"," files ","files","nothing"]})", 200, "files"},
      {"/api/servers/export", R"({"names":["  ",""]})", 400, "no names provided"},
      {"/api/servers/export", R"({"names":["files"],"format":"CSV"})", 400, "invalid 'format': must be csv or json"},
      {"/api/servers/export", R"({"names":"files"})", 400, "invalid request body"},
      // Only JSON bodies: a form post from another site is refused.
      {"/api/servers/export", "names=files", 400, "invalid request body", "application/x-www-form-urlencoded"},
      {"/api/clients/export?format=xml", R"({"names":["cursor","a/b","cursor"]})", 200, "cursor|a/b"},
      {"/api/models/export", R"({"names":["claude-3","GPT-4O"]})", 200, "claude-3"},
      {"/api/tools/export", R"({"tools":[{"server":"files","name":"Write"},{"server":"team/github","name":"read_file"}]})",
       200, "Write"},
      {"/api/tools/export", R"({"tools":[]})", 400, "no tools provided"},
      {"/api/tools/export", R"({"tools":[{"server":"files","name":""}]})", 400, "each tool requires server and name"},
      {"/api/tools/export", many_tools, 400, "too many tools: max 5000"},
      {"/api/tools/export", repeated_tools, 200, "Write"},
      // The query string still narrows the scope before the selection.
      {"/api/clients/export?workspace_id=w2", R"({"names":["cursor","a/b"]})", 200, "a/b"},
      {"/api/clients/export?since=yesterday", R"({"names":["cursor"]})", 400, "invalid 'since' parameter: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    Answer a = Do(s, "POST", c.path, c.body, {}, c.content_type);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      // Errors are compared by prefix, so the 'since' case can leave out the parser's own message.
      EXPECT_EQ(a.error.substr(0, c.want.size()), c.want);
      continue;
    }
    auto lines = Lines(a.body);
    std::string got;
    // Joins the first cells of the data rows, skipping the header, with "|".
    for (size_t i = 1; i < lines.size(); ++i) got += (i > 1 ? "|" : "") + lines[i].substr(0, lines[i].find(','));
    EXPECT_EQ(got, c.want);
  }
  // The names cap mirrors the tools cap: 5001 names fail, and dropping the last one leaves exactly
  // 5000, which succeeds.
  std::string names = "{\"names\":[";
  for (int i = 0; i < 5001; ++i) names += (i ? "," : "") + ("\"n" + std::to_string(i) + "\"");
  EXPECT_EQ(Do(s, "POST", "/api/models/export", names + "]}").error, "too many names: max 5000");
  // Erases from the last comma to the end, which removes the 5001st name.
  names.erase(names.rfind(','));
  EXPECT_EQ(Do(s, "POST", "/api/models/export", names + "]}").status, 200);
}

TEST(TableExports, HubModeColumnsAndWorkspaces) {
  FakeEvents events;
  Config cfg = HubConfig(&events);
  cfg.HubMode = true;
  Running s(cfg);
  Fill(*s.store(), base::Now());
  // Restricting the caller to w1 narrows the connector list to what was seen in that workspace.
  Answer a = Do(s, "GET", "/api/servers/export", "", {{"X-Workspaces", "w1"}});
  ASSERT_EQ(a.status, 200);
  auto lines = Lines(a.body);
  ASSERT_EQ(lines.size(), 2u) << "only the connector seen in w1";
  // In Hub mode the connector table gains Devices and Users columns.
  EXPECT_EQ(lines[0], "Name,Requests,Success Rate,Unique Tools,Avg Latency,Last Active,Devices,Users");
  for (const char* p : {"/api/servers/export", "/api/tools/export", "/api/models/export", "/api/clients/export"}) {
    for (const char* m : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(m) + " " + p);
      const std::string body = std::string(p) == "/api/tools/export" ? R"({"tools":[{"server":"a","name":"b"}]})"
                                                                      : R"({"names":["files"]})";
      // An X-Workspaces value of "-" is expected to deny every export route, for both GET and
      // POST.
      EXPECT_EQ(Do(s, m, p, body, {{"X-Workspaces", "-"}}).error, "access denied");
      // A caller limited to w1 who asks for w2 is refused on every route and method.
      EXPECT_EQ(Do(s, m, std::string(p) + "?workspace_id=w2", body, {{"X-Workspaces", "w1"}}).error,
                "access denied to workspace");
    }
  }
}

// Builds a fixed data.export event, so only the ID, organisation and details vary. The timestamp
// is Unix 1700000000, whose RFC3339 form the CSV check below expects.
SecurityEvent Event(std::string id, std::string org, std::string details) {
  SecurityEvent e;
  e.ID = std::move(id);
  e.OrganizationID = std::move(org);
  e.EventType = "data.export";
  e.Severity = "info";
  e.ActorEmail = "ann@example.com";
  e.Outcome = "success";
  e.Details = std::move(details);
  e.Timestamp = base::FromUnix(1700000000);
  return e;
}

TEST(AdminLogExport, OwnOrganisationOnly) {
  {
    Running local;
    // Without a Hub configuration, the admin-log export route answers 404 for both methods.
    EXPECT_EQ(Do(local, "GET", "/api/admin-log/export").status, 404);
    EXPECT_EQ(Do(local, "POST", "/api/admin-log/export", R"({"ids":["e1"]})").status, 404);
  }
  const std::string org = "0b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  FakeEvents events;  // answers every organisation's events, as a faulty store might
  events.events = {Event("e1", org, "=HYPERLINK(\"x\")"), Event("e2", "other-org", "theirs")};
  Running s(HubConfig(&events));
  const httplib::Headers admin = {{"X-Org", org}, {"X-Role", "admin"}};
  Answer a = Do(s, "GET", "/api/admin-log/export?type=data.export", "", admin);
  ASSERT_EQ(a.status, 200) << a.body;
  // The route must pass the caller's organisation and the type filter down to the event store.
  EXPECT_EQ(events.last.OrganizationID, org);
  EXPECT_EQ(events.last.EventType, "data.export");
  auto lines = Lines(a.body);
  // e2 belongs to another organisation and must be dropped by the route, even though the fake
  // store returns it.
  ASSERT_EQ(lines.size(), 2u) << a.body;
  EXPECT_EQ(lines[0], "Time,Severity,Event,Actor,Outcome,Details");
  // A details cell starting with "=" is prefixed with a quote, then wrapped in quotes with inner
  // quotes doubled, so spreadsheets show it as text.
  EXPECT_EQ(lines[1], "2023-11-14T22:13:20Z,info,data.export,ann@example.com,success,\"'=HYPERLINK(\"\"x\"\")\"");

  a = Do(s, "POST", "/api/admin-log/export", R"({"ids":["e1","e2"],"format":"json"})", admin);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(events.last.OrganizationID, org);
  auto rows = json::Parse(a.body);
  ASSERT_TRUE(rows && rows->IsArray());
  // Selecting e1 and e2 returns only e1, the caller's own event.
  ASSERT_EQ(rows->size(), 1u);
  // JSON output keeps the details unchanged; the quote prefix applies only to CSV.
  EXPECT_EQ(rows->AsArray()[0].GetString("details"), "=HYPERLINK(\"x\")");
}

// Every route that reads an organisation's data, asked by a caller with no
// active organisation, by one without the right there, and for another
// organisation than the caller's own.
TEST(HubAccess, CrossOrganisationReadsAreRefused) {
  const std::string org = "0b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  const std::string other = "5b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  FakeEvents events;
  events.events = {Event("e2", other, "theirs")};
  Running s(HubConfig(&events));
  struct Case {
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/admin-log", {{"X-Org", "none"}, {"X-Role", "admin"}}, 403, "no active organization"},
      {"GET", "/api/admin-log", {{"X-Org", org}, {"X-Role", "viewer"}}, 403, "access denied to admin log"},
      {"GET", "/api/admin-log/export", {}, 403, "no active organization"},
      {"GET", "/api/admin-log/export", {{"X-Org", org}, {"X-Role", "viewer"}}, 403, "access denied to admin log"},
      {"POST", "/api/admin-log/export", {}, 403, "no active organization"},
      {"POST", "/api/admin-log/export", {{"X-Org", org}, {"X-Role", "viewer"}}, 403, "access denied to admin log"},
      {"GET", "/api/guardrails/catalog?organization_id=" + other, {{"X-Org", org}, {"X-Role", "admin"}}, 403,
       "access denied to organization"},
      // Another organisation's events never come back, even when the store returns them.
      {"GET", "/api/admin-log", {{"X-Org", org}, {"X-Role", "admin"}}, 200, ""},
      {"GET", "/api/admin-log/export?format=json", {{"X-Org", org}, {"X-Role", "admin"}}, 200, ""},
      {"POST", "/api/admin-log/export", {{"X-Org", org}, {"X-Role", "admin"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Every case sends the same body; GET requests leave it out.
    Answer a = Do(s, c.method, c.path, R"({"ids":["e2"],"format":"json"})", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error, c.error);
    if (c.status == 200) {
      // The other organisation's details text must not appear anywhere in a successful answer.
      EXPECT_EQ(a.body.find("theirs"), std::string::npos) << a.body;
    }
  }
}

// EventLog is a Hub's security-event store that a test can wait on.
class EventLog : public secevents::Store {
 public:
  // Appends under the lock and wakes every waiter, so a WaitFor blocked on a count re-checks it.
  base::Status StoreSecurityEvent(const base::Context&, const secevents::SecurityEvent& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
    return base::Ok();
  }
  // WaitFor gives the first n events once they are stored.
  std::vector<secevents::SecurityEvent> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits at most 20 seconds. On timeout it returns whatever has been stored, which can be fewer
    // than n, so callers check the size. It can also hold more than n.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  // Guards events_ for the store calls and the waiting test thread.
  std::mutex mu_;
  // Signalled on each stored event.
  std::condition_variable cv_;
  std::vector<secevents::SecurityEvent> events_;
};

// Exports of a signed-in Hub user become security events, streamed ones
// once their body went out.
TEST(ExportEvents, EachExportOfAHubUserIsRecorded) {
  const std::string org = "0b6e2a52-3f1e-4d7e-9a55-1c2d3e4f5a6b";
  FakeEvents events;
  events.events = {Event("e1", org, "one"), Event("e2", org, "two")};
  auto log = std::make_shared<EventLog>();
  secevents::Emitter emitter(log);
  Config cfg = HubConfig(&events);
  cfg.SecurityEventEmitter = &emitter;
  Running s(cfg);
  const httplib::Headers admin = {{"X-Org", org}, {"X-Role", "admin"}};
  // A GET export with a relative 'since', which the recorded metadata should echo.
  ASSERT_EQ(Do(s, "GET", "/api/admin-log/export?format=json&since=1h", "", admin).status, 200);
  ASSERT_EQ(Do(s, "POST", "/api/audit/export", R"({"ids":["a1"],"format":"csv"})", admin).status, 200);
  // A rejected export by a signed-in user is still recorded, as a failure.
  ASSERT_EQ(Do(s, "GET", "/api/traces/export?format=xml", "", admin).status, 400);
  ASSERT_EQ(Do(s, "GET", "/api/traces/export").status, 200);  // no signed-in user: not recorded

  // Exactly three events are expected, because the last export had no user headers.
  auto got = log->WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, secevents::SecurityEvent> by_resource;
  // Keyed by the "resource" metadata, so the checks do not depend on the order events were stored.
  for (const auto& e : got) by_resource[e.Metadata.GetString("resource")] = e;
  const auto& admin_log = by_resource["admin_log"];
  EXPECT_EQ(admin_log.OrganizationID, org);
  EXPECT_EQ(admin_log.ActorID, "u1");
  EXPECT_EQ(admin_log.Details, "Exported admin_log data");
  EXPECT_EQ(admin_log.Outcome, "success");
  EXPECT_EQ(admin_log.Metadata.GetString("format"), "json");
  EXPECT_EQ(admin_log.Metadata.GetString("since"), "1h");
  // Both of the organisation's two events were exported.
  EXPECT_EQ(*admin_log.Metadata.Find("row_count")->AsInt64(), 2);
  EXPECT_FALSE(admin_log.RequestID.empty());
  EXPECT_EQ(admin_log.IPAddress, "127.0.0.1");

  const auto& audit = by_resource["audit"];
  EXPECT_EQ(audit.Metadata.GetString("mode"), "selection");
  // The selection named an ID with no match, so zero rows went out.
  EXPECT_EQ(*audit.Metadata.Find("row_count")->AsInt64(), 0);

  const auto& traces = by_resource["traces"];
  // The rejected traces export is recorded as a warning with the 400 status and the requested
  // format.
  EXPECT_EQ(traces.Severity, "warning");
  EXPECT_EQ(traces.Outcome, "failure");
  EXPECT_EQ(*traces.Metadata.Find("status")->AsInt64(), 400);
  EXPECT_EQ(traces.Metadata.GetString("format"), "xml");
}

}  // namespace
}  // namespace orvik::dashboard
