/*
 * Exercises OPAEvaluator only through its public calls. Each test builds a tool-call request with
 * testing::ToolCall, wraps a Rego text in a guardrail with Rego, and checks the Decision or the
 * error text that comes back. Together they cover the definition and package checks, the sandbox,
 * the text-keyed cache and how Reload and Close empty it, how violations, violation and allow map
 * to actions and messages, partial scans of oversized content, cancellation, and per-configuration
 * answers from policies that share one text. Each test makes its own evaluator, so cache counts
 * start at zero.
 */
#include "src/engine/opa_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/engine/assembly.h"
#include "src/engine/engine_test_util.h"

namespace orvik::engine {
namespace {

using ::testing::HasSubstr;

base::Context Bg() { return base::Context::Background(); }

// The guardrail always has action "block" and evaluator "opa". The type defaults to "custom",
// which appears in the no-definition error, and config becomes the policy's input.config, which is
// where kEchoConfig reads "bad".
ActiveGuardrail Rego(std::string slug, std::string definition, json::Object config = {}, std::string type = "custom") {
  ActiveGuardrail g = testing::Guard(std::move(slug), "block", "opa", std::move(config));
  g.Type = std::move(type);
  g.Definition = std::move(definition);
  return g;
}

// Reports tool_params.x as a violation only when it equals the guardrail's configured "bad" value.
// Two guardrails sharing this text can therefore get different answers from one compiled entry.
const char* kEchoConfig = R"(package guardrails.echo
import rego.v1
violations contains {"field": "tool_params.x", "value": v, "pattern": "configured_pattern"} if {
  v := input.request.tool_params.x
  v == input.config.bad
}
)";

// Covers three inputs: an empty definition; a package line hidden behind a comment marker, which
// after trimming does not begin with "package "; and a package line led by spaces and tabs, which
// is accepted once trimmed.
TEST(OPAEvaluator, DefinitionAndPackage) {
  OPAEvaluator e;
  auto req = testing::ToolCall("a", "b", "{}");
  auto r = e.Evaluate(Bg(), *req, Rego("mine", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(opa evaluator: no definition for guardrail "mine" (type=custom))");
  r = e.Evaluate(Bg(), *req, Rego("mine", "# package p\nallow := true\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(opa evaluator: no package declaration in definition for "mine")");
  r = e.Evaluate(Bg(), *req, Rego("mine", " \t package p.q\nimport rego.v1\nallow := true\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Action, "allow");
  // Trailing spaces after the package name are trimmed off the result as well.
  EXPECT_EQ(extractPackageName("package a.b  \n"), "a.b");
}

TEST(OPAEvaluator, SandboxRefusesNetwork) {
  OPAEvaluator e;
  auto r = e.Evaluate(Bg(), *testing::ToolCall("a", "b", "{}"),
                      Rego("net", "package p\nimport rego.v1\nallow if http.send({\"method\": \"get\", \"url\": \"http://x\"})\n"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("opa evaluator: compile \"net\": compile rego: "));
  // A compile failure leaves nothing cached, so a later call with the same text tries to compile
  // it again.
  EXPECT_EQ(e.CacheSize(), 0u) << "failures are not cached";
}

TEST(OPAEvaluator, SameTextCompilesOnceAndEachSeesItsConfig) {
  OPAEvaluator e;
  auto req = testing::ToolCall("a", "b", R"({"x":"one"})");
  // Both guardrails share one text, so one cache entry serves both. Each is still evaluated
  // against its own config: "one" equals a's bad value but not b's.
  auto a = e.Evaluate(Bg(), *req, Rego("a", kEchoConfig, {{"bad", "one"}}));
  auto b = e.Evaluate(Bg(), *req, Rego("b", kEchoConfig, {{"bad", "two"}}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Action, "block");
  EXPECT_EQ(a->Message, R"(policy "a": tool_params.x matched configured_pattern)");
  ASSERT_EQ(a->Matches.size(), 1u);
  EXPECT_EQ(a->Matches[0].Value, "one");
  EXPECT_EQ(a->Matches[0].Phase, "");
  EXPECT_EQ(b->Action, "block") << "no violation and no allow rule: fail closed";
  EXPECT_EQ(b->Message, R"(policy "b" violated)");
  EXPECT_EQ(e.CacheSize(), 1u);
  // Reload and Close both empty the cache. After Reload, the same text compiles into exactly one
  // new entry.
  e.Reload(Bg());
  EXPECT_EQ(e.CacheSize(), 0u);
  ASSERT_TRUE(e.Evaluate(Bg(), *req, Rego("a", kEchoConfig, {{"bad", "one"}})));
  EXPECT_EQ(e.CacheSize(), 1u);
  EXPECT_TRUE(e.Close());
  EXPECT_EQ(e.CacheSize(), 0u);
}

TEST(OPAEvaluator, AnswersToDecisions) {
  struct Case {
    const char* name;
    std::string policy;
    std::string params;
    bool ok;
    std::string action, message;
    size_t matches;
  };
  // A set of violations blocks with one match per kept entry. With one entry, the message names
  // its field and pattern, or only the field when the pattern is missing; otherwise it gives a
  // count, even "1" when the field is absent. An entry carrying only a pattern is dropped. A
  // violations that is an object is ignored, violation true blocks even when allow is true, a
  // non-boolean allow is an error, and no answer at all blocks.
  const Case cases[] = {
      {"two violations", "package p\nimport rego.v1\nviolations contains {\"field\": \"a\", \"pattern\": \"x\"}\nviolations contains {\"field\": \"b\", \"pattern\": \"x\"}\n",
       "{}", true, "block", R"(policy "g": 2 violations detected)", 2},
      {"one violation without pattern", "package p\nimport rego.v1\nviolations contains {\"field\": \"a\"}\n", "{}", true,
       "block", R"(policy "g": violation in a)", 1},
      {"one violation without field", "package p\nimport rego.v1\nviolations contains {\"value\": \"v\"}\n", "{}", true,
       "block", R"(policy "g": 1 violations detected)", 1},
      {"empty violation dropped, allow false", "package p\nimport rego.v1\nviolations contains {\"pattern\": \"x\"}\nallow := false\n",
       "{}", true, "block", R"(policy "g" violated)", 0},
      {"violations as object falls back", "package p\nimport rego.v1\nviolations := {\"a\": 1}\nallow := true\n", "{}", true,
       "allow", "", 0},
      {"violation true", "package p\nimport rego.v1\nviolation := true\nallow := true\n", "{}", true, "block",
       R"(policy "g" violated)", 0},
      {"allow as text fails", "package p\nimport rego.v1\nallow := \"yes\"\n", "{}", false, "", "expected bool for p.allow, got string", 0},
      {"nothing defined fails closed", "package p\nimport rego.v1\nx := 1\n", "{}", true, "block", R"(policy "g" violated)", 0},
      {"list params refused", "package p\nimport rego.v1\nallow := true\n", "[1]", false, "", "opa evaluator: build input \"g\": unmarshal tool_params", 0},
      {"null member kept, no prompt params, no strings",
       "package p\nimport rego.v1\nallow if {\n input.request.tool_params == {\"a\": null}\n not input.request.prompt_params\n count(input.content.strings) == 0\n input.request.type == \"tool_call\"\n}\n",
       R"({"a":null})", true, "allow", "", 0},
      {"exact numbers reach the policy",
       "package p\nimport rego.v1\nallow if input.request.tool_params.id == 12345678901234567890\n",
       R"({"id":12345678901234567890})", true, "allow", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OPAEvaluator e;
    // Every case uses a fresh evaluator and the slug "g", which is why each expected message names
    // policy "g".
    auto r = e.Evaluate(Bg(), *testing::ToolCall("a", "b", c.params), Rego("g", c.policy));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (!r) {
      // For failing cases, message is a substring of the error, not the whole text.
      EXPECT_THAT(r.error().message(), HasSubstr(c.message));
      continue;
    }
    EXPECT_EQ(r->Action, c.action);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Matches.size(), c.matches);
  }
}

TEST(OPAEvaluator, PartialRequestScans) {
  // The tool parameter's string alone is one byte over the request scan budget. Every listed
  // builtin slug, and the custom one, reports a partial scan yet still allows, because the policy
  // always allows.
  std::string big = std::string(kMaxRequestCollectedScanBytes + 1, 'x');
  auto req = testing::ToolCall("a", "b", R"({"q":")" + big + R"("})");
  const char* allow = "package p\nimport rego.v1\nallow := true\n";
  struct Case {
    std::string slug, type;
    bool partial;
  };
  const Case cases[] = {
      {"pii-detection", "builtin", true},
      {"parameter-validation", "builtin", true},
      {"credential-protection", "builtin", true},
      {"authorization-blocking", "builtin", true},
      {"parameter-validation", "custom", true},
  };
  OPAEvaluator e;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug + "/" + c.type);
    auto r = e.Evaluate(Bg(), *req, Rego(c.slug, allow, {}, c.type));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ScannedPartial, c.partial);
    EXPECT_EQ(r->Action, "allow");
  }
}

TEST(OPAEvaluator, ResponseScan) {
  OPAEvaluator e;
  const char* policy = R"(package p
import rego.v1
violations contains {"field": "content", "value": s, "pattern": "email_address"} if {
  some s in input.content.strings
  contains(s, "@")
}
allow if count(violations) == 0
)";
  auto req = testing::ToolCall("a", "b", "{}");
  pipeline::Response resp;
  resp.RawResponse = R"({"content":[{"type":"text","text":"a@b.io"}]})";
  auto r = e.EvaluateResponse(Bg(), *req, resp, Rego("g", policy));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "block");
  ASSERT_EQ(r->Matches.size(), 1u);
  EXPECT_EQ(r->Matches[0].Value, "a@b.io");

  // None of the "y" bytes contains "@", so the policy finds nothing. The decision allows but is
  // marked partial, and its message states the 10 MB limit.
  resp.RawResponse = R"({"content":[{"type":"text","text":")" + std::string(kMaxResponseCollectedScanBytes + 1, 'y') + R"("}]})";
  r = e.EvaluateResponse(Bg(), *req, resp, Rego("g", policy));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "allow");
  EXPECT_TRUE(r->ScannedPartial);
  EXPECT_EQ(r->Message, "response content scan incomplete: collected string content exceeded 10 MB scan limit");

  // Malformed response JSON is an error from building the input, not a decision.
  resp.RawResponse = R"({"content":[}")";
  r = e.EvaluateResponse(Bg(), *req, resp, Rego("g", policy));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("opa evaluator: build response input \"g\": "));
}

