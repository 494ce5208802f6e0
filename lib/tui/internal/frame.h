// FrameWriter turns successive views into the bytes that redraw them in
// place: inline below the cursor, or on the whole alternate screen.
#pragma once

#include <string>
#include <string_view>

#include "lib/tui/terminal.h"

namespace orvik::tui::internal {

class FrameWriter {
 public:
  explicit FrameWriter(bool alt_screen) : alt_screen_(alt_screen) {}

  // Draw returns the bytes that replace the frame on screen with view, or
  // "" when view and size are unchanged. Lines are cut to size.width and,
  // when the view is taller than size.height, only its last lines are
  // drawn (a 0 in size means unknown: nothing is cut).
  std::string Draw(std::string_view view, TerminalSize size);

  // Invalidate makes the next Draw repaint even an unchanged view.
  void Invalidate() { valid_ = false; }

  // Finish returns what moves the cursor to the start of a fresh line below
  // an inline frame, so later output does not run into it.
  std::string Finish() const;

 private:
  bool alt_screen_;
  bool valid_ = false;
  std::string last_view_;
  TerminalSize last_size_;
  int lines_ = 0;  // lines of the frame on screen
  bool last_line_empty_ = true;
};

}  // namespace orvik::tui::internal
