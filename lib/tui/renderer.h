// Renderer: the colour profile that styles render with.
//
// Every Style (style.h) renders through a Renderer. Unless bound to another
// one, that is the process-wide DefaultRenderer, whose profile is detected
// from standard output the first time it is asked for, until a program
// sets it:
//
//   if (!tui::IsTerminal(STDERR_FILENO))
//     tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
//   std::fputs(tui::Style().Bold().Render("plain now").c_str(), stderr);
//
// A Renderer of its own, with a fixed profile, serves tests and output to
// a stream other than the one the default renderer looks at:
//
//   tui::Renderer r(tui::ColorProfile::kTrueColor);
//   tui::Style().Foreground("#FF0000").BindTo(r).Render("x")
//       == "\x1b[38;2;255;0;0mx\x1b[0m";
//
// Thread safety: profile() and SetColorProfile may be called from any
// thread; a render reads the profile once.
#pragma once

#include <atomic>

#include "lib/tui/color.h"

namespace orvik::tui {

class Renderer {
 public:
  // Renderer with a fixed profile.
  explicit Renderer(ColorProfile profile);
  // Renderer whose profile is detected from fd (terminal and environment,
  // see DetectColorProfile in terminal.h) when first asked.
  static Renderer Detecting(int fd);

  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  Renderer(Renderer&& other) noexcept;

  ColorProfile profile() const;
  void SetColorProfile(ColorProfile profile);

 private:
  Renderer() = default;
  static constexpr int kUndetected = -1;
  mutable std::atomic<int> profile_{kUndetected};
  int detect_fd_ = -1;
};

// DefaultRenderer is the shared renderer of the process. Its profile is
// detected from standard output until SetColorProfile is called.
Renderer& DefaultRenderer();

}  // namespace orvik::tui
