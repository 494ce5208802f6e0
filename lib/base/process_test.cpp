/*
 * Tests for a process-launch library: Process::Start, Run, LookPath, Getenv and Environ. The
 * helpers at the top change temp directories, environment variables, the working directory and
 * subreaper status inside scoped objects, so each test puts back what it changed. The tests start
 * real programs (sh, cat, sleep, env, grep) and check exit statuses, exact error texts, pipe
 * handling, inherited descriptors and signals, and the cleanup of process groups by Terminate, the
 * destructor, Wait, a time limit and cancellation. Grandchildren are adopted through
 * ScopedSubreaper and reaped with ReapOrphan to see how they died. One test reruns this binary in
 * an orphaner role, chosen by an environment variable during static initialization.
 */
#include "lib/base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace orvik::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// TempDir makes a fresh directory under the system temp path and deletes it with all its contents
// when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable
    // buffer; std::string::data() gives one since C++17.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-process-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // canonical resolves symlinks in the temp path, so path() matches what `pwd -P` prints in the
    // WorkingDirectory test.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// chmod sets the exact mode bits whatever the umask did to the file ofstream created; the test
// files need exact modes such as 0644 versus 0755.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// ScopedEnv sets (or unsets, for nullopt) a variable and restores it.
class ScopedEnv {
 public:
  // old_ is filled from Getenv(name_) before Set runs, which works because name_ is declared
  // before old_ and is therefore already moved in; a nullopt old value means the destructor unsets
  // the variable again.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(Getenv(name_)) {
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      // The overwrite flag 1 replaces any existing value.
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the process-wide working directory, which every thread shares, and returns to the saved
// one on destruction.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// ScopedSubreaper makes this process the parent of the orphans that its
// children leave, so a test can wait for a grandchild and see how it died.
class ScopedSubreaper {
 public:
  // With PR_SET_CHILD_SUBREAPER set, descendants orphaned by our children are reparented to this
  // process, not to init, so waitpid on a grandchild's pid works; the destructor clears the flag.
  ScopedSubreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// ReapOrphan waits for a grandchild adopted through ScopedSubreaper and
// returns its wait status. Blocks while it is still running.
int ReapOrphan(pid_t pid) {
  int ws = 0;
  // Retries on EINTR; any other error, such as ECHILD for a pid that never became ours, records a
  // test failure and yields -1.
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid << ": " << strerror(errno);
      return -1;
    }
  }
  return ws;
}

// GroupGone reports whether no process is left in process group pgid.
bool GroupGone(pid_t pgid) { return kill(-pgid, 0) < 0 && errno == ESRCH; }

// Reads one byte at a time so nothing after the newline is consumed, leaving later output in the
// pipe for the next read; it stops at end of file or on error and returns what it has.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Reads until end of file, retrying reads cut short by EINTR and stopping on any other error.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Splits text such as the output of `echo $$ $!` into two pids; callers check the second is
// positive before using it.
std::pair<pid_t, pid_t> ParsePair(const std::string& text) {
  std::istringstream in(text);
  pid_t a = -1, b = -1;
  in >> a >> b;
  return {a, b};
}

// The expected "Linux\n" ties this test to Linux. In the second half cat echoes the two bytes, and
// Terminate is expected to end it with SIGTERM.
TEST(Process, HeaderExample) {
  Context ctx = Context::Background();
  ProcessOptions opts;
  opts.argv = {"uname", "-s"};
  auto run = base::Run(ctx, opts, 10s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success()) << run->status.String();
  EXPECT_EQ(run->stdout_data, "Linux\n");

  opts.argv = {"cat"};
  opts.stdin_mode = opts.stdout_mode = Stdio::kPipe;
  auto proc = Process::Start(opts);
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_EQ(write(proc->stdin_fd(), "hi", 2), 2);
  // Only the byte count matters, so the bytes go into a temporary buffer.
  EXPECT_EQ(read(proc->stdout_fd(), std::string(2, '\0').data(), 2), 2);
  auto status = proc->Terminate(2s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGTERM);
}

// A killed child is expected to report code -1 and a normal exit signal 0, and String() words each
// case as listed.
TEST(Run, ExitStatuses) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 42", 42, 0, "exit status 42"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = base::Run(Context::Background(), Sh(c.script), 30s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status.code, c.code);
    EXPECT_EQ(run->status.signal, c.signal);
    EXPECT_EQ(run->status.Success(), c.code == 0);
    EXPECT_EQ(run->status.Exited(), c.signal == 0);
    EXPECT_EQ(run->status.String(), c.text);
  }
}

