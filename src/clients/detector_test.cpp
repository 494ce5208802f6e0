/*
 * Tests cover gateway recognition, server counts, the JSON common form, path and file probes, the
 * pgrep guard, the version parsers, version commands run through fake executables, and Detector's
 * order, error and cancellation behaviour. AgentHome supplies the home directory the path
 * expectations compare against and holds the fake executables that the probes run in place of real
 * ones.
 */
#include "src/clients/detector.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "src/clients/clients_test_util.h"
#include "src/clients/migration.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;

// The cases cover a Windows path in upper case, a trailing slash and a bare name, next to near
// misses such as "orvik-dev" and a directory named orvik whose last element is "node".
TEST(ClientModel, RecognisesTheGatewayCommand) {
  struct Case {
    std::string command;
    bool want;
  };
  const Case cases[] = {
      {"/usr/local/bin/orvik", true},
      {"C:\\Program Files\\Orvik\\ORVIK.EXE", true},
      {"/opt/orvik/", true},
      {"orvik", true},
      {"/usr/bin/orvik-dev", false},
      {"npx", false},
      {"", false},
      {"/home/u/orvik/node", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(isOrvikCommand(c.command), c.want);
  }
}

TEST(ClientModel, CountsAndGatewayEntry) {
  struct Case {
    std::string name;
    std::map<std::string, MCPServerConfig> servers;
    bool has_orvik;
    int count;
    int non_orvik;
  };
  MCPServerConfig gateway{.Command = "/usr/bin/orvik", .Args = {"start"}};
  MCPServerConfig disabled = gateway;
  disabled.Enabled = false;
  MCPServerConfig npx{.Command = "npx"};
  // A disabled gateway fails HasOrvikConfigured yet still counts 1 in total and 0 as non-gateway,
  // because isOrvikEntry ignores Enabled. A foreign command under "orvik" counts as non-gateway,
  // and the key comparison is case-sensitive.
  const Case cases[] = {
      {"enabled gateway", {{"orvik", gateway}, {"db", npx}}, true, 2, 1},
      {"disabled gateway is not counted as a server", {{"orvik", disabled}}, false, 1, 0},
      {"foreign command under the name", {{"orvik", npx}}, false, 1, 1},
      {"key compared exactly", {{"Orvik", gateway}}, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.Config = ClientConfig{c.servers};
    EXPECT_EQ(client.HasOrvikConfigured(), c.has_orvik);
    EXPECT_EQ(client.MCPServerCount(), c.count);
    EXPECT_EQ(client.NonOrvikMCPServerCount(), c.non_orvik);
    // Every case holds at least one server, so this is true throughout.
    EXPECT_TRUE(client.HasMCPServers());
  }
  // A default Client has no Config at all. The next check uses a config whose map is absent.
  Client none;
  EXPECT_FALSE(none.HasMCPServers());
  EXPECT_EQ(none.MCPServerCount(), 0);
  none.Config = ClientConfig{};
  EXPECT_FALSE(none.HasOrvikConfigured());
}

// The expectations pin the start arguments: empty profile and config are omitted, a profile
// starting with '-' gets a '_' prefix, and a blank becomes '_'.
TEST(ClientModel, StartArgsAndNames) {
  EXPECT_EQ(BuildOrvikStartArgs("", ""), std::vector<std::string>{"start"});
  EXPECT_EQ(BuildOrvikStartArgs("work", "/c.yaml"),
            (std::vector<std::string>{"start", "--profile", "work", "--config", "/c.yaml"}));
  EXPECT_EQ(BuildOrvikStartArgs("-x", ""), (std::vector<std::string>{"start", "--profile", "_-x"}));
  EXPECT_EQ(BuildOrvikStartArgs("a b", ""), (std::vector<std::string>{"start", "--profile", "a_b"}));
  EXPECT_EQ(String(kVSCode), "VS Code");
  EXPECT_EQ(String(kGrok), "Grok Build");
  EXPECT_EQ(String("someagent"), "someagent");
  EXPECT_EQ(AllClientTypes().size(), 18u);
  EXPECT_TRUE(GetOrvikBinaryPath().has_value());
}

TEST(ClientModel, CommonFormJSON) {
  // With an empty Command and a URL, "command" is still written, headers come out sorted and the
  // explicit false survives.
  MCPServerConfig s{.Command = "", .URL = "https://x", .Headers = {{"b", "2"}, {"a", "1"}}, .Enabled = false};
  EXPECT_EQ(json::Write(ToJSON(s)), R"({"command":"","url":"https://x","headers":{"a":"1","b":"2"},"enabled":false})");
  EXPECT_TRUE(MCPServerConfig{}.IsEnabled());
}

TEST(Probes, ExpandPathAndFiles) {
  AgentHome home;
  EXPECT_EQ(expandPath("~"), home.home());
  EXPECT_EQ(expandPath("~/a/b"), home.home() + "/a/b");
  EXPECT_EQ(expandPath("/x/~/y"), "/x/~/y");
  EXPECT_EQ(expandPath("~foo"), "~foo");
  // "~foo" forms stay literal, and an empty XDG_CONFIG_HOME falls back to ~/.config.
  EXPECT_EQ(expandPath("~foo/.config"), "~foo/.config");
  EXPECT_EQ(xdgConfigHome(), home.home() + "/.config");
  {
    testing_util::ScopedEnv empty({{"XDG_CONFIG_HOME", std::optional<std::string>("")}});
    EXPECT_EQ(xdgConfigHome(), home.home() + "/.config");
  }
  std::string f = home.Write("d/f", "x");
  EXPECT_TRUE(dirExists(home.Path("d")));
  EXPECT_FALSE(dirExists(f));
  EXPECT_NE(getFileModTime(f), base::kZeroTime);
  EXPECT_EQ(getFileModTime(home.Path("missing")), base::kZeroTime);
}

TEST(Probes, ProcessProbeRunsPgrepOnlyForSafeNames) {
  AgentHome home;
  std::string log = home.Path("pgrep.log");
  // The fake pgrep appends its arguments to the log, each followed by '|'. An unchanged log after
  // the rejected names proves that no process started for them.
  home.FakeScript("pgrep", "printf '%s|' \"$@\" >> '" + log + "'\nexit 0\n");
  EXPECT_TRUE(isProcessRunning("LM Studio"));
  EXPECT_EQ(testing_util::ReadText(log), "-x|LM Studio|");
  EXPECT_FALSE(isProcessRunning("a;rm -rf x"));
  EXPECT_FALSE(isProcessRunning("caf\xc3\xa9"));
  EXPECT_FALSE(isProcessRunning(""));
  EXPECT_EQ(testing_util::ReadText(log), "-x|LM Studio|");  // nothing else ran
  // A pgrep exit status of 1 reads as not running.
  home.FakeScript("pgrep", "exit 1\n");
  EXPECT_FALSE(isProcessRunning("Cursor"));
}

TEST(Probes, VersionParsing) {
  struct Case {
    std::string output;
    std::string last_word;
    std::string whole;
    std::string first_line;
  };
  const Case cases[] = {
      {"gemini version 1.2.3\n", "1.2.3", "gemini version 1.2.3", "gemini version 1.2.3"},
      {"0.9.1", "0.9.1", "0.9.1", "0.9.1"},
      {"2.0.14 (Claude Code)\n", "2.0.14", "2.0.14 (Claude Code)", "2.0.14 (Claude Code)"},
      {"v1 (build (nested))", "v1", "v1 (build (nested))", "v1 (build (nested))"},
      {"(dev)", "(dev)", "(dev)", "(dev)"},
      {"1.0.3\nabc123\nx64\n", "x64", "1.0.3\nabc123\nx64", "1.0.3"},
      {"  \n", "", "", ""},
      {"1.2\x1b[31m", "1.2[31m", "1.2[31m", "1.2[31m"},  // control characters never reach a terminal
      {"v\xff", "v\xef\xbf\xbd", "v\xef\xbf\xbd", "v\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(versionLastWord(c.output), c.last_word);
    EXPECT_EQ(versionWholeOutput(c.output), c.whole);
    EXPECT_EQ(versionFirstLine(c.output), c.first_line);
  }
  std::string long_output;
  // 200 two-byte characters are cut to 128 characters, which is 256 bytes with no character split.
  for (int i = 0; i < 200; ++i) long_output += "\xc3\xa9";
  std::string cut = versionWholeOutput(long_output);
  EXPECT_EQ(cut.size(), 256u);  // 128 characters, none split
  // A limit of 3 keeps the three-byte character whole.
  EXPECT_EQ(cleanDisplayText("ab\xe2\x82\xac" "cd", 3), "ab\xe2\x82\xac");
}

TEST(Probes, VersionCommandThroughFakeExecutable) {
  AgentHome home;
  home.FakeCommand("agent", "agent 3.1.4\n");
  auto out = runVersionCommand(base::Context::Background(), "agent", {"--version"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "agent 3.1.4\n");
  // The fake exits with status 3, so a non-zero exit and an absent command both fail.
  home.FakeCommand("broken", "", 3);
  EXPECT_FALSE(runVersionCommand(base::Context::Background(), "broken", {}));
  EXPECT_FALSE(runVersionCommand(base::Context::Background(), "absent", {}));
}

// This test double counts its Detect calls in runs, and fail makes Detect return an error instead
// of a Client.
class FixedDetector : public ClientDetector {
 public:
  FixedDetector(ClientType t, bool installed, bool fail = false) : type_(std::move(t)), installed_(installed), fail_(fail) {}
  base::Result<std::string> BackupConfig(const base::Context&) override { return base::New("no"); }
  std::string ConfigPath() override { return ""; }
  base::Result<Client> Detect(const base::Context&) override {
    ++runs;
    if (fail_) return base::New("probe exploded");
    Client c;
    c.Type = type_;
    c.Name = String(type_);
    c.Installed = installed_;
    return c;
  }
  std::string InstallPath() override { return ""; }
  ClientType Type() const override { return type_; }
  base::Status WriteConfig(const base::Context&, const ClientConfig&) override { return base::Ok(); }
  int runs = 0;

 private:
  ClientType type_;
  bool installed_;
  bool fail_;
};

TEST(Detector, OrderErrorsAndContext) {
  auto a = std::make_shared<FixedDetector>(kClaudeDesktop, true);
  auto b = std::make_shared<FixedDetector>(kCursor, false, true);
  auto c = std::make_shared<FixedDetector>(kZed, false);
  // a is installed, b fails and c is not installed. DetectAll still returns three clients, and
  // only a passes DetectInstalled.
  Detector d({a, b, c});
  auto all = d.DetectAll(base::Context::Background());
  EXPECT_FALSE(all.err);
  ASSERT_EQ(all.clients.size(), 3u);
  EXPECT_EQ(all.clients[1].Type, kCursor);
  EXPECT_EQ(all.clients[1].Name, "Cursor");
  EXPECT_EQ(all.clients[1].Errors, std::vector<std::string>{"probe exploded"});
  auto installed = d.DetectInstalled(base::Context::Background());
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ(d.GetDetector(kZed), c);
  EXPECT_EQ(d.GetDetector("nothing"), nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int before = a->runs;
  // The context is checked before the first adapter runs, so nothing runs: a's count is unchanged,
  // the list is empty and DetectInstalled fails.
  auto ended = d.DetectAll(ctx);
  EXPECT_TRUE(ended.clients.empty());
  ASSERT_TRUE(ended.err);
  EXPECT_TRUE(base::Is(*ended.err, base::kErrCanceled));
  EXPECT_EQ(a->runs, before);
  EXPECT_FALSE(d.DetectInstalled(ctx));
}

}  // namespace
}  // namespace orvik::clients
