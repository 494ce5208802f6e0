/*
 * Checks that CleanText strips escape sequences, turns whitespace into blanks, replaces invalid
 * bytes and passes non-ASCII text through, and that CutText behaves at and past its limit.
 */
#include "src/registry/text.h"

#include <gtest/gtest.h>

namespace orvik::registry {
namespace {

TEST(CleanText, DropsControlsThatWouldReachTheTerminal) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"a\x1b[2J\x1b]8;;http://evil\x07z", "a[2J]8;;http://evilz"},
           Case{"line\nbreak\ttab", "line break tab"},
           Case{"c1\xc2\x9b" "31m", "c131m"},
           Case{"del\x7f!", "del!"},
           Case{"bidi\xe2\x80\xae" "evil", "bidievil"},
           Case{"bad\xff utf8", "bad\xef\xbf\xbd utf8"},
           Case{"ünïcode ✓", "ünïcode ✓"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanText(c.in), c.want);
  }
  // The control bytes and the blank between them are removed; the backslash stays.
  EXPECT_EQ(CleanLinkTarget("https://x/pkg\x07 \x1b\\y"), "https://x/pkg\\y");
}

TEST(CutText, CutsAtCodePointBoundaries) {
  EXPECT_EQ(CutText(std::string(70, 'a'), 70), std::string(70, 'a'));
  // One byte over the limit: 67 bytes plus "..." fill exactly 70.
  EXPECT_EQ(CutText(std::string(71, 'a'), 70), std::string(67, 'a') + "...");
  // "é" is two bytes; the 67th byte would split it.
  std::string text = std::string(66, 'a') + "éééé";
  EXPECT_EQ(CutText(text, 70), std::string(66, 'a') + "...");
}

}  // namespace
}  // namespace orvik::registry
