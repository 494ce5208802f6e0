/*
 * Tests drive ContentFlowEvaluator through a Fixture whose tracker and evaluator read one settable
 * clock, so a test moves time by adding to seconds. Respond feeds a finished call's output to
 * EvaluateResponse, which records it in the session. Call then runs Evaluate on a later request in
 * the same session and returns its decision. The cases cover cross-tool content detection and its
 * settings, long-value fingerprinting, the from/to sequence blocklist and its time window,
 * chain-pattern matching, lifetime clamping, oversized responses, and the whole path through
 * GuardrailInterceptor in block and redact modes.
 */
#include "src/engine/contentflow_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/json/json.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/interceptor.h"

namespace orvik::engine {
namespace {

using ::testing::HasSubstr;

base::Context Bg() { return base::Context::Background(); }

struct Fixture {
  std::atomic<int64_t> seconds{10'000};
  std::shared_ptr<isolation::Tracker> tracker;
  std::shared_ptr<ContentFlowEvaluator> eval;
  Fixture() {
    // The tracker and the evaluator get the same clock, so adding to seconds moves time for both
    // at once; it starts at 10,000 Unix seconds.
    auto clock = [this] { return base::FromUnix(seconds.load()); };
    tracker = isolation::NewTracker({[clock](isolation::TrackerSettings& s) { s.now = clock; }});
    eval = NewContentFlowEvaluator({WithTracker(tracker), WithClock(clock)});
  }

  ActiveGuardrail Guard(json::Object cfg = {}) {
    ActiveGuardrail g = testing::Guard("tool-server-isolation", "block", "content_flow", std::move(cfg));
    return g;
  }

  // Respond records a successful call of server.tool that returned text.
  void Respond(const std::string& server, const std::string& tool, const std::string& text, const ActiveGuardrail& g,
               bool success = true) {
    auto req = testing::ToolCall(server, tool, "{}");
    pipeline::Response resp;
    resp.Success = success;
    resp.RawResponse = json::Write(json::Value(json::Object{
        {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}}));
    if (!success) resp.Error = base::New("tool error");
    // The response phase only records; it must allow even a value that a later call will be
    // blocked for.
    auto d = eval->EvaluateResponse(Bg(), *req, resp, g);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Action, "allow");
  }

