/*
 * Tests for the migrate wizard and its row-planning helpers, run against a private home where
 * three fake agent commands sit on the search path and a Claude Desktop file sits in its config
 * directory. Instead of a program loop, each test calls discoverServers and Update itself, and
 * Drive runs the returned command and feeds its message back, so every step is synchronous. The
 * migrateHome fixture seeds agent files and a gateway configuration, then reads them back after
 * migration to check what was written. The last tests call buildMigrationCandidates,
 * toggleReplace, chosenReplacements and chosenAgents directly.
 */
#include "src/tui/wizards/migrate_wizard.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/os.h"
#include "lib/tui/key.h"
#include "src/clients/config_files.h"
#include "src/config/config.h"
#include "src/testing/temp_dir.h"

namespace orvik::tui::wizards {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Parent directories are created first because the fixture paths are nested several levels below
// the temporary home.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
// A failed read yields "<missing>", so a before-and-after comparison on a deleted file still fails
// with a readable value.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

tui::Msg Key(const std::string& name) { return tui::Msg(tui::Key(name)); }

// Only function commands are run; quit and other kinds are ignored, and an empty message is not
// passed to Update. The default context is never cancelled.
void Drive(MigrateWizard& w, const tui::Cmd& cmd, const base::Context& ctx = base::Context::Background()) {
  if (cmd.kind() == tui::Cmd::Kind::kFunc) {
    tui::Msg m = cmd(ctx);
    if (!m.empty()) w.Update(m);
  }
}

// migrateHome: a private HOME with Claude Desktop (known by its file),
// Claude Code, Codex and Gemini (fake commands on the search path), and a
// gateway configuration that already holds a connector "api".
struct migrateHome {
  testing_util::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string bin = dir.path() + "/bin";
  std::string desktop = home + "/.config/Claude/claude_desktop_config.json";
  std::string code = home + "/.claude.json";
  std::string codex = home + "/.codex/config.toml";
  std::string gemini = home + "/.gemini/settings.json";
  std::string config = dir.path() + "/orvik.yaml";
  // HOME, the XDG directories and PATH all point into the temporary directory, with the fake bin
  // first on PATH so agent detection finds the scripts.
  testing_util::ScopedEnv env{{{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"PATH", bin + ":/usr/bin:/bin"}}};
  // Each fake agent is a shell script that prints a version; mode 0755 lets the search-path
  // detection run it.
  migrateHome() {
    for (const char* c : {"claude", "codex", "gemini"}) {
      WriteFile(bin + "/" + c, "#!/bin/sh\necho 1.0\n");
      ::chmod((bin + "/" + c).c_str(), 0755);
    }
    // github differs from Claude Code's copy (gh-a against gh-b), fs is identical in both, and api
    // clashes with the gateway's URL entry while carrying a secret used to check redaction.
    WriteFile(desktop, R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-a"]},
                                          "fs": {"command": "npx", "args": ["fs"]},
                                          "api": {"command": "/opt/api", "env": {"TOKEN": "s3cret"}}}})");
    WriteFile(code, R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-b"]},
                                       "fs": {"command": "npx", "args": ["fs"]}}})");
    WriteFile(codex, "[mcp_servers.other]\ncommand = \"npx\"\nargs = [\"o\"]\n");
    // Gemini's file is an empty object, so that agent is installed but has no servers.
    WriteFile(gemini, "{}");
    WriteFile(config, "upstream:\n  api:\n    url: https://api.example/mcp\n    enabled: true\n");
  }
  // The gateway file is loaded from disk on each call, so the map reflects what the migration
  // wrote; a load failure is recorded and yields an empty map.
  std::map<std::string, config::UpstreamServer> Upstreams() const {
    auto c = config::Load(config);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? c->Upstream : std::map<std::string, config::UpstreamServer>{};
  }
  // An agent file without an mcpServers section yields an empty map.
  std::map<std::string, clients::MCPServerConfig> Servers(const std::string& path) const {
    auto c = clients::readJSONClientConfig(path);
    EXPECT_TRUE(c);
    return c && c->MCPServers ? *c->MCPServers : std::map<std::string, clients::MCPServerConfig>{};
  }
};

std::vector<std::string> RowNames(const MigrateWizard& w) {
  std::vector<std::string> out;
  for (const auto& r : w.Rows()) out.push_back(r.server.Name + "@" + r.server.Source);
  return out;
}

