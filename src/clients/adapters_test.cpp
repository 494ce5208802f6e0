#include "src/clients/adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "src/clients/clients_test_util.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;
using testing_util::ReadText;

// Real-looking agent files, as the agents themselves write them.
const char* kClaudeDesktopFile = R"({
  "globalShortcut": "",
  "mcpServers": {
    "filesystem": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/u/Desktop"]}
  }
})";
const char* kClaudeCodeFile = R"({
  "numStartups": 12,
  "installMethod": "native",
  "autoUpdates": false,
  "projects": {"/home/u/app": {"allowedTools": [], "hasTrustDialogAccepted": true}},
  "mcpServers": {"sentry": {"type": "http", "url": "https://mcp.sentry.dev/mcp"}}
})";
const char* kWindsurfFile = R"({"mcpServers": {"brave": {"command": "npx", "args": ["-y", "brave-search"], "env": {"BRAVE_API_KEY": "k"}}}})";
const char* kGeminiFile = R"({
  "theme": "GitHub",
  "selectedAuthType": "oauth-personal",
  "mcpServers": {"git": {"command": "uvx", "args": ["mcp-server-git"], "timeout": 5000}}
})";
const char* kAntigravityFile = R"({"mcpServers": {"linear": {"url": "https://mcp.linear.app/sse"}}})";
const char* kAmazonQFile = R"({"mcpServers": {"aws-docs": {"command": "uvx", "args": ["awslabs.aws-documentation-mcp-server@latest"], "disabled": false}}})";
const char* kLMStudioFile = R"({"mcpServers": {"hf": {"url": "https://huggingface.co/mcp", "headers": {"Authorization": "Bearer x"}}}})";

// AdapterCase is one row of an adapter's table: how the home is set up and
// what detection must report.
struct AdapterCase {
  std::string name;
  std::function<void(const AgentHome&)> setup;
  bool installed;
  bool config_detected;
  std::string version;
  bool config_exists;
  size_t servers;  // 0: no Config at all
  std::vector<std::string> error_prefixes;
  std::string install_path;  // "" not checked; "HOME/..." relative to home
};

void RunTable(const std::function<std::shared_ptr<ClientDetector>()>& make, const std::vector<AdapterCase>& cases,
              const std::string& config_rel) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    c.setup(home);
    auto adapter = make();
    auto client = adapter->Detect(base::Context::Background());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Type, adapter->Type());
    EXPECT_EQ(client->Name, String(adapter->Type()));
    EXPECT_EQ(client->Installed, c.installed);
    EXPECT_EQ(client->ConfigDetected, c.config_detected);
    EXPECT_EQ(client->Version, c.version);
    EXPECT_EQ(client->ConfigPath, home.Path(config_rel));
    EXPECT_EQ(client->ConfigExists, c.config_exists);
    EXPECT_EQ(client->LastModified != base::kZeroTime, c.config_exists);
    if (c.servers) {
      ASSERT_TRUE(client->Config && client->Config->MCPServers);
      EXPECT_EQ(client->Config->MCPServers->size(), c.servers);
    } else {
      EXPECT_FALSE(client->Config && client->Config->MCPServers && !client->Config->MCPServers->empty());
    }
    ASSERT_EQ(client->Errors.size(), c.error_prefixes.size()) << base::JoinStrings(client->Errors, "; ");
    for (size_t i = 0; i < c.error_prefixes.size(); ++i) {
      EXPECT_TRUE(base::HasPrefix(client->Errors[i], c.error_prefixes[i])) << client->Errors[i];
    }
    if (!c.install_path.empty()) {
      std::string want = base::HasPrefix(c.install_path, "HOME/") ? home.Path(c.install_path.substr(5)) : c.install_path;
      EXPECT_EQ(adapter->InstallPath(), want);
    }
  }
}

void SkipIfPresent(const std::vector<std::string>& system_paths) {
  for (const auto& p : system_paths) {
    if (pathExists(p)) GTEST_SKIP() << p << " exists on this machine";
  }
}

