// The aggregator against real MCP servers: the reference "everything" server
// over stdio, streamable HTTP and SSE, the reference filesystem server, and
// the local fake server for faults. Skipped when the npm peers are missing
// (run scripts/deps.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/test_util.h"
#include "src/core/aggregator.h"
#include "src/core/core_test_util.h"
#include "src/testing/temp_dir.h"

namespace orvik::core {
namespace {

using namespace std::chrono_literals;
using coretest::CaptureLog;
using mcp::testing_util::FreePort;
using mcp::testing_util::NodePeer;
using ::testing::HasSubstr;

std::string FakeServer() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

bool WaitForPort(int port) {
  return Eventually([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  });
}

// Gone: the process no longer exists, or only as a zombie nobody reaped.
bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  return stat.empty() || stat.find(") Z") != std::string::npos || stat.find(") X") != std::string::npos;
}

// HTTPPeer runs the everything server in one of its HTTP modes on a free
// loopback port, for as long as it lives.
struct HTTPPeer {
  std::unique_ptr<mcp::Connection> proc;
  int port = 0;

  static std::unique_ptr<HTTPPeer> Start(const std::string& mode) {
    auto node = NodePeer("@modelcontextprotocol/server-everything/dist/index.js");
    auto preload = NodePeer("loopback_only.cjs");
    if (!node || !preload) return nullptr;
    auto p = std::make_unique<HTTPPeer>();
    p->port = FreePort();
    mcp::CommandOptions o;
    o.argv = {node->node, "--require", preload->script, node->script, mode};
    o.env = base::Environ();
    o.env->push_back("PORT=" + std::to_string(p->port));
    o.close_grace = 1s;
    auto c = mcp::CommandTransport(o).Connect(base::Context::Background());
    if (!c) return nullptr;
    p->proc = std::move(*c);
    if (!WaitForPort(p->port)) return nullptr;
    return p;
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

config::UpstreamServer Stdio(std::string cmd, std::vector<std::string> args) {
  config::UpstreamServer e;
  e.Command = std::move(cmd);
  e.Args = std::move(args);
  e.Enabled = true;
  return e;
}

config::UpstreamServer Remote(std::string url) {
  config::UpstreamServer e;
  e.URL = std::move(url);
  e.Enabled = true;
  return e;
}

std::string Text(const base::Result<mcp::CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& c : r->content) out += c.text();
  return out;
}

TEST(Peers, SeveralRealConnectorsAtOnce) {
  auto everything = NodePeer("@modelcontextprotocol/server-everything/dist/index.js");
  auto filesystem = NodePeer("@modelcontextprotocol/server-filesystem/dist/index.js");
  if (!everything || !filesystem) GTEST_SKIP() << "npm test peers not installed (run scripts/deps.sh)";
  auto http = HTTPPeer::Start("streamableHttp");
  auto sse = HTTPPeer::Start("sse");
  ASSERT_TRUE(http && sse) << "the HTTP peers did not start";
  ::orvik::testing_util::TempDir dir;
  {
    std::ofstream(dir.Join("hello.txt")) << "hello from the filesystem peer\n";
  }
  std::string root = std::filesystem::canonical(dir.path()).string();

  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["everything"] = Stdio(everything->node, {everything->script, "stdio"});
  cfg->Upstream["http"] = Remote(http->URL("/mcp"));
  cfg->Upstream["legacy"] = Remote(sse->URL("/sse"));
  cfg->Upstream["files"] = Stdio(filesystem->node, {filesystem->script, root});
  cfg->Upstream["fake"] = Stdio(FakeServer(), {});
  cfg->Upstream["off"] = Stdio(FakeServer(), {});
  cfg->Upstream["off"].Enabled = false;
  auto agg = NewAggregator(cfg);
  agg->SetLimitsForTest({.child_close_grace = 2s});
  auto p = pipeline::New(nullptr, nullptr);
  agg->SetPipeline(p);
  ASSERT_TRUE(agg->Start(base::Context::Background()));

  auto infos = agg->UpstreamInfos();
  ASSERT_EQ(infos.size(), 5u);
  std::map<std::string, UpstreamInfo> by;
  for (const auto& i : infos) by[i.Name] = i;
  for (const auto& [name, i] : by) {
    SCOPED_TRACE(name);
    EXPECT_EQ(i.State, "healthy") << i.StateReason;
    EXPECT_GT(i.ToolCount, 0);
  }
  EXPECT_EQ(by["http"].TransportType, "streamable-http");
  EXPECT_EQ(by["legacy"].TransportType, "sse");
  EXPECT_EQ(by["everything"].TransportType, "stdio");
  EXPECT_GT(by["everything"].ProcessPID, 0);
  EXPECT_EQ(by["http"].ProcessPID, 0);

  std::set<std::string> names;
  for (const auto& t : agg->GetAllTools()) names.insert(t.name);
  for (const char* want : {"everything__echo", "http__echo", "legacy__echo", "files__list_directory", "fake__env"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }

  auto bg = base::Context::Background();
  EXPECT_EQ(Text(agg->CallTool(bg, "everything__echo", json::Object{{"message", "hi"}})), "Echo: hi");
  EXPECT_EQ(Text(agg->CallTool(bg, "legacy__echo", json::Object{{"message", "over sse"}})), "Echo: over sse");
  EXPECT_THAT(Text(agg->CallTool(bg, "http__get-sum", json::Object{{"a", 20}, {"b", 22}})), HasSubstr("42"));
  EXPECT_THAT(Text(agg->CallTool(bg, "files__list_directory", json::Object{{"path", root}})), HasSubstr("hello.txt"));
  EXPECT_THAT(Text(agg->CallTool(bg, "files__read_text_file", json::Object{{"path", root + "/hello.txt"}})),
              HasSubstr("hello from the filesystem peer"));

  // A resource and a prompt of the everything server, from whichever of
  // its three connections serves them.
  auto resources = agg->GetAllResources();
  ASSERT_FALSE(resources.empty());
  auto read = agg->ReadResource(bg, resources[0].uri);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_FALSE(read->contents.empty());
  EXPECT_EQ(read->contents[0].uri(), resources[0].uri);
  auto prompt = agg->GetPrompt(bg, "args-prompt", std::map<std::string, std::string>{{"city", "Oslo"}, {"state", "Viken"}});
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_THAT(json::Write(prompt->messages.at(0).content.value), HasSubstr("Oslo"));

  // The catalogue names the servers as they introduced themselves.
  auto report = agg->ToolCatalogSnapshot(bg);
  ASSERT_EQ(report.Servers.size(), 5u);
  for (const auto& s : report.Servers) {
    SCOPED_TRACE(s.ConfigLabel);
    EXPECT_FALSE(s.ServerName.empty());
  }
  auto http_server = std::find_if(report.Servers.begin(), report.Servers.end(),
                                  [](auto& s) { return s.ConfigLabel == "http"; });
  ASSERT_NE(http_server, report.Servers.end());
  EXPECT_EQ(http_server->IdentityValue, "http://127.0.0.1:" + std::to_string(http->port) + "/mcp");

  // The everything server crashes between calls: once the gateway has
  // seen it go (and reaped it), the next call reconnects to a new child
  // and succeeds.
  int old_pid = by["everything"].ProcessPID;
  ::kill(old_pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return ::kill(old_pid, 0) != 0; }));
  EXPECT_EQ(Text(agg->CallTool(bg, "everything__echo", json::Object{{"message", "again"}})), "Echo: again");
  int new_pid = 0;
  for (const auto& i : agg->UpstreamInfos()) {
    if (i.Name == "everything") new_pid = i.ProcessPID;
  }
  EXPECT_NE(new_pid, old_pid);
  EXPECT_GT(new_pid, 0);

