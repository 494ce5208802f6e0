/*
 * Parses, checks, indexes and edits JSON text by byte offsets. Lexer turns bytes into tokens, and
 * SignificantTokens drops comments and collapses trailing commas. TextDocument::Build then runs an
 * iterative, stack-driven parse that stores, for every value, its span, parent, children, decoded
 * key and the offsets of the commas around it. Find, Members and Elements walk that index.
 * TextEditor reopens the text, finds spans, splices bytes into a copy and revalidates the result
 * under the same options. BlankComments, Reindent and Scanner work directly on raw text without
 * the index.
 */
#include "lib/json/text.h"

#include <fmt/core.h>

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/json/internal.h"

namespace orvik::json {
namespace {

constexpr size_t npos = std::string_view::npos;

// Only the four JSON white-space bytes count; form feed or vertical tab is an invalid character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsCloser(TokenKind k) { return k == TokenKind::kEndObject || k == TokenKind::kEndArray; }

}  // namespace

base::Error Lexer::Fail(size_t at, std::string msg) const { return base::WithPayload(SyntaxError{at}, std::move(msg)); }

base::Error Lexer::Eof() const {
  // The offset is the end of the text, not where the cut-off token began.
  return base::WithPayload(SyntaxError{text_.size()}, "unexpected end of JSON input");
}

// Skips white space and dispatches on the first byte. At the end pos_ stays at text_.size(), so
// every later call returns kEnd again.
base::Result<Token> Lexer::Next() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return Token{TokenKind::kEnd, pos_, pos_};
  size_t start = pos_;
  char c = text_[pos_];
  auto single = [&](TokenKind k) {
    ++pos_;
    return Token{k, start, pos_};
  };
  switch (c) {
    case '{': return single(TokenKind::kBeginObject);
    case '}': return single(TokenKind::kEndObject);
    case '[': return single(TokenKind::kBeginArray);
    case ']': return single(TokenKind::kEndArray);
    case ':': return single(TokenKind::kColon);
    case ',': return single(TokenKind::kComma);
    case '"': return String();
    // Literal checks only the word itself. In "truex" it yields kTrue, and the next call fails on
    // 'x'.
    case 't': return Literal("true", TokenKind::kTrue);
    case 'f': return Literal("false", TokenKind::kFalse);
    case 'n': return Literal("null", TokenKind::kNull);
    // A '/' is a comment only with comments enabled and a byte after it. Otherwise control falls
    // through to the invalid-character error.
    case '/':
      if (opts_.comments && pos_ + 1 < text_.size()) {
        if (text_[pos_ + 1] == '/') {
          // The line comment stops before the line feed, which is then skipped as white space.
          size_t nl = text_.find('\n', pos_);
          pos_ = nl == npos ? text_.size() : nl;
          return Token{TokenKind::kLineComment, start, pos_};
        }
        if (text_[pos_ + 1] == '*') {
          size_t close = text_.find("*/", pos_ + 2);
          if (close == npos) return Fail(start, "unterminated block comment");
          pos_ = close + 2;
          return Token{TokenKind::kBlockComment, start, pos_};
        }
      }
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Number();
  }
  return Fail(start, fmt::format("invalid character {} looking for beginning of value", internal::QuoteByte(text_, start)));
}

base::Result<Token> Lexer::Literal(std::string_view word, TokenKind kind) {
  size_t start = pos_;
  for (char w : word) {
    if (pos_ >= text_.size()) return Eof();
    if (text_[pos_] != w) {
      return Fail(pos_, fmt::format("invalid character {} in literal {} (expecting '{}')", internal::QuoteByte(text_, pos_), word, w));
    }
    ++pos_;
  }
  return Token{kind, start, pos_};
}

