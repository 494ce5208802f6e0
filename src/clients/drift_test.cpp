/*
 * Exercises the drift watcher against real agent files written into a temporary home for two
 * agents: default-mode migration with a governance refusal, collision names, two watchers racing a
 * user edit, auto_install and enforce_all edge cases, the Run loop, and the JSON shape of the
 * health summary. Each test builds its own watcher and reads the files back to check the outcome.
 */
#include "src/clients/drift.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/clients/clients_test_util.h"
#include "lib/json/json.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;

const char* kDesktopFile = ".config/Claude/claude_desktop_config.json";
const char* kCodeFile = ".claude.json";
// An agent file holding only this entry counts as migrated at the baseline scan, which makes that
// agent managed.
const char* kGateway = R"("orvik": {"command": "orvik", "args": ["start"]})";

struct Agents {
  AgentHome home;
  // home is declared before config_path, so home.Path is usable when config_path is initialised.
  std::string config_path = home.Path("orvik/config.yaml");
  Agents(const std::string& desktop, const std::string& code) {
    home.Write(kDesktopFile, desktop);
    home.FakeCommand("claude", "2.0.14 (Claude Code)\n");
    home.Write(kCodeFile, code);
  }
  std::map<std::string, MCPServerConfig> Servers(const char* rel) {
    // A missing or unreadable file yields an empty map, so checks that a key is absent also pass
    // then.
    auto c = readJSONClientConfig(home.Path(rel));
    return c && c->MCPServers ? *c->MCPServers : std::map<std::string, MCPServerConfig>{};
  }
  std::map<std::string, config::UpstreamServer> Upstreams() {
    auto c = config::Load(config_path);
    return c ? c->Upstream : std::map<std::string, config::UpstreamServer>{};
  }
  // AddServer writes a server into the Desktop file the way a user's editor
  // or an installer would.
  void AddServer(const std::string& name, const std::string& arg) {
    // Rewrites the whole server map with the new entry added; the single arg is what the tests
    // later look for in the gateway configuration.
    auto servers = Servers(kDesktopFile);
    MCPServerConfig s;
    s.Command = "npx";
    s.Args = {arg};
    servers[name] = s;
    ASSERT_TRUE(updateJSONFileMCPServers(home.Path(kDesktopFile), servers));
  }
};

std::string Obj(const std::string& members) { return R"({"mcpServers": {)" + members + "}}"; }

// Refuses exactly one server name, without an action, so classify fills in "block"; it also checks
// that every query is for drift remediation.
ServerAdmissionFunc RefuseNamed(std::string refused) {
  return [refused](const base::Context&, const ServerAdmissionTarget& t) -> base::Result<ServerAdmission> {
    EXPECT_EQ(t.Operation, kDriftRemediation);
    if (t.ServerName == refused) return ServerAdmission{.Allowed = false, .Reason = "posture"};
    return ServerAdmission{.Allowed = true};
  };
}

TEST(DriftWatcher, DefaultModeMovesAdmittedDriftAndKeepsWatchingTheRest) {
  Agents a(Obj(kGateway), Obj(std::string(kGateway) + R"(, "a": {"command": "node"})"));
  // The zero interval must be replaced by the default, checked just below.
  DriftWatcher w(a.config_path, "/opt/bin/orvik", "", std::chrono::seconds(0), RefuseNamed("c"));
  EXPECT_EQ(w.scanInterval(), kDefaultDriftScanInterval);
  std::vector<RemediationEvent> seen;
  w.OnRemediation([&](RemediationEvent e) { seen.push_back(e); });

  auto first = w.ScanOnce(base::Context::Background());
  // Baseline: Desktop holds only the gateway and is managed; Code also has "a", so it is unmanaged
  // with one server and that server is not drift.
  EXPECT_TRUE(first.DriftEvents.empty());
  auto health = w.GetConfigHealth();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->TotalClients, 2);
  EXPECT_EQ(health->FullyMigrated, 1);
  EXPECT_EQ(health->UnmanagedServers, 1);

  a.AddServer("b", "pkg-b");
  a.AddServer("c", "pkg-c");
  auto second = w.ScanOnce(base::Context::Background());
  // Both new servers are drift, but c is refused, so only b is migrated, keeping its name since no
  // connector is already called b.
  ASSERT_EQ(second.DriftEvents.size(), 2u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Action, kActionMigrated);
  EXPECT_EQ(seen[0].ServerName, "b");
  EXPECT_EQ(seen[0].UpstreamName, "b");
  EXPECT_FALSE(seen[0].Err);
  auto desktop = a.Servers(kDesktopFile);
  EXPECT_FALSE(desktop.contains("b"));
  EXPECT_TRUE(desktop.contains("c"));
  EXPECT_EQ(desktop["orvik"].Args, std::vector<std::string>{"start"});  // the entry that was there stays
  EXPECT_EQ(a.Upstreams()["b"].Args, std::vector<std::string>{"pkg-b"});
  EXPECT_FALSE(a.Upstreams().contains("c"));
  EXPECT_FALSE(findConfigBackups(a.home.Path(kDesktopFile)).empty());

  // The refused server is reported again.
  auto third = w.ScanOnce(base::Context::Background());
  // Desktop stayed managed because it failed while already managed, so c is drift again; nothing
  // is remediated in this scan, so DriftRemediated is zero.
  ASSERT_EQ(third.DriftEvents.size(), 1u);
  EXPECT_EQ(third.DriftEvents[0].ServerName, "c");
  EXPECT_EQ(third.DriftEvents[0].Admission->Action, "block");
  health = w.GetConfigHealth();
  EXPECT_EQ(health->DriftDetected, 1);
  EXPECT_EQ(health->DriftRemediated, 0);
}

