// Reading and writing JSON text.
//
//   auto v = json::Parse(R"({"id": 12345678901234567890, "x": [1.50]})");
//   json::Write(*v);                     // {"id":12345678901234567890,"x":[1.50]}
//   json::Write(*v, {.sort_keys = true, .indent = "  "});
//
// Parse accepts exactly one value surrounded by white space; errors read like
// "invalid character 'x' looking for beginning of value" or "unexpected end
// of JSON input" and carry a SyntaxError payload with the byte offset.
// Write replaces invalid UTF-8 with \ufffd, escapes U+2028 and U+2029, and
// with escape_html also '<', '>' and '&' (as \u003c, \u003e, \u0026).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::json {

// SyntaxError is the payload of a parse failure.
struct SyntaxError {
  size_t offset;  // byte offset where reading stopped
};

// kMaxDepth bounds nesting so hostile input cannot exhaust the stack. The
// reader, the writer, copies and destruction all recurse once per level,
// and requests are read on worker threads whose stacks may be a few MiB
// (under the sanitizers one level takes several KiB); no real document
// comes near a thousand levels.
inline constexpr int kMaxDepth = 1000;

base::Result<Value> Parse(std::string_view text);

// ParseFirst reads one value from the front of text and reports how many
// bytes it used (white space after the value included); the rest is left.
base::Result<Value> ParseFirst(std::string_view text, size_t* consumed);

// Valid reports whether text is exactly one JSON value.
bool Valid(std::string_view text);

struct WriteOptions {
  bool sort_keys = false;
  bool escape_html = false;
  bool escape_line_separators = true;
  std::string prefix;  // with indent: written at the start of each new line
  std::string indent;  // non-empty: one member or element per line
};

std::string Write(const Value& v, const WriteOptions& opts = {});
void WriteTo(std::string& out, const Value& v, const WriteOptions& opts = {});

// WriteString appends s as a JSON string literal.
void WriteString(std::string& out, std::string_view s, const WriteOptions& opts = {});
std::string QuoteString(std::string_view s, const WriteOptions& opts = {});

// SimpleEscape is the character that the escape "\\" + e stands for (e is
// one of " \\ / b f n r t), or 0 for any other e ("u" takes four hex digits
// and is read by the caller). Shared by every reader of JSON-style strings.
constexpr char SimpleEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Compact removes insignificant white space from valid JSON text, keeping
// every token (and so every number's text) as it is.
base::Result<std::string> Compact(std::string_view text);

}  // namespace orvik::json