// Reads optional '-', then either one '0' or a digit run, then an optional fraction and exponent.
// "-1.5e+3" is one 7-byte token. "012" ends after "0", and the grammar rejects the "12" that
// follows.
base::Result<Token> Lexer::Number() {
  size_t start = pos_;
  auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  // Next calls this only when pos_ is in range and holds '-' or a digit, so indexing without a
  // bounds check is fine here.
  if (text_[pos_] == '-') {
    ++pos_;
    if (pos_ >= text_.size()) return Eof();
    if (!digit()) return Fail(pos_, fmt::format("invalid character {} in numeric literal", internal::QuoteByte(text_, pos_)));
  }
  // After a minus, a digit was just confirmed, so pos_ is still in range.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) return Eof();
    if (!digit()) {
      return Fail(pos_, fmt::format("invalid character {} after decimal point in numeric literal", internal::QuoteByte(text_, pos_)));
    }
    while (digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    // The exponent sign is optional, but at least one digit must follow: "1e" is end of input and
    // "1e+x" is an error at 'x'.
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return Eof();
    if (!digit()) {
      return Fail(pos_, fmt::format("invalid character {} in exponent of numeric literal", internal::QuoteByte(text_, pos_)));
    }
    while (digit()) ++pos_;
  }
  return Token{TokenKind::kNumber, start, pos_};
}

// Checks the string's syntax without decoding it. Raw bytes below 0x20 are refused, and bytes from
// 0x80 up pass unchecked.
base::Result<Token> Lexer::String() {
  size_t start = pos_++;
  while (true) {
    if (pos_ >= text_.size()) return Eof();
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return Token{TokenKind::kString, start, pos_};
    }
    if (c < 0x20) return Fail(pos_, fmt::format("invalid character {} in string literal", internal::QuoteByte(text_, pos_)));
    if (c != '\\') {
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return Eof();
    char e = text_[pos_];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        break;
      case 'u':
        ++pos_;
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= text_.size()) return Eof();
          if (base::HexDigitValue(text_[pos_]) < 0) {
            return Fail(pos_, fmt::format("invalid character {} in \\u hexadecimal character escape",
                                          internal::QuoteByte(text_, pos_)));
          }
          ++pos_;
        }
        break;
      default:
        return Fail(pos_, fmt::format("invalid character {} in string escape code", internal::QuoteByte(text_, pos_)));
    }
  }
}

// Commas and colons are skipped like white space, so structure is never checked. "[1 2]" and
// "{,:}" scan without error.
base::Result<Scanner::Item> Scanner::Next() {
  while (pos_ < text_.size() && (IsSpace(text_[pos_]) || text_[pos_] == ',' || text_[pos_] == ':')) ++pos_;
  if (pos_ >= text_.size()) return Item{Kind::kEnd, pos_, pos_};
  size_t start = pos_;
  auto single = [&](Kind k) {
    ++pos_;
    return Item{k, start, pos_};
  };
  switch (text_[pos_]) {
    case '{': return single(Kind::kBeginObject);
    case '}': return single(Kind::kEndObject);
    case '[': return single(Kind::kBeginArray);
    case ']': return single(Kind::kEndArray);
    case '"':
      // A backslash skips the byte after it, so an escaped quote does not end the string.
      for (size_t i = pos_ + 1; i < text_.size(); ++i) {
        if (text_[i] == '\\') {
          ++i;
        } else if (text_[i] == '"') {
          pos_ = i + 1;
          return Item{Kind::kString, start, pos_};
        }
      }
      return base::WithPayload(SyntaxError{start}, "unterminated JSON string");
    default: break;
  }
  // The first byte is none of the stops, so a scalar is never empty.
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // ':' '{' '[' and '"' do not end a scalar, so "a:b" comes out as one kScalar.
    if (IsSpace(c) || c == ',' || c == ']' || c == '}') break;
    ++pos_;
  }
  return Item{Kind::kScalar, start, pos_};
}

namespace {

// SignificantTokens yields the tokens that carry meaning: comments are
// dropped, and with trailing commas allowed a comma directly before a closer
// is dropped too (its offset is kept for the caller).
class SignificantTokens {
 public:
  // Keeps one token of lookahead, so a comma can be tested against the token after it.
  SignificantTokens(std::string_view text, TextOptions o) : lex_(text, o), opts_(o) {}

