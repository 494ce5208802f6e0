/*
 * Tests the install, migrate and uninstall commands at two levels. Some helpers are called
 * directly: process discovery and termination by executable path, cleanup-root checks, the
 * confirmation prompt, runUninstall over fake dependencies, install path choice and agent aliases.
 * The end-to-end tests run the program named by ORVIK_BIN inside setupHome, a private home with
 * two fake agent executables, and compare agent files byte for byte. The interactive wizards are
 * driven through a detached tmux session via tmuxRun. Tests that need the binary or tmux skip when
 * it is absent.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/base/os.h"
#include "lib/base/process.h"
#include "src/config/config.h"
#include "src/modes/cli/commands/install.h"
#include "src/modes/cli/commands/uninstall.h"
#include "src/modes/cli/commands/uninstall_sweep.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates missing parent directories and writes in binary mode, so the bytes compared later are
// exactly these.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
// A missing file reads as the text <missing>, so a content check against it fails visibly.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// spawnedShell is a child shell blocked reading its stdin; closing the pipe
// lets it end on its own if the test leaves it running.
struct spawnedShell {
  // A value of -1 in either field means nothing to close or kill. Tests that reap the child
  // themselves set pid to -1, so the destructor does not signal or wait on it again.
  pid_t pid = -1;
  int stdin_fd = -1;
  // Closing the write end first, then SIGKILL and waitpid, leaves no running or zombie child,
  // whatever the test did.
  ~spawnedShell() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // kill with signal 0 still succeeds on a zombie, so the /proc state decides.
  bool Alive() const { return ::kill(pid, 0) == 0 && !Reaped(); }
  bool Reaped() const {
    // A zombie is not running: look at its state in /proc.
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The stat line reads pid (name) state and so on. The state is two characters after the last
    // closing parenthesis, searched from the end because the name may contain one. For 123 (orvik)
    // Z the parenthesis is at index 10 and index 12 holds Z. An unreadable or short file counts as
    // reaped.
    auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] == 'Z';
  }
};

// Returns a child whose executable is exe and whose stdin is a pipe the parent holds, optionally
// running under another uid and gid. Null is returned only when the pipe cannot be made.
std::unique_ptr<spawnedShell> SpawnShell(const std::string& exe, const std::string& script, uid_t as_uid = 0,
                                         bool change_uid = false) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The group is changed before the user, since after setuid the process may no longer change
    // its group. Either failure ends the child with 127.
    if (change_uid && (::setgid(as_uid) != 0 || ::setuid(as_uid) != 0)) ::_exit(127);
    // The command line looks like the gateway's: "orvik start".
    ::execl(exe.c_str(), "orvik", "-c", script.c_str(), "start", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  auto s = std::make_unique<spawnedShell>();
  s->pid = pid;
  s->stdin_fd = fds[1];
  // Wait until the child has become the program (exec done).
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // Polls /proc/<pid>/exe up to 2000 times at 1 ms, about two seconds. Before exec the link
    // still names the test binary, so a sweep run too early could miss the child. After the
    // timeout the child is returned anyway.
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target == fs::path(exe)) break;
    ::usleep(1000);
  }
  return s;
}

// The canonical path is used because /bin/sh may be a link, and both the copy and the /proc exe
// comparison need the real file.
std::string RealShell() { return fs::canonical("/bin/sh").string(); }

// A real shell is copied into a temp directory under the program's name, so processes must be told
// apart by executable path and owner rather than by command line.
TEST(UninstallSweep, StopsOnlyOwnTrustedProcesses) {
  testing_util::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string fake = dir.path() + "/orvik";
  fs::copy_file(RealShell(), fake);
  ::chmod(fake.c_str(), 0755);
  const std::vector<std::string> trusted = normalizeExecutablePaths({fake});
  // The test's own pid is passed as the process to leave alone.
  const int self = static_cast<int>(::getpid());

  // The three children share one command line. The first ends on SIGTERM, the second ignores it
  // through the trap, and the third runs the real shell, whose executable is not in the list.
  auto obeys = SpawnShell(fake, "read x");
  auto ignores = SpawnShell(fake, "trap '' TERM; read x");
  auto unrelated = SpawnShell(RealShell(), "read x");
  ASSERT_TRUE(obeys && ignores && unrelated);
  std::unique_ptr<spawnedShell> other_user;
  // Only root can start a child as uid and gid 65534; elsewhere that part is skipped.
  if (::getuid() == 0) other_user = SpawnShell(fake, "read x", 65534, true);

  auto found = findOrvikProcessIDs(base::Context::Background(), trusted, self);
  ASSERT_TRUE(found) << found.error().message();
  auto has = [&](pid_t p) { return std::find(found->begin(), found->end(), p) != found->end(); };
  EXPECT_TRUE(has(obeys->pid));
  EXPECT_TRUE(has(ignores->pid));
  EXPECT_FALSE(has(unrelated->pid));
  EXPECT_FALSE(has(self));
  if (other_user) {
    ASSERT_TRUE(other_user->Alive());
    EXPECT_FALSE(has(other_user->pid));
    // Naming the other user's process directly is refused with the same message, and the process
    // keeps running.
    auto st = terminateOrvikProcess(base::Context::Background(), other_user->pid, trusted, self,
                                    std::chrono::milliseconds(200));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("owner or executable changed"));
    EXPECT_TRUE(other_user->Alive());
  }

  // An unrelated process named directly is refused, not signalled.
  auto st = terminateOrvikProcess(base::Context::Background(), unrelated->pid, trusted, self,
                                  std::chrono::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("owner or executable changed"));
  EXPECT_TRUE(unrelated->Alive());

  // Its own pid is refused with a message that names it.
  auto self_st = terminateOrvikProcess(base::Context::Background(), self, trusted, self, std::chrono::milliseconds(200));
  ASSERT_FALSE(self_st);
  EXPECT_EQ(self_st.error().message(), "refusing to terminate protected process " + std::to_string(self));

  // The child stays a zombie until this test reaps it, and Reaped recognises it by its Z state.
  EXPECT_TRUE(terminateOrvikProcess(base::Context::Background(), obeys->pid, trusted, self, std::chrono::seconds(2)));
  EXPECT_TRUE(obeys->Reaped());
  // The one that ignores SIGTERM is killed after the grace period.
  EXPECT_TRUE(terminateOrvikProcess(base::Context::Background(), ignores->pid, trusted, self,
                                    std::chrono::milliseconds(200)));
  // With a 200 ms grace the SIGTERM is ignored, so the status must show SIGKILL. pid is cleared
  // afterwards so the destructor does not wait on a reaped child.
  int status = 0;
  ASSERT_EQ(::waitpid(ignores->pid, &status, 0), ignores->pid);
  ignores->pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(unrelated->Alive());

  // A process that has already ended counts as stopped.
  int ostatus = 0;
  // Once the child is reaped its pid no longer exists, and terminating it is reported as success.
  ASSERT_EQ(::waitpid(obeys->pid, &ostatus, 0), obeys->pid);
  const int gone = obeys->pid;
  obeys->pid = -1;
  EXPECT_TRUE(terminateOrvikProcess(base::Context::Background(), gone, trusted, self, std::chrono::milliseconds(100)));
}

// /proc shows a replaced or removed executable with a trailing (deleted), which is stripped before
// comparison. Only candidate 10 passes: 11 has another path, 12 has its flag false, pid 0 is
// dropped and 99 is the pid left alone.
TEST(UninstallSweep, DeletedExecutableStillMatchesItsPath) {
  EXPECT_EQ(normalizeExecutablePath("/opt/x/orvik (deleted)"), "/opt/x/orvik");
  std::vector<orvikProcessCandidate> c = {
      {10, "/opt/x/orvik (deleted)", true}, {11, "/opt/y/orvik", true}, {12, "/opt/x/orvik", false}, {0, "/opt/x/orvik", true}};
  EXPECT_EQ(filterOrvikProcessCandidates(c, {"/opt/x/orvik"}, 99), std::vector<int>{10});
}

// Empty, relative and root paths, and paths that resolve to root, are refused with the path
// quoted.
TEST(UninstallRoots, UnsafeRootsAreRefused) {
  struct Row {
    std::string path, want;
  } rows[] = {
      {"", "refusing unsafe cleanup root \"\""},
      {"relative/orvik", "refusing unsafe cleanup root \"relative/orvik\""},
      {"/", "refusing unsafe cleanup root \"/\""},
      {"/..", "refusing unsafe cleanup root \"/..\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto st = validateUninstallRoot(r.path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.want);
  }
  testing_util::TempDir home;
  testing_util::ScopedEnv env({{"HOME", home.path()}});
  // The home directory is recognised with a trailing slash too, and is left in place.
  auto st = validateUninstallRoot(home.path() + "/");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("refusing to remove user home"));
  EXPECT_TRUE(fs::exists(home.path()));
}

// Answers are trimmed and compared without regard to case. Only y and yes confirm, so ye, n, a
// blank line and end of input all decline.
TEST(UninstallConfirm, AnswersAndRefusal) {
  auto out = [](std::string_view) { return true; };
  struct Row {
    std::string input;
    bool want;
  } rows[] = {{"Y\n", true}, {" yes \n", true}, {"YES", true}, {"ye\n", false}, {"n\n", false}, {"\n", false}, {"", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input);
    std::istringstream in(r.input);
    auto got = confirmUninstall(in, out, false, false, [] { return true; });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
  }
  std::istringstream in("y\n");
  // When the last hook returns false, the call fails even though the input says y, and the message
  // asks for --yes.
  auto refused = confirmUninstall(in, out, false, false, [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "uninstall requires confirmation; re-run with --yes in a non-interactive session");
}

// setupHome is a private HOME with two fake agents (Claude Code and Codex)
// on the search path and their configuration files. The program runs from
// its own path there: uninstall stops every gateway process of the
// executable it runs from, and other tests' gateways run from the build's.
struct setupHome {
  // Every path lives under one temp directory, which the fixture removes.
  testing_util::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string bin = dir.path() + "/bin";
  std::string orvik = bin + "/orvik";
  std::string claude_json = home + "/.claude.json";
  std::string codex_toml = home + "/.codex/config.toml";

  setupHome() {
    fs::create_directories(bin);
    // A hard link places the built binary at this directory's bin path. Copying is the fallback
    // when linking fails, for example across file systems.
    if (const char* built = std::getenv("ORVIK_BIN")) {
      std::error_code ec;
      fs::create_hard_link(built, orvik, ec);
      if (ec) fs::copy_file(built, orvik);
    }
    // The fake agents only print a version, which is enough for detection to find them on PATH.
    WriteFile(bin + "/claude", "#!/bin/sh\necho 1.2.3\n");
    WriteFile(bin + "/codex", "#!/bin/sh\necho codex-cli 0.5\n");
    ::chmod((bin + "/claude").c_str(), 0755);
    ::chmod((bin + "/codex").c_str(), 0755);
  }

  // The environment is replaced, not extended. PATH puts the fake agents first, a nonexistent
  // session bus address makes keychain access fail, and the update check is off. The working
  // directory is the temp root, so a relative --config resolves there. If the process cannot be
  // run, a failure is recorded and an empty result is returned.
  base::RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    base::ProcessOptions o;
    o.argv = {orvik};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"HOME=" + home,
                                     "XDG_CONFIG_HOME=" + home + "/.config",
                                     "XDG_DATA_HOME=" + home + "/.local/share",
                                     "PATH=" + bin + ":/usr/bin:/bin",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                     "ORVIK_NO_UPDATE_CHECK=1"};
    o.dir = dir.path();
    auto r = base::Run(base::Context::Background(), o, std::chrono::seconds(60), input);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::RunResult{};
  }
};

// A round trip: install into both agents, a skipped reinstall, a refused unconfirmed uninstall,
// then uninstall --yes. Afterwards the JSON agent's file matches the original byte for byte.
TEST(SetupCommands, InstallThenUninstallLeavesAgentFilesAsTheyWere) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  // Written the way the adapter lays the file out, so a round trip can be
  // compared byte for byte.
  const std::string claude =
      "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"npx\",\n      \"args\": [\n        \"x\"\n      ]\n"
      "    }\n  },\n  \"theme\": \"dark\"\n}";
  WriteFile(h.claude_json, claude);
  WriteFile(h.codex_toml, "model = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"y\"]\n");
  WriteFile(h.home + "/.config/orvik/config.yaml", "upstream: {}\n");

  auto names = h.Run({"install", "--list-names"});
  // Each line holds the agent key, a colon and the display name.
  EXPECT_EQ(names.stdout_data, "claude_code:Claude Code\ncodex:Codex\n");

  auto inst = h.Run({"install", "--all", "--no-backup", "--config", "rel.yaml"});
  EXPECT_EQ(inst.status.code, 0) << inst.stderr_data;
  EXPECT_THAT(inst.stderr_data, HasSubstr("Configured Claude Code"));
  EXPECT_THAT(inst.stderr_data, HasSubstr("Configured Codex"));
  // A relative --config is written as the absolute path it names.
  const std::string abs_config = (fs::path(h.dir.path()) / "rel.yaml").string();
  EXPECT_THAT(ReadAll(h.claude_json), HasSubstr("\"" + abs_config + "\""));
  EXPECT_THAT(ReadAll(h.claude_json), HasSubstr(h.orvik));
  EXPECT_THAT(ReadAll(h.codex_toml), HasSubstr(abs_config));

  // Already configured agents are skipped on a second run.
  auto again = h.Run({"install", "--all", "--no-backup"});
  EXPECT_EQ(again.status.code, 0);
  EXPECT_THAT(again.stderr_data, HasSubstr("Skipped Claude Code (Orvik already configured)"));

  // Without --yes and with no input, uninstall refuses with status 1 and removes nothing.
  auto refused = h.Run({"uninstall"});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_TRUE(fs::exists(h.home + "/.config/orvik/config.yaml"));

  auto un = h.Run({"uninstall", "--yes"});
  EXPECT_EQ(un.status.code, 0) << un.stdout_data << un.stderr_data;
  EXPECT_THAT(un.stdout_data, HasSubstr("Removed Orvik from Claude Code (" + h.claude_json + ")"));
  EXPECT_THAT(un.stdout_data, HasSubstr("Removed user data: " + h.home + "/.config/orvik"));
  EXPECT_THAT(un.stdout_data, HasSubstr("Orvik was removed for the current user."));
  // The keychain warning comes from the unreachable session bus set in Run.
  EXPECT_THAT(un.stderr_data, HasSubstr("Could not access the system keychain"));
  EXPECT_EQ(ReadAll(h.claude_json), claude);
  const std::string codex = ReadAll(h.codex_toml);
  // The TOML file is checked by content rather than bytes: the gateway entry is gone and the other
  // keys remain.
  EXPECT_THAT(codex, Not(HasSubstr("orvik")));
  EXPECT_THAT(codex, HasSubstr("command = \"npx\""));
  EXPECT_THAT(codex, HasSubstr("model = \"o3\""));
  EXPECT_FALSE(fs::exists(h.home + "/.config/orvik"));
}

// A directory at each agent's file path makes every write fail, even for root. install --all then
// exits 1 and names both agents in a summary.
TEST(SetupCommands, InstallAllFailsWhenNoAgentCouldBeWritten) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  // Directories where the files should be: every write fails, whoever runs.
  fs::create_directories(h.claude_json);
  fs::create_directories(h.codex_toml);
  auto r = h.Run({"install", "--all", "--no-backup"});
  EXPECT_EQ(r.status.code, 1) << r.stderr_data;
  EXPECT_THAT(r.stderr_data, HasSubstr("Warning: could not configure Claude Code: "));
  EXPECT_THAT(r.stderr_data, HasSubstr("Warning: could not configure Codex: "));
  EXPECT_THAT(r.stderr_data, HasSubstr("could not be configured in any agent (Claude Code, Codex)"));
}

// Agent names must match exactly. The prompt for an undetected agent accepts only y, so yes
// cancels, unlike the uninstall confirmation.
TEST(SetupCommands, InstallOneAgentAsksFirst) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  auto unknown = h.Run({"install", "--agent", "Claude"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_THAT(unknown.stdout_data, HasSubstr("Unknown agent: Claude"));

  // Zed is not installed here: a warning, then the prompt; "yes" is not "y".
  auto declined = h.Run({"install", "--agent", "zed"}, "yes\n");
  EXPECT_EQ(declined.status.code, 0);
  EXPECT_THAT(declined.stdout_data, HasSubstr("Zed was not detected on this machine"));
  EXPECT_THAT(declined.stdout_data, HasSubstr("Installation canceled"));
  EXPECT_FALSE(fs::exists(h.home + "/.config/zed/settings.json"));

  auto accepted = h.Run({"install", "--agent", "zed"}, "y\n");
  EXPECT_EQ(accepted.status.code, 0) << accepted.stdout_data;
  EXPECT_THAT(accepted.stdout_data, HasSubstr("Installed Orvik into Zed"));
  EXPECT_THAT(ReadAll(h.home + "/.config/zed/settings.json"), HasSubstr(h.orvik));

  // Present already: without --yes nothing is written.
  const std::string before = ReadAll(h.home + "/.config/zed/settings.json");
  // An agent that is already configured is left as it is without --yes.
  auto again = h.Run({"install", "--agent", "zed"});
  EXPECT_EQ(again.status.code, 0);
  EXPECT_THAT(again.stdout_data, HasSubstr("Use --yes to reinstall"));
  EXPECT_EQ(ReadAll(h.home + "/.config/zed/settings.json"), before);

  // Giving --agent and --client together is rejected.
  auto both = h.Run({"install", "--agent", "zed", "--client", "zed"});
  EXPECT_NE(both.status.code, 0);
}

// tmuxRun runs one command of the program in a detached tmux session (a
// real terminal) and writes its exit status to <dir>/exit.
struct tmuxRun {
  // tmux holds the binary path. session is a name unique to this test process and run, and
  // exit_file is where the script writes the program's status.
  std::string tmux, session, exit_file;
  // tm runs one tmux command and returns its stdout, or nothing on failure. It captures this, so a
  // tmuxRun must stay where it was built.
  std::function<std::string(std::vector<std::string>)> tm;

  tmuxRun(const std::string& tmux_path, const setupHome& h, const std::string& args) : tmux(tmux_path) {
    exit_file = h.dir.path() + "/exit";
    const std::string script = h.dir.path() + "/run.sh";
    // The status is written beside the file and renamed into place, so the
    // file is whole once it exists.
    const std::string status = "echo \"exit=$?\" > '" + exit_file + ".part' && mv '" + exit_file + ".part' '" +
                               exit_file + "'\n";
    // After the command, the script writes its status and then sleeps 60 seconds, so the session
    // and its last screen stay up while the test reads them.
    WriteFile(script, "#!/bin/sh\nexport HOME='" + h.home + "' XDG_CONFIG_HOME='" + h.home + "/.config' XDG_DATA_HOME='" +
                          h.home + "/.local/share' PATH='" + h.bin + ":/usr/bin:/bin' ORVIK_NO_UPDATE_CHECK=1\ncd '" +
                          h.dir.path() + "'\n'" + h.orvik + "' " + args + "\n" + status + "exec sleep 60\n");
    ::chmod(script.c_str(), 0755);
    // The pid and a per-process counter keep session names apart across concurrent test binaries
    // and repeated runs.
    session = "orvik-wizard-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
    tm = [this](std::vector<std::string> a) {
      base::ProcessOptions o;
      o.argv = {tmux};
      o.argv.insert(o.argv.end(), a.begin(), a.end());
      auto r = base::Run(base::Context::Background(), o, std::chrono::seconds(10));
      return r ? r->stdout_data : std::string();
    };
    // A 120 by 60 pane gives the wizard room to draw its whole screen.
    tm({"new-session", "-d", "-s", session, "-x", "120", "-y", "60", script});
  }
  // Killing the session also ends the sleeping script.
  ~tmuxRun() { tm({"kill-session", "-t", session}); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // keys are tmux key names such as Enter or Space, or literal characters.
  void Keys(const std::string& keys) { tm({"send-keys", "-t", session, keys}); }
  // Captures the pane every 50 ms for up to 20 seconds; on timeout the failure message shows the
  // last screen.
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = tm({"capture-pane", "-p", "-t", session});
      if (screen.find(text) != std::string::npos) return true;
      ::usleep(50 * 1000);
    }
    ADD_FAILURE() << "waiting for " << text << " on:\n" << screen;
    return false;
  }
  // A sanitizer build may take a while to exit.
  std::string ExitLine() {
    // Polls every 20 ms for up to 30 seconds. If the file never appears the result reads
    // <missing>, which fails any exit check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(exit_file) && std::chrono::steady_clock::now() < deadline) ::usleep(20 * 1000);
    return ReadAll(exit_file);
  }
};

// One run of the wizard in a real terminal (tmux).
TEST(SetupCommands, InstallWizardInTmux) {
  // Both fake agents start out selected. The second agent's TOML file does not exist beforehand
  // and ends up containing the program's path.
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  auto tmux = base::LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "tmux not installed";
  setupHome h;
  WriteFile(h.claude_json, "{\"mcpServers\":{\"fs\":{\"command\":\"npx\"}}}");
  tmuxRun t(*tmux, h, "install");
  ASSERT_TRUE(t.WaitFor("(2 of 2 selected)"));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Proceed with installation?"));
  t.Keys("y");
  ASSERT_TRUE(t.WaitFor("Installation complete!"));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Sign in to Orvik?"));
  t.Keys("n");
  ASSERT_TRUE(t.WaitFor("to sign in later."));
  EXPECT_THAT(t.ExitLine(), HasSubstr("exit=0"));
  EXPECT_THAT(ReadAll(h.claude_json), HasSubstr(h.orvik));
  EXPECT_THAT(ReadAll(h.codex_toml), HasSubstr(h.orvik));
}

// j moves to the second connector and Space clears it, so only the first agent's server is
// migrated and the second agent's file stays byte for byte.
TEST(SetupCommands, MigrateWizardInTmux) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  auto tmux = base::LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "tmux not installed";
  setupHome h;
  WriteFile(h.claude_json, R"({"mcpServers": {"fs": {"command": "npx", "args": ["x"]}}})");
  const std::string codex = "[mcp_servers.other]\ncommand = \"npx\"\n";
  WriteFile(h.codex_toml, codex);
  tmuxRun t(*tmux, h, "migrate --config gw.yaml");
  ASSERT_TRUE(t.WaitFor("Found 2 connector(s). Select connectors to migrate:"));
  t.Keys("j");
  t.Keys("Space");  // leave Codex's server where it is
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Orvik Configuration Preview:"));
  // Still nothing written while the changes are shown.
  EXPECT_FALSE(fs::exists(h.dir.path() + "/gw.yaml"));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Proceed with migration?"));
  t.Keys("y");
  ASSERT_TRUE(t.WaitFor("Migration complete!"));
  t.Keys("Enter");
  EXPECT_THAT(t.ExitLine(), HasSubstr("exit=0"));
  // The relative --config was written under the working directory the script changed to.
  auto cfg = config::Load(h.dir.path() + "/gw.yaml");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Upstream.contains("fs"));
  EXPECT_FALSE(cfg->Upstream.contains("other"));
  EXPECT_THAT(ReadAll(h.claude_json), HasSubstr(h.orvik));
  EXPECT_THAT(ReadAll(h.claude_json), HasSubstr(h.dir.path() + "/gw.yaml"));
  EXPECT_EQ(ReadAll(h.codex_toml), codex);
}

// An agent whose file cannot be rewritten any more by the time the user
// confirms: the wizard ends non-zero and says which agent failed and why,
// also after its screen is gone.
TEST(SetupCommands, MigrateWizardFailureInTmuxExitsNonZero) {
  // The JSON agent's file is replaced by a directory between the prompt and the confirmation, so
  // the write fails only when the changes are applied. The failure text must still show after
  // Enter closes the screen, and the other agent is still rewritten.
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  auto tmux = base::LookPath("tmux");
  if (!tmux) GTEST_SKIP() << "tmux not installed";
  setupHome h;
  WriteFile(h.claude_json, R"({"mcpServers": {"fs": {"command": "npx", "args": ["x"]}}})");
  WriteFile(h.codex_toml, "[mcp_servers.other]\ncommand = \"npx\"\n");
  tmuxRun t(*tmux, h, "migrate --config gw.yaml");
  ASSERT_TRUE(t.WaitFor("Found 2 connector(s)."));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Orvik Configuration Preview:"));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Proceed with migration?"));
  fs::remove(h.claude_json);
  fs::create_directories(h.claude_json);
  t.Keys("y");
  ASSERT_TRUE(t.WaitFor("Migration failed"));
  t.Keys("Enter");
  ASSERT_TRUE(t.WaitFor("Failed to update Claude Code config: "));
  EXPECT_THAT(t.ExitLine(), HasSubstr("exit=1"));
  EXPECT_THAT(ReadAll(h.codex_toml), HasSubstr(h.orvik));  // the other agent was still rewritten
}

// Install, migrate and uninstall (restoring the direct connectors) leave
// every agent's file as it was, byte for byte.
TEST(SetupCommands, InstallMigrateUninstallLeavesEveryAgentFileAsItWas) {
  // Three agent files share one connector name. The clash is resolved by adding the agent key as a
  // suffix, and uninstall --restore-connectors puts every file back byte for byte.
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  const std::string desktop_json = h.home + "/.config/Claude/claude_desktop_config.json";
  // Written the way the adapters lay their files out.
  const std::string desktop =
      "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
      "        \"gh-a\"\n      ]\n    }\n  }\n}";
  const std::string claude =
      "{\n  \"mcpServers\": {\n    \"github\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
      "        \"gh-b\"\n      ]\n    },\n    \"fs\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
      "        \"x\"\n      ]\n    }\n  },\n  \"theme\": \"dark\"\n}";
  const std::string codex = "model = \"o3\"\n\n[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"x\"]\n";
  WriteFile(desktop_json, desktop);
  WriteFile(h.claude_json, claude);
  WriteFile(h.codex_toml, codex);

  auto inst = h.Run({"install", "--all"});
  ASSERT_EQ(inst.status.code, 0) << inst.stderr_data;
  auto mig = h.Run({"migrate", "--all", "--yes"});
  ASSERT_EQ(mig.status.code, 0) << mig.stdout_data << mig.stderr_data;
  EXPECT_THAT(mig.stdout_data, HasSubstr("Migrated 3 connector(s) to Orvik."));
  EXPECT_THAT(mig.stdout_data, HasSubstr("github (Claude Code) as github-claude_code"));
  // After migrate, the connector is held by the gateway instead of the agent file.
  EXPECT_THAT(ReadAll(h.claude_json), Not(HasSubstr("gh-b")));
  auto un = h.Run({"uninstall", "--yes", "--restore-connectors"});
  EXPECT_EQ(un.status.code, 0) << un.stdout_data << un.stderr_data;
  EXPECT_EQ(ReadAll(desktop_json), desktop);
  EXPECT_EQ(ReadAll(h.claude_json), claude);
  EXPECT_EQ(ReadAll(h.codex_toml), codex);
}

// rel.yaml already holds a connector of the same name with other args. The migrated one therefore
// gets the agent key as a suffix, and the existing entry stays untouched.
TEST(SetupCommands, MigrateKeepsEveryServerAndTouchesOnlyChosenAgents) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  WriteFile(h.claude_json, R"({"mcpServers": {"github": {"command": "npx", "args": ["gh-b"]},
                                              "a,b": {"url": "https://ab.example/mcp"}}})");
  const std::string codex = "[mcp_servers.github]\ncommand = \"npx\"\nargs = [\"gh-c\"]\n";
  WriteFile(h.codex_toml, codex);
  // The gateway already has a different github.
  WriteFile(h.dir.path() + "/rel.yaml", "upstream:\n  github:\n    command: npx\n    args: [gh-mine]\n");

  auto names = h.Run({"migrate", "--list-names"});
  // Names are listed one per line in sorted order.
  EXPECT_EQ(names.stdout_data, "a,b\ngithub\n");
  // --connector alone is refused with status 1, and combining it with --all is rejected outright.
  auto unconfirmed = h.Run({"migrate", "--connector", "github"});
  EXPECT_EQ(unconfirmed.status.code, 1);
  EXPECT_THAT(unconfirmed.stdout_data, HasSubstr("--connector requires --yes or --all to confirm migration"));
  auto both = h.Run({"migrate", "--connector", "github", "--all"});
  EXPECT_NE(both.status.code, 0);
  auto unknown = h.Run({"migrate", "--from", "Claude", "--list"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_THAT(unknown.stdout_data, HasSubstr("Unknown agent: Claude"));
  // A name that matches nothing is not an error.
  auto none = h.Run({"migrate", "--connector", "nothing", "--yes"});
  EXPECT_EQ(none.status.code, 0);
  EXPECT_THAT(none.stdout_data, HasSubstr("No matching connectors found to migrate."));

  // The dry run reports the rename and writes nothing.
  auto dry = h.Run({"migrate", "--dry-run", "--from", "claude_code", "--config", "rel.yaml"});
  EXPECT_EQ(dry.status.code, 0);
  EXPECT_THAT(dry.stdout_data, HasSubstr("Orvik has a different github: kept as github-claude_code"));
  EXPECT_EQ(ReadAll(h.codex_toml), codex);

  // One connector, named with its comma, from Claude Code only.
  auto one = h.Run({"migrate", "--from", "claude_code", "--connector", "a,b", "--connector", "github", "--yes",
                    "--config", "rel.yaml"});
  // A name containing a comma passes through --connector whole, and --connector can be repeated.
  ASSERT_EQ(one.status.code, 0) << one.stdout_data << one.stderr_data;
  EXPECT_THAT(one.stdout_data, HasSubstr("Migrated 2 connector(s) to Orvik."));
  auto cfg = config::Load(h.dir.path() + "/rel.yaml");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Upstream["github"].Args, std::vector<std::string>{"gh-mine"});  // not overwritten
  EXPECT_EQ(cfg->Upstream["github-claude_code"].Args, std::vector<std::string>{"gh-b"});
  EXPECT_EQ(cfg->Upstream["a,b"].URL, "https://ab.example/mcp");
  // The agent starts the gateway from elsewhere: the path is absolute.
  const std::string claude = ReadAll(h.claude_json);
  EXPECT_THAT(claude, HasSubstr("\"" + (fs::path(h.dir.path()) / "rel.yaml").string() + "\""));
  EXPECT_THAT(claude, Not(HasSubstr("gh-b")));
  // Codex held nothing chosen: left alone.
  EXPECT_EQ(ReadAll(h.codex_toml), codex);
}

// A directory at the gateway config path makes that write fail, and the agent file is left as it
// was. migrate with no flags and no terminal exits 1.
TEST(SetupCommands, MigrateFailureExitsNonZeroAndSaysWhy) {
  if (!std::getenv("ORVIK_BIN")) GTEST_SKIP() << "ORVIK_BIN not set";
  setupHome h;
  const std::string claude = R"({"mcpServers": {"fs": {"command": "npx"}}})";
  WriteFile(h.claude_json, claude);
  fs::create_directories(h.dir.path() + "/gw.yaml");  // a directory where the file should be
  auto r = h.Run({"migrate", "--all", "--yes", "--config", "gw.yaml"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_THAT(r.stdout_data, HasSubstr("Migration failed:"));
  EXPECT_THAT(r.stdout_data, HasSubstr("Failed to write Orvik config: "));
  EXPECT_EQ(ReadAll(h.claude_json), claude);
  auto no_tty = h.Run({"migrate"});
  EXPECT_EQ(no_tty.status.code, 1);
  EXPECT_THAT(no_tty.stderr_data, HasSubstr("orvik migrate launches an interactive wizard, which needs a terminal."));
}

// failingBackend: a keyring whose deletes fail.
class failingBackend : public credentials::Backend {
 public:
  // Every operation fails with locked, so each keychain delete during uninstall fails.
  base::Status Delete(const std::string&) override { return base::New("locked"); }
  base::Result<std::string> Get(const std::string&) override { return base::New("locked"); }
  base::Status Set(const std::string&, const std::string&) override { return base::New("locked"); }
};

// Runs runUninstall over fakes that fail at every stage. Pid 42 stays stuck in both process
// sweeps, one client cleanup errors and carries a warning, the keychain is locked, a relative root
// is refused and a shared launcher remains.
TEST(RunUninstall, StepsFailuresAndOutputFailure) {
  std::vector<std::string> calls;
  uninstallDeps d;
  d.trustedExecutables = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"/opt/orvik"}); };
  // findProcesses records each call, and each must receive the pid from getpid, 7.
  d.findProcesses = [&](const base::Context&, const std::vector<std::string>&, int self) -> base::Result<std::vector<int>> {
    calls.push_back("find:" + std::to_string(self));
    return std::vector<int>{41, 42};
  };
  d.terminateProcess = [&](const base::Context&, int pid, const std::vector<std::string>&, int,
                           std::chrono::milliseconds grace) -> base::Status {
    // Each termination must be given a two-second grace.
    EXPECT_EQ(grace, std::chrono::milliseconds(2000));
    if (pid == 42) return base::New("stuck");
    return base::Ok();
  };
  d.cleanupClientConfigs = [](const base::Context&, bool restore) {
    EXPECT_TRUE(restore);
    clients::CleanupConfigResult a{.ClientName = "Cursor", .ConfigPath = "/h/.cursor/mcp.json", .OrvikRemoved = true,
                                   .RestoredCount = 2, .RestoredFrom = "/h/b1"};
    a.BackupPaths = {"/h/b1"};
    clients::CleanupConfigResult b{.ClientName = "Zed", .ConfigPath = "/h/zed.json"};
    b.Warnings = {"ignored invalid backup /h/z1: bad"};
    b.Err = base::New("read-only");
    return std::vector<clients::CleanupConfigResult>{a, b};
  };
  d.newCredentialStore = [] { return base::Result<credentials::Store>(credentials::New(std::make_shared<failingBackend>())); };
  d.resolveRoots = [] { return base::Result<std::vector<uninstallRoot>>(std::vector<uninstallRoot>{{"/h/.config/orvik"}, {"rel"}}); };
  d.removeRoot = [](const std::string& path, bool) -> base::Status {
    if (path == "rel") return validateUninstallRoot(path);
    return base::Ok();
  };
  d.sharedLaunchers = [] { return std::vector<std::string>{"/usr/local/bin/orvik"}; };
  d.getpid = [] { return 7; };

  std::string out, err;
  auto st = runUninstall(base::Context::Background(), [&](std::string_view t) { out += t; return true; },
                         [&](std::string_view t) { err += t; return true; }, {.Yes = true, .RestoreConnectors = true}, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "uninstall incomplete: 4 cleanup operation(s) failed");
  // Processes are swept twice, in an initial round and a final round, and both skip pid 7.
  EXPECT_EQ(calls, (std::vector<std::string>{"find:7", "find:7"}));
  EXPECT_THAT(out, HasSubstr("Stopped Orvik process 41"));
  EXPECT_THAT(out, HasSubstr("Removed Orvik from Cursor (/h/.cursor/mcp.json)"));
  EXPECT_THAT(out, HasSubstr("Restored 2 direct connector(s) for Cursor from /h/b1"));
  EXPECT_THAT(out, HasSubstr("Retained backup: /h/b1"));
  EXPECT_THAT(out, HasSubstr("Removed user data: /h/.config/orvik"));
  // A run with failures never prints the closing success line.
  EXPECT_THAT(out, Not(HasSubstr("Orvik was removed")));
  EXPECT_THAT(err, HasSubstr("Zed: ignored invalid backup /h/z1: bad"));
  EXPECT_THAT(err, HasSubstr("Could not delete keychain entry anthropic-api-key: locked"));
  // Failures come last, in the order they happened.
  const std::vector<std::string> order = {"initial process 42: stuck", "Zed (/h/zed.json): read-only",
                                          "remove rel: refusing unsafe cleanup root \"rel\"",
                                          "Shared launcher remains", "final process 42: stuck"};
  // Each expected failure must appear at or after the previous one's position. The shared-launcher
  // line only has to come before the final process failure.
  size_t at = 0;
  for (const auto& want : {order[0], order[1], order[2], order[4]}) {
    SCOPED_TRACE(want);
    size_t pos = err.find(want, at);
    ASSERT_NE(pos, std::string::npos) << err;
    at = pos;
  }
  EXPECT_LT(err.find(order[3]), err.find(order[4]));

  // Only the closing line fails to be written.
  uninstallDeps ok = d;
  ok.findProcesses = [](const base::Context&, const std::vector<std::string>&, int) {
    return base::Result<std::vector<int>>(std::vector<int>{});
  };
  ok.cleanupClientConfigs = [](const base::Context&, bool) { return std::vector<clients::CleanupConfigResult>{}; };
  ok.resolveRoots = [] { return base::Result<std::vector<uninstallRoot>>(std::vector<uninstallRoot>{}); };
  auto closing = runUninstall(
      base::Context::Background(), [](std::string_view t) { return t.find("was removed") == std::string_view::npos; },
      [](std::string_view) { return true; }, {}, ok);
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().message(), "uninstall incomplete: output could not be written");
}

// Both install hooks are swapped for fakes and restored at the end. The managed runtime is chosen
// only when updates are enabled, its file exists and ORVIK_NO_UPDATE_CHECK is not 1; a value of 0
// does not count. Otherwise the running executable is used.
TEST(InstallPath, ManagedRuntimeChoice) {
  testing_util::TempDir dir;
  const std::string managed = dir.path() + "/managed/orvik";
  auto saved_finder = installExecutableFinder;
  auto saved_managed = installManagedRuntimePath;
  installExecutableFinder = [] { return base::Result<std::string>(std::string("/running/orvik")); };
  installManagedRuntimePath = [managed] { return base::Result<std::string>(managed); };
  struct Row {
    const char* name;
    bool enabled;
    std::optional<std::string> no_update_check;
    bool file;
    std::string want;
  } rows[] = {
      {"enabled, file there", true, std::nullopt, true, managed},
      {"enabled, no file", true, std::nullopt, false, "/running/orvik"},
      {"switched off", false, std::nullopt, true, "/running/orvik"},
      {"no update check", true, "1", true, "/running/orvik"},
      {"no update check 0", true, "0", true, managed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing_util::ScopedEnv env({{"ORVIK_NO_UPDATE_CHECK", r.no_update_check}});
    // The managed directory is cleared for each row, so one row's file cannot decide the next.
    fs::remove_all(dir.path() + "/managed");
    if (r.file) WriteFile(managed, "x");
    config::Config cfg;
    cfg.Update.Enabled = r.enabled;
    EXPECT_EQ(resolveOrvikBinaryPath(&cfg), r.want);
  }
  // With no configuration, the running executable is used.
  EXPECT_EQ(resolveOrvikBinaryPath(nullptr), "/running/orvik");
  installExecutableFinder = [] { return base::Result<std::string>(base::New("orvik binary not found")); };
  // If the running executable cannot be found, the bare name is returned.
  EXPECT_EQ(resolveOrvikBinaryPath(nullptr), "orvik");
  installExecutableFinder = saved_finder;
  installManagedRuntimePath = saved_managed;
}

// Aliases must match exactly: a different case, surrounding spaces or a missing separator all give
// an empty result.
TEST(InstallNames, AliasesAreExact) {
  struct Row {
    std::string in, want;
  } rows[] = {{"claude", "claude_desktop"}, {"claude_code", "claude_code"}, {"agy", "antigravity"},
              {"grok-build", "grok"},       {"Claude", ""},                 {" cursor", ""},
              {"claudedesktop", ""},        {"zed", "zed"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseClientType(r.in), r.want);
  }
}

}  // namespace
}  // namespace orvik::cli::commands
