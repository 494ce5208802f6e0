/*
 * Moves commands started from a system-wide executable onto a per-user managed runtime, and later
 * turns old system-wide executables into forwarding launchers. MaybeBootstrapUserInstall gathers
 * the executable, argv from /proc/self/cmdline and the environment. BootstrapUserInstall then
 * fills in defaults and, under a lock file, either execs an existing runtime that passes its
 * self-check and is not older, or first installs this executable as the runtime and then execs it.
 * The hand-over sets ORVIK_BOOTSTRAP_IN_PROGRESS=1 so the exec'd process skips the bootstrap.
 * refreshLegacySystemInstall runs only inside a managed runtime of 0.8.5 or later, and writes
 * kManagedRuntimeLauncher over each system target that shouldSkipLegacySystemRefresh does not rule
 * out.
 */
#include "src/update/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/update/update.h"

namespace orvik::update {
namespace {

// The hand-over writes this prefix followed by "1". MaybeBootstrapUserInstall returns early only
// when the variable is exactly "1", which keeps the exec'd runtime from bootstrapping again.
constexpr std::string_view kBootstrapMarker = "ORVIK_BOOTSTRAP_IN_PROGRESS=";

// Examples: "/a/b/orvik" gives "/a/b", "/orvik" gives "/", and "orvik" gives ".".
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Falls back to the cleaned path when realpath fails, for example when the path does not exist, so
// callers still get a comparable string.
std::string cleanResolvedPath(const std::string& path) {
  std::string p = cleanPath(path);
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved)) return resolved;
  return p;
}

base::Status execManaged(const BootstrapOptions& o) {
  // argv[0] always becomes the managed path, whatever name the command was started by. With Args
  // {"/usr/local/bin/orvik","start","--verbose"} the runtime receives
  // {ManagedPath,"start","--verbose"}; with no Args it receives only ManagedPath.
  std::vector<std::string> argv = o.Args;
  if (argv.empty()) {
    argv.push_back(o.ManagedPath);
  } else {
    argv[0] = o.ManagedPath;
  }
  std::vector<std::string> env = o.Env;
  // Every entry that already carries the marker, whatever its value (such as "=0"), is rewritten
  // to "=1". The marker is appended only when none was present.
  bool seen = false;
  for (auto& e : env) {
    if (base::HasPrefix(e, kBootstrapMarker)) {
      e = std::string(kBootstrapMarker) + "1";
      seen = true;
    }
  }
  if (!seen) env.push_back(std::string(kBootstrapMarker) + "1");
  // A real exec does not return on success, so this status is what the caller sees when the exec
  // fails or an injected Exec returns.
  return o.Exec(o.ManagedPath, argv, env);
}

base::Status bootstrapUserInstallLocked(const base::Context& ctx, const BootstrapOptions& o) {
  struct stat st {};
  bool exists = ::stat(o.ManagedPath.c_str(), &st) == 0;
  // Only a missing runtime (ENOENT) falls through to seeding; any other stat failure stops the
  // bootstrap.
  if (!exists && errno != ENOENT) {
    return base::Wrap(base::PathError("stat", o.ManagedPath, errno), "stat managed runtime");
  }
  if (exists) {
    if (auto ok = ensureManagedRuntimeExecAllowed(o.ManagedPath); !ok) return ok;
    // An existing runtime is reused without reinstalling only when it passes the self-check and
    // reports a version that sameOrNewerVersion accepts against CurrentVersion. A failed check, a
    // failed probe or an older version falls through to seeding over it.
    if (o.SelfCheck(ctx, o.ManagedPath, "bootstrap-existing")) {
      auto v = o.VersionProbe(ctx, o.ManagedPath);
      if (v && sameOrNewerVersion(*v, o.CurrentVersion)) return execManaged(o);
    }
  }
  ManagedApplyOptions m;
  m.ManagedPath = o.ManagedPath;
  // Backups sit next to the runtime: ".../orvik/bin/backups" for ".../orvik/bin/orvik".
  m.BackupDir = ParentDir(o.ManagedPath) + "/backups";
  m.SelfCheck = o.SelfCheck;
  m.Source = "bootstrap";
  m.VersionProbe = o.VersionProbe;
  m.OS = "linux";
  // Write permission is checked before installing. Exec permission is checked again afterwards
  // because the file at ManagedPath has just been replaced.
  if (auto ok = ensureManagedRuntimeWriteAllowed(o.ManagedPath); !ok) return base::Wrap(ok.error(), "seed managed runtime");
  if (auto ok = installManagedBinary(ctx, o.Executable, m); !ok) return base::Wrap(ok.error(), "seed managed runtime");
  if (auto ok = ensureManagedRuntimeExecAllowed(o.ManagedPath); !ok) return ok;
  return execManaged(o);
}

