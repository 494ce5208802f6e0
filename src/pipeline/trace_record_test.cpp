#include <gtest/gtest.h>

#include <cmath>

#include "src/pipeline/internal/model_meta.h"
#include "src/pipeline/request.h"

namespace orvik::pipeline {
namespace {

std::string Req(const std::string& meta) {
  return R"({"method":"tools/call","params":{"name":"search","arguments":{"q":1},"_meta":)" + meta + "}}";
}
std::string Resp(const std::string& meta) { return R"({"content":[{"type":"text","text":"hi"}],"_meta":)" + meta + "}"; }

TEST(ModelAttribution, Choice) {
  struct Case {
    std::string label;
    std::string request, response;
    std::string model;
    int64_t in, out, total;
  };
  const std::string usage_req = R"({"input_tokens":5,"output_tokens":7})";
  const std::vector<Case> cases = {
      {"response names the model without usage; request names the same with usage",
       Req(R"({"model":"claude-3","usage":)" + usage_req + "}"), Resp(R"({"orvik.model":"claude-3"})"), "claude-3", 5, 7, 12},
      {"request names a different model: response model, no counts",
       Req(R"({"model":"gpt-4","usage":)" + usage_req + "}"), Resp(R"({"orvik.model":"claude-3"})"), "claude-3", 0, 0, 0},
      {"response usage wins whatever the request says",
       Req(R"({"model":"claude-3","usage":)" + usage_req + "}"),
       Resp(R"({"model":"claude-3","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":9}})"), "claude-3", 1, 2, 9},
      {"only the request names a model", Req(R"({"model":"m1","orvik.usage":{"input_tokens":3}})"), R"({"content":[]})",
       "m1", 3, 0, 3},
      {"neither names one: the response usage is taken", Req(R"({"usage":{"input_tokens":3}})"),
       Resp(R"({"usage":{"output_tokens":4}})"), "", 0, 4, 4},
      {"neither names one and the response has no usage: the request's",
       Req(R"({"usage":{"input_tokens":3}})"), Resp(R"({})"), "", 3, 0, 3},
      {"orvik.model wins over model", "", Resp(R"({"orvik.model":"a","model":"b"})"), "a", 0, 0, 0},
      {"an empty orvik.model gives way to model", "", Resp(R"({"orvik.model":"","model":"b"})"), "b", 0, 0, 0},
      {"orvik.usage wins over usage", "",
       Resp(R"({"model":"m","usage":{"input_tokens":1},"orvik.usage":{"input_tokens":2}})"), "m", 2, 0, 2},
      {"totals that would overflow the limit become 0", "",
       Resp(R"({"model":"m","usage":{"input_tokens":600000000,"output_tokens":600000000}})"), "m", 600000000,
       600000000, 0},
      {"counts out of range become 0", "",
       Resp(R"({"model":"m","usage":{"input_tokens":2000000000,"output_tokens":-3,"total_tokens":4}})"), "m", 0, 0, 4},
      {"a model with a blank inside is no model", "", Resp(R"({"model":"my model"})"), "", 0, 0, 0},
      {"a model with a non-ASCII letter is no model", "", Resp(R"({"model":"modèle"})"), "", 0, 0, 0},
      {"a model of 257 bytes is no model", "", Resp(R"({"model":")" + std::string(257, 'a') + R"("})"), "", 0, 0, 0},
      {"blanks around a model are trimmed", "", Resp(R"({"model":"  m1  "})"), "m1", 0, 0, 0},
      {"a model that is a number voids the whole meta, usage included",
       Req(R"({"model":"m2","usage":{"input_tokens":8}})"), Resp(R"({"model":7,"usage":{"input_tokens":1}})"), "m2", 8,
       0, 8},
      {"a fractional count voids the meta", "", Resp(R"({"model":"m","usage":{"input_tokens":1.5}})"), "", 0, 0, 0},
      {"an exponent count voids the meta", "", Resp(R"({"model":"m","usage":{"input_tokens":1e3}})"), "", 0, 0, 0},
      {"a count beyond 64 bits voids the meta", "",
       Resp(R"({"model":"m","usage":{"input_tokens":99999999999999999999}})"), "", 0, 0, 0},
      {"params that is not an object voids the request meta",
       R"({"method":"tools/call","params":"x","_meta":{"model":"m"}})", "", "", 0, 0, 0},
      {"a request that is not JSON", R"({"params":{"_meta":{"model":"m"}})", "", "", 0, 0, 0},
      {"trailing garbage after the document", Req(R"({"model":"m"})") + "x", "", "", 0, 0, 0},
      {"a syntax error in an unrelated member voids the meta", "",
       R"({"_meta":{"model":"m"},"content":[1,2,}]})", "", 0, 0, 0},
      {"null meta and null fields are no values", Req(R"({"model":null,"usage":null})"), Resp("null"), "", 0, 0, 0},
      {"keys are matched exactly", "", Resp(R"({"Model":"m"})"), "", 0, 0, 0},
      {"escaped keys are decoded before matching", "", R"({"\u005fmeta":{"mod\u0065l":"m\u002d1"}})", "m-1", 0, 0, 0},
      {"the response's _meta is top level only", "", R"({"content":[{"_meta":{"model":"m"}}]})", "", 0, 0, 0},
      {"a response that is an array gives no meta", "", R"([{"_meta":{"model":"m"}}])", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = internal::AttributeModel(c.request, c.response);
    EXPECT_EQ(m.model, c.model);
    EXPECT_EQ(m.input_tokens, c.in);
    EXPECT_EQ(m.output_tokens, c.out);
    EXPECT_EQ(m.total_tokens, c.total);
  }
}

TEST(ToTraceRecord, FieldsAndStatus) {
  struct Case {
    std::string label;
    std::string type;
    std::optional<std::string> error;
    std::string want_name, want_status;
  };
  const std::vector<Case> cases = {
      {"tool call", "tool_call", std::nullopt, "search", "success"},
      {"prompt", "prompt_get", std::nullopt, "greet", "success"},
      {"resource with a redacted URI", "resource_read", std::nullopt, "file:///secret", "success"},
      {"unknown type uses the method", "other", std::nullopt, "tools/call", "success"},
      {"client closing", "tool_call", "transport: client is closing", "search", "canceled"},
      {"other failure", "tool_call", "boom", "search", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto req = NewRequest(c.type, "github", "tools/call");
    req->TraceID = std::string(32, '1');
    req->SpanID = std::string(16, '2');
    req->ToolName = "search";
    req->PromptName = "greet";
    req->ResourceURI = "file:///secret";
    req->RawRequest = R"({"method":"tools/call","params":{"q":"secret"}})";
    req->WorkspaceID = "ws";
    req->GatewayID = "gw";
    req->CaptureOriginalPayload();
    req->ResourceURI = "file:///[REDACTED]";
    req->RawRequest = R"({"method":"tools/call","params":{"q":"[REDACTED]"}})";
    auto resp = NewResponse(*req);
    if (c.error) {
      resp->SetMCPError(R"({"isError":true})", base::New(*c.error));
    } else {
      resp->SetSuccess(R"({"content":[]})");
    }
    resp->Duration = std::chrono::nanoseconds(1234);
    auto r = resp->ToTraceRecord(*req);
    EXPECT_EQ(r.ID, req->ID);
    EXPECT_EQ(r.TraceID, req->TraceID);
    EXPECT_EQ(r.SpanID, req->SpanID);
    EXPECT_EQ(r.ParentSpanID, "");
    EXPECT_EQ(r.Operation, c.type);
    EXPECT_EQ(r.Upstream, "github");
    EXPECT_EQ(r.WorkspaceID, "ws");
    EXPECT_EQ(r.GatewayID, "gw");
    EXPECT_EQ(r.Name, c.want_name);
    EXPECT_EQ(r.Status, c.want_status);
    EXPECT_EQ(r.Error, c.error.value_or(""));
    EXPECT_EQ(r.Request, R"({"method":"tools/call","params":{"q":"secret"}})");
    EXPECT_EQ(r.Duration.count(), 1234);
    EXPECT_EQ(r.Timestamp, req->Timestamp);
  }
}

TEST(ToTraceRecord, Metadata) {
  auto req = NewRequest("tool_call", "github", "tools/call");
  req->Metadata["text"] = std::string("plain");
  req->Metadata["bytes"] = Bytes{"raw"};
  req->Metadata["json"] = json::Value(json::Array{"a", 1});
  req->Metadata["list"] = std::vector<std::string>{"x", "y"};
  req->Metadata["flag"] = true;
  req->Metadata["count"] = 3;
  req->Metadata["null"] = std::any();
  req->Metadata["nan"] = std::nan("");
  struct Opaque {};
  req->Metadata["opaque"] = Opaque{};
  req->Metadata["time"] = base::FromUnix(1700000000, 120000000);
  req->Metadata["user.id"] = std::string("from-interceptor");
  req->Metadata["client.id"] = std::string("kept");
  req->UserID = "u-1";
  req->ClientType = "cursor";
  req->ServerPID = 0;
  req->ServerTransport = "stdio";
  auto resp = NewResponse(*req);
  resp->SetSuccess("{}");
  auto r = resp->ToTraceRecord(*req);
  EXPECT_EQ(r.Metadata["text"], "plain");
  EXPECT_EQ(r.Metadata["bytes"], "raw");
  EXPECT_EQ(r.Metadata["json"], R"(["a",1])");
  EXPECT_EQ(r.Metadata["list"], R"(["x","y"])");
  EXPECT_EQ(r.Metadata["flag"], "true");
  EXPECT_EQ(r.Metadata["count"], "3");
  EXPECT_EQ(r.Metadata["null"], "null");
  EXPECT_EQ(r.Metadata.count("nan"), 0u);
  EXPECT_EQ(r.Metadata.count("opaque"), 0u);
  EXPECT_EQ(r.Metadata["time"], "\"" + base::FormatRFC3339NanoLocal(base::FromUnix(1700000000, 120000000)) + "\"");
  EXPECT_EQ(r.Metadata["user.id"], "u-1");
  EXPECT_EQ(r.Metadata["client.id"], "kept");  // ClientID is empty, so the entry stays
  EXPECT_EQ(r.Metadata["client.type"], "cursor");
  EXPECT_EQ(r.Metadata["server.transport"], "stdio");
  EXPECT_EQ(r.Metadata.count("server.pid"), 0u);

  req->ServerPID = 4242;
  EXPECT_EQ(resp->ToTraceRecord(*req).Metadata["server.pid"], "4242");

  // Keys in a connector URL never reach the store.
  req->ServerURL = "https://user:pw@mcp.example.com/v1?api_key=sk-live-123&region=eu";
  const auto url = resp->ToTraceRecord(*req).Metadata["server.url"];
  EXPECT_EQ(url.find("sk-live-123"), std::string::npos) << url;
  EXPECT_EQ(url.find("pw"), std::string::npos) << url;
  EXPECT_NE(url.find("mcp.example.com/v1"), std::string::npos) << url;
}

}  // namespace
}  // namespace orvik::pipeline
