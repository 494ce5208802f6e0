// JSON as text: tokens with byte offsets, validation, path queries and edits
// that change only the bytes they must.
//
// Files that belong to someone else (an editor's settings, an agent's server
// list) are edited here without decoding and re-encoding them: comments, key
// order, indentation and number spellings outside the edited span stay as
// they were.
//
//   std::string text = R"({
//     // my servers
//     "servers": {"a": {"command": "x"}, "b.c": {}}
//   })";
//   auto doc = json::TextDocument::Open(text, json::kJSONC);
//   auto a = doc->Find("servers.a.command");           // Node at the "x" string
//   doc->Raw(**a);                                      // "\"x\""
//   auto out = json::SetRaw(text, "servers.b\\.c", "true", json::kJSONC);
//   out = json::Delete(*out, "servers.a", json::kJSONC);
//   // *out keeps the comment and the layout; "a" is gone, "b.c" is true.
//
// Paths are keys joined by "."; a backslash makes the next character part of
// the key ("a\.b" is the one key "a.b"). The characters "*", "?", "#", "|"
// and "@" must be escaped as well (EscapePathKey does all of it). A key that
// is a plain non-negative integer selects an element when it meets an array.
// The empty path is the root value.
//
// Options say which text is accepted: strict JSON, or JSON with comments
// ("//" to the end of the line, "/* */") and trailing commas before a
// closing bracket or brace.
//
// Thread safety: plain functions of their arguments; a TextDocument is
// immutable after Open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/json/value.h"

namespace orvik::json {

// TextOptions selects the accepted syntax.
struct TextOptions {
  bool comments = false;         // "//" and "/* */" are white space
  bool trailing_commas = false;  // a comma before "]" or "}" is white space
};
inline constexpr TextOptions kStrict{};
inline constexpr TextOptions kJSONC{true, true};

enum class TokenKind {
  kBeginObject,   // {
  kEndObject,     // }
  kBeginArray,    // [
  kEndArray,      // ]
  kColon,         // :
  kComma,         // ,
  kString,        // a complete string literal, quotes included
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kLineComment,   // "//" up to (not including) the line feed
  kBlockComment,  // "/*" through "*/"
  kEnd,           // end of text
};

// Token is one lexical element: text[begin, end).
struct Token {
  TokenKind kind;
  size_t begin;
  size_t end;
};

// Lexer splits text into tokens, skipping white space. Comments are tokens
// of their own when options.comments is set and a syntax error otherwise.
// Errors carry a SyntaxError payload with the offset and read like Parse's
// ("invalid character 'x' looking for beginning of value", "unexpected end
// of JSON input"). The lexer checks tokens, not grammar.
class Lexer {
 public:
  Lexer(std::string_view text, TextOptions options) : text_(text), opts_(options) {}
  // Next returns the next token, kEnd at the end (again on every later call).
  base::Result<Token> Next();
  size_t offset() const { return pos_; }

 private:
  base::Error Fail(size_t at, std::string msg) const;
  base::Error Eof() const;
  base::Result<Token> String();
  base::Result<Token> Number();
  base::Result<Token> Literal(std::string_view word, TokenKind kind);

  std::string_view text_;
  TextOptions opts_;
  size_t pos_ = 0;
};

// Scanner reads text in one forward pass for callers that want its strings
// without building the document, and that must get through text that is
// only nearly JSON: white space, "," and ":" are skipped, brackets come out
// unmatched, and any other run of bytes up to white space, ",", "]" or "}"
// is one kScalar token, not checked further. String spans run from the
// quote to the next unescaped quote; DecodeString reads them.
//
//   json::Scanner sc(R"({"k": ["v", 1]})");
//   for (auto t = sc.Next(); t && t->kind != json::Scanner::Kind::kEnd; t = sc.Next()) ...
class Scanner {
 public:
  enum class Kind { kBeginObject, kEndObject, kBeginArray, kEndArray, kString, kScalar, kEnd };
  struct Item {
    Kind kind;
    size_t begin;  // text[begin, end)
    size_t end;
  };
  explicit Scanner(std::string_view text) : text_(text) {}
  // Next returns the next token, kEnd at the end. The one error is a string
  // without its closing quote: "unterminated JSON string".
  base::Result<Item> Next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// DecodeString decodes one string literal (its quotes included) as Parse
// reads strings: escapes resolved, invalid UTF-8 and lone surrogates as
// U+FFFD. Errors read like Parse's and carry a SyntaxError payload.
base::Result<std::string> DecodeString(std::string_view literal);

// Validate reports whether text is exactly one JSON value (surrounded by
// white space, and comments where allowed). Errors carry a SyntaxError
// payload. Nesting deeper than kMaxDepth is refused.
base::Status Validate(std::string_view text, TextOptions options = kStrict);

// BlankComments returns text with every comment and every trailing comma
// (a comma followed, past white space and comments, by "]" or "}") replaced
// by blanks; line breaks inside block comments stay, so every byte keeps its
// offset and line. Strings are never touched. An unterminated block comment
// is left as it is, so the result does not validate.
std::string BlankComments(std::string_view text);

// ValidJSONC is Validate(BlankComments(text)).
bool ValidJSONC(std::string_view text);

// Reindent lays out strict JSON text with one member or element per line
// (opts.indent per level, opts.prefix after every line break), ": " after
// keys and "{}"/"[]" for empty containers, keeping every token's own text:
// numbers and string escapes stay as written, except that with
// opts.escape_html "<", ">" and "&" inside strings become \u003c, \u003e
// and \u0026, and with opts.escape_line_separators U+2028 and U+2029 become
// \u2028 and \u2029 (the same value for any reader). Errors are Validate's.
base::Result<std::string> Reindent(std::string_view text, const WriteOptions& opts);

// Node is one value in a TextDocument: text[begin, end), and for an object
// member the key literal text[key_begin, key_end) (quotes included).
struct Node {
  Type type = Type::kNull;
  size_t begin = 0;
  size_t end = 0;
  size_t key_begin = std::string_view::npos;
  size_t key_end = std::string_view::npos;
  int id = -1;  // the document's index of this node
};

// MemberNode is one member of an object node, in text order.
struct MemberNode {
  std::string name;  // decoded key
  Node value;
};

// TextDocument is a validated text with the spans of all its values.
// Duplicate keys are kept; Find resolves a key to its last occurrence (the
// one decoders keep).
class TextDocument {
 public:
  // Open validates text under options and indexes it. The document refers to
  // text, which must outlive it. Errors are Validate's.
  static base::Result<TextDocument> Open(std::string_view text, TextOptions options = kStrict);

