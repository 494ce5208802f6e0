/*
 * Turns a Style into terminal text. Render normalises the input, splits it into lines and wraps
 * long ones, then measures the widest line to get the block width. It builds the block outwards
 * through alignment and padding, then the border, then the margins. Colour enters only through Sgr
 * and Paint. Sgr joins the attribute codes with the colour parameters the profile yields, and
 * Paint wraps each finished line on its own in that sequence and a reset, so each output line
 * carries its own colour and no newline sits inside a coloured run.
 */
#include "lib/tui/style.h"

#include <algorithm>
#include <vector>

#include "lib/tui/renderer.h"
#include "lib/tui/text_width.h"

namespace orvik::tui {

namespace {

// The SGR reset; Paint closes each painted run with it.
constexpr std::string_view kReset = "\x1b[0m";

// A negative count yields no blanks instead of a huge allocation.
std::string Blanks(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// Paint wraps s in open ... reset. Resets inside s (from text rendered by
// another style) would end this style early, so each is followed by open.
std::string Paint(const std::string& open, std::string_view s) {
  if (open.empty() || s.empty()) return std::string(s);
  std::string out = open;
  for (size_t i = 0; i < s.size();) {
    // Both reset spellings are matched, e.g. bold over "\x1b[31ma\x1b[0mb" gives bold, the red a,
    // the reset, bold again, then b and the final reset.
    if (s.compare(i, 4, "\x1b[0m") == 0) {
      out.append(kReset).append(open);
      i += 4;
    } else if (s.compare(i, 3, "\x1b[m") == 0) {
      out.append("\x1b[m").append(open);
      i += 3;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  out.append(kReset);
  return out;
}

std::string Normalize(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\t') {
      out.append("    ");
    } else if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      // "\r\n" is one line end
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Style::Sgr(ColorProfile p) const {
  // With no colour the SGR is empty, so open is empty and Paint returns each line untouched, which
  // leaves layout as the only effect.
  if (p == ColorProfile::kNoColor) return "";
  std::string sgr;
  auto add = [&](std::string_view part) {
    // A colour that yields no parameters for the profile adds nothing, so no stray ';' appears.
    if (part.empty()) return;
    if (!sgr.empty()) sgr.push_back(';');
    sgr.append(part);
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  add(fg_.SgrParams(p, false));
  add(bg_.SgrParams(p, true));
  return sgr;
}

std::string Style::Render(std::string_view input) const {
  const Renderer& renderer = renderer_ ? *renderer_ : DefaultRenderer();
  ColorProfile profile = renderer.profile();

  std::string text = Normalize(input);
  // Width includes padding, so Width(6) with one cell of padding on each side leaves 4 cells of
  // text; wrapping happens only when Width is set.
  int content_w = width_ > 0 ? std::max(0, width_ - pad_left_ - pad_right_) : 0;
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(text)) {
    if (content_w > 0 && DisplayWidth(line) > content_w) {
      for (std::string& part : Wrap(line, content_w)) lines.push_back(std::move(part));
    } else {
      lines.emplace_back(line);
    }
  }
  // The block is at least content_w and grows to any line that is still wider after wrapping;
  // without Width it is just the widest line.
  int block = content_w;
  for (const std::string& line : lines) block = std::max(block, DisplayWidth(line));

  std::string sgr = Sgr(profile);
  std::string open = sgr.empty() ? "" : "\x1b[" + sgr + "m";
  int inner_w = pad_left_ + block + pad_right_;

  // Short lines are filled out to the block's width only where that shows:
  // inside a frame, on a background, for a width or an alignment. Plain
  // text keeps no trailing blanks.
  bool fill_lines = HasBorder() || bg_.valid() || width_ > 0 || align_ != Alignment::kLeft || pad_left_ > 0 ||
                    pad_right_ > 0;
  std::vector<std::string> inner;
  for (int i = 0; i < pad_top_; ++i) inner.push_back(Paint(open, Blanks(inner_w)));
  for (const std::string& line : lines) {
    // block is the widest line, so fill is never negative; centring puts the odd cell on the
    // right, e.g. fill 3 gives 1 blank on the left and 2 on the right.
    int fill = fill_lines ? block - DisplayWidth(line) : 0;
    int left = 0;
    if (align_ == Alignment::kRight) left = fill;
    if (align_ == Alignment::kCenter) left = fill / 2;
    std::string s = Blanks(pad_left_ + left);
    s.append(line);
    s.append(Blanks(fill - left + pad_right_));
    // A line that is only blanks keeps its blanks: they carry the background.
    inner.push_back(Paint(open, s));
  }
  for (int i = 0; i < pad_bottom_; ++i) inner.push_back(Paint(open, Blanks(inner_w)));

  std::vector<std::string> framed;
  if (HasBorder()) {
    // The border takes only its own colour; the style's attributes and background do not reach it.
    std::string bsgr = border_fg_.SgrParams(profile, false);
    std::string bopen = bsgr.empty() ? "" : "\x1b[" + bsgr + "m";
    auto edge = [&](std::string_view corner_l, std::string_view fill, std::string_view corner_r) {
      std::string s;
      if (border_left_) s.append(corner_l);
      s.append(Repeat(fill, inner_w));
      if (border_right_) s.append(corner_r);
      return Paint(bopen, s);
    };
    if (border_top_) framed.push_back(edge(border_.top_left, border_.top, border_.top_right));
    // The side pieces are painted apart from the line, so the line's closing reset and the border
    // colour never run into each other.
    std::string left = border_left_ ? Paint(bopen, border_.left) : "";
    std::string right = border_right_ ? Paint(bopen, border_.right) : "";
    for (std::string& line : inner) framed.push_back(left + line + right);
    if (border_bottom_) framed.push_back(edge(border_.bottom_left, border_.bottom, border_.bottom_right));
  } else {
    framed = std::move(inner);
  }

  std::string out;
  // Vertical margins are bare newlines, and lines are joined by '\n' with none after the last, so
  // MarginBottom(1) on "Title" yields "Title\n".
  for (int i = 0; i < margin_top_; ++i) out.push_back('\n');
  for (size_t i = 0; i < framed.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(Blanks(margin_left_));
    out.append(framed[i]);
    out.append(Blanks(margin_right_));
  }
  for (int i = 0; i < margin_bottom_; ++i) out.push_back('\n');
  return out;
}

}  // namespace orvik::tui
