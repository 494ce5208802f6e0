/*
 * Runs the prompt driver's guard mode as a child with chosen descriptors and checks
 * RequireInteractiveTerminal from outside. Without a terminal on input or output it must exit with
 * 1 and put plain lines on standard error. If standard error is a terminal those lines keep
 * colour. With terminals everywhere it returns silently. A pseudo-terminal pair gives the child a
 * terminal while the test reads what appeared on it from the master side.
 */
#include "src/tui/components/interactive_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "src/tui/components/terminal_test_util.h"

namespace orvik::tui::components {
namespace {

const std::string kGuardLines =
    "orvik install launches an interactive wizard, which needs a terminal.\n"
    "Not an interactive terminal — re-run with --all.\n";

// PtyOutput reads what a child wrote to a pseudo-terminal, after it ended.
std::string PtyOutput(int master) {
  // Reads until poll sees nothing readable for 100 ms, or until read reports an error or end of
  // file.
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(RequireInteractiveTerminal, RefusesWithoutTerminals) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char path[] = "/tmp/orvik-guard-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);

  struct Case {
    std::string name;
    bool stdin_pipe;  // else the terminal
    bool stdout_file; // else the terminal
  } cases[] = {
      {"standard input from a pipe", true, false},
      {"standard output to a file", false, true},
      {"neither", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    ::close(in[1]);
    // The file is emptied each round, so the size check below sees only this run's output.
    ASSERT_EQ(::ftruncate(file, 0), 0);
    // The input pipe's write end is already closed, so piped input is at end of file. The colour
    // variables are set to empty values so that only the descriptors decide colour.
    int rc = testing::Spawn({PROMPT_DRIVER, "guard"}, c.stdin_pipe ? in[0] : slave, c.stdout_file ? file : slave,
                            err[1], {"TERM=xterm-256color", "NO_COLOR=", "COLORTERM=", "CLICOLOR_FORCE="});
    ::close(err[1]);
    EXPECT_EQ(rc, 1);
    // Standard error is a pipe, so the lines come without colour.
    EXPECT_EQ(testing::ReadAll(err[0]), kGuardLines);
    // Seeking to the end returns the file's size, which is 0 when the child wrote nothing.
    EXPECT_EQ(::lseek(file, 0, SEEK_END), 0) << "nothing on standard output";
    EXPECT_EQ(PtyOutput(master), "") << "nothing on the terminal";
    ::close(err[0]);
    ::close(in[0]);
  }
  ::close(file);
  ::unlink(path);
  ::close(master);
  ::close(slave);
}

TEST(RequireInteractiveTerminal, KeepsColourOnATerminalErrorStream) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[1]);
  // Standard error shares the terminal here, so the lines are written with their escape codes.
  int rc = testing::Spawn({PROMPT_DRIVER, "guard"}, in[0], slave, slave, {"TERM=xterm-256color", "NO_COLOR=", "COLORTERM=", "CLICOLOR_FORCE="});
  EXPECT_EQ(rc, 1);
  std::string out = PtyOutput(master);
  EXPECT_NE(out.find("\x1b[38;5;203morvik install launches an interactive wizard"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2mNot an interactive terminal — re-run with --all.\x1b[0m"), std::string::npos) << out;
  ::close(in[0]);
  ::close(master);
  ::close(slave);
}

TEST(RequireInteractiveTerminal, ReturnsQuietlyOnTerminals) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // With all three on the terminal the guard passes and the driver prints its own line. The
  // terminal's output processing turns that line's newline into '\r\n'.
  int rc = testing::Spawn({PROMPT_DRIVER, "guard"}, slave, slave, slave, {"TERM=xterm-256color"});
  EXPECT_EQ(rc, 0);
  // Only the driver's own line: the guard wrote nothing.
  EXPECT_EQ(PtyOutput(master), "guard passed\r\n");
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace orvik::tui::components
