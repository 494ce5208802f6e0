/*
 * Tests the confirmation prompt: a table of key sequences checks the answer, cursor, returned
 * command and drawn screen, another test checks exact coloured output, and a last one runs
 * RunConfirm over pipes to check the answer, the final frame and the error at end of input.
 */
#include "src/tui/components/confirm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tui/key.h"
#include "lib/tui/renderer.h"

namespace orvik::tui::components {
namespace {

class ConfirmTest : public ::testing::Test {
 protected:
  // The default renderer is shared by the whole process, so its colour profile is saved and put
  // back; no-colour makes views plain text that the constants can match.
  void SetUp() override {
    saved_ = DefaultRenderer().profile();
    DefaultRenderer().SetColorProfile(ColorProfile::kNoColor);
  }
  void TearDown() override { DefaultRenderer().SetColorProfile(saved_); }

 private:
  ColorProfile saved_ = ColorProfile::kNoColor;
};

// Each button is padded by one column on both sides, which gives the doubled spaces around "Yes"
// and "No".
const std::string kAsk = "? Install this connector?  Yes   No  (y/n)\n";
const std::string kYes = "✓ Install this connector? Yes\n";
const std::string kNo = "ℹ Install this connector? No\n";

TEST_F(ConfirmTest, KeysAndScreens) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    bool answered;
    bool confirmed;
    int selected;
    std::string view;
  } cases[] = {
      {"nothing pressed", {}, false, false, 1, kAsk},
      {"enter first takes No", {"enter"}, true, false, 1, kNo},
      {"left then enter takes Yes", {"left", "enter"}, true, true, 0, kYes},
      {"space is enter", {" "}, true, false, 1, kNo},
      {"left then space", {"left", " "}, true, true, 0, kYes},
      {"h and l move too", {"h", "l", "h", "enter"}, true, true, 0, kYes},
      {"Y accepts on No", {"Y"}, true, true, 1, kYes},
      {"y accepts", {"y"}, true, true, 1, kYes},
      {"N declines on Yes", {"left", "N"}, true, false, 0, kNo},
      {"n declines", {"n"}, true, false, 1, kNo},
      {"q declines", {"left", "q"}, true, false, 0, kNo},
      {"ctrl+c declines", {"left", "ctrl+c"}, true, false, 0, kNo},
      {"left on Yes stays", {"left", "left"}, false, false, 0, kAsk},
      {"right on No stays", {"right"}, false, false, 1, kAsk},
      {"other keys do nothing", {"x", "up", "down", "esc", "tab"}, false, false, 1, kAsk},
      {"keys after the answer change nothing", {"y", "n", "left", "enter"}, true, true, 1, kYes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmModel m("Install this connector?");
    EXPECT_FALSE(m.Init());
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // Comparing the answered state before and after each key picks out the single key that
      // answered.
      bool was_answered = m.Answered();
      Cmd cmd = m.Update(Key(c.keys[i]));
      // The answering key, and only it, quits.
      bool answering = !was_answered && m.Answered();
      EXPECT_EQ(cmd.kind(), answering ? Cmd::Kind::kQuit : Cmd::Kind::kNone) << "key " << c.keys[i];
    }
    EXPECT_EQ(m.Answered(), c.answered);
    EXPECT_EQ(m.Confirmed(), c.confirmed);
    EXPECT_EQ(m.Selected(), c.selected);
    EXPECT_EQ(m.View(), c.view);
  }
}

TEST_F(ConfirmTest, OtherMessagesAreIgnored) {
  ConfirmModel m("Proceed?");
  // An ignored message returns an empty Cmd, which tests false.
  EXPECT_FALSE(m.Update(WindowSizeMsg{80, 24}));
  EXPECT_FALSE(m.Update(Msg(42)));
  EXPECT_FALSE(m.Answered());
  EXPECT_EQ(m.Selected(), 1);
}

TEST_F(ConfirmTest, ColouredScreen) {
  // The expected escape strings hold only for the true-colour profile set here; TearDown restores
  // the saved profile after the test.
  DefaultRenderer().SetColorProfile(ColorProfile::kTrueColor);
  ConfirmModel m("Proceed?");
  const std::string info = "\x1b[38;2;59;130;246m? \x1b[0m";
  const std::string active_no = "\x1b[1;38;2;255;255;255;48;2;237;108;157m No \x1b[0m";
  const std::string inactive_yes = "\x1b[38;2;249;250;251;48;2;31;41;55m Yes \x1b[0m";
  const std::string yn = "\x1b[2m (y/n)\x1b[0m";
  EXPECT_EQ(m.View(), info + "Proceed? " + inactive_yes + " " + active_no + yn + "\n");
  (void)m.Update(Key("left"));
  const std::string active_yes = "\x1b[1;38;2;255;255;255;48;2;237;108;157m Yes \x1b[0m";
  const std::string inactive_no = "\x1b[38;2;249;250;251;48;2;31;41;55m No \x1b[0m";
  EXPECT_EQ(m.View(), info + "Proceed? " + active_yes + " " + inactive_no + yn + "\n");
  (void)m.Update(Key("enter"));
  EXPECT_EQ(m.View(), "\x1b[38;2;16;185;129m✓\x1b[0m Proceed? \x1b[38;2;16;185;129mYes\x1b[0m\n");
  ConfirmModel declined("Proceed?");
  (void)declined.Update(Key("n"));
  EXPECT_EQ(declined.View(), "\x1b[38;2;59;130;246mℹ\x1b[0m Proceed? \x1b[2mNo\x1b[0m\n");
}

// RunConfirm without a terminal: keys come from a pipe, frames go to
// another; the final frame is the summary.
TEST_F(ConfirmTest, RunConfirmReadsKeysAndReturnsTheAnswer) {
  struct Case {
    std::string input;
    bool close_input;
    bool ok;
    bool want;
    std::string error;
  } cases[] = {
      {"y", false, true, true, ""},
      {"\r", false, true, false, ""},
      {"\x1b[D\r", false, true, true, ""},
      {"\x03", false, true, false, ""},
      {"", true, false, false, "reading input: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // One pipe carries keys into the program and the other collects the frames it writes.
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // All input is written before RunConfirm starts, so the keys are already waiting when the
    // program reads.
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closing the write end makes the program's read see end of input, which RunConfirm reports as
    // the "reading input: EOF" error.
    if (c.close_input) ::close(in[1]);
    ProgramOptions o;
    o.input_fd = in[0];
    o.output_fd = out[1];
    o.handle_signals = false;
    auto got = RunConfirm("Install this connector?", o);
    ::close(out[1]);
    std::string frames;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) frames.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(in[0]);
    // In the cases that keep input open, its write end is only closed after the run.
    if (!c.close_input) ::close(in[1]);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      // The output holds every frame, so the test only checks that the summary line appears
      // somewhere in it.
      EXPECT_NE(frames.find(c.want ? "✓ Install this connector? Yes" : "ℹ Install this connector? No"),
                std::string::npos)
          << frames;
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvik::tui::components
