#include "lib/mcp/internal/fd_connection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "lib/base/os.h"

namespace orvik::mcp::internal {

namespace {

void Signal(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;  // an eventfd write fails only on counter overflow
}

void Drain(int efd) {
  uint64_t v;
  ssize_t n = ::read(efd, &v, sizeof v);
  (void)n;  // EAGAIN when nothing was signalled
}

}  // namespace

FdConnection::FdConnection(int read_fd, int write_fd, bool own_fds, size_t max_message_size, std::string read_name,
                           std::string write_name)
    : read_fd_(read_fd),
      write_fd_(write_fd),
      own_(own_fds),
      max_(max_message_size),
      read_name_(std::move(read_name)),
      write_name_(std::move(write_name)) {
  close_efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  read_wake_efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  write_wake_efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FdConnection::~FdConnection() {
  MarkClosed();
  if (own_) {
    if (read_fd_ >= 0) ::close(read_fd_);
    std::lock_guard<std::mutex> lock(write_mu_);
    if (!write_closed_ && write_fd_ >= 0) ::close(write_fd_);
  }
  for (int fd : {close_efd_, read_wake_efd_, write_wake_efd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void FdConnection::MarkClosed() {
  if (!closed_.exchange(true)) Signal(close_efd_);
}

base::Status FdConnection::Close() {
  MarkClosed();
  return base::Ok();
}

void FdConnection::CloseWriteSide() {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_closed_) return;
  write_closed_ = true;
  if (own_ && write_fd_ >= 0) ::close(write_fd_);
}

base::Status FdConnection::WaitFor(int fd, short events, int wake_efd, const base::Context& ctx) {
  auto reg = ctx.OnDone([wake_efd] { Signal(wake_efd); });
  for (;;) {
    if (closed_) return kErrConnectionClosed;
    if (auto st = ctx.status(); !st) return st.error();
    struct pollfd fds[3] = {{fd, events, 0}, {close_efd_, POLLIN, 0}, {wake_efd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("poll: {}", base::ErrnoText(errno));
    }
    if (fds[2].revents) Drain(wake_efd);
    if (fds[1].revents) return kErrConnectionClosed;
    if (fds[0].revents) return base::Ok();
  }
}

base::Result<std::string> FdConnection::Read(const base::Context& ctx) {
  for (;;) {
    if (closed_) return kErrConnectionClosed;
    // A whole line already buffered?
    while (scan_ < buf_.size()) {
      const char* start = buf_.data() + scan_;
      const void* nl = std::memchr(start, '\n', buf_.size() - scan_);
      if (!nl) {
        scan_ = buf_.size();
        break;
      }
      size_t end = static_cast<const char*>(nl) - buf_.data();
      size_t len = end;
      if (len > 0 && buf_[len - 1] == '\r') --len;
      std::string line = buf_.substr(0, len);
      buf_.erase(0, end + 1);
      scan_ = 0;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank line
      return line;
    }
    if (buf_.size() > max_) return base::Wrapf(kErrMessageTooLarge, "read {}", read_name_);
    if (eof_) {
      if (buf_.find_first_not_of(" \t\r\n") != std::string::npos) {
        std::string rest = std::move(buf_);
        buf_.clear();
        scan_ = 0;
        return rest;
      }
      return base::kErrEOF;
    }
    if (auto st = WaitFor(read_fd_, POLLIN, read_wake_efd_, ctx); !st) return st.error();
    char chunk[65536];
    ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errorf("read {}: {}", read_name_, base::ErrnoText(errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

base::Status FdConnection::Write(const base::Context& ctx, std::string_view message) {
  std::string frame;
  frame.reserve(message.size() + 1);
  frame.append(message);
  frame.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_ || write_closed_) return kErrConnectionClosed;
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::write(write_fd_, frame.data() + off, frame.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Once part of a message is out, finish it whatever ctx says: a half
      // message would break the stream for everyone.
      base::Context wait_ctx = off == 0 ? ctx : base::Context::Background();
      if (auto st = WaitFor(write_fd_, POLLOUT, write_wake_efd_, wait_ctx); !st) return st.error();
      continue;
    }
    if (errno == EPIPE) return base::Wrapf(kErrBrokenPipe, "write {}", write_name_);
    return base::Errorf("write {}: {}", write_name_, base::ErrnoText(errno));
  }
  return base::Ok();
}

}  // namespace orvik::mcp::internal
