/*
 * Tests the doctor checks on their own, and the doctor view both message by message and through a
 * full plain run. Table-driven cases pin how runProfileSeedCheck sorts entries into failed,
 * pending and seeded, and runDriftCheck is fed hand-built agents. The view test calls Update
 * directly with the messages the program would deliver, using no colour and a fixed elapsed time.
 * The run test replaces detection, the version probe and the update notice with stubs, then
 * restores them, so its output depends only on the temporary home and configuration.
 */
#include "src/modes/cli/commands/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/tui/renderer.h"
#include "src/modes/cli/commands/diagnostics_report.h"
#include "src/modes/cli/commands/services.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;

TEST(Doctor, ProfileSeedingStates) {
  // By default an entry has a URL and no source, so it has exactly one target unless a case
  // overrides this.
  auto entry = [](std::string status, int64_t attempts, std::string url = "https://x", std::string source = "") {
    config::ProfileEntry e;
    e.Name = "c";
    e.Status = std::move(status);
    e.Attempts = attempts;
    e.URL = std::move(url);
    e.Source = std::move(source);
    return e;
  };
  struct Case {
    std::string name;
    std::vector<config::ProfileEntry> entries;
    std::string status, message;
  };
  // The failed cases sit on either side of the ten-attempt limit. The invalid case shows a failure
  // outranking a settled entry.
  const Case cases[] = {
      {"no entries", {}, "success", "No workspace profile"},
      {"failed 9 times is pending", {entry("failed", 9)}, "warning", "Profile seeding in progress (1 pending)"},
      {"failed 10 times", {entry("failed", 10)}, "warning", "1 profile connector(s) failed to seed"},
      {"invalid", {entry("invalid", 0), entry("seeded", 1)}, "warning", "1 profile connector(s) failed to seed"},
      {"seeded with both targets is pending", {entry("seeded", 1, "https://x", "npm:x")}, "warning",
       "Profile seeding in progress (1 pending)"},
      {"settled", {entry("seeded", 1), entry("seeded", 1), entry("seeded-disabled", 1)}, "success",
       "3 profile connector(s) seeded (1 disabled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ProfileConfig p;
    p.Entries = c.entries;
    checkResult r = runProfileSeedCheck(p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
  }
  config::ProfileConfig p;
  // An entry with an empty status appears as "pending" in the details.
  p.Entries = {entry("", 0)};
  EXPECT_EQ(runProfileSeedCheck(p).details, "c: pending (attempts 0)");
}

TEST(Doctor, DriftCountsManagedAndUnmanagedAgents) {
  // Each agent is installed with an existing config. The server named orvik gets an orvik command
  // path and the others get npx, and the expectations below rely on the first being recognised as
  // the program's own entry.
  auto agent = [](std::string name, std::vector<std::string> servers) {
    clients::Client c;
    c.Name = std::move(name);
    c.Installed = true;
    c.ConfigExists = true;
    c.Config = clients::ClientConfig{std::map<std::string, clients::MCPServerConfig>{}};
    for (const std::string& s : servers) {
      clients::MCPServerConfig m;
      m.Command = s == "orvik" ? "/usr/local/bin/orvik" : "npx";
      (*c.Config->MCPServers)[s] = m;
    }
    return c;
  };
  EXPECT_EQ(runDriftCheck({}).message, "no agents migrated yet");
  checkResult managed = runDriftCheck({agent("Cursor", {"orvik"})});
  EXPECT_EQ(managed.status, "success");
  EXPECT_EQ(managed.message, "1 agent(s) fully managed");
  // Cursor is fully managed, Zed has only another server, and Goose has both. This gives two
  // listed agents, with the managed count ahead of them in the details.
  checkResult mixed = runDriftCheck({agent("Cursor", {"orvik"}), agent("Zed", {"github"}), agent("Goose", {"orvik", "fs"})});
  EXPECT_EQ(mixed.message, "2 agent(s) with unmanaged connectors");
  EXPECT_EQ(mixed.details, "1 agent(s) fully managed\nZed (no Orvik): github\nGoose: fs");
}

TEST(Doctor, DockerVersionMessage) {
  EXPECT_EQ(dockerVersionMessage("Docker version 24.0.7, build 1a2b3c4\n"), "24.0.7");
  EXPECT_EQ(dockerVersionMessage("podman 4.3"), "podman 4.3");
}

// The terminal view, driven message by message as the program would: the
// spinner while detecting, then one check at a time after a pause, the
// running check with the spinner and the later ones pending, the summary
// once every result is in, and "q" quitting in the middle.
TEST(DoctorView, DetectsThenRunsChecksOneAtATime) {
  // Without colour, the frames compare as plain text.
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  // A commit of "none" leaves the version line without a commit suffix, as the expected frame
  // shows.
  doctorModel m = newDoctorModel(true, "2.0.0", "none", "2026-01-01");
  m.elapsed = [] { return std::chrono::milliseconds(1234); };
  tui::Cmd init = m.Init();
  ASSERT_EQ(init.kind(), tui::Cmd::Kind::kBatch);
  ASSERT_EQ(init.children().size(), 2u);
  EXPECT_EQ(m.View(), "◆ Orvik Doctor\nv2.0.0\n\n  ⣾  Detecting agents...\n\n");

  // The spinner's own tick advances it and schedules the next one.
  tui::Msg tick = init.children()[0](base::Context::Background());
  ASSERT_TRUE(tick.Is<tui::SpinnerTickMsg>());
  EXPECT_EQ(m.Update(tick).kind(), tui::Cmd::Kind::kFunc);
  EXPECT_THAT(m.View(), HasSubstr("  ⣽  Detecting agents..."));

  // Claude Code is installed and gets its own check. Cursor is neither installed nor
  // config-detected, so it goes to Other Agents. That makes ten checks: two system, Claude Code,
  // Other Agents, drift, three configuration and two dependencies.
  clients::Client claude{.Type = "claude_code", .Name = "Claude Code", .Installed = true};
  clients::Client cursor{.Type = "cursor", .Name = "Cursor"};
  tui::Cmd next = m.Update(clientsDetectedMsg{{claude, cursor}});
  EXPECT_FALSE(m.detecting);
  ASSERT_EQ(m.checks.size(), 10u);
  ASSERT_EQ(m.results.size(), 10u);
  ASSERT_EQ(next.kind(), tui::Cmd::Kind::kFunc);
  std::string view = m.View();
  EXPECT_THAT(view, HasSubstr("  ⣽  Runtime:           checking...\n"));
  EXPECT_THAT(view, HasSubstr("  ○ Operating System:  pending\n"));
  EXPECT_THAT(view, HasSubstr("  ○ Docker:            pending\n\n"));
  EXPECT_THAT(view, Not(HasSubstr("Completed")));

  // The command runs the first check (Runtime) after its pause; an ended
  // program gets nothing.
  const auto t0 = std::chrono::steady_clock::now();
  // The command itself waits at least 100 ms before returning the Runtime result.
  tui::Msg result = next(base::Context::Background());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  ASSERT_TRUE(result.Is<checkResultMsg>());
  EXPECT_EQ(result.As<checkResultMsg>()->result.status, "success");
  // With a cancelled context, the pause fails and the command yields an empty message.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(next(cancelled).empty());

  // Feeding the Runtime and Operating System results moves current to 2, so Claude Code is shown
  // running and the later checks pending.
  EXPECT_EQ(m.Update(result).kind(), tui::Cmd::Kind::kFunc);
  EXPECT_EQ(m.Update(checkResultMsg{{"success", "linux/amd64", ""}}).kind(), tui::Cmd::Kind::kFunc);
  view = m.View();
  EXPECT_THAT(view, HasSubstr("  ✓ Operating System:  linux/amd64\n"));
  EXPECT_THAT(view, HasSubstr("  ⣽  Claude Code:       checking...\n"));
  EXPECT_THAT(view, HasSubstr("  ○ Other Agents:      pending\n"));

  // "q" quits at once; the frame keeps the finished, running and pending
  // checks as they were.
  EXPECT_EQ(m.Update(tui::Key("q")).kind(), tui::Cmd::Kind::kQuit);
  EXPECT_EQ(m.Update(tui::Key("ctrl+c")).kind(), tui::Cmd::Kind::kQuit);
  EXPECT_EQ(m.Update(tui::Key("x")).kind(), tui::Cmd::Kind::kNone);
  EXPECT_EQ(m.View(), view);

  // Indices 2 through 8 get seven warnings. The tenth result, for Docker, is an error and ends the
  // run, giving 2 passed, 7 warnings and 1 error.
  for (size_t i = 2; i < 9; ++i) {
    EXPECT_EQ(m.Update(checkResultMsg{{"warning", "w" + std::to_string(i), "fix " + std::to_string(i)}}).kind(),
              tui::Cmd::Kind::kFunc);
  }
  EXPECT_EQ(m.Update(checkResultMsg{{"error", "broken", "line one\nline two"}}).kind(), tui::Cmd::Kind::kQuit);
  EXPECT_TRUE(m.done);
  EXPECT_EQ(m.runNextCheck().kind(), tui::Cmd::Kind::kNone);
  view = m.View();
  // Only the first line of multi-line details is indented.
  EXPECT_THAT(view, HasSubstr("  ✗ Docker:            broken\n    line one\nline two\n\n"));
  EXPECT_THAT(view, HasSubstr("Completed 10 checks in 1.234s: 2 passed, 7 warnings, 1 errors\n\n"));
  EXPECT_THAT(view, HasSubstr("Recommendations\n  ⚠ Claude Code: fix 2\n"));
  EXPECT_THAT(view, HasSubstr("  ✗ Docker: line one\nline two\n\n"));
  EXPECT_THAT(view, Not(HasSubstr("⣽")));
}

// The run follows XDG_CONFIG_HOME and the profile like every other command,
// never fails on warnings, and with --report --dry-run prints the payload.
TEST(Doctor, RunFollowsConfigSearchAndPrintsTheDryRun) {
  // Both HOME and XDG_CONFIG_HOME point into the temporary directory and the deploy key is unset.
  // With the profile set to work, the config directory becomes xdg/orvik/profiles/work.
  TempDir home;
  ScopedEnv env({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.Join("xdg")}, {"ORVIK_DEPLOY_KEY", std::nullopt}});
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  config::SetProfile("work");
  // The replaced globals are saved first so they can be restored after the run.
  auto saved_detect = diagnosticsDetectClients;
  auto saved_probe = doctorRunVersion;
  auto saved_services = services();
  diagnosticsDetectClients = [](const base::Context&) { return clients::DetectAllResult{}; };
  // The probe always fails, so Node.js and Docker are warnings, which must not make the exit code
  // non-zero.
  doctorRunVersion = [](const std::string&) -> base::Result<std::string> { return base::New("not found"); };
  services().PrintUpdateNotification = [](const std::string&) {};
  std::filesystem::create_directories(home.Join("xdg/orvik/profiles/work"));
  // The config holds a token, which the dry-run output must not contain.
  WriteText(home.Join("xdg/orvik/profiles/work/config.yaml"), "hub:\n  access_token: tok-secret-1\n");

  std::string out, err;
  // Runs verbose, with report and dry run, and not interactive, so the plain frame and the payload
  // both go to out.
  int code = runDoctor(true, true, true, "1.0.0", "abcdef123456", "2026-01-01", false,
                       [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
  // Everything is restored before any expectation is checked.
  config::SetProfile("");
  diagnosticsDetectClients = saved_detect;
  doctorRunVersion = saved_probe;
  services() = saved_services;

  EXPECT_EQ(code, 0) << err;
  // The twelve-character commit is shortened to seven characters in the header.
  EXPECT_THAT(out, HasSubstr("v1.0.0 (abcdef1)"));
  EXPECT_THAT(out, HasSubstr("  ✓ Config Directory:  exists\n    " + home.Join("xdg/orvik/profiles/work")));
  EXPECT_THAT(out, HasSubstr("  ✓ Config File:       found\n"));
  EXPECT_THAT(out, HasSubstr("  ⚠ Node.js:           not found\n"));
  EXPECT_THAT(out, HasSubstr("Hub Report (dry run)\n{\n  \"architecture\""));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tok-secret-1")));
}

}  // namespace
}  // namespace orvik::cli::commands
