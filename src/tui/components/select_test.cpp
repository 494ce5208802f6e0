/*
 * Tests the select prompt by feeding key names straight to Update and comparing Selected, Answered
 * and the plain-text View. Further tests cover lists longer than nine, SelectedOption after a
 * cancel, the coloured frames, and RunSelectIndex reading raw bytes from a pipe. The fixture
 * switches the shared renderer to no colour and restores the saved profile after each test.
 */
#include "src/tui/components/select.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tui/key.h"
#include "lib/tui/renderer.h"

namespace orvik::tui::components {
namespace {

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultRenderer().profile();
    DefaultRenderer().SetColorProfile(ColorProfile::kNoColor);
  }
  void TearDown() override { DefaultRenderer().SetColorProfile(saved_); }

 private:
  ColorProfile saved_ = ColorProfile::kNoColor;
};

const std::vector<std::string> kThree = {"alpha", "beta", "gamma"};
const std::string kHelp = "\n  ↑/↓ move • 1-9 jump • enter select • q cancel";

// Builds the expected open frame for kThree with the cursor on the given index: the question,
// three numbered rows with '▸ ' on the cursor row, then a blank line and the help text with no
// final newline.
std::string Open(int cursor) {
  std::string out = "? Select connector to install:\n";
  for (int i = 0; i < 3; ++i) {
    out += fmt::format("{}{}. {}\n", i == cursor ? "▸ " : "  ", i + 1, kThree[static_cast<size_t>(i)]);
  }
  return out + kHelp;
}

// In the summary the option sits in a badge padded with one blank on each side. That gives the
// double space before it and the blank before the newline.
TEST_F(SelectTest, KeysAndScreensWithThreeOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    int selected;
    bool answered;
    std::string view;
  } cases[] = {
      {"start", {}, 0, false, Open(0)},
      {"down three times stops at the last", {"down", "down", "down"}, 2, false, Open(2)},
      {"j moves down", {"j"}, 1, false, Open(1)},
      {"up on the first stays", {"up"}, 0, false, Open(0)},
      {"k moves up", {"down", "down", "k"}, 1, false, Open(1)},
      {"3 jumps without choosing", {"3"}, 2, false, Open(2)},
      {"3 then enter chooses the third", {"3", "enter"}, 2, true, "✓ Select connector to install:  gamma \n"},
      {"enter chooses the first", {"enter"}, 0, true, "✓ Select connector to install:  alpha \n"},
      {"5 is beyond the list", {"down", "5"}, 1, false, Open(1)},
      {"0 does nothing", {"0"}, 0, false, Open(0)},
      {"other keys do nothing", {"left", "right", " ", "x", "tab"}, 0, false, Open(0)},
      {"q cancels", {"down", "q"}, -1, true, "ℹ Select connector to install: canceled\n"},
      {"ctrl+c cancels", {"ctrl+c"}, -1, true, "ℹ Select connector to install: canceled\n"},
      {"keys after the answer change nothing", {"2", "enter", "down", "q"}, 1, true,
       "✓ Select connector to install:  beta \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectModel m = NewSelect("Select connector to install:", kThree);
    EXPECT_FALSE(m.Init());
    for (const std::string& k : c.keys) {
      bool was_answered = m.Answered();
      Cmd cmd = m.Update(Key(k));
      // Only the key that first sets Answered may return Quit. Every other key, including those
      // after the answer, must return an empty command.
      EXPECT_EQ(cmd.kind(), !was_answered && m.Answered() ? Cmd::Kind::kQuit : Cmd::Kind::kNone) << "key " << k;
    }
    EXPECT_EQ(m.Selected(), c.selected);
    EXPECT_EQ(m.Answered(), c.answered);
    EXPECT_EQ(m.View(), c.view);
  }
}

TEST_F(SelectTest, TwelveOptions) {
  std::vector<std::string> options;
  for (int i = 1; i <= 12; ++i) options.push_back(fmt::format("option {}", i));
  SelectModel m = NewSelect("Pick:", options);
  std::string view = m.View();
  EXPECT_NE(view.find("\n  9. option 9\n"), std::string::npos);
  // From the tenth on there is no number, only three blanks.
  EXPECT_NE(view.find("\n     option 10\n     option 11\n     option 12\n"), std::string::npos) << view;

  // Digits reach only the first nine; the rest only by moving.
  (void)m.Update(Key("9"));
  EXPECT_EQ(m.Selected(), 8);
  (void)m.Update(Key("j"));
  (void)m.Update(Key("down"));
  (void)m.Update(Key("down"));
  EXPECT_EQ(m.Selected(), 11);
  // The cursor marker is followed straight by the three blanks that replace the number.
  EXPECT_NE(m.View().find("\n▸    option 12\n"), std::string::npos);
  (void)m.Update(Key("down"));
  // Down on the last option leaves the cursor there, with no wrap-around.
  EXPECT_EQ(m.Selected(), 11);
  (void)m.Update(Key("enter"));
  EXPECT_EQ(m.SelectedOption(), "option 12");
}

TEST_F(SelectTest, SelectedOption) {
  SelectModel m = NewSelect("Pick:", kThree);
  EXPECT_EQ(m.SelectedOption(), "alpha");
  (void)m.Update(Key("q"));
  EXPECT_EQ(m.Selected(), -1);
  EXPECT_EQ(m.SelectedOption(), "");
}

// With true colour on, the cursor row's marker and option take the primary styles, other rows use
// the text colour, and numbers stay faint. After enter the summary shows the option as a padded
// badge.
TEST_F(SelectTest, ColouredScreen) {
  DefaultRenderer().SetColorProfile(ColorProfile::kTrueColor);
  SelectModel m = NewSelect("Pick:", {"a", "b"});
  const std::string want = "\x1b[38;2;59;130;246m? \x1b[0mPick:\n"
                           "\x1b[38;2;237;108;157m▸ \x1b[0m\x1b[2m1. \x1b[0m\x1b[1;38;2;237;108;157ma\x1b[0m\n"
                           "  \x1b[2m2. \x1b[0m\x1b[38;2;249;250;251mb\x1b[0m\n"
                           "\n\x1b[2m  ↑/↓ move • 1-9 jump • enter select • q cancel\x1b[0m";
  EXPECT_EQ(m.View(), want);
  (void)m.Update(Key("enter"));
  EXPECT_EQ(m.View(), "\x1b[38;2;16;185;129m✓\x1b[0m Pick: \x1b[1;38;2;255;255;255;48;2;237;108;157m a \x1b[0m\n");
}

// Each input is written to a pipe before the run, and the program reads keys from it. '\r'
// chooses, so 'jj\r' gives 2 and '2\r' gives 1. The escape sequence moves down one, the same as
// 'down'. 'q' and '\x03' cancel with -1.
TEST_F(SelectTest, RunSelectIndexReadsKeysAndReturnsTheIndex) {
  struct Case {
    std::string input;
    int want;
  } cases[] = {{"\r", 0}, {"jj\r", 2}, {"2\r", 1}, {"\x1b[B\r", 1}, {"q", -1}, {"\x03", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ProgramOptions o;
    o.input_fd = in[0];
    o.output_fd = out[1];
    o.handle_signals = false;
    auto got = RunSelectIndex("Pick:", kThree, o);
    // All four ends are closed before the checks, because a failing ASSERT returns from the test
    // and would otherwise leave them open.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace orvik::tui::components
