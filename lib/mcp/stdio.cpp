#include "lib/mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "lib/base/process.h"
#include "lib/mcp/internal/fd_connection.h"

namespace orvik::mcp {

namespace {

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// WaitExit waits up to d for the child to exit and reaps it; true when it
// did. A pidfd wakes us as soon as the child exits.
bool WaitExit(base::Process& proc, std::chrono::nanoseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, proc.pid(), 0));
  bool exited = false;
  for (;;) {
    auto st = proc.TryWait();
    if (!st || st->has_value()) {
      exited = true;
      break;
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
  return exited;
}

class CommandConnection : public internal::FdConnection {
 public:
  CommandConnection(base::Process proc, const CommandOptions& opts)
      : FdConnection(proc.stdout_fd(), proc.stdin_fd(), /*own_fds=*/false, opts.max_message_size, "child stdout",
                     "child stdin"),
        proc_(std::move(proc)),
        grace_(opts.close_grace) {}

  ~CommandConnection() override { base::IgnoreError(Close()); }

  int ProcessID() const override { return proc_.pid(); }

  base::Status Close() override {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (done_) return base::Ok();
    done_ = true;
    MarkClosed();
    CloseWriteSide();
    proc_.CloseStdin();  // the child reads end of input
    if (!WaitExit(proc_, grace_)) {
      auto st = proc_.Terminate(grace_);  // SIGTERM, then SIGKILL, to the group
      (void)st;
    }
    return base::Ok();
  }

 private:
  base::Process proc_;
  std::chrono::nanoseconds grace_;
  std::mutex close_mu_;
  bool done_ = false;
};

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
  base::ProcessOptions po;
  po.argv = opts_.argv;
  po.env = opts_.env;
  po.dir = opts_.dir;
  po.stdin_mode = base::Stdio::kPipe;
  po.stdout_mode = base::Stdio::kPipe;
  po.stderr_mode = opts_.inherit_stderr ? base::Stdio::kInherit : base::Stdio::kNull;
  // A connector must not outlive us, also when we are killed outright and
  // it ignores the end of its input.
  po.die_with_parent = true;
  auto proc = base::Process::Start(po);
  if (!proc) return proc.error();
  // Our ends never block outside poll, so Close can always interrupt them.
  for (int fd : {proc->stdin_fd(), proc->stdout_fd()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Connection>(std::make_unique<CommandConnection>(std::move(*proc), opts_));
}

}  // namespace orvik::mcp
