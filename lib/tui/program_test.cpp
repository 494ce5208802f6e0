/*
 * Drives Program through Run, Send and its options against pipes, which are not terminals, and
 * against a pseudo-terminal from pty_test_util.h, which is. Each test builds a FuncModel whose
 * init, update and view lambdas carry only the behaviour under test, and whose log records what
 * update saw. The test then reads that log back from the model Run returns. Terminal tests call
 * Run on a jthread, type on the master side and read the drawn bytes until a marker appears; pipe
 * tests call Run directly with the input already written. Signal handling is off unless a test
 * turns it back on.
 */
#include "lib/tui/program.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "lib/tui/pty_test_util.h"

namespace orvik::tui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// FuncModel is a model made of three functions, so each test states only
// the behaviour it needs.
class FuncModel : public Model {
 public:
  // The defaults give no command and an empty frame, so a test sets only the lambdas it needs; a
  // model left with all defaults never quits by itself, which Failures and ContextEndsTheProgram
  // rely on.
  std::function<Cmd()> init = [] { return Cmd(); };
  std::function<Cmd(FuncModel&, const Msg&)> update = [](FuncModel&, const Msg&) { return Cmd(); };
  std::function<std::string(const FuncModel&)> view = [](const FuncModel&) { return std::string(); };
  std::vector<std::string> log;  // what update saw, for the assertions

  Cmd Init() override { return init(); }
  Cmd Update(const Msg& msg) override { return update(*this, msg); }
  std::string View() const override { return view(*this); }
};

// Non-key messages such as window sizes or command results map to "", which Counter skips without
// logging.
std::string KeyName(const Msg& m) {
  const auto* k = m.As<KeyMsg>();
  return k ? k->String() : "";
}

// Pipe is an input or output that is not a terminal.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // If pipe2 fails both ends stay -1; O_CLOEXEC keeps the ends from leaking into programs
    // started by exec.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  void Write(std::string_view s) const { [[maybe_unused]] auto n = ::write(w, s.data(), s.size()); }
  // Closing the write end is what lets the reader see EOF; setting w to -1 stops the destructor
  // from closing it a second time.
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Signal handling is process-wide and only one program may hold it, so tests leave it off; the
// resize and SIGTERM tests switch it back on.
ProgramOptions Quiet(int input_fd, int output_fd) {
  ProgramOptions o;
  o.input_fd = input_fd;
  o.output_fd = output_fd;
  o.handle_signals = false;
  return o;
}

// Counter counts "up" keys and ends on "enter" or "ctrl+c".
std::unique_ptr<FuncModel> Counter() {
  auto m = std::make_unique<FuncModel>();
  // Every key is logged, the ending one too, so typing up, up, enter leaves {"up", "up", "enter"}
  // and the view shows count 2.
  m->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    std::string k = KeyName(msg);
    if (k.empty()) return {};
    self.log.push_back(k);
    if (k == "enter" || k == "ctrl+c") return Quit();
    return {};
  };
  m->view = [](const FuncModel& self) {
    size_t ups = std::count(self.log.begin(), self.log.end(), "up");
    return fmt::format("count {}\n", ups);
  };
  return m;
}

