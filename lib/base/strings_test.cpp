/*
 * Tests the text helpers against fixed expected strings, and checks the eight-byte word paths
 * against a plain byte-by-byte loop. The cases cover Go-style quoting, EqualFold across ASCII and
 * accented letters, CompareFold ordering, and UTF-8 validation, repair, counting and truncation.
 * They also cover splitting, trimming and replacing, and percent decoding that keeps malformed
 * escapes.
 */
#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace orvik::base {
namespace {

TEST(Quote, GoEscapes) {
  // Each case pairs raw input with its quoted form. The NUL case builds its string with an
  // explicit length of 5 so that the embedded zero byte is kept.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // The expected output is traced, so a failing case names itself.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(Text, CaseAndUTF8) {
  EXPECT_TRUE(EqualFold("Orvik", "oRVIK"));
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_LT(CompareFold("alpha", "Beta"), 0);
  EXPECT_LT(CompareFold("Alpha", "alpha"), 0) << "ties break by bytes";

  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("h\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80")) << "surrogates are invalid";
  // A fault anywhere in or after runs of ASCII, across word boundaries.
  for (size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    // The 24 bytes hold three words, so positions 0 to 19 put the bad byte in every slot of the
    // first two words and in part of the third.
    std::string text(24, 'a');
    EXPECT_TRUE(ValidUTF8(text));
    text[at] = '\xff';
    EXPECT_FALSE(ValidUTF8(text));
    // The two-byte sequence grows the text by one byte and leaves it valid.
    text.replace(at, 1, "\xc3\xa9");
    EXPECT_TRUE(ValidUTF8(text));
    text.resize(at + 1);  // the sequence cut after its first byte
    EXPECT_FALSE(ValidUTF8(text));
  }
  // Each invalid byte, whether a stray 0xFF or a lead byte cut off at the end, becomes its own
  // U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xff" "b\xc3"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  // A genuine U+FFFD already in the input is kept as it is and is not treated as an error.
  EXPECT_EQ(ToValidUTF8("ok\xef\xbf\xbd"), "ok\xef\xbf\xbd");
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(TruncateUTF8("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(TruncateUTF8("h\xc3\xa9llo", 3), "h\xc3\xa9");
  EXPECT_EQ(TruncateUTF8("abc", 10), "abc");
  EXPECT_EQ(TruncateRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
}

// The case folding and the ASCII check work on eight bytes at a time:
// every byte value, at every position of a word and in the tail, must come
// out as a byte-by-byte loop has it.
TEST(Text, LowerAndASCIIEveryByteEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    // Lengths 1 to 19 give zero, one and two full words with tails of every size from 0 to 7. The
    // upper-case 'Q' filler must itself fold to 'q'.
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string s(len, 'Q');
        s[at] = static_cast<char>(b);
        std::string want = s;
        for (char& c : want) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        ASSERT_EQ(ToLowerASCII(s), want) << "byte " << b << " at " << at << " of " << len;
        ASSERT_EQ(IsASCII(s), b < 0x80) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
  EXPECT_TRUE(IsASCII(""));
  EXPECT_EQ(ToLowerASCII(""), "");
}

TEST(Text, SplitTrimReplace) {
  EXPECT_EQ(Split("a__b__c", "__"), (std::vector<std::string>{"a", "b", "c"}));
  // An empty input still yields one empty element.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(TrimPrefix("orvik.app.log", "orvik."), "app.log");
  EXPECT_EQ(JoinStrings({"a", "b"}, ", "), "a, b");
}

TEST(Text, PercentDecodeKeepsMalformedEscapes) {
  EXPECT_EQ(PercentDecode("%41b%2fc%C3%BC"), "Ab/c\xc3\xbc");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%4"), "%4");
  EXPECT_EQ(PercentDecode("%zz%%41"), "%zz%A");
  // A decoded zero byte stays in the output.
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace orvik::base