  // A tools/list_changed from a connector refreshes its routing.
  EXPECT_EQ(Text(agg->CallTool(bg, "fake__burst", json::Object{{"count", 2}})), "added");
  EXPECT_TRUE(Eventually([&] { return agg->CallTool(bg, "fake__extra1", nullptr).has_value(); }));
  EXPECT_EQ(Text(agg->CallTool(bg, "fake__extra1", nullptr)), "extra");

  std::vector<int> pids;
  for (const auto& i : agg->UpstreamInfos()) {
    if (i.ProcessPID > 0) pids.push_back(i.ProcessPID);
  }
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_TRUE(agg->Stop());
  for (int pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "a connector process outlived shutdown";
  }
  EXPECT_TRUE(Eventually([&] { return Gone(old_pid); }));
}

// A connector started through a shell (as npx does) leaves no grandchild
// behind: the whole process group ends with the session.
TEST(Peers, ShutdownEndsTheWholeProcessGroup) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  ::orvik::testing_util::TempDir dir;
  std::string pidfile = dir.Join("grandchild.pid");
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["shell"] =
      Stdio("/bin/sh", {"-c", "sleep 300 & echo $! > " + pidfile + "; exec " + FakeServer()});
  auto agg = NewAggregator(cfg);
  agg->SetLimitsForTest({.child_close_grace = 1s});
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  ASSERT_TRUE(agg->HasHealthyUpstream("shell"));
  int grandchild = 0;
  {
    std::ifstream f(pidfile);
    f >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(Gone(grandchild));
  int child = agg->UpstreamInfos().at(0).ProcessPID;
  ASSERT_TRUE(agg->Stop());
  EXPECT_TRUE(Gone(child));
  // SIGKILL is delivered asynchronously: give the kernel a moment.
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); })) << "the grandchild survived the connector";
}

