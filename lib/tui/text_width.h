// Display width of terminal text.
//
// A terminal draws most characters in one cell, East Asian wide characters
// and emoji in two, combining marks in none; escape sequences (colours,
// cursor moves) take no cell at all. Layout code measures with these
// functions, never with byte or code-point counts.
//
//   DisplayWidth("\x1b[1m✓ done\x1b[0m") == 6
//   DisplayWidth("中文") == 4
//   Truncate("\x1b[31mabcdef\x1b[0m", 3) == "\x1b[31mabc\x1b[0m"
//
// Invalid UTF-8 bytes count one cell each (terminals draw a replacement
// character). All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::tui {

// DisplayWidth returns the cells that one line of text takes. Escape
// sequences and control characters count zero; a "\n" inside the text is
// treated as a control character (measure lines separately).
int DisplayWidth(std::string_view text);

// BlockWidth returns the width of the widest line of text split at "\n".
int BlockWidth(std::string_view text);

// SplitLines splits text at every "\n". The empty text gives one empty
// line; a text ending in "\n" gives a last, empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// Truncate cuts one line so that it takes at most width cells. Escape
// sequences are kept, also those after the cut, so a closing reset still
// ends the line's colours. A wide character that would straddle the limit
// is dropped whole.
std::string Truncate(std::string_view text, int width);

// Wrap breaks one line into lines of at most width cells, at blanks where
// it can and inside a word where it must. Escape sequences stay where they
// are. A width below 1 returns the line unchanged.
std::vector<std::string> Wrap(std::string_view text, int width);

// StripEscapes returns text without its escape sequences.
std::string StripEscapes(std::string_view text);

}  // namespace orvik::tui
