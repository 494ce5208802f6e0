// Our server driven by the official TypeScript SDK client
// (tests/peers/sdk_client.mjs) over stdio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/json/json.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/test_util.h"

namespace orvik::mcp {
namespace {

using namespace std::chrono_literals;
using testing_util::FakeServerPath;
using testing_util::NodePeer;

// SdkDriver runs the SDK client script and sends it one command at a time.
class SdkDriver {
 public:
  // Returns nullptr when the Node peer or its script is absent, which START_DRIVER turns into a
  // skipped test. A failed connection also returns nullptr, but records a test failure first.
  static std::unique_ptr<SdkDriver> Start() {
    auto node = NodePeer("sdk_client.mjs");
    if (!node) return nullptr;
    // The script receives the server command after "--" and spawns the fake server itself, so this
    // process talks only to the script. stderr is inherited so the script's diagnostics show up in
    // test output.
    CommandTransport t({.argv = {node->node, node->script, "--", FakeServerPath()}, .inherit_stderr = true});
    auto conn = t.Connect(base::Context::Background());
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) return nullptr;
    auto d = std::unique_ptr<SdkDriver>(new SdkDriver(std::move(*conn)));
    // The script announces itself with one answer line before it accepts commands; reading that
    // line here keeps each later Run paired with its own answer.
    auto hello = d->ReadAnswer();
    EXPECT_TRUE(hello.GetBool("ok").value_or(false)) << json::Write(hello);
    return d;
  }

