/*
 * Animates a spinner on a worker thread, which is started only when the descriptor is a terminal.
 * The thread draws each frame while holding the mutex, then waits one frame interval or until Stop
 * sets the flag, and clears the line when it ends. Stop sets the flag, wakes the thread and joins
 * it, and the destructor calls Stop.
 */
#include "src/tui/components/progress_spinner.h"

#include <unistd.h>

#include "lib/tui/spinner.h"
#include "lib/tui/terminal.h"
#include "src/tui/styles/styles.h"

namespace orvik::tui::components {

ProgressSpinner::ProgressSpinner(int fd, std::string label) : fd_(fd) {
  if (!IsTerminal(fd)) return;
  thread_ = std::jthread([this, label = std::move(label)] {
    const Spinner sp = Spinner::Dot();
    const Style style = Style().Foreground(styles::ColorPrimary);
    std::unique_lock lock(mu_);
    for (size_t i = 0; !stop_; ++i) {
      Write("\r" + style.Render(sp.frames()[i % sp.frames().size()]) + label);
      cv_.wait_for(lock, sp.interval(), [this] { return stop_; });
    }
    Write("\r\x1b[2K");
  });
}

ProgressSpinner::~ProgressSpinner() { Stop(); }

void ProgressSpinner::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProgressSpinner::Write(const std::string& s) const {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace orvik::tui::components
