#include "src/clients/bypass.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "src/testing/temp_dir.h"

namespace orvik::clients {
namespace {

procEntry P(pid_t pid, pid_t ppid, std::vector<std::string> argv, std::string comm = "x", bool tty = false,
            uid_t uid = 1000) {
  return {.pid = pid, .ppid = ppid, .uid = uid, .has_tty = tty, .start_time = 1, .comm = std::move(comm),
          .argv = std::move(argv)};
}

TEST(BypassProcesses, CandidatesFromATable) {
  std::vector<procEntry> table = {
      P(1, 0, {"/sbin/init"}, "systemd"),
      P(10, 1, {"/opt/agent"}, "agent", true),
      P(11, 10, {"npx", "-y", "pkg"}),                     // the agent's own server
      P(12, 10, {"npx", "-y", "pkg", "--extra"}),          // other arguments
      P(13, 10, {"npx", "-y", "pkg"}, "npx", false, 0),    // another user's
      P(14, 10, {"npm exec pkg"}),                         // npx as npm names itself
      P(16, 10, {"npm exec -y   pkg"}),                    // ... and with options, blanks differing
      P(17, 10, {"npm exec other"}),
      P(15, 10, {"NPX", "-y", "pkg"}),                     // letter case
      P(20, 1, {"/usr/bin/orvik", "start"}, "orvik"),
      P(21, 20, {"npx", "-y", "pkg"}),                     // another gateway's connector
      P(22, 21, {"npx", "-y", "pkg"}),                     // ... and below it
      P(30, 1, {"/bin/sh"}, "sh"),
      P(31, 30, {"/tmp/x/orvik"}, "orvik"),                // a script gateway
      P(32, 31, {"npx", "-y", "pkg"}),
      P(40, 1, {"-bash"}, "bash", true),
      P(41, 40, {"npx", "-y", "pkg"}, "npx", true),        // typed in a terminal
      P(50, 1, {"self"}, "self"),
      P(51, 50, {"npx", "-y", "pkg"}),                     // this gateway's connector
      P(52, 51, {"npx", "-y", "pkg"}),
  };
  EXPECT_EQ(bypassCandidates(table, "npx", {"-y", "pkg"}, 50, 1000), (std::vector<pid_t>{11, 14, 16}));
  EXPECT_TRUE(bypassCandidates(table, "", {}, 50, 1000).empty());
}

// Spawned runs a shell line in the background, detached from this process
// (so it is not this process's child), and returns the pid it prints.
pid_t Spawned(const std::string& line) {
  FILE* f = ::popen(("(" + line + ") </dev/null >/dev/null 2>&1 & echo $!").c_str(), "r");
  if (!f) return -1;
  int pid = -1;
  if (std::fscanf(f, "%d", &pid) != 1) pid = -1;
  ::pclose(f);
  return pid;
}

// WaitFor waits until cond holds or ten seconds passed.
bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Alive(pid_t pid) {
  // A killed orphan may stay a zombie until init reaps it; that counts as
  // gone.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

bool Runs(pid_t pid, const std::string& cmdline_head) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "r");
  if (!f) return false;
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n).starts_with(cmdline_head);
}

TEST(BypassProcesses, EndsTheAgentsCopyButNotAnotherGatewaysConnector) {
  testing_util::TempDir dir;
  // A stand-in gateway: an executable named orvik that runs the same server
  // as its connector and prints the connector's pid.
  std::string gw = dir.path() + "/orvik";
  testing_util::WriteText(gw, "#!/bin/sh\nsleep 4242.5 &\necho $! > \"$1\"\nwait\n", 0755);
  std::string pidfile = dir.path() + "/connector.pid";
  pid_t gateway = Spawned("'" + gw + "' '" + pidfile + "'");
  ASSERT_GT(gateway, 0);
  pid_t connector = -1;
  ASSERT_TRUE(WaitFor([&] {
    std::FILE* f = std::fopen(pidfile.c_str(), "r");
    if (!f) return false;
    int p = -1;
    bool ok = std::fscanf(f, "%d", &p) == 1;
    std::fclose(f);
    connector = p;
    return ok && Runs(connector, std::string("sleep\0", 6));
  }));
  // The agent's copy, and one that ignores SIGTERM.
  pid_t bypass = Spawned("exec sleep 4242.5");
  pid_t stubborn = Spawned("trap '' TERM; exec sleep 4242.5");
  ASSERT_TRUE(WaitFor([&] { return Runs(bypass, std::string("sleep\0", 6)) && Runs(stubborn, std::string("sleep\0", 6)); }));

  auto found = FindBypassProcessesByArgv(base::Context::Background(), "sleep", {"4242.5"});
  ASSERT_TRUE(found);
  std::sort(found->begin(), found->end());
  std::vector<pid_t> want = {bypass, stubborn};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*found, want);

  auto ended = terminateBypassProcesses(base::Context::Background(), "sleep", {"4242.5"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->size(), 2u);
  for (const auto& o : *ended) EXPECT_FALSE(o.err) << o.err->message();
  EXPECT_TRUE(WaitFor([&] { return !Alive(bypass) && !Alive(stubborn); }));
  EXPECT_TRUE(Alive(connector));
  EXPECT_TRUE(Alive(gateway));

  EXPECT_TRUE(TerminateProcess(connector, std::chrono::seconds(2)));
  EXPECT_TRUE(TerminateProcess(gateway, std::chrono::seconds(2)));
  EXPECT_TRUE(WaitFor([&] { return !Alive(connector); }));
  // A process that is gone is a success.
  EXPECT_TRUE(TerminateProcess(connector, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace orvik::clients