TEST(MigrateWizard, ChoosePreviewConfirmAndMigrateKeepsEveryServer) {
  migrateHome h;
  const std::string codex_before = ReadAll(h.codex);
  MigrateWizard w;
  w.SetOrvikPath("/opt/orvik/bin/orvik");
  w.SetOrvikConfigPath(h.config);
  // Before discoverServers runs, the view shows only the discovery spinner text.
  EXPECT_THAT(w.View(), HasSubstr("Discovering connectors..."));
  Drive(w, w.discoverServers());
  ASSERT_EQ(w.Step(), MigrateStep::kSelectConnectors) << w.View();
  // The identical fs of Claude Code is one row with the Desktop's; the
  // different github and the clashing api are kept under new names.
  EXPECT_EQ(RowNames(w), (std::vector<std::string>{"api-claude_desktop@claude_desktop", "fs@claude_desktop",
                                                   "github@claude_desktop", "github-claude_code@claude_code",
                                                   "other@codex"}));
  const std::string select = w.View();
  EXPECT_THAT(select, HasSubstr("Found 5 connector(s). Select connectors to migrate:"));
  EXPECT_THAT(select, HasSubstr("Note: 2 connector(s) found in multiple agents: fs, github"));
  EXPECT_THAT(select, HasSubstr("Orvik has a different api: kept as api-claude_desktop"));
  EXPECT_THAT(select, HasSubstr("also in Claude Code"));
  EXPECT_THAT(select, HasSubstr("Command: /opt/api"));
  EXPECT_THAT(select, HasSubstr("r replace existing"));

  // "a" with all selected clears them; enter then stays put.
  w.Update(Key("a"));
  w.Update(Key("enter"));
  EXPECT_EQ(w.Step(), MigrateStep::kSelectConnectors);
  w.Update(Key("a"));
  // Leave Codex's server out; the cursor stops at the last row.
  for (int i = 0; i < 6; ++i) w.Update(Key("j"));
  w.Update(Key(" "));
  w.Update(Key("enter"));
  ASSERT_EQ(w.Step(), MigrateStep::kPreview);
  const std::string preview = w.View();
  EXPECT_THAT(preview, HasSubstr("Migrating 4 connector(s) to Orvik:"));
  // The api server's TOKEN shows only as redacted in the preview; the literal value never appears.
  EXPECT_THAT(preview, HasSubstr("[REDACTED]"));
  EXPECT_THAT(preview, Not(HasSubstr("s3cret")));
  EXPECT_THAT(preview, HasSubstr("github-claude_code:"));
  EXPECT_THAT(preview, HasSubstr("orvik: /opt/orvik/bin/orvik start --config " + h.config));
  // Claude Code's github entry appears in the diff as the line removed from that agent's file.
  EXPECT_THAT(preview, HasSubstr("github: npx gh-b"));  // taken out of Claude Code
  EXPECT_THAT(preview, Not(HasSubstr("Codex")));
  EXPECT_THAT(preview, Not(HasSubstr("Gemini CLI")));

  // Back keeps the selection; "n" at confirm returns to the preview.
  w.Update(Key("b"));
  EXPECT_EQ(w.Step(), MigrateStep::kSelectConnectors);
  // The first enter goes from selection to preview, the second from preview to confirm.
  w.Update(Key("enter"));
  w.Update(Key("enter"));
  ASSERT_EQ(w.Step(), MigrateStep::kConfirm);
  EXPECT_THAT(w.View(), HasSubstr("Update agent configs to use Orvik (Claude Desktop, Claude Code)"));
  w.Update(Key("n"));
  EXPECT_EQ(w.Step(), MigrateStep::kPreview);
  // Nothing is written before the answer.
  EXPECT_EQ(h.Upstreams().size(), 1u);
  w.Update(Key("enter"));
  // Answering "y" returns the migration command; Drive runs it and delivers the completion
  // message.
  Drive(w, w.Update(Key("y")));
  ASSERT_EQ(w.Step(), MigrateStep::kComplete) << w.View();
  const std::string done = w.View();
  EXPECT_THAT(done, HasSubstr("Migrated 4 connector(s) to Orvik."));
  EXPECT_THAT(done, HasSubstr("Kept under a new name:"));
  EXPECT_THAT(done, HasSubstr("github (Claude Code) as github-claude_code"));
  EXPECT_THAT(done, HasSubstr("Backups created:"));

  // Five upstreams: the untouched api plus the four chosen rows.
  auto up = h.Upstreams();
  EXPECT_EQ(up.size(), 5u);
  EXPECT_EQ(up["api"].URL, "https://api.example/mcp");  // not overwritten
  EXPECT_EQ(up["api-claude_desktop"].Command, "/opt/api");
  EXPECT_EQ(up["github"].Args, std::vector<std::string>{"gh-a"});
  EXPECT_EQ(up["github-claude_code"].Args, std::vector<std::string>{"gh-b"});
  EXPECT_TRUE(up.contains("fs"));
  // Each agent that gave servers ends up with the gateway as its only entry.
  for (const auto& path : {h.desktop, h.code}) {
    SCOPED_TRACE(path);
    auto servers = h.Servers(path);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers["orvik"].Command, "/opt/orvik/bin/orvik");
  }
  // Agents the user chose nothing from are left alone.
  EXPECT_EQ(ReadAll(h.codex), codex_before);
  EXPECT_EQ(ReadAll(h.gemini), "{}");
  // Enter on the completion screen quits.
  EXPECT_EQ(w.Update(Key("enter")).kind(), tui::Cmd::Kind::kQuit);
}

