/*
 * Tests ReadLine on a pipe and ReadSecret on a pseudo-terminal. ReadSecret runs in a thread while
 * the test types into the master side, and afterwards the test checks the result, the restored
 * mode and that nothing was echoed.
 */
#include "lib/tui/input_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "lib/tui/errors.h"
#include "lib/tui/pty_test_util.h"

namespace orvik::tui {
namespace {

using namespace std::chrono_literals;

TEST(ReadLine, ReadsOneLineAndLeavesTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Three reads give "first" (its "\r" dropped), "second" and "last", and a fourth read finds end
  // of input.
  std::string input = "first\r\nsecond\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  auto a = ReadLine(fds[0]);
  auto b = ReadLine(fds[0]);
  auto c = ReadLine(fds[0]);
  auto d = ReadLine(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, "first");
  EXPECT_EQ(*b, "second");
  EXPECT_EQ(*c, "last");  // no line end before the input ended
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(base::Is(d.error(), base::kErrEOF));
}

TEST(ReadSecret, DoesNotEchoAndRestoresTheMode) {
  struct Case {
    std::string name;
    std::string typed;
    std::optional<std::string> want;  // nullopt: an error
    const base::Error* want_error;
  } cases[] = {
      {"plain", "s3cret\r", "s3cret", nullptr},
      {"backspace", "abx\x7f" "c\r", "abc", nullptr},
      {"backspace over utf-8", "a\xc3\xa9\x7f" "b\r", "ab", nullptr},
      {"ctrl+u clears", "wrong\x15right\r", "right", nullptr},
      {"ctrl+c", "abc\x03", std::nullopt, &kErrInterrupted},
      {"ctrl+d on empty line", "\x04", std::nullopt, &base::kErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before = pty.Mode();
    std::optional<base::Result<std::string>> got;
    // ReadSecret blocks until input arrives, so it runs on its own thread while this thread types.
    std::jthread reader([&] { got.emplace(ReadSecret(pty.slave())); });
    // Wait until echo is off, then type.
    for (int i = 0; i < 500 && (pty.Mode().c_lflag & ECHO); ++i) std::this_thread::sleep_for(2ms);
    pty.Type(c.typed);
    // got is read only after join, so the reader thread has finished writing it.
    reader.join();
    if (c.want) {
      ASSERT_TRUE(got->has_value()) << got->error().message();
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_TRUE(base::Is(got->error(), *c.want_error)) << got->error().message();
    }
    // The local flags must match those from before, which shows the saved mode was restored.
    EXPECT_EQ(pty.Mode().c_lflag, before.c_lflag);
    // Nothing typed came back as output.
    EXPECT_EQ(pty.ReadUntil([](const std::string&) { return false; }, 50ms), "");
  }
}

TEST(ReadSecret, ReadsAPlainLineWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "tok\n", 4), 4);
  ::close(fds[1]);
  // Over a pipe, ReadSecret behaves as ReadLine and returns the line without "\n".
  auto got = ReadSecret(fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "tok");
}

}  // namespace
}  // namespace orvik::tui