  base::Result<Token> Next() {
    // Reset on every call, so the caller must read dropped_comma right after Next. For "[1,]" the
    // comma is dropped and the ']' is returned, with dropped_comma 2.
    dropped_comma = npos;
    auto t = Raw();
    if (!t) return t;
    if (t->kind == TokenKind::kComma && opts_.trailing_commas) {
      auto after = Raw();
      if (!after) return after;
      if (IsCloser(after->kind)) {
        dropped_comma = t->begin;
        return after;
      }
      // The token after the comma is not a closer. It is stashed so the next call returns it, and
      // the comma itself is returned now.
      peeked_ = *after;
    }
    return t;
  }

  // npos unless the last Next call skipped a comma before a closer.
  size_t dropped_comma = npos;

 private:
  // Returns a stashed token before reading more, then loops past comment tokens. Comment tokens
  // only appear when comments are enabled.
  base::Result<Token> Raw() {
    if (peeked_) {
      Token t = *peeked_;
      peeked_.reset();
      return t;
    }
    while (true) {
      auto t = lex_.Next();
      if (!t) return t;
      if (t->kind != TokenKind::kLineComment && t->kind != TokenKind::kBlockComment) return t;
    }
  }

  Lexer lex_;
  TextOptions opts_;
  std::optional<Token> peeked_;
};

base::Error SyntaxAt(size_t at, std::string msg) { return base::WithPayload(SyntaxError{at}, std::move(msg)); }

// Called only for value-start tokens that are not containers, so the default branch is reached
// only by kNull.
Type ScalarType(TokenKind k) {
  switch (k) {
    case TokenKind::kString: return Type::kString;
    case TokenKind::kNumber: return Type::kNumber;
    case TokenKind::kTrue:
    case TokenKind::kFalse: return Type::kBool;
    default: return Type::kNull;
  }
}

bool IsValueStart(TokenKind k) {
  switch (k) {
    case TokenKind::kBeginObject: case TokenKind::kBeginArray: case TokenKind::kString: case TokenKind::kNumber:
    case TokenKind::kTrue: case TokenKind::kFalse: case TokenKind::kNull:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Builds nodes_ in pre-order, with the root at id 0. stack holds the ids of containers still open.
// Iteration rather than recursion keeps deep input off the call stack, and kMaxDepth bounds the
// stack.
base::Status TextDocument::Build() {
  SignificantTokens toks(text_, opts_);
  std::vector<int> stack;

  // kEnd has no byte to quote, so it is described by an empty string.
  auto describe = [&](const Token& t) { return t.kind == TokenKind::kEnd ? std::string() : internal::QuoteByte(text_, t.begin); };
  auto eof = [&] { return SyntaxAt(text_.size(), "unexpected end of JSON input"); };

  // Pending member data for the next value.
  std::string key;
  // Set by read_key or a separating comma, consumed by the next begin_value, then reset so they
  // never leak to a later value.
  size_t key_begin = npos, key_end = npos, comma_before = npos;

  // A scalar's span is its single token and is final. A container's end is the opener for now and
  // is overwritten when its closer arrives.
  auto begin_value = [&](const Token& t, int parent) -> base::Status {
    if (t.kind == TokenKind::kEnd) return eof();
    if (!IsValueStart(t.kind)) {
      return SyntaxAt(t.begin, fmt::format("invalid character {} looking for beginning of value", describe(t)));
    }
    Entry e;
    e.parent = parent;
    e.node.begin = t.begin;
    e.node.end = t.end;
    e.node.key_begin = key_begin;
    e.node.key_end = key_end;
    e.key = std::move(key);
    e.comma_before = comma_before;
    // Read before push_back, so the id equals the entry's index in nodes_.
    e.node.id = static_cast<int>(nodes_.size());
    key.clear();
    key_begin = key_end = comma_before = npos;
    if (t.kind == TokenKind::kBeginObject) {
      e.node.type = Type::kObject;
    } else if (t.kind == TokenKind::kBeginArray) {
      e.node.type = Type::kArray;
    } else {
      e.node.type = ScalarType(t.kind);
    }
    nodes_.push_back(std::move(e));
    int id = nodes_.back().node.id;
    if (parent >= 0) nodes_[parent].children.push_back(id);
    if (nodes_[id].node.type == Type::kObject || nodes_[id].node.type == Type::kArray) {
      // At most kMaxDepth containers may be open. The entry is already recorded, but Build returns
      // the error at once.
      if (stack.size() >= static_cast<size_t>(kMaxDepth)) return SyntaxAt(t.begin, "exceeded max depth");
      stack.push_back(id);
    }
    return base::Ok();
  };

  // read_key reads a key and its colon; t is the token at the key.
  auto read_key = [&](const Token& t) -> base::Status {
    if (t.kind == TokenKind::kEnd) return eof();
    if (t.kind != TokenKind::kString) {
      return SyntaxAt(t.begin, fmt::format("invalid character {} looking for beginning of object key string", describe(t)));
    }
    auto k = Parse(text_.substr(t.begin, t.end - t.begin));
    if (!k) return k.error();
    key = k->AsString();
    key_begin = t.begin;
    key_end = t.end;
    auto colon = toks.Next();
    if (!colon) return colon.error();
    if (colon->kind == TokenKind::kEnd) return eof();
    if (colon->kind != TokenKind::kColon) {
      return SyntaxAt(colon->begin, fmt::format("invalid character {} after object key", describe(*colon)));
    }
    return base::Ok();
  };

  auto first = toks.Next();
  if (!first) return first.error();
  if (auto st = begin_value(*first, -1); !st) return st;
  // just_opened: the container on top was opened by the last token.
  bool just_opened = !stack.empty();
  while (!stack.empty()) {
    int top = stack.back();
    // This reference is used only before begin_value, whose push_back may reallocate nodes_. Later
    // accesses go through nodes_[top].
    Entry& container = nodes_[top];
    bool is_object = container.node.type == Type::kObject;
    auto t = toks.Next();
    if (!t) return t.error();
    // Captured now because the next toks.Next call resets it.
    size_t dropped = toks.dropped_comma;
    if (just_opened) {
      just_opened = false;
      if ((is_object && t->kind == TokenKind::kEndObject) || (!is_object && t->kind == TokenKind::kEndArray)) {
        // With trailing commas allowed, a comma dropped right after the opener is recorded here as
        // the container's trailing comma.
        container.trailing_comma = dropped;
        container.node.end = t->end;
        stack.pop_back();
        continue;
      }
      if (is_object) {
        if (auto st = read_key(*t); !st) return st;
        auto v = toks.Next();
        if (!v) return v.error();
        if (auto st = begin_value(*v, top); !st) return st;
      } else {
        if (auto st = begin_value(*t, top); !st) return st;
      }
      // True only when the child just begun is itself a container, so the next token is its first.
      just_opened = stack.back() != top;
      continue;
    }
    // After a complete child of `top`.
    int last = container.children.back();
    // In "[1, 2]" the comma at offset 2 becomes element 1's comma_after and, through comma_before,
    // element 2's comma_before.
    if (t->kind == TokenKind::kComma) {
      nodes_[last].comma_after = t->begin;
      comma_before = t->begin;
      auto next = toks.Next();
      if (!next) return next.error();
      if (is_object) {
        if (auto st = read_key(*next); !st) return st;
        auto v = toks.Next();
        if (!v) return v.error();
        if (auto st = begin_value(*v, top); !st) return st;
      } else {
        if (auto st = begin_value(*next, top); !st) return st;
      }
      just_opened = stack.back() != top;
      continue;
    }
    if ((is_object && t->kind == TokenKind::kEndObject) || (!is_object && t->kind == TokenKind::kEndArray)) {
      // For "[1,]" the dropped comma at offset 2 is both the last element's comma_after and the
      // array's trailing_comma.
      if (dropped != npos) {
        nodes_[last].comma_after = dropped;
        nodes_[top].trailing_comma = dropped;
      }
      nodes_[top].node.end = t->end;
      stack.pop_back();
      continue;
    }
    if (t->kind == TokenKind::kEnd) return eof();
    // A mismatched closer, as in "[1}", lands here too.
    return SyntaxAt(t->begin, fmt::format("invalid character {} {}", describe(*t),
                                          is_object ? "after object key:value pair" : "after array element"));
  }
  // Only the end may follow the root. Comments after it were already filtered out.
  auto end = toks.Next();
  if (!end) return end.error();
  if (end->kind != TokenKind::kEnd) {
    return SyntaxAt(end->begin, fmt::format("invalid character {} after top-level value", describe(*end)));
  }
  return base::Ok();
}

base::Result<TextDocument> TextDocument::Open(std::string_view text, TextOptions options) {
  // nodes_ holds offsets and ids rather than pointers, so returning the document by value keeps it
  // consistent.
  TextDocument doc(text, options);
  if (auto st = doc.Build(); !st) return st.error();
  return doc;
}

// Builds the full index and discards it; only the status is kept.
base::Status Validate(std::string_view text, TextOptions options) {
  auto doc = TextDocument::Open(text, options);
  if (!doc) return doc.error();
  return base::Ok();
}

// Offsets are preserved because every replaced byte becomes one blank.
std::string BlankComments(std::string_view text) {
  std::string out(text);
  // Pass 1: comments.
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    // A string is skipped up to its closing quote or a line feed, stepping over escaped bytes, so
    // comment markers inside strings are ignored.
    if (c == '"') {
      ++i;
      while (i < out.size() && out[i] != '"' && out[i] != '\n') {
        i += out[i] == '\\' ? 2 : 1;
      }
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      size_t close = out.find("*/", i + 2);
      // This stops pass 1 entirely, so comments after an unterminated one are left as well.
      if (close == std::string::npos) break;  // unterminated: leave it so validation fails
      for (size_t j = i; j < close + 2; ++j) {
        // Line breaks survive, so line numbers of later bytes do not change.
        if (out[j] != '\n' && out[j] != '\r') out[j] = ' ';
      }
      i = close + 2;
      continue;
    }
    ++i;
  }
  // Pass 2: commas followed, past white space, by a closer.
  for (size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      ++i;
      while (i < out.size() && out[i] != '"' && out[i] != '\n') {
        i += out[i] == '\\' ? 2 : 1;
      }
      ++i;
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < out.size() && IsSpace(out[j])) ++j;
      if (j < out.size() && (out[j] == '}' || out[j] == ']')) out[i] = ' ';
    }
    ++i;
  }
  return out;
}

