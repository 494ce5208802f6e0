/*
 * Drives ExportAudit through a real http::Router, with an in-memory secevents::Store that keeps
 * every event. Route builds each request with a fixed peer address, user agent and forwarding
 * header. Written and the streamed handler set the request values the middleware reads: format,
 * row count and stream progress. The tests check the recorded event's fields, when nothing is
 * recorded, failure outcomes, support sessions and streamed bodies, and exportResourceFromPath on
 * sample routes.
 */
#include "src/api/middleware/export_audit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "src/auth/session.h"
#include "src/authz/authz.h"
#include "src/exporthttp/exporthttp.h"
#include "src/identity/identity.h"

namespace orvik::api::middleware {
namespace {

class MemoryStore : public secevents::Store {
 public:
  // Calls are serialised by mu. While fail is set, every call returns an error and stores nothing.
  base::Status StoreSecurityEvent(const base::Context&, const secevents::SecurityEvent& e) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail) return base::New("store offline");
    events.push_back(e);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<secevents::SecurityEvent> events;
  bool fail = false;
};

// Sink collects a streamed body.
class Sink : public http::StreamSink {
 public:
  // Appends every chunk and always reports success. Abort only sets the flag the streaming test
  // compares against stop_early.
  bool Write(std::string_view b) override {
    body += b;
    return true;
  }
  bool WaitFor(std::chrono::nanoseconds) override { return true; }
  void Abort() override { aborted = true; }
  std::string body;
  bool aborted = false;
};

// The default caller: a user whose active organisation is "org-1". Tests clear or replace single
// fields.
identity::AuthContext User() {
  identity::AuthContext a;
  a.UserID = "u1";
  a.Email = "ana@example.com";
  a.ActiveOrgID = "org-1";
  return a;
}

// The defaults are a GET to the audit export, made as User(). extra runs last and can add request
// values such as tokens or an organisation.
struct Request {
  std::string method = "GET";
  std::string pattern = "/api/audit/export";
  std::string query;
  std::optional<identity::AuthContext> auth = User();
  std::function<void(http::ServerRequest&)> extra;
};

// Route serves one request through ExportAudit around handler.
void Route(const secevents::Emitter* emitter, const Request& r, http::Handler handler, http::ResponseWriter& w) {
  http::Router router;
  router.Add(r.method, r.pattern, std::move(handler), {ExportAudit(emitter)});
  http::ServerRequest req;
  req.method = r.method;
  req.path = r.pattern;
  req.raw_query = r.query;
  req.target = r.pattern + (r.query.empty() ? "" : "?" + r.query);
  req.remote_addr = "192.0.2.7";
  req.header.Set("User-Agent", "curl/8");
  // The forwarding header differs from the peer address, so a test can see which one the event
  // records.
  req.header.Set("X-Forwarded-For", "203.0.113.1");
  // A nullopt auth leaves no AuthContext on the request, so emitExportEvent records nothing.
  if (r.auth) req.values[authz::kAuthContextKey] = *r.auth;
  if (r.extra) r.extra(req);
  router.Serve(req, w);
}

// A handler that writes a plain response. It sets a request ID header, stores "csv" as the format
// and the row count, then writes the status.
http::Handler Written(int status, int64_t rows) {
  return [status, rows](http::ServerRequest& req, http::ResponseWriter& w) {
    w.Header().Set("X-Request-Id", "rid-1");
    req.values["export_format"] = std::string("csv");
    req.values["export_row_count"] = rows;
    w.WriteHeader(status);
    return base::Ok();
  };
}

TEST(ExportAudit, RecordsOneEventPerExport) {
  auto store = std::make_shared<MemoryStore>();
  secevents::Emitter emitter(store);
  http::ResponseWriter w;
  Request r;
  // The query asks for json while the handler stores csv. The 9000-character search checks the cap
  // on metadata values.
  r.query = "format=json&workspace_id=w1&search=" + std::string(9000, 'q');
  Route(&emitter, r, Written(200, 42), w);
  ASSERT_EQ(store->events.size(), 1u);
  const auto& e = store->events[0];
  EXPECT_EQ(e.EventType, "data.export");
  EXPECT_EQ(e.OrganizationID, "org-1");
  EXPECT_EQ(e.ActorID, "u1");
  EXPECT_EQ(e.ActorEmail, "ana@example.com");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.Outcome, "success");
  EXPECT_EQ(e.Details, "Exported audit data");
  EXPECT_EQ(e.RequestID, "rid-1");
  // This is the peer address, not the forwarding header's.
  EXPECT_EQ(e.IPAddress, "192.0.2.7");
  EXPECT_EQ(e.UserAgent, "curl/8");
  // The export event never sets a target.
  EXPECT_EQ(e.TargetID, "");
  EXPECT_EQ(e.Metadata.GetString("resource"), "audit");
  EXPECT_EQ(e.Metadata.GetString("mode"), "all");
  EXPECT_EQ(*e.Metadata.Find("status")->AsInt64(), 200);
  EXPECT_EQ(e.Metadata.GetString("format"), "csv");  // what was written wins over the query
  EXPECT_EQ(*e.Metadata.Find("row_count")->AsInt64(), 42);
  EXPECT_EQ(e.Metadata.GetString("workspace_id"), "w1");
  EXPECT_EQ(e.Metadata.GetString("search").size(), 8192u);
  EXPECT_EQ(e.Metadata.Find("incomplete"), nullptr);
  // Query keys that are absent are not written as empty values.
  EXPECT_EQ(e.Metadata.Find("gateway_id"), nullptr);
}

