/*
 * Checks that a spinner on a pseudo-terminal draws two different frames with its label, ends with
 * a carriage return and line clear after Stop, and accepts a second Stop. It also checks that on a
 * pipe it starts no thread and writes nothing.
 */
#include "src/tui/components/progress_spinner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/pty_test_util.h"

namespace orvik::tui::components {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ProgressSpinner, AnimatesOnATerminalAndClearsItsLine) {
  testing::Pty pty;
  ASSERT_TRUE(pty.ok());
  ProgressSpinner spinner(pty.slave(), " Asking...");
  EXPECT_TRUE(spinner.Active());
  // Two different frames show that it animates.
  std::string seen = pty.ReadUntil([](const std::string& s) { return s.find("⣽") != std::string::npos; });
  EXPECT_THAT(seen, HasSubstr("⣾"));
  EXPECT_THAT(seen, HasSubstr(" Asking..."));
  spinner.Stop();
  seen = pty.ReadUntil([](const std::string& s) { return s.find("\x1b[2K") != std::string::npos; });
  EXPECT_THAT(seen, EndsWith("\r\x1b[2K"));
  spinner.Stop();  // a second stop does nothing
}

TEST(ProgressSpinner, DrawsNothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ProgressSpinner spinner(fds[1], " Asking...");
    EXPECT_FALSE(spinner.Active());
  }
  ::close(fds[1]);
  char buf[16];
  // Nothing was written and the write end is closed, so read returns 0 for end of file.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace orvik::tui::components
