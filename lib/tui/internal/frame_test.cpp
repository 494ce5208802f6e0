#include "lib/tui/internal/frame.h"

#include <gtest/gtest.h>

namespace orvik::tui::internal {
namespace {

TEST(FrameWriter, RedrawsInlineFramesInPlace) {
  FrameWriter w(false);
  TerminalSize size{20, 10};
  // First frame: drawn where the cursor is.
  EXPECT_EQ(w.Draw("? pick\n> a\n  b", size), "\r\x1b[K? pick\r\n\x1b[K> a\r\n\x1b[K  b\x1b[J");
  // Unchanged: nothing to write.
  EXPECT_EQ(w.Draw("? pick\n> a\n  b", size), "");
  // Next frame: back up to the first line, redraw, clear what is left below.
  EXPECT_EQ(w.Draw("✓ pick a\n", size), "\x1b[2A\r\x1b[K✓ pick a\r\n\x1b[K\x1b[J");
  // The frame ended on an empty line: the cursor is already on a fresh line.
  EXPECT_EQ(w.Finish(), "");
  EXPECT_EQ(w.Draw("x", size), "\x1b[1A\r\x1b[Kx\x1b[J");
  EXPECT_EQ(w.Finish(), "\r\n");
}

TEST(FrameWriter, CutsToTheTerminal) {
  FrameWriter w(false);
  EXPECT_EQ(w.Draw("abcdef\n1\n2\n3", TerminalSize{3, 2}), "\r\x1b[K2\r\n\x1b[K3\x1b[J");
  // Unknown size: nothing is cut.
  FrameWriter u(false);
  EXPECT_EQ(u.Draw("abcdef", TerminalSize{}), "\r\x1b[Kabcdef\x1b[J");
}

TEST(FrameWriter, AltScreenDrawsFromTheTop) {
  FrameWriter w(true);
  TerminalSize size{10, 5};
  EXPECT_EQ(w.Draw("a\nb", size), "\x1b[H\x1b[Ka\r\n\x1b[Kb\x1b[J");
  EXPECT_EQ(w.Draw("c", size), "\x1b[H\x1b[Kc\x1b[J");
  EXPECT_EQ(w.Finish(), "");
  // After a resize the same view is drawn again.
  w.Invalidate();
  EXPECT_EQ(w.Draw("c", size), "\x1b[H\x1b[Kc\x1b[J");
}

}  // namespace
}  // namespace orvik::tui::internal
