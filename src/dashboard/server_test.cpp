// The server's routes, middleware, event stream and lifecycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "src/dashboard/dashboard_test_util.h"

namespace orvik::dashboard {
namespace {

using namespace std::chrono_literals;
using testing::Running;

// Each case checks status, the body when given, Cache-Control and a Content-Type prefix, and that
// no CORS header is sent. "/api/traces/" and "/traffic/" show the trailing slash trimmed,
// "/connectors/a/b" hits a wildcard page path, and "/traffic/x" has no page route and answers 404.
TEST(DashboardServer, PlainEndpointsPagesAndHeaders) {
  Running s;
  auto c = s.Client();
  struct Case {
    const char* path;
    int status;
    const char* body;          // exact body, or nullptr
    const char* cache;         // Cache-Control, "" for none
    const char* content_type;  // prefix
  } cases[] = {
      {"/api/config", 200, "{\"apiBasePath\":\"/api\",\"authEnabled\":false,\"hubMode\":false}\n", "",
       "application/json"},
      {"/api/auth/me", 200, "{\"auth_enabled\":false,\"authenticated\":false}\n", "no-store, no-cache",
       "application/json"},
      {"/api/extensions", 200, "{\"nav\":[]}\n", "no-store, no-cache", "application/json"},
      {"/api/traces/", 200, "{\"count\":0,\"total\":0,\"traces\":null}\n", "no-store, no-cache", "application/json"},
      {"/api/nothing", 404, "{\"message\":\"Not Found\"}\n", "no-store, no-cache", "application/json"},
      {"/traffic/", 200, nullptr, "no-cache", "text/html; charset=utf-8"},
      {"/connectors/a/b", 200, nullptr, "no-cache", "text/html; charset=utf-8"},
      {"/traffic/x", 404, "{\"message\":\"Not Found\"}\n", "", "application/json"},
      {"/favicon.png", 200, nullptr, "", "image/png"},
      {"/assets/app.js", 200, nullptr, "", "text/javascript"},
      {"/assets/missing.js", 404, "404 page not found\n", "", "text/plain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.body) {
      EXPECT_EQ(res->body, tc.body);
    }
    // An empty expected value means the header is absent: /api/config sits outside the /api group
    // and gets no no-cache header.
    EXPECT_EQ(res->get_header_value("Cache-Control"), tc.cache);
    EXPECT_THAT(res->get_header_value("Content-Type"), ::testing::StartsWith(tc.content_type));
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  auto res = c.Get("/");
  EXPECT_THAT(res->body, ::testing::HasSubstr("<title>Orvik Dashboard</title>"));

  // The timestamp must parse as RFC 3339 and be 20 characters, the length of a whole-second time
  // ending in Z.
  auto health = s.GetJSON("/health");
  EXPECT_EQ(health.GetString("status"), "healthy");
  EXPECT_TRUE(base::ParseRFC3339(health.GetString("timestamp")));
  EXPECT_EQ(health.GetString("timestamp").size(), 20u);

  // "?pretty" turns on indented output.
  res = c.Get("/api/config?pretty");
  EXPECT_EQ(res->body, "{\n  \"apiBasePath\": \"/api\",\n  \"authEnabled\": false,\n  \"hubMode\": false\n}\n");
  // A method with no route on a known path answers 405 in the same JSON error form.
  res = c.Post("/api/config", "", "text/plain");
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->body, "{\"message\":\"Method Not Allowed\"}\n");
}

// One request keeps the caller's ID and the other gets a generated one; each yields exactly one
// access line.
TEST(DashboardServer, RequestIDsAndOneAccessLinePerRequest) {
  Running s;
  auto c = s.Client();
  auto res = c.Get("/api/config", {{"X-Request-Id", "abc"}, {"X-Forwarded-For", "203.0.113.9, 10.0.0.1"},
                                    {"User-Agent", "probe/1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Request-Id"), "abc");
  res = c.Get("/missing");
  ASSERT_TRUE(res);
  std::string id = res->get_header_value("X-Request-Id");
  // A generated ID is 32 letters and digits, one per random byte.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);

  auto lines = s.Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::Parse(lines[0]);
  ASSERT_TRUE(first);
  // The key order follows the Set calls in accessLogMiddleware.
  EXPECT_THAT(first->AsObject().Keys(),
              ::testing::ElementsAre("time", "id", "remote_ip", "peer_ip", "host", "method", "uri", "user_agent",
                                     "status", "error", "latency", "latency_human", "bytes_in", "bytes_out"));
  EXPECT_EQ(first->GetString("id"), "abc");
  // remote_ip is the first X-Forwarded-For entry, while peer_ip is the loopback connection the
  // client actually used.
  EXPECT_EQ(first->GetString("remote_ip"), "203.0.113.9");
  EXPECT_EQ(first->GetString("peer_ip"), "127.0.0.1");
  EXPECT_EQ(first->GetString("uri"), "/api/config");
  EXPECT_EQ(first->GetString("user_agent"), "probe/1");
  EXPECT_EQ(first->GetInt("status"), 200);
  EXPECT_EQ(first->GetString("error"), "");
  // A GET without a body logs bytes_in as -1.
  EXPECT_EQ(first->GetInt("bytes_in"), -1);
  EXPECT_GT(first->GetInt("bytes_out").value_or(0), 0);
  auto second = json::Parse(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetInt("status"), 404);
  // The 404's message is logged, and the line carries the ID that the response was given.
  EXPECT_EQ(second->GetString("error"), "Not Found");
  EXPECT_EQ(second->GetString("id"), id);
}

// A page on another site whose name resolves to this machine must not read
// the API: only the served names pass, with the served port.
TEST(DashboardServer, AnswersOnlyRequestsForTheServedHost) {
  Running s;
  auto c = s.Client();
  // Most cases reuse the bound port, so only the name, a missing or wrong port, or the Origin
  // makes them fail.
  const std::string port = std::to_string(s.port());
  struct Case {
    std::string host;
    std::string origin;  // "" for none
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "", 200},
      {"LOCALHOST:" + port, "http://localhost:" + port, 200},
      {"[::1]:" + port, "", 200},
      {"evil.example:" + port, "", 403},
      {"localhost:1", "", 403},
      {"localhost", "", 403},
      {"localhost:" + port, "http://evil.example:" + port, 403},
      {"localhost:" + port, "null", 403},
      {"localhost:" + port, "https://localhost:" + port, 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + " " + tc.origin);
    httplib::Headers h{{"Host", tc.host}};
    if (!tc.origin.empty()) h.emplace("Origin", tc.origin);
    auto res = c.Get("/api/stats", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(res->body, "{\"message\":\"Forbidden\"}\n");
    }
  }
}

TEST(DashboardServer, ServesOnlyLoopbackNamesTheAddressesThatStayLocal) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {":8080", true},         {"localhost:9090", true}, {"127.0.0.1:1", true}, {"127.8.0.2:1", true},
      {"[::1]:8080", true},    {"0.0.0.0:8080", false},  {"[::]:80", false},    {"192.168.1.4:8080", false},
      {"myhost:8080", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    EXPECT_EQ(ServesOnlyLoopback(tc.address), tc.local);
  }
}

TEST(DashboardServer, EventStreamConnectsAndEndsOnStop) {
  Running s;
  std::promise<std::string> first;
  // The stream is read on another thread; the promise is fulfilled once the first event's closing
  // blank line arrives.
  auto reader = std::async(std::launch::async, [&] {
    auto c = s.Client();
    std::string got;
    bool sent = false;
    auto res = c.Get("/api/stream", [&](const httplib::Response& r) {
      EXPECT_EQ(r.get_header_value("Content-Type"), "text/event-stream");
      EXPECT_EQ(r.get_header_value("Cache-Control"), "no-cache");
      return true;
    }, [&](const char* d, size_t n) {
      got.append(d, n);
      if (!sent && got.find("\n\n") != std::string::npos) {
        sent = true;
        first.set_value(got);
      }
      return true;
    });
    return res ? res->status : -1;
  });
  auto f = first.get_future();
  // The connected event is the first thing sent.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "event: connected\ndata: {\"status\":\"connected\"}\n\n");

  // A second Start while serving is refused.
  auto again = s.server().Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already started");

  // Stop does not wait for the open stream.
  ASSERT_TRUE(s.server().Stop(base::Context::Background()));
  // Serve then returns kErrServerClosed, and the client sees its open stream end with status 200.
  ASSERT_EQ(s.done().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(s.done().get().error(), http::kErrServerClosed));
  EXPECT_EQ(reader.get(), 200);
}

TEST(DashboardServer, PanicsAreAnswered500AndServingGoesOn) {
  Config cfg;
  // The provider throws; the access log records it and recoverMiddleware answers 500.
  cfg.Extensions = [](const http::ServerRequest&) -> base::Result<Extensions> {
    throw std::runtime_error("extension provider broke");
  };
  Running s(cfg);
  auto c = s.Client();
  auto res = c.Get("/api/extensions");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"message\":\"Internal Server Error\"}\n");
  // The /api group set the no-cache header before the handler threw, so it stays on the 500.
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache");
  // The next request is served normally after the exception.
  res = c.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The first access line belongs to the failed request, with the exception text as its error.
  auto line = json::Parse(s.Lines().front());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->GetInt("status"), 500);
  EXPECT_EQ(line->GetString("error"), "extension provider broke");
}

TEST(DashboardServer, ListenFailureIsReturnedAtOnce) {
  Running a;
  Config cfg;
  // Uses the address a running server already holds, so Listen fails.
  cfg.Address = "127.0.0.1:" + std::to_string(a.port());
  auto srv = Server::New(a.store(), cfg);
  ASSERT_TRUE(srv);
  // Start returns the listen error instead of blocking in Serve.
  auto st = (*srv)->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("address already in use"));
  // Never started: Stop does nothing.
  EXPECT_TRUE((*srv)->Stop(base::Context::Background()));
}

}  // namespace
}  // namespace orvik::dashboard
