// Routing of tool calls, resource reads and prompt gets through the
// pipeline, and reconnect-and-retry against real child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/core/core_test_util.h"
#include "src/logging/accumulator.h"
#include "src/testing/temp_dir.h"

namespace orvik::core {
namespace {

using namespace std::chrono_literals;
using coretest::CaptureLog;
using coretest::HealthyRecord;
using coretest::InProcessServer;
using coretest::MakeTool;
using ::testing::HasSubstr;

// Probe is an interceptor that records every call and may change or refuse
// it in either phase.
class Probe : public pipeline::PassThroughInterceptor {
 public:
  // Snapshot of one call as the response phase saw it. The request is copied, `error` is empty
  // when the response carries no error, and `has_accumulator` tells whether a logging accumulator
  // could be found in the request metadata.
  struct Seen {
    pipeline::Request req;
    bool success = false;
    std::string error;
    std::string raw_response;
    bool has_accumulator = false;
  };
  // Optional hooks that tests set before Make so the pipeline uses them. When a hook is unset its
  // phase returns Ok, and a non-Ok status from a hook refuses the call in that phase.
  std::function<base::Status(pipeline::Request&)> before;
  std::function<base::Status(pipeline::Request&, pipeline::Response&)> after;

  // Only AfterResponse records anything, so SeenCalls lists the calls that reached the response
  // phase, not every call that entered BeforeRequest.
  base::Status BeforeRequest(const base::Context&, pipeline::Request& req) override {
    return before ? before(req) : base::Ok();
  }
  base::Status AfterResponse(const base::Context&, pipeline::Request& req, pipeline::Response& resp) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The snapshot is taken under the lock before `after` runs. It therefore shows the response
      // as it arrived from the connector, and any rewrite the hook makes afterwards is not
      // captured.
      seen_.push_back(Seen{req, resp.Success, resp.Error ? resp.Error->message() : "", resp.RawResponse,
                           logging::FromMetadata(req.Metadata) != nullptr});
    }
    return after ? after(req, resp) : base::Ok();
  }
  std::string Name() const override { return "probe"; }
  int Priority() const override { return 50; }
  // Returns a copy under the lock, so a test thread can read it while pipeline threads keep
  // appending. The canceller in ACancelledCallIsNotRepeated polls it this way.
  std::vector<Seen> SeenCalls() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Guards seen_, which AfterResponse may append to from threads other than the test's.
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Fixture that wires in-process servers into an aggregator whose connect function looks each
// upstream up by name. Call Add for every server first and Make afterwards, since Make starts the
// aggregator from the entries Add wrote into cfg.
struct Routed {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::map<std::string, std::unique_ptr<InProcessServer>> servers;
  std::shared_ptr<Aggregator> agg;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  // Counts runs of the echo handler on every server of this fixture. Tests use it to show whether
  // a call actually reached the connector.
  std::atomic<int> calls{0};

  // Writes an enabled upstream entry with Command "fake" and Source "@scope/<name>", and builds a
  // server under that name. Every server built here exposes the same tools and resources; only its
  // prompt name and resource text carry the server's name.
  InProcessServer& Add(const std::string& name) {
    config::UpstreamServer e;
    e.Command = "fake";
    e.Source = "@scope/" + name;
    e.Enabled = true;
    cfg->Upstream[name] = e;
    auto s = std::make_unique<InProcessServer>(name);
    auto& srv = *s;
    // The reference taken before the move stays valid, because only the unique_ptr moves into the
    // map, not the server it owns.
    servers[name] = std::move(s);
    using R = base::Result<mcp::CallToolResult>;
    EXPECT_TRUE(srv.server().AddTool(MakeTool("echo"), [this](const base::Context&, mcp::ServerSession&,
                                                              const mcp::CallToolParams& p) -> R {
      // Captures `this`, so the counter lives in Routed. Routed also owns the servers through
      // `servers`, so the handler cannot outlive it.
      ++calls;
      // Echo answers with its arguments serialized again. Tests therefore see exactly what the
      // aggregator forwarded after the pipeline rebuilt the parameters.
      return mcp::CallToolResult{.content = {mcp::Content::Text(json::Write(p.arguments))}};
    }));
    EXPECT_TRUE(srv.server().AddTool(MakeTool("meta"), [](const base::Context&, mcp::ServerSession&,
                                                          const mcp::CallToolParams& p) -> R {
      // Answers with the _meta the server received; an empty meta comes back as "{}".
      return mcp::CallToolResult{.content = {mcp::Content::Text(json::Write(json::Value(p.meta)))}};
    }));
    EXPECT_TRUE(srv.server().AddTool(MakeTool("flagged"), [](const base::Context&, mcp::ServerSession&,
                                                             const mcp::CallToolParams&) -> R {
      // A normal result with is_error set, not a transport failure. The caller gets a result,
      // while the pipeline records the call as failed.
      return mcp::CallToolResult{.content = {mcp::Content::Text("bad")}, .is_error = true};
    }));
    EXPECT_TRUE(srv.server().AddResource(
        mcp::Resource{.uri = "mem://shared", .name = "shared"},
        [name](const base::Context&, mcp::ServerSession&, const mcp::ReadResourceParams& p) {
          return base::Result<mcp::ReadResourceResult>(
              mcp::ReadResourceResult{.contents = {mcp::ResourceContents::Text(p.uri, "text/plain", name)}});
        }));
    EXPECT_TRUE(srv.server().AddResourceTemplate(
        mcp::ResourceTemplate{.uri_template = "mem://items/{id}", .name = "item"},
        [](const base::Context&, mcp::ServerSession&, const mcp::ReadResourceParams& p) {
          return base::Result<mcp::ReadResourceResult>(
              mcp::ReadResourceResult{.contents = {mcp::ResourceContents::Text(p.uri, "text/plain", "item")}});
        }));
    // The prompt name includes the server name, so "greet-one" routes only to server "one".
    srv.server().AddPrompt(mcp::Prompt{.name = "greet-" + name}, [](const base::Context&, mcp::ServerSession&,
                                                                  const mcp::GetPromptParams& p) {
      // Without a "name" argument the greeting uses "nobody".
      std::string who = p.arguments.count("name") ? p.arguments.at("name") : "nobody";
      return base::Result<mcp::GetPromptResult>(mcp::GetPromptResult{
          .messages = {mcp::PromptMessage{.role = "user", .content = mcp::Content::Text("Hello, " + who)}}});
    });
    return srv;
  }

