/*
 * Tests FileLock against a lock held by a separate process and by other handles in the same
 * process. It covers contention, blocking until release, release when the holder dies or is
 * destroyed, moves, waits bounded by a context, creation mode, close-on-exec and open failures.
 * LockHolder is a forked child with its own open file that locks on one-byte commands. TempDir
 * gives each test a fresh directory that is removed afterwards.
 */
#include "lib/base/filelock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace orvik::base {
namespace {

using namespace std::chrono_literals;

// Creates a unique directory under the system temp directory and removes it with everything inside
// when it goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-filelock-XXXXXX").string();
    // mkdtemp fills the XXXXXX of tmpl in place, so path_ is read from tmpl after the call.
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// LockHolder is another process that locks and unlocks `path` on command,
// with its own open file, answering each command over a pipe.
// Commands: 'l' lock (blocking) -> 'L'; 't' try -> 'Y' or 'N';
// 'u' unlock -> 'U'; end of input -> exit.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and _exit.
      close(to_child[1]);  // else our reads never see end of input
      close(from_child[0]);
      // The child opens path itself after fork, so it has its own open file and its lock excludes
      // the parent's handles; an inherited descriptor would share the parent's lock instead.
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      // If the child cannot open path it exits, and the parent's next Ask reads end of file and
      // fails its read check.
      if (fd < 0) _exit(2);
      char cmd;
      while (read(to_child[0], &cmd, 1) == 1) {
        // An unknown command is answered with '?'.
        char reply = '?';
        if (cmd == 'l') reply = flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
        if (cmd == 't') reply = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'Y' : 'N';
        if (cmd == 'u') reply = flock(fd, LOCK_UN) == 0 ? 'U' : 'E';
        if (write(from_child[1], &reply, 1) != 1) _exit(3);
      }
      _exit(0);
    }
    // The parent keeps only the write end toward the child and the read end from it.
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~LockHolder() {
    // Closing the command pipe gives the child end of input, so it leaves its loop and exits; that
    // lets waitpid return.
    if (to_ >= 0) close(to_);
    close(from_);
    // After Kill, pid_ is -1, so the child is not waited for twice.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Sends one command byte and blocks for the one-byte reply, so after 'l' returns, the child
  // holds the lock.
  char Ask(char cmd) {
    EXPECT_EQ(write(to_, &cmd, 1), 1);
    char reply = 0;
    EXPECT_EQ(read(from_, &reply, 1), 1);
    return reply;
  }

  // Kill ends the holder without letting it unlock.
  void Kill() {
    // The kernel closes a killed process's files, which drops its flock without any unlock call.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(FileLock, AnotherProcessHoldsTheLock) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto lock = FileLock::Open(path);
  ASSERT_TRUE(lock) << lock.error().message();
  LockHolder holder(path);

  // The child now holds the exclusive lock, so both the exclusive and the shared try below must
  // report busy.
  ASSERT_EQ(holder.Ask('l'), 'L');
  auto got = lock->TryLock();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  got = lock->TryLockShared();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  ASSERT_EQ(holder.Ask('u'), 'U');
  got = lock->TryLock();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // Now we hold it, and the other process cannot take it.
  EXPECT_EQ(holder.Ask('t'), 'N');
  ASSERT_TRUE(lock->Unlock());
  EXPECT_EQ(holder.Ask('t'), 'Y');
}

TEST(FileLock, LockBlocksUntilTheOtherProcessUnlocks) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto lock = FileLock::Open(path);
  ASSERT_TRUE(lock) << lock.error().message();
  LockHolder holder(path);
  ASSERT_EQ(holder.Ask('l'), 'L');

  std::optional<Status> locked;
  // Lock blocks in this thread until the child unlocks. Whether it starts before or after the
  // unlock, it ends holding the lock.
  std::thread locker([&] { locked.emplace(lock->Lock()); });
  ASSERT_EQ(holder.Ask('u'), 'U');
  locker.join();
  ASSERT_TRUE(locked.has_value());
  EXPECT_TRUE(*locked) << locked->error().message();
  // The parent's handle now holds the lock exclusively, so the child's try fails.
  EXPECT_EQ(holder.Ask('t'), 'N');
}

TEST(FileLock, DeadHolderReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto lock = FileLock::Open(path);
  ASSERT_TRUE(lock) << lock.error().message();
  LockHolder holder(path);
  ASSERT_EQ(holder.Ask('l'), 'L');
  // Busy, not an error: the child holds the lock.
  EXPECT_FALSE(*lock->TryLock());
  holder.Kill();
  auto got = lock->TryLock();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
}

TEST(FileLock, TwoHandlesInOneProcessExclude) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  auto c = FileLock::Open(path);
  ASSERT_TRUE(a && b && c);

  // b, a separate open file in the same process, is refused both the exclusive and the shared lock
  // while a holds it exclusively.
  ASSERT_TRUE(*a->TryLock());
  EXPECT_FALSE(*b->TryLock());
  EXPECT_FALSE(*b->TryLockShared());
  ASSERT_TRUE(a->Unlock());
  EXPECT_TRUE(*b->TryLock());
  ASSERT_TRUE(b->Unlock());

  // Shared holders coexist and keep an exclusive one out.
  ASSERT_TRUE(a->LockShared());
  EXPECT_TRUE(*b->TryLockShared());
  EXPECT_FALSE(*c->TryLock());
  ASSERT_TRUE(a->Unlock());
  // b's shared lock alone is enough to keep c's exclusive lock out.
  EXPECT_FALSE(*c->TryLock());
  ASSERT_TRUE(b->Unlock());
  EXPECT_TRUE(*c->TryLock());
}

