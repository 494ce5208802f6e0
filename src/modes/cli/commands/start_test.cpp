/*
 * Tests the start command by running runStart in-process on its own thread and talking MCP to it
 * over two pipes, with a FakeAggregator injected through NewAggregator and worker steps swapped
 * through startHooks. Each StartTest points HOME and XDG_CONFIG_HOME at a fresh temp directory and
 * writes config.yaml there. It then checks the exit code, captured stderr and files under the
 * state directory, such as sync.log, crash.log, orvik.db and logs. Run owns the pipe ends and the
 * gateway thread: a test connects, acts, then closes the agent's input or raises SIGTERM and
 * waits. Plain TESTs cover the helpers: graceful-error classification, server identity, hub sync
 * blockers, SyncLog, log writers and update-binary removal.
 */
#include "src/modes/cli/commands/start.h"
#include "src/testing/fake_hub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/crypto.h"
#include "lib/mcp/client.h"
#include "lib/mcp/stdio.h"
#include "lib/tui/renderer.h"
#include "src/config/config.h"

namespace orvik::cli::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Mirrored drops the gateway's own management tools from a listing.
std::vector<mcp::Tool> Mirrored(const std::vector<mcp::Tool>& tools) {
  std::vector<mcp::Tool> out;
  for (const auto& t : tools) {
    // rfind at position 0 only matches a prefix, so "orvik_status" is dropped while
    // "gh__create_issue" or a name merely containing "orvik_" later is kept.
    if (t.name.rfind("orvik_", 0) != 0) out.push_back(t);
  }
  return out;
}

// Used on files that may not exist; an unopened stream contributes nothing, so the result is then
// an empty string and substring checks simply fail.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(IsGracefulShutdownError, Table) {
  struct Case {
    std::optional<base::Error> err;
    bool graceful;
  };
  // EOF counts as graceful whether bare, wrapped or embedded in a longer message, as do closed or
  // broken pipes and closed connections. The last two rows show that an unrelated error and the
  // look-alike "EOFS" are not graceful, nor is the absent error.
  const Case cases[] = {
      {std::nullopt, false},
      {base::kErrEOF, true},
      {base::Wrap(base::kErrEOF, "read stdin"), true},
      {base::New("unexpected EOF"), true},
      {base::Wrap(base::New("unexpected EOF"), "decode"), true},
      {base::New("io: read/write on closed pipe"), true},
      {base::Wrap(mcp::kErrBrokenPipe, "write /dev/stdout"), true},
      {base::Wrap(mcp::kErrConnectionClosed, "session"), true},
      {base::New("calling x: server is closing: EOF (retry)"), true},
      {base::New("message too large"), false},
      {base::New("EOFS"), false},
  };
  for (const auto& c : cases) {
    // Labels each failing row with its message, or "none" for the empty optional.
    SCOPED_TRACE(c.err ? c.err->message() : "none");
    EXPECT_EQ(isGracefulShutdownError(c.err), c.graceful);
  }
}

TEST(ServerIdentity, InstructionsAndIcons) {
  // Exact lengths pin the instruction text; 1350 is also what the initialize result carries in the
  // test whose only connector is disabled.
  EXPECT_EQ(serverInstructions(1).size(), 1064u);
  EXPECT_EQ(serverInstructions(0).size(), 1350u);
  EXPECT_THAT(serverInstructions(0), EndsWith("to add new ones from the registry."));
  EXPECT_THAT(serverInstructions(2), StartsWith("Orvik is an MCP security proxy that provides observability and policy "
                                                "enforcement for MCP communications.\n\nWhen the user asks"));
  auto icons = serverIcons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].theme, "light");
  EXPECT_EQ(icons[1].theme, "dark");
  for (const auto& icon : icons) {
    EXPECT_EQ(icon.mime_type, "image/svg+xml");
    EXPECT_EQ(icon.sizes, std::vector<std::string>{"any"});
    ASSERT_THAT(icon.src, StartsWith("data:image/svg+xml;base64,"));
    // The base64 payload starts right after the data-URI prefix, so the prefix is cut off before
    // decoding.
    auto svg = base::Base64Decode(icon.src.substr(std::string("data:image/svg+xml;base64,").size()));
    ASSERT_TRUE(svg);
    EXPECT_THAT(*svg, HasSubstr("width=\"88\" height=\"76\""));
  }
  // 26 is the length of "data:image/svg+xml;base64,"; the light-theme icon draws in near-black
  // #090909 and the dark-theme one in white.
  EXPECT_THAT(*base::Base64Decode(icons[0].src.substr(26)), HasSubstr("#090909"));
  EXPECT_THAT(*base::Base64Decode(icons[1].src.substr(26)), HasSubstr("#FFFFFF"));
}

