/*
 * Wraps POSIX terminal calls: isatty and the TIOCGWINSZ ioctl for detection and size, a choice of
 * colour profile driven by the environment, and RawMode. RawMode saves the termios settings,
 * switches the terminal to raw input and puts the saved settings back once, through Restore, move
 * assignment or destruction. The profile logic takes the environment as a function, so it can run
 * without the real process environment.
 */
#include "lib/tui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvik::tui {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

std::optional<TerminalSize> GetTerminalSize(int fd) {
  if (fd < 0) return std::nullopt;
  winsize ws{};
  // A zero column or row count is treated as an unknown size.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

ColorProfile DetectColorProfile(bool is_terminal, const EnvLookup& env) {
  // An unset variable and an empty one are treated alike.
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  if (!get("NO_COLOR").empty()) return ColorProfile::kNoColor;
  std::string force = get("CLICOLOR_FORCE");
  // NO_COLOR is checked first, so it beats CLICOLOR_FORCE; forcing skips only the terminal and
  // dumb test, so colour depth still comes from COLORTERM and TERM.
  bool forced = !force.empty() && force != "0";
  std::string term = get("TERM");
  if (!forced && (!is_terminal || term == "dumb")) return ColorProfile::kNoColor;
  std::string colorterm = get("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  for (std::string_view t : {"xterm-kitty", "alacritty", "wezterm", "xterm-ghostty", "foot"}) {
    // rfind at position 0 is a prefix test, so any TERM starting with one of these names matches.
    if (term.rfind(t, 0) == 0) return ColorProfile::kTrueColor;
  }
  if (term.find("truecolor") != std::string::npos || term.find("direct") != std::string::npos) {
    return ColorProfile::kTrueColor;
  }
  // E.g. TERM "xterm-256color" lands here, while plain "xterm" falls through to the 16 colours.
  if (term.find("256color") != std::string::npos) return ColorProfile::kANSI256;
  return ColorProfile::kANSI;
}

ColorProfile DetectColorProfile(int fd) {
  // Reads the live process environment on each call.
  return DetectColorProfile(IsTerminal(fd), [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

base::Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return base::Errorf("could not read terminal mode: {}", std::strerror(errno));
  }
  termios raw = saved;
  // Input loses CR-to-NL translation, XON/XOFF flow control and 8th-bit stripping; locally, echo,
  // line buffering and signal keys are turned off. c_oflag keeps its saved value.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until at least one byte arrives, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return base::Errorf("could not set terminal to raw mode: {}", std::strerror(errno));
  }
  return RawMode(fd, saved);
}

// The moved-from object gets fd -1, so its destructor restores nothing.
RawMode::RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.fd_ = -1; }

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    base::IgnoreError(Restore());  // a failed restore of the old mode cannot be reported here
    fd_ = other.fd_;
    saved_ = other.saved_;
    other.fd_ = -1;
  }
  return *this;
}

RawMode::~RawMode() { base::IgnoreError(Restore()); /* nothing to report to in a destructor */ }

base::Status RawMode::Restore() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // fd_ is cleared before tcsetattr, so a failed restore is not retried by later calls or by the
  // destructor.
  fd_ = -1;
  if (::tcsetattr(fd, TCSANOW, &saved_) != 0) {
    return base::Errorf("could not restore terminal mode: {}", std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace orvik::tui
