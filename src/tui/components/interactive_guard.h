// The guard in front of full-screen wizards: they need a keyboard and a
// screen, so without both a command explains how to run non-interactively
// instead of starting.
#pragma once

#include <string_view>
#include <unistd.h>

namespace orvik::tui::components {

// CheckInteractiveTerminal returns true when in_fd and out_fd are both
// terminals, writing nothing. Otherwise it turns colour off when err_fd is
// not a terminal, writes two lines to err_fd,
//   "orvik <command> launches an interactive wizard, which needs a terminal." (ErrorStyle)
//   "Not an interactive terminal — <hint>" (FaintStyle)
// and returns false.
bool CheckInteractiveTerminal(std::string_view command, std::string_view hint, int in_fd = STDIN_FILENO,
                              int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);

// RequireInteractiveTerminal returns when standard input and standard
// output are terminals; otherwise it prints the two lines of
// CheckInteractiveTerminal on standard error and ends the process with
// exit code 1. Meant for the command layer, before a wizard starts.
void RequireInteractiveTerminal(std::string_view command, std::string_view hint);

}  // namespace orvik::tui::components
