/*
 * Tests for the drift-watcher helpers and the managed-runtime rewrite helpers. They cover which
 * remediation message is chosen, the sync.log drift lines, the fallbacks of the scan-interval
 * parser, the rewrite target choice and its error lines, and the appended sync.log. A final test
 * starts a real detached process and a stub aggregator. It checks that onDriftRemediation kills an
 * agent's own copy of a migrated server only after the aggregator has taken the server on, and
 * leaves it running while hot-loading fails.
 */
#include "src/modes/cli/commands/client_workers.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

// One event is reused, with only Action swapped per case. Each case checks just the opening of the
// message, enough to show which wording the flags select.
TEST(ClientWorkers, RemediationMessages) {
  clients::RemediationEvent e{.ClientType = "cursor", .ServerName = "gh", .Action = clients::kActionMigrated};
  struct Case {
    std::string name;
    std::string action;
    bool remote, hot_ok, enforce_all, terminated;
    std::string starts;
  };
  // Both install actions get install wording, with enforce_all picking the policy variant. A
  // failed hot load gives the "on disk, but" text. Otherwise remote sessions, then a terminated
  // bypass, then the reload notice are chosen in turn.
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
    // The full message is streamed on failure so a wrong branch can be seen, not just a false
    // prefix match.
    EXPECT_TRUE(buildDriftRemediationMessage(c.remote, c.hot_ok, c.enforce_all, c.terminated, e).starts_with(c.starts))
        << buildDriftRemediationMessage(c.remote, c.hot_ok, c.enforce_all, c.terminated, e);
  }
}

// Three shapes of admission are covered: none, a refusal with an Error (fail-closed wording with
// reason and error), and a refusal without an Error (skipped-by-governance wording with the
// reason).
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

// Only a parsable positive duration passes through. Empty text, unparsable text, zero and negative
// values all give 60 s.
TEST(ClientWorkers, ScanInterval) {
  EXPECT_EQ(driftScanInterval(""), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("5m"), std::chrono::minutes(5));
  EXPECT_EQ(driftScanInterval("soon"), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("0s"), std::chrono::seconds(60));
  EXPECT_EQ(driftScanInterval("-5s"), std::chrono::seconds(60));
}

TEST(ClientWorkers, ManagedRuntimeRewrite) {
  testing_util::TempDir home;
  // HOME and the XDG roots point into the temp dir, so the managed path and StateDir resolve
  // there. The update-check variable is removed so it cannot affect the target decision.
  testing_util::ScopedEnv env({{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.path() + "/.config"},
                               {"XDG_DATA_HOME", home.path() + "/.local/share"},
                               {"ORVIK_NO_UPDATE_CHECK", std::nullopt}});
  config::Config cfg = config::DefaultConfig();
  cfg.Update.Enabled = true;
  const std::string managed = home.path() + "/.local/share/orvik/bin/orvik";
  // A target is returned only when updates are enabled and the running executable is exactly the
  // managed path. The next two checks break each condition in turn.
  EXPECT_EQ(managedRuntimeRewriteTarget(cfg, managed, managed), std::make_pair(managed, true));
  EXPECT_FALSE(managedRuntimeRewriteTarget(cfg, "/usr/bin/orvik", managed).second);
  cfg.Update.Enabled = false;
  EXPECT_FALSE(managedRuntimeRewriteTarget(cfg, managed, managed).second);

  clients::RewriteClientResult ok{.ClientType = "cursor", .ClientName = "Cursor", .Changed = true};
  // The client name holds a quote, which the error line must escape inside its quoted client_name
  // field.
  clients::RewriteClientResult bad{.ClientType = "zed", .ClientName = "Z\"ed", .Changed = true,
                                   .Err = base::New("write config: denied")};
  // A result without Err produces no line, so only the zed result is reported.
  auto lines = managedRuntimeRewriteErrors({ok, bad});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Managed runtime client rewrite failed: client_type=zed client_name=\"Z\\\"ed\" error=write config: denied");

  // Two separate calls each open, append and close the file. The checks below show both lines
  // follow a bracketed prefix, in call order.
  writeManagedRuntimeSyncLog(lines[0]);
  writeManagedRuntimeSyncLog("second");
  std::string log = testing_util::ReadText(config::StateDir() + "/sync.log");
  EXPECT_NE(log.find("] " + lines[0] + "\n["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("] second\n"));
}

}  // namespace
}  // namespace orvik::cli::commands

