// Terminal detection: is a file descriptor a terminal, how large is it,
// which colours does it show, and putting it into raw mode.
//
//   if (!tui::IsTerminal(STDIN_FILENO)) return NotInteractive();
//   auto raw = tui::RawMode::Enter(STDIN_FILENO);   // keys arrive one by one,
//   if (!raw) return raw.error();                   // no echo, ctrl+c is a key
//   ...                                             // restored when raw dies
//
// Thread safety: the functions may be called from any thread; a RawMode is
// owned by one thread.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/tui/color.h"

namespace orvik::tui {

// IsTerminal reports whether fd refers to a terminal.
bool IsTerminal(int fd);

struct TerminalSize {
  int width = 0;
  int height = 0;
};

// GetTerminalSize returns the columns and rows of the terminal fd refers
// to, or nullopt when fd is not a terminal or the size is unknown.
std::optional<TerminalSize> GetTerminalSize(int fd);

// EnvLookup returns the value of an environment variable, or nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// DetectColorProfile decides the profile from whether the stream is a
// terminal and the environment:
//   - NO_COLOR set and not empty: no colour;
//   - CLICOLOR_FORCE set and not "0": colour even when not a terminal;
//   - not a terminal, or TERM "dumb": no colour;
//   - COLORTERM "truecolor" or "24bit", or a TERM known for 24-bit colour: 24-bit;
//   - TERM containing "256color": 256 colours;
//   - otherwise the 16 basic colours.
ColorProfile DetectColorProfile(bool is_terminal, const EnvLookup& env);
// DetectColorProfile for fd with the process environment.
ColorProfile DetectColorProfile(int fd);

// RawMode holds a terminal in raw mode: input unbuffered and not echoed,
// no signals from keys (ctrl+c and ctrl+z arrive as bytes), no flow
// control. Output processing stays on, so "\n" still starts a new line.
// The previous mode comes back on Restore or destruction.
class RawMode {
 public:
  // Enter switches fd to raw mode; fails when fd is not a terminal or its
  // mode cannot be read or set.
  static base::Result<RawMode> Enter(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Restore puts the saved mode back; later calls do nothing.
  base::Status Restore();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

}  // namespace orvik::tui