TEST(ClaudeDesktopAdapter, Detection) {
  SkipIfPresent(ClaudeDesktopDetector::ApplicationPaths());
  const std::string file = ".config/Claude/claude_desktop_config.json";
  std::vector<AdapterCase> cases = {
      {"the claude command is Claude Code's, not Claude Desktop's",
       [](const AgentHome& h) { h.FakeCommand("claude", "2.0.14 (Claude Code)\n"); }, false, false, "", false, 0, {},
       "/usr/bin/claude-desktop"},
      {"configuration file only", [&](const AgentHome& h) { h.Write(file, kClaudeDesktopFile); }, true, true, "", true,
       1, {}, ""},
      {"desktop entry, with Claude Code beside it",
       [&](const AgentHome& h) {
         h.Write(".local/share/applications/claude-desktop.desktop", "[Desktop Entry]\nName=Claude\n");
         h.FakeCommand("claude", "2.0.14 (Claude Code)\n");
         h.Write(file, kClaudeDesktopFile);
       },
       true, false, "", true, 1, {}, ""},
      {"application installed under home",
       [&](const AgentHome& h) { h.FakeCommand("../.local/bin/claude-desktop", ""); }, true, false, "", false, 0, {},
       "HOME/.local/bin/claude-desktop"},
      {"file with a comment", [&](const AgentHome& h) { h.Write(file, "{\n  // mine\n  \"mcpServers\": {}\n}"); }, true,
       true, "", true, 0, {"could not parse config: failed to parse JSON: invalid character '/'"}, ""},
  };
  RunTable([] { return std::make_shared<ClaudeDesktopDetector>(); }, cases, file);

  AgentHome home;
  testing_util::ScopedEnv xdg({{"XDG_CONFIG_HOME", std::optional<std::string>(home.Path("xdg"))}});
  EXPECT_EQ(ClaudeDesktopDetector().ConfigPath(), home.Path("xdg/Claude/claude_desktop_config.json"));
}

TEST(ClaudeCodeAdapter, Detection) {
  std::vector<AdapterCase> cases = {
      {"installed exactly when claude is on PATH, version before the remark",
       [](const AgentHome& h) { h.FakeCommand("claude", "2.0.14 (Claude Code)\n"); }, true, false, "2.0.14", false, 0,
       {}, "HOME/bin/claude"},
      {"file without the command", [](const AgentHome& h) { h.Write(".claude.json", kClaudeCodeFile); }, false, false,
       "", true, 1, {}, ""},
      {"failing version command", [](const AgentHome& h) {
         h.FakeCommand("claude", "boom", 1);
         h.Write(".claude.json", kClaudeCodeFile);
       },
       true, false, "unknown", true, 1, {}, ""},
      {"wrong value types", [](const AgentHome& h) { h.Write(".claude.json", R"({"mcpServers": {"x": {"args": "a"}}})"); },
       false, false, "", true, 0, {"could not parse config: failed to parse JSON: cannot read a string"}, ""},
  };
  RunTable([] { return std::make_shared<ClaudeCodeDetector>(); }, cases, ".claude.json");
}

TEST(WindsurfAdapter, Detection) {
  SkipIfPresent({"/usr/bin/windsurf", "/usr/local/bin/windsurf"});
  const std::string file = ".codeium/windsurf/mcp_config.json";
  std::vector<AdapterCase> cases = {
      {"directory only: installed, version command missing",
       [](const AgentHome& h) { testing_util::MakeDirs(h.Path(".codeium/windsurf")); }, true, false, "", false, 0,
       {"could not detect version: failed to run windsurf --version: exec: \"windsurf\""}, "/usr/bin/windsurf"},
      {"empty version output", [&](const AgentHome& h) {
         h.FakeCommand("windsurf", "\n");
         h.Write(file, kWindsurfFile);
       },
       true, false, "unknown", true, 1, {}, ""},
      {"last word", [](const AgentHome& h) { h.FakeCommand("windsurf", "Windsurf 1.12.3\n"); }, true, false, "1.12.3",
       false, 0, {}, ""},
      {"nothing there", [](const AgentHome&) {}, false, false, "", false, 0, {}, ""},
  };
  RunTable([] { return std::make_shared<WindsurfDetector>(); }, cases, file);
}

