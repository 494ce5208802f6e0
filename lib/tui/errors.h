// Errors shared by the terminal layer's blocking calls.
//
//   auto token = tui::ReadSecret(STDIN_FILENO);
//   if (!token && base::Is(token.error(), tui::kErrInterrupted)) return Canceled();
#pragma once

#include "lib/base/error.h"

namespace orvik::tui {

// kErrInterrupted: the user pressed ctrl+c (or the process got SIGINT)
// while the terminal was ours.
extern const base::Error kErrInterrupted;  // "interrupted"

// kErrProgramKilled: a program ended on SIGTERM or SIGHUP.
extern const base::Error kErrProgramKilled;  // "program was killed"

}  // namespace orvik::tui
