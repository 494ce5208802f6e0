/*
 * Exercises `Migrator` end to end against a fake home directory holding two agents' files:
 * discovery, collision naming, executing a plan with backups, admission refusals, a failing
 * gateway-config write, and removal from agents that already hold the gateway entry. A typical
 * test builds the agents with `TwoAgents`, discovers servers, makes a plan over the `Installed`
 * agents and executes it. It then reads the agent files back with `Servers` and the gateway
 * configuration with `Upstreams`. Table tests cover name assignment, command validation, upstream
 * conversion and redaction, and repointing the gateway command path in agent files.
 */
#include "src/clients/migrator.h"

#include <gtest/gtest.h>

#include "src/clients/adapters.h"
#include "src/clients/clients_test_util.h"
#include "src/clients/config_files.h"
#include "src/clients/rewrite_orvik.h"
#include "src/config/paths.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;

// Paths relative to the fake home, where the detector looks for Claude Desktop's and Claude Code's
// server lists.
const char* kDesktopFile = ".config/Claude/claude_desktop_config.json";
const char* kCodeFile = ".claude.json";

// Two agents: Claude Desktop (known by its file) and Claude Code (by its
// command and file).
struct TwoAgents {
  AgentHome home;
  std::string config_path;
  // The fake `claude` command printing a Claude Code version line is what lets Claude Code be
  // detected alongside its file. config_path is only computed here; no gateway config exists until
  // a test or a migration writes one.
  TwoAgents(const std::string& desktop, const std::string& code) {
    home.Write(kDesktopFile, desktop);
    home.FakeCommand("claude", "2.0.14 (Claude Code)\n");
    home.Write(kCodeFile, code);
    config_path = home.Path("orvik/config.yaml");
  }
  // Reads an agent's file back. A parse failure records a test failure and yields an empty map, as
  // does a file with no mcpServers list.
  std::map<std::string, MCPServerConfig> Servers(const char* rel) {
    auto c = readJSONClientConfig(home.Path(rel));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c && c->MCPServers ? *c->MCPServers : std::map<std::string, MCPServerConfig>{};
  }
  // Loads the gateway configuration written by the migration; a load failure fails the test and
  // yields no connectors.
  std::map<std::string, config::UpstreamServer> Upstreams() {
    auto c = config::Load(config_path);
    EXPECT_TRUE(c);
    return c ? c->Upstream : std::map<std::string, config::UpstreamServer>{};
  }
};

// Detects the targets with a fresh detector rather than the one held by the `Migrator` under test;
// a detection error fails the test and yields no targets.
std::vector<Client> Installed() {
  auto c = NewDetector().DetectInstalled(base::Context::Background());
  EXPECT_TRUE(c);
  return c ? *c : std::vector<Client>{};
}

// Sets the active profile for the scope and sets it back to the empty profile on destruction, so a
// profile chosen by one test does not leak into the gateway entries of later tests.
class ProfileScope {
 public:
  explicit ProfileScope(const std::string& p) { config::SetProfile(p); }
  ~ProfileScope() { config::SetProfile(""); }
};