TEST(DriftWatcher, ADifferentConnectorOfTheSameNameIsNeverReplaced) {
  Agents a(Obj(kGateway), "{}");
  config::Config cfg = config::DefaultConfig();
  config::UpstreamServer mine;
  mine.Command = "my-github";
  mine.Enabled = true;
  cfg.Upstream["github"] = mine;
  testing_util::MakeDirs(a.home.Path("orvik"));
  ASSERT_TRUE(cfg.Save(a.config_path));
  DriftWatcher w(a.config_path, "orvik", "default", std::chrono::seconds(60), nullptr);
  std::vector<RemediationEvent> seen;
  w.OnRemediation([&](RemediationEvent e) { seen.push_back(e); });
  (void)w.ScanOnce(base::Context::Background());
  a.AddServer("github", "gh");
  (void)w.ScanOnce(base::Context::Background());
  // The existing github connector with a different command is untouched, and the migrated one
  // receives the collision name, which the event reports as UpstreamName.
  auto up = a.Upstreams();
  EXPECT_EQ(up["github"].Command, "my-github");
  EXPECT_EQ(up["github-claude_desktop"].Args, std::vector<std::string>{"gh"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].UpstreamName, "github-claude_desktop");
}

TEST(DriftWatcher, TwoWatchersOnTheSameFilesConvergeWithoutLostUpdates) {
  Agents a(Obj(kGateway), Obj(kGateway));
  DriftWatcher w1(a.config_path, "orvik", "default", std::chrono::seconds(60), nullptr);
  DriftWatcher w2(a.config_path, "orvik", "default", std::chrono::seconds(60), nullptr);
  (void)w1.ScanOnce(base::Context::Background());
  (void)w2.ScanOnce(base::Context::Background());
  // Both watchers set their baselines before these five servers are added, so each sees them as
  // drift once the threads start.
  for (int i = 0; i < 5; ++i) a.AddServer("s" + std::to_string(i), "p" + std::to_string(i));
  // go releases both watchers and the user edit together so their file accesses overlap.
  std::atomic<bool> go{false};
  auto scan = [&](DriftWatcher& w) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) (void)w.ScanOnce(base::Context::Background());
  };
  std::thread t1(scan, std::ref(w1)), t2(scan, std::ref(w2));
  // A user edit racing with both watchers.
  std::thread user([&] {
    while (!go) std::this_thread::yield();
    a.AddServer("late", "p-late");
  });
  go = true;
  t1.join();
  t2.join();
  user.join();
  auto up = a.Upstreams();
  auto desktop = a.Servers(kDesktopFile);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(up.contains("s" + std::to_string(i)));
    EXPECT_FALSE(desktop.contains("s" + std::to_string(i)));
  }
  // late may arrive after both watchers' last scans, so it may still be in the agent file.
  EXPECT_TRUE(up.contains("late") || desktop.contains("late"));
  // A collision-suffixed name would mean a server was written to the gateway configuration twice.
  for (const auto& [name, _] : up) EXPECT_EQ(name.find("-claude_desktop"), std::string::npos) << name;  // no doubles
  EXPECT_TRUE(desktop.contains("orvik"));
}

TEST(DriftWatcher, AutoInstallLeavesDisabledAndForeignEntriesAlone) {
  Agents a(Obj(R"("orvik": {"command": "orvik", "enabled": false}, "x": {"command": "node"})"),
           Obj(R"("orvik": {"command": "/usr/bin/not-it"})"));
  // Desktop's gateway entry is disabled, so auto_install must leave that file byte for byte as it
  // was.
  const std::string desktop_before = testing_util::ReadText(a.home.Path(kDesktopFile));
  DriftWatcher w(a.config_path, "orvik", "auto_install", std::chrono::seconds(60), nullptr);
  auto r = w.ScanOnce(base::Context::Background());
  // Only Code produces an event: its foreign entry makes the non-forced install skip, which is
  // reported as an error.
  ASSERT_EQ(r.Remediations.size(), 1u);
  EXPECT_EQ(r.Remediations[0].ClientType, kClaudeCode);
  ASSERT_TRUE(r.Remediations[0].Err);
  EXPECT_EQ(r.Remediations[0].Err->message(),
            "client claude_code has a non-orvik \"orvik\" entry; leaving config untouched");
  EXPECT_EQ(testing_util::ReadText(a.home.Path(kDesktopFile)), desktop_before);
  EXPECT_EQ(a.Servers(kCodeFile)["orvik"].Command, "/usr/bin/not-it");
}

