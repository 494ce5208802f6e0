/*
 * Tests the logging interceptor by running requests through a real pipeline whose upstream is a
 * callback, then reading back every JSON line the two loggers wrote. A Harness wires an app logger
 * into one Lines sink and, optionally, a canonical logger into another. Its Run method answers
 * each call with a fixed success or error response and a fixed duration. Lines trims each line so
 * it starts at "level", which lets whole lines be compared exactly. The tests cover request,
 * response and canonical lines, deferral inside a DeferredWork scope, body truncation, tenant
 * fields, accumulator attributes and the on/off switches.
 */
#include "src/pipeline/interceptors/logging_interceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "lib/base/deferred.h"
#include "src/logging/accumulator.h"
#include "src/logging/context_handler.h"
#include "src/pipeline/pipeline.h"

namespace orvik::pipeline::interceptors {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Lines is a sink that keeps every written line under a mutex, because the logger may write from
// more than one thread, until Take hands the lines over.
class Lines : public log::Sink {
 public:
  base::Status Write(std::string_view b) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The time varies; everything after it is compared exactly.
    std::string line(b);
    // Everything before the ',"level":' key is dropped and replaced by "{", so
    // {"time":...,"level":"INFO",...} becomes {"level":"INFO",...}; the +1 skips the comma. A line
    // with no level key is kept whole.
    size_t level = line.find(",\"level\":");
    lines_.push_back(level == std::string::npos ? line : "{" + line.substr(level + 1));
    return base::Ok();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Take returns the lines and empties the store, so each later Take sees only lines written
    // since the previous one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Harness {
  std::shared_ptr<Lines> app = std::make_shared<Lines>();
  std::shared_ptr<Lines> service = std::make_shared<Lines>();
  std::shared_ptr<LoggingInterceptor> interceptor;
  // The pipeline has no telemetry and no storage, so its request phase opens no span and only the
  // chain's interceptors run.
  std::shared_ptr<Pipeline> pipeline = New(nullptr, nullptr);

  // As start wires it: the app logger with "service" and the context
  // handler, a canonical logger without either.
  explicit Harness(bool canonical = true, TenantInfo tenant = {"gateway", "gw-1", "ws-1", ""}) {
    // The "service" attribute is added to the JSON handler before the context handler wraps it,
    // which is why "service" comes straight after "msg" in the expected app lines.
    log::Logger app_logger(logging::NewContextHandler(log::NewJSONHandler(app)->WithAttrs({{"service", "gateway"}})));
    std::vector<LoggingOption> opts;
    // Without this option no canonical logger exists, and the service sink stays empty.
    if (canonical) opts.push_back(WithCanonicalLogger(log::Logger(log::NewJSONHandler(service))));
    // The tenant fields end up on the canonical line; in the default, an empty fourth field means
    // no "org_id" key is written.
    opts.push_back(WithTenantInfo(tenant));
    interceptor = NewLoggingInterceptor(app_logger, opts);
    pipeline->AddInterceptor(interceptor);
  }

