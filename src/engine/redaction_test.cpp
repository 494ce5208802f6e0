#include "src/engine/redaction.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/mcp/protocol.h"
#include "src/engine/engine_test_util.h"

namespace orvik::engine {
namespace {

base::Context Bg() { return base::Context::Background(); }

DecisionPtr WithValues(std::vector<std::string> values) {
  auto d = std::make_shared<Decision>();
  d->Action = "redact";
  for (auto& v : values) d->Matches.push_back({"content", "request", std::move(v), "email_address"});
  return d;
}

TEST(Replacer, LeftToRightFirstListedWins) {
  struct Case {
    std::vector<std::string> values;
    std::string in, out;
  };
  const Case cases[] = {
      {{"abc"}, "xabcxabc", "x[REDACTED]x[REDACTED]"},
      {{"ab", "abcd"}, "abcd", "[REDACTED]cd"},
      {{"abcd", "ab"}, "abcd", "[REDACTED]"},
      {{"aa"}, "aaa", "[REDACTED]a"},
      {{"", "b"}, "abc", "a[REDACTED]c"},
      {{"[REDACTED]"}, "[REDACTED]", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Replacer(c.values).Apply(c.in), c.out);
  }
}

TEST(RedactJSON, Rewrites) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  Replacer r({"secret"});
  const Case cases[] = {
      {"members sorted, numbers exact", R"({"b":"secret","a":12345678901234567890,"c":1.50})",
       R"({"a":12345678901234567890,"b":"[REDACTED]","c":1.50})"},
      {"member names stay", R"({"secret":"x"})", R"({"secret":"x"})"},
      {"inside a longer string", R"(["my secret word"])", R"(["my [REDACTED] word"])"},
      {"html escaped everywhere", R"({"x":"<b>&","y":"secret"})", R"({"x":"\u003cb\u003e\u0026","y":"[REDACTED]"})"},
      {"not JSON: plain text", "secret=1 secret", "[REDACTED]=1 [REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactJSON(c.in, r), c.out);
  }
  EXPECT_EQ(redactJSON(R"({"b":1,"a":2})", Replacer({})), R"({"b":1,"a":2})");
}

TEST(ApplyRedaction, RequestFields) {
  auto req = testing::ToolCall("mail", "send", R"({"to": "a@b.io", "n": 9007199254740993})");
  req->ResourceURI = "mail://a@b.io/inbox";
  req->PromptParams = R"({"who":"a@b.io"})";
  applyRedaction(*req, {WithValues({"a@b.io"})});
  EXPECT_EQ(req->ToolParams, R"({"n":9007199254740993,"to":"[REDACTED]"})");
  EXPECT_EQ(req->PromptParams, R"({"who":"[REDACTED]"})");
  EXPECT_EQ(req->ResourceURI, "mail://[REDACTED]/inbox");
  EXPECT_EQ(req->RawRequest.find("a@b.io"), std::string::npos);
  // The copies traces and logs read keep the agent's order but not the value.
  EXPECT_EQ(req->ObservabilityToolParams(), R"({"to":"[REDACTED]","n":9007199254740993})");
  EXPECT_EQ(req->ObservabilityRawRequest().find("a@b.io"), std::string::npos);
  EXPECT_EQ(req->ObservabilityResourceURI(), "mail://[REDACTED]/inbox");
}

TEST(ApplyRedaction, NothingToRedactLeavesTheRequestAsSent) {
  auto req = testing::ToolCall("mail", "send", R"({"b": 1, "a": 2})");
  auto d = std::make_shared<Decision>();
  d->Matches.push_back({"rate_limit", "", "", "rate_limit"});
  applyRedaction(*req, {d, nullptr});
  EXPECT_EQ(req->ToolParams, R"({"b": 1, "a": 2})");
}

TEST(ApplyResponseRedaction, TypedResults) {
  auto decisions = std::vector<DecisionPtr>{WithValues({"4111111111111111"})};
  {
    SCOPED_TRACE("tool result, overwritten in place");
    auto typed = std::make_shared<mcp::CallToolResult>();
    typed->content.push_back(mcp::Content::Text("card 4111111111111111"));
    typed->structured_content = json::Object{{"card", "4111111111111111"}, {"amount", json::Value::NumberFromText("10.00")}};
    auto holder = typed;  // the aggregator keeps the same object
    pipeline::Response resp;
    resp.RawResponse = json::Write(mcp::Encode(*typed));
    resp.ToolResult = typed;
    ASSERT_TRUE(applyResponseRedaction(Bg(), resp, decisions));
    EXPECT_EQ(holder->content[0].text(), "card [REDACTED]");
    EXPECT_EQ(json::Write(*holder->structured_content), R"({"amount":10.00,"card":"[REDACTED]"})");
  }
  {
    SCOPED_TRACE("resource result");
    auto typed = std::make_shared<mcp::ReadResourceResult>();
    typed->contents.push_back(mcp::ResourceContents::Text("file:///x", "text/plain", "4111111111111111"));
    pipeline::Response resp;
    resp.RawResponse = json::Write(mcp::Encode(*typed));
    resp.ResourceResult = typed;
    ASSERT_TRUE(applyResponseRedaction(Bg(), resp, decisions));
    EXPECT_EQ(typed->contents[0].text(), "[REDACTED]");
  }
  {
    SCOPED_TRACE("prompt result");
    auto typed = std::make_shared<mcp::GetPromptResult>();
    typed->messages.push_back({"user", mcp::Content::Text("pay with 4111111111111111")});
    pipeline::Response resp;
    resp.RawResponse = json::Write(mcp::Encode(*typed));
    resp.PromptResult = typed;
    ASSERT_TRUE(applyResponseRedaction(Bg(), resp, decisions));
    EXPECT_EQ(typed->messages[0].content.text(), "pay with [REDACTED]");
  }
}

TEST(ApplyResponseRedaction, FailuresClearTheTypedResult) {
  auto decisions = std::vector<DecisionPtr>{WithValues({"secret"})};
  {
    SCOPED_TRACE("raw result not JSON");
    pipeline::Response resp;
    resp.RawResponse = "secret!";
    resp.ToolResult = std::make_shared<mcp::CallToolResult>();
    auto st = applyResponseRedaction(Bg(), resp, decisions);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("response redaction: CallToolResult unmarshal: ", 0), 0u);
    EXPECT_FALSE(resp.ToolResult.has_value());
    EXPECT_EQ(resp.RawResponse, "[REDACTED]!");
  }
  {
    SCOPED_TRACE("typed result held in a form it cannot rewrite");
    pipeline::Response resp;
    resp.RawResponse = R"({"content":[{"type":"text","text":"secret"}]})";
    resp.ToolResult = std::string("opaque");
    EXPECT_FALSE(applyResponseRedaction(Bg(), resp, decisions));
    EXPECT_FALSE(resp.ToolResult.has_value());
  }
  {
    SCOPED_TRACE("empty raw result");
    pipeline::Response resp;
    resp.ToolResult = std::make_shared<mcp::CallToolResult>();
    EXPECT_TRUE(applyResponseRedaction(Bg(), resp, decisions));
    EXPECT_TRUE(resp.ToolResult.has_value());
  }
}

}  // namespace
}  // namespace orvik::engine