  // Replaces the real connect step with a lookup of the in-process server. `servers.at` throws if
  // an upstream in cfg has no server added. With with_pipeline false no interceptor is installed,
  // so the probe records nothing.
  Aggregator& Make(bool with_pipeline = true) {
    agg = NewAggregator(cfg);
    // Must be set before Start, because Start makes the first connection to each upstream.
    agg->connectAndInitFn = [this](const base::Context& ctx, const std::string& name,
                                   const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
      return servers.at(name)->Connect(ctx, {});
    };
    if (with_pipeline) {
      auto p = pipeline::New(nullptr, nullptr);
      p->AddInterceptor(probe);
      agg->SetPipeline(p);
    }
    EXPECT_TRUE(agg->Start(base::Context::Background()));
    return *agg;
  }
  // The destructor body runs before any member is destroyed, so Stop happens while the servers
  // still exist. Errors from Stop are ignored.
  ~Routed() {
    if (agg) base::IgnoreError(agg->Stop());
  }
};

// Turns a failure into "error: <message>" and empty content into "". This lets one string
// comparison cover both success and failure.
std::string FirstText(const base::Result<mcp::CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  return r->content.empty() ? "" : r->content[0].text();
}

// ---- Pure helpers ----

TEST(IsConnectionError, Table) {
  // Each case names a possibly wrapped or joined error and whether it counts as a connection
  // error. Closed and EOF sentinels count even when wrapped or joined with a cancel. Cancel and
  // deadline never count, even when their text mentions a reset. Unwrapped errors are judged by
  // socket-failure text, and a plain protocol answer does not count.
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    bool want;
  };
  const Case cases[] = {
      {"none", std::nullopt, false},
      {"closed", base::Wrap(base::Wrap(base::kErrEOF, mcp::kErrConnectionClosed.message()), "calling"), true},
      {"closed sentinel", base::Wrap(mcp::kErrConnectionClosed, "calling \"tools/call\""), true},
      {"eof", base::Wrap(base::kErrEOF, "read"), true},
      {"unexpected eof", base::Wrap(http::kErrUnexpectedEOF, "Get \"u\""), true},
      {"closed wins over cancel", base::Join({mcp::kErrConnectionClosed, base::kErrCanceled}), true},
      {"cancel", base::Wrap(base::kErrCanceled, "calling"), false},
      {"deadline", base::Wrap(base::kErrDeadlineExceeded, "calling"), false},
      {"deadline with reset text", base::Wrap(base::kErrDeadlineExceeded, "connection reset by peer"), false},
      {"reset", base::New("read tcp: connection reset by peer"), true},
      {"pipe", base::New("write: broken pipe"), true},
      {"closed network", base::New("use of closed network connection"), true},
      {"client closing", base::New("client is closing"), true},
      {"answer", base::New("calling \"tools/call\": unknown tool \"x\""), false},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isConnectionError(c.err), c.want);
  }
}

