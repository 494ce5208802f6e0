// Style: how a block of text looks on the terminal.
//
// A Style is an immutable value; every setter returns a changed copy, so
// styles can be shared constants (Style is a literal type) and derived from
// one another:
//
//   constexpr tui::Style kTitle = tui::Style().Bold().Foreground("#ED6C9D").MarginBottom(1);
//   constexpr tui::Style kBox = tui::Style().Border(tui::RoundedBorder()).Padding(1, 2);
//   std::string out = kBox.Render(kTitle.Render("Hello"));
//
// Render lays the text out line by line (width and alignment, padding,
// border, margins) and wraps every line in the escape sequences of the
// renderer's colour profile. Under the no-colour profile no escape sequence
// is emitted at all, while the layout stays the same.
//
// Layout order, from the text outwards: the text (tabs become four blanks,
// lines longer than Width are wrapped), alignment within the block, padding
// (drawn in the style's background), border, margins (always blank).
// Width counts the padding but not the border or the margins. Lines of a
// block are filled with blanks to a common width when a frame, background,
// padding, width or alignment makes it visible; plain text keeps no
// trailing blanks.
//
// Thread safety: a Style is a value; Render may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/tui/color.h"

namespace orvik::tui {

class Renderer;

// BorderSet is the characters of a frame.
struct BorderSet {
  std::string_view top, bottom, left, right;
  std::string_view top_left, top_right, bottom_left, bottom_right;
};

// NormalBorder has square corners: ┌ ┐ └ ┘ with ─ and │.
constexpr BorderSet NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
// RoundedBorder has round corners: ╭ ╮ ╰ ╯ with ─ and │.
constexpr BorderSet RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

enum class Alignment { kLeft, kCenter, kRight };

class Style {
 public:
  constexpr Style() = default;

  // Text attributes.
  constexpr Style Bold(bool on = true) const { Style s = *this; s.bold_ = on; return s; }
  constexpr Style Italic(bool on = true) const { Style s = *this; s.italic_ = on; return s; }
  constexpr Style Faint(bool on = true) const { Style s = *this; s.faint_ = on; return s; }
  constexpr Style Underline(bool on = true) const { Style s = *this; s.underline_ = on; return s; }
  // Reverse swaps foreground and background (a block cursor).
  constexpr Style Reverse(bool on = true) const { Style s = *this; s.reverse_ = on; return s; }
  constexpr Style Foreground(Color c) const { Style s = *this; s.fg_ = c; return s; }
  constexpr Style Background(Color c) const { Style s = *this; s.bg_ = c; return s; }

  // Padding: blank space inside the border, in the background colour.
  constexpr Style Padding(int vertical, int horizontal) const {
    return PaddingTop(vertical).PaddingBottom(vertical).PaddingLeft(horizontal).PaddingRight(horizontal);
  }
  constexpr Style PaddingTop(int n) const { Style s = *this; s.pad_top_ = Clamp(n); return s; }
  constexpr Style PaddingBottom(int n) const { Style s = *this; s.pad_bottom_ = Clamp(n); return s; }
  constexpr Style PaddingLeft(int n) const { Style s = *this; s.pad_left_ = Clamp(n); return s; }
  constexpr Style PaddingRight(int n) const { Style s = *this; s.pad_right_ = Clamp(n); return s; }

  // Margins: blank space outside the border, never coloured. Top and bottom
  // margins are empty lines.
  constexpr Style Margin(int vertical, int horizontal) const {
    return MarginTop(vertical).MarginBottom(vertical).MarginLeft(horizontal).MarginRight(horizontal);
  }
  constexpr Style MarginTop(int n) const { Style s = *this; s.margin_top_ = Clamp(n); return s; }
  constexpr Style MarginBottom(int n) const { Style s = *this; s.margin_bottom_ = Clamp(n); return s; }
  constexpr Style MarginLeft(int n) const { Style s = *this; s.margin_left_ = Clamp(n); return s; }
  constexpr Style MarginRight(int n) const { Style s = *this; s.margin_right_ = Clamp(n); return s; }

  // Border draws set on the given sides (all four by default).
  constexpr Style Border(BorderSet set, bool top = true, bool right = true, bool bottom = true,
                         bool left = true) const {
    Style s = *this;
    s.border_ = set;
    s.border_top_ = top;
    s.border_right_ = right;
    s.border_bottom_ = bottom;
    s.border_left_ = left;
    return s;
  }
  constexpr Style BorderForeground(Color c) const { Style s = *this; s.border_fg_ = c; return s; }

  // Width makes the block at least n cells wide, padding included; longer
  // lines are wrapped. 0 means as wide as the widest line.
  constexpr Style Width(int n) const { Style s = *this; s.width_ = Clamp(n); return s; }
  // Align places lines narrower than the block.
  constexpr Style Align(Alignment a) const { Style s = *this; s.align_ = a; return s; }

  // BindTo makes the style render with r instead of DefaultRenderer(). r
  // must outlive every copy of the style.
  constexpr Style BindTo(const Renderer& r) const { Style s = *this; s.renderer_ = &r; return s; }

  // Render returns text laid out and coloured by this style.
  std::string Render(std::string_view text) const;

  constexpr bool bold() const { return bold_; }
  constexpr bool italic() const { return italic_; }
  constexpr bool faint() const { return faint_; }
  constexpr Color foreground() const { return fg_; }
  constexpr Color background() const { return bg_; }
  constexpr Color border_foreground() const { return border_fg_; }
  constexpr int width() const { return width_; }

 private:
  static constexpr int Clamp(int n) { return n < 0 ? 0 : n; }
  bool HasBorder() const { return border_top_ || border_right_ || border_bottom_ || border_left_; }
  std::string Sgr(ColorProfile p) const;

  bool bold_ = false, italic_ = false, faint_ = false, underline_ = false, reverse_ = false;
  Color fg_, bg_;
  int pad_top_ = 0, pad_bottom_ = 0, pad_left_ = 0, pad_right_ = 0;
  int margin_top_ = 0, margin_bottom_ = 0, margin_left_ = 0, margin_right_ = 0;
  BorderSet border_{};
  bool border_top_ = false, border_right_ = false, border_bottom_ = false, border_left_ = false;
  Color border_fg_;
  int width_ = 0;
  Alignment align_ = Alignment::kLeft;
  const Renderer* renderer_ = nullptr;
};

}  // namespace orvik::tui
