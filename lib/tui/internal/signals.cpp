/*
 * Routes signals into a nonblocking pipe so they can be polled like input. Install claims the
 * single global write end, points each requested signal at OnSignal, and keeps the previous
 * handlers. OnSignal writes the signal number as one byte, and Drain reads those bytes back in
 * order. The destructor restores the handlers in reverse order before it frees the global slot and
 * closes both ends.
 */
#include "lib/tui/internal/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace orvik::tui::internal {

namespace {

// Write end used by the handler. A value of -1 means no SignalPipe is installed, and Install takes
// the slot only while it still holds -1.
std::atomic<int> g_write_fd{-1};

void OnSignal(int sig) {
  int fd = g_write_fd.load();
  if (fd < 0) return;
  // The write may change errno, so it is saved and restored for the code the signal interrupted.
  int saved_errno = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // a full pipe already holds a wake-up
  errno = saved_errno;
}

}  // namespace

base::Result<std::unique_ptr<SignalPipe>> SignalPipe::Install(std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Errorf("could not create signal pipe: {}", std::strerror(errno));
  }
  int expected = -1;
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::New("another terminal program is already running");
  }
  std::unique_ptr<SignalPipe> p(new SignalPipe());
  p->read_fd_ = fds[0];
  p->write_fd_ = fds[1];
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    Saved saved{sig, {}};
    if (::sigaction(sig, &sa, &saved.action) == 0) p->saved_.push_back(saved);
  }
  return p;
}

SignalPipe::~SignalPipe() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->sig, &it->action, nullptr);
  g_write_fd.store(-1);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::vector<int> SignalPipe::Drain() {
  std::vector<int> out;
  unsigned char buf[64];
  while (true) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) out.push_back(buf[i]);
  }
  return out;
}

}  // namespace orvik::tui::internal