TEST(GeminiAdapter, Detection) {
  SkipIfPresent({"/usr/local/bin/gemini", "/usr/bin/gemini", "/opt/homebrew/bin/gemini"});
  const std::string file = ".gemini/settings.json";
  std::vector<AdapterCase> cases = {
      {"file only: found through its files, no version run", [&](const AgentHome& h) { h.Write(file, kGeminiFile); },
       true, true, "", true, 1, {}, ""},
      {"command on PATH", [&](const AgentHome& h) {
         h.FakeCommand("gemini", "0.9.1\n");
         h.Write(file, kGeminiFile);
       },
       true, false, "0.9.1", true, 1, {}, "HOME/bin/gemini"},
      {"command off PATH under home", [](const AgentHome& h) { h.FakeCommand("../.local/bin/gemini", "1"); }, true,
       true, "", false, 0, {}, ""},
  };
  RunTable([] { return std::make_shared<GeminiDetector>(); }, cases, file);
}

TEST(AntigravityAdapter, DetectionAndRememberedPath) {
  const std::string file = ".gemini/config/mcp_config.json";
  std::vector<AdapterCase> cases = {
      {"agy on PATH", [](const AgentHome& h) { h.FakeCommand("agy", "Antigravity 1.0.2\n"); }, true, false, "1.0.2",
       false, 0, {}, "HOME/bin/agy"},
      {"file only", [&](const AgentHome& h) { h.Write(file, kAntigravityFile); }, true, true, "", true, 1, {}, ""},
  };
  RunTable([] { return std::make_shared<AntigravityDetector>(); }, cases, file);

  AgentHome home;
  home.FakeCommand("agy", "1");
  AntigravityDetector d;
  std::string found = d.InstallPath();
  EXPECT_EQ(found, home.Path("bin/agy"));
  ::unlink(found.c_str());
  EXPECT_EQ(d.InstallPath(), found);
}

TEST(AmazonQAdapter, Detection) {
  SkipIfPresent({"/usr/local/bin/q", "/usr/bin/q", "/opt/homebrew/bin/q"});
  const std::string file = ".aws/amazonq/mcp.json";
  std::vector<AdapterCase> cases = {
      {"file only: no version command runs", [&](const AgentHome& h) { h.Write(file, kAmazonQFile); }, true, true, "",
       true, 1, {}, ""},
      {"q on PATH", [](const AgentHome& h) { h.FakeCommand("q", "q 1.5.0\n"); }, true, false, "1.5.0", false, 0, {},
       "HOME/bin/q"},
      {"q off PATH", [](const AgentHome& h) { h.FakeCommand("../.local/bin/q", "q 1"); }, true, true, "", false, 0, {},
       ""},
      {"nothing", [](const AgentHome&) {}, false, false, "", false, 0, {}, ""},
  };
  RunTable([] { return std::make_shared<AmazonQDetector>(); }, cases, file);
}

TEST(LMStudioAdapter, Detection) {
  SkipIfPresent({"/usr/bin/lms", "/usr/local/bin/lms"});
  const std::string file = ".lmstudio/mcp.json";
  std::vector<AdapterCase> cases = {
      {"lms answers its version subcommand",
       [&](const AgentHome& h) {
         h.FakeScript("lms", "if [ \"$1\" = version ]; then echo 'lms CLI 0.3.20'; else exit 2; fi\n");
         h.Write(file, kLMStudioFile);
       },
       true, false, "0.3.20", true, 1, {}, "HOME/bin/lms"},
      {"file only", [&](const AgentHome& h) { h.Write(file, kLMStudioFile); }, true, true, "", true, 1, {}, ""},
  };
  RunTable([] { return std::make_shared<LMStudioDetector>(); }, cases, file);
}

