/*
 * Finds and stops the current user's processes whose resolved executable is in a trusted set.
 * linuxProcessCandidates scans a /proc-style directory and reads each numeric entry's owner and
 * exe link through linuxProcessIdentity. filterOrvikProcessCandidates then keeps same-user PIDs
 * other than the caller's whose normalised executable is in the normalised trusted set.
 * Termination opens a pidfd first and re-checks identity through the same probe. It then sends
 * SIGTERM, polls the pidfd until the grace period ends, re-checks identity again and only then
 * sends SIGKILL.
 */
#include "src/modes/cli/commands/uninstall_sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "src/update/managed.h"

namespace orvik::cli::commands {

// linuxProcessIdentity returns this when stat or readlink fails with ENOENT or ESRCH.
// revalidateOrvikProcess treats it as success, because an ended process needs no signal.
const base::Error errProcessNoLongerExists = base::Sentinel("process no longer exists");

namespace {

namespace fs = std::filesystem;

// pidHandle owns a pidfd: every signal to the process goes through it, so
// the signals reach the process that was checked or nothing at all.
class pidHandle {
 public:
  explicit pidHandle(int fd) : fd_(fd) {}
  // fd_ is either -1 or a descriptor that only this handle closes. Copying is deleted so it cannot
  // be closed twice.
  ~pidHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  pidHandle(const pidHandle&) = delete;
  pidHandle& operator=(const pidHandle&) = delete;
  int fd() const { return fd_; }
  // signal returns 0 or the errno.
  int signal(int sig) const {
    // Sends through the pidfd with no siginfo and no flags. errno is read straight after the call.
    if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) return 0;
    return errno;
  }
  // exited reports whether the process has ended (a zombie counts).
  bool exited(int timeout_ms) const {
    // A pidfd becomes readable when its process ends, so POLLIN alone means exit. A timeout of 0
    // makes this a non-blocking check.
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

 private:
  int fd_;
};

// ENOENT comes from a /proc entry that has vanished, and ESRCH from a process that ended between
// steps. Both mean the process is gone.
bool IsGone(int err) { return err == ENOENT || err == ESRCH; }

}  // namespace

std::string normalizeExecutablePath(const std::string& path) {
  std::string p = path;
  // " (deleted)" is 10 characters. The kernel appends it to an exe link once the binary is removed
  // or replaced, so stripping it lets a replaced binary still match its trusted path.
  if (base::HasSuffix(p, " (deleted)")) p.resize(p.size() - 10);
  p = std::string(base::TrimSpace(p));
  if (p.empty()) return "";
  std::error_code ec;
  // Each step falls back to the previous form on error. A path that no longer exists is therefore
  // still cleaned lexically instead of being dropped.
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) resolved = abs;
  return resolved.lexically_normal().string();
}

std::vector<std::string> normalizeExecutablePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::string n = normalizeExecutablePath(p);
    // Empty results are dropped, and only the first occurrence of each normalised path is kept, in
    // input order.
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  return out;
}

base::Result<std::vector<std::string>> trustedOrvikExecutablePaths() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without the running executable there is no trusted set, so the lookup fails as a whole.
  if (ec) return base::Wrap(base::New(ec.message()), "locate current executable");
  std::vector<std::string> paths{self.string()};
  if (auto managed = update::ManagedRuntimePath()) paths.push_back(*managed);
  for (const char* launcher : {"/usr/local/bin/orvik", "/usr/bin/orvik"}) {
    struct stat st {};
    // A launcher counts if stat succeeds, which follows links. Normalisation then resolves it to
    // its target.
    if (::stat(launcher, &st) == 0) paths.push_back(launcher);
  }
  return normalizeExecutablePaths(paths);
}

std::vector<int> filterOrvikProcessCandidates(const std::vector<orvikProcessCandidate>& candidates,
                                              const std::vector<std::string>& trusted, int current_pid) {
  // The trusted list is normalised again here, so callers may pass raw paths.
  std::vector<std::string> norm = normalizeExecutablePaths(trusted);
  std::set<std::string> set(norm.begin(), norm.end());
  std::vector<int> out;
  for (const auto& c : candidates) {
    // Cheap exclusions come before any path work: another owner, a non-positive PID, or the
    // running process.
    if (!c.SameUser || c.PID <= 0 || c.PID == current_pid) continue;
    if (set.count(normalizeExecutablePath(c.Executable))) out.push_back(c.PID);
  }
  return out;
}

base::Result<orvikProcessCandidate> linuxProcessIdentity(const std::string& proc_dir, int pid, uid_t uid) {
  std::string dir = proc_dir + "/" + std::to_string(pid);
  struct stat st {};
  // The owner of the /proc/<pid> directory stands for the owner of the process.
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (IsGone(err)) return errProcessNoLongerExists;
    return base::Wrap(base::PathError("stat", dir, err), "inspect process owner");
  }
  std::string exe = dir + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(exe.c_str(), target.data(), target.size());
  if (n < 0) {
    int err = errno;
    if (IsGone(err)) return errProcessNoLongerExists;
    return base::Wrap(base::PathError("readlink", exe, err), "read process executable");
  }
  // readlink writes no terminator, so the buffer is cut to the n bytes it reports.
  target.resize(static_cast<size_t>(n));
  return orvikProcessCandidate{pid, target, st.st_uid == uid};
}