TEST(Program, RawModeRedrawAndRestoreOnATerminal) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.Mode();
  ASSERT_TRUE(before.c_lflag & ICANON);

  std::optional<base::Result<std::unique_ptr<Model>>> result;
  // Run blocks until it sees enter, so it runs on its own thread while this thread plays the user
  // on the master side; result is read only after join.
  std::jthread runner([&] { result.emplace(tui::Run(Counter(), Quiet(pty.slave(), pty.slave()))); });

  pty.ReadUntilContains("count 0");
  termios during = pty.Mode();
  // ICRNL is off as well, so Enter arrives as "\r"; that is why the test types "\r" and not "\n"
  // to end the program.
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(during.c_iflag & ICRNL);
  EXPECT_TRUE(during.c_oflag & OPOST) << "\"\\n\" must still start a line";

  // Two up-arrow escape sequences; afterwards the view reads count 2.
  pty.Type("\x1b[A\x1b[A");
  std::string out = pty.ReadUntilContains("count 2");
  pty.Type("\r");
  runner.join();

  ASSERT_TRUE(result->has_value()) << result->error().message();
  auto& model = static_cast<FuncModel&>(***result);
  EXPECT_EQ(model.log, (std::vector<std::string>{"up", "up", "enter"}));

  // Showing the cursor is part of the restore, so waiting for it means the final bytes have been
  // written.
  out = pty.ReadUntilContains("\x1b[?25h", 2s);
  EXPECT_THAT(out, HasSubstr("\x1b[?25l"));  // cursor hidden while running...
  EXPECT_THAT(out, HasSubstr("\x1b[?25h"));  // ...and shown again
  EXPECT_THAT(out, HasSubstr("\x1b[1A\r\x1b[Kcount 2"));  // redrawn in place, not appended
  EXPECT_THAT(out, Not(HasSubstr("^[")));  // typed keys were not echoed
  EXPECT_THAT(out, Not(HasSubstr("\x1b[?1049h")));  // inline: no alternate screen

  termios after = pty.Mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(Program, CtrlCIsAKeyAndTheLastFrameStays) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  auto model = Counter();
  model->view = [](const FuncModel& self) {
    return self.log.empty() ? std::string("waiting") : std::string("stopped by ") + self.log.back();
  };
  std::optional<base::Result<std::unique_ptr<Model>>> result;
  std::jthread runner([&] { result.emplace(tui::Run(std::move(model), Quiet(pty.slave(), pty.slave()))); });
  pty.ReadUntilContains("waiting");
  // 0x03 is the byte ctrl+c sends; with ISIG off it reaches Update as a key, Counter quits, and
  // Run succeeds instead of failing with kErrInterrupted.
  pty.Type("\x03");
  runner.join();
  ASSERT_TRUE(result->has_value()) << result->error().message();
  std::string out = pty.ReadUntilContains("\x1b[?25h", 2s);
  // The final frame is drawn, then the cursor moves below it.
  EXPECT_THAT(out, HasSubstr("stopped by ctrl+c\x1b[J\r\r\n\x1b[?25h"));  // the pty adds a CR to each LF
}

TEST(Program, AltScreenIsEnteredAndLeft) {
  testing::Pty pty(40, 10);
  ASSERT_TRUE(pty.ok());
  auto model = Counter();
  ProgramOptions o = Quiet(pty.slave(), pty.slave());
  o.alt_screen = true;
  std::optional<base::Result<std::unique_ptr<Model>>> result;
  std::jthread runner([&] { result.emplace(tui::Run(std::move(model), o)); });
  std::string out = pty.ReadUntilContains("count 0");
  // rfind with position 0 matches only at the start, so nothing may be written before switching
  // screens.
  EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << "the alternate screen comes first";
  EXPECT_THAT(out, HasSubstr("\x1b[H\x1b[Kcount 0"));
  pty.Type("\r");
  runner.join();
  ASSERT_TRUE(result->has_value());
  out = pty.ReadUntilContains("\x1b[?1049l", 2s);
  // On leaving, the cursor is shown first and switching back to the main screen is the very last
  // thing written.
  EXPECT_TRUE(out.ends_with("\x1b[?25h\x1b[?1049l"));
}

TEST(Program, QuitDropsMessagesStillQueued) {
  // Two answers typed at once: the first one ends the prompt, the second
  // must not change the answer after the fact.
  Pipe in;
  Pipe out;
  // Both keys are in the pipe before Run starts; the write end stays open until the test ends, so
  // Run is ended by Quit and not by EOF.
  in.Write("yn");
  auto model = std::make_unique<FuncModel>();
  model->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    std::string k = KeyName(msg);
    if (k == "y" || k == "n") {
      self.log.push_back(k);
      return Quit();
    }
    return {};
  };
  auto result = tui::Run(std::move(model), Quiet(in.r, out.w));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(static_cast<FuncModel&>(**result).log, (std::vector<std::string>{"y"}));
}

struct Value {
  int v;
};