// A context cancelled before the call fails the evaluation even for a policy that always allows.
// The error comes from the eval step.
TEST(OPAEvaluator, CancelledCallFailsTheEvaluation) {
  OPAEvaluator e;
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto r = e.Evaluate(ctx, *testing::ToolCall("a", "b", "{}"), Rego("g", "package p\nimport rego.v1\nallow := true\n"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("opa evaluator: eval \"g\": "));
}

// The work kept from call to call for a configuration (its conversion, the
// lists and patterns a policy builds from it) serves only that
// configuration: guardrails sharing one policy text or one pattern, and a
// guardrail whose configuration changed, each get their own answer.
TEST(OPAEvaluator, KeptWorkFollowsEachConfiguration) {
  auto cat = LoadGuardrailCatalog();
  ASSERT_TRUE(cat) << cat.error().message();
  const std::string pv = (*cat)->Get("parameter-validation")->RegoPolicy;
  const std::string cp = (*cat)->Get("credential-protection")->RegoPolicy;
  auto flags = [&](json::Array list) {
    return Rego("parameter-validation", pv, {{"cli_flag_blocking", true}, {"dangerous_flags", std::move(list)}}, "builtin");
  };
  auto patterns = [&](json::Array list) {
    return Rego("parameter-validation", pv, {{"regex_patterns", std::move(list)}}, "builtin");
  };
  auto secrets = [&](json::Array list) {
    return Rego("credential-protection", cp, {{"secret_patterns", std::move(list)}}, "builtin");
  };
  OPAEvaluator e;
  // The command holds "--exec" and "code7731". The latter matches code\d+ but neither nomatch\d+
  // nor other\d+.
  auto req = testing::ToolCall("a", "run", R"({"cmd":"run --exec now with code7731"})");
  struct Step {
    const char* name;
    ActiveGuardrail g;
    const char* want;
  };
  const Step steps[] = {
      {"flag configured", flags({"--exec"}), "block"},
      {"other flag, same policy", flags({"--privileged"}), "allow"},
      {"configuration changed to a respelt flag", flags({"--EXEC"}), "block"},
      {"configuration emptied", flags({}), "allow"},
      {"shared pattern, parameter policy", patterns({"code\\d+"}), "block"},
      {"shared pattern, credential policy", secrets({"code\\d+"}), "block"},
      {"pattern removed from the parameter policy", patterns({"nomatch\\d+"}), "allow"},
      {"credential policy keeps it", secrets({"code\\d+"}), "block"},
      {"credential policy changed", secrets({"other\\d+"}), "allow"},
  };
  // Three rounds replay the same steps, so later rounds run on whatever the first kept. Each step
  // must still give its own answer, including the upper-case "--EXEC", which still blocks.
  for (int round = 0; round < 3; ++round) {
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.name) + ", round " + std::to_string(round));
      auto d = e.Evaluate(Bg(), *req, s.g);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->Action, s.want) << d->Message;
    }
  }
  // Two policy texts mean two cache entries, however many configurations were seen.
  EXPECT_EQ(e.CacheSize(), 2u);
}

}  // namespace
}  // namespace orvik::engine
