/*
 * Tests the configuration file lock and the writer protocol built on it: within one process,
 * across threads, and across child processes. Children run the test writer binary through
 * posix_spawn. Its "append" mode adds numbered args to one connector, one update each. Its "loop"
 * mode rewrites a large configuration until it is killed. Tests that spawn children point HOME at
 * the temporary directory and unset XDG_CONFIG_HOME, so any default path a child computes also
 * falls under that directory.
 */
#include "src/config/lock.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/testing/temp_dir.h"

// posix_spawn is handed this environment, so children inherit whatever ScopedEnv has set.
extern char** environ;

namespace orvik::config {
namespace {

using namespace std::chrono_literals;
using testing_util::Exists;
using testing_util::ModeOf;
using testing_util::ReadText;
using testing_util::ScopedEnv;
using testing_util::TempDir;

// Counts the entries of /proc/self/fd, skipping "." and "..". The count includes the descriptor
// opendir holds, but that is the same in every call, so a before/after difference still shows a
// descriptor left open.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Spawn starts the test writer with args and returns its pid.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = ORVIK_CONFIG_TEST_WRITER;
  argv.push_back(prog.data());
  // The strings are copied because argv needs non-const char pointers. argv must end with nullptr.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0);
  return pid;
}

// Blocks until the child ends and returns the raw status for WIFEXITED, WIFSIGNALED and the rest.
int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LockConfigFile, CreatesPrivateFilesAndLeavesTheLockFile) {
  TempDir dir;
  // With umask 0, nothing masks the modes the lock code asks for, so the checks below see exactly
  // 0700 and 0600. The mask is restored right after the call.
  mode_t old = ::umask(0);
  std::string cfg = dir.Join("a/b/config.yaml");
  auto lock = LockConfigFile(cfg);
  ::umask(old);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(cfg + ".lock"), 0600u);
  EXPECT_EQ((*lock)->path(), cfg + ".lock");
  UnlockConfigFile(std::move(*lock));
  EXPECT_TRUE(Exists(cfg + ".lock"));
  // Taking the lock never creates the configuration file itself.
  EXPECT_FALSE(Exists(cfg));
  // Locking again after the unlock succeeds, which shows the first lock was released.
  auto again = LockConfigFile(cfg);
  ASSERT_TRUE(again);
  UnlockConfigFile(nullptr);  // an absent handle is ignored
}

TEST(LockConfigFile, AWiderExistingLockFileIsMadePrivate) {
  TempDir dir;
  // The lock file already exists at 0644 and is owned by this process, so OpenLock narrows it to
  // 0600 with fchmod.
  testing_util::WriteText(dir.Join("c.yaml.lock"), "", 0644);
  auto lock = LockConfigFile(dir.Join("c.yaml"));
  ASSERT_TRUE(lock);
  EXPECT_EQ(ModeOf(dir.Join("c.yaml.lock")), 0600u);
}

TEST(LockConfigFile, Errors) {
  TempDir dir;
  testing_util::WriteText(dir.Join("file"), "");
  // "file" is a regular file, so creating the directory above the lock fails with the "create lock
  // directory" prefix.
  auto lock = LockConfigFile(dir.Join("file/config.yaml"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            "create lock directory: mkdir " + dir.Join("file") + ": not a directory");
  // A directory where the lock file belongs makes opening it fail. rfind(..., 0) == 0 checks only
  // that the message starts with the expected prefix. The descriptor count then shows nothing was
  // left open.
  testing_util::MakeDirs(dir.Join("c.yaml.lock"));
  int before = OpenFds();
  auto ctx_lock = LockConfigFileContext(base::Context::Background(), dir.Join("c.yaml"));
  ASSERT_FALSE(ctx_lock);
  EXPECT_EQ(ctx_lock.error().message().rfind("open lock file: open " + dir.Join("c.yaml.lock"), 0), 0u)
      << ctx_lock.error().message();
  EXPECT_EQ(OpenFds(), before);
}

TEST(LockConfigFileContext, EndsWithTheContextsErrorAndLeavesNothingOpen) {
  TempDir dir;
  std::string cfg = dir.Join("config.yaml");
  // This is a separate handle in the same process. flock on another open file of the same path
  // still excludes the second caller.
  auto held = LockConfigFile(cfg);
  ASSERT_TRUE(held);
  int before = OpenFds();
  // The context deadline of 120 ms falls between 50 ms retry ticks. The result must be the
  // context's own error with no prefix.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120ms);
  auto second = LockConfigFileContext(ctx, cfg);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::kErrDeadlineExceeded)) << second.error().message();
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  EXPECT_EQ(OpenFds(), before);

  auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call: the first TryLock fails because the lock is held, and the wait then
  // ends with kErrCanceled.
  ccancel();
  auto third = LockConfigFileContext(cctx, cfg);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), base::kErrCanceled));

  UnlockConfigFile(std::move(*held));
  // The loop tries the lock before it looks at the context, so a free lock is taken even with a
  // cancelled context.
  auto fourth = LockConfigFileContext(cctx, cfg);  // free: taken at once, even so
  EXPECT_TRUE(fourth);
}