TEST(MigrateWizard, ReplacingIsTheUsersChoiceAndRunsToTheEndWhenQuit) {
  migrateHome h;
  MigrateWizard w;
  w.SetOrvikPath("/opt/orvik");
  w.SetOrvikConfigPath(h.config);
  Drive(w, w.discoverServers());
  ASSERT_EQ(w.Step(), MigrateStep::kSelectConnectors);
  // Only "api" (the first row), replacing the gateway's own.
  w.Update(Key("a"));
  w.Update(Key("x"));
  w.Update(Key("r"));
  EXPECT_EQ(w.Rows()[0].server.Name, "api");
  EXPECT_THAT(w.View(), HasSubstr("replaces Orvik's connector api"));
  w.Update(Key("enter"));
  // The preview lists the replaced URL entry among the gateway changes.
  EXPECT_THAT(w.View(), HasSubstr("https://api.example/mcp"));  // the replaced entry is shown going
  w.Update(Key("enter"));
  // Enter at the confirm step starts the migration; the command is held here and run later.
  auto cmd = w.Update(Key("enter"));
  ASSERT_EQ(w.Step(), MigrateStep::kMigrating);
  // The user quits at once: the program cancels its commands' context, and
  // the migration still completes instead of stopping between agents.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(w.Update(Key("q")).kind(), tui::Cmd::Kind::kQuit);
  // The returned message is not delivered; the shared outcome is checked instead, since the wizard
  // has already quit.
  tui::Msg m = cmd(ctx);
  {
    std::lock_guard<std::mutex> lock(w.Outcome()->mu);
    EXPECT_TRUE(w.Outcome()->ran);
    ASSERT_TRUE(w.Outcome()->result);
    EXPECT_TRUE(w.Outcome()->result->Success);
  }
  // The replaced entry keeps its name but now holds the agent's command.
  auto up = h.Upstreams();
  EXPECT_EQ(up.size(), 1u);
  EXPECT_EQ(up["api"].Command, "/opt/api");
  // Only api was taken out of Claude Desktop, leaving github, fs and the added gateway entry.
  EXPECT_EQ(h.Servers(h.desktop).size(), 3u);  // github, fs and the gateway entry
  EXPECT_EQ(h.Servers(h.code).size(), 2u);     // untouched: nothing chosen from it
}

