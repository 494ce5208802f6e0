// The usage examples of the lib/tui headers, run as written (with pipes in
// place of the terminal), so the documentation cannot drift.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tui/color.h"
#include "lib/tui/errors.h"
#include "lib/tui/input_line.h"
#include "lib/tui/key.h"
#include "lib/tui/message.h"
#include "lib/tui/program.h"
#include "lib/tui/renderer.h"
#include "lib/tui/spinner.h"
#include "lib/tui/style.h"
#include "lib/tui/terminal.h"
#include "lib/tui/text_input.h"
#include "lib/tui/text_width.h"

namespace orvik {
namespace {

namespace tui = ::orvik::tui;

// Keys is a pipe with the given input, its write end closed when done.
struct Keys {
  // Starting at -1 keeps fd() and the destructor well-defined even when pipe fails.
  int fds[2] = {-1, -1};
  explicit Keys(std::string_view bytes) {
    if (::pipe(fds) != 0) return;
    // All input is written before any reader runs, so the bytes must fit in the pipe buffer or
    // this write blocks.
    [[maybe_unused]] auto n = ::write(fds[1], bytes.data(), bytes.size());
  }
  // The write end stays open until here, so a reader that drains the input waits rather than
  // seeing end of input, unless a test closes it early.
  ~Keys() {
    for (int fd : fds) ::close(fd);
  }
  int fd() const { return fds[0]; }
};

// Reads come from the pipe, output goes to out_fd, and handle_signals is cleared.
tui::ProgramOptions Opts(const Keys& keys, int out_fd) {
  tui::ProgramOptions o;
  o.input_fd = keys.fd();
  o.output_fd = out_fd;
  o.handle_signals = false;
  return o;
}

// Rendered frames are written here and discarded, since the tests inspect only the final model.
int DevNull() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// program.h
class Counter : public tui::Model {
 public:
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* k = msg.As<tui::KeyMsg>()) {
      // A "\r" byte arrives as the key named "enter".
      if (k->String() == "enter") return tui::Quit();
      if (k->String() == "up") ++n;
    }
    return {};
  }
  std::string View() const override { return fmt::format("n = {}\n", n); }
  int n = 0;
};

TEST(Examples, Program) {
  // Two up-arrow escape sequences, then a carriage return, which should leave n at 2 and quit.
  Keys keys("\x1b[A\x1b[A\r");
  int out = DevNull();
  auto final_model = tui::Run(std::make_unique<Counter>(), Opts(keys, out));
  ::close(out);
  ASSERT_TRUE(final_model.has_value()) << final_model.error().message();
  // Run hands back the model as a base pointer, so it is cast back to read n.
  int n = static_cast<Counter&>(**final_model).n;
  EXPECT_EQ(n, 2);
}

// message.h
struct Agent {
  std::string name;
};
// This is a fixed stub returning one agent, so the test can count on exactly one result.
std::vector<Agent> FindAgents(const base::Context&) { return {{"Cursor"}}; }
struct DetectedMsg {
  std::vector<Agent> agents;
};
// A Cmd is a function of the context that returns a Msg, and the DetectedMsg value is wrapped into
// that Msg on return.
tui::Cmd Detect() {
  return [](const base::Context& ctx) -> tui::Msg { return DetectedMsg{FindAgents(ctx)}; };
}
class Detecting : public tui::Model {
 public:
  // Batch starts the spinner's tick and the detection together, so the spinner animates while
  // Detect runs.
  tui::Cmd Init() override { return tui::Batch({spinner_.Tick(), Detect()}); }
  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* d = msg.As<DetectedMsg>()) {
      agents_ = d->agents;
      return tui::Quit();  // the header's example waits for "q" instead
    }
    if (const auto* k = msg.As<tui::KeyMsg>(); k && k->String() == "q") return tui::Quit();
    // Every other message, ticks included, goes to the spinner, whose returned Cmd schedules its
    // next frame.
    return spinner_.Update(msg);
  }
  std::string View() const override { return spinner_.View() + " Detecting agents...\n"; }
  std::vector<Agent> agents_;
  tui::Spinner spinner_ = tui::Spinner::Dot();
};

// The input is empty and its write end stays open, so only the DetectedMsg can end this program.
TEST(Examples, MessagesAndCommands) {
  Keys keys("");
  int out = DevNull();
  auto final_model = tui::Run(std::make_unique<Detecting>(), Opts(keys, out));
  ::close(out);
  ASSERT_TRUE(final_model.has_value()) << final_model.error().message();
  ASSERT_EQ(static_cast<Detecting&>(**final_model).agents_.size(), 1u);
}

// spinner.h
class Loading : public tui::Model {
 public:
  tui::Spinner spinner_ = tui::Spinner::Dot().WithStyle(tui::Style().Foreground("#ED6C9D"));
  tui::Cmd Init() override { return spinner_.Tick(); }
  tui::Cmd Update(const tui::Msg& msg) override {
    // The frame is checked before the spinner updates, so the program quits with the frame exactly
    // at 2 and never advances past it.
    if (spinner_.frame() == 2) return tui::Quit();  // not in the header: ends the test
    return spinner_.Update(msg);
  }
  std::string View() const override { return spinner_.View() + " Loading...\n"; }
};