TEST(LockConfigFileContext, WaitsForAHolderInAnotherThread) {
  TempDir dir;
  std::string cfg = dir.Join("config.yaml");
  auto held = LockConfigFile(cfg);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    // released is set before the unlock. If the waiter got the lock while the holder still had it,
    // it would read false here.
    released = true;
    UnlockConfigFile(std::move(*held));
  });
  auto got = LockConfigFileContext(base::Context::Background(), cfg);
  EXPECT_TRUE(got);
  EXPECT_TRUE(released.load()) << "the lock was only taken after the holder let go";
  t.join();
}

TEST(LockConfigFile, ExcludesAnotherProcess) {
  TempDir dir;
  std::string cfg = dir.Join("config.yaml");
  ScopedEnv env({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  auto held = LockConfigFile(cfg);
  ASSERT_TRUE(held);
  // While we hold the lock, a writer in another process cannot finish one
  // update; it must still be waiting when we look, and it finishes after we
  // let go.
  pid_t child = Spawn({"append", cfg, "other", "1"});
  // After 300 ms, waitpid with WNOHANG returns 0 only if the child is still running, that is,
  // still blocked on the lock.
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child got past the lock";
  // The child has not saved, so the configuration file does not exist yet.
  EXPECT_FALSE(Exists(cfg));
  UnlockConfigFile(std::move(*held));
  status = Wait(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto cfg_back = Load(cfg);
  ASSERT_TRUE(cfg_back);
  // The single update appended "0".
  EXPECT_EQ(cfg_back->Upstream["other"].Args, std::vector<std::string>{"0"});
}

TEST(WriterProtocol, TwoProcessesNeverLoseAnUpdate) {
  TempDir dir;
  std::string cfg = dir.Join("cfg/config.yaml");
  ScopedEnv env({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  constexpr int kCount = 60;
  std::vector<pid_t> children;
  for (std::string name : {"alpha", "beta", "gamma"}) {
    // Three children append 60 args each, under distinct names, at the same time. A
    // read-modify-write race would drop or reorder some of them, so each list must be exactly
    // "0".."59" in order.
    children.push_back(Spawn({"append", cfg, name, std::to_string(kCount)}));
  }
  for (pid_t p : children) {
    int status = Wait(p);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  auto loaded = Load(cfg);
  ASSERT_TRUE(loaded) << loaded.error().message();
  for (std::string name : {"alpha", "beta", "gamma"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> want;
    for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(loaded->Upstream[name].Args, want);
  }
  // The saved configuration is private, mode 0600.
  EXPECT_EQ(ModeOf(cfg), 0600u);
}

// Save writes through a symbolic link to its target; one writer naming the
// link and one naming the target must still exclude each other.
TEST(WriterProtocol, WritersThroughALinkAndItsTargetNeverLoseAnUpdate) {
  TempDir dir;
  std::string target = dir.Join("dotfiles/orvik.yaml");
  std::string link = dir.Join("cfg/config.yaml");
  ScopedEnv env({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  ASSERT_EQ(::mkdir(dir.Join("dotfiles").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("cfg").c_str(), 0700), 0);
  // The relative link target is resolved from cfg/, so it names dotfiles/orvik.yaml.
  ASSERT_EQ(::symlink("../dotfiles/orvik.yaml", link.c_str()), 0);
  constexpr int kCount = 200;
  pid_t via_link = Spawn({"append", link, "link", std::to_string(kCount)});
  pid_t via_target = Spawn({"append", target, "target", std::to_string(kCount)});
  for (pid_t p : {via_link, via_target}) {
    int status = Wait(p);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back(std::to_string(i));
  auto loaded = Load(link);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Upstream["link"].Args, want);
  EXPECT_EQ(loaded->Upstream["target"].Args, want);
  struct stat st {};
  // lstat shows the link is still a link, not replaced by a regular file on save.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  // The lock file sits beside the target because OpenLock resolves the link first. None is made
  // beside the link.
  EXPECT_TRUE(Exists(target + ".lock"));
  EXPECT_FALSE(Exists(link + ".lock"));
}

TEST(WriterProtocol, AWriterKilledMidSaveLeavesAFileThatLoads) {
  TempDir dir;
  std::string cfg = dir.Join("config.yaml");
  ScopedEnv env({{"HOME", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pid_t child = Spawn({"loop", cfg});
    // Let it get some saves done; then kill it wherever it is.
    std::string before = Exists(cfg) ? ReadText(cfg) : "";
    // Polls every 5 ms, at most 2000 times, until the file differs from its content before this
    // round, so at least one save of this round has finished.
    for (int polls = 0; polls < 2000; ++polls) {
      std::this_thread::sleep_for(5ms);
      if (Exists(cfg) && ReadText(cfg) != before) break;
    }
    // The extra delay is 3, 10, 17, 24 and 31 ms for rounds 0 to 4, so the kill lands at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round + 3));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = Wait(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto loaded = Load(cfg);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->Validate());
    // Every loop save writes 300 upstreams and a "round-" name, so these checks hold only for a
    // complete save.
    EXPECT_EQ(loaded->Upstream.size(), 300u);
    EXPECT_EQ(loaded->Server.Name.rfind("round-", 0), 0u);
    EXPECT_EQ(ModeOf(cfg), 0600u);
  }
}

}  // namespace
}  // namespace orvik::config