TEST(MigrateWizard, FailuresAndRefusalsEndInTheErrorStep) {
  struct Row {
    const char* name;
    bool config_is_dir;
    clients::ServerAdmissionFunc admission;
    std::string want;
  } rows[] = {
      {"gateway configuration unwritable", true, nullptr, "migration failed: Failed to write Orvik config: "},
      {"every server refused", false,
       [](const base::Context&, const clients::ServerAdmissionTarget&) -> base::Result<clients::ServerAdmission> {
         return clients::ServerAdmission{.Allowed = false, .RuleName = "none"};
       },
       "migration blocked by Orvik governance: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    migrateHome h;
    const std::string desktop_before = ReadAll(h.desktop);
    // Replacing the gateway file with a directory makes the write of the configuration fail.
    if (r.config_is_dir) {
      fs::remove(h.config);
      fs::create_directories(h.config);
    }
    MigrateWizard w;
    w.SetOrvikPath("/opt/orvik");
    w.SetOrvikConfigPath(h.config);
    w.SetServerAdmission(r.admission);
    Drive(w, w.discoverServers());
    // Rows start selected, so two enters reach the confirm step without choosing anything.
    w.Update(Key("enter"));
    w.Update(Key("enter"));
    Drive(w, w.Update(Key("y")));
    ASSERT_EQ(w.Step(), MigrateStep::kError) << w.View();
    EXPECT_THAT(w.View(), HasSubstr(r.want));
    // Neither failure touches Claude Desktop's file.
    EXPECT_EQ(ReadAll(h.desktop), desktop_before);
    std::lock_guard<std::mutex> lock(w.Outcome()->mu);
    ASSERT_TRUE(w.Outcome()->result);
    EXPECT_FALSE(w.Outcome()->result->Success);
  }
}

// Naming of the rows: identical copies fold into one row, a namesake gets a
// collision name, and at most one row of a name replaces the connector.
TEST(MigrationCandidates, NamingCopiesAndReplacement) {
  auto server = [](std::string name, std::string agent, std::string arg) {
    clients::MigrationServer s;
    s.Name = std::move(name);
    s.Source = std::move(agent);
    s.Config.Command = "npx";
    s.Config.Args = {std::move(arg)};
    return s;
  };
  // gh comes from three agents with three different arguments; fs is identical in Claude Desktop
  // and Cursor but differs in Zed.
  const std::vector<clients::MigrationServer> found = {
      server("gh", "claude_desktop", "a"), server("fs", "claude_desktop", "f"), server("gh", "cursor", "b"),
      server("fs", "cursor", "f"), server("gh", "codex", "c"), server("fs", "zed", "other")};
  // gh in the gateway differs from every copy found, while fs matches the identical copies.
  std::map<std::string, config::UpstreamServer> existing;
  existing["gh"].Command = "npx";
  existing["gh"].Args = {"gateway"};
  existing["fs"].Command = "npx";
  existing["fs"].Args = {"f"};
  auto rows = buildMigrationCandidates(found, existing);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.server.Name + (r.replace ? "!" : "") + (r.alreadyConfigured ? "=" : ""));
    return out;
  };
  // The identical fs copies fold into one row marked as already configured; every differing copy
  // gets its agent as a suffix, Zed's fs included.
  EXPECT_EQ(names(), (std::vector<std::string>{"gh-claude_desktop", "fs=", "gh-cursor", "gh-codex", "fs-zed"}));
  EXPECT_EQ(rows[1].copies, std::vector<clients::ClientType>{"cursor"});
  // Replacing with the Cursor copy, then the Codex one: one at a time.
  EXPECT_TRUE(toggleReplace(rows, 2, existing));
  EXPECT_EQ(names(), (std::vector<std::string>{"gh-claude_desktop", "fs=", "gh!", "gh-codex", "fs-zed"}));
  // Moving the replacement to row 3 reverts row 2 to gh-cursor, so at most one gh row replaces.
  EXPECT_TRUE(toggleReplace(rows, 3, existing));
  EXPECT_EQ(names(), (std::vector<std::string>{"gh-claude_desktop", "fs=", "gh-cursor", "gh!", "fs-zed"}));
  // Row 1 matches the gateway, so toggling has nothing to replace and returns false.
  EXPECT_FALSE(toggleReplace(rows, 1, existing));  // identical: nothing to replace

  std::vector<bool> chosen = {false, true, false, true, false};
  EXPECT_EQ(chosenReplacements(rows, chosen), std::set<std::string>{"gh"});
  // Row 1 brings in Cursor through its folded copy, next to Claude Desktop; row 3 brings in Codex.
  EXPECT_EQ(chosenAgents(rows, chosen), (std::set<clients::ClientType>{"claude_desktop", "cursor", "codex"}));
}

TEST(MigrateWizard, NothingToMigrate) {
  migrateHome h;
  // Emptying both Claude files and removing Codex's leaves no servers to find.
  for (const auto& p : {h.desktop, h.code}) WriteFile(p, "{}");
  fs::remove(h.codex);
  MigrateWizard w;
  w.SetOrvikConfigPath(h.config);
  Drive(w, w.discoverServers());
  // With nothing found, discovery goes straight to the completion step.
  ASSERT_EQ(w.Step(), MigrateStep::kComplete);
  EXPECT_THAT(w.View(), HasSubstr("No connectors were found to migrate."));
  EXPECT_EQ(w.Update(Key("enter")).kind(), tui::Cmd::Kind::kQuit);
}

}  // namespace
}  // namespace orvik::tui::wizards