namespace orvik::cli::commands {
namespace {

// HotLoadAggregator answers AddUpstream as told and nothing else.
class HotLoadAggregator : public GatewayAggregator {
 public:
  // When set, AddUpstream fails with "connect refused", standing in for a failed hot load.
  bool fail = false;
  // Every name passed to AddUpstream is recorded, whether or not the call fails.
  std::vector<std::string> added;
  base::Result<mcpfront::UpstreamClient*> AddUpstream(const base::Context&, const std::string& name,
                                                      const config::UpstreamServer&) override {
    added.push_back(name);
    if (fail) return base::New("connect refused");
    // Success carries a null client; the remediation path under test only looks at whether the
    // call succeeded.
    return static_cast<mcpfront::UpstreamClient*>(nullptr);
  }
  void SetPipeline(std::shared_ptr<pipeline::Pipeline>) override {}
  void SetAuthEventEmitter(std::shared_ptr<observability::EventRecorder>) override {}
  void SetOnUpstreamReady(UpstreamReadyFunc) override {}
  void Start(const base::Context&) override {}
  void Stop() override {}
  std::vector<UpstreamInfo> UpstreamInfos() override { return {}; }
  std::vector<mcp::Tool> GetAllTools() override { return {}; }
  std::vector<mcp::Resource> GetAllResources() override { return {}; }
  std::vector<mcp::Prompt> GetAllPrompts() override { return {}; }
  mcpfront::UpstreamLists UpstreamCapabilities(const mcpfront::UpstreamClient*) override { return {}; }
  base::Result<mcp::CallToolResult> CallTool(const base::Context&, const std::string&, json::Value) override {
    return base::New("none");
  }
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context&, const std::string&) override {
    return base::New("none");
  }
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context&, const std::string&,
                                               const std::map<std::string, std::string>&) override {
    return base::New("none");
  }
};

// Detached starts a process that is not this test's child and returns its
// pid once it runs the given program.
pid_t Detached(const std::string& line) {
  // The trailing "& echo $!" prints the background job's pid. Its streams are redirected so it
  // keeps no end of the popen pipe. Once the shell exits, the job is no longer this process's
  // child.
  FILE* f = ::popen(("(" + line + ") </dev/null >/dev/null 2>&1 & echo $!").c_str(), "r");
  if (!f) return -1;
  int pid = -1;
  // Anything other than one parsed integer counts as failure, reported as -1.
  if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
  ::pclose(f);
  return pid;
}

bool Running(pid_t pid) {
  std::string stat;
  {
    // A missing /proc entry means the process is gone.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    stat.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
    std::fclose(f);
  }
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself hold ')'. A zombie ('Z') counts as not running.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool Eventually(const std::function<bool()>& cond) {
  // It busy-waits with yield for at most 10 seconds, returning false on timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The first remediation fails its hot load and must leave the bypass alive. The second succeeds
// and must kill it and log its pid.
TEST(ClientWorkers, BypassEndsOnlyOnceTheGatewayServesTheServer) {
  testing_util::TempDir dir;
  auto agg = std::make_shared<HotLoadAggregator>();
  WorkerEnv env;
  env.config = std::make_shared<config::Config>(config::DefaultConfig());
  env.aggregator = agg;
  env.sync = SyncLog::Open(dir.path() + "/sync.log", false);
  // Command and Args match those of the detached process, which is what the test relies on for
  // onDriftRemediation to identify the bypass.
  clients::RemediationEvent e{.ClientType = "cursor", .ServerName = "s", .Action = clients::kActionForceMigrated,
                              .Command = "sleep", .Args = {"4343.5"}, .UpstreamName = "s-cursor"};
  // exec makes the reported pid the sleep process itself, not a wrapping shell.
  pid_t bypass = Detached("exec sleep 4343.5");
  ASSERT_GT(bypass, 0);
  ASSERT_TRUE(Eventually([&] {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(bypass) + "/cmdline").c_str(), "r");
    if (!f) return false;
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    // The explicit length keeps the NUL, so argv[0] must be exactly "sleep". Until the exec
    // happens, the pid's cmdline is still the shell's.
    return std::string(buf, n).starts_with(std::string("sleep\0", 6));
  }));

  agg->fail = true;
  // enforce_all with a force-migrated action is the case where the bypass would be ended if the
  // server were served.
  onDriftRemediation(env, /*enforce_all=*/true, e);
  EXPECT_EQ(agg->added, std::vector<std::string>{"s-cursor"});
  // The upstream was attempted, but since it failed the agent's own process must survive.
  EXPECT_TRUE(Running(bypass));
  std::string log = testing_util::ReadText(dir.path() + "/sync.log");
  EXPECT_NE(log.find("Config remediation: hot-reload FAILED for server 's' in cursor: connect refused"), std::string::npos);
  EXPECT_NE(log.find("bypass left active"), std::string::npos) << log;

  agg->fail = false;
  // Same event, now with a succeeding hot load; termination may be asynchronous, hence Eventually.
  onDriftRemediation(env, true, e);
  EXPECT_TRUE(Eventually([&] { return !Running(bypass); }));
  log = testing_util::ReadText(dir.path() + "/sync.log");
  EXPECT_NE(log.find("Drift remediation: terminated bypass process pid=" + std::to_string(bypass) +
                     " for server 's' in cursor"),
            std::string::npos)
      << log;
  // Cleanup if the assertion failed, so the sleep does not outlive the test.
  if (Running(bypass)) ::kill(bypass, SIGKILL);
}

}  // namespace
}  // namespace orvik::cli::commands