TEST(JSONAdapters, WriteBackupAndInMemoryHelpers) {
  AgentHome home;
  std::string path = home.Write(".gemini/settings.json", kGeminiFile);
  GeminiDetector d;
  auto b = d.BackupConfig(base::Context::Background());
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadText(*b), kGeminiFile);
  ClientConfig cfg;
  cfg.MCPServers.emplace();
  (*cfg.MCPServers)["orvik"] = ClaudeDesktopDetector::CreateOrvikConfig("/usr/bin/orvik", "/c.yaml");
  ASSERT_TRUE(d.WriteConfig(base::Context::Background(), cfg));
  auto again = d.Detect(base::Context::Background());
  ASSERT_TRUE(again && again->Config);
  EXPECT_TRUE(again->HasOrvikConfigured());
  EXPECT_NE(ReadText(path).find("\"selectedAuthType\": \"oauth-personal\""), std::string::npos);

  AmazonQDetector q;
  auto missing = q.BackupConfig(base::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config file does not exist");

  auto c = ClaudeDesktopDetector::AddMCPServer(std::nullopt, "orvik", {.Command = "npx"});
  EXPECT_TRUE(ClaudeDesktopDetector::HasOrvikInstalled(c));
  Client client;
  client.Config = c;
  EXPECT_FALSE(client.HasOrvikConfigured());
  EXPECT_FALSE(ClaudeDesktopDetector::HasOrvikInstalled(ClaudeDesktopDetector::RemoveMCPServer(c, "orvik")));
  EXPECT_FALSE(ClaudeDesktopDetector::RemoveMCPServer(std::nullopt, "x"));
  EXPECT_EQ(ClaudeDesktopDetector::CreateOrvikConfig("/o", "").Args, std::vector<std::string>{"start"});
}

// The three Cursor files.
const std::string kCursorPrimary = ".cursor/mcp.json";
const std::string kCursorGlobal = ".config/Cursor/User/globalStorage/cursor.mcp/mcp.json";
const std::string kCursorSettings = ".config/Cursor/User/settings.json";