  // The default duration of 1'500'000 ns is 1.5 ms. It shows up as "duration":1500000 on the
  // response line and as "duration_ms":1.5 on the canonical line.
  CallResult Run(const std::shared_ptr<Request>& req, std::optional<std::string> error = std::nullopt,
                 base::Duration d = std::chrono::nanoseconds(1'500'000)) {
    return pipeline->Execute(base::Context::Background(), req, [&](const base::Context&) -> CallResult {
      auto resp = NewResponse(*req);
      // On error, both the response and the CallResult carry the error, so the interceptor sees a
      // failed response either way.
      if (error) {
        resp->SetError(base::New(*error));
      } else {
        resp->SetSuccess(R"({"content":[]})");
      }
      resp->Duration = d;
      return {resp, error ? std::optional<base::Error>(base::New(*error)) : std::nullopt};
    });
  }
};

// ToolCall returns a fully filled tool call carrying a fresh accumulator in its metadata, which
// the interceptor is expected to remove once the call ends.
std::shared_ptr<Request> ToolCall() {
  auto req = NewRequest("tool_call", "github", "tools/call");
  req->ID = "17-5";
  req->ToolName = "search";
  req->ToolParams = R"({"q":"orvik"})";
  req->Principal = "mcp-client";
  req->ClientID = "cursor";
  req->ClientVersion = "1.2";
  req->Metadata[logging::kAccumulatorKey] = logging::NewAccumulator();
  return req;
}

TEST(LoggingInterceptor, SuccessfulToolCall) {
  Harness h;
  auto req = ToolCall();
  // The trace id is set by hand because no trace interceptor runs in this pipeline; it must then
  // appear on all three lines.
  req->TraceID = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(h.Run(req).error);
  auto app = h.app->Take();
  // Exactly one request line and one response line are expected.
  ASSERT_EQ(app.size(), 2u);
  EXPECT_EQ(app[0],
            R"({"level":"INFO","msg":"MCP request","service":"gateway","request_id":"17-5","type":"tool_call","upstream":"github","method":"tools/call","tool":"search","principal":"mcp-client","client_id":"cursor","client_version":"1.2","trace_id":"0123456789abcdef0123456789abcdef"})"
            "\n");
  EXPECT_EQ(app[1],
            R"({"level":"INFO","msg":"MCP response","service":"gateway","request_id":"17-5","type":"tool_call","upstream":"github","duration":1500000,"success":true,"trace_id":"0123456789abcdef0123456789abcdef"})"
            "\n");
  auto canonical = h.service->Take();
  ASSERT_EQ(canonical.size(), 1u);
  // This pins the whole canonical line, including its key order and the tenant fields at the end.
  EXPECT_EQ(canonical[0],
            R"({"level":"INFO","msg":"canonical","canonical":true,"request_id":"17-5","trace_id":"0123456789abcdef0123456789abcdef","operation":"tool_call","name":"search","upstream":"github","method":"tools/call","status":"success","duration_ms":1.5,"principal":"mcp-client","client_id":"cursor","client_version":"1.2","service":"gateway","gateway_id":"gw-1","workspace_id":"ws-1"})"
            "\n");
  // After the call the accumulator must be gone from the request's metadata.
  EXPECT_EQ(req->Metadata.count(logging::kAccumulatorKey), 0u);
}

// Served inside a request's scope, a call's response and canonical lines
// wait until the scope runs (once the answer is out), and then read exactly
// as they would have at once; the request line is written before the call.
TEST(LoggingInterceptor, ResponseLinesWaitForTheAnswerUnchanged) {
  // lines_of runs one call, inside a DeferredWork scope or not, and returns the app lines and the
  // service lines. With a scope, only the request line may exist before the scope runs.
  auto lines_of = [](bool scoped) -> std::pair<std::vector<std::string>, std::vector<std::string>> {
    Harness h;
    auto req = ToolCall();
    req->TraceID = "0123456789abcdef0123456789abcdef";
    std::vector<std::string> app, service;
    {
      // The optional scope lives until the inner block closes, so scope->Run happens while it is
      // still alive.
      std::optional<base::DeferredWork> scope;
      if (scoped) scope.emplace();
      EXPECT_FALSE(h.Run(req).error);
      if (scoped) {
        auto before = h.app->Take();
        EXPECT_EQ(before.size(), 1u);
        if (!before.empty()) EXPECT_THAT(before[0], HasSubstr(R"("msg":"MCP request")"));
        EXPECT_TRUE(h.service->Take().empty());
        app = before;
        // Running the scope writes the held response and canonical lines; they are appended after
        // the request line that was already taken, which keeps the order comparable.
        scope->Run();
      }
    }
    for (auto& l : h.app->Take()) app.push_back(l);
    service = h.service->Take();
    return std::make_pair(app, service);
  };
  auto at_once = lines_of(false);
  auto deferred = lines_of(true);
  ASSERT_EQ(at_once.first.size(), 2u);
  ASSERT_EQ(at_once.second.size(), 1u);
  // Comparing the pairs checks both the content and the order of every line in the two runs.
  EXPECT_EQ(deferred, at_once);
}

TEST(LoggingInterceptor, FailedAndCancelledCalls) {
  // A plain upstream error and a cancellation-style transport message must both give a WARN
  // response line and an error canonical line.
  for (std::string err : {"upstream exploded", "transport: client is closing"}) {
    SCOPED_TRACE(err);
    Harness h;
    auto req = ToolCall();
    auto out = h.Run(req, err);
    ASSERT_TRUE(out.error);
    auto app = h.app->Take();
    ASSERT_EQ(app.size(), 2u);
    EXPECT_THAT(app[1], HasSubstr(R"({"level":"WARN","msg":"MCP response",)"));
    EXPECT_THAT(app[1], HasSubstr(R"("success":false,"error":")" + err + "\""));
    // No telemetry: no trace id on the request and response lines.
    EXPECT_THAT(app[0], Not(HasSubstr("trace_id")));
    EXPECT_THAT(app[1], Not(HasSubstr("trace_id")));
    auto canonical = h.service->Take();
    ASSERT_EQ(canonical.size(), 1u);
    // Unlike the app lines, the canonical line always carries "trace_id", even when it is empty.
    EXPECT_THAT(canonical[0], HasSubstr(R"({"level":"WARN","msg":"canonical","canonical":true,"request_id":"17-5","trace_id":"",)"));
    EXPECT_THAT(canonical[0], HasSubstr(R"("status":"error",)"));
    EXPECT_THAT(canonical[0], HasSubstr(R"("error":")" + err + "\""));
  }
}