// Shows how recorded ToolParams text becomes forwarded arguments. Empty text is an error but
// "null" passes. A 30-digit integer survives unchanged, trailing whitespace is dropped, any
// trailing data after the value is rejected, and a top-level array is accepted.
TEST(ForwardedParams, ToolArguments) {
  struct Case {
    std::string params;
    std::string want;  // arguments as JSON text, or "error: ..."
  };
  const Case cases[] = {
      {"", "error: empty tool arguments"},
      {"null", "null"},
      {"{\"n\":123456789012345678901234567890}", "{\"n\":123456789012345678901234567890}"},
      {"{\"a\":1}  \n", "{\"a\":1}"},
      {"{\"a\":1} {\"b\":2}", "error: decoding tool arguments: unexpected trailing data"},
      {"{\"a\":1}}", "error: decoding tool arguments: unexpected trailing data"},
      {"{\"a\":1}]", "error: decoding tool arguments: unexpected trailing data"},
      {"[1,2]", "[1,2]"},
      {"{\"a\":", "error: decoding tool arguments: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    pipeline::Request req;
    req.ToolName = "t";
    req.ToolParams = c.params;
    auto p = buildCallToolParams(req);
    // Compares the re-serialized arguments, or the error text, against one expected string.
    EXPECT_EQ(p ? json::Write(p->arguments) : "error: " + p.error().message(), c.want);
    if (p) {
      // The forwarded tool name comes from req.ToolName, not from the params text.
      EXPECT_EQ(p->name, "t");
    }
  }
}

// Prompt arguments must be a JSON object of strings. A number value, an array or trailing text
// fails with "decoding prompt arguments", and "null" yields no arguments at all.
TEST(ForwardedParams, PromptArguments) {
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {"", "error: empty prompt arguments"},
      {"null", ""},
      {"{\"city\":\"Oslo\",\"b\":\"x\"}", "b=x;city=Oslo;"},
      {"{\"n\":1}", "error: decoding prompt arguments"},
      {"[\"x\"]", "error: decoding prompt arguments"},
      {"{\"a\":\"b\"} x", "error: decoding prompt arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    pipeline::Request req;
    req.PromptName = "p";
    req.PromptParams = c.params;
    auto p = buildGetPromptParams(req);
    std::string got;
    if (p) {
      // The expected text lists keys in sorted order. For example, {"city":"Oslo","b":"x"} gives
      // "b=x;city=Oslo;" even though city comes first in the input.
      for (const auto& [k, v] : p->arguments) got += k + "=" + v + ";";
    } else {
      got = "error: " + p.error().message();
    }
    // Error cases fix only the start of the message, hence the prefix comparison. The emptiness
    // check is needed because substr(0,0) always equals an empty want, so without it the "null"
    // case would accept any text.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(got.empty(), c.want.empty());
  }
}

// ---- Through the pipeline ----

TEST(CallTool, RequestFieldsAndRecordedParameters) {
  // Shows that one call records the request fields the pipeline sees. The client info
  // {"Cursor","1.0"} becomes Principal "Cursor/1.0" and ClientType "cursor". The request meta
  // shows up only in RawRequest.
  Routed r;
  r.Add("srv");
  auto& agg = r.Make();
  auto ctx = pipeline::ContextWithClientInfo(base::Context::Background(), {"Cursor", "1.0"});
  ctx = pipeline::ContextWithRequestMeta(ctx, json::Object{{"progressToken", "p1"}});
  auto res = agg.CallTool(ctx, "srv__echo", json::Object{{"z", "<a&b>"}, {"a", 1}});
  // What is forwarded is rebuilt from the recorded parameters.
  EXPECT_EQ(FirstText(res), "{\"a\":1,\"z\":\"<a&b>\"}");
  auto seen = r.probe->SeenCalls();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0].req;
  EXPECT_EQ(q.Type, "tool_call");
  EXPECT_EQ(q.Method, "tools/call");
  EXPECT_EQ(q.Upstream, "srv");
  EXPECT_EQ(q.ToolName, "echo");
  EXPECT_EQ(q.ToolParams, "{\"a\":1,\"z\":\"\\u003ca\\u0026b\\u003e\"}");
  EXPECT_EQ(q.RawRequest,
            "{\"method\":\"tools/call\",\"params\":{\"_meta\":{\"progressToken\":\"p1\"},\"arguments\":{\"a\":1,"
            "\"z\":\"\\u003ca\\u0026b\\u003e\"},\"name\":\"echo\"}}");
  EXPECT_EQ(q.Principal, "Cursor/1.0");
  EXPECT_EQ(q.ClientType, "cursor");
  // Command "fake", Source "@scope/srv" and the absence of a URL come from Add's config entry. The
  // server fields recorded here are checked against those.
  EXPECT_EQ(q.ServerTransport, "stdio");
  EXPECT_EQ(q.ServerCommand, "fake");
  EXPECT_EQ(q.ServerIdentity, "@scope/srv");
  EXPECT_EQ(q.ServerAuthMethod, "none");
  // By the response phase, the request metadata carries a logging accumulator.
  EXPECT_TRUE(seen[0].has_accumulator);
  EXPECT_TRUE(seen[0].success);
  EXPECT_THAT(seen[0].raw_response, HasSubstr("\"content\""));

  // _meta is recorded, not forwarded.
  EXPECT_EQ(FirstText(agg.CallTool(ctx, "srv__meta", nullptr)), "{}");
}

