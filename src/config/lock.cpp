#include "src/config/lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "src/atomicfile/atomicfile.h"

namespace orvik::config {

namespace {

// OpenLock runs the steps both lock calls share: directory, lock file.
// The lock is keyed on the file a save reaches: Save writes through a
// symbolic link to its target, so a writer that names the link and one that
// names the target must take one lock, not one each.
base::Result<base::FileLock> OpenLock(const std::string& config_path) {
  auto target = atomicfile::ResolveTarget(config_path);
  // A path whose link cannot be examined is locked as given; the save
  // through it reports the failure.
  std::string lock_path = (target ? *target : config_path) + ".lock";
  size_t slash = lock_path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = atomicfile::MkdirAll(lock_path.substr(0, slash), 0700); !st) {
      return base::Wrap(st.error(), "create lock directory");
    }
  }
  auto lock = base::FileLock::Open(lock_path, 0600);
  if (!lock) return base::Wrap(lock.error(), "open lock file");
  // The creation mask may have taken bits away, or an older file may be
  // wider: the lock file is private like the configuration.
  struct stat st;
  if (::fstat(lock->fd(), &st) == 0 && (st.st_mode & 0777) != 0600 && st.st_uid == ::geteuid()) {
    (void)::fchmod(lock->fd(), 0600);
  }
  return lock;
}

}  // namespace

base::Result<ConfigLockHandle> LockConfigFile(const std::string& config_path) {
  auto lock = OpenLock(config_path);
  if (!lock) return lock.error();
  // On failure the handle closes the file as it goes out of scope.
  if (auto st = lock->Lock(); !st) return base::Wrap(st.error(), "acquire file lock");
  return std::make_unique<ConfigFileLock>(std::move(*lock));
}

base::Result<ConfigLockHandle> LockConfigFileContext(const base::Context& ctx,
                                                     const std::string& config_path) {
  using namespace std::chrono_literals;
  auto lock = OpenLock(config_path);
  if (!lock) return lock.error();
  // Tried at once, then at every tick of 50 ms until the context ends.
  for (;;) {
    auto got = lock->TryLock();
    if (!got) return base::Wrap(got.error(), "acquire file lock");
    if (*got) return std::make_unique<ConfigFileLock>(std::move(*lock));
    if (ctx.WaitFor(50ms)) return *ctx.Err();
  }
}

void UnlockConfigFile(ConfigLockHandle lock) { lock.reset(); }

}  // namespace orvik::config
