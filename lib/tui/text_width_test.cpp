/*
 * Table-driven tests for the terminal text measuring functions: each case list runs in a loop
 * under SCOPED_TRACE, so a failing expectation reports the input text (and, for Wrap, the width)
 * that produced it.
 */
#include "lib/tui/text_width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::tui {
namespace {

TEST(DisplayWidth, CountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      // The symbols the status lines, prompts and spinners draw: one cell each.
      {"✓", 1}, {"⚠", 1}, {"ℹ", 1}, {"⟳", 1}, {"○", 1}, {"●", 1}, {"◆", 1},
      {"▸", 1}, {"✗", 1}, {"·", 1}, {"•", 1}, {"↻", 1}, {"—", 1}, {"↑/↓", 3},
      {"⣾ ⣽ ⣻ ⢿ ⡿ ⣟ ⣯ ⣷", 15}, {"\u2800\u2800", 2},
      {"╭─╮│╰╯┌┐└┘", 10},
      // Wide and zero-width characters.
      {"中文", 4}, {"😀", 2}, {"e\u0301", 1}, {"a\u200bb", 2},
      // Escape sequences take no cell.
      {"\x1b[1;38;2;237;108;157m◆ Orvik\x1b[0m", 7},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"\x1b[K\x1b[2Ax", 1},
      // Control characters draw nothing; an invalid byte draws a replacement.
      {"a\tb\r", 2}, {"\xff" "a", 2}, {"\xe2\x9c", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
}

TEST(SplitLines, KeepsEmptyLines) {
  EXPECT_EQ(SplitLines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  // The trailing newline yields a last, empty line of width 0, so the widest line is the three
  // one-cell check marks.
  EXPECT_EQ(BlockWidth("ab\n✓✓✓\n"), 3);
}

// Escape sequences after the cut are kept, so the closing reset survives, and a width of 0 keeps
// no character at all.
TEST(Truncate, CutsAtCellsAndKeepsEscapes) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\x1b[0m"},
      {"中文字", 3, "中"},  // the second wide character would straddle the edge
      {"✓ ok", 2, "✓ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Truncate(c.text, c.width), c.want);
  }
}

// At width 8, "hello wo" fills the line, so "r" forces a break at the last blank: the line becomes
// "hello" and "wo" carries over. At width 5 the blank itself lands at the edge and is dropped.
TEST(Wrap, BreaksAtBlanksThenInsideWords) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"hello world", 20, {"hello world"}},
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 8, {"hello", "world"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"a bc defg", 4, {"a bc", "defg"}},
      {"✓✓✓✓", 2, {"✓✓", "✓✓"}},
      {"anything", 0, {"anything"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.width));
    EXPECT_EQ(Wrap(c.text, c.width), c.want);
  }
}

TEST(StripEscapes, LeavesOnlyText) {
  EXPECT_EQ(StripEscapes("\x1b[1m✓\x1b[0m done\x1b[K"), "✓ done");
}

}  // namespace
}  // namespace orvik::tui