// With nullptr arguments the recorded params and the forwarded arguments are both "null". Without
// request meta the RawRequest has no _meta key, and without client info the principal is
// "mcp-client".
TEST(CallTool, WithoutArgumentsAndWithoutClientInfo) {
  Routed r;
  r.Add("srv");
  auto& agg = r.Make();
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "srv__echo", nullptr)), "null");
  auto q = r.probe->SeenCalls().at(0).req;
  EXPECT_EQ(q.ToolParams, "null");
  EXPECT_EQ(q.RawRequest, "{\"method\":\"tools/call\",\"params\":{\"arguments\":null,\"name\":\"echo\"}}");
  EXPECT_EQ(q.Principal, "mcp-client");
}

// A before-phase rewrite of ToolParams decides what the tool receives; the original {"secret":"x"}
// is not forwarded. A rewrite that fails to decode is reported with the "post-policy tool params:
// " prefix ahead of the same decoder errors ForwardedParams shows.
TEST(CallTool, RewrittenParametersAreWhatIsForwarded) {
  struct Case {
    std::string rewritten;
    std::string want;
  };
  const Case cases[] = {
      {"{\"n\":123456789012345678901234567890}", "{\"n\":123456789012345678901234567890}"},
      {"{\"a\":1} \n\t", "{\"a\":1}"},
      {"{\"a\":1} {\"b\":2}", "error: post-policy tool params: decoding tool arguments: unexpected trailing data"},
      {"{\"a\":1}}", "error: post-policy tool params: decoding tool arguments: unexpected trailing data"},
      {"", "error: post-policy tool params: empty tool arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewritten);
    // A fresh fixture per case keeps the hooks and the counter of one case from leaking into the
    // next.
    Routed r;
    r.Add("srv");
    // Captures the case by reference. This is fine because the hook runs only inside CallTool,
    // within the same loop iteration.
    r.probe->before = [&](pipeline::Request& req) {
      req.CaptureOriginalPayload();
      req.ToolParams = c.rewritten;
      return base::Ok();
    };
    auto& agg = r.Make();
    EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "srv__echo", json::Object{{"secret", "x"}})),
              c.want);
  }
}

// A tool result with is_error set reaches the caller as a successful Result. The probe, however,
// sees success false and an error naming the tool.
TEST(CallTool, FlaggedResultIsAResultButTheCallIsRecordedFailed) {
  Routed r;
  r.Add("srv");
  auto& agg = r.Make();
  auto res = agg.CallTool(base::Context::Background(), "srv__flagged", nullptr);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->is_error);
  auto seen = r.probe->SeenCalls().at(0);
  EXPECT_FALSE(seen.success);
  EXPECT_EQ(seen.error, "MCP tool \"flagged\" returned error");
}

// Each block uses its own fixture, so the hooks and the echo counter start fresh.
TEST(CallTool, BlocksAndResponseFailures) {
  {
    Routed r;
    r.Add("srv");
    r.probe->before = [](pipeline::Request&) { return base::Status(base::New("blocked by policy")); };
    auto& agg = r.Make();
    auto res = agg.CallTool(base::Context::Background(), "srv__echo", nullptr);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), HasSubstr("blocked by policy"));
    // A refusal in the before phase stops the call before the server; the echo counter stays at 0.
    EXPECT_EQ(r.calls.load(), 0) << "a blocked call never reaches the connector";
  }
  {
    Routed r;
    r.Add("srv");
    r.probe->after = [](pipeline::Request&, pipeline::Response&) { return base::Status(base::New("bad output")); };
    auto& agg = r.Make();
    auto res = agg.CallTool(base::Context::Background(), "srv__echo", nullptr);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), HasSubstr("bad output"));
    // A refusal in the after phase comes after the tool has run once, yet the caller still gets
    // the error.
    EXPECT_EQ(r.calls.load(), 1);
  }
  {
    // A redaction in the response phase is what the agent receives.
    Routed r;
    r.Add("srv");
    r.probe->after = [](pipeline::Request&, pipeline::Response& resp) {
      // Replacing ToolResult in the after phase changes what the caller receives.
      resp.ToolResult = std::make_shared<mcp::CallToolResult>(
          mcp::CallToolResult{.content = {mcp::Content::Text("[REDACTED]")}});
      return base::Ok();
    };
    auto& agg = r.Make();
    EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "srv__echo", nullptr)), "[REDACTED]");
  }
  {
    // An emptied result without an error still reaches the agent as an error.
    Routed r;
    r.Add("srv");
    r.probe->after = [](pipeline::Request&, pipeline::Response& resp) {
      // Dropping the result without setting an error gives the caller an error that names the
      // method and the upstream.
      resp.ToolResult.reset();
      return base::Ok();
    };
    auto& agg = r.Make();
    auto res = agg.CallTool(base::Context::Background(), "srv__echo", nullptr);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "tools/call for upstream \"srv\" produced no result");
  }
}

