#include "lib/base/filelock.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "lib/base/os.h"

namespace orvik::base {

namespace {

}  // namespace

Result<FileLock> FileLock::Open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  // flock needs no write access: an existing lock file we may only read
  // (or one on a read-only file system) still works.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  return FileLock(path, fd);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { Close(); }

void FileLock::Close() {
  if (fd_ < 0) return;
  // Unlock explicitly: a forked child may share the open file, and closing
  // only our descriptor would leave the lock held through its copy.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<bool> FileLock::Flock(int op) {
  if (fd_ < 0) return Errorf("lock {}: {}", path_, ErrnoText(EBADF));
  for (;;) {
    if (::flock(fd_, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (op & LOCK_NB)) return false;
    return Errorf("{} {}: {}", op == LOCK_UN ? "unlock" : "lock", path_, ErrnoText(errno));
  }
}

Status FileLock::Lock() {
  auto r = Flock(LOCK_EX);
  if (!r) return r.error();
  return Ok();
}

Result<bool> FileLock::TryLock() { return Flock(LOCK_EX | LOCK_NB); }

Status FileLock::LockContext(const Context& ctx, std::chrono::milliseconds poll) {
  poll = std::max(poll, std::chrono::milliseconds(1));  // never spin
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    auto got = TryLock();
    if (!got) return got.error();
    if (*got) return Ok();
    if (ctx.WaitFor(poll)) return *ctx.Err();
  }
}

Status FileLock::LockShared() {
  auto r = Flock(LOCK_SH);
  if (!r) return r.error();
  return Ok();
}

Result<bool> FileLock::TryLockShared() { return Flock(LOCK_SH | LOCK_NB); }

Status FileLock::Unlock() {
  auto r = Flock(LOCK_UN);
  if (!r) return r.error();
  return Ok();
}

}  // namespace orvik::base