TEST(HubSyncBlockers, Order) {
  config::Config cfg = config::DefaultConfig();
  // Defaults trip all three blockers, listed in this fixed order; the three fields below are
  // exactly what clears them.
  EXPECT_EQ(hubSyncBlockers(cfg),
            (std::vector<std::string>{"hub.enabled=false", "hub.gateway_id is empty", "hub auth token is empty"}));
  cfg.Hub.Enabled = true;
  cfg.Hub.GatewayID = "g-1";
  cfg.Hub.AccessToken = "tok";
  EXPECT_TRUE(hubSyncBlockers(cfg).empty());
}

// ---- runStart in-process, with MCP over pipes ----

// FakeAggregator records what start asks of it.
class FakeAggregator : public GatewayAggregator {
 public:
  // Counters are atomic because runStart drives the fake from its own thread while the test thread
  // reads them. on_start runs inside Start with the gateway's context so a test can block or raise
  // a signal there. ready keeps the callback so a test can simulate a connector that comes up
  // later. tools and infos are handed back as set.
  std::atomic<int> starts{0}, stops{0};
  std::function<void(const base::Context&)> on_start;
  UpstreamReadyFunc ready;
  std::vector<mcp::Tool> tools;
  std::vector<UpstreamInfo> infos;

  void SetPipeline(std::shared_ptr<pipeline::Pipeline>) override {}
  void SetAuthEventEmitter(std::shared_ptr<observability::EventRecorder>) override {}
  void SetOnUpstreamReady(UpstreamReadyFunc fn) override { ready = std::move(fn); }
  void Start(const base::Context& ctx) override {
    ++starts;
    if (on_start) on_start(ctx);
  }
  void Stop() override { ++stops; }
  std::vector<UpstreamInfo> UpstreamInfos() override { return infos; }
  std::vector<mcp::Tool> GetAllTools() override { return tools; }
  std::vector<mcp::Resource> GetAllResources() override { return {}; }
  std::vector<mcp::Prompt> GetAllPrompts() override { return {}; }
  mcpfront::UpstreamLists UpstreamCapabilities(const mcpfront::UpstreamClient*) override { return {}; }
  // Echoes "fake " plus the tool name, so a test can tell that a call was routed to the
  // aggregator.
  base::Result<mcp::CallToolResult> CallTool(const base::Context&, const std::string& name, json::Value) override {
    return mcp::CallToolResult{.content = {mcp::Content::Text("fake " + name)}};
  }
  // Resources and prompts always fail here; no test reads them successfully.
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context&, const std::string& uri) override {
    return base::Errorf("resource not found: {}", uri);
  }
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context&, const std::string& name,
                                               const std::map<std::string, std::string>&) override {
    return base::Errorf("prompt not found: {}", name);
  }
};

