#include "lib/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

extern char** environ;

namespace orvik::base {

const Error kErrExecutableNotFound = Sentinel("executable file not found in $PATH");
const Error kErrExecDot = Sentinel("cannot run executable found relative to current directory");
const Error kErrProcessDone = Sentinel("process already finished");

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long Run lets a child that ignored the time limit's SIGTERM live
// before SIGKILL.
constexpr auto kRunGrace = 1s;
// How long Run keeps reading after the child exited, for output still in
// flight from a process that left the group but holds the pipes.
constexpr auto kDrainAfterExit = 1s;

Error SysError(std::string_view op, std::string_view what, int err) {
  return Errorf("{} {}: {}", op, what, ErrnoText(err));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// MakePipe returns a close-on-exec pipe whose ends are both above 2, so that
// placing them onto the child's 0, 1 and 2 never overwrites another one.
Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return SysError("pipe", "", errno);
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int other : fds) {
        if (other >= 0) ::close(other);
      }
      return SysError("pipe", "", err);
    }
  }
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return Ok();
}

Status SetNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl", "O_NONBLOCK", errno);
  return Ok();
}

std::string_view EnvKey(std::string_view kv) { return kv.substr(0, kv.find('=')); }

// DedupEnv keeps the last entry for each key, so the child's getenv sees the
// same value as a reader of the list who lets later entries win.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ChildSetup is what a forked child does before exec; everything in it is
// prepared before the fork, because only async-signal-safe calls may run
// between fork and exec in a threaded process.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: keep ours
  Stdio modes[3];
  int pipe_ends[3];  // the child's pipe ends, for kPipe
  bool new_group;
  pid_t parent;
  int report_fd;  // close-on-exec: a failure's errno is written here
};

[[noreturn]] void ChildFail(int report_fd) {
  int err = errno;
  ssize_t n = ::write(report_fd, &err, sizeof err);
  (void)n;  // nothing more can be done from here
  ::_exit(127);
}

void CloseFrom(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
  int top = last < 65536 ? last : 65535;
  for (int fd = first; fd <= top; ++fd) ::close(fd);
}

[[noreturn]] void RunChild(const ChildSetup& c) {
  // Die with the parent; if it already died, the signal would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) ChildFail(c.report_fd);
  if (::getppid() != c.parent) ::_exit(127);
  if (c.new_group && ::setpgid(0, 0) < 0) ChildFail(c.report_fd);
  for (int i = 0; i < 3; ++i) {
    if (c.modes[i] == Stdio::kPipe) {
      if (::dup2(c.pipe_ends[i], i) < 0) ChildFail(c.report_fd);
    } else if (c.modes[i] == Stdio::kNull) {
      int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) ChildFail(c.report_fd);
      if (fd != i) {
        if (::dup2(fd, i) < 0) ChildFail(c.report_fd);
        ::close(fd);
      }
    }
  }
  CloseFrom(3, c.report_fd - 1);
  CloseFrom(c.report_fd + 1, INT32_MAX);
  if (c.dir != nullptr && ::chdir(c.dir) < 0) ChildFail(c.report_fd);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  ChildFail(c.report_fd);
}