bool shouldSkipLegacySystemRefresh(const base::Context& ctx, const std::string& target,
                                   const std::string& managed_version, const LegacyRefreshParts& p) {
  struct stat st {};
  // Uses lstat, not stat, so a dangling symlink still counts as present. A missing path is
  // skipped, so nothing new is created there.
  if (::lstat(target.c_str(), &st) != 0) return true;
  // Checked on the resolved path, so a symlink pointing into a location isHomebrewPath accepts is
  // also left alone.
  if (isHomebrewPath(cleanResolvedPath(target))) return true;
  // A target that already holds the exact launcher text needs no refresh.
  if (isManagedRuntimeLauncher(target)) return true;
  // A package's file is the package manager's; replacing it would break the
  // package's own upgrade and removal.
  if (std::string pkg = packageOwner(cleanResolvedPath(target)); !pkg.empty()) {
    if (p.notice) p.notice(packageUpdateHint(target, pkg));
    return true;
  }
  // A target whose probed version is newer than the managed runtime is kept. If the probe fails,
  // this check does not skip the target, and it gets replaced.
  if (auto v = p.probe(ctx, target); v && !sameOrNewerVersion(managed_version, *v)) return true;
  return false;
}

}  // namespace

// The launcher refuses to start, for root, a managed runtime that root does
// not own (or that sits in a directory root does not own): anyone who can
// write there would otherwise run code as root.
const char* const kManagedRuntimeLauncher =
    "#!/bin/sh\n"
    "# Orvik launcher: forwards every call to the user's managed runtime.\n"
    "set -eu\n"
    "case \"$(uname -s)\" in\n"
    "  Darwin*) target=\"$HOME/Library/Application Support/orvik/bin/orvik\" ;;\n"
    "  Linux*) target=\"${XDG_DATA_HOME:-$HOME/.local/share}/orvik/bin/orvik\" ;;\n"
    "  *) target=\"$HOME/.local/share/orvik/bin/orvik\" ;;\n"
    "esac\n"
    "if [ ! -f \"$target\" ] || [ ! -x \"$target\" ]; then\n"
    "  echo \"Orvik managed runtime not found at: $target\" >&2\n"
    "  echo \"Run the Orvik installer again.\" >&2\n"
    "  exit 127\n"
    "fi\n"
    "if [ \"$(id -u)\" = 0 ]; then\n"
    "  for path in \"$target\" \"${target%/*}\"; do\n"
    "    if [ -z \"$(find \"$path\" -prune -user 0)\" ]; then\n"
    "      echo \"Refusing to run $target as root: $path is not owned by root.\" >&2\n"
    "      exit 126\n"
    "    fi\n"
    "  done\n"
    "fi\n"
    "exec \"$target\" \"$@\"\n";

// Compares byte for byte with the launcher text; an unreadable or differing file counts as not the
// launcher.
bool isManagedRuntimeLauncher(const std::string& path) {
  auto text = base::ReadFile(path);
  return text && *text == kManagedRuntimeLauncher;
}

base::Status applyManagedRuntimeLauncher(const std::string& target) {
  const char* t = std::getenv("TMPDIR");
  // mkstemp replaces the six trailing X's. An unset or empty TMPDIR means /tmp.
  std::string tmp = std::string(t && *t ? t : "/tmp") + "/orvik-managed-launcher-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Wrap(base::PathError("open", tmp, errno), "create launcher");
  // Unlinks the temporary file on every return below, including after ApplyDownloaded, so no
  // launcher copies are left in the temporary directory.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  std::string_view text = kManagedRuntimeLauncher;
  // Loops until the whole text is written, advancing past partial writes and retrying writes
  // interrupted by a signal.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Wrap(base::PathError("write", tmp, err), "write launcher");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Wrap(base::PathError("close", tmp, errno), "close launcher");
  // mkstemp creates the file with mode 0600. The launcher must be executable by every user, hence
  // 0755, which the target ends up with.
  if (::chmod(tmp.c_str(), 0755) != 0) return base::Wrap(base::PathError("chmod", tmp, errno), "chmod launcher");
  return ApplyDownloaded(tmp, target);
}

