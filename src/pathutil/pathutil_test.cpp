/*
 * Checks SafeSegment against fixed expected outputs, then checks every byte value against the
 * rules that keep the result a single path segment.
 */
#include "src/pathutil/pathutil.h"

#include <string>

#include <gtest/gtest.h>

namespace orvik::pathutil {
namespace {

TEST(SafeSegment, Table) {
  struct Case {
    std::string input;
    bool collapse;
    std::string want;
  } cases[] = {
      {"my server/2", false, "my_server_2"},
      {"a..b", true, "a__b"},
      {"a..b", false, "a..b"},
      {"...", true, "__."},
      {"....", true, "____"},
      {".", true, "_."},
      {".", false, "."},
      {"..", true, "__"},
      {"..", false, ".."},
      {"\xC3\xA9", false, "__"},
      {"", false, ""},
      {"", true, ""},
      {"../../etc/passwd", true, "______etc_passwd"},
      {"a/../b", true, "a____b"},
      {"Name-1_x.y", true, "Name-1_x.y"},
      {std::string("nul\0byte", 8), false, "nul_byte"},
      {"back\\slash", false, "back_slash"},
      {"-dev", true, "-dev"},
  };
  for (const auto& c : cases) {
    // The trace names the failing input and mode, since several cases share an input.
    SCOPED_TRACE(testing::PrintToString(c.input) + (c.collapse ? " collapsing" : ""));
    EXPECT_EQ(SafeSegment(c.input, c.collapse), c.want);
  }
}

TEST(SafeSegment, NeverEscapesItsDirectory) {
  // Every byte value, alone and in pairs with dots, stays one harmless
  // segment.
  for (int b = 0; b < 256; ++b) {
    // Each byte is tried alone, followed by a dot pair, and as two dots, the byte, one dot; when
    // the byte is '.' these become "...", "..." and "....".
    for (std::string s : {std::string(1, static_cast<char>(b)), std::string(1, static_cast<char>(b)) + "..",
                          ".." + std::string(1, static_cast<char>(b)) + "."}) {
      std::string out = SafeSegment(s, true);
      SCOPED_TRACE(testing::PrintToString(s));
      EXPECT_FALSE(out.empty());
      EXPECT_EQ(out.find('/'), std::string::npos);
      EXPECT_EQ(out.find('\0'), std::string::npos);
      EXPECT_NE(out, ".");
      EXPECT_NE(out, "..");
      // This is stricter than the two checks above: no ".." may survive anywhere in the result,
      // not only as the whole result.
      EXPECT_EQ(out.find(".."), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvik::pathutil
