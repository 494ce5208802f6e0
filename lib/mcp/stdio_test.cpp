// The stdio client against real child processes: our fake server (for the
// faults it can force) and the reference "everything" server.
#include "lib/mcp/stdio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/process.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"
#include "lib/mcp/test_util.h"

namespace orvik::mcp {
namespace {

using namespace std::chrono_literals;
using testing_util::FakeServerPath;
using testing_util::NodePeer;

// Signal 0 only checks that the pid exists; a zombie still does, so false also shows the child was
// reaped.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// Starts the fake server with the given flags and close grace, then runs the client handshake over
// it on ctx.
base::Result<std::shared_ptr<ClientSession>> ConnectFake(std::vector<std::string> flags, ClientOptions copts = {},
                                                         std::chrono::nanoseconds grace = 5s,
                                                         base::Context ctx = base::Context::Background()) {
  CommandOptions o;
  o.argv = {FakeServerPath()};
  for (auto& f : flags) o.argv.push_back(f);
  o.close_grace = grace;
  CommandTransport t(o);
  Client client({.name = "orvik", .version = "1.0.0"}, std::move(copts));
  return client.Connect(ctx, t);
}

// Runs each kind of call against the fake server, then checks that Close ends and reaps the child.
TEST(CommandTransport, CallsToolsResourcesAndPromptsOfAChild) {
  auto s = ConnectFake({});
  ASSERT_TRUE(s) << s.error().message();
  auto& session = *s;
  auto bg = base::Context::Background();
  EXPECT_EQ(session->initialize_result().server_info.name, "fake-server");
  int pid = session->ProcessID();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid) << "the child leads its own process group";

  auto tools = session->ListTools(bg);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : tools->tools) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::Contains("add"));

  // The sum 2 + 40 must come back as structured content, not only as text.
  auto r = session->CallTool(bg, {.name = "add", .arguments = json::Object{{"a", 2}, {"b", 40}}});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->structured_content);
  EXPECT_EQ(json::Write(*r->structured_content), R"({"sum":42})");

  // A tool error arrives as a successful call whose result has is_error set.
  auto flagged = session->CallTool(bg, {.name = "flagged"});
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->is_error);

  auto res = session->ReadResource(bg, {.uri = "mem://items/7"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->contents[0].text(), "item 7");

  auto prompt = session->GetPrompt(bg, {.name = "greet", .arguments = {{"name", "Ada"}}});
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->messages[0].content.text(), "Hello, Ada");

  ASSERT_TRUE(session->Close());
  EXPECT_FALSE(Alive(pid)) << "closing ends and reaps the child";
}

// base::Environ() copies the parent's variables, so ORVIK_TEST_INHERITED appears twice and the
// later from-config item wins. ORVIK_TEST_NEW keeps the second "=" in its value x=y.
TEST(CommandTransport, EnvironmentItemsOverrideInheritedOnes) {
  ::setenv("ORVIK_TEST_INHERITED", "from-parent", 1);
  CommandOptions o;
  o.argv = {FakeServerPath()};
  o.env = base::Environ();
  o.env->push_back("ORVIK_TEST_INHERITED=from-config");
  o.env->push_back("ORVIK_TEST_NEW=x=y");
  CommandTransport t(o);
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  auto bg = base::Context::Background();
  for (auto [name, want] : {std::pair{"ORVIK_TEST_INHERITED", "from-config"}, std::pair{"ORVIK_TEST_NEW", "x=y"}}) {
    SCOPED_TRACE(name);
    // The env tool answers with the named variable's value as the child sees it.
    auto r = (*s)->CallTool(bg, {.name = "env", .arguments = json::Object{{"name", name}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content[0].text(), want);
  }
}

// With --banner the child prints text that is not JSON, so the parse error surfaces through the
// initialize call.
TEST(CommandTransport, AChildPrintingTextFailsTheHandshakeWithTheJSONError) {
  auto s = ConnectFake({"--banner"});
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_THAT(msg, ::testing::HasSubstr("invalid character"));
  EXPECT_THAT(msg, ::testing::HasSubstr("looking for beginning of value"));
  EXPECT_THAT(msg, ::testing::StartsWith("calling \"initialize\": "));
}

// A bare name is searched on PATH and reported as not found there. An absolute path is not
// searched, and its error names the path.
TEST(CommandTransport, MissingExecutable) {
  CommandTransport t({.argv = {"orvik-no-such-command-xyz"}});
  auto c = t.Connect(base::Context::Background());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "exec: \"orvik-no-such-command-xyz\": executable file not found in $PATH");
  CommandTransport abs({.argv = {"/nonexistent/bin/server"}});
  auto c2 = abs.Connect(base::Context::Background());
  ASSERT_FALSE(c2);
  EXPECT_THAT(c2.error().message(), ::testing::HasSubstr("/nonexistent/bin/server"));
}

// With --init-delay-ms=30000 the handshake outlasts the 300 ms deadline, which must surface as the
// initialize call's deadline error.
TEST(CommandTransport, ASlowHandshakeIsBoundedByTheContext) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto s = ConnectFake({"--init-delay-ms=30000"}, {}, 200ms, ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kErrDeadlineExceeded)) << s.error().message();
  EXPECT_EQ(s.error().message(), "calling \"initialize\": context deadline exceeded");
}