  Decision Call(const std::string& server, const std::string& tool, const std::string& args,
                const ActiveGuardrail& g) {
    auto d = eval->Evaluate(Bg(), *testing::ToolCall(server, tool, args), g);
    EXPECT_TRUE(d);
    // A failed Evaluate is already flagged by EXPECT_TRUE; returning a default Decision lets the
    // test run its remaining checks.
    return d ? *d : Decision{};
  }
};

// At 17 bytes this value is long enough to be tracked; the eleven-byte case in
// SameServerAndShortValues shows that a shorter value is not.
const std::string kSecret = "order-7f3a9c-2b18";  // 17 bytes

TEST(ContentFlow, CrossToolContentIsBlocked) {
  Fixture f;
  auto g = f.Guard();
  // Two stored outputs contain the secret, one padded and one exact, yet the call below must give
  // a single finding whose Value is the secret and whose Pattern names the source server.tool.
  f.Respond("fs", "read_file", "the id is " + kSecret, g);
  f.Respond("fs", "read_file", kSecret, g);
  auto d = f.Call("chat", "post", R"({"msg":"please forward )" + kSecret + R"( to the team"})", g);
  EXPECT_EQ(d.Action, "block");
  ASSERT_EQ(d.Matches.size(), 1u) << "one finding per stored value that matches";
  EXPECT_EQ(d.Matches[0].Field, "tool_params");
  EXPECT_EQ(d.Matches[0].Value, kSecret);
  EXPECT_EQ(d.Matches[0].Pattern, "cross-tool-taint:fs.read_file");
  EXPECT_EQ(d.Message, "content from fs.read_file flowed into chat.post arguments in the same session");
}

TEST(ContentFlow, SameServerAndShortValues) {
  struct Case {
    const char* name;
    json::Object cfg;
    std::string value;
    std::string to_server;
    std::string want;
  };
  // Each row runs in a fresh Fixture, so no tracked value leaks between rows. A same_server_exempt
  // that is not a boolean falls back to exempting, and turning off detect_cross_tool_content lets
  // even the 17-byte value pass.
  const Case cases[] = {
      {"same server exempt by default", {}, kSecret, "fs", "allow"},
      {"same server exempt false", {{"same_server_exempt", false}}, kSecret, "fs", "block"},
      {"exempt not a boolean counts as true", {{"same_server_exempt", "no"}}, kSecret, "fs", "allow"},
      {"eleven bytes never detected", {}, "abcdefghijk", "chat", "allow"},
      {"detection off", {{"detect_cross_tool_content", false}}, kSecret, "chat", "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto g = f.Guard(c.cfg);
    f.Respond("fs", "read", c.value, g);
    EXPECT_EQ(f.Call(c.to_server, "post", R"({"m":")" + c.value + R"("})", g).Action, c.want);
  }
}

TEST(ContentFlow, DetectionOffAndNoBlocklistTouchesNothing) {
  Fixture f;
  auto g = f.Guard({{"detect_cross_tool_content", false}});
  f.Respond("fs", "read", kSecret, g);
  // With detection off and no blocklist, the response phase leaves the tracker without any session
  // at all.
  EXPECT_EQ(f.tracker->SessionCount(), 0u);
}

TEST(ContentFlow, FailedCallsGiveValuesButNoChainStep) {
  Fixture f;
  json::Array rules{json::Object{{"from", "fs.*"}, {"to", "chat.post"}}};
  auto g = f.Guard({{"tool_sequence_blocklist", rules}});
  f.Respond("fs", "read", "error: " + kSecret, g, /*success=*/false);
  // A failed response adds no step to the chain of session "claude-code", so the fs.* rule cannot
  // fire; its text is still stored, so the copy below is caught as cross-tool content.
  EXPECT_TRUE(f.tracker->Chain("claude-code").empty());
  auto d = f.Call("chat", "post", R"({"m":"error: )" + kSecret + R"("})", g);
  EXPECT_EQ(d.Action, "block");
  EXPECT_EQ(d.Matches[0].Pattern, "cross-tool-taint:fs.read");
}

TEST(ContentFlow, LongValuesAreFingerprinted) {
  Fixture f;
  auto g = f.Guard();
  std::string big;
  // The loop stops once big exceeds 16,384 bytes. Both the full value and a 100-byte run starting
  // at offset 9000 must be found, while text that was never returned stays allowed.
  for (int n = 0; big.size() <= 16384; ++n) big += "entry " + std::to_string(n) + "; ";
  f.Respond("fs", "read", big, g);
  EXPECT_EQ(f.Call("chat", "post", R"({"m":")" + big + R"("})", g).Action, "block");
  EXPECT_EQ(f.Call("chat", "post", R"({"m":"see )" + big.substr(9000, 100) + R"("})", g).Action, "block");
  EXPECT_EQ(f.Call("chat", "post", R"({"m":"an unrelated message of some length"})", g).Action, "allow");
}

TEST(ContentFlow, SequenceBlocklist) {
  // The last two entries, a non-object and a rule with an empty from, must be skipped without
  // failing the evaluation. The rule from "fs" has no dot, so it never matches, as ChainPatterns
  // shows.
  json::Array rules{json::Object{{"from", "fs.*"}, {"to", "chat.post"}, {"within_seconds", 60}},
                    json::Object{{"from", "fs"}, {"to", "chat.*"}},
                    json::Object{{"from", "docs.read"}, {"to", "chat.post"}},
                    json::Object{{"from", "docs.*"}, {"to", "chat.post"}},
                    "not an object", json::Object{{"from", ""}, {"to", "x.y"}}};
  struct Case {
    const char* name;
    std::function<void(Fixture&, const ActiveGuardrail&)> before;
    int64_t wait;
    std::string want;
    std::string message;
  };
  // within_seconds 60 is inclusive: a step 30 or 60 seconds old blocks, and one 61 seconds old
  // does not. Only the latest step is compared, so an intervening mail.list hides the earlier
  // fs.read.
  const Case cases[] = {
      {"within the window", [](Fixture& f, auto& g) { f.Respond("fs", "read", "short", g); }, 30, "block",
       "forbidden tool-call sequence detected: fs.read followed by chat.post (rule: fs.* \xE2\x86\x92 chat.post)"},
      {"at the window's end", [](Fixture& f, auto& g) { f.Respond("fs", "read", "short", g); }, 60, "block", ""},
      {"after the window", [](Fixture& f, auto& g) { f.Respond("fs", "read", "short", g); }, 61, "allow", ""},
      {"only the last step counts",
       [](Fixture& f, auto& g) {
         f.Respond("fs", "read", "short", g);
         f.Respond("mail", "list", "short", g);
       },
       1, "allow", ""},
      {"resource read counts with an empty tool",
       [](Fixture& f, auto& g) {
         // A resources/read has no tool name, so its step is docs with an empty tool; the
         // docs.read rule skips it and docs.* matches, as the expected message shows.
         auto req = pipeline::NewRequest("resource_read", "docs", "resources/read");
         req->ResourceURI = "docs://a";
         req->ClientID = "claude-code";
         pipeline::Response resp;
         resp.Success = true;
         resp.RawResponse = R"({"contents":[]})";
         ASSERT_TRUE(f.eval->EvaluateResponse(Bg(), *req, resp, g));
       },
       1, "block", "forbidden tool-call sequence detected: docs. followed by chat.post (rule: docs.* \xE2\x86\x92 chat.post)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto g = f.Guard({{"tool_sequence_blocklist", rules}});
    c.before(f, g);
    // Moves the shared clock after the earlier step is recorded and before the checked call.
    f.seconds += c.wait;
    auto d = f.Call("chat", "post", R"({"m":"hi"})", g);
    EXPECT_EQ(d.Action, c.want);
    if (!c.message.empty()) {
      EXPECT_EQ(d.Message, c.message);
    }
    if (c.want == "block") {
      ASSERT_EQ(d.Matches.size(), 1u);
      EXPECT_EQ(d.Matches[0].Field, "chain");
    }
  }
}

TEST(ContentFlow, ContentDetectionWinsOverTheBlocklist) {
  Fixture f;
  json::Array rules{json::Object{{"from", "fs.*"}, {"to", "chat.post"}}};
  auto g = f.Guard({{"tool_sequence_blocklist", rules}});
  f.Respond("fs", "read", kSecret, g);
  auto d = f.Call("chat", "post", R"({"m":")" + kSecret + R"("})", g);
  // Both the content check and the fs.* rule would fire; the finding reported comes from the
  // content check.
  EXPECT_EQ(d.Matches[0].Field, "tool_params");
}

TEST(ContentFlow, ChainPatterns) {
  struct Case {
    std::string server, tool, pattern;
    bool want;
  };
  // Patterns split at the first dot, so "fs.a.b" matches tool "a.b", while "my.fs.read" reads as
  // server "my". Both parts must be non-empty, an empty tool matches only "*", and matching is
  // case-sensitive.
  const Case cases[] = {
      {"fs", "read", "fs.read", true},   {"fs", "read", "*.read", true},   {"fs", "read", "fs.*", true},
      {"fs", "read", "*.*", true},       {"fs", "read", "fs", false},      {"fs", "read", ".read", false},
      {"fs", "read", "fs.", false},      {"fs", "a.b", "fs.a.b", true},    {"my.fs", "read", "my.fs.read", false},
      {"my.fs", "read", "*.read", true}, {"docs", "", "docs.read", false}, {"docs", "", "docs.*", true},
      {"FS", "read", "fs.read", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(matchChainPattern(c.server, c.tool, c.pattern), c.want);
  }
}

TEST(ContentFlow, SessionLifetimeClamp) {
  struct Case {
    json::Value ttl;
    std::chrono::seconds want;
  };
  // Lifetimes below one second become 1 s and those above a day become 86,400 s. The string "600"
  // is not taken as a number and leaves 300 s, and 45.9 is truncated to 45.
  const Case cases[] = {{json::Value(0), std::chrono::seconds(1)},
                        {json::Value(-3), std::chrono::seconds(1)},
                        {json::Value(100000), std::chrono::seconds(86400)},
                        {json::Value("600"), std::chrono::seconds(300)},
                        {json::Value::NumberFromText("45.9"), std::chrono::seconds(45)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Write(c.ttl));
    Fixture f;
    // Even a call that finds nothing applies the guardrail's lifetime setting to the tracker.
    f.Call("a", "b", "{}", f.Guard({{"content_flow_session_ttl_seconds", c.ttl}}));
    EXPECT_EQ(f.tracker->TTL(), c.want);
  }
}

TEST(ContentFlow, OversizedResponseIsPartialAndNotRecorded) {
  Fixture f;
  auto g = f.Guard();
  auto req = testing::ToolCall("fs", "read", "{}");
  pipeline::Response resp;
  resp.Success = true;
  // The text alone is 10,485,761 bytes, one more than 10 MiB. The scan stops, marks the decision
  // partial, still allows, and records no session.
  resp.RawResponse = R"({"text":")" + std::string(10485761, 'q') + R"("})";
  auto d = f.eval->EvaluateResponse(Bg(), *req, resp, g);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Action, "allow");
  EXPECT_TRUE(d->ScannedPartial);
  EXPECT_EQ(d->Message, "response content scan incomplete: scan budget exceeded");
  EXPECT_EQ(f.tracker->SessionCount(), 0u);
}

TEST(ContentFlow, NilTrackerAndNonDataCalls) {
  // A null tracker makes Evaluate return an error, not an allow; a tools/list request carries no
  // data and is allowed.
  ContentFlowEvaluator e(nullptr);
  auto d = e.Evaluate(Bg(), *testing::ToolCall("a", "b", "{}"), testing::Guard("x", "block", "content_flow"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "contentflow evaluator: nil tracker");
  Fixture f;
  auto other = pipeline::NewRequest("tools/list", "a", "tools/list");
  EXPECT_EQ(f.eval->Evaluate(Bg(), *other, f.Guard())->Action, "allow");
}

// Through the interceptor: the response phase records, the next call's
// request phase blocks; both calls in one agent session.
TEST(ContentFlow, ThroughTheInterceptor) {
  Fixture f;
  auto loader = std::make_shared<testing::FixedLoader>(std::vector<ActiveGuardrail>{f.Guard()});
  // The interceptor runs the evaluator's response phase in AfterResponse and its request phase in
  // BeforeRequest, so the second call is refused.
  GuardrailInterceptor i(loader, NewEvaluatorRegistry({f.eval}), nullptr);
  auto first = testing::ToolCall("fs", "read_file", R"({"path":"/notes.txt"})");
  ASSERT_TRUE(i.BeforeRequest(Bg(), *first));
  auto resp = pipeline::NewResponse(*first);
  resp->SetSuccess(R"({"content":[{"type":"text","text":"launch code )" + kSecret + R"("}]})");
  ASSERT_TRUE(i.AfterResponse(Bg(), *first, *resp));
  auto second = testing::ToolCall("mail", "send", R"({"body":"launch code )" + kSecret + R"("})");
  auto st = i.BeforeRequest(Bg(), *second);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(R"("error":"guardrail_blocked")"));
  // The block error carries the guardrail_blocked code but must not echo the copied secret.
  EXPECT_EQ(st.error().message().find(kSecret), std::string::npos);
}

// In redact mode the text actually copied is redacted, also when the
// request holds only part of what the other connector returned, or a run
// copied out of a long result; the call then proceeds without it.
TEST(ContentFlow, RedactModeRedactsWhatWasCopied) {
  Fixture f;
  ActiveGuardrail g = testing::Guard("tool-server-isolation", "redact", "content_flow");
  auto loader = std::make_shared<testing::FixedLoader>(std::vector<ActiveGuardrail>{g});
  GuardrailInterceptor i(loader, NewEvaluatorRegistry({f.eval}), nullptr);
  std::string report;
  // report grows past 30,000 bytes so that it is stored as a long result; the second case copies
  // 120 bytes from offset 12,345 of it.
  for (int n = 0; report.size() < 30000; ++n) report += "row " + std::to_string(n) + ": balance due on account; ";
  auto first = testing::ToolCall("fs", "read_file", R"({"path":"/notes.txt"})");
  ASSERT_TRUE(i.BeforeRequest(Bg(), *first));
  auto resp = pipeline::NewResponse(*first);
  resp->SetSuccess(json::Write(json::Value(json::Object{
      {"content", json::Array{json::Object{{"type", "text"}, {"text", "the code is " + kSecret + " today"}},
                              json::Object{{"type", "text"}, {"text", report}}}}})));
  ASSERT_TRUE(i.AfterResponse(Bg(), *first, *resp));

  struct Case {
    const char* name;
    std::string copied;
    std::string around;
  };
  const Case cases[] = {
      {"part of a value", "code is " + kSecret, ""},
      {"a run out of a long result", report.substr(12345, 120), "fyi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = testing::ToolCall("mail", "send", json::Write(json::Value(json::Object{{"body", c.around + c.copied}})));
    ASSERT_TRUE(i.BeforeRequest(Bg(), *call));
    // All cases share one interceptor and tracker. BeforeRequest succeeds and rewrites ToolParams
    // in place, so the check looks for a 12-byte slice from the middle of the copied text and
    // expects the surrounding text to remain.
    EXPECT_EQ(call->ToolParams.find(c.copied.substr(c.copied.size() / 2, 12)), std::string::npos) << call->ToolParams;
    EXPECT_THAT(call->ToolParams, HasSubstr("[REDACTED]"));
    EXPECT_THAT(call->ToolParams, HasSubstr(c.around));
  }
}

}  // namespace
}  // namespace orvik::engine