// Fixture isolating each test's home, environment, hooks and aggregator factory, all restored in
// TearDown.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No colour codes, so stderr can be matched against plain strings.
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    // The pid and the test name keep concurrent processes and successive tests from sharing a
    // home.
    home_ = fs::temp_directory_path() /
            ("orvik-start-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_);
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    setenv("ORVIK_NO_AUTO_LOGIN", "1", 1);
    config::SetProfile("");
    // Hooks and the factory are saved before any test overrides them; TearDown puts both back.
    saved_hooks_ = startHooks();
    saved_new_ = NewAggregator();
    agg_ = std::make_shared<FakeAggregator>();
    // Whatever the config says, runStart receives this fixture's fake.
    NewAggregator() = [this](std::shared_ptr<config::Config>) { return agg_; };
  }
  void TearDown() override {
    startHooks() = saved_hooks_;
    NewAggregator() = saved_new_;
    setenv("HOME", saved_home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("ORVIK_NO_AUTO_LOGIN");
    fs::remove_all(home_);
  }

  // Matches XDG_CONFIG_HOME set in SetUp plus "orvik", where start keeps config and state.
  fs::path StateDir() const { return home_ / ".config" / "orvik"; }
  void WriteConfig(const std::string& yaml) {
    fs::create_directories(StateDir());
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before runStart reads it.
    std::ofstream(StateDir() / "config.yaml") << yaml;
  }

  // Run starts the gateway on a thread with MCP over pipes.
  struct Run {
    // to_gw carries agent-to-gateway bytes and from_gw gateway-to-agent; index 0 is each pipe's
    // read end, 1 its write end.
    int to_gw[2], from_gw[2];
    std::thread thread;
    // Stays -1 until runStart returns; read only after the thread is joined.
    std::atomic<int> code{-1};
    std::unique_ptr<mcp::StdioTransport> client_transport;
    std::shared_ptr<mcp::ClientSession> session;

    // in_fd >= 0 replaces the agent's pipe as the gateway's input.
    explicit Run(StartOptions opts, int in_fd = -1) {
      EXPECT_EQ(::pipe(to_gw), 0);
      EXPECT_EQ(::pipe(from_gw), 0);
      // When in_fd replaces the input, to_gw[0] stays open but unread.
      opts.in_fd = in_fd >= 0 ? in_fd : to_gw[0];
      opts.out_fd = from_gw[1];
      // opts is captured by value so the thread does not depend on the constructor's argument. The
      // gateway may start writing before the transport below exists; the pipe buffers it.
      thread = std::thread([this, opts] { code = runStart(opts); });
      // The client reads what the gateway writes and writes what the gateway reads.
      client_transport = std::make_unique<mcp::StdioTransport>(from_gw[0], to_gw[1]);
    }
    bool Connect() {
      mcp::Client client({.name = "test-agent", .version = "0.1"});
      // Bounded, so a gateway that ended early fails the test instead of
      // hanging it.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
      // Performs the MCP initialize handshake; failure is reported through ADD_FAILURE, and the
      // false return lets callers ASSERT.
      auto s = client.Connect(ctx, *client_transport);
      cancel();
      if (!s) ADD_FAILURE() << s.error().message();
      // The session is kept for later ListTools and CallTool calls and closed in the destructor.
      if (s) session = *s;
      return static_cast<bool>(s);
    }
    // CloseInput ends the agent's side like an agent that exits.
    int CloseInputAndWait() {
      ::close(to_gw[1]);
      // Marks the end closed so the destructor does not close it a second time.
      to_gw[1] = -1;
      return Wait();
    }
    int Wait() {
      // Joining twice is avoided, so Wait can be called from a test and again from the destructor.
      if (thread.joinable()) thread.join();
      return code.load();
    }
    ~Run() {
      // The agent's write end is closed before joining, so a gateway still serving sees end of
      // input and the join can finish.
      if (to_gw[1] >= 0) ::close(to_gw[1]);
      Wait();
      if (session) (void)session->Close();
      // to_gw[1] is absent here because it is handled above.
      for (int fd : {to_gw[0], from_gw[0], from_gw[1]}) {
        if (fd >= 0) ::close(fd);
      }
    }
  };

  fs::path home_;
  std::string saved_home_;
  StartHooks saved_hooks_;
  AggregatorFactory saved_new_;
  std::shared_ptr<FakeAggregator> agg_;
};

