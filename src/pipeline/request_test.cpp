#include "src/pipeline/request.h"

#include <gtest/gtest.h>

#include <charconv>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.h"

namespace orvik::pipeline {
namespace {

TEST(Request, NewRequestIdForm) {
  auto req = NewRequest("tool_call", "github", "tools/call");
  auto parts = base::Split(req->ID, "-");
  ASSERT_EQ(parts.size(), 2u) << req->ID;
  int64_t nanos = 0, small = -1;
  ASSERT_EQ(std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), nanos).ec, std::errc());
  ASSERT_EQ(std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), small).ec, std::errc());
  EXPECT_EQ(std::to_string(nanos), parts[0]);  // no padding
  EXPECT_EQ(std::to_string(small), parts[1]);
  EXPECT_GE(small, 0);
  EXPECT_LE(small, 9999);
  EXPECT_EQ(nanos, base::ToUnixNano(req->Timestamp));
  EXPECT_EQ(req->Type, "tool_call");
  EXPECT_EQ(req->Upstream, "github");
  EXPECT_EQ(req->Method, "tools/call");
  EXPECT_TRUE(req->Metadata.empty());
}

// Calls made at the same moment on several threads read the same clock
// nanosecond; their ids, the keys their traces are stored under, must still
// differ.
TEST(Request, IdsMadeTogetherOnManyThreadsAreDistinct) {
  constexpr int kThreads = 8, kEach = 20'000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(NewRequest("tool_call", "s", "tools/call")->ID);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

TEST(Request, SessionID) {
  struct Case {
    std::string client, user, principal, want;
  };
  for (const Case& c : std::vector<Case>{{"", "", "", "anonymous"},
                                         {"", "", "mcp-client", "mcp-client"},
                                         {"", "u1", "mcp-client", "u1"},
                                         {"cursor", "u1", "mcp-client", "cursor"}}) {
    SCOPED_TRACE(c.want);
    Request r;
    r.ClientID = c.client;
    r.UserID = c.user;
    r.Principal = c.principal;
    EXPECT_EQ(r.SessionID(), c.want);
  }
}

TEST(Request, CaptureOriginalPayloadFirstCaptureWins) {
  Request r;
  r.ToolParams = R"({"q":"secret"})";
  r.RawRequest = R"({"method":"tools/call","params":{"arguments":{"q":"secret"}}})";
  r.ResourceURI = "file:///home/me/secret.txt";
  r.CaptureOriginalPayload();
  r.ToolParams = R"({"q":"[REDACTED]"})";
  r.RawRequest = R"({"method":"tools/call","params":{"arguments":{"q":"[REDACTED]"}}})";
  r.ResourceURI = "file:///[REDACTED]";
  r.PromptParams = R"({"x":1})";
  r.CaptureOriginalPayload();
  r.PromptParams = R"({"x":2})";
  EXPECT_EQ(r.ObservabilityToolParams(), R"({"q":"secret"})");
  EXPECT_EQ(r.ToolParams, R"({"q":"[REDACTED]"})");
  EXPECT_EQ(r.ObservabilityRawRequest(), R"({"method":"tools/call","params":{"arguments":{"q":"secret"}}})");
  EXPECT_EQ(r.ObservabilityResourceURI(), "file:///home/me/secret.txt");
  // PromptParams was empty at the first capture, so the second one took it.
  EXPECT_EQ(r.ObservabilityPromptParams(), R"({"x":1})");

  Request plain;
  plain.ToolParams = "{}";
  EXPECT_EQ(plain.ObservabilityToolParams(), "{}");
}

TEST(Response, OutcomeSetters) {
  auto req = NewRequest("tool_call", "github", "tools/call");
  req->TraceID = std::string(32, 'a');
  req->SpanID = std::string(16, 'b');
  auto resp = NewResponse(*req);
  EXPECT_EQ(resp->RequestID, req->ID);
  EXPECT_EQ(resp->TraceID, req->TraceID);
  EXPECT_EQ(resp->SpanID, req->SpanID);
  EXPECT_FALSE(resp->Success);
  EXPECT_TRUE(resp->Metadata.empty());
  EXPECT_FALSE(resp->IsTransportError());

  resp->SetSuccess(R"({"ok":true})");
  EXPECT_TRUE(resp->Success);
  EXPECT_GE(resp->Duration.count(), 0);

  resp->SetMCPError(R"({"isError":true})", base::New("tool failed"));
  EXPECT_FALSE(resp->Success);
  EXPECT_FALSE(resp->IsTransportError());

  auto transport = NewResponse(*req);
  transport->SetError(base::New("connection refused"));
  EXPECT_TRUE(transport->IsTransportError());

  resp->CaptureOriginalPayload();
  resp->RawResponse = "{}";
  resp->CaptureOriginalPayload();
  EXPECT_EQ(resp->ObservabilityRawResponse(), R"({"isError":true})");
}

TEST(Response, IsClientClosingError) {
  EXPECT_FALSE(IsClientClosingError(std::optional<base::Error>()));
  EXPECT_TRUE(IsClientClosingError(base::New("client is closing")));
  EXPECT_TRUE(IsClientClosingError(base::Wrap(base::New("x: client is closing: y"), "call failed")));
  EXPECT_FALSE(IsClientClosingError(base::New("client closed")));
}

TEST(ClientInfo, String) {
  EXPECT_EQ((ClientInfo{"", "1.0"}).String(), "");
  EXPECT_EQ((ClientInfo{"cursor", ""}).String(), "cursor");
  EXPECT_EQ((ClientInfo{"cursor", "1.2"}).String(), "cursor/1.2");
}

TEST(ContextKeys, RoundTripAndForeignValues) {
  base::Context bg = base::Context::Background();
  EXPECT_EQ(RequestFromContext(bg), nullptr);
  EXPECT_FALSE(ClientInfoFromContext(bg));
  EXPECT_FALSE(RequestMetaFromContext(bg));
  EXPECT_FALSE(TenantFromContext(bg));
  EXPECT_FALSE(PrincipalFromContext(bg));

  auto req = NewRequest("tool_call", "github", "tools/call");
  base::Context ctx = ContextWithRequest(bg, req);
  ctx = ContextWithClientInfo(ctx, ClientInfo{"cursor", "1"});
  ctx = ContextWithRequestMeta(ctx, json::Object{{"model", "gpt"}});
  ctx = ContextWithTenant(ctx, TenantContext{"o", "w", "g", "p", "u"});
  ctx = ContextWithPrincipal(ctx, PrincipalContext{"admin"});
  EXPECT_EQ(RequestFromContext(ctx), req.get());
  EXPECT_EQ(ClientInfoFromContext(ctx)->Name, "cursor");
  EXPECT_EQ(RequestMetaFromContext(ctx)->Find("model")->AsString(), "gpt");
  EXPECT_EQ(TenantFromContext(ctx)->WorkspaceID, "w");
  EXPECT_EQ(PrincipalFromContext(ctx)->Role, "admin");

  // A value of another type under the same key reads as absent.
  base::Context foreign = base::WithValue(bg, "pipeline.client_info", std::string("cursor"));
  foreign = base::WithValue(foreign, "pipeline.request", 42);
  EXPECT_FALSE(ClientInfoFromContext(foreign));
  EXPECT_EQ(RequestFromContext(foreign), nullptr);
}

}  // namespace
}  // namespace orvik::pipeline