TEST(FileLock, DestructorUnlocks) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto b = FileLock::Open(path);
  ASSERT_TRUE(b);
  {
    auto a = FileLock::Open(path);
    ASSERT_TRUE(a);
    ASSERT_TRUE(*a->TryLock());
    EXPECT_FALSE(*b->TryLock());
  }
  // a's destructor unlocked, so b can take the lock.
  EXPECT_TRUE(*b->TryLock());
}

TEST(FileLock, DestructorUnlocksEvenWhenAForkedChildSharesTheFile) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto b = FileLock::Open(path);
  ASSERT_TRUE(b);
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = -1;
  {
    auto a = FileLock::Open(path);
    ASSERT_TRUE(a);
    ASSERT_TRUE(*a->TryLock());
    // The child inherits a copy of a's descriptor, which shares a's open file and so its lock.
    child = fork();
    if (child == 0) {
      // Holds a copy of a's descriptor until the parent closes the pipe.
      close(release[1]);
      char c;
      ssize_t n = read(release[0], &c, 1);
      _exit(n == 0 ? 0 : 1);
    }
  }
  // Tried while the child still holds its copy. Success shows a's destructor unlocked explicitly;
  // closing only a's descriptor would have left the lock with the child.
  auto got = b->TryLock();
  // Closing the write end makes the child's read return 0, so it exits and waitpid returns.
  close(release[1]);
  close(release[0]);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST(FileLock, MoveKeepsTheLock) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(*a->TryLock());
  // Moving hands over the descriptor and with it the lock; a is left with -1.
  FileLock moved = std::move(*a);
  EXPECT_EQ(a->fd(), -1);
  // With no descriptor, TryLock fails with an error instead of returning false.
  EXPECT_FALSE(a->TryLock());  // no file: an error, not "busy"
  EXPECT_FALSE(*b->TryLock());
  // Move assignment closes moved's descriptor, unlocking it, then takes b's unlocked handle.
  moved = std::move(*b);  // drops the lock that `moved` held
  auto c = FileLock::Open(path);
  ASSERT_TRUE(c);
  // c gets the lock, which shows the assignment released it.
  EXPECT_TRUE(*c->TryLock());
}

TEST(FileLock, LockContextReturnsTheContextError) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Lock());

  // a holds the lock, so b polls at the default 50ms until the cancel about 100ms later ends the
  // wait with the canceled error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto st = b->LockContext(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));

  auto [timed, stop] = WithTimeout(Context::Background(), 100ms);
  // Only the 100ms deadline can end this wait, checked every 10ms, so the error is the deadline
  // one.
  st = b->LockContext(timed, 10ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));

  // A done context wins even over a free lock.
  ASSERT_TRUE(a->Unlock());
  // ctx is already canceled, so LockContext returns before trying, and a can take the lock again
  // below.
  st = b->LockContext(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  EXPECT_TRUE(*a->TryLock());
}

TEST(FileLock, LockContextWaitsForRelease) {
  TempDir dir;
  const std::string path = dir.Join("state.lock");
  auto a = FileLock::Open(path);
  auto b = FileLock::Open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Lock());
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a->Unlock());
  });
  // b polls every 10ms until a unlocks after about 100ms.
  auto st = b->LockContext(Context::Background(), 10ms);
  releaser.join();
  EXPECT_TRUE(st) << st.error().message();
  // b now holds the lock, so a is refused.
  EXPECT_FALSE(*a->TryLock());
}

TEST(FileLock, OpenCreatesWithModeAndCloseOnExec) {
  TempDir dir;
  // With umask 022 the created mode is mode & ~022: 0666 becomes 0644, while 0600 and 0640 are
  // unchanged.
  mode_t old_umask = umask(022);
  struct Case {
    mode_t mode;
    mode_t want;
  };
  for (Case c : {Case{0600, 0600}, Case{0640, 0640}, Case{0666, 0644}}) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.Join("lock-" + std::to_string(c.mode));
    auto lock = FileLock::Open(path, c.mode);
    ASSERT_TRUE(lock) << lock.error().message();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_TRUE(fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(lock->path(), path);
  }
  umask(old_umask);

  // An existing file keeps its mode and content.
  const std::string existing = dir.Join("existing");
  ASSERT_EQ(close(open(existing.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  // O_CREAT does not change an existing file, so the 0600 passed here is not applied.
  auto lock = FileLock::Open(existing, 0600);
  ASSERT_TRUE(lock);
  struct stat st;
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(FileLock, OpenFailures) {
  TempDir dir;
  const std::string missing = dir.Join("no/such/dir/x.lock");
  auto lock = FileLock::Open(missing);
  ASSERT_FALSE(lock);
  // ErrnoText lower-cases the first letter of the system text, giving "no such file or directory".
  EXPECT_EQ(lock.error().message(), "open " + missing + ": no such file or directory");

  std::filesystem::create_directory(dir.Join("adir"));
  // Opening a directory for writing fails with EISDIR, which is not one of the errors that retry
  // read-only, so Open reports it.
  lock = FileLock::Open(dir.Join("adir"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "open " + dir.Join("adir") + ": is a directory");
}

TEST(FileLock, UnlockWithoutLockIsFine) {
  TempDir dir;
  auto lock = FileLock::Open(dir.Join("x.lock"));
  ASSERT_TRUE(lock);
  // Releasing an unheld flock succeeds, so Unlock returns Ok.
  EXPECT_TRUE(lock->Unlock());
}

}  // namespace
}  // namespace orvik::base