TEST(CallTool, RoutingFailures) {
  CaptureLog logs;
  Routed r;
  r.Add("srv");
  auto& agg = r.Make();
  EXPECT_EQ(agg.CallTool(base::Context::Background(), "nope__x", nullptr).error().message(), "tool not found: nope__x");
  agg.markUpstreamFailed("srv", "Post \"https://user:pw@h.example/mcp?access_token=abc\": EOF");
  auto res = agg.CallTool(base::Context::Background(), "srv__echo", nullptr);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "upstream \"srv\" unavailable (state=failed): Post \"https://h.example/mcp\": EOF");
  // A failed state set by markUpstreamFailed does not trigger the reconnect that a dead session of
  // a healthy upstream triggers in the Reconnect tests.
  EXPECT_FALSE(logs.Has("reconnecting to upstream"));
  EXPECT_EQ(r.calls.load(), 0);
  // An index entry whose connector went away.
  auto removed = agg.DisconnectUpstream(base::Context::Background(), "srv");
  ASSERT_TRUE(removed);
}

// Without a pipeline, tool calls and resource reads still reach the connector, and a flagged
// result still comes back as a result.
TEST(CallTool, WithoutPipelineGoesStraightToTheConnector) {
  Routed r;
  r.Add("srv");
  auto& agg = r.Make(/*with_pipeline=*/false);
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "srv__echo", json::Object{{"k", "v"}})),
            "{\"k\":\"v\"}");
  auto flagged = agg.CallTool(base::Context::Background(), "srv__flagged", nullptr);
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->is_error);
  EXPECT_EQ(agg.ReadResource(base::Context::Background(), "mem://shared")->contents.size(), 1u);
}

// Two servers list the same URI. GetAllResources keeps both entries, and the read may be served by
// either one, so both names are accepted.
TEST(Resources, SharedURIsAndOnlyListedOnes) {
  Routed r;
  r.Add("one");
  r.Add("two");
  auto& agg = r.Make();
  EXPECT_EQ(agg.GetAllResources().size(), 2u) << "duplicates across connectors are kept";
  auto read = agg.ReadResource(base::Context::Background(), "mem://shared");
  ASSERT_TRUE(read) << read.error().message();
  std::string from = read->contents.at(0).text();
  EXPECT_TRUE(from == "one" || from == "two") << from;
  auto q = r.probe->SeenCalls().at(0).req;
  EXPECT_EQ(q.Type, "resource_read");
  EXPECT_EQ(q.ResourceURI, "mem://shared");
  // The recorded RawRequest for a read carries only the URI in params.
  EXPECT_EQ(q.RawRequest, "{\"method\":\"resources/read\",\"params\":{\"uri\":\"mem://shared\"}}");
  EXPECT_EQ(agg.ReadResource(base::Context::Background(), "mem://items/1").error().message(),
            "resource not found: mem://items/1");
}

// Clearing the URI in the before phase makes the read fail with the "post-policy resource URI: "
// prefix.
TEST(Resources, RewrittenURI) {
  Routed r;
  r.Add("one");
  r.probe->before = [](pipeline::Request& req) {
    req.ResourceURI = "";
    return base::Ok();
  };
  auto& agg = r.Make();
  EXPECT_EQ(agg.ReadResource(base::Context::Background(), "mem://shared").error().message(),
            "post-policy resource URI: empty resource URI");
}