// Builds the same text as `seq from to`: one number per line.
std::string Seq(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(Run, LargeOutputOnBothStreams) {
  // stderr fills first: a reader that drained stdout to its end before
  // looking at stderr would deadlock with the child.
  auto run = base::Run(Context::Background(),
                 Sh("seq 1 300000 >&2; seq 1 300000; seq 300001 400000 >&2; seq 300001 350000"), 120s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success());
  // Sizes are compared first so a mismatch prints two numbers; the full comparisons use
  // EXPECT_TRUE to avoid printing megabytes of text on failure.
  EXPECT_EQ(run->stdout_data.size(), Seq(1, 350000).size());
  EXPECT_TRUE(run->stdout_data == Seq(1, 350000));
  EXPECT_TRUE(run->stderr_data == Seq(1, 400000));
}

TEST(Run, StdinIsWrittenWhileOutputIsRead) {
  std::string data;
  // About 3 MB, far more than a pipe holds: cat blocks on its output if nobody reads it while Run
  // blocks on cat's full input, so Run has to feed stdin and drain stdout together.
  for (int i = 0; data.size() < 3'000'000; ++i) data += "line " + std::to_string(i) + "\n";
  ProcessOptions o;
  o.argv = {"cat"};
  auto run = base::Run(Context::Background(), o, 120s, data);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success());
  EXPECT_EQ(run->stdout_data.size(), data.size());
  EXPECT_TRUE(run->stdout_data == data);
}

TEST(Run, ChildThatIgnoresStdinDoesNotKillUs) {
  // The pipe's reader goes away after 10 bytes: our writes then fail with
  // EPIPE, which without care would be a fatal SIGPIPE for this process.
  std::string data(8 << 20, 'x');
  auto run = base::Run(Context::Background(), Sh("head -c 10 >/dev/null; exit 3"), 60s, data);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status.code, 3);

  ProcessOptions o;
  o.argv = {"true"};
  // true never reads stdin at all, so the write side finds no reader from the start.
  run = base::Run(Context::Background(), o, 60s, data);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success());

  // If SIGPIPE had been kept from killing us by blocking it, a leftover one would show as pending
  // here; the test expects none.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// With no input data the child's stdin reads end of file at once, so cat exits 0 with no output.
TEST(Run, EmptyStdinIsEndOfFile) {
  ProcessOptions o;
  o.argv = {"cat"};
  auto run = base::Run(Context::Background(), o, 30s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.Success());
  EXPECT_EQ(run->stdout_data, "");
}

// An explicit env list replaces the environment whole: an empty list gives the child none, an
// empty value is kept, and for a repeated name only the last value is kept, at the place of its
// last occurrence, as the third and fourth cases show.
TEST(Run, EnvironmentReplacement) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"FOO=bar"}, "FOO=bar\n"},
      {{"FOO=bar", "EMPTY=", "FOO=baz"}, "EMPTY=\nFOO=baz\n"},
      {{"A=1", "B=2", "A=3", "B=4"}, "A=3\nB=4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    ProcessOptions o;
    o.argv = {"/usr/bin/env"};
    o.env = c.env;
    auto run = base::Run(Context::Background(), o, 30s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_data, c.want);
  }
}

TEST(Run, EnvironmentIsInheritedByDefault) {
  ScopedEnv set("ORVIK_PROCESS_TEST", "inherited value");
  ProcessOptions o;
  o.argv = {"/usr/bin/env"};
  auto run = base::Run(Context::Background(), o, 30s);
  ASSERT_TRUE(run) << run.error().message();
  // The leading newline makes the match cover a whole entry, not the tail of another variable's
  // line.
  EXPECT_THAT(run->stdout_data, HasSubstr("\nORVIK_PROCESS_TEST=inherited value\n"));
}

TEST(Run, WorkingDirectory) {
  TempDir dir;
  // The script is run below through a relative path.
  WriteFile(dir.Join("tool.sh"), "#!/bin/sh\necho tool ran\n", 0755);
  ProcessOptions o;
  o.argv = {"/bin/pwd", "-P"};
  o.dir = dir.path();
  auto run = base::Run(Context::Background(), o, 30s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->stdout_data, dir.path() + "\n");

  // A relative program path is taken relative to the child's directory.
  o.argv = {"./tool.sh"};
  run = base::Run(Context::Background(), o, 30s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->stdout_data, "tool ran\n");
}

