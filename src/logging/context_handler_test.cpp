/*
 * Tests ContextHandler end to end. It wraps a JSON handler writing into an in-memory sink, puts a
 * fixed request in the context and uses a fixed record time, so each test compares whole output
 * lines. TZ is pinned to UTC for each test and restored afterwards, so the printed time does not
 * depend on the host zone.
 */
#include "src/logging/context_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "src/pipeline/request.h"

namespace orvik::logging {
namespace {

// Collects each written line in order under a mutex; lines() returns a copy, so a caller can
// compare it with a snapshot taken earlier.
class MemorySink : public log::Sink {
 public:
  base::Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(bytes);
    return base::Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ContextHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether TZ was set, and its value, are saved before UTC is forced, so TearDown can either
    // restore the value or unset TZ.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) saved_tz_ = old;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    sink_ = std::make_shared<MemorySink>();
    // The "app" stream's handler as start wires it.
    handler_ = NewContextHandler(log::NewJSONHandler(sink_)->WithAttrs({{"service", "gateway"}}));
    // Both ids are set here, so by default both keys are appended; single tests clear one of them
    // to check that it is left out.
    req_ = pipeline::NewRequest("tool_call", "github", "tools/call");
    req_->ID = "1700000000000000000-42";
    req_->TraceID = "0123456789abcdef0123456789abcdef";
    ctx_ = pipeline::ContextWithRequest(base::Context::Background(), req_);
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  log::Record Rec(std::string msg, log::Attrs attrs) {
    // Every record has the same instant, 123456789 ns past a whole second, which the JSON handler
    // prints as .123Z in the expected lines.
    return log::Record{base::FromUnix(1765708500, 123456789), log::Level::kInfo, std::move(msg), std::move(attrs)};
  }

  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<log::Handler> handler_;
  std::shared_ptr<pipeline::Request> req_;
  base::Context ctx_ = base::Context::Background();
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(ContextHandlerTest, LineFormat) {
  struct Case {
    std::string label;
    bool with_request;
    bool in_group;
    log::Attrs attrs;
    std::string want;
  };
  // Expected order is the wrapper's own attribute, then the record's attributes, then the appended
  // ids. When the record already holds both ids, each key still appears once. Inside a group, the
  // record's attributes nest under g and no ids are added.
  const std::vector<Case> cases = {
      {"with a request: ids at the end", true, false, {{"server", "github"}, {"count", 2}},
       R"({"time":"2025-12-14T10:35:00.123Z","level":"INFO","msg":"m","service":"gateway","server":"github","count":2,"request_id":"1700000000000000000-42","trace_id":"0123456789abcdef0123456789abcdef"})"
       "\n"},
      {"without a request: nothing added", false, false, {{"server", "github"}},
       R"({"time":"2025-12-14T10:35:00.123Z","level":"INFO","msg":"m","service":"gateway","server":"github"})"
       "\n"},
      {"the record's own ids are not repeated", true, false,
       {{"request_id", "1700000000000000000-42"}, {"type", "tool_call"}, {"trace_id", "0123456789abcdef0123456789abcdef"}},
       R"({"time":"2025-12-14T10:35:00.123Z","level":"INFO","msg":"m","service":"gateway","request_id":"1700000000000000000-42","type":"tool_call","trace_id":"0123456789abcdef0123456789abcdef"})"
       "\n"},
      {"inside a group nothing is added", true, true, {{"server", "github"}},
       R"({"time":"2025-12-14T10:35:00.123Z","level":"INFO","msg":"m","service":"gateway","g":{"server":"github"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // WithGroup returns a handler with depth 1, so its Handle never looks up the request.
    auto h = c.in_group ? handler_->WithGroup("g") : handler_;
    // Counting lines before and after proves each case writes exactly one line, so lines.back() is
    // that case's output.
    size_t before = sink_->lines().size();
    h->Handle(c.with_request ? ctx_ : base::Context::Background(), Rec("m", c.attrs));
    auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.want);
  }
}

TEST_F(ContextHandlerTest, EmptyTraceIdIsLeftOut) {
  // With the trace id cleared and the request id kept, only request_id is appended.
  req_->TraceID.clear();
  handler_->Handle(ctx_, Rec("m", {}));
  EXPECT_EQ(sink_->lines().back(),
            R"({"time":"2025-12-14T10:35:00.123Z","level":"INFO","msg":"m","service":"gateway","request_id":"1700000000000000000-42"})"
            "\n");
}

TEST_F(ContextHandlerTest, AttrsKeepTheGroupDepth) {
  // WithAttrs on a grouped handler must carry the depth forward; if the depth were reset to 0, the
  // grouped line would gain request_id.
  auto grouped = handler_->WithGroup("g")->WithAttrs({{"k", "v"}});
  grouped->Handle(ctx_, Rec("m", {}));
  EXPECT_THAT(sink_->lines().back(), ::testing::Not(::testing::HasSubstr("request_id")));
  auto plain = handler_->WithAttrs({{"k", "v"}});
  plain->Handle(ctx_, Rec("m", {}));
  EXPECT_THAT(sink_->lines().back(), ::testing::EndsWith(R"("k":"v","request_id":"1700000000000000000-42","trace_id":"0123456789abcdef0123456789abcdef"})"
                                                          "\n"));
}

TEST_F(ContextHandlerTest, ThroughALogger) {
  // Through a Logger, the level check goes to the wrapped handler's Enabled. The Debug call
  // produces no line, so only the Warn line reaches the sink, with the ids after its own
  // attributes.
  log::Logger logger(handler_);
  logger.WarnContext(ctx_, "closing rotated log file", {{"stream", "app"}});
  logger.DebugContext(ctx_, "dropped");
  auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("level":"WARN","msg":"closing rotated log file","service":"gateway","stream":"app","request_id")"));
}

}  // namespace
}  // namespace orvik::logging