namespace {

// Copies the literal's raw bytes, escapes included. The U+2028 and U+2029 checks match their UTF-8
// forms E2 80 A8 and E2 80 A9.
void AppendStringToken(std::string& out, std::string_view tok, const WriteOptions& o) {
  for (size_t i = 0; i < tok.size(); ++i) {
    char c = tok[i];
    if (o.escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    // The literal ends with its quote, so the check i + 2 < tok.size() never lets a match run past
    // the closing byte.
    if (o.escape_line_separators && c == '\xe2' && i + 2 < tok.size() && tok[i + 1] == '\x80' &&
        (tok[i + 2] == '\xa8' || tok[i + 2] == '\xa9')) {
      out += tok[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

base::Result<std::string> Reindent(std::string_view text, const WriteOptions& opts) {
  // Validating first lets next() dereference lexer results without error checks.
  if (auto st = Validate(text, kStrict); !st) return st.error();
  Lexer lex(text, kStrict);
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out += opts.prefix;
    for (int i = 0; i < depth; ++i) out += opts.indent;
  };
  Token pending{TokenKind::kEnd, 0, 0};
  bool has_pending = false;
  // Returns the token pushed back after an opener's lookahead, or else the next lexer token.
  auto next = [&]() -> Token {
    if (has_pending) {
      has_pending = false;
      return pending;
    }
    return *lex.Next();  // the text validated above
  };
  while (true) {
    Token t = next();
    std::string_view tok = text.substr(t.begin, t.end - t.begin);
    switch (t.kind) {
      case TokenKind::kEnd:
        return out;
      // With indent "  " and an empty prefix, {"a":[1,2]} becomes "{", "  \"a\": [", "    1,", "
      // 2", "  ]" and "}" on six lines, with no final line feed.
      case TokenKind::kBeginObject:
      case TokenKind::kBeginArray: {
        Token after = next();
        // An empty container is printed as one piece, so no blank line goes inside it.
        if (IsCloser(after.kind)) {
          out += t.kind == TokenKind::kBeginObject ? "{}" : "[]";
          break;
        }
        pending = after;
        has_pending = true;
        out += tok;
        ++depth;
        newline();
        break;
      }
      case TokenKind::kEndObject:
      case TokenKind::kEndArray:
        // Depth drops before the line break, so the closer lines up with the line of its opener.
        --depth;
        newline();
        out += tok;
        break;
      case TokenKind::kComma:
        out.push_back(',');
        newline();
        break;
      case TokenKind::kColon:
        out += ": ";
        break;
      case TokenKind::kString:
        AppendStringToken(out, tok, opts);
        break;
      default:
        out += tok;
    }
  }
}

// Errors are discarded, so only the yes/no answer remains.
bool ValidJSONC(std::string_view text) { return Validate(BlankComments(text), kStrict).has_value(); }

// parent must be a valid id. For objects the children are searched from the last, so a duplicate
// key resolves to its last occurrence.
std::optional<int> TextDocument::Child(int parent, std::string_view key) const {
  const Entry& p = nodes_[parent];
  if (p.node.type == Type::kObject) {
    for (auto it = p.children.rbegin(); it != p.children.rend(); ++it) {
      if (nodes_[*it].key == key) return *it;
    }
    return std::nullopt;
  }
  if (p.node.type == Type::kArray) {
    // Only canonical decimals are indices: "0" and "7" are, "07", "" and "+1" are not. Nine digits
    // at most keeps idx far from overflow.
    if (key.empty() || key.size() > 9 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    size_t idx = 0;
    for (char c : key) {
      if (c < '0' || c > '9') return std::nullopt;
      idx = idx * 10 + static_cast<size_t>(c - '0');
    }
    if (idx >= p.children.size()) return std::nullopt;
    return p.children[idx];
  }
  return std::nullopt;
}

// An empty path gives no keys and returns the root. A scalar on the way makes Child return
// nullopt, which returns an empty result.
base::Result<std::optional<Node>> TextDocument::Find(std::string_view path) const {
  auto keys = ParsePath(path);
  if (!keys) return keys.error();
  int id = 0;
  for (const std::string& k : *keys) {
    auto c = Child(id, k);
    if (!c) return std::optional<Node>();
    id = *c;
  }
  return std::optional<Node>(nodes_[id].node);
}

std::vector<MemberNode> TextDocument::Members(const Node& object) const {
  std::vector<MemberNode> out;
  // A node with no id or the wrong type yields an empty list instead of an index into nodes_.
  if (object.id < 0 || object.type != Type::kObject) return out;
  for (int c : nodes_[object.id].children) out.push_back({nodes_[c].key, nodes_[c].node});
  return out;
}

std::vector<Node> TextDocument::Elements(const Node& array) const {
  std::vector<Node> out;
  if (array.id < 0 || array.type != Type::kArray) return out;
  for (int c : nodes_[array.id].children) out.push_back(nodes_[c].node);
  return out;
}

base::Result<Value> TextDocument::Decode(const Node& node) const {
  // Under strict options the span is parsed as it stands. Otherwise comments and trailing commas
  // inside the span are blanked first.
  if (!opts_.comments && !opts_.trailing_commas) return Parse(Raw(node));
  return Parse(BlankComments(Raw(node)));
}

// "a\\.b.c" gives the keys "a.b" and "c". A dot always splits, so "a..b" has an empty middle key
// and "." is two empty keys, while "" is no keys at all.
base::Result<std::vector<std::string>> ParsePath(std::string_view path) {
  std::vector<std::string> keys;
  if (path.empty()) return keys;
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\') {
      if (i + 1 >= path.size()) return base::Errorf("invalid path {}: trailing backslash", base::Quote(path));
      cur.push_back(path[++i]);
      continue;
    }
    if (c == '.') {
      keys.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '*' || c == '?' || c == '#' || c == '|' || c == '@') {
      return base::Errorf("invalid path {}: unescaped {}", base::Quote(path), c);
    }
    cur.push_back(c);
  }
  keys.push_back(std::move(cur));
  return keys;
}

// For any non-empty key, ParsePath of the result gives back exactly that one key.
std::string EscapePathKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    switch (c) {
      case '\\': case '.': case '*': case '?': case '#': case '|': case '@':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Static helpers that may read TextDocument internals. Every edit builds a fresh string from the
// original and passes it through Checked, so an invalid result is never returned.
class TextEditor {
 public:
  // Checked validates an edited text under the document's options.
  static base::Result<std::string> Checked(std::string out, TextOptions o) {
    if (auto st = Validate(out, o); !st) return base::Wrap(st.error(), "edit would make the text invalid");
    return out;
  }

  // keys ["a","b","c"], from 1 and raw "1" give {"b":{"c":1}}: the loop wraps the last key first.
  static std::string Nest(const std::vector<std::string>& keys, size_t from, std::string_view raw) {
    std::string v(raw);
    for (size_t i = keys.size(); i > from; --i) v = "{" + QuoteString(keys[i - 1]) + ":" + v + "}";
    return v;
  }

  // The closer is the last byte of the container's span, so the item goes at node.end - 1. "[1]"
  // with "2" becomes "[1,2]", "[1,]" becomes "[1,2]", "[]" becomes "[2]", and no white space is
  // added.
  static base::Result<std::string> InsertLast(const TextDocument& doc, int container, std::string item) {
    const auto& c = doc.nodes_[container];
    bool comma = !c.children.empty() && c.trailing_comma == npos;
    std::string out(doc.text_.substr(0, c.node.end - 1));
    if (comma) out.push_back(',');
    out += item;
    out.append(doc.text_.substr(c.node.end - 1));
    return Checked(std::move(out), doc.opts_);
  }

  // Walks the path as far as it exists. If it all exists, only that value's span is replaced, so
  // its key and surrounding comments stay. Otherwise the deepest existing node takes the rest.
  static base::Result<std::string> SetRaw(std::string_view text, std::string_view path, std::string_view raw,
                                          TextOptions o) {
    auto doc = TextDocument::Open(text, o);
    if (!doc) return doc.error();
    auto keys = ParsePath(path);
    if (!keys) return keys.error();
    int id = 0;
    size_t i = 0;
    for (; i < keys->size(); ++i) {
      auto c = doc->Child(id, (*keys)[i]);
      if (!c) break;
      id = *c;
    }
    const auto& at = doc->nodes_[id];
    // The empty path reaches here with id 0 and replaces the whole root.
    if (i == keys->size()) {
      std::string out(text.substr(0, at.node.begin));
      out.append(raw);
      out.append(text.substr(at.node.end));
      return Checked(std::move(out), o);
    }
    if (at.node.type == Type::kObject) {
      // {"a":{}} with path "a.b.c" and raw "1" stops at "a" and inserts "b":{"c":1} into it.
      return InsertLast(*doc, id, QuoteString((*keys)[i]) + ":" + Nest(*keys, i + 1, raw));
    }
    if (at.node.type == Type::kArray) {
      // Only the index one past the last element appends; any other missing index or a non-numeric
      // key fails.
      if ((*keys)[i] != std::to_string(at.children.size())) {
        return base::Errorf("cannot set {}: index {} out of range", base::Quote(path), (*keys)[i]);
      }
      return InsertLast(*doc, id, Nest(*keys, i + 1, raw));
    }
    return base::Errorf("cannot set {}: a value that is not an object or array stands in the way", base::Quote(path));
  }

  static base::Result<std::string> AppendRaw(std::string_view text, std::string_view path, std::string_view raw,
                                             TextOptions o) {
    auto doc = TextDocument::Open(text, o);
    if (!doc) return doc.error();
    auto node = doc->Find(path);
    if (!node) return node.error();
    // A missing path is reported as not an array rather than returned as empty.
    if (!*node || (*node)->type != Type::kArray) return base::Errorf("cannot append at {}: not an array", base::Quote(path));
    return InsertLast(*doc, (*node)->id, std::string(raw));
  }

  // DeleteOne removes one occurrence; false when there is none.
  static base::Result<std::optional<std::string>> DeleteOne(std::string_view text, const std::vector<std::string>& keys,
                                                            TextOptions o, bool* from_array) {
    auto doc = TextDocument::Open(text, o);
    if (!doc) return doc.error();
    // keys must be non-empty so the found node has a parent; DeleteFound refuses the empty path
    // first.
    int id = 0;
    for (const std::string& k : keys) {
      auto c = doc->Child(id, k);
      if (!c) return std::optional<std::string>();
      id = *c;
    }
    const auto& e = doc->nodes_[id];
    const auto& parent = doc->nodes_[e.parent];
    *from_array = parent.node.type == Type::kArray;
    bool first = parent.children.front() == id;
    std::string out;
    if (!first) {
      // [1, 2] deleting index 1 cuts from the comma at offset 2 to the value's end, giving "[1]".
      out.append(text.substr(0, e.comma_before));
      out.append(text.substr(e.node.end));
    } else {
      // Anything between the opener and the first value, such as comments or the key, goes with
      // it.
      size_t start = parent.node.begin + 1;
      size_t end = e.node.end;
      size_t lone_comma = npos;
      if (e.comma_after != npos) {
        size_t p = end;
        while (p < text.size() && IsSpace(text[p])) ++p;
        // The comma is taken only when nothing but white space separates it from the value. In
        // {"a":1, "b":2}, deleting "a" gives "{ \"b\":2}".
        if (p == e.comma_after) {
          end = p + 1;
        } else {
          lone_comma = e.comma_after;  // a comment stands between value and comma: keep the comment
        }
      }
      out.append(text.substr(0, start));
      if (lone_comma == npos) {
        out.append(text.substr(end));
      } else {
        // Keeps the bytes between the value and the comma, then skips only the comma byte.
        out.append(text.substr(end, lone_comma - end));
        out.append(text.substr(lone_comma + 1));
      }
    }
    auto checked = Checked(std::move(out), o);
    if (!checked) return checked.error();
    return std::optional<std::string>(std::move(*checked));
  }
};

base::Result<std::string> SetRaw(std::string_view text, std::string_view path, std::string_view raw,
                                 TextOptions options) {
  return TextEditor::SetRaw(text, path, raw, options);
}

base::Result<std::string> Set(std::string_view text, std::string_view path, const Value& value, TextOptions options,
                              const WriteOptions& write_options) {
  // raw is the value written by Write under write_options; SetRaw then validates the whole result.
  return TextEditor::SetRaw(text, path, Write(value, write_options), options);
}

base::Result<std::string> AppendRaw(std::string_view text, std::string_view path, std::string_view raw,
                                    TextOptions options) {
  return TextEditor::AppendRaw(text, path, raw, options);
}

base::Result<DeleteResult> DeleteFound(std::string_view text, std::string_view path, TextOptions options) {
  auto keys = ParsePath(path);
  if (!keys) return keys.error();
  // A path that parses to no keys names the root.
  if (keys->empty()) return base::New("cannot delete the root value");
  DeleteResult r{std::string(text), false};
  if (auto st = Validate(text, options); !st) return st.error();
  // Each pass reopens the current text, because offsets shift after every edit, and resolves the
  // path again to the last remaining occurrence.
  while (true) {
    bool from_array = false;
    auto next = TextEditor::DeleteOne(r.text, *keys, options, &from_array);
    if (!next) return next.error();
    if (!*next) return r;
    r.text = std::move(**next);
    r.found = true;
    // An index names one element; a key may stand several times.
    if (from_array) return r;
  }
}

base::Result<std::string> Delete(std::string_view text, std::string_view path, TextOptions options) {
  // Found is dropped, so a missing path returns the text unchanged without an error.
  auto r = DeleteFound(text, path, options);
  if (!r) return r.error();
  return std::move(r->text);
}

}  // namespace orvik::json