TEST(ExportAudit, WhoAndWhenNothingIsRecorded) {
  auto store = std::make_shared<MemoryStore>();
  secevents::Emitter emitter(store);
  identity::AuthContext no_org = User();
  no_org.ActiveOrgID.clear();
  struct Case {
    const char* name;
    Request r;
    size_t recorded;
  } cases[] = {
      {"no auth context", Request{.auth = std::nullopt}, 0},
      {"no organisation", Request{.auth = no_org}, 0},
      {"deploy key", Request{.extra = [](http::ServerRequest& q) {
                               q.values["token_info"] = auth::APITokenInfo{.TokenID = "t", .IsDeployKey = true};
                             }},
       0},
      {"user API token", Request{.extra = [](http::ServerRequest& q) {
                                   q.values["token_info"] = auth::APITokenInfo{.TokenID = "t"};
                                 }},
       1},
      {"organisation from the request", Request{.auth = no_org, .extra = [](http::ServerRequest& q) {
                                                  q.values[authz::kOrgKey] = identity::Organization{"org-9"};
                                                }},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->events.clear();
    http::ResponseWriter w;
    Route(&emitter, c.r, Written(200, 1), w);
    EXPECT_EQ(store->events.size(), c.recorded);
  }
  // Events are cleared per case, so this is the last case's event. Its organisation comes from the
  // request, not the AuthContext.
  EXPECT_EQ(store->events[0].OrganizationID, "org-9");

  // No emitter at all: the export is untouched.
  http::ResponseWriter w;
  // With no emitter the middleware only runs the handler, and the response keeps its status.
  Route(nullptr, Request{}, Written(200, 1), w);
  EXPECT_EQ(w.Status(), 200);
}

TEST(ExportAudit, FailuresSupportSessionsAndTheHandlersResult) {
  auto store = std::make_shared<MemoryStore>();
  secevents::Emitter emitter(store);

  // A handler error keeps its own status and reaches the error handler.
  http::ResponseWriter w;
  // The handler returns an HTTPError without writing anything. The recorded status comes from the
  // error's code, and w's 429 shows the error reached the error handler. The POST makes the mode
  // "selection".
  Route(&emitter, Request{.method = "POST"},
        [](http::ServerRequest&, http::ResponseWriter&) -> base::Status { return http::NewHTTPError(429, "slow down"); },
        w);
  EXPECT_EQ(w.Status(), 429);
  ASSERT_EQ(store->events.size(), 1u);
  EXPECT_EQ(store->events[0].Severity, "warning");
  EXPECT_EQ(store->events[0].Outcome, "failure");
  EXPECT_EQ(store->events[0].Metadata.GetString("mode"), "selection");
  EXPECT_EQ(*store->events[0].Metadata.Find("status")->AsInt64(), 429);

  // A support session is recorded as the system's admin.
  identity::AuthContext support = User();
  support.SupportSession = identity::SupportSessionInfo{.ID = "ss-1", .OrgID = "org-1"};
  http::ResponseWriter w2;
  // The 400 status makes the outcome "failure". The hyphenated route segment becomes "admin_log".
  Route(&emitter, Request{.pattern = "/api/admin-log/export", .auth = support}, Written(400, 0), w2);
  ASSERT_EQ(store->events.size(), 2u);
  EXPECT_EQ(store->events[1].ActorID, "");
  EXPECT_EQ(store->events[1].ActorEmail, "System Admin");
  EXPECT_EQ(store->events[1].Metadata.GetString("support_session_id"), "ss-1");
  EXPECT_EQ(store->events[1].Details, "Exported admin_log data");
  EXPECT_EQ(store->events[1].Outcome, "failure");

  // A store that fails changes nothing for the export.
  store->fail = true;
  http::ResponseWriter w3;
  Route(&emitter, Request{}, Written(200, 3), w3);
  EXPECT_EQ(w3.Status(), 200);
}

TEST(ExportAudit, StreamedExportsAreRecordedWhenSent) {
  auto store = std::make_shared<MemoryStore>();
  secevents::Emitter emitter(store);
  // The body sets incomplete before writing and sets rows to 1 after the first chunk. With
  // stop_early it aborts before the closing bracket, so incomplete stays true.
  auto streamed = [](bool stop_early) {
    return [stop_early](http::ServerRequest& req, http::ResponseWriter& w) {
      auto progress = std::make_shared<exporthttp::StreamProgress>();
      req.values[exporthttp::kStreamProgressKey] = progress;
      req.values["export_format"] = std::string("json");
      w.WriteHeader(200);
      w.Stream([progress, stop_early](http::StreamSink& sink) {
        progress->incomplete = true;
        sink.Write("[{\"id\":1}");
        progress->rows = 1;
        if (stop_early) return sink.Abort();
        sink.Write("]");
        progress->incomplete = false;
      });
      return base::Ok();
    };
  };
  for (bool stop_early : {false, true}) {
    SCOPED_TRACE(stop_early ? "stopped early" : "complete");
    store->events.clear();
    http::ResponseWriter w;
    Route(&emitter, Request{.pattern = "/api/servers/catalog/export"}, streamed(stop_early), w);
    // Route returns before the body runs, so no event can exist yet.
    EXPECT_TRUE(store->events.empty());  // nothing before the body is sent
    ASSERT_TRUE(w.Streaming());
    Sink sink;
    // TakeStream hands back the middleware's wrapper. Calling it runs the body through AbortWatch
    // and then records the event.
    w.TakeStream()(sink);
    EXPECT_EQ(sink.aborted, stop_early);
    ASSERT_EQ(store->events.size(), 1u);
    const auto& e = store->events[0];
    // "servers/catalog" is an alias, so it is recorded as "servers".
    EXPECT_EQ(e.Metadata.GetString("resource"), "servers");
    EXPECT_EQ(*e.Metadata.Find("status")->AsInt64(), 200);
    EXPECT_EQ(*e.Metadata.Find("row_count")->AsInt64(), 1);
    EXPECT_EQ(e.Severity, stop_early ? "warning" : "info");
    EXPECT_EQ(e.Outcome, stop_early ? "failure" : "success");
    EXPECT_EQ(e.Metadata.Find("incomplete") != nullptr, stop_early);
  }
}

// The cases cover the alias, hyphens, a trailing slash, a route without "/export", nothing before
// "/export", a prefix of only slashes, and a repeated "/export".
TEST(ExportResourceFromPath, Words) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/audit/export", "audit"},
      {"/api/admin-log/export", "admin_log"},
      {"/api/servers/catalog/export", "servers"},
      {"/api/catalog-servers/export/", "catalog_servers"},
      {"/api/traces", "unknown"},
      {"/export", "unknown"},
      {"//export", "unknown"},
      {"/api/tools/export/export", "export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(exportResourceFromPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace orvik::api::middleware
