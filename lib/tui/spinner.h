// Spinner: an animation of frames advanced by ticks, for "working..." lines.
//
//   class Loading : public tui::Model {
//     tui::Spinner spinner_ = tui::Spinner::Dot().WithStyle(tui::Style().Foreground("#ED6C9D"));
//     tui::Cmd Init() override { return spinner_.Tick(); }
//     tui::Cmd Update(const tui::Msg& msg) override { return spinner_.Update(msg); }
//     std::string View() const override { return spinner_.View() + " Loading...\n"; }
//   };
//
// Each Spinner has its own id, so several can run in one program; Update
// answers only its own ticks and schedules the next one. A copy keeps the
// id (a model copied by value keeps animating).
//
// Thread safety: a value, used on the program's loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/tui/message.h"
#include "lib/tui/style.h"

namespace orvik::tui {

// SpinnerTickMsg advances the spinner with the same id.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  // Dot is eight braille frames, each followed by a blank ("⣾ ", "⣽ ",
  // "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "), one every 100 ms.
  static Spinner Dot();

  // Spinner with frames (at least one) shown interval apart.
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval);

  Spinner WithStyle(Style style) const;

  // Tick schedules the next frame.
  Cmd Tick() const;
  // Update advances on this spinner's tick and returns the next Tick; any
  // other message gives no command.
  Cmd Update(const Msg& msg);
  // View is the current frame in the spinner's style.
  std::string View() const;

  int id() const { return id_; }
  size_t frame() const { return frame_; }
  const std::vector<std::string>& frames() const { return frames_; }
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::milliseconds interval_;
  Style style_;
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

}  // namespace orvik::tui
