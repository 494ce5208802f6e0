// Pieces the reader, the lexer and the scanner share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvik::json::internal {

// QuoteByte renders the character at s[pos] the way error messages quote it:
// 'x', '\'', '"', control characters as '\n' or '\x01', other text as the
// character it starts.
std::string QuoteByte(std::string_view s, size_t pos);

// ReadString reads the string literal whose opening quote is at s[pos]
// and leaves pos just past its closing quote. Escapes are resolved; invalid
// UTF-8 and lone surrogates become U+FFFD. Errors carry a SyntaxError
// payload with the offset in s.
base::Result<std::string> ReadString(std::string_view s, size_t& pos);

}  // namespace orvik::json::internal
