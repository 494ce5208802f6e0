/*
 * Replaces an installed executable without leaving it half-written. replaceBinary compares SHA-256
 * sums and returns early on a match. Otherwise it stages a copy beside the target with mkstemp,
 * copies and fsyncs it, applies the target's mode, renames it over the target through the
 * replaceRename hook, and then flushes the directory. Permission failures go to Elevate, which
 * runs sudo or pkexec install only after askElevation agrees. The askElevation, currentExecutable,
 * packageOwner and replaceRename globals are std::function hooks that callers or tests can swap.
 * swapIntoPlace and defaultExecProcess cover the final rename and the exec into a new binary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "src/update/update.h"

namespace orvik::update {
namespace {

base::Status OrdinaryRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename " + from, to, errno);
  return base::Ok();
}

// CopyInto streams src into the open descriptor and flushes it to disk.
base::Status CopyInto(const std::string& src, int out, const std::string& dst) {
  // Reads and writes are retried on EINTR, and partial writes loop on off. out stays open for the
  // caller to close. The fsync makes the full contents durable before any rename publishes them.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", src, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      return base::PathError("read", src, err);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(in);
        return base::PathError("write", dst, err);
      }
      off += w;
    }
  }
  ::close(in);
  if (::fsync(out) != 0) return base::PathError("sync", dst, errno);
  return base::Ok();
}

// Examples: "orvik" gives ".", "/orvik" gives "/", "/usr/bin/orvik" gives "/usr/bin". Staging in
// this directory keeps the later rename on one filesystem, since rename cannot cross filesystems.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // A directory that cannot be flushed still holds the renamed entry; the
  // flush only makes it survive a power loss.
  (void)::fsync(fd);
  ::close(fd);
}

base::Error Denied(const std::string& target) {
  return base::Errorf("permission denied: run 'sudo orvik update' to update {}", target);
}

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

base::Result<std::string> ProcSelfExe() {
  char self[PATH_MAX];
  // readlink does not NUL-terminate its output, hence one byte is reserved and the terminator is
  // written by hand.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return base::PathError("readlink", "/proc/self/exe", errno);
  self[n] = 0;
  return std::string(self);
}

// Returns "" when dpkg-query is absent, fails or prints an unexpected line. For "orvik:amd64,
// orvik-doc: /usr/bin/orvik", the comma cut leaves "orvik:amd64" and the architecture cut leaves
// "orvik".
std::string DpkgOwner(const std::string& path) {
  constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
  if (!Executable(kDpkgQuery)) return "";
  base::ProcessOptions opts;
  // "--" keeps a path that starts with '-' from being read as an option.
  opts.argv = {kDpkgQuery, "-S", "--", path};
  auto r = base::Run(base::Context::Background(), opts, std::chrono::seconds(10));
  if (!r || !r->status.Success()) return "";
  // "package[:arch][, other]: /path"
  std::string_view line = base::TrimSpace(r->stdout_data);
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return "";
  std::string_view pkg = line.substr(0, colon);
  if (size_t comma = pkg.find(','); comma != std::string_view::npos) pkg = pkg.substr(0, comma);
  if (size_t arch = pkg.find(':'); arch != std::string_view::npos) pkg = pkg.substr(0, arch);
  return std::string(base::TrimSpace(pkg));
}

}  // namespace

// Empty by default, which makes Elevate refuse without prompting.
std::function<bool(const std::string& target)> askElevation;
std::function<base::Result<std::string>()> currentExecutable = ProcSelfExe;
std::function<std::string(const std::string& path)> packageOwner = DpkgOwner;

base::Result<std::string> resolvedCurrentExecutable() {
  auto exe = currentExecutable();
  if (!exe) return exe.error();
  char resolved[PATH_MAX];
  // realpath resolves symlinks. If it fails, the unresolved path is returned rather than an error.
  if (::realpath(exe->c_str(), resolved)) return std::string(resolved);
  return *exe;
}

std::string packageUpdateHint(const std::string& path, const std::string& package) {
  return path + " belongs to the package " + package + "; update it with your package manager (sudo apt-get install --only-upgrade " + package + ")";
}

base::Status replaceBinaryElevated(const std::string& target, const std::string& new_binary, mode_t mode) {
  constexpr const char* kSudo = "/usr/bin/sudo";
  constexpr const char* kPkexec = "/usr/bin/pkexec";
  constexpr const char* kInstall = "/usr/bin/install";
  // Only the permission bits go to install -m. For example, mode 04755 becomes "755", dropping
  // setuid.
  std::string mode_text = fmt::format("{:o}", mode & 0777);
  // sudo is tried only when stdin is a terminal, so it can prompt. Otherwise pkexec runs with a
  // five-minute limit; with neither, the result is the plain denial.
  if (Executable(kSudo) && ::isatty(STDIN_FILENO)) {
    std::fputs("Permission denied. Attempting with elevated privileges...\n", stderr);
    base::ProcessOptions opts;
    opts.argv = {kSudo, "--", kInstall, "-m", mode_text, "--", new_binary, target};
    opts.stdin_mode = base::Stdio::kInherit;
    opts.stderr_mode = base::Stdio::kInherit;
    // sudo must reach the terminal to ask for the password.
    opts.new_process_group = false;
    auto r = base::Run(base::Context::Background(), opts, std::chrono::nanoseconds(0));
    if (!r) return base::Wrap(r.error(), "sudo install failed");
    if (!r->status.Success()) return base::Errorf("sudo install failed: {}", r->status.String());
    return base::Ok();
  }
  if (Executable(kPkexec)) {
    base::ProcessOptions opts;
    opts.argv = {kPkexec, kInstall, "-m", mode_text, "--", new_binary, target};
    opts.stderr_mode = base::Stdio::kInherit;
    auto r = base::Run(base::Context::Background(), opts, std::chrono::minutes(5));
    if (!r) return base::Wrap(r.error(), "privilege escalation failed");
    if (!r->status.Success()) return base::Errorf("privilege escalation failed: {}", r->status.String());
    return base::Ok();
  }
  return Denied(target);
}

// replaceRename is the rename replaceBinary uses; tests make it fail.
RenameFunc replaceRename = OrdinaryRename;

bool isPermissionError(const base::Error& err) { return base::Is(err, base::kErrPermission); }

base::Status copyFile(const std::string& src, const std::string& dst) {
  // A new file is created with 0755, subject to the umask. A close error is reported only if the
  // copy succeeded, so the first failure is the one returned.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) return base::PathError("open", dst, errno);
  auto st = CopyInto(src, out, dst);
  if (::close(out) != 0 && st) return base::PathError("close", dst, errno);
  return st;
}

namespace {

// Elevate asks before anything runs with administrator rights; without an
// asker (every non-interactive caller) the answer is the plain refusal.
base::Status Elevate(const std::string& target, const std::string& new_binary, mode_t mode) {
  if (!askElevation || !askElevation(target)) return Denied(target);
  return replaceBinaryElevated(target, new_binary, mode);
}

}  // namespace

base::Status replaceBinary(const std::string& target, const std::string& new_binary) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    return base::Wrap(base::PathError("stat", target, errno), "stat current binary");
  }
  // Masking with 07777 keeps setuid, setgid and sticky bits for the staged copy.
  mode_t mode = info.st_mode & 07777;
  auto old_sum = sha256File(target);
  auto new_sum = sha256File(new_binary);
  // An unreadable target only means the sums cannot match, so replacement continues. An unreadable
  // new binary stops here.
  if (old_sum && new_sum && *old_sum == *new_sum) return base::Ok();
  if (!new_sum) return base::Wrap(new_sum.error(), "replace binary");

  // The old executable stays in place until the complete, flushed copy is
  // renamed over it, so a failure or a kill at any step leaves it working.
  std::string dir = DirOf(target);
  std::string staged = dir + "/.orvik-update-XXXXXX";
  int fd = ::mkstemp(staged.data());
  if (fd < 0) {
    int err = errno;
    // These errno values mean the directory cannot take the staged file, which is the case where
    // elevation is offered.
    if (err == EACCES || err == EPERM || err == EROFS) return Elevate(target, new_binary, mode);
    return base::Wrap(base::PathError("open", staged, err), "replace binary");
  }
  auto st = CopyInto(new_binary, fd, staged);
  // mkstemp creates the file 0600, so the target's mode is set before the rename makes the copy
  // visible.
  if (st && ::fchmod(fd, mode) != 0) st = base::PathError("chmod", staged, errno);
  if (::close(fd) != 0 && st) st = base::PathError("close", staged, errno);
  if (st) st = replaceRename(staged, target);
  if (!st) {
    ::unlink(staged.c_str());
    if (isPermissionError(st.error())) return Elevate(target, new_binary, mode);
    return base::Wrap(st.error(), "replace binary");
  }
  SyncDir(dir);
  return base::Ok();
}

base::Result<std::optional<std::string>> swapIntoPlace(const std::string& staged, const std::string& target,
                                                       std::string_view /*os*/, RenameFunc rename) {
  // A null rename falls back to replaceRename. The os argument is unused, and success returns an
  // empty optional.
  if (!rename) rename = replaceRename;
  if (auto st = rename(staged, target); !st) return st.error();
  return std::optional<std::string>();
}

// execve returns only on failure, so reaching the return always means an error. The pointer arrays
// point into argv and env, which outlive the call.
base::Error defaultExecProcess(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  ::execve(path.c_str(), a.data(), e.data());
  return base::PathError("exec", path, errno);
}

}  // namespace orvik::update
