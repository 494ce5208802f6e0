/*
 * Tests TextInput editing through key messages, the character limit and focus, and the exact
 * output of View. Field binds the cursor and placeholder styles to a true-colour renderer, so
 * their escape sequences are fixed; the prompt and text styles carry no attributes and render as
 * plain text.
 */
#include "lib/tui/text_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tui/key.h"
#include "lib/tui/renderer.h"

namespace orvik::tui {
namespace {

const Renderer kTrue(ColorProfile::kTrueColor);

TextInput Field() {
  TextInput in;
  in.cursor_style = Style().Reverse().BindTo(kTrue);
  in.placeholder_style = Style().Faint().BindTo(kTrue);
  in.Focus();
  return in;
}

// E.g. "ctrl+u deletes to the start": the cursor starts at 11, two lefts bring it to 9, and
// erasing 0 to 9 leaves "ld".
TEST(TextInput, Editing) {
  struct Case {
    std::string name;
    std::string start;
    std::vector<std::string> keys;
    std::string value;
    int cursor;
  } cases[] = {
      {"typing", "", {"a", "b", " ", "c"}, "ab c", 4},
      {"utf-8", "", {"é", "中"}, "é中", 2},
      {"backspace", "abc", {"backspace"}, "ab", 2},
      {"backspace at the start", "abc", {"home", "backspace"}, "abc", 0},
      {"insert in the middle", "ac", {"left", "b"}, "abc", 2},
      {"delete under the cursor", "abc", {"home", "delete"}, "bc", 0},
      {"ctrl+d deletes too", "abc", {"ctrl+a", "ctrl+d"}, "bc", 0},
      {"delete at the end", "abc", {"delete"}, "abc", 3},
      {"moves stop at the ends", "ab", {"right", "left", "left", "left"}, "ab", 0},
      {"ctrl+b ctrl+f ctrl+e", "ab", {"ctrl+b", "ctrl+b", "ctrl+f", "ctrl+e"}, "ab", 2},
      {"ctrl+u deletes to the start", "hello world", {"left", "left", "ctrl+u"}, "ld", 0},
      {"ctrl+k deletes to the end", "hello world", {"home", "right", "ctrl+k"}, "h", 1},
      {"ctrl+w deletes a word", "hello big world", {"ctrl+w"}, "hello big ", 10},
      {"alt+backspace over blanks", "hello big  ", {"alt+backspace"}, "hello ", 6},
      {"keys for the model are ignored", "x", {"enter", "esc", "ctrl+c", "up", "tab"}, "x", 1},
      {"alt letters are not text", "x", {"alt+b"}, "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextInput in = Field();
    in.SetValue(c.start);
    // Each key must yield an empty command.
    for (const std::string& k : c.keys) EXPECT_FALSE(in.Update(Key(k)));
    EXPECT_EQ(in.Value(), c.value);
    EXPECT_EQ(in.Cursor(), c.cursor);
  }
}

TEST(TextInput, LimitAndFocus) {
  TextInput in = Field();
  in.char_limit = 3;
  // The fourth key is dropped at the limit of 3.
  for (std::string k : {"a", "b", "c", "d"}) (void)in.Update(Key(k));
  EXPECT_EQ(in.Value(), "abc");
  in.SetValue("wxyz");
  EXPECT_EQ(in.Value(), "wxy");
  in.Blur();
  (void)in.Update(Key("backspace"));
  EXPECT_EQ(in.Value(), "wxy") << "a field without focus ignores keys";
}

TEST(TextInput, View) {
  const std::string rev = "\x1b[7m", faint = "\x1b[2m", reset = "\x1b[0m";
  TextInput in = Field();
  in.placeholder = "orvik-device";
  // Focused with an empty value, the placeholder's first character shows reversed and the rest
  // faint.
  EXPECT_EQ(in.View(), "> " + rev + "o" + reset + faint + "rvik-device" + reset);
  in.Blur();
  EXPECT_EQ(in.View(), "> " + faint + "orvik-device" + reset);
  in.Focus();
  in.SetValue("abc");
  // With the cursor at the end, a reversed blank cell follows the text.
  EXPECT_EQ(in.View(), "> abc" + rev + " " + reset);
  in.SetCursor(1);
  EXPECT_EQ(in.View(), "> a" + rev + "b" + reset + "c");
  in.echo = EchoMode::kPassword;
  EXPECT_EQ(in.View(), "> •" + rev + "•" + reset + "•");
  in.echo = EchoMode::kNone;
  // kNone shows no characters, only the blank cursor cell.
  EXPECT_EQ(in.View(), "> " + rev + " " + reset);
  in.prompt = "";
  in.Blur();
  in.echo = EchoMode::kNormal;
  // Blurred and with no prompt, the text shows alone with no cursor cell.
  EXPECT_EQ(in.View(), "abc");
}

}  // namespace
}  // namespace orvik::tui