// Error texts are checked exactly: exec failures read "fork/exec <path>: <errno text>", a bare
// name not found on PATH also matches kErrExecutableNotFound, a 0644 file or a directory gives
// permission denied, an executable with no valid format gives exec format error, and a bad dir is
// reported as a chdir failure.
TEST(ProcessStart, Failures) {
  TempDir dir;
  WriteFile(dir.Join("data"), "not a program\n", 0644);
  WriteFile(dir.Join("garbage"), "\x01\x02\x03 not a program\n", 0755);
  std::filesystem::create_directory(dir.Join("subdir"));
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string want;
    const Error* sentinel;
  };
  const Case cases[] = {
      {{}, "", "exec: no command", nullptr},
      {{"orvik-no-such-program"}, "",
       "exec: \"orvik-no-such-program\": executable file not found in $PATH", &kErrExecutableNotFound},
      {{"/nonexistent/program"}, "", "fork/exec /nonexistent/program: no such file or directory", nullptr},
      {{dir.Join("data")}, "", "fork/exec " + dir.Join("data") + ": permission denied", nullptr},
      {{dir.Join("garbage")}, "", "fork/exec " + dir.Join("garbage") + ": exec format error", nullptr},
      {{dir.Join("subdir")}, "", "fork/exec " + dir.Join("subdir") + ": permission denied", nullptr},
      {{"/bin/true"}, dir.Join("missing"), "chdir " + dir.Join("missing") + ": no such file or directory",
       nullptr},
      {{"/bin/true"}, dir.Join("data"), "chdir " + dir.Join("data") + ": not a directory", nullptr},
  };
  // The outer loop has no braces; the inner for loop is its body, so every case runs with and
  // without die_with_parent.
  for (bool dies_with_us : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + (dies_with_us ? " (dies with its parent)" : ""));
    ProcessOptions o;
    o.argv = c.argv;
    o.dir = c.dir;
    o.die_with_parent = dies_with_us;
    auto p = Process::Start(o);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(Is(p.error(), *c.sentinel));
    }
    // Run reports the same failure.
    auto run = base::Run(Context::Background(), o, 10s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.want);
  }
}

TEST(Process, PipesAndWait) {
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_mode = Stdio::kPipe;
  o.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GE(p->stdin_fd(), 0);
  EXPECT_GE(p->stdout_fd(), 0);
  EXPECT_EQ(p->stderr_fd(), -1);
  // The parent's pipe ends are close-on-exec, so other children started later do not inherit them.
  EXPECT_TRUE(fcntl(p->stdout_fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(write(p->stdin_fd(), "hello\n", 6), 6);
  // Closing stdin gives cat end of file, so it finishes; the descriptor then reads as -1.
  p->CloseStdin();
  EXPECT_EQ(p->stdin_fd(), -1);
  EXPECT_EQ(ReadAll(p->stdout_fd()), "hello\n");
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Success());
  // Waiting again gives the same answer.
  st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

// Points fd 1 at a file for the duration of Start, showing that kInherit hands the child whatever
// fd 1 is at that moment.
TEST(Process, InheritedStdoutIsOurs) {
  TempDir dir;
  std::string path = dir.Join("out");
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Flushing first keeps text already buffered by stdio from landing in the file.
  fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  dup2(file, 1);
  close(file);
  ProcessOptions o;
  o.argv = {"echo", "through our stdout"};
  o.stdout_mode = Stdio::kInherit;
  auto p = Process::Start(o);
  // Waiting before fd 1 is restored ensures echo has finished writing; fd 1 is restored before any
  // ASSERT so failure messages go to the real stdout.
  auto st = p ? p->Wait() : Result<ExitStatus>(p.error());
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(st) << st.error().message();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "through our stdout\n");
}

// TryWait returns success with no value while the child runs and the stored status once it is
// reaped; Signal on a reaped child fails with kErrProcessDone.
TEST(Process, TryWaitSignalAndProcessDone) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto tw = p->TryWait();
  ASSERT_TRUE(tw) << tw.error().message();
  EXPECT_FALSE(tw->has_value());
  ASSERT_TRUE(p->Signal(SIGKILL));
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  tw = p->TryWait();
  ASSERT_TRUE(tw);
  ASSERT_TRUE(tw->has_value());
  EXPECT_EQ((*tw)->signal, SIGKILL);
  auto again = p->Signal(SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrProcessDone));
  EXPECT_EQ(again.error().message(), "process already finished");
}