// Both a YAML parse error and a validation error end with exit code 1, a specific stderr prefix,
// and no aggregator start.
TEST_F(StartTest, BadConfigurationEndsWithExitCodeOne) {
  struct Case {
    std::string yaml, message;
  };
  const Case cases[] = {
      {"server: [unclosed\n", "Failed to load config: failed to parse config file: "},
      {"server:\n  name: \"\"\n", "Invalid config: server.name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Each case overwrites the same config.yaml.
    WriteConfig(c.yaml);
    ::testing::internal::CaptureStderr();
    // Called directly with default options and no pipes; with a bad config it returns before
    // serving.
    int code = runStart({});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_THAT(err, StartsWith(c.message));
    EXPECT_EQ(agg_->starts.load(), 0);
  }
}

TEST_F(StartTest, NoConnectorsServesAndEndsOnInputClose) {
  // The only connector is disabled, so start serves with no connector.
  WriteConfig("server:\n  name: orvik\nupstream:\n  off:\n    command: x\n    enabled: false\n");
  // Pre-existing content lets the test check that start empties sync.log.
  std::ofstream(StateDir() / "sync.log") << "old run\n";
  ::testing::internal::CaptureStderr();
  int code;
  {
    // The version given here flows into server_info and the banner line.
    Run run({.version = "9.9.9"});
    ASSERT_TRUE(run.Connect());
    const auto& init = run.session->initialize_result();
    EXPECT_EQ(init.server_info.name, "orvik");
    EXPECT_EQ(init.server_info.title, "Orvik Security Proxy");
    EXPECT_EQ(init.server_info.version, "9.9.9");
    EXPECT_EQ(init.server_info.icons.size(), 2u);
    EXPECT_EQ(init.instructions.size(), 1350u);
    // Closing the agent's input is the normal end of a session and yields exit code 0.
    code = run.CloseInputAndWait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(agg_->starts.load(), 0) << "no enabled connector: the aggregator is not started";
  EXPECT_EQ(agg_->stops.load(), 1) << "stopped on the way out even when never started";
  EXPECT_THAT(err, HasSubstr("◆ Orvik  v9.9.9\n\n"));
  EXPECT_THAT(err, HasSubstr("No connectors configured yet · add one with 'orvik add <name> <url>'"));
  EXPECT_THAT(err, HasSubstr("Ready · logs: "));
  EXPECT_THAT(err, HasSubstr("Goodbye!"));
  EXPECT_THAT(err, Not(HasSubstr("Error: ")));
  // find returning npos means the old line is gone.
  EXPECT_EQ(ReadFile(StateDir() / "sync.log").find("old run"), std::string::npos) << "sync.log is emptied";
  EXPECT_TRUE(fs::exists(StateDir() / "orvik.db"));
  EXPECT_TRUE(fs::is_directory(StateDir() / "logs"));
}

TEST_F(StartTest, AnAgentThatLeavesWhileConnectorsConnectCallsStartUpOff) {
  // One enabled connector makes start call Start on the aggregator.
  WriteConfig("server:\n  name: orvik\nupstream:\n  slow:\n    command: x\n    enabled: true\n");
  std::atomic<bool> connecting{false};
  agg_->on_start = [&](const base::Context& ctx) {
    connecting = true;
    // Start blocks until the context it was given is cancelled, standing in for a connector that
    // never answers.
    ctx.Wait();  // a connector that never answers, until start-up is called off
  };
  ::testing::internal::CaptureStderr();
  int code;
  {
    Run run({});
    // The agent leaves without ever connecting; start must cancel start-up, stop the aggregator
    // and still exit 0.
    code = run.CloseInputAndWait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(connecting.load());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(agg_->stops.load(), 1);
  EXPECT_THAT(err, HasSubstr("Goodbye!"));
  EXPECT_THAT(err, Not(HasSubstr("Error: ")));
}

TEST_F(StartTest, ASignalWhileConnectingLeavesTheBannerWhole) {
  WriteConfig("server:\n  name: orvik\nupstream:\n  slow:\n    command: x\n    enabled: true\n");
  // The failed state with its reason becomes the problem line expected on the banner.
  agg_->infos = {{.Name = "slow", .State = "failed", .StateReason = "connect cancelled", .TransportType = "stdio"}};
  agg_->on_start = [&](const base::Context& ctx) {
    ::kill(::getpid(), SIGTERM);
    ctx.Wait();  // cancelled by the signal handler
  };
  ::testing::internal::CaptureStderr();
  int code;
  {
    Run run({});
    // No input is closed here; only the signal ends the run.
    code = run.Wait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  // Positions of each banner part; the checks below require header, problem, ready, shutdown
  // notice and goodbye in that order.
  size_t header = err.find("Orvik  v"), problem = err.find("Upstream \"slow\": failed to connect \u2014 connect cancelled"),
         ready = err.find("Ready \u00b7 logs: "), shutting = err.find("\nShutting down...\n"), bye = err.find("Goodbye!");
  ASSERT_NE(header, std::string::npos) << err;
  ASSERT_NE(problem, std::string::npos) << err;
  ASSERT_NE(ready, std::string::npos) << err;
  ASSERT_NE(shutting, std::string::npos) << err;
  ASSERT_NE(bye, std::string::npos) << err;
  EXPECT_LT(header, problem);
  EXPECT_LT(problem, ready);
  EXPECT_LT(ready, shutting) << "the banner is printed whole before the shutdown notice";
  EXPECT_LT(shutting, bye);
  EXPECT_EQ(agg_->stops.load(), 1);
}

TEST_F(StartTest, ABrokenStoreIsNamedOnTheBanner) {
  WriteConfig("server:\n  name: orvik\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  agg_->infos = {{.Name = "a", .State = "healthy", .TransportType = "stdio"}};
  // 4096 'x' bytes where the store expects a database, so storage migration fails.
  std::ofstream(StateDir() / "orvik.db") << std::string(4096, 'x');  // not a database
  ::testing::internal::CaptureStderr();
  int code;
  {
    Run run({});
    code = run.CloseInputAndWait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  // The warning must sit between the header and the connector summary.
  size_t warning = err.find("  \u26a0 Every call will be refused: could not migrate storage: ");
  ASSERT_NE(warning, std::string::npos) << err;
  EXPECT_LT(err.find("Orvik  v"), warning);
  EXPECT_LT(warning, err.find("Proxying 1 connector"));
}

TEST_F(StartTest, AnAgentThatListsToolsOnceRightAfterInitializeSeesThem) {
  WriteConfig("server:\n  name: gw\nupstream:\n  gh:\n    url: http://127.0.0.1:1/mcp\n    enabled: true\n");
  // The connector comes up only after the agent had a chance to connect.
  std::mutex mu;
  std::condition_variable cv;
  bool agent_connected = false;
  agg_->on_start = [&](const base::Context&) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(1), [&] { return agent_connected; });
    agg_->tools = {{.name = "gh__create_issue", .input_schema = json::Object{{"type", "object"}}}};
  };
  ::testing::internal::CaptureStderr();
  {
    Run run({});
    ASSERT_TRUE(run.Connect());
    {
      std::lock_guard<std::mutex> l(mu);
      // The flag is set under the lock the waiter's predicate reads; notifying after releasing it
      // is enough.
      agent_connected = true;
    }
    cv.notify_all();
    // A single listing, with no retry, must already include the connector's tool.
    auto listed = run.session->ListTools(base::Context::Background());
    ASSERT_TRUE(listed) << listed.error().message();
    auto mirrored = Mirrored(listed->tools);
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(mirrored[0].name, "gh__create_issue");
    EXPECT_EQ(run.CloseInputAndWait(), 0);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(StartTest, MirrorsAfterStartAndOnReadyCallback) {
  WriteConfig("server:\n  name: gw\nupstream:\n  gh:\n    url: http://127.0.0.1:1/mcp\n    enabled: true\n");
  agg_->tools = {{.name = "gh__create_issue", .input_schema = json::Object{{"type", "object"}}}};
  agg_->infos = {{.Name = "gh", .State = "healthy", .TransportType = "streamable-http", .ToolCount = 1}};
  ::testing::internal::CaptureStderr();
  {
    Run run({});
    ASSERT_TRUE(run.Connect());
    std::vector<std::string> names;
    // Polls up to 400 times at 10 ms, about 4 s, until the mirrored list is non-empty.
    for (int i = 0; i < 400 && names.size() < 1; ++i) {
      names.clear();
      auto listed = run.session->ListTools(base::Context::Background());
      ASSERT_TRUE(listed) << listed.error().message();
      for (const auto& t : Mirrored(listed->tools)) names.push_back(t.name);
      if (names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(names, std::vector<std::string>{"gh__create_issue"});
    // A connector that becomes ready later is mirrored from the lists given.
    ASSERT_TRUE(agg_->ready);
    mcpfront::UpstreamClient late{.Name = "late"};
    // Simulates a connector named "late" becoming ready with one tool "t"; the next listing must
    // then show both mirrored tools.
    agg_->ready(&late, {{.name = "t", .input_schema = json::Object{{"type", "object"}}}}, {}, {});
    auto after = run.session->ListTools(base::Context::Background());
    ASSERT_TRUE(after);
    EXPECT_EQ(Mirrored(after->tools).size(), 2u);
    // The call is routed to FakeAggregator::CallTool, whose echo is checked below.
    auto r = run.session->CallTool(base::Context::Background(), {.name = "gh__create_issue"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content[0].text(), "fake gh__create_issue");
    EXPECT_EQ(run.CloseInputAndWait(), 0);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // The summary counts the infos entry and its ToolCount of 1.
  EXPECT_THAT(err, HasSubstr("  ✓ Proxying 1 connector · 1 tool\n"));
}

TEST_F(StartTest, WorkerFaultIsRecordedAndEndsWithExitCodeOne) {
  // An enabled connector plus a disabled profile-managed one makes start run the seed auth sweep;
  // gateway_id is set but the hub is otherwise unlinked.
  WriteConfig(
      "server:\n  name: orvik\nhub:\n  gateway_id: g-1\nupstream:\n"
      "  a:\n    command: x\n    enabled: true\n"
      "  seeded:\n    command: y\n    enabled: false\n    managed_by: \"profile:p1\"\n");
  // The worker faults once the agent is connected.
  auto go = std::make_shared<std::atomic<bool>>(false);
  // go is a shared_ptr captured by value, so the flag lives as long as the hook copy does.
  startHooks().seedAuthSweep = [go](WorkerEnv& env) {
    // Spins until go is set or WaitFor returns true for the gateway context, then throws.
    while (!go->load() && !env.gateway_ctx.WaitFor(std::chrono::milliseconds(5))) {
    }
    throw std::runtime_error("boom");
  };
  ::testing::internal::CaptureStderr();
  int code;
  {
    Run run({.version = "1.0.0"});
    ASSERT_TRUE(run.Connect());
    go->store(true);
    code = run.Wait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // An exception in a worker ends the run with exit code 1 and is written to crash.log with the
  // version, gateway id and worker name.
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr("Goodbye!"));
  std::string crash = ReadFile(StateDir() / "crash.log");
  EXPECT_THAT(crash, HasSubstr("] panic version=1.0.0 gateway=g-1 goroutine=seed-auth-sweep panic=boom\n"));
  EXPECT_EQ(agg_->stops.load(), 1);
  // gateway_id is set, so only the other two blockers are listed.
  EXPECT_THAT(ReadFile(StateDir() / "sync.log"), HasSubstr("Hub sync not starting: hub.enabled=false, hub auth token is empty"));
}

TEST_F(StartTest, SeedSweepNeedsAnEnabledConnector) {
  // Both profile-tied connectors are disabled and nothing else is configured, so the sweep hook
  // must not run.
  WriteConfig(
      "server:\n  name: orvik\nupstream:\n"
      "  seeded:\n    command: y\n    enabled: false\n    managed_by: \"profile:p1\"\n"
      "  sourced:\n    command: z\n    enabled: false\n    source: \"profile:p2\"\n");
  std::atomic<bool> ran{false};
  startHooks().seedAuthSweep = [&](WorkerEnv&) { ran = true; };
  ::testing::internal::CaptureStderr();
  {
    Run run({});
    ASSERT_TRUE(run.Connect());
    EXPECT_EQ(run.CloseInputAndWait(), 0);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran.load());
}

TEST_F(StartTest, NonGracefulServingErrorIsReportedEverywhere) {
  WriteConfig("server:\n  name: orvik\n");
  ::testing::internal::CaptureStderr();
  int code;
  {
    // Input that fails to read (a directory) ends serving with an error
    // that is not the end of the agent's input.
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // The agent's own pipe stays unused; the gateway reads from the directory.
    Run run({}, dir);
    code = run.Wait();
    ::close(dir);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr("Error: "));
  EXPECT_THAT(ReadFile(StateDir() / "sync.log"), HasSubstr("] MCP server exited unexpectedly: "));
  // With no version option and no hub config, the record carries version=dev and an empty gateway.
  EXPECT_THAT(ReadFile(StateDir() / "crash.log"), HasSubstr("] exit_error version=dev gateway= error=\""));
  EXPECT_EQ(agg_->stops.load(), 1);
}

TEST_F(StartTest, SigtermShutsDownInOrder) {
  WriteConfig("server:\n  name: orvik\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  ::testing::internal::CaptureStderr();
  int code;
  {
    Run run({});
    ASSERT_TRUE(run.Connect());
    // The aggregator starts on its own task; wait for it (an ASSERT here
    // would leave the stderr capture open for the next test).
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         agg_->starts.load() == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(agg_->starts.load(), 1);
    ::kill(::getpid(), SIGTERM);
    code = run.Wait();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  // The shutdown notice and goodbye must be adjacent lines.
  EXPECT_THAT(err, HasSubstr("\nShutting down...\nGoodbye!\n"));
  EXPECT_EQ(agg_->stops.load(), 1);
}

TEST_F(StartTest, UpdateHandOff) {
  struct Case {
    std::string name;
    bool downloaded, managed, apply_fails;
    std::string stderr_has, synclog_has;
  };
  // Without a download the update is only announced. With one, a managed install goes through
  // ApplyDownloadedManaged and others through replaceBinary, which always fails here; sync.log is
  // checked only where synclog_has is non-empty.
  const Case cases[] = {
      {"announce", false, false, false, "Update available: v2.0.0. Run 'orvik update' to install.", ""},
      {"managed-fails", true, true, true, "Applying update v2.0.0...\nUpdate failed: disk full", "Managed update failed: disk full"},
      {"managed-ok", true, true, false, "Updated to v2.0.0", "Managed update applied: v2.0.0"},
      {"replace-fails", true, false, true, "Applying update v2.0.0... (press Ctrl+C to skip)\nUpdate failed: read-only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("server:\n  name: orvik\n");
    fs::path download = home_ / ("orvik-new-" + c.name);
    std::ofstream(download) << "binary";
    // Restores the saved hooks so no override from the previous case leaks into this one.
    startHooks() = saved_hooks_;
    // Captures c by reference; the run finishes within the same iteration, before c changes.
    startHooks().runUpdateChecker = [&](WorkerEnv& env) {
      std::lock_guard lock(env.pending_update->mu);
      env.pending_update->result = pendingUpdateState::CheckResult{"1.0.0", "2.0.0", true};
      if (c.downloaded) env.pending_update->binaryPath = download.string();
    };
    startHooks().ShouldApplyManagedUpdate = [&](const config::Config&) { return c.managed; };
    startHooks().ApplyDownloadedManaged = [&](const base::Context&, const std::string&, const std::string& v) -> base::Status {
      EXPECT_EQ(v, "2.0.0");
      if (c.apply_fails) return base::New("disk full");
      return base::Ok();
    };
    startHooks().replaceBinary = [&](const std::string&, const std::string&) -> base::Status {
      return base::New("read-only");
    };
    ::testing::internal::CaptureStderr();
    {
      Run run({});
      ASSERT_TRUE(run.Connect());
      EXPECT_EQ(run.CloseInputAndWait(), 0);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.stderr_has));
    if (!c.synclog_has.empty()) {
      EXPECT_THAT(ReadFile(StateDir() / "sync.log"), HasSubstr(c.synclog_has));
    }
    // A downloaded binary must be gone after the run, and an announce-only file is left alone.
    EXPECT_EQ(fs::exists(download), !c.downloaded) << "a download is removed once handed over";
  }
}

TEST(SyncLog, LinesAndFailures) {
  fs::path dir = fs::temp_directory_path() / ("orvik-synclog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // One left by an older run with a wider mode; the new run starts it over.
  std::ofstream(dir / "sync.log") << "old\n";
  ::chmod((dir / "sync.log").c_str(), 0644);
  {
    // With false, only the Warning line is checked on stderr; every line also goes to the file.
    auto s = SyncLog::Open((dir / "sync.log").string(), false);
    s->Write("one");
    s->Progress("two");
    ::testing::internal::CaptureStderr();
    s->Warning("three");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "three\n");
    s->Close();
  }
  // Every line gets a bracketed timestamp of the form YYYY-MM-DD HH:MM:SS, and "old" must be gone.
  EXPECT_THAT(ReadFile(dir / "sync.log"),
              MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] one
\[[^]]+\] two
\[[^]]+\] three
)"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "sync.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove(dir / "sync.log");
  // A file created from scratch must also get mode 0600.
  SyncLog::Open((dir / "sync.log").string(), false)->Close();
  ASSERT_EQ(::stat((dir / "sync.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::testing::internal::CaptureStderr();
  // Opening inside a missing directory warns on stderr instead of failing; with true, Progress
  // still reaches stderr.
  auto bad = SyncLog::Open((dir / "missing" / "sync.log").string(), true);
  bad->Progress("still printed");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("Warning: could not open sync log: "));
  EXPECT_THAT(err, HasSubstr("still printed\n"));
  fs::remove_all(dir);
}

TEST(SetupLogWriters, FailureFallsBackToStderr) {
  fs::path dir = fs::temp_directory_path() / ("orvik-logs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A regular file named "logs" blocks the log directory from being created.
  std::ofstream(dir / "logs") << "a file where the directory should be";
  ::testing::internal::CaptureStderr();
  LogWriters w = setupLogWriters(dir.string(), false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, StartsWith("Warning: could not create app log writer: "));
  // On failure no closers are returned, yet both writers are still usable, falling back to stderr.
  EXPECT_TRUE(w.closers.empty());
  ASSERT_TRUE(w.app);
  ASSERT_TRUE(w.service);
  fs::remove_all(dir);

  fs::create_directories(dir);
  LogWriters ok = setupLogWriters(dir.string(), true);
  // A successful setup returns two closers, which the test calls to release the files.
  EXPECT_EQ(ok.closers.size(), 2u);
  for (auto& c : ok.closers) c();
  fs::remove_all(dir);
}

TEST(RemoveDownloadedUpdateBinary, MissingIsNotAnError) {
  // Removing a path that does not exist, with a null second argument, must not fail the run.
  removeDownloadedUpdateBinary("/nonexistent/orvik-update", nullptr);
  EXPECT_FALSE(currentBinaryPath().empty());
}

}  // namespace
}  // namespace orvik::cli::commands

namespace orvik::cli::commands {
namespace {

TEST_F(StartTest, FaultOfTheStartTaskStillStopsConnectors) {
  WriteConfig("server:\n  name: orvik\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  // The drift watcher is built in the start task before serving, so this throw happens after the
  // aggregator has started.
  startHooks().buildDriftWatcher = [](WorkerEnv&, const std::string&) -> WorkerBody {
    throw std::runtime_error("drift set-up broke");
  };
  ::testing::internal::CaptureStderr();
  int code;
  {
    // The fault comes before serving; the agent is never answered.
    Run run({.version = "3.0.0"});
    // No Connect: the fault ends the run before the agent is answered.
    code = run.Wait();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(agg_->starts.load(), 1);
  EXPECT_EQ(agg_->stops.load(), 1) << "no connector outlives a fault";
  // A fault in the start task is recorded as goroutine=main with an empty gateway id.
  EXPECT_THAT(ReadFile(StateDir() / "crash.log"),
              HasSubstr("] panic version=3.0.0 gateway= goroutine=main panic=drift set-up broke\n"));
}

TEST_F(StartTest, CatalogueFailureIsFatal) {
  WriteConfig("server:\n  name: orvik\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  // The catalogue is loaded before any connector starts, so its failure is fatal and the
  // aggregator is never started.
  startHooks().LoadGuardrailCatalog = []() -> base::Status { return base::New("guardrail pii: bad schema"); };
  ::testing::internal::CaptureStderr();
  int code = runStart({});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err, HasSubstr("Fatal: failed to load guardrail catalog: guardrail pii: bad schema\n"));
  EXPECT_EQ(agg_->starts.load(), 0);
}

TEST(DefaultStartHooks, FillTheGuardrailEngineHooks) {
  StartHooks hooks = DefaultStartHooks();
  ASSERT_TRUE(hooks.LoadGuardrailCatalog);
  ASSERT_TRUE(hooks.AssembleGuardrailEngine);
  ASSERT_TRUE(hooks.NewServerAdmission);
  ASSERT_TRUE(hooks.CloseEvaluators);
  // The default catalogue loads successfully.
  EXPECT_TRUE(hooks.LoadGuardrailCatalog());

  // Without a store nothing is assembled and admission is unavailable.
  WorkerEnv env;
  // A config but no governance store: admission must refuse with "governance store unavailable".
  env.config = std::make_shared<config::Config>();
  auto admit = hooks.NewServerAdmission(env);
  auto answer = admit(base::Context::Background(), {.Operation = "server_add", .ServerName = "x"});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("governance store unavailable"));
  hooks.CloseEvaluators();  // nothing to close
}

// WaitUntil polls cond until it holds or 30 s have passed.
bool WaitUntil(const std::function<bool()>& cond) {
  // Returns false once 30 s pass without cond holding; cond is checked before each sleep.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A linked gateway fetches the guardrail configuration at start and makes
// its final pass at shutdown; one that is not linked says why after the
// background step ended.
TEST_F(StartTest, HubSyncStartsWhenLinkedAndExplainsWhenNot) {
  testing_util::FakeHub hub;
  WriteConfig("server:\n  name: orvik\nhub:\n  enabled: true\n  url: " + hub.Base() +
              "\n  gateway_id: g-1\n  access_token: tok-123\n  token_expiry: \"2099-01-01T00:00:00Z\"\n"
              "  sync_interval: abc\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  ::testing::internal::CaptureStderr();
  {
    Run run({.version = "1.0.0"});
    ASSERT_TRUE(run.Connect());
    // The worker's first request, before the agent leaves.
    EXPECT_TRUE(WaitUntil([&] { return !hub.RequestsTo("guardrails").empty(); }));
    EXPECT_EQ(run.CloseInputAndWait(), 0);
  }
  ::testing::internal::GetCapturedStderr();
  // Exactly one guardrails request by shutdown, carrying the configured token as a bearer header.
  EXPECT_EQ(hub.RequestsTo("guardrails").size(), 1u);
  EXPECT_EQ(hub.RequestsTo("guardrails")[0].Header("Authorization"), "Bearer tok-123");
  std::string log = ReadFile(StateDir() / "sync.log");
  // "abc" is not a valid interval, so the default of 1m0s is used; token_len=7 is the length of
  // "tok-123".
  for (const char* line : {"] Hub sync starting: hub=", ", gateway=g-1, token_len=7\n",
                           "] Invalid sync interval, using default: ", "] Hub sync enabled (interval: 1m0s)\n",
                           "] Shutdown: performing final sync...\n", "] Final sync: no new data\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }

  // The second run has no hub section, so after the auto-link attempt sync.log must list all three
  // blockers.
  WriteConfig("server:\n  name: orvik\nupstream:\n  a:\n    command: x\n    enabled: true\n");
  ::testing::internal::CaptureStderr();
  {
    Run run({});
    ASSERT_TRUE(run.Connect());
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(StateDir() / "sync.log").find("Auto-link") != std::string::npos; }));
    EXPECT_EQ(run.CloseInputAndWait(), 0);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(ReadFile(StateDir() / "sync.log"),
              HasSubstr("Auto-link completed but hub sync still cannot start: hub.enabled=false, "
                        "hub.gateway_id is empty, hub auth token is empty\n"));
}

}  // namespace
}  // namespace orvik::cli::commands
