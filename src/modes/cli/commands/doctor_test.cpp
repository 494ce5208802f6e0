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
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;

TEST(Doctor, ProfileSeedingStates) {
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
  p.Entries = {entry("", 0)};
  EXPECT_EQ(runProfileSeedCheck(p).details, "c: pending (attempts 0)");
}

TEST(Doctor, DriftCountsManagedAndUnmanagedAgents) {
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
  checkResult mixed = runDriftCheck({agent("Cursor", {"orvik"}), agent("Zed", {"github"}), agent("Goose", {"orvik", "fs"})});
  EXPECT_EQ(mixed.message, "2 agent(s) with unmanaged connectors");
  EXPECT_EQ(mixed.details, "1 agent(s) fully managed\nZed (no Orvik): github\nGoose: fs");
}

TEST(Doctor, DockerVersionMessage) {
  EXPECT_EQ(dockerVersionMessage("Docker version 24.0.7, build 1a2b3c4\n"), "24.0.7");
  EXPECT_EQ(dockerVersionMessage("podman 4.3"), "podman 4.3");
}

// The run follows XDG_CONFIG_HOME and the profile like every other command,
// never fails on warnings, and with --report --dry-run prints the payload.
TEST(Doctor, RunFollowsConfigSearchAndPrintsTheDryRun) {
  TempDir home;
  ScopedEnv env({{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.Join("xdg")}, {"ORVIK_DEPLOY_KEY", std::nullopt}});
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  config::SetProfile("work");
  auto saved_detect = diagnosticsDetectClients;
  auto saved_probe = doctorRunVersion;
  auto saved_services = services();
  diagnosticsDetectClients = [](const base::Context&) { return clients::DetectAllResult{}; };
  doctorRunVersion = [](const std::string&) -> base::Result<std::string> { return base::New("not found"); };
  services().PrintUpdateNotification = [](const std::string&) {};
  std::filesystem::create_directories(home.Join("xdg/orvik/profiles/work"));
  WriteText(home.Join("xdg/orvik/profiles/work/config.yaml"), "hub:\n  access_token: tok-secret-1\n");

  std::string out, err;
  int code = runDoctor(true, true, true, "1.0.0", "abcdef123456", [&](std::string_view s) { out += s; },
                       [&](std::string_view s) { err += s; });
  config::SetProfile("");
  diagnosticsDetectClients = saved_detect;
  doctorRunVersion = saved_probe;
  services() = saved_services;

  EXPECT_EQ(code, 0) << err;
  EXPECT_THAT(out, HasSubstr("v1.0.0 (abcdef1)"));
  EXPECT_THAT(out, HasSubstr("  ✓ Config Directory:  exists\n    " + home.Join("xdg/orvik/profiles/work")));
  EXPECT_THAT(out, HasSubstr("  ✓ Config File:       found\n"));
  EXPECT_THAT(out, HasSubstr("  ⚠ Node.js:           not found\n"));
  EXPECT_THAT(out, HasSubstr("Hub Report (dry run)\n{\n  \"architecture\""));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("tok-secret-1")));
}

}  // namespace
}  // namespace orvik::cli::commands