base::Status BootstrapUserInstall(const base::Context& ctx, BootstrapOptions o) {
  // Classify defaults to ClassifyExecutablePath. The executable path is cleaned before it is
  // classified.
  ClassifyFunc classify = o.Classify ? o.Classify : ClassifyFunc([](std::string_view p) { return ClassifyExecutablePath(p); });
  o.Executable = cleanPath(o.Executable);
  // Anything not classified as kClassSystem is left alone and reported as success.
  if (classify(o.Executable) != kClassSystem) return base::Ok();
  if (auto st = ensureUnprivilegedProcess(); !st) return st;
  if (o.ManagedPath.empty()) {
    auto p = ManagedRuntimePath();
    if (!p) return base::Wrap(p.error(), "resolve managed runtime path");
    o.ManagedPath = *p;
  }
  // The lock lives beside the runtime, e.g. ".../orvik/bin/.orvik-bootstrap.lock", shared by every
  // bootstrap of the same runtime.
  if (o.LockPath.empty()) o.LockPath = ParentDir(o.ManagedPath) + "/.orvik-bootstrap.lock";
  if (!o.SelfCheck) o.SelfCheck = RunSelfCheck;
  if (!o.VersionProbe) o.VersionProbe = BinaryVersion;
  if (!o.Exec) o.Exec = defaultExecProcess;
  // Everything from the stat to the hand-over runs inside withFileLock on LockPath.
  return withFileLock(o.LockPath, [&] { return bootstrapUserInstallLocked(ctx, o); });
}

base::Status MaybeBootstrapUserInstall(const base::Context& ctx, const config::Config* cfg,
                                       const std::string& version) {
  if (!ManagedRuntimeMigrationEnabled(cfg)) return base::Ok();
  // Set by execManaged in the handed-over process; any other value does not stop the bootstrap.
  if (const char* v = std::getenv("ORVIK_BOOTSTRAP_IN_PROGRESS"); v && std::string_view(v) == "1") return base::Ok();
  auto exe = resolvedCurrentExecutable();
  if (!exe) return base::Wrap(exe.error(), "locate executable");
  auto managed = ManagedRuntimePath();
  if (!managed) return base::Wrap(managed.error(), "resolve managed runtime path");
  BootstrapOptions o;
  o.Executable = *exe;
  o.ManagedPath = *managed;
  o.CurrentVersion = version;
  // /proc/self/cmdline holds NUL-terminated arguments, so "orvik\0start\0" splits into
  // {"orvik","start",""} and the trailing empty piece is dropped. When the file is unreadable,
  // Args stays empty and execManaged passes only the runtime path.
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (cmdline) {
    for (auto& a : base::Split(*cmdline, std::string_view("\0", 1))) o.Args.push_back(std::string(a));
    if (!o.Args.empty() && o.Args.back().empty()) o.Args.pop_back();
  }
  o.Env = base::Environ();
  return BootstrapUserInstall(ctx, std::move(o));
}

base::Status refreshLegacySystemInstall(const base::Context& ctx, const config::Config* cfg, LegacyRefreshParts p) {
  if (!ManagedRuntimeMigrationEnabled(cfg)) return base::Ok();
  // A privileged process gets an error here before any system path is touched.
  if (auto st = ensureUnprivilegedProcess(); !st) return st;
  if (!p.executable) p.executable = currentExecutable;
  auto exe = p.executable();
  if (!exe) return base::Wrap(exe.error(), "locate executable");
  if (p.managed_path.empty()) {
    auto m = ManagedRuntimePath();
    if (!m) return base::Wrap(m.error(), "resolve managed runtime path");
    p.managed_path = *m;
  }
  // Only a process that is itself the managed runtime refreshes. Both paths are resolved, so a
  // symlink to the runtime counts.
  if (cleanResolvedPath(*exe) != cleanResolvedPath(p.managed_path)) return base::Ok();
  if (auto st = ensureManagedRuntimeExecAllowed(p.managed_path); !st) return st;
  if (!p.probe) p.probe = BinaryVersion;
  auto version = p.probe(ctx, p.managed_path);
  if (!version) return base::Wrap(version.error(), "version managed runtime");
  // The runtime's own version must parse as semver and be at least 0.8.5. Version 0.8.4, or an
  // unparsable version, leaves every target untouched.
  if (!parseSemver(base::TrimSpace(*version)).valid || !sameOrNewerVersion(*version, "0.8.5")) return base::Ok();
  if (p.targets.empty()) p.targets = {"/usr/local/bin/orvik", "/usr/bin/orvik"};
  if (!p.apply) p.apply = applyManagedRuntimeLauncher;
  // Targets are handled in order, and the first apply failure stops the loop; targets replaced
  // before it stay replaced.
  for (const auto& target : p.targets) {
    if (shouldSkipLegacySystemRefresh(ctx, target, *version, p)) continue;
    if (auto st = p.apply(target); !st) return base::Wrapf(st.error(), "refresh legacy system install {}", target);
  }
  return base::Ok();
}

base::Status MaybeRefreshLegacySystemInstall(const base::Context& ctx, const config::Config* cfg,
                                             std::function<void(const std::string&)> notice) {
  LegacyRefreshParts p;
  p.notice = std::move(notice);
  // Without a caller's notice, package hints go to the info log.
  if (!p.notice) p.notice = [](const std::string& text) { log::Info(text); };
  return refreshLegacySystemInstall(ctx, cfg, std::move(p));
}

}  // namespace orvik::update
