#include "lib/mcp/stdio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "lib/base/strings.h"
#include "lib/mcp/internal/fd_connection.h"

extern char** environ;

namespace orvik::mcp {

namespace {

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string EnvName(const std::string& item) {
  size_t eq = item.find('=');
  return eq == std::string::npos ? item : item.substr(0, eq);
}

// WaitExit waits up to d for pid to exit and reaps it; true when it did.
bool WaitExit(pid_t pid, std::chrono::nanoseconds d, int* status) {
  auto deadline = std::chrono::steady_clock::now() + d;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

class CommandConnection : public internal::FdConnection {
 public:
  CommandConnection(pid_t pid, int stdout_r, int stdin_w, const CommandOptions& opts)
      : FdConnection(stdout_r, stdin_w, /*own_fds=*/true, opts.max_message_size, "child stdout", "child stdin"),
        pid_(pid),
        grace_(opts.close_grace) {}

  ~CommandConnection() override { base::IgnoreError(Close()); }

  int ProcessID() const override { return pid_; }

  base::Status Close() override {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (reaped_) return base::Ok();
    MarkClosed();
    CloseWriteSide();
    int status = 0;
    if (!WaitExit(pid_, grace_, &status)) {
      ::kill(-pid_, SIGTERM);
      if (!WaitExit(pid_, grace_, &status)) {
        ::kill(-pid_, SIGKILL);
        WaitExit(pid_, std::chrono::hours(1), &status);
      }
    }
    // The leader is gone; whatever it left in its group goes too.
    ::kill(-pid_, SIGTERM);
    reaped_ = true;
    return base::Ok();
  }

 private:
  pid_t pid_;
  std::chrono::nanoseconds grace_;
  std::mutex close_mu_;
  bool reaped_ = false;
};

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

base::Result<pid_t> Spawn(const CommandOptions& opts, Pipe& in, Pipe& out) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  if (!opts.inherit_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  // Own process group, so closing can signal the child and its children
  // together; default signal handling, since we ignore SIGPIPE ourselves.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  sigaddset(&deflt, SIGTERM);
  sigaddset(&deflt, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = 0;
  const std::string& file = opts.argv[0];
  bool search = file.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, file.c_str(), &fa, &attr, argv.data(), env)
                  : ::posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (search && rc == ENOENT) {
      return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(file));
    }
    return base::Errorf("fork/exec {}: {}", file, ::strerror(rc));
  }
  return pid;
}

}  // namespace

StdioTransport::StdioTransport(int in_fd, int out_fd, size_t max_message_size)
    : in_fd_(in_fd), out_fd_(out_fd), max_(max_message_size) {
  IgnoreSIGPIPE();
}

base::Result<std::unique_ptr<Connection>> StdioTransport::Connect(const base::Context&) {
  std::string in_name = in_fd_ == 0 ? "/dev/stdin" : "|" + std::to_string(in_fd_) + "|";
  std::string out_name = out_fd_ == 1 ? "/dev/stdout" : "|" + std::to_string(out_fd_) + "|";
  return std::unique_ptr<Connection>(
      std::make_unique<internal::FdConnection>(in_fd_, out_fd_, /*own_fds=*/false, max_, in_name, out_name));
}

CommandTransport::CommandTransport(CommandOptions opts) : opts_(std::move(opts)) { IgnoreSIGPIPE(); }

base::Result<std::unique_ptr<Connection>> CommandTransport::Connect(const base::Context& ctx) {
  if (auto st = ctx.status(); !st) return st.error();
  if (opts_.argv.empty() || opts_.argv[0].empty()) return base::New("exec: no command");
  Pipe in, out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", ::strerror(errno));
  in.r = fds[0];
  in.w = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", ::strerror(errno));
  out.r = fds[0];
  out.w = fds[1];
  auto pid = Spawn(opts_, in, out);
  if (!pid) return pid.error();
  // Our ends never block outside poll, so Close can always interrupt them.
  ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  ::fcntl(out.r, F_SETFL, ::fcntl(out.r, F_GETFL) | O_NONBLOCK);
  auto conn = std::make_unique<CommandConnection>(*pid, out.r, in.w, opts_);
  out.r = -1;
  in.w = -1;
  return std::unique_ptr<Connection>(std::move(conn));
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  auto add = [&](const std::string& item) {
    std::string name = EnvName(item);
    auto it = at.find(name);
    if (it != at.end()) {
      out[it->second] = item;
    } else {
      at[name] = out.size();
      out.push_back(item);
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace orvik::mcp