TEST(Migrator, CollidingNamesAcrossAgentsKeepEveryServer) {
  TwoAgents a(R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-a"]},
                                 "shared": {"command": "node", "args": ["s.js"]}}})",
              R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-b"]},
                                 "shared": {"command": "node", "args": ["s.js"]},
                                 "orvik": {"command": "/home/me/tools/orvik-fork"},
                                 "keep": {"command": "node", "args": ["k.js"]}}})");
  ProfileScope profile("work");
  Migrator m(NewDetector());
  auto found = m.DiscoverServers(base::Context::Background());
  ASSERT_TRUE(found);
  // Six is Claude Desktop's two servers plus Claude Code's four; the `orvik` entry with a foreign
  // command counts as a user server.
  EXPECT_EQ(found->size(), 6u);  // a foreign `orvik` entry is an ordinary server
  // With no existing connectors, Desktop's github keeps its name. Code's github differs (gh-b
  // against gh-a), so it becomes github-claude_code. Code's shared is identical to Desktop's and
  // is dropped. `orvik` is always taken, so Code's entry becomes orvik-claude_code. `keep` is left
  // out of the map here and checked separately below.
  auto named = m.DeduplicateServersAssignNames(*found, {});
  std::map<std::string, std::string> names;  // final name -> agent name
  for (const auto& s : named) {
    if (s.SourceName() != "keep") names[s.Name] = s.SourceName();
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"github", "github"},
                                                       {"github-claude_code", "github"},
                                                       {"orvik-claude_code", "orvik"},
                                                       {"shared", "shared"}}));
  // Taking `keep` out of the plan leaves it unselected, which is what lets the last check see it
  // survive in Claude Code's file.
  std::erase_if(named, [](const MigrationServer& s) { return s.SourceName() == "keep"; });

  auto plan = m.CreateMigrationPlan(base::Context::Background(), named, Installed());
  auto r = m.ExecuteMigration(base::Context::Background(), plan, "/opt/orvik/bin/orvik", a.config_path);
  EXPECT_TRUE(r.Success) << ::testing::PrintToString(r.Errors);
  // Four connectors are added: github, github-claude_code, orvik-claude_code and shared. There is
  // one backup for each of the two target agents.
  EXPECT_EQ(r.ServersAdded, 4);
  EXPECT_EQ(r.BackupPaths.size(), 2u);

  auto up = a.Upstreams();
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up["github"].Args, std::vector<std::string>{"gh-a"});
  EXPECT_EQ(up["github-claude_code"].Args, std::vector<std::string>{"gh-b"});
  EXPECT_EQ(up["orvik-claude_code"].Command, "/home/me/tools/orvik-fork");
  EXPECT_EQ(up["github"].Description, "Migrated from Claude Desktop");

  // The expected gateway entry is the given executable started with the profile set by
  // `ProfileScope` and the config path. Desktop keeps only this entry because both of its servers
  // were migrated.
  MCPServerConfig entry;
  entry.Command = "/opt/orvik/bin/orvik";
  entry.Args = {"start", "--profile", "work", "--config", a.config_path};
  EXPECT_EQ(a.Servers(kDesktopFile), (std::map<std::string, MCPServerConfig>{{"orvik", entry}}));
  auto code = a.Servers(kCodeFile);
  // Code's shared is removed too, because an identical copy was migrated under the same name.
  EXPECT_EQ(code.size(), 2u);  // the gateway entry and the unselected server
  EXPECT_EQ(code["orvik"], entry);
  EXPECT_TRUE(code.contains("keep"));
}

// Only Desktop's servers are discovered, yet both agents are targets. Code's differing github must
// survive, while Code still receives the gateway entry.
TEST(Migrator, ANamesakeThatWasNotMigratedStays) {
  TwoAgents a(R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-a"]}}})",
              R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-b"]}}})");
  Migrator m(NewDetector());
  auto found = m.DiscoverServersFromClient(base::Context::Background(), kClaudeDesktop);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  auto plan = m.CreateMigrationPlan(base::Context::Background(), *found, Installed());
  auto r = m.ExecuteMigration(base::Context::Background(), plan, "orvik", a.config_path);
  EXPECT_TRUE(r.Success);
  EXPECT_FALSE(a.Servers(kDesktopFile).contains("github"));
  auto code = a.Servers(kCodeFile);
  ASSERT_TRUE(code.contains("github"));
  EXPECT_EQ(code["github"].Args, std::vector<std::string>{"gh-b"});
  EXPECT_TRUE(code.contains("orvik"));
}

