// Advisory file locks with flock(2), to keep two processes (or two parts of
// one process) from changing the same files at once.
//
// A lock belongs to the open file, not to the process: two FileLock handles
// on one path exclude each other even inside one process, and the lock goes
// away when its holder closes the file or dies.
//
//   auto lock = base::FileLock::Open(dir + "/state.lock");
//   if (!lock) return lock.error();
//   if (auto st = lock->LockContext(ctx); !st) return st.error();  // waits, wakes on ctx
//   ... change the files the lock guards ...
//   // ~FileLock unlocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::base {

// FileLock is an open lock file and the flock(2) lock held on it, if any.
// Move-only; destruction unlocks and closes.
//
// Exclusive and shared locks follow flock(2): any number of shared holders,
// or one exclusive holder. Changing between the two is not atomic: another
// holder may get the lock in between.
//
// The descriptor is close-on-exec, so started programs do not inherit the
// lock; a forked child that does not exec shares it.
//
// Thread safety: one FileLock must not be used from two threads at once;
// give each thread its own handle (they exclude each other).
class FileLock {
 public:
  // Open opens path for locking, creating it with `mode` (less the umask)
  // when missing. It takes no lock. Errors: "open PATH: <reason>".
  static Result<FileLock> Open(const std::string& path, mode_t mode = 0600);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Lock blocks until this handle holds the exclusive lock.
  // Errors: "lock PATH: <reason>".
  Status Lock();
  // TryLock takes the exclusive lock if it is free: true when taken, false
  // when another handle holds the lock.
  Result<bool> TryLock();
  // LockContext tries the exclusive lock every `poll` until it is taken or
  // ctx is done; then it returns ctx's error (also when ctx is already done
  // on entry, without trying).
  Status LockContext(const Context& ctx, std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  // LockShared blocks until this handle holds a shared lock. TryLockShared
  // is its non-blocking form, like TryLock.
  Status LockShared();
  Result<bool> TryLockShared();
  // Unlock releases whatever lock this handle holds; no lock is no error.
  Status Unlock();

  // path is the path given to Open; fd is the open descriptor (-1 after a
  // move).
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<bool> Flock(int op);
  void Close();

  std::string path_;
  int fd_ = -1;
};

}  // namespace orvik::base