TEST(Process, ProcessGroup) {
  for (bool dies_with_us : {false, true})
  for (bool group : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "group " << group << ", dies with its parent " << dies_with_us);
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    o.new_process_group = group;
    o.die_with_parent = dies_with_us;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    // With new_process_group the child's group id is its own pid, otherwise it shares this
    // process's group.
    EXPECT_EQ(getpgid(p->pid()), group ? p->pid() : getpgrp());
  }
}

TEST(Process, ChildGetsOnlyStandardDescriptors) {
  // Deliberately not close-on-exec, as a careless library might leave it.
  for (bool dies_with_us : {false, true}) {
  SCOPED_TRACE(dies_with_us);
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ProcessOptions o;
  // The shell says when it is past its start-up (the dynamic loader holds
  // a library open for a moment while a program starts) and then waits.
  o.argv = {"sh", "-c", "echo ready; sleep 30"};
  o.stdout_mode = Stdio::kPipe;
  o.die_with_parent = dies_with_us;
  auto p = Process::Start(o);
  close(leaky);
  ASSERT_TRUE(p) << p.error().message();
  // The six bytes are "ready\n"; reading them proves the shell is past start-up before its
  // descriptors are listed.
  char ready[6] = {};
  ASSERT_EQ(read(p->stdout_fd(), ready, sizeof ready), 6);
  std::set<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string(p->pid()) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  }
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // This thread blocks SIGUSR1 and the process ignores SIGINT; neither may
  // reach the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  for (bool dies_with_us : {false, true}) {
  SCOPED_TRACE(dies_with_us);
  ProcessOptions o;
  // grep reads /proc/self/status of its own process, so the masks shown are the child's; both are
  // hex bitmasks with bit n-1 for signal n.
  o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  o.die_with_parent = dies_with_us;
  auto run = base::Run(Context::Background(), o, 30s);
  ASSERT_TRUE(run) << run.error().message();
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  // The spaces in the format also match the newline between the two lines; SigBlk comes before
  // SigIgn in the status file.
  ASSERT_EQ(sscanf(run->stdout_data.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
      << run->stdout_data;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its two internal signals (32 and 33, below
  // SIGRTMIN) ignored; no program can rely on their default action.
  const unsigned long long glibc_internal = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(ignored & ~glibc_internal, 0u) << std::hex << ignored;
  }
  // Restores the SIGINT action and the thread's mask saved at the start.
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// When this test binary is started with ORVIK_PROCESS_TEST_ORPHANER set, it
// only starts a child that ignores SIGTERM and dies with its parent, prints
// the child's pid and waits to be killed.
const bool kOrphanerRole = [] {
  if (std::getenv("ORVIK_PROCESS_TEST_ORPHANER") == nullptr) return false;
  // The ignored SIGTERM outlives the exec into sleep, so only SIGKILL can end the child: a SIGTERM
  // sent on parent death would leave it sleeping.
  ProcessOptions o = Sh("trap '' TERM; exec sleep 60");
  o.die_with_parent = true;
  auto p = Process::Start(o);
  // Distinct _exit codes tell which step failed; _exit skips static destructors.
  if (!p) _exit(2);
  std::string line = std::to_string(p->pid()) + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(3);
  for (;;) pause();
}();

TEST(Process, AChildThatDiesWithItsParentDoesNotOutliveASIGKILL) {
  ASSERT_FALSE(kOrphanerRole);
  ScopedSubreaper subreaper;
  ProcessOptions o;
  // At exec time /proc/self/exe names the forked child's own image, which is this test binary.
  o.argv = {"/proc/self/exe"};
  // Copies the current environment so the rerun keeps PATH and the rest, plus the role variable.
  std::vector<std::string> env = Environ();
  env.push_back("ORVIK_PROCESS_TEST_ORPHANER=1");
  o.env = env;
  o.stdout_mode = Stdio::kPipe;
  auto parent = Process::Start(o);
  ASSERT_TRUE(parent) << parent.error().message();
  // The "0" prefix makes stol parse an empty line, when the orphaner died before printing, as 0,
  // which ASSERT_GT rejects instead of an exception being thrown.
  pid_t child = static_cast<pid_t>(std::stol("0" + ReadLine(parent->stdout_fd())));
  ASSERT_GT(child, 0);
  // A SIGKILLed parent runs no cleanup of its own, so only the kernel's parent-death signal can
  // end the child.
  ASSERT_TRUE(parent->Signal(SIGKILL));
  auto st = parent->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  // The orphan is ours now; it must have been killed, not have slept on.
  int ws = ReapOrphan(child);
  ASSERT_TRUE(WIFSIGNALED(ws)) << ws;
  EXPECT_EQ(WTERMSIG(ws), SIGKILL);
}

TEST(Process, ChildrenThatDieWithUsSurviveTheThreadThatStartedThem) {
  // The kernel ties the parent-death signal to the forking thread; a
  // connector started from a short-lived task must live on after it.
  std::optional<Process> p;
  pid_t tid = 0;
  std::thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    ProcessOptions o = Sh("read x; echo alive; exec sleep 30");
    o.stdin_mode = o.stdout_mode = Stdio::kPipe;
    o.die_with_parent = true;
    auto started = Process::Start(o);
    // An ASSERT here returns only from the lambda; p then stays empty and the check after join
    // fails.
    ASSERT_TRUE(started) << started.error().message();
    p.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(p);
  // Once the thread's /proc entry is gone its exit is complete, and any
  // parent-death signal it caused has been sent.
  std::string task = "/proc/self/task/" + std::to_string(tid);
  while (std::filesystem::exists(task)) std::this_thread::yield();
  // `read x` held the shell; the "go" line releases it to print "alive", which it can only do if
  // it survived the thread's exit.
  ASSERT_EQ(write(p->stdin_fd(), "go\n", 3), 3);
  EXPECT_EQ(ReadLine(p->stdout_fd()), "alive") << "the child died with the thread that started it";
}

// Terminate is expected to send SIGTERM first; waiting for "ready" makes sure the trap is
// installed before the signal arrives, so the status is exit code 7 rather than a signal.
TEST(Process, TerminateLetsTheChildHandleSigterm) {
  auto o = Sh("trap 'exit 7' TERM; echo ready; while :; do sleep 1; done");
  o.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(ReadLine(p->stdout_fd()), "ready");
  auto st = p->Terminate(60s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 7);
  // Terminate on a reaped child returns what is known.
  st = p->Terminate(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
}

// The shell and its background sleep both ignore SIGTERM, so after the 100ms grace Terminate is
// expected to escalate to SIGKILL, and that kill must reach the grandchild too.
TEST(Process, TerminateKillsGroupThatIgnoresSigterm) {
  ScopedSubreaper subreaper;
  auto o = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  o.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  pid_t leader = p->pid();
  pid_t grandchild = std::stoi(ReadLine(p->stdout_fd()));
  auto st = p->Terminate(100ms);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  int ws = ReapOrphan(grandchild);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  EXPECT_TRUE(GroupGone(leader));
}

// Wait blocks in another thread while Terminate runs here; both must end with the same SIGTERM
// status, whichever of the two reaches the child first.
TEST(Process, TerminateFromAnotherThreadWakesWait) {
  ProcessOptions o;
  o.argv = {"sleep", "30"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  std::optional<Result<ExitStatus>> waited;
  std::thread waiter([&] { waited.emplace(p->Wait()); });
  auto st = p->Terminate(10s);
  waiter.join();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(*waited) << waited->error().message();
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ((*waited)->signal, SIGTERM);
}

// The Process is destroyed at the end of this block, with both the shell and its sleep still
// running.
TEST(Process, DestructorKillsAndReapsTheGroup) {
  ScopedSubreaper subreaper;
  pid_t leader = -1, grandchild = -1;
  {
    auto o = Sh("sleep 30 & echo $!; wait");
    o.stdout_mode = Stdio::kPipe;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    leader = p->pid();
    grandchild = std::stoi(ReadLine(p->stdout_fd()));
  }
  // The leader is reaped already: it is not our child any more.
  EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  int ws = ReapOrphan(grandchild);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  EXPECT_TRUE(GroupGone(leader));
}

// The leader exits 0 by itself and leaves the sleep behind; Wait is expected to report the
// leader's success and SIGKILL the leftover.
TEST(Process, WaitEndsWhatTheLeaderLeftBehind) {
  ScopedSubreaper subreaper;
  auto o = Sh("sleep 30 & echo $!");
  o.stdout_mode = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  pid_t grandchild = std::stoi(ReadLine(p->stdout_fd()));
  auto st = p->Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Success());
  int ws = ReapOrphan(grandchild);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  EXPECT_TRUE(GroupGone(p->pid()));
}

// The moved-from object reads as pid -1 and no descriptors, fails Wait and reports kErrProcessDone
// for Signal, while the moved-to object owns the child.
TEST(Process, MovedFrom) {
  ProcessOptions o;
  o.argv = {"true"};
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  Process moved = std::move(*p);
  EXPECT_EQ(p->pid(), -1);
  EXPECT_EQ(p->stdout_fd(), -1);
  EXPECT_FALSE(p->Wait());
  EXPECT_TRUE(Is(p->Signal(SIGTERM).error(), kErrProcessDone));
  auto st = moved.Wait();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Success());
}

TEST(Run, LimitEndsGroupThatIgnoresSigterm) {
  ScopedSubreaper subreaper;
  // The shell ignores SIGTERM, so ending it after the 500ms limit needs SIGKILL; `echo $$ $!`
  // prints the shell's and the sleep's pids.
  auto run = base::Run(Context::Background(), Sh("trap '' TERM; sleep 30 & echo $$ $!; wait"), 500ms);
  ASSERT_FALSE(run);
  EXPECT_TRUE(Is(run.error(), kErrDeadlineExceeded));
  EXPECT_EQ(run.error().message(),
            "process \"/bin/sh\" ended after its time limit of 500ms: context deadline exceeded");
  // The error carries a RunResult with the status and the output gathered so far, which is where
  // the pids are read from.
  const RunResult* partial = As<RunResult>(run.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->status.signal, SIGKILL);
  auto [leader, grandchild] = ParsePair(partial->stdout_data);
  ASSERT_GT(grandchild, 0) << partial->stdout_data;
  int ws = ReapOrphan(grandchild);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
  EXPECT_TRUE(GroupGone(leader));
}

TEST(Run, CancelEndsTheGroup) {
  ScopedSubreaper subreaper;
  TempDir dir;
  const std::string ready = dir.Join("ready");
  // The canceller polls for up to 6000 × 10ms = 60s for the marker, then cancels either way.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancel once the child has started its grandchild.
    for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  // The marker is written by the shell itself: a `touch` child could still be
  // in the group when the cancel lands and outlive the checks below.
  auto run = base::Run(ctx, Sh("sleep 30 & echo $$ $!; : > " + ready + "; wait"), 0ns);
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(Is(run.error(), kErrCanceled));
  EXPECT_EQ(run.error().message(), "process \"/bin/sh\" ended: context canceled");
  const RunResult* partial = As<RunResult>(run.error());
  ASSERT_NE(partial, nullptr);
  // This shell does not trap SIGTERM, so the cancel's SIGTERM is enough.
  EXPECT_EQ(partial->status.signal, SIGTERM);
  auto [leader, grandchild] = ParsePair(partial->stdout_data);
  ASSERT_GT(grandchild, 0) << partial->stdout_data;
  // One SIGTERM reaches both: either the shell died first and we adopted
  // the sleep, or the shell's own wait reaped it just before the shell died.
  int ws = 0;
  pid_t reaped;
  // Retries only on EINTR; ECHILD means the shell reaped the sleep itself.
  while ((reaped = waitpid(grandchild, &ws, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == grandchild) {
    EXPECT_TRUE(WIFSIGNALED(ws)) << ws;
  } else {
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_TRUE(GroupGone(leader));
}

// The cause is set before Run is called, so Run must refuse to start: the error matches the cause,
// the message says "not started", and the file is never created.
TEST(Run, CancelCauseIsKept) {
  const Error kStopping = Sentinel("gateway stopping");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  cancel(kStopping);
  TempDir dir;
  auto run = base::Run(ctx, Sh("touch " + dir.Join("ran")), 10s);
  ASSERT_FALSE(run);
  EXPECT_TRUE(Is(run.error(), kStopping));
  EXPECT_EQ(run.error().message(), "process \"/bin/sh\" not started: gateway stopping");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("ran")));
}

// A bare name takes the first PATH entry holding an executable regular file; empty or unset PATH
// finds nothing; a match through a relative entry (an empty entry means ".") fails with
// kErrExecDot unless an absolute entry matched first; a name with a slash skips PATH and is
// returned as given.
TEST(LookPath, Cases) {
  TempDir dir;
  std::filesystem::create_directory(dir.Join("bin"));
  std::filesystem::create_directory(dir.Join("bin2"));
  WriteFile(dir.Join("bin/tool"), "#!/bin/sh\n", 0755);
  WriteFile(dir.Join("bin/data"), "", 0644);
  WriteFile(dir.Join("bin2/data"), "#!/bin/sh\n", 0755);
  WriteFile(dir.Join("bin2/tool"), "#!/bin/sh\n", 0755);
  std::filesystem::create_directory(dir.Join("bin/subdir"));
  // This copy makes "." and empty PATH entries match "tool".
  WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);  // in the working directory
  const std::string bin = dir.Join("bin"), bin2 = dir.Join("bin2");
  // Relative names and PATH entries resolve against the temp directory from here on.
  ScopedChdir cd(dir.path());

  struct Case {
    std::string name;
    std::optional<std::string> path_env;
    std::string want;      // the path found, or
    std::string want_err;  // the error text
  };
  const Case cases[] = {
      {"tool", bin, bin + "/tool", ""},
      {"tool", "/nonexistent:" + bin2 + ":" + bin, bin2 + "/tool", ""},
      // Files that are not executable, and directories, are skipped.
      {"data", bin + ":" + bin2, bin2 + "/data", ""},
      {"data", bin, "", "exec: \"data\": executable file not found in $PATH"},
      {"subdir", bin, "", "exec: \"subdir\": executable file not found in $PATH"},
      {"tool", "", "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", std::nullopt, "", "exec: \"tool\": executable file not found in $PATH"},
      {"", bin, "", "exec: \"\": executable file not found in $PATH"},
      {"missing", bin, "", "exec: \"missing\": executable file not found in $PATH"},
      {"odd\"name", bin, "", "exec: \"odd\\\"name\": executable file not found in $PATH"},
      // Relative entries (an empty one is ".") are refused when they match.
      {"tool", "bin", "", "exec: \"tool\": cannot run executable found relative to current directory"},
      {"tool", ":" + bin, "", "exec: \"tool\": cannot run executable found relative to current directory"},
      {"tool", "/nonexistent:" + bin + ":", bin + "/tool", ""},
      // With a slash the name is checked as is.
      {bin + "/tool", "", bin + "/tool", ""},
      {"bin/tool", "", "bin/tool", ""},
      {"./bin/data", bin, "", "exec: \"./bin/data\": permission denied"},
      {"./bin/subdir", bin, "", "exec: \"./bin/subdir\": is a directory"},
      {"./bin/none", bin, "", "exec: \"./bin/none\": stat ./bin/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in PATH=" + c.path_env.value_or("<unset>"));
    // Sets PATH for this case only; it is restored at the end of each iteration.
    ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.name);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed *got is evaluated only when the assertion fails, that is when got does hold a
      // path.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  // Two nested scopes: rel's destructor runs first, then path's, which puts back the original
  // PATH.
  ScopedEnv path("PATH", bin);
  EXPECT_TRUE(Is(LookPath("missing").error(), kErrExecutableNotFound));
  ScopedEnv rel("PATH", "bin");
  EXPECT_TRUE(Is(LookPath("tool").error(), kErrExecDot));
}

// Getenv tells an empty value from an unset variable, and Environ lists NAME=VALUE entries whose
// value may itself contain '='.
TEST(Environment, GetenvAndEnviron) {
  {
    ScopedEnv set("ORVIK_PROCESS_TEST", "");
    EXPECT_EQ(Getenv("ORVIK_PROCESS_TEST"), std::optional<std::string>(""));
    EXPECT_THAT(Environ(), ::testing::Contains("ORVIK_PROCESS_TEST="));
  }
  {
    ScopedEnv set("ORVIK_PROCESS_TEST", "a=b");
    EXPECT_EQ(Getenv("ORVIK_PROCESS_TEST"), std::optional<std::string>("a=b"));
    EXPECT_THAT(Environ(), ::testing::Contains("ORVIK_PROCESS_TEST=a=b"));
  }
  ScopedEnv unset("ORVIK_PROCESS_TEST", std::nullopt);
  EXPECT_EQ(Getenv("ORVIK_PROCESS_TEST"), std::nullopt);
  // rfind with position 0 is a starts-with test, so no entry may begin with the name.
  for (const std::string& kv : Environ()) EXPECT_NE(kv.rfind("ORVIK_PROCESS_TEST=", 0), 0u) << kv;
}

}  // namespace
}  // namespace orvik::base