// Prompts route by prompt name, and their arguments are recorded as JSON text, with "null" when
// none are given. "greet-two" is not found because only server "one" was added.
TEST(Prompts, GetAndRewrites) {
  Routed r;
  r.Add("one");
  auto& agg = r.Make();
  auto got = agg.GetPrompt(base::Context::Background(), "greet-one", std::map<std::string, std::string>{{"name", "Ada"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->messages.at(0).content.text(), "Hello, Ada");
  auto q = r.probe->SeenCalls().at(0).req;
  EXPECT_EQ(q.Type, "prompt_get");
  EXPECT_EQ(q.PromptName, "greet-one");
  EXPECT_EQ(q.PromptParams, "{\"name\":\"Ada\"}");
  auto bare = agg.GetPrompt(base::Context::Background(), "greet-one", std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(r.probe->SeenCalls().at(1).req.PromptParams, "null");
  EXPECT_EQ(agg.GetPrompt(base::Context::Background(), "greet-two", std::nullopt).error().message(),
            "prompt not found: greet-two");

  // A second, independent aggregator whose before hook rewrites the prompt arguments. A number
  // value cannot decode into string arguments, so the get fails after policy.
  Routed bad;
  bad.Add("one");
  bad.probe->before = [](pipeline::Request& req) {
    req.PromptParams = "{\"name\":7}";
    return base::Ok();
  };
  auto& agg2 = bad.Make();
  auto err = agg2.GetPrompt(base::Context::Background(), "greet-one", std::map<std::string, std::string>{});
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), ::testing::StartsWith("post-policy prompt params: decoding prompt arguments"));
}

// Calling AddUpstream again for a connected name replaces the session, and the previous one ends.
// Wait returns only once the first session has ended, so this test would block if the old session
// stayed open. Calls then go to the second session.
TEST(AddUpstream, ReplacesAndClosesTheOldSession) {
  Routed r;
  r.Add("srv");
  auto& agg = r.Make();
  auto first = agg.AddUpstream(base::Context::Background(), "srv", r.cfg->Upstream["srv"]);
  ASSERT_FALSE(first.error);
  auto second = agg.AddUpstream(base::Context::Background(), "srv", r.cfg->Upstream["srv"]);
  ASSERT_FALSE(second.error);
  first.client->Session->Wait();
  EXPECT_TRUE(first.client->Session->Ended());
  EXPECT_FALSE(second.client->Session->Ended());
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "srv__echo", nullptr)), "null");
}

TEST(AddUpstream, UnreachableURLStaysRegisteredInItsState) {
  auto agg = NewAggregator(std::make_shared<config::Config>());
  int port;
  {
    // A port that was free a moment ago: nothing listens there.
    port = 0;
    // Binding to port 0 on loopback lets the kernel choose a port. getsockname reads that port,
    // and closing the socket leaves nothing listening on it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  config::UpstreamServer e;
  // Only a URL is set, so the upstream is reached over streamable HTTP, as the transport check
  // below confirms.
  e.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  e.Enabled = true;
  // The connect fails, yet the upstream stays registered. It is in state "failed" and is not
  // counted as healthy.
  auto out = agg->AddUpstream(base::Context::Background(), "gone", e);
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->message(), ::testing::StartsWith("adding upstream \"gone\": failed to connect: "));
  EXPECT_TRUE(agg->HasUpstream("gone"));
  EXPECT_FALSE(agg->HasHealthyUpstream("gone"));
  EXPECT_EQ(out.client->State, "failed");
  EXPECT_EQ(out.client->TransportType, "streamable-http");
}

// ---- Reconnect and retry against real child processes ----

std::string FakeServer() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

// Fixture that runs a real child process as the upstream command, with one interceptor recording
// calls. child_close_grace is set to 1s for these tests.
struct Child {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<Aggregator> agg;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  Aggregator& Make(const std::string& name, const std::string& command, std::vector<std::string> args = {}) {
    config::UpstreamServer e;
    e.Command = command;
    e.Args = std::move(args);
    e.Enabled = true;
    cfg->Upstream[name] = e;
    agg = NewAggregator(cfg);
    agg->SetLimitsForTest({.child_close_grace = 1s});
    auto p = pipeline::New(nullptr, nullptr);
    p->AddInterceptor(probe);
    agg->SetPipeline(p);
    EXPECT_TRUE(agg->Start(base::Context::Background()));
    return *agg;
  }
  // Returns the process ID the aggregator reports for the upstream, or 0 when no upstream has that
  // name.
  int Pid(const std::string& name) {
    for (const auto& i : agg->UpstreamInfos()) {
      if (i.Name == name) return i.ProcessPID;
    }
    return 0;
  }
  ~Child() {
    if (agg) base::IgnoreError(agg->Stop());
  }
};

// Sends SIGKILL, then polls kill(pid, 0) every 5ms, at most 4000 times, which is about 20 seconds.
// The wait ends once the PID no longer exists, meaning the child has been reaped, not merely
// turned into a zombie. If the time runs out, the function returns without reporting it.
void KillAndReap(int pid) {
  // The child is ours: its connection reaps it once it has seen the child's
  // end. A zombie is not enough: the threads of a killed process may still
  // hold its descriptors, and a message written meanwhile counts as
  // delivered.
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 4000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
}

