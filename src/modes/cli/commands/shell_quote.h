#pragma once

#include <string>
#include <string_view>

namespace orvik::cli::commands {

// shellQuote makes text safe to paste into a POSIX shell: '' for an empty
// text; the text unchanged when it has only letters, digits and
// _@%+=:,./-; otherwise the text in single quotes, each ' written '\''.
std::string shellQuote(std::string_view text);

}  // namespace orvik::cli::commands
