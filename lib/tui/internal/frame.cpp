#include "lib/tui/internal/frame.h"

#include <string>
#include <vector>

#include "lib/tui/text_width.h"

namespace orvik::tui::internal {

namespace {
constexpr std::string_view kEraseLine = "\x1b[K";  // cursor to end of line
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kHome = "\x1b[H";
}  // namespace

std::string FrameWriter::Draw(std::string_view view, TerminalSize size) {
  if (valid_ && view == last_view_ && size.width == last_size_.width && size.height == last_size_.height) {
    return "";
  }
  std::vector<std::string> lines;
  for (std::string_view line : SplitLines(view)) {
    lines.push_back(size.width > 0 ? Truncate(line, size.width) : std::string(line));
  }
  if (size.height > 0 && static_cast<int>(lines.size()) > size.height) {
    lines.erase(lines.begin(), lines.end() - size.height);
  }

  std::string out;
  if (alt_screen_) {
    out.append(kHome);
  } else {
    if (lines_ > 1) out.append("\x1b[" + std::to_string(lines_ - 1) + "A");
    out.push_back('\r');
  }
  // Each line is erased before it is written: erasing after a line that
  // fills the width would remove its last character on many terminals.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append("\r\n");
    out.append(kEraseLine);
    out.append(lines[i]);
  }
  out.append(kEraseBelow);

  valid_ = true;
  last_view_ = std::string(view);
  last_size_ = size;
  lines_ = static_cast<int>(lines.size());
  last_line_empty_ = lines.back().empty();
  return out;
}

std::string FrameWriter::Finish() const {
  if (alt_screen_ || lines_ == 0 || last_line_empty_) return "";
  return "\r\n";
}

}  // namespace orvik::tui::internal
