// The configuration file lock: an exclusive advisory lock (flock) on the
// configuration file's path followed by ".lock", held by every writer of the
// configuration file around reload, change and save.
//
//   auto lock = config::LockConfigFile(path);
//   if (!lock) return lock.error();
//   ...reload, change, save...
//   config::UnlockConfigFile(std::move(*lock));   // also released when dropped
//
// The lock excludes other processes and other handles in this process; it is
// not re-entrant, so take it once per change. A configuration path that is a
// symbolic link is locked at the file it points to (the one Save writes), so
// writers through the link and through the target exclude each other.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/filelock.h"
#include "lib/base/result.h"

namespace orvik::config {

// ConfigFileLock is the open lock file holding the lock; destroying it
// releases the lock and closes the file. The lock file stays on disk.
class ConfigFileLock {
 public:
  explicit ConfigFileLock(base::FileLock lock) : lock_(std::move(lock)) {}
  ConfigFileLock(const ConfigFileLock&) = delete;
  ConfigFileLock& operator=(const ConfigFileLock&) = delete;

  const std::string& path() const { return lock_.path(); }

 private:
  base::FileLock lock_;
};

using ConfigLockHandle = std::unique_ptr<ConfigFileLock>;

// `LockConfigFile` creates the lock file's directory (mode 0700) and the
// lock file (mode 0600) when missing and waits without limit for the lock.
// Errors: "create lock directory: %w", "open lock file: %w", "acquire file
// lock: %w"; no file stays open on failure.
base::Result<ConfigLockHandle> LockConfigFile(const std::string& config_path);

// `LockConfigFileContext` tries at once and then every 50 ms until the lock
// is free or ctx ends; then it returns ctx's own error (cancelled or
// deadline exceeded) with no prefix. Other errors as for LockConfigFile.
base::Result<ConfigLockHandle> LockConfigFileContext(const base::Context& ctx,
                                                     const std::string& config_path);

// `UnlockConfigFile` releases the lock and closes the file; an empty handle
// is ignored. Failures are ignored; the lock file is not removed.
void UnlockConfigFile(ConfigLockHandle lock);

}  // namespace orvik::config
