#include "src/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "src/atomicfile/atomicfile.h"

namespace orvik::config {

ConfigFileLock::~ConfigFileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// LockOpener holds the steps shared by both lock calls.
class LockOpener {
 public:
  static base::Result<int> Open(const std::string& lock_path) {
    size_t slash = lock_path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto st = atomicfile::MkdirAll(lock_path.substr(0, slash), 0700); !st) {
        return base::Wrap(st.error(), "create lock directory");
      }
    }
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Wrap(atomicfile::SysError("open", lock_path, errno), "open lock file");
    // The creation mask may have taken bits away, or an older file may be
    // wider: the lock file is private like the configuration.
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0600 && st.st_uid == ::geteuid()) {
      (void)::fchmod(fd, 0600);
    }
    return fd;
  }
  static ConfigLockHandle Make(int fd, std::string path) {
    return ConfigLockHandle(new ConfigFileLock(fd, std::move(path)));
  }
};

namespace {

std::string LockPath(const std::string& config_path) { return config_path + ".lock"; }

}  // namespace

base::Result<ConfigLockHandle> LockConfigFile(const std::string& config_path) {
  std::string path = LockPath(config_path);
  auto fd = LockOpener::Open(path);
  if (!fd) return fd.error();
  while (::flock(*fd, LOCK_EX) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(*fd);
    return base::Wrap(atomicfile::SysError("flock", path, e), "acquire file lock");
  }
  return LockOpener::Make(*fd, path);
}

base::Result<ConfigLockHandle> LockConfigFileContext(const base::Context& ctx,
                                                     const std::string& config_path) {
  using namespace std::chrono_literals;
  std::string path = LockPath(config_path);
  auto fd = LockOpener::Open(path);
  if (!fd) return fd.error();
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return LockOpener::Make(*fd, path);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(*fd);
      return base::Wrap(atomicfile::SysError("flock", path, e), "acquire file lock");
    }
    if (ctx.WaitFor(50ms)) {
      ::close(*fd);
      return *ctx.Err();
    }
  }
}

void UnlockConfigFile(ConfigLockHandle lock) { lock.reset(); }

}  // namespace orvik::config