// The gateway's own Hub credentials never reach a connector.
TEST(Peers, ConnectorsDoNotInheritTheGatewaysSecrets) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  ::orvik::testing_util::ScopedEnv env({{"ORVIK_DEPLOY_KEY", std::optional<std::string>("dk_live_secret")},
                                        {"ORVIK_SYNC_TOKEN", std::optional<std::string>("hub-token")},
                                        {"CORE_PEER_INHERITED", std::optional<std::string>("visible")}});
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["fake"] = Stdio(FakeServer(), {});
  cfg->Upstream["fake"].Env = {{"CONFIGURED_TOKEN", "for-the-connector"}};
  auto agg = NewAggregator(cfg);
  agg->SetLimitsForTest({.child_close_grace = 1s});
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  auto bg = base::Context::Background();
  auto env_of = [&](const std::string& name) { return Text(agg->CallTool(bg, "fake__env", json::Object{{"name", name}})); };
  EXPECT_EQ(env_of("ORVIK_DEPLOY_KEY"), "<unset>");
  EXPECT_EQ(env_of("ORVIK_SYNC_TOKEN"), "<unset>");
  EXPECT_EQ(env_of("CORE_PEER_INHERITED"), "visible");
  EXPECT_EQ(env_of("CONFIGURED_TOKEN"), "for-the-connector");
  EXPECT_EQ(agg->UpstreamInfos().at(0).AuthMethod, "env_credential");
  ASSERT_TRUE(agg->Stop());
}

// A child that prints plain text on its standard output is reported as not
// speaking MCP, with the hint.
TEST(Peers, PlainTextOnStdoutIsAProtocolError) {
  if (!std::filesystem::exists(FakeServer())) GTEST_SKIP() << "fake server not built";
  CaptureLog logs;
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["chatty"] = Stdio(FakeServer(), {"--banner"});
  auto agg = NewAggregator(cfg);
  agg->SetLimitsForTest({.connect = 10s, .child_close_grace = 1s});
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  auto s = agg->UpstreamStatusSnapshots()["chatty"];
  EXPECT_EQ(s.State, "failed");
  EXPECT_THAT(s.StateReason, HasSubstr("looking for beginning of value"));
  auto rec = logs.With("server not speaking valid MCP protocol");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].GetString("command"), FakeServer() + " --banner");
  ASSERT_TRUE(agg->Stop());
}