TEST(Program, CommandsComeBackAsMessages) {
  Pipe out;
  auto model = std::make_unique<FuncModel>();
  // A command that waits delay on its context and then returns Value{v}, or an empty message if
  // Sleep returns false.
  auto value = [](int v, std::chrono::milliseconds delay = 0ms) {
    return Cmd([v, delay](const base::Context& ctx) -> Msg {
      if (!base::Sleep(ctx, delay)) return {};
      return Value{v};
    });
  };
  model->init = [&] {
    // A slow first step of a sequence still comes before the second.
    return Batch({value(1), Sequence({value(10, 30ms), value(11), value(12)}),
                  Tick(10ms, [](auto) { return Msg(Value{100}); })});
  };
  model->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    if (const auto* v = msg.As<Value>()) self.log.push_back(std::to_string(v->v));
    // Five values are expected in all (1, 10, 11, 12, 100), so the fifth one ends the program.
    return self.log.size() == 5 ? Quit() : Cmd();
  };
  auto result = tui::Run(std::move(model), Quiet(-1, out.w));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto log = static_cast<FuncModel&>(**result).log;
  EXPECT_THAT(log, ::testing::UnorderedElementsAre("1", "10", "11", "12", "100"));
  auto pos = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(pos("10"), pos("11"));
  EXPECT_LT(pos("11"), pos("12"));
}

TEST(Program, QuitInsideASequenceEndsTheProgram) {
  Pipe out;
  auto model = std::make_unique<FuncModel>();
  // Quit is the second step, so Value{1} is delivered and the step returning Value{2} never
  // reaches update.
  model->init = [] { return Sequence({Cmd([] { return Msg(Value{1}); }), Quit(), Cmd([] { return Msg(Value{2}); })}); };
  model->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    if (const auto* v = msg.As<Value>()) self.log.push_back(std::to_string(v->v));
    return {};
  };
  auto result = tui::Run(std::move(model), Quiet(-1, out.w));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(static_cast<FuncModel&>(**result).log, (std::vector<std::string>{"1"}));
}

TEST(Program, RunEndsCommandsThroughTheirContext) {
  Pipe in;
  Pipe out;
  in.Write("q");
  std::atomic<bool> saw_cancel{false};
  auto model = std::make_unique<FuncModel>();
  model->init = [&] {
    return Cmd([&](const base::Context& ctx) -> Msg {
      // Run waits for every command to return, so unless Quit cancels this context Run would block
      // for the whole hour; the 30 s bound below checks that it did not.
      if (!base::Sleep(ctx, 1h)) saw_cancel = true;
      return {};
    });
  };
  model->update = [](FuncModel&, const Msg& msg) { return KeyName(msg) == "q" ? Quit() : Cmd(); };
  auto start = std::chrono::steady_clock::now();
  auto result = tui::Run(std::move(model), Quiet(in.r, out.w));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(saw_cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Program, Failures) {
  struct Case {
    std::string name;
    std::function<void(FuncModel&)> setup;
    std::string want_message;
    const base::Error* want_is;
  };
  Case cases[] = {
      {"input ends", [](FuncModel&) {}, "reading input: EOF", &base::kErrEOF},
      {"command throws",
       [](FuncModel& m) {
         // A throwing command becomes Run's error, prefixed with "command failed: ".
         m.init = [] { return Cmd([]() -> Msg { throw std::runtime_error("boom"); }); };
       },
       "command failed: boom", nullptr},
      {"update throws",
       [](FuncModel& m) {
         // Init's command yields a Value so that update is called with one and throws.
         m.init = [] { return Cmd([] { return Msg(Value{1}); }); };
         m.update = [](FuncModel&, const Msg& msg) -> Cmd {
           if (msg.Is<Value>()) throw std::runtime_error("bad update");
           return {};
         };
       },
       "program failed: bad update", nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in;
    Pipe out;
    // Only this case closes the write end before Run, giving EOF at once; the other cases keep it
    // open so the error comes from the throw.
    if (c.name == "input ends") in.CloseWrite();
    auto model = std::make_unique<FuncModel>();
    c.setup(*model);
    auto result = tui::Run(std::move(model), Quiet(in.r, out.w));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.want_message);
    if (c.want_is) {
      EXPECT_TRUE(base::Is(result.error(), *c.want_is));
    }
  }
}

TEST(Program, ContextEndsTheProgram) {
  Pipe in;
  Pipe out;
  // The default model never quits and the input stays open, so only the 50 ms deadline can end
  // Run; the context's error stays reachable through base::Is.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  ProgramOptions o = Quiet(in.r, out.w);
  o.context = ctx;
  auto result = tui::Run(std::make_unique<FuncModel>(), o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "program was killed: context deadline exceeded");
  EXPECT_TRUE(base::Is(result.error(), base::kErrDeadlineExceeded));
}

TEST(Program, SendFromAnotherThread) {
  Pipe in;
  Pipe out;
  auto model = std::make_unique<FuncModel>();
  model->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    if (const auto* v = msg.As<Value>()) {
      self.log.push_back(std::to_string(v->v));
      return Quit();
    }
    return {};
  };
  // Built directly so the test can call Send; the sender's 20 ms wait gives Run time to start.
  Program p(std::move(model), Quiet(in.r, out.w));
  std::jthread sender([&] {
    std::this_thread::sleep_for(20ms);
    p.Send(Value{5});
  });
  auto result = p.Run();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(static_cast<FuncModel&>(**result).log, (std::vector<std::string>{"5"}));
  EXPECT_FALSE(p.Run().has_value()) << "a program runs once";
}