  const Node& Root() const { return nodes_.front().node; }
  // Find follows path from the root: nullopt when a key or index is
  // missing or a scalar stands in the way; an error for a malformed path.
  base::Result<std::optional<Node>> Find(std::string_view path) const;
  // Members lists an object's members in text order (empty for others).
  std::vector<MemberNode> Members(const Node& object) const;
  // Elements lists an array's elements in order (empty for others).
  std::vector<Node> Elements(const Node& array) const;
  // Raw is the node's value text.
  std::string_view Raw(const Node& node) const { return text_.substr(node.begin, node.end - node.begin); }
  // Decode decodes the node's value.
  base::Result<Value> Decode(const Node& node) const;
  std::string_view text() const { return text_; }

 private:
  friend class TextEditor;
  struct Entry {
    Node node;
    int parent = -1;
    std::vector<int> children;
    std::string key;
    size_t comma_before = std::string_view::npos;  // separator before this child
    size_t comma_after = std::string_view::npos;   // separator (or trailing comma) after it
    size_t trailing_comma = std::string_view::npos;  // containers: a comma before the closer
  };
  TextDocument(std::string_view text, TextOptions options) : text_(text), opts_(options) {}
  base::Status Build();
  std::optional<int> Child(int parent, std::string_view key) const;

  std::string_view text_;
  TextOptions opts_;
  std::vector<Entry> nodes_;
};

// ParsePath splits a path into keys, undoing the escapes. Errors:
// "invalid path %q: unescaped %c" and "invalid path %q: trailing backslash".
base::Result<std::vector<std::string>> ParsePath(std::string_view path);

// EscapePathKey puts a backslash before each "\", ".", "*", "?", "#", "|"
// and "@" of key, so it stands as one key of a path.
std::string EscapePathKey(std::string_view key);

// SetRaw puts the JSON text raw at path and returns the new text. An
// existing value is replaced where it stands; a missing key is appended as
// the last member of its object (a comma before it when the object has
// members and no trailing comma, then the quoted key, ":" and raw, no
// white space added), with missing intermediate objects created around it;
// an array index equal to the element count appends an element. Fails when
// text is invalid, a scalar or an out-of-range index stands in the way, or
// the result would not validate ("edit would make the text invalid: ...").
base::Result<std::string> SetRaw(std::string_view text, std::string_view path, std::string_view raw,
                                 TextOptions options = kStrict);
// Set is SetRaw with value written compactly under write_options.
base::Result<std::string> Set(std::string_view text, std::string_view path, const Value& value,
                              TextOptions options = kStrict, const WriteOptions& write_options = {});
// AppendRaw adds raw as the last element of the array at path.
base::Result<std::string> AppendRaw(std::string_view text, std::string_view path, std::string_view raw,
                                    TextOptions options = kStrict);

// Delete removes the value at path together with the separator that joined
// it to a neighbour: a member or element after the first goes from the comma
// before it to the end of its value; the first goes from just after the
// opening bracket to the end of its value and on over the white space and
// comma that follow. Every occurrence of a duplicated key goes. A missing
// path leaves text unchanged (found is then false). Deleting the root fails.
struct DeleteResult {
  std::string text;
  bool found = false;
};
base::Result<DeleteResult> DeleteFound(std::string_view text, std::string_view path, TextOptions options = kStrict);
base::Result<std::string> Delete(std::string_view text, std::string_view path, TextOptions options = kStrict);

}  // namespace orvik::json