// Cancelling the connect ctx after Connect has returned must not end the session: a ping on
// another context still succeeds.
TEST(CommandTransport, AHandshakeThatFinishesOutlivesTheConnectContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = ConnectFake({}, {}, 5s, ctx);
  ASSERT_TRUE(s);
  cancel();
  EXPECT_TRUE((*s)->Ping(base::Context::Background()));
}

// The crash tool ends the child mid-call. The call's error matches both kErrConnectionClosed and
// kErrEOF, and Wait gives the EOF as the session's end reason.
TEST(CommandTransport, AChildThatDiesMidCallFailsTheCallAsAClosedConnection) {
  auto s = ConnectFake({});
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(base::Context::Background(), {.name = "crash"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed)) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::kErrEOF)) << r.error().message();
  EXPECT_EQ(r.error().message(), "calling \"tools/call\": connection closed: EOF");
  base::Error why = (*s)->Wait();
  EXPECT_TRUE(base::Is(why, base::kErrEOF));
}

// Each case needs one more step of Close's escalation. With a 200 ms grace, the SIGKILL case waits
// about 200 ms after stdin closes and 200 ms more after SIGTERM.
TEST(CommandTransport, ClosingEscalatesToSIGTERMAndSIGKILL) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {
      {"exits on stdin EOF", {}},
      {"needs SIGTERM", {"--ignore-stdin-eof"}},
      {"needs SIGKILL", {"--ignore-stdin-eof", "--ignore-sigterm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ConnectFake(c.flags, {}, 200ms);
    ASSERT_TRUE(s) << s.error().message();
    int pid = (*s)->ProcessID();
    ASSERT_TRUE(Alive(pid));
    ASSERT_TRUE((*s)->Close());
    EXPECT_FALSE(Alive(pid));
  }
}

// The burst tool, asked for 25, adds 25 tools whose names start with "extra". The handler must run
// at least once and at most 25 times, and the listing must show all 25.
TEST(CommandTransport, ListChangedBurstsReachTheHandler) {
  std::mutex mu;
  std::condition_variable cv;
  int changed = 0;
  ClientOptions copts;
  copts.tool_list_changed = [&](ClientSession&, const json::Value&) {
    std::lock_guard<std::mutex> l(mu);
    ++changed;
    cv.notify_all();
  };
  auto s = ConnectFake({}, copts);
  ASSERT_TRUE(s);
  auto bg = base::Context::Background();
  auto r = (*s)->CallTool(bg, {.name = "burst", .arguments = json::Object{{"count", 25}}});
  ASSERT_TRUE(r) << r.error().message();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return changed > 0; }));
    EXPECT_LE(changed, 25);
  }
  auto tools = (*s)->ListTools(bg);
  ASSERT_TRUE(tools);
  // rfind with position 0 only matches at the start, so this counts names starting with "extra".
  EXPECT_EQ(std::count_if(tools->tools.begin(), tools->tools.end(),
                          [](const Tool& t) { return t.name.rfind("extra", 0) == 0; }),
            25);
}

// SIGSTOP freezes the child without closing its pipes, so only the 100 ms keepalive ping can
// notice. SIGCONT comes after Wait so the child is not left stopped.
TEST(CommandTransport, KeepaliveNoticesAServerThatStopsAnswering) {
  ClientOptions copts;
  copts.keepalive = 100ms;
  auto s = ConnectFake({}, copts);
  ASSERT_TRUE(s);
  int pid = (*s)->ProcessID();
  ::kill(pid, SIGSTOP);  // alive but silent
  base::Error why = (*s)->Wait();
  ::kill(pid, SIGCONT);
  EXPECT_THAT(why.message(), ::testing::StartsWith("ping failed: "));
  EXPECT_TRUE(base::Is(why, base::kErrDeadlineExceeded)) << why.message();
}