// A connector the gateway already holds is overwritten only when the plan
// names it; otherwise the agent's namesake is kept under a collision name,
// and one identical to the connector is taken out of the agent unwritten.
TEST(Migrator, ExistingConnectorsAreReplacedOnlyWhenChosen) {
  // In the kept row, the gateway's own github (gh-gateway) stays and Desktop's github is added as
  // github-claude_desktop. In the replaced row, Replace names github, so gh-a overwrites it and no
  // collision name appears.
  struct Row {
    const char* name;
    std::set<std::string> replace;
    std::vector<std::string> want_args;      // of upstream "github"
    std::vector<std::string> want_renamed;   // args of "github-claude_desktop", empty when absent
  } rows[] = {
      {"kept", {}, {"gh-gateway"}, {"gh-a"}},
      {"replaced", {"github"}, {"gh-a"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TwoAgents a(R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-a"]},
                                   "fs": {"command": "npx", "args": ["fs"]}}})",
                "{}");
    // The parent directory must exist before the pre-existing YAML gateway config can be written.
    // Its fs connector matches Desktop's fs except for the enabled flag and the description.
    testing_util::MakeDirs(a.home.Path("orvik"));
    testing_util::WriteText(a.config_path,
                            "upstream:\n  github:\n    command: npx\n    args: [gh-gateway]\n    enabled: true\n"
                            "  fs:\n    command: npx\n    args: [fs]\n    enabled: false\n    description: mine\n");
    Migrator m(NewDetector());
    auto found = m.DiscoverServersFromClient(base::Context::Background(), kClaudeDesktop);
    ASSERT_TRUE(found);
    auto plan = m.CreateMigrationPlan(base::Context::Background(), *found, Installed());
    plan.Replace = r.replace;
    auto res = m.ExecuteMigration(base::Context::Background(), plan, "orvik", a.config_path);
    ASSERT_TRUE(res.Success) << ::testing::PrintToString(res.Errors);
    // Two in both rows: the github server (renamed or replacing) plus fs. fs is counted even
    // though it is not rewritten, because an identical configured server still counts as migrated.
    EXPECT_EQ(res.ServersAdded, 2);
    auto up = a.Upstreams();
    EXPECT_EQ(up["github"].Args, r.want_args);
    EXPECT_EQ(up.contains("github-claude_desktop"), !r.want_renamed.empty());
    if (!r.want_renamed.empty()) {
      EXPECT_EQ(up["github-claude_desktop"].Args, r.want_renamed);
    }
    // The identical connector keeps the user's own settings.
    EXPECT_EQ(up["fs"].Description, "mine");
    EXPECT_FALSE(up["fs"].Enabled);
    // Desktop ends with only the gateway entry in both rows: github is taken out whether it was
    // renamed or replaced, and fs because its identical copy is configured.
    auto desktop = a.Servers(kDesktopFile);
    EXPECT_EQ(desktop.size(), 1u);
    EXPECT_TRUE(desktop.contains("orvik"));
  }
}

TEST(Migrator, EveryServerRefusedIsNotASuccessAndTouchesNothing) {
  const std::string desktop = R"({"mcpServers": {"a": {"command": "npx"}, "b": {"url": "https://x.example/mcp"}}})";
  TwoAgents a(desktop, R"({"mcpServers": {}})");
  // The admission error for "a" and the refusal for "b" both count as refused. The expectations
  // show the operation reported for a plan execution and that a URL server's identity is its URL.
  Migrator m(NewDetector(), [](const base::Context&, const ServerAdmissionTarget& t) -> base::Result<ServerAdmission> {
    if (t.ServerName == "a") return base::New("store down");
    EXPECT_EQ(t.Operation, kManualMigration);
    EXPECT_EQ(t.ServerIdentity, "https://x.example/mcp");
    return ServerAdmission{.Allowed = false, .RuleName = "no-remote"};
  });
  auto found = m.DiscoverServersFromClient(base::Context::Background(), kClaudeDesktop);
  ASSERT_TRUE(found);
  auto plan = m.CreateMigrationPlan(base::Context::Background(), *found, Installed());
  auto r = m.ExecuteMigration(base::Context::Background(), plan, "orvik", a.config_path);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ServersAdded, 0);
  // An admission error is reported as a failed check with its message, and a refusal names the
  // rule. No backup is taken, the agent file stays byte for byte the same, and no gateway config
  // is created.
  EXPECT_EQ(r.BlockedServers, (std::vector<std::string>{"a (governance check failed: store down)",
                                                        "b (Blocked by Orvik governance rule: \"no-remote\")"}));
  EXPECT_TRUE(r.BackupPaths.empty());
  EXPECT_EQ(testing_util::ReadText(a.home.Path(kDesktopFile)), desktop);
  EXPECT_FALSE(pathExists(a.config_path));
}