  // Run sends cmd and returns the answer: {"ok":..., "result"|"error": ...}.
  json::Value Run(const json::Value& cmd) {
    // Each command is one JSON line and gets one answer line, so writing and then reading in turn
    // keeps the stream in step.
    auto st = conn_->Write(base::Context::Background(), json::Write(cmd));
    EXPECT_TRUE(st);
    return ReadAnswer();
  }
  // Run plus an expectation that ok is true; only the result member is returned.
  json::Value Result(const json::Value& cmd) {
    json::Value a = Run(cmd);
    EXPECT_TRUE(a.GetBool("ok").value_or(false)) << json::Write(a);
    return a.At("result");
  }
  // WaitForNotification polls until one with method arrives (bounded).
  bool WaitForNotification(const std::string& method, std::vector<json::Value>* seen) {
    // 500 rounds of 10 ms bound the wait to about five seconds plus command time. Every
    // notification received is appended to seen, including any that arrive in the same batch as
    // the match.
    for (int i = 0; i < 500; ++i) {
      json::Value got = Result(json::Object{{"op", "notifications"}});
      bool found = false;
      for (const auto& n : got.AsArray()) {
        seen->push_back(n);
        found = found || n.GetString("method") == method;
      }
      if (found) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  explicit SdkDriver(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}
  // On a read or parse failure, a failure is recorded and an empty object is returned; callers
  // then find no ok field and treat the answer as not ok.
  json::Value ReadAnswer() {
    auto line = conn_->Read(base::Context::Background());
    EXPECT_TRUE(line) << line.error().message();
    if (!line) return json::Object{};
    auto v = json::Parse(*line);
    EXPECT_TRUE(v) << *line;
    return v ? *v : json::Value(json::Object{});
  }
  std::unique_ptr<Connection> conn_;
};

// GTEST_SKIP returns from the enclosing function, so this macro only works directly inside a test
// body.
#define START_DRIVER(d)                                                          \
  auto d = SdkDriver::Start();                                                   \
  if (!d) GTEST_SKIP() << "test peers not installed (run scripts/deps.sh)";

TEST(SdkClient, SeesServerIdentityAndCapabilities) {
  START_DRIVER(d);
  // The info op reports what the SDK client learned while initializing: server name, instructions
  // and capabilities.
  json::Value info = d->Result(json::Object{{"op", "info"}});
  EXPECT_EQ(info.At("serverVersion").GetString("name"), "fake-server");
  EXPECT_EQ(info.GetString("instructions"), "fake server for tests");
  EXPECT_EQ(json::Write(info.At("capabilities").At("tools")), R"({"listChanged":true})");
  EXPECT_TRUE(info.At("capabilities").Find("logging"));
}

TEST(SdkClient, ListsToolDeclarationsUnchanged) {
  START_DRIVER(d);
  // The declarations are compared after the SDK has parsed them, so any field the SDK dropped or
  // reshaped shows up as a mismatch.
  json::Value tools = d->Result(json::Object{{"op", "listTools"}});
  const json::Value* add = nullptr;
  for (const auto& t : tools.At("tools").AsArray()) {
    if (t.GetString("name") == "add") add = &t;
  }
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(json::Write(add->At("outputSchema")),
            R"({"type":"object","properties":{"sum":{"type":"number"}},"required":["sum"]})");
  EXPECT_EQ(json::Write(add->At("annotations")), R"({"title":"Adder","readOnlyHint":true})");
  EXPECT_EQ(json::Write(add->At("icons")),
            R"([{"src":"data:image/svg+xml;base64,PHN2Zy8+","mimeType":"image/svg+xml","sizes":["any"],"theme":"light"}])");
  EXPECT_EQ(json::Write(add->At("_meta")), R"({"example/key":"value"})");
}

TEST(SdkClient, CallsToolsAndGetsResultsAndErrors) {
  START_DRIVER(d);
  struct Case {
    const char* name;
    json::Value cmd;
    bool ok;
    std::string want;  // a substring of the result (ok) or the error message
    // When set, the error code must equal it: 0 for the handler error case, -32602 for unknown
    // tools and prompts, -32002 for a missing resource.
    std::optional<int64_t> code;
  } cases[] = {
      {"structured", json::Object{{"op", "callTool"}, {"name", "add"}, {"arguments", json::Object{{"a", 2}, {"b", 3}}}},
       true, R"("structuredContent":{"sum":5})", {}},
      {"flagged result", json::Object{{"op", "callTool"}, {"name", "flagged"}, {"arguments", json::Object{}}}, true,
       R"("isError":true)", {}},
      {"handler error", json::Object{{"op", "callTool"}, {"name", "fail"}, {"arguments", json::Object{}}}, false,
       "the tool failed on purpose", 0},
      {"unknown tool", json::Object{{"op", "callTool"}, {"name", "nope"}, {"arguments", json::Object{}}}, false,
       "unknown tool \"nope\"", -32602},
      {"meta passes", json::Object{{"op", "callTool"}, {"name", "meta"}, {"arguments", json::Object{}},
                                   {"meta", json::Object{{"trace", "t-1"}}}},
       true, R"({\"trace\":\"t-1\"})", {}},
      {"client info", json::Object{{"op", "callTool"}, {"name", "whoami"}, {"arguments", json::Object{}}}, true,
       "sdk-test-client/3.1.4", {}},
      {"resource", json::Object{{"op", "readResource"}, {"uri", "mem://hello"}}, true,
       R"({"uri":"mem://hello","mimeType":"text/plain","text":"Hello, world"})", {}},
      {"missing resource", json::Object{{"op", "readResource"}, {"uri", "mem://absent"}}, false, "Resource not found",
       -32002},
      {"prompt", json::Object{{"op", "getPrompt"}, {"name", "greet"}, {"arguments", json::Object{{"name", "Ann"}}}},
       true, "Hello, Ann", {}},
      {"unknown prompt", json::Object{{"op", "getPrompt"}, {"name", "nope"}}, false, "unknown prompt \"nope\"",
       -32602},
  };
  // SCOPED_TRACE tags each failure with the case name. ASSERT_EQ on ok ends the whole test at the
  // first case with the wrong outcome. In the meta case, the expected substring is escaped JSON
  // because it sits inside a string in the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value a = d->Run(c.cmd);
    ASSERT_EQ(a.GetBool("ok").value_or(false), c.ok) << json::Write(a);
    if (c.ok) {
      EXPECT_THAT(json::Write(a.At("result")), ::testing::HasSubstr(c.want));
    } else {
      EXPECT_THAT(a.At("error").GetString("message"), ::testing::HasSubstr(c.want));
      if (c.code) {
        EXPECT_EQ(a.At("error").GetInt("code"), *c.code);
      }
    }
  }
}

TEST(SdkClient, LogNotificationsOnlyAfterALevelIsSet) {
  START_DRIVER(d);
  auto log = [&](const char* level, const char* text) {
    d->Result(json::Object{{"op", "callTool"},
                           {"name", "log"},
                           {"arguments", json::Object{{"level", level}, {"text", text}}}});
  };
  // A warning sent before any level is set must produce no notification at all.
  log("warning", "before");
  EXPECT_EQ(json::Write(d->Result(json::Object{{"op", "notifications"}})), "[]");
  d->Result(json::Object{{"op", "setLoggingLevel"}, {"level", "info"}});
  // With the level at info, the debug message is filtered out and only the info message reaches
  // the client, tagged with logger fake.
  log("debug", "too low");
  log("info", "shown");
  EXPECT_EQ(json::Write(d->Result(json::Object{{"op", "notifications"}})),
            R"([{"method":"notifications/message","params":{"level":"info","logger":"fake","data":"shown"}}])");
}

TEST(SdkClient, ToolListChangesAreAnnounced) {
  START_DRIVER(d);
  // The list_changed announcement comes asynchronously after the server's settle delay, so the
  // test polls for it instead of reading notifications once.
  d->Result(json::Object{{"op", "callTool"}, {"name", "burst"}, {"arguments", json::Object{{"count", 10}}}});
  std::vector<json::Value> seen;
  ASSERT_TRUE(d->WaitForNotification("notifications/tools/list_changed", &seen));
  json::Value tools = d->Result(json::Object{{"op", "listTools"}});
  // A list fetched after the announcement must already include extra9.
  EXPECT_THAT(json::Write(tools), ::testing::HasSubstr(R"("name":"extra9")"));
}

}  // namespace
}  // namespace orvik::mcp
