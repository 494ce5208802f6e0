/*
 * Tests drive the InstallWizard without a terminal. A wizardHome fixture builds a private HOME
 * with three fake agent commands and two agent config files. Each test then calls detectClients
 * and Update directly, running any returned command on the same thread through Drive. The tests
 * check step changes, rendered text and the files left on disk, including that a failure or a
 * canceled context leaves later agents untouched.
 */
#include "src/tui/wizards/install_wizard.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/os.h"
#include "lib/tui/key.h"
#include "src/testing/temp_dir.h"

namespace orvik::tui::wizards {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Parent directories are created first so nested paths such as .gemini/settings.json can be
// written; the stream is a temporary, so it is closed at the end of the statement.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Wraps a named key into a Msg so tests feed Update the same kind of message the program loop
// would.
tui::Msg Key(const std::string& name) { return tui::Msg(tui::Key(name)); }

// wizardHome: a private HOME where Claude Code, Codex and Gemini are
// installed (fake commands on the search path).
struct wizardHome {
  // Members initialise in declaration order: home and bin need dir's path, and env comes last so
  // the paths it sets already exist as strings.
  testing_util::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string bin = dir.path() + "/bin";
  // bin is put first on PATH so the fake agent commands are found ahead of any others.
  testing_util::ScopedEnv env{{{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"PATH", bin + ":/usr/bin:/bin"}}};
  wizardHome() {
    // Each fake command is a shell script that prints a version and is made executable with mode
    // 0755.
    for (const char* c : {"claude", "codex", "gemini"}) {
      WriteFile(bin + "/" + c, "#!/bin/sh\necho 1.0\n");
      ::chmod((bin + "/" + c).c_str(), 0755);
    }
    // Claude Code starts with one server, "fs", which the confirm screen counts and which must
    // survive the install; Codex gets no config file, so the test can check one is never created.
    WriteFile(home + "/.claude.json", "{\"mcpServers\":{\"fs\":{\"command\":\"npx\"}}}");
    WriteFile(home + "/.gemini/settings.json", "{}");
  }
};

// Drive runs a command on this thread and feeds its message back.
void Drive(InstallWizard& w, const tui::Cmd& cmd) {
  // Only function commands are run; batches, quits and other kinds are ignored, and an empty
  // message is not fed back.
  if (cmd.kind() == tui::Cmd::Kind::kFunc) {
    tui::Msg m = cmd(base::Context::Background());
    if (!m.empty()) w.Update(m);
  }
}

TEST(InstallWizard, SelectConfirmInstallAndLogin) {
  wizardHome h;
  InstallWizard w;
  w.SetOrvikPath("/opt/orvik/bin/orvik");
  w.SetOrvikConfigPath("/etc/orvik.yaml");
  // Before the detection message arrives, the wizard is still on its first step.
  EXPECT_THAT(w.View(), HasSubstr("Detecting agents..."));
  // Detection selects every found agent by default, hence 3 of 3.
  Drive(w, w.detectClients());
  ASSERT_EQ(w.Step(), InstallStep::kSelectAgents);
  EXPECT_THAT(w.View(), HasSubstr("(3 of 3 selected)"));

  // "a" with everything selected clears all; enter then stays put.
  w.Update(Key("a"));
  EXPECT_THAT(w.View(), HasSubstr("(0 of 3 selected)"));
  w.Update(Key("enter"));
  EXPECT_EQ(w.Step(), InstallStep::kSelectAgents);
  // Pick Claude Code (first) and Gemini (third).
  w.Update(Key(" "));
  w.Update(Key("down"));
  w.Update(Key("down"));
  // The third "down" goes past the last row; the selection of Gemini below proves the cursor stops
  // on the last row rather than leaving the list.
  w.Update(Key("down"));
  w.Update(Key("x"));
  ASSERT_EQ(w.GetSelectedClients().size(), 2u);
  w.Update(Key("enter"));
  ASSERT_EQ(w.Step(), InstallStep::kConfirm);
  const std::string confirm = w.View();
  EXPECT_THAT(confirm, HasSubstr("Claude Code"));
  // The count is 1 because only Claude Code's "fs" server exists among the selected agents.
  EXPECT_THAT(confirm, HasSubstr("⚠ 1 existing connectors will be managed by Orvik"));
  EXPECT_THAT(confirm, HasSubstr("Orvik config: /etc/orvik.yaml"));
  // The gateway line is the orvik path followed by "start --config" and the config path.
  EXPECT_THAT(confirm, HasSubstr("+ orvik: /opt/orvik/bin/orvik start --config /etc/orvik.yaml"));
  EXPECT_THAT(confirm, Not(HasSubstr("Codex")));
  // "n" goes back with the selection kept.
  w.Update(Key("n"));
  EXPECT_EQ(w.Step(), InstallStep::kSelectAgents);
  EXPECT_EQ(w.GetSelectedClients().size(), 2u);
  w.Update(Key("enter"));
  // "y" on the confirm step returns the install command; Drive runs it at once, so the completion
  // message is handled before the assertions.
  Drive(w, w.Update(Key("y")));
  ASSERT_EQ(w.Step(), InstallStep::kComplete) << w.View();
  EXPECT_TRUE(w.Completed());
  // One backup per selected agent.
  EXPECT_EQ(w.GetBackupPaths().size(), 2u);
  EXPECT_THAT(w.View(), HasSubstr("Backups created:"));

  auto claude = base::ReadFile(h.home + "/.claude.json");
  ASSERT_TRUE(claude);
  EXPECT_THAT(*claude, HasSubstr("/opt/orvik/bin/orvik"));
  // The existing "npx" server is kept next to the new gateway entry.
  EXPECT_THAT(*claude, HasSubstr("\"npx\""));
  EXPECT_FALSE(fs::exists(h.home + "/.codex/config.toml"));

  // Enter on the complete step moves to the login prompt; enter there quits and records the login
  // request.
  w.Update(Key("enter"));
  EXPECT_EQ(w.Step(), InstallStep::kLoginPrompt);
  auto quit = w.Update(Key("enter"));
  EXPECT_EQ(quit.kind(), tui::Cmd::Kind::kQuit);
  EXPECT_TRUE(w.LoginRequested());
}

// Turning Claude Code's file into a directory makes its write fail.
TEST(InstallWizard, FirstFailureStopsAndLeavesLaterAgentsAlone) {
  wizardHome h;
  // Claude Code's file is a directory: its write fails.
  fs::remove(h.home + "/.claude.json");
  fs::create_directories(h.home + "/.claude.json");
  InstallWizard w;
  w.SetOrvikPath("/opt/orvik");
  Drive(w, w.detectClients());
  // With all three agents selected, the first enter moves to confirm and the second confirms, so
  // enter works like "y".
  w.Update(Key("enter"));
  Drive(w, w.Update(Key("enter")));
  ASSERT_EQ(w.Step(), InstallStep::kError);
  EXPECT_FALSE(w.Completed());
  EXPECT_THAT(w.View(), HasSubstr("failed to write config for Claude Code: "));
  // Codex and Gemini come after the failing agent, so neither file is written.
  EXPECT_FALSE(fs::exists(h.home + "/.codex/config.toml"));
  EXPECT_EQ(*base::ReadFile(h.home + "/.gemini/settings.json"), "{}");
}

// The context is canceled before the call, so the install must return an error without writing.
TEST(InstallWizard, CanceledInstallWritesNothing) {
  wizardHome h;
  auto d = clients::NewDetector();
  auto installed = d.DetectInstalled(base::Context::Background());
  ASSERT_TRUE(installed);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto msg = installToClientsWith(ctx, d, *installed, "/opt/orvik", "");
  ASSERT_TRUE(msg.err);
  EXPECT_EQ(*base::ReadFile(h.home + "/.gemini/settings.json"), "{}");
}

// Three entries give "3 connectors"; any entry in Errors adds "!".
TEST(InstallWizard, StatusText) {
  clients::Client c;
  c.Config = clients::ClientConfig{std::map<std::string, clients::MCPServerConfig>{
      {"a", {.Command = "x"}}, {"b", {.Command = "y"}}, {"c", {.Command = "z"}}}};
  EXPECT_THAT(formatClientStatus(c), HasSubstr("3 connectors"));
  c.Errors = {"bad"};
  EXPECT_THAT(formatClientStatus(c), HasSubstr("!"));
}

}  // namespace
}  // namespace orvik::tui::wizards