TEST(Migrator, GatewayConfigWriteFailureChangesNoAgent) {
  const std::string desktop = R"({"mcpServers": {"a": {"command": "npx"}}})";
  TwoAgents a(desktop, "{}");
  // A directory at the config path makes the gateway write fail. Both backups were already taken,
  // since backing up comes before the write, yet the agent file is left unchanged.
  testing_util::MakeDirs(a.config_path);  // a directory where the file should be
  Migrator m(NewDetector());
  auto found = m.DiscoverServersFromClient(base::Context::Background(), kClaudeDesktop);
  ASSERT_TRUE(found);
  auto plan = m.CreateMigrationPlan(base::Context::Background(), *found, Installed());
  auto r = m.ExecuteMigration(base::Context::Background(), plan, "orvik", a.config_path);
  EXPECT_FALSE(r.Success);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(r.Errors[0].starts_with("Failed to write Orvik config: ")) << r.Errors[0];
  EXPECT_EQ(r.BackupPaths.size(), 2u);
  EXPECT_EQ(testing_util::ReadText(a.home.Path(kDesktopFile)), desktop);
}

TEST(Migrator, RemoveServersFromOrvikClientsOnlyWhereTheCopyIsIdentical) {
  TwoAgents a(R"({"mcpServers": {"orvik": {"command": "orvik", "args": ["start"]},
                                 "gh": {"command": "npx", "args": ["gh"]}}})",
              R"({"mcpServers": {"orvik": {"command": "orvik", "args": ["start"]},
                                 "gh": {"command": "npx", "args": ["other"]}}})");
  Migrator m(NewDetector());
  // The migrated server was renamed, so removal must look up its SourceName "gh". Desktop's gh
  // matches its configuration and is removed. Code's gh has other arguments and stays, so only
  // Desktop is reported as updated. The gateway entry is left as it was.
  MigrationServer s{.Name = "gh-claude_desktop", .OriginalName = "gh", .Config = {}, .SourcePath = "",
                    .Source = kClaudeDesktop};
  s.Config.Command = "npx";
  s.Config.Args = {"gh"};
  auto updated = m.RemoveServersFromOrvikClients(base::Context::Background(), {s});
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, std::vector<ClientType>{kClaudeDesktop});
  EXPECT_FALSE(a.Servers(kDesktopFile).contains("gh"));
  EXPECT_TRUE(a.Servers(kCodeFile).contains("gh"));
  EXPECT_EQ(a.Servers(kDesktopFile)["orvik"].Args, std::vector<std::string>{"start"});
}

// Builds a server from only a name, a source, a command and arguments; OriginalName and SourcePath
// stay empty.
MigrationServer Srv(std::string name, ClientType source, std::string command, std::vector<std::string> args = {}) {
  MigrationServer s;
  s.Name = std::move(name);
  s.Source = std::move(source);
  s.Config.Command = std::move(command);
  s.Config.Args = std::move(args);
  return s;
}