// Spawner forks children that must die with this process. The kernel sends
// the parent-death signal when the forking thread ends, so all such forks
// run on this one thread, which lives until the process exits and keeps
// every signal blocked (so no handler of ours runs in a child before exec).
class Spawner {
 public:
  Spawner() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { Loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Run runs job on the spawner thread and waits for it.
  void Run(const std::function<void()>& job) {
    auto done = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> lock(mu_);
    jobs_.push_back([job, done, this] {
      job();
      std::lock_guard<std::mutex> l(mu_);
      *done = true;
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return *done; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

Spawner& TheSpawner() {
  static Spawner spawner;
  return spawner;
}

// Forked is a started child's pid, or the errno of the step that failed.
struct Forked {
  pid_t pid = -1;
  int err = 0;
};

// ForkDyingWithParent starts the child described by c on the spawner thread.
Result<Forked> ForkDyingWithParent(ChildSetup c) {
  UniqueFd report_r, report_w;
  if (auto st = MakePipe(report_r, report_w); !st) return st.error();
  c.report_fd = report_w.get();
  c.parent = ::getpid();
  pid_t pid = -1;
  int fork_err = 0;
  TheSpawner().Run([&] {
    pid = ::fork();
    if (pid == 0) RunChild(c);
    if (pid < 0) fork_err = errno;
  });
  if (pid < 0) return Forked{.err = fork_err};
  report_w.Reset();
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return Forked{.pid = pid};  // exec closed the report pipe: the program runs
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Forked{.err = child_err};
}

// CheckExecutable reports why path is not a program this process may run.
Status CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return SysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return New(ErrnoText(EISDIR));
  if ((st.st_mode & 0111) == 0) return New(ErrnoText(EACCES));
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) < 0) return New(ErrnoText(errno));
  return Ok();
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
  }
  return s;
}

// SigpipeGuard blocks SIGPIPE in this thread while it lives, and discards a
// SIGPIPE that a write made pending meanwhile, so writing to a child that
// closed its input yields EPIPE instead of killing this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* name = strsignal(signal);
    std::string text = name ? name : fmt::format("signal {}", signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

// The child is never reaped before its group has been sent its last signal:
// while the leader is an unreaped zombie its pid (and so the group id)
// cannot be reused, so a group signal cannot reach a stranger.
struct Process::State {
  pid_t pid = -1;
  bool group = false;
  // A pidfd lets waiters block, with a time-out, on this very child without
  // reaping it; -1 on kernels without one, where waiters poll waitid.
  int pidfd = -1;
  UniqueFd in, out, err;

  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  std::optional<ExitStatus> Known() {
    std::lock_guard<std::mutex> lock(mu);
    return status;
  }

  // WaitExit waits up to timeout (forever when negative) for the child to
  // exit, without reaping it. True once it has exited (or was reaped).
  Result<bool> WaitExit(std::chrono::nanoseconds timeout) {
    const bool forever = timeout < 0ns;
    const auto deadline = Clock::now() + (forever ? 0ns : timeout);
    auto remaining_ms = [&]() -> int {
      if (forever) return -1;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    if (pidfd >= 0) {
      for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, remaining_ms());
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return SysError("poll", "pidfd", errno);
      }
    }
    for (;;) {
      siginfo_t si{};
      int flags = WEXITED | WNOWAIT | (forever ? 0 : WNOHANG);
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, flags) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD && Known()) return true;  // reaped by another thread
        return SysError("wait", std::to_string(pid), errno);
      }
      if (si.si_pid != 0) return true;
      if (remaining_ms() == 0) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Reap ends the rest of the group and collects the exited child's status.
  // Only called once the child has exited, so waitpid does not block.
  Result<ExitStatus> Reap() {
    std::lock_guard<std::mutex> lock(mu);
    if (status) return *status;
    if (group) ::kill(-pid, SIGKILL);
    int ws = 0;
    for (;;) {
      if (::waitpid(pid, &ws, 0) >= 0) break;
      if (errno != EINTR) return SysError("wait", std::to_string(pid), errno);
    }
    status = FromWaitStatus(ws);
    return *status;
  }

  Status Signal(int sig) {
    std::lock_guard<std::mutex> lock(mu);
    if (status) return kErrProcessDone;
    if (::kill(group ? -pid : pid, sig) < 0) return SysError("kill", std::to_string(pid), errno);
    return Ok();
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Destroy();
    s_ = std::move(other.s_);
  }
  return *this;
}
Process::~Process() { Destroy(); }

void Process::Destroy() {
  if (!s_) return;
  if (!s_->Known()) {
    // Errors here mean the child is already gone or cannot be waited for;
    // there is nothing better a destructor can do.
    IgnoreError(s_->Signal(SIGKILL));
    IgnoreError(Wait());
  }
  s_.reset();
}

pid_t Process::pid() const { return s_ ? s_->pid : -1; }
int Process::stdin_fd() const { return s_ ? s_->in.get() : -1; }
int Process::stdout_fd() const { return s_ ? s_->out.get() : -1; }
int Process::stderr_fd() const { return s_ ? s_->err.get() : -1; }
void Process::CloseStdin() {
  if (s_) s_->in.Reset();
}