// The child is killed before the call, so the first attempt fails on the ended session. The
// aggregator reconnects once and runs the whole call again through the pipeline. That gives two
// probe records with different request IDs, the first failed and the second successful, and the
// answer carries the new child's PID.
TEST(Reconnect, ADeadChildIsReplacedAndTheCallRepeated) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  CaptureLog logs;
  Child c;
  auto& agg = c.Make("fake", FakeServer());
  ASSERT_TRUE(agg.HasHealthyUpstream("fake"));
  int old_pid = c.Pid("fake");
  ASSERT_GT(old_pid, 0);
  KillAndReap(old_pid);

  auto res = agg.CallTool(base::Context::Background(), "fake__pid", nullptr);
  ASSERT_TRUE(res) << res.error().message();
  int new_pid = c.Pid("fake");
  EXPECT_NE(new_pid, old_pid);
  EXPECT_EQ(res->content.at(0).text(), std::to_string(new_pid));
  auto seen = c.probe->SeenCalls();
  ASSERT_EQ(seen.size(), 2u) << "the whole call ran twice";
  EXPECT_FALSE(seen[0].success);
  EXPECT_TRUE(seen[1].success);
  EXPECT_NE(seen[0].req.ID, seen[1].req.ID);
  EXPECT_EQ(logs.With("reconnecting to upstream").size(), 1u);
  EXPECT_EQ(logs.With("reconnected to upstream").size(), 1u);
  EXPECT_EQ(agg.UpstreamInfos().at(0).State, "healthy");
}

// The argument is sized just under the message limit, with room left for the envelope, and it is
// forwarded on both attempts.
TEST(CallTool, AMessageJustUnderTheSizeLimitIsForwardedWholeAlsoWhenRepeated) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  Child c;
  auto& agg = c.Make("fake", FakeServer());
  ASSERT_TRUE(agg.HasHealthyUpstream("fake"));
  // The first attempt finds the child dead and is repeated on a new one, so
  // the arguments are recorded and forwarded twice from one written text.
  int old_pid = c.Pid("fake");
  KillAndReap(old_pid);
  // Room for the JSON-RPC envelope the connector reads around the argument.
  std::string blob(mcp::kDefaultMaxMessageSize - 200, 'x');
  blob[7] = '<';
  auto res = agg.CallTool(base::Context::Background(), "fake__pid", json::Object{{"blob", blob}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->content.at(0).text(), std::to_string(c.Pid("fake")));
  auto seen = c.probe->SeenCalls();
  ASSERT_EQ(seen.size(), 2u);
  std::string written = "{\"blob\":\"xxxxxxx\\u003c" + blob.substr(8) + "\"}";
  for (const auto& s : seen) {
    // The size check fails with a short message. The equality checks use EXPECT_TRUE so that a
    // failure does not print both long strings.
    EXPECT_EQ(s.req.ToolParams.size(), written.size());
    EXPECT_TRUE(s.req.ToolParams == written);
    EXPECT_TRUE(s.req.RawRequest == R"({"method":"tools/call","params":{"arguments":)" + written + R"(,"name":"pid"}})");
  }
  EXPECT_TRUE(seen[1].success);
}

// Reads the file line by line; a file that cannot be opened yields an empty vector.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fake server is started with --count-file, and each tool run it performs adds a line to that
// file. When the child dies while running "crash", the error goes to the caller without a
// reconnect and without a second run. The next call finds the session ended before sending,
// reconnects and runs "pid" once.
TEST(Reconnect, ACallThatReachedTheConnectorIsNeverRunTwice) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  ::orvik::testing_util::TempDir dir;
  std::string runs = dir.Join("runs");
  CaptureLog logs;
  Child c;
  auto& agg = c.Make("fake", FakeServer(), {"--count-file=" + runs});
  int old_pid = c.Pid("fake");

  // The connector dies while it runs the call: the call may have done its
  // work, so the agent gets the error and nothing is repeated.
  auto res = agg.CallTool(base::Context::Background(), "fake__crash", nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(isConnectionError(res.error())) << res.error().message();
  // Exactly one "crash" line means the tool ran once, and the single probe record means the
  // pipeline did not repeat the call.
  EXPECT_EQ(Lines(runs), std::vector<std::string>{"crash"});
  EXPECT_FALSE(logs.Has("reconnecting to upstream"));
  EXPECT_EQ(c.probe->SeenCalls().size(), 1u);

  // The next call finds the session ended before sending anything: it
  // reconnects, runs once, and succeeds.
  auto next = agg.CallTool(base::Context::Background(), "fake__pid", nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->content.at(0).text(), std::to_string(old_pid));
  EXPECT_EQ(Lines(runs), (std::vector<std::string>{"crash", "pid"}));
  EXPECT_EQ(logs.With("reconnecting to upstream").size(), 1u);
}