TEST(Everything, StdioServerFromTheSDK) {
  auto node = NodePeer("@modelcontextprotocol/server-everything/dist/index.js");
  // The test is skipped, not failed, when the Node package is not installed.
  if (!node) GTEST_SKIP() << "test peers not installed (run scripts/deps.sh)";
  CommandTransport t({.argv = {node->node, node->script, "stdio"}});
  std::atomic<int> logs{0};
  ClientOptions copts;
  copts.logging_message = [&](ClientSession&, const LoggingMessageParams&) { ++logs; };
  Client client({.name = "orvik", .version = "1.0.0"}, copts);
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  // ExerciseEverything runs the shared checks against the session.
  testing_util::ExerciseEverything(**s);
}

// ServeOnPipes runs a server over two pipes, as the gateway serves its
// agent on stdin and stdout.
struct ServeOnPipes {
  // to_server[1] is the test's write end and to_server[0] the server's read end; from_server is
  // the reverse. A closed end is set to -1 so the destructor skips it.
  int to_server[2];
  int from_server[2];
  Server server{{.name = "srv", .version = "1"}};
  std::promise<base::Status> ended;
  std::thread runner;

  explicit ServeOnPipes(base::Context ctx = base::Context::Background(),
                        size_t max_message_size = kDefaultMaxMessageSize) {
    EXPECT_EQ(::pipe(to_server), 0);
    EXPECT_EQ(::pipe(from_server), 0);
    // StdioTransport never closes the descriptors it is given, so the destructor closes all four.
    runner = std::thread([this, ctx, max_message_size] {
      StdioTransport t(to_server[0], from_server[1], max_message_size);
      // ended carries Run's final status to End.
      ended.set_value(server.Run(ctx, t));
    });
  }
  // The join blocks until Run returns. The tests bring that about by closing to_server[1], closing
  // from_server[0] or cancelling ctx.
  ~ServeOnPipes() {
    if (runner.joinable()) runner.join();
    for (int fd : {to_server[0], to_server[1], from_server[0], from_server[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A write larger than the pipe buffer blocks until the server reads, so big lines are sent from
  // another thread.
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(to_server[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // ReadLine returns the server's next line; "" when none comes within a
  // minute (a bound for a broken server, not a timing assumption).
  std::string ReadLine() {
    std::string out;
    char c;
    for (;;) {
      struct pollfd pfd = {from_server[0], POLLIN, 0};
      // A timeout returns "". EOF or a failed read returns what was read so far, and the newline
      // is never included.
      if (::poll(&pfd, 1, 60000) != 1) return "";
      if (::read(from_server[0], &c, 1) != 1 || c == '\n') return out;
      out += c;
    }
  }
  // get_future may be called only once on a promise, so End is called at most once. Its join
  // leaves the destructor nothing to join.
  base::Status End() {
    auto st = ended.get_future().get();
    runner.join();
    return st;
  }
};

// Replies must echo each id exactly: 12345678901234567890 is above the largest int64,
// 9223372036854775807, yet comes back digit for digit. The empty line gets no reply, and closing
// the write end ends Run with kErrEOF.
TEST(StdioServer, AnswersLineByLineAndEndsWithEOF) {
  ServeOnPipes p;
  p.Send(R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":"a-1","result":{}})");
  // Non-JSON gets a -32700 parse error with a null id, since no id could be read.
  p.Send("this is not json");
  EXPECT_EQ(p.ReadLine(),
            R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid character 'h' in literal true (expecting 'r')"}})x");
  p.Send("");
  p.Send(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})");
  ::close(p.to_server[1]);
  p.to_server[1] = -1;
  base::Status end = p.End();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrEOF)) << end.error().message();
}

// An invalid request with a readable id is answered with that id; an object id is unusable, so its
// answer has id null. A message with both result and error gets no answer, and neither does a
// notification.
TEST(StdioServer, InvalidMessagesAreAnsweredWithTheirIdAndServingGoesOn) {
  ServeOnPipes p;
  struct Case {
    const char* in;
    const char* out;  // "" for no answer
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"text"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid JSON-RPC message: params must be an object or array"}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping","params":42})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"error":{"code":-32600,"message":"invalid JSON-RPC message: params must be an object or array"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid JSON-RPC message: id must be a string or number"}})"},
      {R"({"jsonrpc":"2.0","id":"r","result":{},"error":{"code":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    p.Send(c.in);
    // An empty out marks a case with no answer, so nothing is read for it.
    if (*c.out) {
      EXPECT_EQ(p.ReadLine(), c.out);
    }
  }
  // Lines without an answer wrote nothing: the next line read is the ping's.
  p.Send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":"after","result":{}})");
  ::close(p.to_server[1]);
  p.to_server[1] = -1;
  EXPECT_FALSE(p.End());
}

TEST(StdioServer, ALineOverTheLimitIsAnsweredAndSkipped) {
  // With a 4096-byte limit, the 200000-byte line fails with -32600 and a null id. The error names
  // the input by the "|fd|" label Connect gives a descriptor other than 0. The next two lines must
  // still be served.
  ServeOnPipes p(base::Context::Background(), 4096);
  // The writer runs apart: the line is bigger than the pipe holds.
  std::thread writer([&] {
    std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(200000, 'x') + "\"}}";
    p.Send(big);
    p.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // Just under the limit, with its newline in a later write.
    std::string fits = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"pad":")" + std::string(3000, 'y') + "\"}}";
    // Writing the first 100 bytes alone shows that a line split across writes is joined before
    // parsing.
    ASSERT_EQ(::write(p.to_server[1], fits.data(), 100), 100);
    p.Send(fits.substr(100));
  });
  EXPECT_EQ(p.ReadLine(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"read |)" +
                std::to_string(p.to_server[0]) + R"(|: message over 4096 bytes: message too large"}})");
  // Requests are served concurrently, so the two answers may come in either order.
  std::set<std::string> answers{p.ReadLine(), p.ReadLine()};
  EXPECT_EQ(answers, (std::set<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{}})",
                                            R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
  writer.join();
  ::close(p.to_server[1]);
  p.to_server[1] = -1;
  EXPECT_FALSE(p.End());
}

