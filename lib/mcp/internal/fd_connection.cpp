#include "lib/mcp/internal/fd_connection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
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
    // A whole line already buffered? Lines start at head_; the bytes before
    // it were handed out already and are dropped in one go, not per line.
    while (scan_ < buf_.size()) {
      const char* start = buf_.data() + scan_;
      const void* nl = std::memchr(start, '\n', buf_.size() - scan_);
      if (!nl) {
        scan_ = buf_.size();
        break;
      }
      size_t end = static_cast<const char*>(nl) - buf_.data();
      size_t len = end - head_;
      if (len > 0 && buf_[end - 1] == '\r') --len;
      size_t from = head_;
      head_ = scan_ = end + 1;
      if (len > max_) {
        Compact();
        return TooLarge();
      }
      if (std::string_view(buf_.data() + from, len).find_first_not_of(" \t\r") == std::string_view::npos) {
        continue;  // blank line
      }
      std::string line;
      if (from == 0 && head_ == buf_.size()) {
        // The usual case for a big message: the line is all there is; hand
        // over the buffer itself rather than copy it.
        line = std::move(buf_);
        line.resize(len);
        buf_ = std::string();
        head_ = scan_ = 0;
      } else {
        line.assign(buf_, from, len);
        if (head_ == buf_.size() || head_ > buf_.size() / 2) Compact();
      }
      return line;
    }
    Compact();
    if (buf_.size() > max_) {
      // Drop what is buffered and skip the rest of this line as it arrives,
      // so one oversized message costs no more memory than the limit and
      // the next line reads normally.
      buf_ = std::string();
      head_ = scan_ = 0;
      skipping_ = true;
      return TooLarge();
    }
    if (eof_) {
      if (buf_.find_first_not_of(" \t\r\n") != std::string::npos) {
        std::string rest = std::move(buf_);
        buf_ = std::string();
        head_ = scan_ = 0;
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
      skipping_ = false;
      continue;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    if (skipping_) {
      size_t nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      skipping_ = false;
      got.remove_prefix(nl + 1);
    }
    buf_.append(got);
  }
}

void FdConnection::Compact() {
  if (head_ == 0) return;
  buf_.erase(0, head_);
  scan_ -= head_;
  head_ = 0;
}

base::Error FdConnection::TooLarge() const {
  return base::Wrapf(kErrMessageTooLarge, "read {}: message over {} bytes", read_name_, max_);
}

base::Status FdConnection::Write(const base::Context& ctx, std::string_view message) {
  // The message and its newline go out with writev: no framed copy of a
  // message that may be megabytes long.
  static const char kNewline = '\n';
  const size_t total = message.size() + 1;
  std::lock_guard<std::mutex> lock(write_mu_);
  if (closed_ || write_closed_) return kErrConnectionClosed;
  size_t off = 0;
  while (off < total) {
    struct iovec iov[2];
    int n_iov = 0;
    if (off < message.size()) {
      iov[n_iov++] = {const_cast<char*>(message.data() + off), message.size() - off};
      iov[n_iov++] = {const_cast<char*>(&kNewline), 1};
    } else {
      iov[n_iov++] = {const_cast<char*>(&kNewline), 1};
    }
    ssize_t n = ::writev(write_fd_, iov, n_iov);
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