Result<Process> Process::Start(const ProcessOptions& opts) {
  if (opts.argv.empty()) return New("exec: no command");
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return found.error();
    path = *found;
  }
  // posix_spawn reports a failed chdir and a failed exec with the same
  // errno; checking first names the right culprit.
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) < 0) return SysError("chdir", opts.dir, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("chdir", opts.dir, ENOTDIR);
  }

  auto s = std::make_unique<State>();
  UniqueFd child_ends[3];
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::kPipe) continue;
    UniqueFd r, w;
    if (auto st = MakePipe(r, w); !st) return st.error();
    if (i == 0) {
      child_ends[i] = std::move(r);
      s->in = std::move(w);
    } else {
      child_ends[i] = std::move(w);
      (i == 1 ? s->out : s->err) = std::move(r);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    switch (modes[i]) {
      case Stdio::kPipe:
        rc = posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i);
        break;
      case Stdio::kNull:
        rc = posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kInherit:
        break;
    }
  }
  // Descriptors another thread opened without O_CLOEXEC must not leak into
  // the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (rc == 0 && !opts.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) return SysError("posix_spawn", "setup", rc);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    env_storage = DedupEnv(*opts.env);
    for (auto& kv : env_storage) envp.push_back(kv.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (opts.die_with_parent) {
    ChildSetup c{.path = path.c_str(),
                 .argv = argv.data(),
                 .envp = env,
                 .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
                 .modes = {modes[0], modes[1], modes[2]},
                 .pipe_ends = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()},
                 .new_group = opts.new_process_group,
                 .parent = 0,
                 .report_fd = -1};
    auto forked = ForkDyingWithParent(c);
    if (!forked) return forked.error();
    if (forked->pid < 0) return Errorf("fork/exec {}: {}", path, ErrnoText(forked->err));
    pid = forked->pid;
  } else {
    rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), env);
    if (rc != 0) return Errorf("fork/exec {}: {}", path, ErrnoText(rc));
  }
  s->pid = pid;
  s->group = opts.new_process_group;
  s->pidfd = PidfdOpen(pid);
  return Process(std::move(s));
}

Result<ExitStatus> Process::Wait() {
  if (!s_) return New("wait: no process");
  if (auto known = s_->Known()) return *known;
  auto exited = s_->WaitExit(-1ns);
  if (!exited) return exited.error();
  return s_->Reap();
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  if (!s_) return New("wait: no process");
  if (auto known = s_->Known()) return std::optional<ExitStatus>(*known);
  auto exited = s_->WaitExit(0ns);
  if (!exited) return exited.error();
  if (!*exited) return std::optional<ExitStatus>();
  auto st = s_->Reap();
  if (!st) return st.error();
  return std::optional<ExitStatus>(*st);
}

Status Process::Signal(int sig) {
  if (!s_) return kErrProcessDone;
  return s_->Signal(sig);
}

Result<ExitStatus> Process::Terminate(std::chrono::nanoseconds grace) {
  if (!s_) return New("wait: no process");
  if (auto known = s_->Known()) return *known;
  if (auto st = s_->Signal(SIGTERM); !st && !Is(st.error(), kErrProcessDone)) return st.error();
  // A stopped member would hold SIGTERM until continued.
  IgnoreError(s_->Signal(SIGCONT));
  auto exited = s_->WaitExit(std::max(grace, 0ns));
  if (!exited) return exited.error();
  if (!*exited) {
    if (auto st = s_->Signal(SIGKILL); !st && !Is(st.error(), kErrProcessDone)) return st.error();
  }
  return Wait();
}

