// The prompts in a real terminal: a tmux session runs the prompt driver,
// the test presses keys with send-keys and reads the screen with
// capture-pane. This is what shows that raw mode works (ctrl+c arrives as
// a key instead of killing the driver, typed keys are not echoed), that
// frames are redrawn in place, and that the terminal's mode comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tui/components/terminal_test_util.h"

namespace orvik::tui::components {
namespace {

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(PromptInTerminal, RawModeRedrawAndRestore) {
  if (!testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  struct Step {
    std::vector<std::string> keys;
    std::string wait_for;  // text on screen once the keys took effect
  };
  struct Case {
    std::string name;
    std::string command;  // arguments of the driver, already quoted for sh
    std::vector<Step> steps;
    std::vector<std::string> final_has;
    std::vector<std::string> final_lacks;
  } cases[] = {
      {"select moves, jumps and chooses",
       "select 'Select connector to install:' alpha beta gamma",
       {{{}, "▸ 1. alpha"}, {{"Down"}, "▸ 2. beta"}, {{"3"}, "▸ 3. gamma"}, {{"Enter"}, "exit=0"}},
       {"✓ Select connector to install:  gamma", "result: 2", "mode: icanon=1 echo=1"},
       // The option list was replaced by the summary, not left above it.
       {"alpha", "beta", "↑/↓ move"}},
      {"select cancelled with q",
       "select 'Pick one:' first second",
       {{{}, "▸ 1. first"}, {{"j"}, "▸ 2. second"}, {{"q"}, "exit=0"}},
       {"ℹ Pick one: canceled", "result: -1", "mode: icanon=1 echo=1"},
       {"first"}},
      {"confirm takes Yes after left",
       "confirm 'Install this connector?'",
       {{{}, "? Install this connector?  Yes   No  (y/n)"}, {{"Left", "Enter"}, "exit=0"}},
       {"✓ Install this connector? Yes", "result: true", "mode: icanon=1 echo=1"},
       {"(y/n)"}},
      // Without raw mode ctrl+c would kill the driver (exit=130).
      {"ctrl+c is a key",
       "confirm 'Proceed?'",
       {{{}, "? Proceed?"}, {{"C-c"}, "exit="}},
       {"ℹ Proceed? No", "result: false", "mode: icanon=1 echo=1", "exit=0"},
       {"(y/n)", "^C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Tmux tmux;
    ASSERT_TRUE(tmux.Start(std::string("'") + PROMPT_DRIVER + "' " + c.command + "\necho \"exit=$?\"\nsleep 600\n"));
    std::string screen;
    for (const Step& step : c.steps) {
      if (!step.keys.empty()) tmux.SendKeys(step.keys);
      screen = tmux.WaitForText(step.wait_for);
      ASSERT_NE(screen.find(step.wait_for), std::string::npos) << "waiting for " << step.wait_for << "\n" << screen;
    }
    for (const std::string& text : c.final_has) EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    for (const std::string& text : c.final_lacks) EXPECT_EQ(screen.find(text), std::string::npos) << text << "\n" << screen;
    // One prompt on screen: every frame was drawn over the one before.
    std::string first_line = c.command.substr(c.command.find('\'') + 1);
    first_line = first_line.substr(0, first_line.find('\''));
    EXPECT_EQ(Count(screen, first_line), 1u) << screen;
  }
}

}  // namespace
}  // namespace orvik::tui::components
