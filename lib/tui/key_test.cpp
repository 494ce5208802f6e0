/*
 * Tests the key decoder and key names. DecodeAll feeds a whole byte string into a fresh KeyDecoder
 * and then flushes it, so held-back escapes resolve. Names turns the keys into their String names
 * for comparison. The table test covers each byte class Decode handles, the split-read test checks
 * what stays pending between Feed calls, and the round-trip test checks that Key and String invert
 * each other.
 */
#include "lib/tui/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::tui {
namespace {

std::vector<std::string> Names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const KeyMsg& k : keys) out.push_back(k.String());
  return out;
}

std::vector<std::string> DecodeAll(std::string_view bytes) {
  KeyDecoder d;
  std::vector<KeyMsg> keys = d.Feed(bytes);
  // The flush is needed for cases ending in a lone ESC, which Feed alone holds back.
  for (KeyMsg& k : d.Flush()) keys.push_back(k);
  return Names(keys);
}

TEST(KeyDecoder, DecodesTerminalInput) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"letters", "yN", {"y", "N"}},
      {"digits", "19", {"1", "9"}},
      {"space", " ", {" "}},
      {"enter is CR in raw mode", "\r", {"enter"}},
      {"enter as LF from a pipe", "\n", {"enter"}},
      {"tab", "\t", {"tab"}},
      {"backspace", "\x7f\x08", {"backspace", "backspace"}},
      {"ctrl+c", "\x03", {"ctrl+c"}},
      {"ctrl+a and ctrl+z", "\x01\x1a", {"ctrl+a", "ctrl+z"}},
      {"ctrl symbols", std::string("\x00\x1c\x1d\x1e\x1f", 5), {"ctrl+@", "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"application arrows", "\x1bOA\x1bOD", {"up", "left"}},
      {"home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {"home", "end", "home", "end", "home"}},
      {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pgup", "pgdown"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"modified arrows", "\x1b[1;5A\x1b[1;2D\x1b[1;3C", {"ctrl+up", "shift+left", "alt+right"}},
      {"alt letter", "\x1b" "a", {"alt+a"}},
      {"alt enter", "\x1b\r", {"alt+enter"}},
      {"lone escape", "\x1b", {"esc"}},
      {"double escape", "\x1b\x1b", {"esc", "esc"}},
      {"utf-8", "é✓中", {"é", "✓", "中"}},
      {"function keys are dropped", "\x1bOP\x1b[15~x", {"x"}},
      {"mouse report is dropped", "\x1b[<0;10;5Mx", {"x"}},
      {"invalid bytes are dropped", "\xff\x80" "a", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeAll(c.bytes), c.want);
  }
}

TEST(KeyDecoder, JoinsSequencesSplitAcrossReads) {
  KeyDecoder d;
  // Neither ESC nor "ESC [" emits anything, since both could still begin a longer sequence. "Ab"
  // then completes the up arrow and adds b.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_TRUE(d.Feed("[").empty());
  EXPECT_EQ(Names(d.Feed("Ab")), (std::vector<std::string>{"up", "b"}));
  EXPECT_FALSE(d.pending());

  // The lead byte 0xe2 announces three bytes, so the first two wait for the third.
  EXPECT_TRUE(d.Feed("\xe2\x9c").empty());  // half of ✓
  EXPECT_EQ(Names(d.Feed("\x93")), (std::vector<std::string>{"✓"}));

  // An escape with nothing after it becomes the escape key on Flush.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(Names(d.Flush()), (std::vector<std::string>{"esc"}));
  EXPECT_FALSE(d.pending());
}

TEST(Key, NamesRoundTrip) {
  // Each name must survive Key then String unchanged; this includes stacked modifiers on a control
  // key (ctrl+alt+x) and a multi-byte rune (é).
  for (std::string name : {"a", "Y", " ", "enter", "ctrl+c", "up", "down", "left", "right", "backspace", "esc",
                           "tab", "shift+tab", "alt+a", "ctrl+up", "shift+left", "é", "1", "pgdown", "ctrl+alt+x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Key(name).String(), name);
  }
  EXPECT_EQ(Key("ctrl+c").type, KeyType::kCtrl);
  EXPECT_EQ(Key(" ").type, KeyType::kSpace);
  EXPECT_EQ(Key("+").String(), "+");
  KeyDecoder d;
  // Decoded keys must equal built keys in every field, including empty runes and clear flags,
  // through the defaulted operator==.
  EXPECT_EQ(d.Feed("\x03").at(0), Key("ctrl+c"));
  EXPECT_EQ(d.Feed("\x1b[A").at(0), Key("up"));
}

}  // namespace
}  // namespace orvik::tui