Result<RunResult> Run(const Context& ctx, const ProcessOptions& opts, std::chrono::nanoseconds limit,
                      std::string stdin_data) {
  const std::string name = Quote(opts.argv.empty() ? "" : opts.argv[0]);
  if (auto e = ctx.Err()) return Wrapf(*e, "process {} not started", name);

  ProcessOptions o = opts;
  o.stdin_mode = stdin_data.empty() ? Stdio::kNull : Stdio::kPipe;
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  auto started = Process::Start(o);
  if (!started) return started.error();
  Process& proc = *started;
  Process::State& s = *proc.s_;
  for (int fd : {s.in.get(), s.out.get(), s.err.get()}) {
    if (fd < 0) continue;
    if (auto st = SetNonblocking(fd); !st) return st.error();
  }

  // The callback may still be running after the Registration is gone, so
  // it shares ownership of the descriptor it writes to.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return SysError("eventfd", "", errno);
  Registration reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    ssize_t n = ::write(wake->get(), &one, sizeof one);
    (void)n;  // the eventfd cannot be full
  });

  std::optional<SigpipeGuard> sigpipe;
  if (s.in.get() >= 0) sigpipe.emplace();

  const bool has_limit = limit > 0ns;
  const auto deadline = Clock::now() + (has_limit ? limit : 0ns);
  RunResult res;
  size_t written = 0;
  bool out_open = true, err_open = true, exited = false;
  Clock::time_point drain_until;
  std::optional<Error> why;
  std::string buf(64 * 1024, '\0');

  while (out_open || err_open || !exited) {
    if (ctx.Done()) {
      if (exited) break;
      why = Wrapf(*ctx.Err(), "process {} ended", name);
      break;
    }
    auto now = Clock::now();
    if (has_limit && now >= deadline) {
      if (exited) break;
      why = WrapWithText(kErrDeadlineExceeded,
                         fmt::format("process {} ended after its time limit of {}: {}", name,
                                     FormatDuration(limit), kErrDeadlineExceeded.message()));
      break;
    }
    if (exited && now >= drain_until) break;

    std::optional<Clock::time_point> wake_at;
    auto earliest = [&](Clock::time_point t) { wake_at = wake_at ? std::min(*wake_at, t) : t; };
    if (has_limit) earliest(deadline);
    if (exited) earliest(drain_until);
    if (!exited && s.pidfd < 0) earliest(now + 10ms);  // no pidfd: poll for the exit
    int timeout_ms = -1;
    if (wake_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }

    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_open) { i_out = n; fds[n++] = {s.out.get(), POLLIN, 0}; }
    if (err_open) { i_err = n; fds[n++] = {s.err.get(), POLLIN, 0}; }
    if (s.in.get() >= 0) { i_in = n; fds[n++] = {s.in.get(), POLLOUT, 0}; }
    if (!exited && s.pidfd >= 0) { i_pid = n; fds[n++] = {s.pidfd, POLLIN, 0}; }
    fds[n++] = {wake->get(), POLLIN, 0};
    if (::poll(fds, n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", "pipes", errno);
    }

    auto drain = [&](int idx, int fd, std::string& sink, bool& open) -> Status {
      if (idx < 0 || fds[idx].revents == 0) return Ok();
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        sink.append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0) {
        open = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        return SysError("read", "pipe", errno);
      }
      return Ok();
    };
    if (auto st = drain(i_out, s.out.get(), res.stdout_data, out_open); !st) return st.error();
    if (auto st = drain(i_err, s.err.get(), res.stderr_data, err_open); !st) return st.error();

    if (i_in >= 0 && fds[i_in].revents != 0) {
      size_t chunk = std::min<size_t>(stdin_data.size() - written, 64 * 1024);
      ssize_t put = ::write(s.in.get(), stdin_data.data() + written, chunk);
      if (put > 0) written += static_cast<size_t>(put);
      // A child that stops reading (EPIPE) just gets no more input.
      bool failed = put < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || written == stdin_data.size()) proc.CloseStdin();
    }

    if (fds[n - 1].revents != 0) {
      uint64_t count;
      ssize_t r = ::read(wake->get(), &count, sizeof count);
      (void)r;  // only the wake-up matters; ctx.Done() says why
    }

    if (!exited && (i_pid < 0 || fds[i_pid].revents != 0)) {
      auto st = proc.TryWait();
      if (!st) return st.error();
      if (*st) {
        res.status = **st;
        exited = true;
        drain_until = Clock::now() + kDrainAfterExit;
        proc.CloseStdin();
      }
    }
  }

  if (why) {
    auto st = proc.Terminate(kRunGrace);
    if (st) res.status = *st;
    return WrapPayload<RunResult>(*why, std::move(res), why->message());
  }
  return res;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (auto st = CheckExecutable(name); !st) return Wrapf(st.error(), "exec: {}", Quote(name));
    return name;
  }
  const std::string path = Getenv("PATH").value_or("");
  // An empty PATH has no entries (not one empty entry meaning ".").
  if (!name.empty() && !path.empty()) {
    const std::string_view entries = path;
    size_t start = 0;
    for (;;) {
      size_t end = entries.find(':', start);
      std::string_view entry = entries.substr(start, end == std::string_view::npos ? end : end - start);
      // An empty entry means the working directory.
      const std::string_view dir = entry.empty() ? std::string_view(".") : entry;
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (CheckExecutable(candidate)) {
        // A program found relative to the working directory is whatever
        // that directory holds today; refuse it.
        if (dir[0] != '/') return Wrapf(kErrExecDot, "exec: {}", Quote(name));
        return candidate;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Wrapf(kErrExecutableNotFound, "exec: {}", Quote(name));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace orvik::base
