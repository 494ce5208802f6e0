#include "src/modes/cli/commands/client_workers.h"

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

TEST(ClientWorkers, RemediationMessages) {
  clients::RemediationEvent e{.ClientType = "cursor", .ServerName = "gh", .Action = clients::kActionMigrated};
  struct Case {
    std::string name;
    std::string action;
    bool remote, hot_ok, enforce_all, terminated;
    std::string starts;
  };
  std::vector<Case> cases = {
      {"auto install", clients::kActionAutoInstalled, false, true, false, false,
       "Orvik was configured as an MCP server in cursor. Existing servers were left in place and untouched \u2014 "},
      {"force install", clients::kActionForceInstalled, false, true, true, false,
       "Orvik was configured as an MCP server in cursor under enforce_all policy."},
      {"hot load failed", clients::kActionMigrated, false, false, false, true,
       "Orvik detected server 'gh' added to cursor outside Orvik and migrated it on disk, but"},
      {"remote", clients::kActionMigrated, true, true, false, false,
       "Orvik detected server 'gh' added to cursor outside Orvik and migrated it under management. cursor's config "
       "has been rewritten so future traffic to 'gh' flows through Orvik. Active remote sessions"},
      {"terminated", clients::kActionForceMigrated, false, true, true, true,
       "Orvik detected server 'gh' added to cursor outside Orvik and migrated it under management. cursor's config "
       "has been rewritten and the direct subprocess terminated"},
      {"otherwise", clients::kActionMigrated, false, true, false, false,
       "Orvik detected server 'gh' added to cursor outside Orvik and migrated it under management. cursor's config "
       "has been rewritten; future traffic to 'gh' flows through Orvik after the host reloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.Action = c.action;
    EXPECT_TRUE(buildDriftRemediationMessage(c.remote, c.hot_ok, c.enforce_all, c.terminated, e).starts_with(c.starts))
        << buildDriftRemediationMessage(c.remote, c.hot_ok, c.enforce_all, c.terminated, e);
  }
}

TEST(ClientWorkers, DriftLines) {
  clients::DriftEvent e{.ClientType = "cursor", .ServerName = "x"};
  EXPECT_EQ(driftLine(e), "Config drift: unmanaged server 'x' detected in cursor");
  e.Admission = clients::ServerAdmissionDecision{.Allowed = false, .Action = "block",
                                                 .Reason = "governance admission failed",
                                                 .Error = "governance store unavailable"};
  EXPECT_EQ(driftLine(e),
            "Config drift: unmanaged server 'x' detected in cursor; governance evaluation failed, remediation blocked "
            "fail-closed: governance admission failed: governance store unavailable");
  e.Admission = clients::ServerAdmissionDecision{.Allowed = false, .Reason = "posture strict"};
  EXPECT_EQ(driftLine(e),
            "Config drift: unmanaged server 'x' detected in cursor; remediation skipped by governance: posture strict");
}

TEST(ClientWorkers, ScanInterval) {
  EXPECT_EQ(driftScanInterval(""), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("5m"), std::chrono::minutes(5));
  EXPECT_EQ(driftScanInterval("soon"), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("0s"), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("-5s"), std::chrono::seconds(60));
}

TEST(ClientWorkers, ManagedRuntimeRewrite) {
  testing_util::TempDir home;
  testing_util::ScopedEnv env({{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.path() + "/.config"},
                               {"XDG_DATA_HOME", home.path() + "/.local/share"},
                               {"ORVIK_NO_UPDATE_CHECK", std::nullopt}});
  config::Config cfg = config::DefaultConfig();
  cfg.Update.Enabled = true;
  const std::string managed = home.path() + "/.local/share/orvik/bin/orvik";
  EXPECT_EQ(managedRuntimeRewriteTarget(cfg, managed, managed), std::make_pair(managed, true));
  EXPECT_FALSE(managedRuntimeRewriteTarget(cfg, "/usr/bin/orvik", managed).second);
  cfg.Update.Enabled = false;
  EXPECT_FALSE(managedRuntimeRewriteTarget(cfg, managed, managed).second);

  clients::RewriteClientResult ok{.ClientType = "cursor", .ClientName = "Cursor", .Changed = true};
  clients::RewriteClientResult bad{.ClientType = "zed", .ClientName = "Z\"ed", .Changed = true,
                                   .Err = base::New("write config: denied")};
  auto lines = managedRuntimeRewriteErrors({ok, bad});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Managed runtime client rewrite failed: client_type=zed client_name=\"Z\\\"ed\" error=write config: denied");

  writeManagedRuntimeSyncLog(lines[0]);
  writeManagedRuntimeSyncLog("second");
  std::string log = testing_util::ReadText(config::StateDir() + "/sync.log");
  EXPECT_NE(log.find("] " + lines[0] + "\n["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("] second\n"));
}

}  // namespace
}  // namespace orvik::cli::commands
