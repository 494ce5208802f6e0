// Reading one line of input: plainly, or from a terminal without echo (for
// tokens and passwords).
//
//   std::fputs("Token: ", stderr);
//   auto token = tui::ReadSecret(STDIN_FILENO);   // nothing shown while typing
//   std::fputs("\n", stderr);                     // the line end was not echoed
//   if (!token) return token.error();
//
// Both read byte by byte, so they never take input beyond the line end
// away from the next reader of the descriptor.
//
// Thread safety: one reader per descriptor at a time.
#pragma once

#include <string>

#include "lib/base/result.h"

namespace orvik::tui {

// ReadLine reads up to a "\n" (not included; a "\r" before it is dropped).
// End of input after some bytes gives those bytes; end of input before any
// byte gives base::kErrEOF.
base::Result<std::string> ReadLine(int fd);

// ReadSecret reads a line from a terminal without echoing it. Backspace
// deletes the last character and ctrl+u the whole line; ctrl+c (or
// ctrl+\, ctrl+z) ends the read with kErrInterrupted (errors.h) instead of
// signalling, so the terminal mode is always restored; ctrl+d on an empty
// line gives base::kErrEOF. When fd is not a terminal it is ReadLine.
// The line end is not printed: callers print it.
base::Result<std::string> ReadSecret(int fd);

}  // namespace orvik::tui
