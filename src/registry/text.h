// Registry text on the terminal. Names, descriptions, authors and URLs come
// from outside catalogues; before they are printed or put into a terminal
// hyperlink they lose every control character, so an entry cannot move the
// cursor, recolour the screen or end the hyperlink early. Cuts never split
// a code point.
#pragma once

#include <string>
#include <string_view>

namespace orvik::registry {

// CleanText replaces invalid UTF-8 with U+FFFD, turns tabs and line breaks
// into blanks and drops every other control character (U+0000 to U+001F,
// U+007F to U+009F) and the bidirectional embedding, override and isolate
// marks (U+202A to U+202E, U+2066 to U+2069).
std::string CleanText(std::string_view text);

// CleanLinkTarget is CleanText without blanks: a hyperlink target is one
// word.
std::string CleanLinkTarget(std::string_view text);

// CutText keeps text whole when it has at most max_bytes bytes; otherwise
// it keeps the first max_bytes - 3 bytes (fewer when a code point would be
// split) followed by "...".
std::string CutText(std::string_view text, size_t max_bytes);

}  // namespace orvik::registry