TEST(CursorAdapter, DetectionMergesThreeFiles) {
  SkipIfPresent({"/usr/bin/cursor", "/usr/local/bin/cursor", "/opt/Cursor/cursor"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string reported;
    std::map<std::string, std::string> commands;  // server -> command; empty: no Config
    size_t errors;
  };
  const Case cases[] = {
      {"settings file only", {{kCursorSettings, R"({"mcpServers": {"s": {"command": "s1"}}})"}}, kCursorSettings,
       {{"s", "s1"}}, 0},
      {"primary wins over global storage",
       {{kCursorPrimary, R"({"mcpServers": {"db": {"command": "primary"}}})"},
        {kCursorGlobal, R"({"mcpServers": {"db": {"command": "global"}, "g": {"command": "g"}}})"}},
       kCursorPrimary, {{"db", "primary"}, {"g", "g"}}, 0},
      {"primary without a list",
       {{kCursorPrimary, R"({"other": 1})"},
        {kCursorGlobal, R"({"mcpServers": {"a": {"command": "a"}, "b": {"command": "b"}}})"}},
       kCursorPrimary, {{"a", "a"}, {"b", "b"}}, 0},
      {"global storage with a comment", {{kCursorGlobal, "{\n// c\n\"mcpServers\": {}}"}}, kCursorGlobal, {}, 0},
      {"broken primary reported, others still read",
       {{kCursorPrimary, "{"}, {kCursorSettings, R"({"mcpServers": {"s": {"command": "s"}}})"}}, kCursorPrimary,
       {{"s", "s"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    for (const auto& [rel, text] : c.files) home.Write(rel, text);
    CursorDetector d;
    auto client = d.Detect(base::Context::Background());
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->Installed);
    EXPECT_EQ(client->ConfigPath, home.Path(c.reported));
    EXPECT_TRUE(client->ConfigExists);
    EXPECT_EQ(client->Errors.size(), c.errors);
    if (c.commands.empty()) {
      EXPECT_FALSE(client->Config);
      continue;
    }
    ASSERT_TRUE(client->Config && client->Config->MCPServers);
    std::map<std::string, std::string> got;
    for (const auto& [name, s] : *client->Config->MCPServers) got[name] = s.Command;
    EXPECT_EQ(got, c.commands);
  }
  AgentHome home;
  CursorDetector d;
  EXPECT_EQ(d.InstallPath(), "/usr/bin/cursor");
  home.FakeCommand("cursor", "1.4.2\nabcdef\nx64\n");
  auto client = d.Detect(base::Context::Background());
  EXPECT_TRUE(client->Installed);
  EXPECT_EQ(client->Version, "1.4.2");
  EXPECT_FALSE(client->ConfigExists);
}

TEST(CursorAdapter, WriteTakesDroppedServersOutOfTheirFile) {
  AgentHome home;
  std::string settings = home.Write(kCursorSettings, ReadText(std::string(ORVIK_SOURCE_DIR) +
                                                              "/src/clients/testdata/cursor_settings_input.json"));
  std::string global = home.Write(kCursorGlobal, "{\n  // cannot be parsed, so it listed nothing\n  \"mcpServers\": {\"x\": {}}\n}");
  std::string global_before = ReadText(global);
  CursorDetector d;
  auto client = d.Detect(base::Context::Background());
  ASSERT_TRUE(client && client->Config);
  // Migration keeps "keep", moves "moved" into the gateway and adds the
  // gateway's entry.
  ClientConfig next = *client->Config;
  next.MCPServers->erase("moved");
  (*next.MCPServers)["orvik"] = {.Command = "/usr/bin/orvik", .Args = {"start"}};
  ASSERT_TRUE(d.WriteConfig(base::Context::Background(), next));

  std::string golden = std::string(ORVIK_SOURCE_DIR) + "/src/clients/testdata/cursor_settings_output.golden";
  if (auto u = base::Getenv("ORVIK_UPDATE_GOLDEN"); u && *u == "1") testing_util::WriteText(golden, ReadText(settings));
  EXPECT_EQ(ReadText(settings), ReadText(golden));
  EXPECT_EQ(ReadText(global), global_before);
  ASSERT_EQ(findConfigBackups(settings).size(), 1u);
  auto after = d.Detect(base::Context::Background());
  ASSERT_TRUE(after && after->Config);
  EXPECT_EQ(after->ConfigPath, home.Path(kCursorPrimary));
  EXPECT_EQ(after->Config->MCPServers->count("moved"), 0u);
  EXPECT_EQ(after->Config->MCPServers->count("keep"), 1u);
  EXPECT_TRUE(after->HasOrvikConfigured());
}

TEST(CursorAdapter, SaysWhyADroppedServerCannotLeaveItsFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  AgentHome home;
  std::string global = home.Write(kCursorGlobal, R"({"mcpServers": {"moved": {"command": "m"}}})");
  std::string dir = global.substr(0, global.rfind('/'));
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  CursorDetector d;
  auto st = d.WriteConfig(base::Context::Background(), ClientConfig{});
  chmod(dir.c_str(), 0755);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "could not take dropped servers out of " + global + ": "))
      << st.error().message();
  EXPECT_EQ(ReadText(global), R"({"mcpServers": {"moved": {"command": "m"}}})");
  EXPECT_EQ(ReadText(home.Path(kCursorPrimary)), "{\n  \"mcpServers\": {}\n}");
}

TEST(CursorAdapter, UnparsablePrimaryStopsTheWrite) {
  AgentHome home;
  std::string primary = home.Write(kCursorPrimary, "{\"mcpServers\": {},}");
  std::string settings = home.Write(kCursorSettings, R"({"mcpServers": {"s": {"command": "s"}}})");
  CursorDetector d;
  auto st = d.WriteConfig(base::Context::Background(), ClientConfig{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "failed to parse existing config: "));
  EXPECT_EQ(ReadText(primary), "{\"mcpServers\": {},}");
  EXPECT_EQ(ReadText(settings), R"({"mcpServers": {"s": {"command": "s"}}})");
  auto found = d.FindExistingConfig();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, settings);
  EXPECT_EQ(d.cleanupConfigPaths().size(), 3u);
}

TEST(Detector, NewDetectorOrderAndHome) {
  AgentHome home;
  home.Write(".claude.json", kClaudeCodeFile);
  home.FakeCommand("claude", "2.1.0 (Claude Code)\n");
  Detector d = NewDetector();
  auto all = d.DetectAll(base::Context::Background());
  ASSERT_FALSE(all.err);
  std::vector<ClientType> order;
  for (const auto& c : all.clients) order.push_back(c.Type);
  EXPECT_EQ(order, AllClientTypes());
  auto code = d.GetDetector(kClaudeCode)->Detect(base::Context::Background());
  EXPECT_TRUE(code->Installed);
  EXPECT_EQ(code->Version, "2.1.0");
  auto desktop = d.GetDetector(kClaudeDesktop)->Detect(base::Context::Background());
  if (!detectWithFallbacks(ClaudeDesktopDetector::ApplicationPaths(), false, "", "")) {
    EXPECT_FALSE(desktop->Installed);
    EXPECT_EQ(desktop->Version, "");
  }
}

}  // namespace
}  // namespace orvik::clients
