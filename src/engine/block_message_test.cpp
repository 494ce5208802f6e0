#include "src/engine/block_message.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace orvik::engine {
namespace {

GuardrailBlockError Block(Decision d, std::string phase = "request") {
  GuardrailBlockError b;
  b.GuardrailName = d.Name;
  b.GuardrailSlug = d.Slug;
  b.GuardrailType = d.GuardrailType;
  b.Phase = std::move(phase);
  b.Decision = std::make_shared<const Decision>(std::move(d));
  return b;
}

Decision WithMatch(std::string name, Match m, std::string cause = "guardrail_match") {
  Decision d;
  d.Action = "block";
  d.Name = std::move(name);
  d.Slug = "slug";
  d.GuardrailType = "builtin";
  d.Cause = std::move(cause);
  d.Matches.push_back(std::move(m));
  return d;
}

TEST(GuardrailBlockMessage, PayloadPerReason) {
  struct Case {
    const char* name;
    GuardrailBlockError error;
    std::string want;
  };
  Decision cb = WithMatch("Circuit Breaker", {"circuit_breaker", "request", "", "circuit_breaker"});
  cb.RetryAfterSeconds = 30;
  Decision unavailable;
  unavailable.Action = "block";
  unavailable.Name = "Rate Limiting";
  unavailable.Cause = "evaluation_unavailable";
  unavailable.Message = "no evaluator registered for type \"stateful\"";
  Decision partial;
  partial.Action = "block";
  partial.Name = "PII & Personal Data Protection";
  partial.Cause = "request_scan_incomplete";
  Decision resp_partial = partial;
  resp_partial.Cause = "response_scan_incomplete";
  Decision plain;
  plain.Action = "block";
  plain.Name = "Custom";
  plain.Cause = "guardrail_match";

  const Case cases[] = {
      {"path traversal",
       Block(WithMatch("Parameter Validation & Input Sanitization",
                       {"tool_params.path", "request", "../etc/passwd", "path_traversal"})),
       R"({"error":"guardrail_blocked","message":"Parameter Validation & Input Sanitization blocked this request because path matched a path traversal rule.","guardrail":"Parameter Validation & Input Sanitization","phase":"request","reason":{"summary":"path matched a path traversal rule","code":"path_traversal","field":"path","rule":"Path traversal"},"match":{"excerpt":"[REDACTED]"},"retryable":true,"remediation":"Modify the path field and retry."})"},
      {"rate limit",
       Block(WithMatch("Rate Limiting", {"rate_limit", "request", "", "rate_limit"})),
       R"({"error":"guardrail_blocked","message":"Rate Limiting blocked this request because request rate exceeded the configured limit.","guardrail":"Rate Limiting","phase":"request","reason":{"summary":"request rate exceeded the configured limit","code":"rate_limit","field":"request rate","rule":"Rate limit"},"retryable":true,"remediation":"Wait before retrying or reduce the number of requests."})"},
      {"circuit breaker", Block(cb),
       R"({"error":"guardrail_blocked","message":"Circuit Breaker blocked this request because the upstream server is temporarily unavailable.","guardrail":"Circuit Breaker","phase":"request","reason":{"summary":"the upstream server is temporarily unavailable","code":"circuit_breaker","field":"circuit breaker","rule":"Circuit breaker"},"retryable":true,"retry_after_seconds":30,"remediation":"Retry after 30 seconds."})"},
      {"evaluation unavailable", Block(unavailable),
       R"({"error":"guardrail_blocked","message":"Rate Limiting blocked this request because Orvik could not evaluate this guardrail safely.","guardrail":"Rate Limiting","phase":"request","reason":{"summary":"Orvik could not evaluate this guardrail safely","code":"evaluation_unavailable","rule":"Guardrail evaluation unavailable"},"retryable":false,"remediation":"Review the request and try again later."})"},
      {"request scan incomplete", Block(partial),
       R"({"error":"guardrail_blocked","message":"PII & Personal Data Protection blocked this request because Orvik could not fully scan the request.","guardrail":"PII & Personal Data Protection","phase":"request","reason":{"summary":"Orvik could not fully scan the request","code":"request_scan_incomplete","field":"request content","rule":"Request scan limit"},"retryable":true,"remediation":"Reduce the request size or nesting depth and retry."})"},
      {"response scan incomplete", Block(resp_partial, "response"),
       R"({"error":"guardrail_blocked","message":"PII & Personal Data Protection blocked the response because Orvik could not fully scan the response.","guardrail":"PII & Personal Data Protection","phase":"response","reason":{"summary":"Orvik could not fully scan the response","code":"response_scan_incomplete","field":"response content","rule":"Response scan limit"},"retryable":true,"remediation":"Reduce the response size or narrow the request and retry."})"},
      {"response content",
       Block(WithMatch("PII", {"content", "response", "a@b.io", "email_address"}), "response"),
       R"({"error":"guardrail_blocked","message":"PII blocked the response because response content matched an email address detector.","guardrail":"PII","phase":"response","reason":{"summary":"response content matched an email address detector","code":"email_address","field":"response content","rule":"Email address"},"match":{"excerpt":"[REDACTED]"},"retryable":true,"remediation":"Ask for a narrower response or adjust the server output and retry."})"},
      {"plain match, no findings", Block(plain),
       R"({"error":"guardrail_blocked","message":"Custom blocked this request because the configured guardrail matched this request.","guardrail":"Custom","phase":"request","reason":{"summary":"the configured guardrail matched this request","code":"guardrail_match"},"retryable":true,"remediation":"Modify the request and retry."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = guardrailBlockMessage(c.error);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(c.error.UserFacingMessage(), got);
    EXPECT_TRUE(json::Valid(got));
  }
}

TEST(GuardrailBlockMessage, NeverShowsTheMatchedValue) {
  auto b = Block(WithMatch("Credential & Secret Protection",
                           {"tool_params.token", "request", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", "secret_pattern"}));
  std::string got = guardrailBlockMessage(b);
  EXPECT_EQ(got.find("ghp_"), std::string::npos) << got;
  EXPECT_NE(got.find("Credential & Secret Protection"), std::string::npos) << "the & stays unescaped";
}

TEST(GuardrailBlockMessage, PublicFieldsAndRules) {
  struct Case {
    Match m;
    std::string phase;
    std::string field, rule, code, summary;
  };
  const Case cases[] = {
      {{"user_name", "", "x", "blocklist"}, "request", "user name", "Blocklist", "blocklist",
       "user name matched a blocklist rule"},
      {{"my_field", "", "x", "custom_x"}, "request", "my field", "Guardrail rule", "guardrail_rule",
       "my field matched guardrail rule"},
      {{"", "", "x", ""}, "request", "", "Guardrail rule", "guardrail_match", "the request matched guardrail rule"},
      {{"", "", "x", "path_traversal"}, "response", "", "Path traversal", "path_traversal",
       "the request matched a path traversal rule"},
      {{"prompt_params.topic", "", "x", "condition_equals"}, "request", "topic", "Equals condition",
       "condition_equals", "topic matched an equals condition"},
      {{" resource_uri ", "", "x", " credential_file "}, "request", "resource URI", "Credential file access",
       "credential_file", "resource URI matched a credential file rule"},
      {{"upstream", "", "x", "condition_in_list"}, "request", "server", "List condition", "condition_in_list",
       "server matched a list condition"},
      {{"content", "response", "x", "iban"}, "request", "response content", "IBAN", "iban",
       "response content matched an IBAN detector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m.Field + "/" + c.m.Pattern);
    Decision d;
    d.Matches.push_back(c.m);
    auto r = publicReasonForDecision(d, c.phase);
    EXPECT_EQ(r.Field, c.field);
    EXPECT_EQ(r.Rule, c.rule);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Summary, c.summary);
  }
}

TEST(GuardrailBlockMessage, PrimaryMatchPriority) {
  std::vector<Match> three{{"a", "", "1", "configured_pattern"}, {"b", "", "2", "condition_equals"},
                           {"c", "", "3", "path_traversal"}};
  EXPECT_EQ(primaryMatch(three)->Field, "c");
  std::vector<Match> two{{"a", "", "1", "condition_equals"}, {"b", "", "2", "condition_contains"}};
  EXPECT_EQ(primaryMatch(two)->Field, "a");
}

TEST(GuardrailBlockMessage, DisplayNameFallbacks) {
  GuardrailBlockError b;
  EXPECT_EQ(guardrailDisplayName(b), "Orvik guardrail");
  b.GuardrailType = "governance";
  EXPECT_EQ(guardrailDisplayName(b), "Orvik governance rule");
  b.GuardrailSlug = "rate-limiting";
  EXPECT_EQ(guardrailDisplayName(b), "rate-limiting");
  b.GuardrailName = "Rate Limiting";
  EXPECT_EQ(guardrailDisplayName(b), "Rate Limiting");
  EXPECT_EQ(plainGuardrailBlockMessage(b), "Rate Limiting blocked this request.");
}

TEST(GuardrailBlockMessage, NoDecisionAndPhaseFromMatches) {
  GuardrailBlockError b;  // no decision, no names: all defaults
  std::string got = guardrailBlockMessage(b);
  EXPECT_EQ(got,
            R"({"error":"guardrail_blocked","message":"Orvik guardrail blocked this request because the configured guardrail matched this request.","guardrail":"Orvik guardrail","phase":"request","reason":{"summary":"the configured guardrail matched this request"},"retryable":true,"remediation":"Modify the request and retry."})");

  Decision d = WithMatch("N", {"content", "response", "v", "email_address"});
  auto withoutPhase = Block(d, "");
  EXPECT_EQ(buildGuardrailBlockPayload(withoutPhase).Phase, "response");
}

TEST(GuardrailBlockMessage, BlankValueGivesNoMatchMember) {
  auto b = Block(WithMatch("N", {"tool_params.q", "request", "   ", "blocklist"}));
  EXPECT_FALSE(buildGuardrailBlockPayload(b).Match.has_value());
  EXPECT_EQ(guardrailBlockMessage(b).find("\"match\""), std::string::npos);
}

TEST(GuardrailBlockError, IsTheErrorTextAndFoundAgain) {
  Decision d = WithMatch("N", {"rate_limit", "", "", "rate_limit"});
  base::Error err = NewGuardrailBlockError("N", "s", "builtin", "request", std::make_shared<const Decision>(d));
  const GuardrailBlockError* b = GuardrailBlockErrorOf(err);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(err.message(), b->UserFacingMessage());
  EXPECT_EQ(pipeline::UserFacingMessageOf(err), b->UserFacingMessage());
  auto wrapped = pipeline::NewInterceptorError("guardrail", "before_request", err);
  EXPECT_EQ(wrapped.message(), b->UserFacingMessage());
}

}  // namespace
}  // namespace orvik::engine
