/*
 * Tests for the OAuth probe, run against a FakeAuthServer. Each test starts its own server and
 * checks the requests that server recorded at "/mcp". The tests cover which requests the probe
 * sends in which order, the answer it hands back, the headers the probe sets or keeps, and how a
 * session it opened is ended. They also cover reading the negotiated protocol version, the two
 * error prefixes, and which WWW-Authenticate values count as a Bearer challenge.
 */
#include "src/auth/upstreamoauth/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/auth/upstreamoauth/testing/fake_auth_server.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;

// Lists the methods of the requests the fake server saw at "/mcp", in the order it recorded them,
// so a whole sequence can be compared with one EXPECT_EQ.
std::vector<std::string> Methods(FakeAuthServer& as) {
  std::vector<std::string> out;
  for (const auto& s : as.Requests("/mcp")) out.push_back(s.method);
  return out;
}

// Each case sets up the server, then gives the methods the probe must send and the status of the
// answer it returns. For example, in "GET 405, POST 401" the GET answer has no challenge and is
// below 500, so a POST follows and its 401 is the answer returned.
TEST(Probe, Sequences) {
  auto bg = base::Context::Background();
  struct Case {
    const char* name;
    std::function<void(FakeAuthServer&)> setup;
    std::vector<std::string> want_methods;
    int want_status;
  };
  std::vector<Case> cases = {
      {"GET with a Bearer challenge: no POST", [](FakeAuthServer&) {}, {"GET"}, 401},
      {"GET 405, POST 401", [](FakeAuthServer& as) { as.get_405 = true; }, {"GET", "POST"}, 401},
      {"GET 503: no POST", [](FakeAuthServer& as) { as.Set("/mcp", 503, "busy", "text/plain"); }, {"GET"}, 503},
      {"GET 429: no POST", [](FakeAuthServer& as) { as.Set("/mcp", 429, "slow", "text/plain"); }, {"GET"}, 429},
      {"401 without challenge: POST", [](FakeAuthServer& as) { as.challenge = false; }, {"GET", "POST"}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the requests recorded by one case do not leak into the next.
    FakeAuthServer as;
    c.setup(as);
    auto p = probeForBearerChallenge(bg, as.URL("/mcp"), {}, nullptr);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->response->status, c.want_status);
    EXPECT_EQ(Methods(as), c.want_methods);
    // The request in the result is the last one sent, so it must match the last method expected.
    EXPECT_EQ(p->request.method, c.want_methods.back());
  }
}

TEST(Probe, OpenedSessionIsEndedWithItsVersion) {
  FakeAuthServer as;
  auto p = as.IssueTokens();
  // A valid token makes the server answer 200 and open session "sess-1". The lower-case
  // content-type header shows that the POST replaces a configured Content-Type, while the GET and
  // the DELETE keep it.
  HeaderMap headers{{"authorization", "Bearer " + p.access}, {"content-type", "text/plain"}};
  auto probe = probeForBearerChallenge(base::Context::Background(), as.URL("/mcp"), headers, nullptr);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->response->status, 200);
  auto seen = as.Requests("/mcp");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].content_type, "text/plain");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, kProbeInitializeBody);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].mcp_session, "sess-1");
  EXPECT_EQ(seen[2].mcp_version, "2025-06-18");
  EXPECT_EQ(seen[2].content_type, "text/plain");
}

// Covers spaces around the colon, a server-sent-event data line, a result with no version and an
// empty body; the last two must fall back to the default version.
TEST(Probe, NegotiatedVersion) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"result":{"protocolVersion" : "2025-03-26"}})", "2025-03-26"},
      {"event: message\ndata: {\"result\":{\"protocolVersion\":\"2024-11-05\"}}\n\n", "2024-11-05"},
      {R"({"result":{}})", "2025-06-18"},
      {"", "2025-06-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The response is built by hand with only a body, so the version reader is tested without a
    // server.
    http::Response r;
    r.body = http::StringBody(c.body);
    EXPECT_EQ(negotiatedProbeProtocolVersion(base::Context::Background(), r), c.want);
  }
}

// Port 1 on loopback refuses the connection, so the failure comes from sending. The ftp URL fails
// earlier, while the request is being built, which gives the other error prefix.
TEST(Probe, Errors) {
  auto p = probeForBearerChallenge(base::Context::Background(), "http://127.0.0.1:1/mcp", {}, nullptr);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), ::testing::StartsWith("probe server for OAuth: "));
  EXPECT_THAT(p.error().message(), ::testing::HasSubstr("connection refused"));
  auto bad = probeForBearerChallenge(base::Context::Background(), "ftp://h/x", {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("create OAuth probe request: "));
}

// "Bearerish" fails because the scheme must end there. A quoted realm value of bearer fails
// because it is neither at the start nor after a comma. A leading space, upper case and an
// unterminated quote still match.
TEST(Probe, RawBearerPattern) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"Bearer", true}, {"bearer realm=x", true}, {"Basic a, Bearer", true}, {" BEARER,", true},
               {"Bearerish", false}, {"Basic realm=\"bearer\"", false}, {"Bearer realm=\"unterminated", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    http::Response r;
    r.body = http::StringBody("");
    r.header.Add("WWW-Authenticate", c.value);
    EXPECT_EQ(respAdvertisesBearerChallenge(&r), c.want);
  }
}

}  // namespace
}  // namespace orvik::upstreamoauth