TEST(LoggingInterceptor, Bodies) {
  struct Case {
    std::string label;
    size_t size;
    std::string want_params;
  };
  // These cases sit on the 1024-byte boundary: 2000 bytes keep the first 1024 and gain "...",
  // while exactly 1024 bytes are kept whole.
  const std::vector<Case> cases = {
      {"2000 bytes are cut at 1024", 2000, std::string(1024, 'x') + "..."},
      {"exactly 1024 bytes are whole", 1024, std::string(1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    h.interceptor->SetLogBodies(true);
    auto req = ToolCall();
    req->ToolParams = std::string(c.size, 'x');
    // The params are captured before they are replaced, and the logged params must be the captured
    // ones, not "[REDACTED]".
    req->CaptureOriginalPayload();
    req->ToolParams = "[REDACTED]";  // logged as the agent sent it
    ASSERT_FALSE(h.Run(req).error);
    auto app = h.app->Take();
    ASSERT_EQ(app.size(), 2u);
    EXPECT_THAT(app[0], HasSubstr(R"("tool":"search","params":")" + c.want_params + "\""));
    // The response body is logged as a JSON string, with its inner quotes escaped.
    EXPECT_THAT(app[1], HasSubstr(R"("response":"{\"content\":[]}")"));
  }
}

TEST(LoggingInterceptor, ResourceReadAndPromptGet) {
  Harness h;
  h.interceptor->SetLogBodies(true);
  auto res = NewRequest("resource_read", "fs", "resources/read");
  res->ID = "1-1";
  res->ResourceURI = "file:///a.txt";
  ASSERT_FALSE(h.Run(res).error);
  auto app = h.app->Take();
  // A resource read logs its URI as "resource" and, even with bodies on, adds no "params" key, so
  // the line closes right after it.
  EXPECT_THAT(app[0], HasSubstr(R"("method":"resources/read","resource":"file:///a.txt"})"));
  EXPECT_THAT(app[0], Not(HasSubstr("params")));
  EXPECT_THAT(h.service->Take()[0], HasSubstr(R"("operation":"resource_read","name":"file:///a.txt")"));

  auto prompt = NewRequest("prompt_get", "fs", "prompts/get");
  prompt->ID = "1-2";
  prompt->PromptName = "greet";
  prompt->PromptParams = R"({"who":"me"})";
  ASSERT_FALSE(h.Run(prompt).error);
  app = h.app->Take();
  EXPECT_THAT(app[0], HasSubstr(R"("prompt":"greet","params":"{\"who\":\"me\"}")"));
  EXPECT_THAT(h.service->Take()[0], HasSubstr(R"("name":"greet")"));

  // For any other request type, the canonical "name" falls back to the method.
  auto other = NewRequest("sampling", "fs", "sampling/createMessage");
  other->ID = "1-3";
  ASSERT_FALSE(h.Run(other).error);
  app = h.app->Take();
  EXPECT_THAT(app[0], HasSubstr(R"("method":"sampling/createMessage"})"));
  EXPECT_THAT(h.service->Take()[0], HasSubstr(R"("name":"sampling/createMessage")"));
}

TEST(LoggingInterceptor, NoCanonicalLoggerStillDropsTheAccumulator) {
  Harness h(/*canonical=*/false);
  auto req = ToolCall();
  ASSERT_FALSE(h.Run(req).error);
  EXPECT_TRUE(h.service->Take().empty());
  EXPECT_EQ(req->Metadata.count(logging::kAccumulatorKey), 0u);
}

TEST(LoggingInterceptor, TenantFieldsOnlyWhenSet) {
  // Only the service and org id are set here; the empty gateway and workspace ids are left out,
  // and "org_id" is the last tenant key.
  Harness h(true, TenantInfo{"gateway", "", "", "org-9"});
  ASSERT_FALSE(h.Run(ToolCall()).error);
  auto line = h.service->Take()[0];
  EXPECT_THAT(line, HasSubstr(R"("service":"gateway","org_id":"org-9"})"));
  EXPECT_THAT(line, Not(HasSubstr("gateway_id")));
}

TEST(LoggingInterceptor, AccumulatorAttributesEndTheCanonicalLine) {
  Harness h;
  auto req = ToolCall();
  auto acc = logging::FromMetadata(req->Metadata);
  acc->SetField("cache", "hit");
  acc->AddCounter("retries", 2);
  acc->AddLatency("auth", std::chrono::milliseconds(3));
  ASSERT_FALSE(h.Run(req).error);
  // The accumulator attributes come after "workspace_id", prefixed "attr_" and ordered by name
  // (auth, cache, retries), not by the order they were added. The 3 ms latency is written as
  // "attr_auth_ms":3.
  EXPECT_THAT(h.service->Take()[0], ::testing::EndsWith(R"("workspace_id":"ws-1","attr_auth_ms":3,"attr_cache":"hit","attr_retries":2})"
                                                          "\n"));
}

TEST(LoggingInterceptor, SwitchesOff) {
  Harness h;
  // Both switches are turned off, so the app sink must stay empty.
  h.interceptor->SetLogRequests(false);
  h.interceptor->SetLogResponses(false);
  ASSERT_FALSE(h.Run(ToolCall()).error);
  EXPECT_TRUE(h.app->Take().empty());
  EXPECT_EQ(h.service->Take().size(), 1u);  // the canonical line is written whatever the switches
}

}  // namespace
}  // namespace orvik::pipeline::interceptors
