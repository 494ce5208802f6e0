/*
 * Defines the terminal layer's two sentinel errors, which callers match through base::Is.
 */
#include "lib/tui/errors.h"

namespace orvik::tui {

const base::Error kErrInterrupted = base::Sentinel("interrupted");
const base::Error kErrProgramKilled = base::Sentinel("program was killed");

}  // namespace orvik::tui