// The existing `gh` is disabled, which shows the enabled flag does not stop it from being
// identical. `other` exists only to occupy the name github-cursor in the counter case.
TEST(Migrator, AssignNames) {
  config::UpstreamServer gh;
  gh.Command = "npx";
  gh.Args = {"gh"};
  gh.Enabled = false;
  config::UpstreamServer other;
  other.Command = "x";
  struct Case {
    std::string name;
    std::vector<MigrationServer> in;
    std::map<std::string, config::UpstreamServer> existing;
    std::vector<std::pair<std::string, std::string>> want;  // name, original name
  };
  std::vector<Case> cases = {
      {"identical namesakes: the first stays",
       {Srv("github", kClaudeDesktop, "npx", {"gh"}), Srv("github", kCursor, "npx", {"gh"})}, {}, {{"github", ""}}},
      {"different namesakes: the second gets its agent's name",
       {Srv("github", kClaudeDesktop, "npx", {"a"}), Srv("github", kCursor, "npx", {"b"})}, {},
       {{"github", ""}, {"github-cursor", "github"}}},
      {"already configured identically, enabled flag aside", {Srv("github", kCursor, "npx", {"gh"})}, {{"github", gh}}, {}},
      {"a counter past taken names", {Srv("github", kCursor, "npx", {"zz"})},
       {{"github", gh}, {"github-cursor", other}}, {{"github-cursor-2", "github"}}},
      {"the name orvik is the gateway's", {Srv("orvik", kCursor, "/bin/mine")}, {}, {{"orvik-cursor", "orvik"}}},
  };
  Migrator m(NewDetector());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& s : m.DeduplicateServersAssignNames(c.in, c.existing)) got.emplace_back(s.Name, s.OriginalName);
    EXPECT_EQ(got, c.want);
  }
  // DetectDuplicates groups by name alone: distinct names give no group, while one name with two
  // different commands gives a group of two.
  EXPECT_TRUE(m.DetectDuplicates({Srv("a", kCursor, "x"), Srv("b", kCursor, "x")}).empty());
  EXPECT_EQ(m.DetectDuplicates({Srv("a", kCursor, "x"), Srv("a", kZed, "y")})["a"].size(), 2u);
}

TEST(Migrator, ValidateServers) {
  MigrationServer url;
  url.Name = "remote";
  url.Config.URL = "https://x";
  std::vector<MigrationServer> in = {Srv("a", kCursor, "uvx"),     Srv("b", kCursor, "docker"), Srv("c", kCursor, "./server"),
                                     Srv("d", kCursor, "python3.11"), Srv("ok1", kCursor, "npx"),  Srv("ok2", kCursor, "python3"),
                                     Srv("ok3", kCursor, "/usr/bin/x"), Srv("none", kCursor, ""),  url};
  // The expected list shows which commands pass: npx, python3, an absolute path, and a URL server
  // with no command. uvx, docker, ./server and python3.11 are reported as relative, and a server
  // with neither command nor URL gets its own message.
  EXPECT_EQ(Migrator(NewDetector()).ValidateServers(in),
            (std::vector<std::string>{"Server 'a' uses relative command path: uvx",
                                      "Server 'b' uses relative command path: docker",
                                      "Server 'c' uses relative command path: ./server",
                                      "Server 'd' uses relative command path: python3.11",
                                      "Server 'none' has no command or URL configured"}));
}

TEST(Migrator, UpstreamConversionAndRedaction) {
  MigrationServer s;
  s.Name = "r";
  s.Source = kCursor;
  s.Config.Command = "ignored";
  s.Config.URL = "https://x";
  s.Config.Headers = {{"Authorization", "Bearer t"}};
  s.Config.Env = {{"K", "v"}};
  s.Config.Enabled = false;
  // With a URL present, the command is dropped. The disabled flag carries over, and the
  // description names the source agent.
  auto u = MigrationServerToUpstream(s);
  EXPECT_EQ(u.Command, "");
  EXPECT_EQ(u.URL, "https://x");
  EXPECT_FALSE(u.Enabled);
  EXPECT_EQ(u.Description, "Migrated from Cursor");
  // An empty client_secret stays empty, since only a non-empty one is redacted. The last check
  // proves redaction works on a copy and leaves `u` untouched.
  u.ClientSecret = "";
  auto shown = RedactUpstreamSecretsForDisplay(u);
  EXPECT_EQ(shown.Headers.at("Authorization"), "[REDACTED]");
  EXPECT_EQ(shown.Env.at("K"), "[REDACTED]");
  EXPECT_EQ(shown.ClientSecret, "");
  EXPECT_EQ(u.Headers.at("Authorization"), "Bearer t");
}