TEST(Program, WindowSizeAtStartAndOnResize) {
  // Each WindowSizeMsg is logged as WxH: first the starting 100x30, then 120x40 after the resize,
  // where update quits.
  testing::Pty pty(100, 30);
  ASSERT_TRUE(pty.ok());
  auto model = std::make_unique<FuncModel>();
  model->update = [](FuncModel& self, const Msg& msg) -> Cmd {
    if (const auto* w = msg.As<WindowSizeMsg>()) {
      self.log.push_back(fmt::format("{}x{}", w->width, w->height));
      if (self.log.size() == 2) return Quit();
    }
    return {};
  };
  model->view = [](const FuncModel& self) { return fmt::format("sizes {}", self.log.size()); };
  ProgramOptions o = Quiet(pty.slave(), pty.slave());
  o.handle_signals = true;
  std::optional<base::Result<std::unique_ptr<Model>>> result;
  std::jthread runner([&] { result.emplace(tui::Run(std::move(model), o)); });
  pty.ReadUntilContains("sizes 1");
  pty.Resize(120, 40);
  ::kill(::getpid(), SIGWINCH);  // the test is not the pty's session, so the kernel does not send it
  runner.join();
  ASSERT_TRUE(result->has_value()) << result->error().message();
  // Three dereferences: the optional, then the Result, then the unique_ptr.
  EXPECT_EQ(static_cast<FuncModel&>(***result).log, (std::vector<std::string>{"100x30", "120x40"}));
}

TEST(Program, TerminationSignalRestoresTheTerminal) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before = pty.Mode();
  // The SIGTERM handler before Run, to check that Run puts it back.
  struct sigaction old {};
  ::sigaction(SIGTERM, nullptr, &old);
  auto model = Counter();
  ProgramOptions o = Quiet(pty.slave(), pty.slave());
  o.handle_signals = true;
  std::optional<base::Result<std::unique_ptr<Model>>> result;
  std::jthread runner([&] { result.emplace(tui::Run(std::move(model), o)); });
  pty.ReadUntilContains("count 0");
  ::kill(::getpid(), SIGTERM);
  // SIGTERM reaches the whole process; Run, handling signals, restores the terminal and fails with
  // kErrProgramKilled.
  runner.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(base::Is(result->error(), kErrProgramKilled));
  EXPECT_EQ(pty.Mode().c_lflag, before.c_lflag);
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, old.sa_handler) << "the previous handler is back";
}

TEST(ProgramOptions, HumanOutputGoesToStandardError) {
  ProgramOptions o;
  EXPECT_EQ(o.output_fd, STDERR_FILENO);
  EXPECT_EQ(o.input_fd, STDIN_FILENO);
  EXPECT_FALSE(o.alt_screen);
}

}  // namespace
}  // namespace orvik::tui
