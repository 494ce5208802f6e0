/*
 * Installs a downloaded executable as the managed runtime and supplies the checks around that
 * install. ApplyDownloadedManaged fills in default options, refuses privileged processes and paths
 * outside the runtime root, then holds an exclusive flock while ensureManagedRuntimeWriteAllowed
 * checks ownership and installManagedBinary runs. The install backs up an existing binary, stages
 * a copy of the download in the same directory, swaps it in, runs the self-check and optional
 * version probe, and on failure restores the backup or deletes a first install. Backup names carry
 * a fixed-width timestamp, so a lexical sort lets pruning remove the oldest.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/log/log.h"
#include "src/config/paths.h"
#include "src/update/managed.h"

namespace orvik::update {

// A replaceable hook; ensureUnprivilegedProcess reads the ids only through it.
std::function<ProcessIDs()> processIDs = [] { return ProcessIDs{::getuid(), ::geteuid()}; };

namespace {

// How many newest backups pruneManagedBackups leaves after a successful replacement.
constexpr size_t kKeepBackups = 3;

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Appends one element at a time and mkdirs each non-empty prefix, tolerating EEXIST; mode applies
// only to directories created here, and the final stat rejects dir existing as something other
// than a directory.
base::Status MakeDirs(const std::string& dir, mode_t mode) {
  std::string partial;
  for (const auto& part : base::Split(dir, "/")) {
    partial += part;
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return base::PathError("mkdir", partial, errno);
    }
    partial += "/";
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::PathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::PathError("mkdir", dir, ENOTDIR);
  return base::Ok();
}

base::Error Outside(const std::string& path, const std::string& root) {
  return base::Errorf("managed runtime path {} is outside runtime root {}", path, root);
}

// lstat reports a symlink as itself instead of following it; ownership must equal the effective
// uid given by the caller.
base::Status ensureOwnedPath(const std::string& path, uid_t euid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Wrapf(base::PathError("lstat", path, errno), "stat managed runtime path {}", path);
  }
  if (S_ISLNK(st.st_mode)) return base::Errorf("managed runtime path {} must not be a symlink", path);
  if (st.st_uid != euid) {
    return base::Errorf("managed runtime path {} owned by uid {}, expected uid {}", path, st.st_uid, euid);
  }
  return base::Ok();
}

// CopyStaged makes "<prefix>XXXXXX" in dir holding src's content and mode.
base::Result<std::string> CopyStaged(const std::string& dir, const std::string& prefix, const std::string& src,
                                     mode_t mode, const char* create_msg, const char* close_msg,
                                     const char* copy_msg, const char* chmod_msg) {
  // mkstemp rewrites the six X's in place and creates the file exclusively, so the name is unique;
  // the descriptor is closed at once because copyFile takes paths.
  std::string tmp = dir + "/" + prefix + "XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Wrap(base::PathError("open", tmp, errno), create_msg);
  // Every failure after creation unlinks the temp file, so no stray staged copy is left behind.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Wrap(base::PathError("close", tmp, err), close_msg);
  }
  if (auto st = copyFile(src, tmp); !st) {
    ::unlink(tmp.c_str());
    return base::Wrap(st.error(), copy_msg);
  }
  // chmod after the copy sets the requested mode in place of mkstemp's owner-only 0600.
  if (::chmod(tmp.c_str(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Wrap(base::PathError("chmod", tmp, err), chmod_msg);
  }
  return tmp;
}

// Stdout then stderr, trimmed together, serve both as error detail and as the version string.
std::string Collected(const base::RunResult& r) {
  return std::string(base::TrimSpace(r.stdout_data + r.stderr_data));
}

}  // namespace

base::Status ensureUnprivilegedProcess() {
  ProcessIDs ids = processIDs();
  // Root is refused outright, and so is any process whose real and effective uids differ.
  if (ids.euid == 0) return base::New("managed install disabled for privileged process");
  if (ids.uid != ids.euid) {
    return base::Errorf("managed install disabled for uid/euid mismatch: uid={} euid={}", ids.uid, ids.euid);
  }
  return base::Ok();
}

// Lexical test on cleaned paths, which are never empty, so r[0] exists: "/a/bc" is not within
// "/a/b" because the prefix tested is "/a/b/", a root of "/" takes every absolute path, and
// relative and absolute paths never match.
bool pathWithinRoot(std::string_view root, std::string_view path) {
  std::string r = cleanPath(root), p = cleanPath(path);
  if (r == p) return true;
  if ((r[0] == '/') != (p[0] == '/')) return false;
  std::string prefix = r == "/" ? "/" : r + "/";
  return base::HasPrefix(p, prefix);
}

// Walks from path up to root, requiring every element on the way, root included, to be a
// non-symlink owned by the effective uid; reaching "/" or "." first reports path as outside root.
base::Status ensureOwnedPathRange(const std::string& path, const std::string& root) {
  std::string p = cleanPath(path), r = cleanPath(root);
  if (!pathWithinRoot(r, p)) return Outside(p, r);
  uid_t euid = ::geteuid();
  for (std::string cur = p;; cur = ParentDir(cur)) {
    if (auto st = ensureOwnedPath(cur, euid); !st) return st;
    if (cur == r) return base::Ok();
    if (cur == "/" || cur == ".") return Outside(p, r);
  }
}

base::Status ensureManagedRuntimeWriteAllowed(const std::string& path) {
  if (auto st = ensureUnprivilegedProcess(); !st) return st;
  auto root = managedRuntimeRootDir();
  if (!root) return base::Wrap(root.error(), "resolve managed runtime root");
  std::string p = cleanPath(path), r = cleanPath(*root);
  if (!pathWithinRoot(r, p)) return Outside(p, r);
  // Parent directories are created with 0700 before the ownership walk, so a first install has an
  // existing chain to check.
  if (auto st = MakeDirs(ParentDir(p), 0700); !st) return base::Wrap(st.error(), "create managed runtime dir");
  struct stat st {};
  // An existing target is checked itself; a missing one has only its parent chain checked.
  if (::lstat(p.c_str(), &st) == 0) return ensureOwnedPathRange(p, r);
  if (errno == ENOENT) return ensureOwnedPathRange(ParentDir(p), r);
  return base::Wrapf(base::PathError("lstat", p, errno), "stat managed runtime path {}", p);
}

base::Status ensureManagedRuntimeExecAllowed(const std::string& path) {
  if (auto st = ensureUnprivilegedProcess(); !st) return st;
  auto root = managedRuntimeRootDir();
  if (!root) return base::Wrap(root.error(), "resolve managed runtime root");
  return ensureOwnedPathRange(path, *root);
}

base::Status withFileLock(const std::string& lock_path, const std::function<base::Status()>& body) {
  if (auto st = MakeDirs(ParentDir(lock_path), 0700); !st) return base::Wrap(st.error(), "create lock directory");
  // The lock file is never deleted, so every caller locks the same file; flock is retried on
  // EINTR, and after body runs the lock is released and the descriptor closed whatever body
  // returned.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::PathError("open", lock_path, errno), "open lock file");
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    return base::Wrap(base::PathError("flock", lock_path, err), "lock file");
  }
  base::Status result = body();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

base::Status pruneManagedBackups(const std::string& dir, size_t keep) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::PathError("open", dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!base::HasPrefix(name, "orvik.backup.")) continue;
    struct stat st {};
    // Directories with the backup prefix are skipped; an entry that cannot be lstat'd is still
    // counted as a backup.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  if (names.size() <= keep) return base::Ok();
  // Names differ only in the timestamp suffix, which sorts in time order, so the first size - keep
  // entries are the oldest: 5 backups with keep 3 removes names[0] and names[1].
  std::sort(names.begin(), names.end());
  std::optional<base::Error> first;
  for (size_t i = 0; i + keep < names.size(); ++i) {
    std::string p = dir + "/" + names[i];
    // Removal goes on past failures; only the first error is returned.
    if (::unlink(p.c_str()) != 0 && !first) first = base::PathError("remove", p, errno);
  }
  if (first) return *first;
  return base::Ok();
}

std::vector<std::string> selfCheckEnv(std::vector<std::string> env, const std::string& profile) {
  // Every existing bootstrap entry is overwritten, not duplicated; an empty profile leaves any
  // inherited ORVIK_PROFILE untouched.
  const std::string kBootstrap = "ORVIK_BOOTSTRAP_IN_PROGRESS=";
  bool seen = false;
  for (auto& e : env) {
    if (base::HasPrefix(e, kBootstrap)) {
      e = kBootstrap + "1";
      seen = true;
    }
  }
  if (!seen) env.push_back(kBootstrap + "1");
  if (!profile.empty()) {
    auto it = std::find_if(env.begin(), env.end(), [](const std::string& e) { return base::HasPrefix(e, "ORVIK_PROFILE="); });
    if (it != env.end()) {
      *it = "ORVIK_PROFILE=" + profile;
    } else {
      env.push_back("ORVIK_PROFILE=" + profile);
    }
  }
  return env;
}

base::Status RunSelfCheck(const base::Context& ctx, const std::string& executable, const std::string& source) {
  base::ProcessOptions opts;
  opts.argv = {executable, "_selfcheck", "--source", source};
  opts.env = selfCheckEnv(base::Environ(), config::Profile());
  auto r = base::Run(ctx, opts, std::chrono::seconds(10));
  if (!r) {
    // When Run fails with a RunResult attached, its collected output is added to the message.
    const base::RunResult* partial = base::As<base::RunResult>(r.error());
    return base::Errorf("run selfcheck: {}: {}", r.error().message(), partial ? Collected(*partial) : "");
  }
  if (!r->status.Success()) return base::Errorf("run selfcheck: {}: {}", r->status.String(), Collected(*r));
  return base::Ok();
}

base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& executable) {
  base::ProcessOptions opts;
  opts.argv = {executable, "version", "--short"};
  auto r = base::Run(ctx, opts, std::chrono::seconds(10));
  if (!r) {
    const base::RunResult* partial = base::As<base::RunResult>(r.error());
    return base::Errorf("run version: {}: {}", r.error().message(), partial ? Collected(*partial) : "");
  }
  if (!r->status.Success()) return base::Errorf("run version: {}: {}", r->status.String(), Collected(*r));
  return Collected(*r);
}

base::Status installManagedBinary(const base::Context& ctx, const std::string& downloaded,
                                  const ManagedApplyOptions& o) {
  std::string bin_dir = ParentDir(o.ManagedPath);
  if (auto st = MakeDirs(bin_dir, 0700); !st) return base::Wrap(st.error(), "create managed runtime dir");
  struct stat info {};
  // stat follows links here; any error other than ENOENT stops before anything is written.
  bool existed = ::stat(o.ManagedPath.c_str(), &info) == 0;
  if (!existed && errno != ENOENT) {
    return base::Wrap(base::PathError("stat", o.ManagedPath, errno), "stat managed runtime");
  }
  if (existed) {
    auto a = sha256File(o.ManagedPath);
    auto b = sha256File(downloaded);
    // Identical content returns success at once, with no backup and no self-check; a hashing
    // failure on either side just lets the install go ahead.
    if (a && b && *a == *b) return base::Ok();
  }
  // The replacement keeps the old permission bits; a first install gets 0755.
  mode_t mode = existed ? (info.st_mode & 0777) : 0755;

  std::string backup;
  if (existed) {
    if (auto st = MakeDirs(o.BackupDir, 0700); !st) return base::Wrap(st.error(), "create backup dir");
    // Nine fractional digits keep backup names in time order.
    std::string fixed = base::FormatFixedNano(base::Now());  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
    // Dropping '-' and ':' leaves fixed-width digits, so later backups still sort after earlier
    // ones.
    std::string name;
    for (char c : fixed) {
      if (c != '-' && c != ':') name += c;
    }
    backup = o.BackupDir + "/orvik.backup." + name;
    if (auto st = copyFile(o.ManagedPath, backup); !st) return base::Wrap(st.error(), "backup managed runtime");
    if (::chmod(backup.c_str(), mode) != 0) {
      return base::Wrap(base::PathError("chmod", backup, errno), "chmod managed runtime backup");
    }
  }
  // Each failure before the swap deletes the fresh backup, so failed attempts do not pile up
  // backups.
  auto drop_backup = [&] {
    if (!backup.empty()) ::unlink(backup.c_str());
  };
  auto staged = CopyStaged(bin_dir, ".orvik-managed-", downloaded, mode, "create managed runtime temp file",
                           "close managed runtime temp file", "copy managed runtime", "chmod managed runtime");
  if (!staged) {
    drop_backup();
    return staged.error();
  }
  // On a failed swap both the staged file and the new backup are removed.
  if (auto moved = swapIntoPlace(*staged, o.ManagedPath, o.OS, o.Rename); !moved) {
    ::unlink(staged->c_str());
    drop_backup();
    return base::Wrap(moved.error(), "replace managed runtime");
  }

  // Restores through a fresh temp copy renamed over the managed path, so the backup file itself
  // stays; with no backup (a first install) the new binary is deleted. The returned error keeps
  // the cause's message and says whether rollback worked.
  auto rollback = [&](base::Error cause) -> base::Status {
    if (!backup.empty()) {
      auto copy = CopyStaged(bin_dir, ".orvik-rollback-", backup, mode, "create rollback temp file",
                             "close rollback temp file", "copy rollback binary", "chmod rollback binary");
      base::Status restored = copy ? base::Status(base::Ok()) : base::Status(copy.error());
      if (copy && ::rename(copy->c_str(), o.ManagedPath.c_str()) != 0) {
        int err = errno;
        ::unlink(copy->c_str());
        restored = base::Wrap(base::PathError("rename " + *copy, o.ManagedPath, err), "restore managed runtime");
      }
      if (!restored) return base::Errorf("{} (rollback failed: {})", cause.message(), restored.error().message());
      return base::WrapWithText(cause, cause.message() + "; restored previous managed runtime");
    }
    if (::unlink(o.ManagedPath.c_str()) != 0) {
      return base::Errorf("{} (rollback failed: {})", cause.message(),
                          base::PathError("remove", o.ManagedPath, errno).message());
    }
    return base::WrapWithText(cause, cause.message() + "; removed invalid managed runtime");
  };

  // The self-check runs the installed path, not the download.
  if (auto st = o.SelfCheck(ctx, o.ManagedPath, o.Source); !st) {
    return rollback(base::Wrap(st.error(), "managed runtime self-check failed"));
  }
  // The probe runs only when a version is expected; a mismatch after trimming spaces and one
  // leading "v" rolls back.
  if (!o.ExpectedVersion.empty()) {
    auto got = o.VersionProbe(ctx, o.ManagedPath);
    if (!got) return rollback(base::Wrap(got.error(), "read installed managed runtime version"));
    if (!sameVersion(*got, o.ExpectedVersion)) {
      return rollback(base::Errorf("managed runtime reports version {} after installing {}", base::Quote(*got),
                                   base::Quote(o.ExpectedVersion)));
    }
  }
  // Pruning happens only after an existing binary was replaced successfully, and its failure is
  // only logged.
  if (existed) {
    if (auto st = pruneManagedBackups(o.BackupDir, kKeepBackups); !st) {
      log::Warn("prune managed runtime backups failed", {{"backup_dir", o.BackupDir}, {"error", st.error().message()}});
    }
  }
  return base::Ok();
}

base::Status ApplyDownloadedManaged(const base::Context& ctx, const std::string& downloaded, ManagedApplyOptions o) {
  // Defaults are filled before any check, so the checks, the lock and the install all see the same
  // final values.
  if (o.ManagedPath.empty()) {
    auto p = ManagedRuntimePath();
    if (!p) return base::Wrap(p.error(), "resolve managed runtime path");
    o.ManagedPath = *p;
  }
  // Containment is tested here, outside the lock, and again with ownership inside it by
  // ensureManagedRuntimeWriteAllowed.
  if (auto st = ensureUnprivilegedProcess(); !st) return st;
  auto root = managedRuntimeRootDir();
  if (!root) return base::Wrap(root.error(), "resolve managed runtime root");
  if (!pathWithinRoot(*root, o.ManagedPath)) return Outside(o.ManagedPath, cleanPath(*root));
  std::string bin_dir = ParentDir(o.ManagedPath);
  // Backups and the lock file default to places beside the managed binary.
  if (o.BackupDir.empty()) o.BackupDir = bin_dir + "/backups";
  if (o.LockPath.empty()) o.LockPath = bin_dir + "/.orvik-update.lock";
  if (!o.SelfCheck) o.SelfCheck = RunSelfCheck;
  if (o.Source.empty()) o.Source = "post-update";
  if (!o.VersionProbe) o.VersionProbe = BinaryVersion;
  // OS and Rename are passed on unchanged to swapIntoPlace.
  if (o.OS.empty()) o.OS = "linux";
  return withFileLock(o.LockPath, [&]() -> base::Status {
    if (auto st = ensureManagedRuntimeWriteAllowed(o.ManagedPath); !st) return st;
    return installManagedBinary(ctx, downloaded, o);
  });
}

}  // namespace orvik::update