TEST(DriftWatcher, AutoInstallWritesAnAgentThatHasNoFileYet) {
  Agents a(Obj(kGateway), "{}");
  ::unlink(a.home.Path(kCodeFile).c_str());
  // With the Code file removed the install creates it and has nothing to back up, so no error is
  // expected.
  DriftWatcher w(a.config_path, "orvik", "auto_install", std::chrono::seconds(60), nullptr);
  auto r = w.ScanOnce(base::Context::Background());
  ASSERT_EQ(r.Remediations.size(), 1u);
  EXPECT_FALSE(r.Remediations[0].Err) << r.Remediations[0].Err->message();
  EXPECT_EQ(a.Servers(kCodeFile)["orvik"].Command, "orvik");
}

TEST(DriftWatcher, EnforceAllMigratesAForeignOrvikEntryUnderACollisionName) {
  Agents a(Obj(R"("orvik": {"command": "/usr/bin/not-it"}, "y": {"command": "node"})"), "{}");
  DriftWatcher w(a.config_path, "/opt/bin/orvik", "enforce_all", std::chrono::seconds(60), nullptr);
  // Desktop's foreign entry prevents an install, so both its servers become candidates; the
  // foreign one lands under a collision name and the gateway entry takes its key.
  auto r = w.ScanOnce(base::Context::Background());
  auto up = a.Upstreams();
  EXPECT_EQ(up["orvik-claude_desktop"].Command, "/usr/bin/not-it");
  EXPECT_TRUE(up.contains("y"));
  auto desktop = a.Servers(kDesktopFile);
  ASSERT_EQ(desktop.size(), 1u);
  EXPECT_EQ(desktop["orvik"].Command, "/opt/bin/orvik");
  // The second agent, without any server, got the gateway entry.
  EXPECT_EQ(a.Servers(kCodeFile)["orvik"].Command, "/opt/bin/orvik");
  // Stable afterwards: nothing more to do.
  auto again = w.ScanOnce(base::Context::Background());
  EXPECT_TRUE(again.Remediations.empty());
  EXPECT_TRUE(again.DriftEvents.empty());
}

TEST(DriftWatcher, RunPicksUpAFileChange) {
  Agents a(Obj(kGateway), "{}");
  // A 20 ms interval lets the loop rescan soon after the file changes.
  DriftWatcher w(a.config_path, "orvik", "default", std::chrono::milliseconds(20), nullptr);
  std::mutex mu;
  std::condition_variable cv;
  int scans_with_health = 0;
  bool migrated = false;
  // The callback runs on the runner thread, so the flag is guarded by mu and signalled through the
  // condition variable.
  w.OnRemediation([&](RemediationEvent e) {
    std::lock_guard l(mu);
    migrated = migrated || (e.ServerName == "fresh" && !e.Err);
    cv.notify_all();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { w.Run(c); });
  // The first scan establishes the baseline; then the file changes.
  while (!w.GetConfigHealth()) std::this_thread::yield();
  (void)scans_with_health;
  // GetConfigHealth first returns a value after the baseline scan is stored, so the server added
  // now is drift on a later scan.
  a.AddServer("fresh", "pkg");
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return migrated; }));
  }
  // Cancelling the context makes WaitFor return true, which ends Run.
  cancel();
  runner.join();
  EXPECT_TRUE(a.Upstreams().contains("fresh"));
}

TEST(ConfigHealth, JSON) {
  ConfigHealth h{.TotalClients = 2, .OrvikInstalledIn = 1, .Enforcement = "default", .LastScanAt = "2026-03-01T06:15:30Z",
                 .Clients = {{.ClientType = "cursor", .ServerCount = 2, .Servers = {"a", "b"}}}};
  // The expected text shows zero counters still written and keys in the order ToJSON sets them.
  EXPECT_EQ(json::Write(ToJSON(h)),
            R"({"total_clients":2,"orvik_installed_in":1,"fully_migrated":0,"unmanaged_clients":0,"unmanaged_servers":0,)"
            R"("drift_detected":0,"drift_remediated":0,"enforcement":"default","last_scan_at":"2026-03-01T06:15:30Z",)"
            R"("clients":[{"client_type":"cursor","orvik_installed":false,"migrated":false,"server_count":2,"servers":["a","b"]}]})");
}

}  // namespace
}  // namespace orvik::clients