TEST(RewriteOrvikCommandPath, InConfig) {
  // Builds a config with a single entry under the given key, using the profile arguments that must
  // survive the rewrite.
  auto cfg = [](std::string name, std::string command) {
    MCPServerConfig e;
    e.Command = std::move(command);
    e.Args = {"start", "--profile", "p"};
    return std::optional<ClientConfig>(ClientConfig{std::map<std::string, MCPServerConfig>{{name, e}}});
  };
  const std::vector<std::string> old = {"orvik", "/usr/local/bin/orvik", "/usr/bin/orvik"};
  const std::string to = "/home/u/.local/share/orvik/bin/orvik";
  struct Case {
    std::string name;
    std::optional<ClientConfig> in;
    std::string to;
    bool changed;
  };
  // Only the key `orvik` is rewritten, only when its command exactly matches one of the old paths
  // (letter case counts), and only to a non-empty new path. Otherwise the input comes back
  // unchanged and unflagged.
  std::vector<Case> cases = {
      {"an old path", cfg("orvik", "/usr/bin/orvik"), to, true},
      {"already the new path", cfg("orvik", to), to, false},
      {"the gateway elsewhere", cfg("orvik", "/opt/orvik"), to, false},
      {"letter case differs", cfg("orvik", "/usr/bin/Orvik"), to, false},
      {"another key", cfg("gateway", "/usr/bin/orvik"), to, false},
      {"no configuration", std::nullopt, to, false},
      {"empty new path", cfg("orvik", "orvik"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [changed, out] = RewriteOrvikCommandPathInConfig(c.in, old, c.to);
    EXPECT_EQ(changed, c.changed);
    if (changed) {
      EXPECT_EQ(out->MCPServers->at("orvik").Command, to);
      EXPECT_EQ(out->MCPServers->at("orvik").Args, (std::vector<std::string>{"start", "--profile", "p"}));
      // The rewrite returns a new config; the input still holds the old command.
      EXPECT_EQ(c.in->MCPServers->at("orvik").Command, "/usr/bin/orvik");
    } else {
      EXPECT_EQ(out, c.in);
    }
  }
}

TEST(RewriteOrvikCommandPath, RepointsInstalledAgentsWithBackups) {
  TwoAgents a(R"({"mcpServers": {"orvik": {"command": "orvik", "args": ["start"]}, "x": {"command": "orvik"}}})",
              R"({"mcpServers": {"orvik": {"command": "/home/u/bin/orvik"}}})");
  // Desktop's `orvik` uses a listed old path, so it is repointed and backed up. Its `x` entry has
  // the same command but a different key, so it is untouched. Code's /home/u/bin/orvik is not in
  // the old list and is left as it is.
  auto results = RewriteOrvikCommandPath(base::Context::Background(), {"orvik", "/usr/bin/orvik"}, "/m/orvik", true);
  std::map<ClientType, RewriteClientResult> by;
  for (auto& r : results) by[r.ClientType] = r;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_TRUE(by[kClaudeDesktop].Changed);
  EXPECT_FALSE(by[kClaudeDesktop].Err);
  EXPECT_FALSE(by[kClaudeDesktop].BackupPath.empty());
  EXPECT_FALSE(by[kClaudeCode].Changed);
  auto d = a.Servers(kDesktopFile);
  EXPECT_EQ(d["orvik"].Command, "/m/orvik");
  EXPECT_EQ(d["orvik"].Args, std::vector<std::string>{"start"});
  EXPECT_EQ(d["x"].Command, "orvik");
  EXPECT_EQ(a.Servers(kCodeFile)["orvik"].Command, "/home/u/bin/orvik");
}

}  // namespace
}  // namespace orvik::clients