TEST(Peers, MissingCommandFailsWithTheLibrarysText) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["missing"] = Stdio("orvik-no-such-command-here", {});
  cfg->Upstream["empty"] = config::UpstreamServer{};
  cfg->Upstream["empty"].Enabled = true;
  auto agg = NewAggregator(cfg);
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  auto states = agg->UpstreamStatusSnapshots();
  EXPECT_EQ(states["missing"].State, "failed");
  EXPECT_THAT(states["missing"].StateReason, ::testing::StartsWith("failed to connect: "));
  EXPECT_EQ(states["empty"].State, "failed");
  EXPECT_EQ(states["empty"].StateReason, "either command or url is required");
  auto infos = agg->UpstreamInfos();
  for (const auto& i : infos) EXPECT_EQ(i.ProcessPID, 0);
}

// A streamable HTTP connector that refuses without a usable credential is
// "needs_auth" with the set-token advice when no OAuth support is present.
TEST(Peers, RefusedRemoteConnectorNeedsAuth) {
  auto http = HTTPPeer::Start("streamableHttp");
  if (!http) GTEST_SKIP() << "npm test peers not installed (run scripts/deps.sh)";
  // The reference server accepts everyone; a refusing front is simulated by
  // the transport the entry carries.
  auto refusing = std::make_shared<http::TransportFunc>([](const base::Context&, http::Request&)
                                                            -> base::Result<std::unique_ptr<http::Response>> {
    auto r = std::make_unique<http::Response>();
    r->status = 401;
    r->reason = "Unauthorized";
    r->header.Set("WWW-Authenticate", "Bearer realm=\"x\"");
    r->body = http::StringBody("");
    return r;
  });
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["locked"] = Remote(http->URL("/mcp"));
  cfg->Upstream["locked"].HTTPClient = std::make_shared<http::Client>(refusing);
  auto agg = NewAggregator(cfg);
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  auto s = agg->UpstreamStatusSnapshots()["locked"];
  EXPECT_EQ(s.State, "needs_auth") << s.StateReason;
  EXPECT_THAT(s.StateReason, HasSubstr("orvik config set-token locked"));
}

// Configured headers reach a remote connector on every request, with
// canonical names; a refusal without any OAuth support is "needs_auth".
TEST(Peers, ConfiguredHeadersAndARefusingServer) {
  httplib::Server srv;
  srv.set_keep_alive_max_count(1);  // stop() need not wait for idle connections
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  srv.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [k, v] : req.headers) seen.emplace_back(k, v);
    }
    res.status = 401;
    res.set_content("{\"error\":\"unauthorized\"}", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["locked"] = Remote("http://127.0.0.1:" + std::to_string(port) + "/mcp");
  cfg->Upstream["locked"].Headers = {{"x-api-key", "K-123"}, {"authorization", "Bearer abcdefghijklmnopqrstuv"}};
  auto agg = NewAggregator(cfg);
  CaptureLog logs;
  ASSERT_TRUE(agg->Start(base::Context::Background()));
  srv.stop();
  t.join();
  auto s = agg->UpstreamStatusSnapshots()["locked"];
  EXPECT_EQ(s.State, "needs_auth") << s.StateReason;
  EXPECT_EQ(agg->UpstreamInfos().at(0).AuthMethod, "pat");
  bool key = false, auth = false;
  for (const auto& [k, v] : seen) {
    if (k == "X-Api-Key" && v == "K-123") key = true;
    if (k == "Authorization" && v == "Bearer abcdefghijklmnopqrstuv") auth = true;
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(auth);
  EXPECT_EQ(logs.All().find("abcdefghijklmnopqrstuv"), std::string::npos);
}

}  // namespace
}  // namespace orvik::core