// Killing the child first makes the first attempt fail before anything is sent, which triggers the
// one reconnect. The repeated attempt reaches the new child, which dies while running "crash".
// That second connection error is returned as it is: there is one reconnect log, two probe records
// and a single "crash" line.
TEST(Reconnect, ASecondConnectionErrorIsReturnedWithoutAnotherReconnect) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  ::orvik::testing_util::TempDir dir;
  std::string runs = dir.Join("runs");
  CaptureLog logs;
  Child c;
  auto& agg = c.Make("fake", FakeServer(), {"--count-file=" + runs});
  KillAndReap(c.Pid("fake"));
  // The dead child never saw the first attempt; the repeat reaches the new
  // child, which dies mid-call.
  auto res = agg.CallTool(base::Context::Background(), "fake__crash", nullptr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(isConnectionError(res.error())) << res.error().message();
  EXPECT_EQ(logs.With("reconnecting to upstream").size(), 1u);
  EXPECT_EQ(c.probe->SeenCalls().size(), 2u);
  EXPECT_EQ(Lines(runs), std::vector<std::string>{"crash"});
}

// Cancelling the caller's context gives a canceled error. The call is not repeated and no
// reconnect happens, and the upstream stays healthy.
TEST(Reconnect, ACancelledCallIsNotRepeated) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  CaptureLog logs;
  Child c;
  auto& agg = c.Make("fake", FakeServer());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancel function is copied into the thread. The thread waits until the probe has a record,
  // or at most 2000 polls of 1ms, about 2 seconds, and then cancels.
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the call is on its way.
    for (int i = 0; i < 2000 && c.probe->SeenCalls().empty(); ++i) std::this_thread::sleep_for(1ms);
    cancel();
  });
  c.probe->before = [](pipeline::Request&) { return base::Ok(); };
  auto res = agg.CallTool(ctx, "fake__slow", json::Object{{"ms", 60000}});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), base::kErrCanceled)) << res.error().message();
  EXPECT_FALSE(logs.Has("reconnecting to upstream"));
  EXPECT_TRUE(agg.HasHealthyUpstream("fake"));
}

// The command is a copy of the fake server, so deleting the copy makes the reconnect fail. The
// caller then gets the call's own connection error together with the reconnect failure, and the
// upstream stays healthy. Once the copy is restored, the next call reconnects without a restart.
TEST(Reconnect, AFailedReconnectKeepsTheConnectorAndALaterCallRecoversIt) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  ::orvik::testing_util::TempDir dir;
  std::string copy = dir.Join("vanishing-server");
  std::filesystem::copy_file(FakeServer(), copy);
  // owner_all gives the owner read, write and execute permission, so the copied binary can be
  // launched.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  CaptureLog logs;
  Child c;
  auto& agg = c.Make("v", copy);
  ASSERT_TRUE(agg.HasHealthyUpstream("v"));
  std::filesystem::remove(copy);
  KillAndReap(c.Pid("v"));

  auto res = agg.CallTool(base::Context::Background(), "v__echo", nullptr);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr(" (reconnection also failed: reconnect to v: failed to connect: "));
  EXPECT_TRUE(isConnectionError(res.error())) << "the call's own error stays in the chain";
  EXPECT_EQ(agg.UpstreamInfos().at(0).State, "healthy") << "one failed reconnect must not disable the connector";

  // The command works again: the first call after that recovers the
  // connector without a restart.
  std::filesystem::copy_file(FakeServer(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto later = agg.CallTool(base::Context::Background(), "v__pid", nullptr);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->content.at(0).text(), std::to_string(c.Pid("v")));
  EXPECT_EQ(logs.With("reconnected to upstream").size(), 1u);
}

// The after hook removes the upstream on the first failed response, which comes before the
// reconnect. The reconnect then aborts because the name is no longer registered, and that reason
// is added to the call's error.
TEST(Reconnect, RemovedWhileReconnectingAborts) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  Child c;
  auto& agg = c.Make("r", FakeServer());
  KillAndReap(c.Pid("r"));
  bool removed = false;
  c.probe->after = [&](pipeline::Request&, pipeline::Response& resp) {
    // The flag limits the removal to the first failed response, so any later response phase passes
    // through unchanged.
    if (!removed && !resp.Success) {
      removed = true;
      EXPECT_TRUE(agg.DisconnectUpstream(base::Context::Background(), "r"));
    }
    return base::Ok();
  };
  auto res = agg.CallTool(base::Context::Background(), "r__echo", nullptr);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(),
              ::testing::EndsWith(" (reconnection also failed: reconnect to r aborted: upstream no longer registered)"));
}

}  // namespace
}  // namespace orvik::core