base::Result<std::vector<orvikProcessCandidate>> linuxProcessCandidates(const std::string& proc_dir, uid_t uid) {
  std::error_code ec;
  fs::directory_iterator it(proc_dir, ec);
  if (ec) return base::Wrap(base::New(ec.message()), "read process table");
  std::vector<orvikProcessCandidate> out;
  // An iteration error stops the scan and returns what was collected so far rather than failing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    int pid = 0;
    auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are wholly a positive decimal number are processes. Entries such as "self"
    // or "12abc" are skipped.
    if (perr != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    auto id = linuxProcessIdentity(proc_dir, pid, uid);
    // Processes that ended, or whose identity cannot be read, are left out without an error.
    if (id) out.push_back(*id);
  }
  return out;
}

base::Result<std::vector<int>> findOrvikProcessIDs(const base::Context&, const std::vector<std::string>& trusted,
                                                   int current_pid) {
  auto candidates = linuxProcessCandidates("/proc", ::getuid());
  if (!candidates) return candidates.error();
  return filterOrvikProcessCandidates(*candidates, trusted, current_pid);
}

base::Status revalidateOrvikProcess(int pid, const std::vector<std::string>& trusted, int current_pid,
                                    const processIdentityProbe& probe) {
  auto id = probe();
  if (!id) {
    if (base::Is(id.error(), errProcessNoLongerExists)) return base::Ok();
    return base::Wrapf(id.error(), "revalidate process {}", pid);
  }
  orvikProcessCandidate c{pid, id->Executable, id->SameUser};
  // The fresh identity goes through the same filter as the scan. A change of owner or executable,
  // or the PID now being our own, gives a refusal.
  if (filterOrvikProcessCandidates({c}, trusted, current_pid).size() != 1) {
    return base::Errorf("refusing to terminate process {} because its owner or executable changed", pid);
  }
  return base::Ok();
}

base::Status terminateOrvikProcessIn(const std::string& proc_dir, uid_t uid, int pid,
                                     const std::vector<std::string>& trusted, int current_pid,
                                     std::chrono::milliseconds grace) {
  // The running process and non-positive ids are rejected before any system call.
  if (pid <= 0 || pid == current_pid) return base::Errorf("refusing to terminate protected process {}", pid);
  const processIdentityProbe probe = [&] { return linuxProcessIdentity(proc_dir, pid, uid); };

  // The handle is taken before the identity check: whatever the check
  // approves is then the process the handle holds, or one that has ended.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    int err = errno;
    // ESRCH here means the process ended before it could be held, which counts as done.
    if (err == ESRCH) return base::Ok();
    return base::Wrapf(base::New(base::ErrnoText(err)), "find process {}", pid);
  }
  pidHandle handle(fd);

  // This check runs after the pidfd exists. If the PID was reused before the open, the check sees
  // the new process and refuses; after the open, the pidfd keeps referring to the process that was
  // checked.
  if (auto st = revalidateOrvikProcess(pid, trusted, current_pid, probe); !st) return st;
  // A process that has already exited, including a zombie, gets no signal.
  if (handle.exited(0)) return base::Ok();

  if (int err = handle.signal(SIGTERM); err != 0) {
    if (err == ESRCH) return base::Ok();
    return base::Wrapf(base::New(base::ErrnoText(err)), "terminate process {}", pid);
  }
  // Waits in slices of at most 50 ms and returns as soon as the pidfd reports exit. For example, a
  // grace of 120 ms polls for about 50, 50 and then 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (handle.exited(static_cast<int>(std::min<long long>(left.count(), 50)))) return base::Ok();
  }
  // One last non-blocking check, so a process that ended right at the deadline is not re-checked
  // and killed.
  if (handle.exited(0)) return base::Ok();
  // Identity is checked again right before SIGKILL. If the check fails, no kill is sent.
  if (auto st = revalidateOrvikProcess(pid, trusted, current_pid, probe); !st) {
    return base::Wrapf(st.error(), "revalidate process {} before force termination", pid);
  }
  // ESRCH means the process ended between the check and the kill, which is not an error.
  if (int err = handle.signal(SIGKILL); err != 0 && err != ESRCH) {
    return base::Wrapf(base::New(base::ErrnoText(err)), "force terminate process {}", pid);
  }
  return base::Ok();
}

base::Status terminateOrvikProcess(const base::Context&, int pid, const std::vector<std::string>& trusted,
                                   int current_pid, std::chrono::milliseconds grace) {
  // Uses the real process table and the caller's uid.
  return terminateOrvikProcessIn("/proc", ::getuid(), pid, trusted, current_pid, grace);
}

}  // namespace orvik::cli::commands