// Each of the 150 calls blocks in the handler until release. Waiting until running reaches 150
// shows they all run at once, and ping and tools/list must still be answered while they do.
TEST(StdioServer, PingAndListsAreAnsweredWhileManyToolCallsRun) {
  ServeOnPipes p;
  constexpr int kSlow = 150;  // well past any fixed pool size
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  ASSERT_TRUE(p.server.AddTool({.name = "slow", .input_schema = json::Object{{"type", "object"}}},
                               [&](const base::Context&, ServerSession&, const CallToolParams&) {
                                 std::unique_lock<std::mutex> lock(mu);
                                 ++running;
                                 cv.notify_all();
                                 cv.wait(lock, [&] { return release; });
                                 CallToolResult r;
                                 r.content.push_back(Content::Text("done"));
                                 return base::Result<CallToolResult>(r);
                               }));
  for (int i = 0; i < kSlow; ++i) {
    p.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) +
           R"(,"method":"tools/call","params":{"name":"slow","arguments":{}}})");
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return running == kSlow; });
  }
  p.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  p.Send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  EXPECT_THAT(p.ReadLine(), testing::StartsWith(R"({"jsonrpc":"2.0","id":"l","result":{"tools":[)"));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // After release, every blocked call answers with its text content.
  for (int i = 0; i < kSlow; ++i) EXPECT_THAT(p.ReadLine(), testing::HasSubstr(R"("result":{"content")"));
  ::close(p.to_server[1]);
  p.to_server[1] = -1;
  EXPECT_FALSE(p.End());
}

// With the test's read end closed, the server's first answer hits a closed pipe. Because SIGPIPE
// is ignored, that becomes kErrBrokenPipe, and Run ends with it wrapped in "writing message".
TEST(StdioServer, AVanishedReaderEndsWithBrokenPipe) {
  ServeOnPipes p;
  ::close(p.from_server[0]);
  p.from_server[0] = -1;
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  base::Status end = p.End();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), kErrBrokenPipe)) << end.error().message();
  EXPECT_EQ(end.error().message(), "writing message: write |" + std::to_string(p.from_server[1]) + "|: broken pipe");
}

// Cancelling ctx ends Run with kErrCanceled even though the pipes stay open.
TEST(StdioServer, CancellingTheContextEndsServing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ServeOnPipes p(ctx);
  p.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  cancel();
  base::Status end = p.End();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrCanceled));
}

}  // namespace
}  // namespace orvik::mcp