TEST(Examples, Spinner) {
  Keys keys("");
  int out = DevNull();
  auto final_model = tui::Run(std::make_unique<Loading>(), Opts(keys, out));
  ::close(out);
  ASSERT_TRUE(final_model.has_value()) << final_model.error().message();
  EXPECT_EQ(static_cast<Loading&>(**final_model).spinner_.frame(), 2u);
}

// text_input.h
class NamePrompt : public tui::Model {
 public:
  NamePrompt() {
    input_.placeholder = "my-laptop";
    // Focused before Run starts, so the first typed keys already reach the input.
    input_.Focus();
  }
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg& msg) override {
    if (const auto* k = msg.As<tui::KeyMsg>()) {
      if (k->String() == "enter") return tui::Quit();
      if (k->String() == "ctrl+c" || k->String() == "esc") {
        aborted = true;
        return tui::Quit();
      }
    }
    // Keys other than enter, ctrl+c and esc, and all other messages, go to the input.
    return input_.Update(msg);
  }
  std::string View() const override { return "Device Name\n" + input_.View() + "\n"; }
  tui::TextInput input_;
  bool aborted = false;
};

TEST(Examples, TextInput) {
  struct Case {
    std::string typed;
    std::string value;
    bool aborted;
  } cases[] = {{"box\x7fx\r", "box", false}, {"abc\x03", "abc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Keys keys(c.typed);
    int out = DevNull();
    auto final_model = tui::Run(std::make_unique<NamePrompt>(), Opts(keys, out));
    ::close(out);
    ASSERT_TRUE(final_model.has_value()) << final_model.error().message();
    auto& m = static_cast<NamePrompt&>(**final_model);
    EXPECT_EQ(m.input_.Value(), c.value);
    EXPECT_EQ(m.aborted, c.aborted);
  }
}

// key.h
TEST(Examples, KeyNames) {
  std::vector<std::string> seen;
  // The decoder splits these bytes into five keys: "q", "ctrl+c", " ", "up" and "k".
  for (const tui::KeyMsg& key : tui::KeyDecoder().Feed("q\x03 \x1b[Ak")) {
    std::string k = key.String();
    if (k == "ctrl+c" || k == "q") seen.push_back("quit");
    if (k == "up" || k == "k") seen.push_back("up");
    if (k == " ") seen.push_back("toggle");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"quit", "quit", "toggle", "up", "up"}));
}

// input_line.h and errors.h
TEST(Examples, InputLine) {
  // Closing the write end lets the second read see end of input instead of blocking.
  Keys keys("t0ken\n");
  ::close(keys.fds[1]);
  // The closed end is marked -1 so the destructor does not close that descriptor number again.
  keys.fds[1] = -1;
  // A pipe is not a terminal, so ReadSecret reads it as ReadLine does.
  auto token = tui::ReadSecret(keys.fd());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "t0ken");
  auto more = tui::ReadSecret(keys.fd());
  ASSERT_FALSE(more.has_value());
  EXPECT_FALSE(base::Is(more.error(), tui::kErrInterrupted));
  // End of input before any byte gives kErrEOF, and not kErrInterrupted.
  EXPECT_TRUE(base::Is(more.error(), base::kErrEOF));
}

// terminal.h
TEST(Examples, TerminalDetection) {
  Keys keys("");
  EXPECT_FALSE(tui::IsTerminal(keys.fd()));
  // A pipe has no terminal mode to change, so entering raw mode fails.
  auto raw = tui::RawMode::Enter(keys.fd());
  EXPECT_FALSE(raw.has_value()) << "a pipe has no terminal mode";
  EXPECT_FALSE(tui::GetTerminalSize(keys.fd()).has_value());
}

// text_width.h and color.h
TEST(Examples, WidthsAndColours) {
  // Escape sequences take no columns, and "✓ done" takes six.
  EXPECT_EQ(tui::DisplayWidth("\x1b[1m✓ done\x1b[0m"), 6);
  // Each of the two wide characters takes two columns.
  EXPECT_EQ(tui::DisplayWidth("中文"), 4);
  // Truncate keeps the escape sequences around the three characters kept.
  EXPECT_EQ(tui::Truncate("\x1b[31mabcdef\x1b[0m", 3), "\x1b[31mabc\x1b[0m");
  constexpr tui::Color kPink("#ED6C9D");
  EXPECT_EQ(kPink.SgrParams(tui::ColorProfile::kTrueColor, false), "38;2;237;108;157");
  EXPECT_EQ(kPink.SgrParams(tui::ColorProfile::kANSI256, false), "38;5;205");
  EXPECT_EQ(kPink.SgrParams(tui::ColorProfile::kNoColor, false), "");
}

}  // namespace
}  // namespace orvik
