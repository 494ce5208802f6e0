/*
 * Turns Rego source text into a Module, a query Body or a single term. A Lexer first turns the
 * whole text into tokens carrying byte span, line, column and whether a newline preceded them,
 * keeping only METADATA comment blocks; a recursive-descent Parser then builds Terms and Exprs
 * from that vector. nl_stack_ decides whether a newline ends an expression, and no_bar_ makes '|'
 * end a collection head instead of meaning "or". Failures are thrown as ParseFailure and returned
 * as rego_parse_error by the three entry points.
 */
#include "lib/rego/internal/parser.h"
#include "lib/base/strings.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/rego/errors.h"

namespace orvik::rego::internal {

std::string Location::String() const {
  std::string f = file ? *file : std::string();
  if (line == 0) return f;
  return fmt::format("{}:{}:{}", f, line, col);
}

namespace {

enum class Tok {
  kEOF,
  kIdent,
  kNumber,
  kString,    // text holds the decoded value
  kDot, kComma, kSemi, kColon, kAssign, kUnify, kEq, kNe, kLt, kLe, kGt, kGe,
  kPlus, kMinus, kStar, kSlash, kPercent, kAmp, kBar,
  kLParen, kRParen, kLBrack, kRBrack, kLBrace, kRBrace,
};

// start and end are byte offsets into the source; Adjacent compares them, and nl_before feeds
// NewlineBreaks.
struct Token {
  Tok kind = Tok::kEOF;
  std::string text;
  int line = 1, col = 1;
  size_t start = 0, end = 0;
  bool nl_before = false;
};

// Thrown by Lexer and Parser and caught only in the entry points at the bottom of this file.
struct ParseFailure {
  int line, col;
  std::string message;
};

struct Comment {
  int line, col;
  // line and col are those of the '#'; start is the byte after it.
  size_t start, len;  // the text after the '#'
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::vector<Comment> comments;

  // Every token vector ends with exactly one EOF token, which Parser::Peek relies on when it
  // clamps to the last element.
  std::vector<Token> Run() {
    std::vector<Token> out;
    // Policy text averages a token every few bytes; reserving avoids
    // moving every token's text on each growth.
    out.reserve(std::min<size_t>(src_.size() / 4 + 16, size_t{1} << 16));
    for (;;) {
      bool nl = SkipSpace();
      Token t;
      t.nl_before = nl;
      t.line = line_;
      t.col = col_;
      t.start = pos_;
      if (pos_ >= src_.size()) {
        t.kind = Tok::kEOF;
        t.end = pos_;
        out.push_back(std::move(t));
        return out;
      }
      char c = src_[pos_];
      // Keywords lex as plain identifiers; the parser tells them apart by text.
      if (IsIdentStart(c)) {
        while (pos_ < src_.size() && IsIdentChar(src_[pos_])) Advance();
        t.kind = Tok::kIdent;
        t.text = std::string(src_.substr(t.start, pos_ - t.start));
      } else if ((c >= '0' && c <= '9') ||
                 (c == '.' && pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9' &&
                  (pos_ == 0 || !(IsIdentChar(src_[pos_ - 1]) || src_[pos_ - 1] == ']' || src_[pos_ - 1] == ')' ||
                                  src_[pos_ - 1] == '}')))) {
        // Reached for a digit, or for '.' then a digit when the byte before is not an identifier
        // character or closing bracket, so " .5" is a number while in "x.1" or "a].2" the dot
        // stays its own token.
        LexNumber(t);
      } else if (c == '"') {
        LexString(t);
      } else if (c == '`') {
        // Raw strings take no escapes and may span lines; the text is the bytes between the
        // backticks.
        Advance();
        while (pos_ < src_.size() && src_[pos_] != '`') Advance();
        if (pos_ >= src_.size()) Fail(t.line, t.col, "non-terminated raw string");
        t.text = std::string(src_.substr(t.start + 1, pos_ - t.start - 1));
        Advance();
        t.kind = Tok::kString;
      } else {
        LexPunct(t);
      }
      t.end = pos_;
      out.push_back(std::move(t));
    }
  }

 private:
  static bool IsIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

  [[noreturn]] void Fail(int line, int col, std::string msg) { throw ParseFailure{line, col, std::move(msg)}; }

  // Columns count code points: UTF-8 continuation bytes (10xxxxxx) do not advance col_.
  void Advance() {
    if (src_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else if ((static_cast<unsigned char>(src_[pos_]) & 0xC0) != 0x80) {
      ++col_;
    }
    ++pos_;
  }

  // Returns whether a newline was crossed, which becomes the next token's nl_before; '\r' is plain
  // space.
  bool SkipSpace() {
    bool nl = false;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        nl = true;
        Advance();
      } else if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '#') {
        Comment cm{line_, col_, pos_ + 1, 0};
        while (pos_ < src_.size() && src_[pos_] != '\n') Advance();
        cm.len = pos_ - cm.start;
        // Drops the '\r' of a CRLF line ending.
        if (cm.len && src_[cm.start + cm.len - 1] == '\r') --cm.len;
        // Only METADATA blocks are kept: the marker line and the comment
        // lines right below it.
        std::string_view t = src_.substr(cm.start, cm.len);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        // A marker line starts a chain and each comment on the very next line extends it; a blank
        // or code line ends it, so later stray comments are not kept.
        if (t == "METADATA" || (meta_line_ > 0 && meta_line_ == cm.line - 1)) {
          meta_line_ = cm.line;
          comments.push_back(cm);
        }
      } else {
        break;
      }
    }
    return nl;
  }

  void LexNumber(Token& t) {
    auto digits = [&] {
      while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') Advance();
    };
    digits();
    // No integer digits were read, so this is the leading-dot form.
    if (pos_ == t.start && src_[pos_] == '.') {
      Advance();
      digits();
    } else if (pos_ + 1 < src_.size() && src_[pos_] == '.' && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9') {
      Advance();
      digits();
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      size_t save = pos_;
      int sl = line_, sc = col_;
      Advance();
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) Advance();
      if (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') {
        digits();
      } else {
        // Without exponent digits the position goes back to the 'e', which the letter check below
        // then rejects.
        pos_ = save;
        line_ = sl;
        col_ = sc;
      }
    }
    // A letter right after a number, as in "12abc" or "1e", is an error.
    if (pos_ < src_.size() && IsIdentStart(src_[pos_])) Fail(t.line, t.col, "invalid number");
    t.kind = Tok::kNumber;
    t.text = std::string(src_.substr(t.start, pos_ - t.start));
    // ".5" becomes "0.5" so the token text always starts with a digit.
    if (t.text[0] == '.') t.text = "0" + t.text;
  }

  // Reads exactly four hex digits of either case; fewer than four bytes left or a non-hex byte
  // fails.
  uint32_t Hex4() {
    if (pos_ + 4 > src_.size()) Fail(line_, col_, "invalid escape sequence");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = src_[pos_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else Fail(line_, col_, "invalid escape sequence");
      Advance();
    }
    return v;
  }

  void LexString(Token& t) {
    Advance();
    std::string out;
    for (;;) {
      // A raw newline inside a quoted string counts as unterminated.
      if (pos_ >= src_.size() || src_[pos_] == '\n') Fail(t.line, t.col, "non-terminated string");
      char c = src_[pos_];
      if (c == '"') {
        Advance();
        break;
      }
      if (c == '\\') {
        Advance();
        if (pos_ >= src_.size()) Fail(t.line, t.col, "non-terminated string");
        char e = src_[pos_];
        Advance();
        if (char plain = json::SimpleEscape(e)) {
          out.push_back(plain);
          continue;
        }
        switch (e) {
          case 'u': {
            uint32_t cp = Hex4();
            if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < src_.size() && src_[pos_] == '\\' &&
                src_[pos_ + 1] == 'u') {
              Advance();
              Advance();
              uint32_t lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                // When the second escape is not a low surrogate, U+FFFD stands for the high one
                // and the second is encoded as it is.
                base::AppendRune(out, 0xFFFD);
                cp = lo;
              }
            }
            base::AppendRune(out, cp);
            break;
          }
          // col_ - 1 points back at the escape letter just consumed.
          default: Fail(line_, col_ - 1, "invalid escape sequence");
        }
        continue;
      }
      out.push_back(c);
      Advance();
    }
    t.kind = Tok::kString;
    t.text = std::move(out);
  }

  // Two-character operators are picked by looking one byte ahead; a lone '!' and any other byte
  // are errors.
  void LexPunct(Token& t) {
    char c = src_[pos_];
    char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    auto one = [&](Tok k) {
      Advance();
      t.kind = k;
    };
    auto two = [&](Tok k) {
      Advance();
      Advance();
      t.kind = k;
    };
    switch (c) {
      case '.': one(Tok::kDot); break;
      case ',': one(Tok::kComma); break;
      case ';': one(Tok::kSemi); break;
      case ':': n == '=' ? two(Tok::kAssign) : one(Tok::kColon); break;
      case '=': n == '=' ? two(Tok::kEq) : one(Tok::kUnify); break;
      case '!':
        if (n != '=') Fail(t.line, t.col, "illegal ! character");
        two(Tok::kNe);
        break;
      case '<': n == '=' ? two(Tok::kLe) : one(Tok::kLt); break;
      case '>': n == '=' ? two(Tok::kGe) : one(Tok::kGt); break;
      case '+': one(Tok::kPlus); break;
      case '-': one(Tok::kMinus); break;
      case '*': one(Tok::kStar); break;
      case '/': one(Tok::kSlash); break;
      case '%': one(Tok::kPercent); break;
      case '&': one(Tok::kAmp); break;
      case '|': one(Tok::kBar); break;
      case '(': one(Tok::kLParen); break;
      case ')': one(Tok::kRParen); break;
      case '[': one(Tok::kLBrack); break;
      case ']': one(Tok::kRBrack); break;
      case '{': one(Tok::kLBrace); break;
      case '}': one(Tok::kRBrace); break;
      default: Fail(t.line, t.col, fmt::format("illegal token '{}'", std::string(1, c)));
    }
    // Keeps the source spelling so Describe can quote it in messages.
    t.text = std::string(src_.substr(t.start, pos_ - t.start));
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
  int meta_line_ = 0;  // line of the last kept comment
};

bool IsKeyword(const std::string& s) {
  static const char* kWords[] = {"package", "import", "as", "default", "else", "if", "contains",
                                 "some", "in", "every", "not", "with", "true", "false", "null"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

class Parser {
 public:
  Parser(std::shared_ptr<const std::string> file, std::vector<Token> toks)
      : file_(std::move(file)), toks_(std::move(toks)) {}

  // The package clause must come first, then every import, then rules; an import after a rule
  // fails with its own message.
  std::unique_ptr<Module> ParseModule() {
    auto m = std::make_unique<Module>();
    m->file = *file_;
    if (!IsIdent("package")) Fail(Peek(), "package expected");
    m->package_loc = Loc(Peek());
    Next();
    m->package = ParseDottedPath(true);
    while (IsIdent("import")) m->imports.push_back(ParseImport());
    while (Peek().kind != Tok::kEOF) {
      if (IsIdent("import")) Fail(Peek(), "import must come before rules");
      m->rules.push_back(ParseRule());
    }
    return m;
  }

  Body ParseQueryTop() {
    // true makes newlines separate the query's literals.
    nl_stack_.push_back(true);
    Body b = ParseQueryBody(Tok::kEOF);
    if (Peek().kind != Tok::kEOF) Fail(Peek(), "unexpected " + Describe(Peek()));
    if (b.empty()) Fail(Peek(), "empty query");
    return b;
  }

  TermPtr ParseSingleTerm() {
    // false lets a term span lines, since no body surrounds it.
    nl_stack_.push_back(false);
    TermPtr t = ParseTermExpr();
    if (Peek().kind != Tok::kEOF) Fail(Peek(), "unexpected " + Describe(Peek()));
    return t;
  }

 private:
  [[noreturn]] void Fail(const Token& t, std::string msg) { throw ParseFailure{t.line, t.col, std::move(msg)}; }

  // Nesting is bounded: the parser and the compiler recurse over terms.
  struct DepthGuard {
    Parser* p;
    explicit DepthGuard(Parser* parser) : p(parser) {
      if (++p->depth_ > kMaxDepth) p->Fail(p->Peek(), "expression nested too deeply");
    }
    ~DepthGuard() { --p->depth_; }
  };
  static constexpr int kMaxDepth = 200;



  // Reads past the end keep returning the final EOF token, so lookahead never goes out of range.
  const Token& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& Next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  bool Is(Tok k) const { return Peek().kind == k; }
  bool IsIdent(const char* w) const { return Peek().kind == Tok::kIdent && Peek().text == w; }
  Location Loc(const Token& t) const { return Location{file_, t.line, t.col}; }
  // Adjacent: the next token starts right where the previous one ended.
  bool Adjacent() const { return pos_ > 0 && Peek().start == toks_[pos_ - 1].end; }
  // Inside parentheses, brackets and rule heads a false is pushed, so newlines there never end
  // anything.
  bool NewlineBreaks() const { return !nl_stack_.empty() && nl_stack_.back() && Peek().nl_before; }

  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Tok::kEOF: return "end of input";
      case Tok::kIdent: return "ident " + t.text;
      case Tok::kString: return "string";
      case Tok::kNumber: return "number " + t.text;
      default: return "token " + t.text;
    }
  }

  // The returned reference stays valid because toks_ is never modified after construction.
  const Token& Expect(Tok k, const char* what) {
    if (!Is(k)) Fail(Peek(), fmt::format("expected {} but found {}", what, Describe(Peek())));
    return Next();
  }

  // Bracket segments must be string literals, as in data.x["y-z"].
  std::vector<std::string> ParseDottedPath(bool allow_brackets) {
    std::vector<std::string> out;
    const Token& t = Expect(Tok::kIdent, "name");
    out.push_back(t.text);
    for (;;) {
      if (Is(Tok::kDot) && Adjacent()) {
        Next();
        out.push_back(Expect(Tok::kIdent, "name").text);
      } else if (allow_brackets && Is(Tok::kLBrack) && Adjacent()) {
        Next();
        out.push_back(Expect(Tok::kString, "string").text);
        Expect(Tok::kRBrack, "]");
      } else {
        break;
      }
    }
    return out;
  }

  Import ParseImport() {
    Import im;
    im.loc = Loc(Peek());
    Next();
    im.path = ParseDottedPath(true);
    if (IsIdent("as")) {
      Next();
      im.alias = Expect(Tok::kIdent, "alias").text;
    }
    // Checked after the whole import is read, so the error points at the import keyword.
    if (im.path[0] != "data" && im.path[0] != "input" && im.path[0] != "future" && im.path[0] != "rego") {
      throw ParseFailure{im.loc.line, im.loc.col, "unexpected import path, must begin with one of: {data, future, input, rego}"};
    }
    return im;
  }

  std::unique_ptr<Rule> ParseRule() {
    auto r = std::make_unique<Rule>();
    r->loc = Loc(Peek());
    if (IsIdent("default")) {
      Next();
      r->is_default = true;
    }
    // Newlines are ignored while the head is read, so a head may span lines.
    nl_stack_.push_back(false);
    // Head reference.
    const Token& name = Expect(Tok::kIdent, "rule name");
    if (IsKeyword(name.text)) Fail(name, "unexpected keyword " + name.text);
    auto head = std::make_unique<Term>(TermKind::kVar, Loc(name));
    head->name = name.text;
    r->ref.push_back(std::move(head));
    for (;;) {
      // ".name" segments become string scalars; "[term]" segments take any term.
      if (Is(Tok::kDot) && Adjacent()) {
        Next();
        const Token& p = Expect(Tok::kIdent, "name");
        auto s = std::make_unique<Term>(TermKind::kScalar, Loc(p));
        s->value = Value::String(p.text);
        r->ref.push_back(std::move(s));
      } else if (Is(Tok::kLBrack) && Adjacent()) {
        Next();
        r->ref.push_back(ParseTermExpr());
        Expect(Tok::kRBrack, "]");
      } else {
        break;
      }
    }
    if (Is(Tok::kLParen) && Adjacent()) {
      Next();
      r->kind = RuleKind::kFunction;
      if (!Is(Tok::kRParen)) {
        for (;;) {
          r->params.push_back(ParseTermExpr());
          if (Is(Tok::kComma)) {
            Next();
            continue;
          }
          break;
        }
      }
      Expect(Tok::kRParen, ")");
    }
    // contains makes a set rule with a key; := or = gives a value, with assign recording :=.
    if (IsIdent("contains")) {
      if (r->kind == RuleKind::kFunction) Fail(Peek(), "unexpected contains keyword");
      Next();
      r->kind = RuleKind::kSet;
      r->key = ParseTermExpr();
    } else if (Is(Tok::kAssign) || Is(Tok::kUnify)) {
      r->assign = Is(Tok::kAssign);
      Next();
      r->value = ParseTermExpr();
    }
    nl_stack_.pop_back();
    if (r->is_default) {
      // toks_[pos_ - 1] is the last token consumed, the end of the default head.
      if (!r->value) Fail(toks_[pos_ - 1], "default rule must have a value");
      return r;
    }
    ParseRuleBody(*r, true);
    Rule* tail = r.get();
    // Each else is linked as else_rule of the previous tail, forming a chain that inherits the
    // first rule's kind; only a first rule with a body may have else branches.
    while (IsIdent("else")) {
      if (!r->has_body) Fail(Peek(), "else keyword cannot be used on rule without body");
      Location l = Loc(Peek());
      Next();
      auto e = std::make_unique<Rule>();
      e->loc = l;
      e->kind = r->kind;
      if (Is(Tok::kAssign) || Is(Tok::kUnify)) {
        e->assign = Is(Tok::kAssign);
        Next();
        nl_stack_.push_back(false);
        e->value = ParseTermExpr();
        nl_stack_.pop_back();
      }
      ParseRuleBody(*e, false);
      tail->else_rule = std::move(e);
      tail = tail->else_rule.get();
    }
    return r;
  }

  void ParseRuleBody(Rule& r, bool first) {
    (void)first;
    if (IsIdent("if")) {
      Next();
      r.has_body = true;
      if (Is(Tok::kLBrace)) {
        // Either a body in braces or a single literal that starts with an
        // object or set term ({x: 1 | ...}); try the body first.
        size_t save = pos_;
        auto nl_save = nl_stack_;
        try {
          Next();
          nl_stack_.push_back(true);
          r.body = ParseQueryBody(Tok::kRBrace);
          nl_stack_.pop_back();
          Expect(Tok::kRBrace, "}");
          if (r.body.empty()) Fail(toks_[pos_ - 1], "found empty body");
        } catch (const ParseFailure& first) {
          pos_ = save;
          nl_stack_ = nl_save;
          r.body.clear();
          try {
            nl_stack_.push_back(true);
            r.body.push_back(ParseLiteral());
            nl_stack_.pop_back();
          } catch (const ParseFailure&) {
            throw first;
          }
        }
      } else {
        nl_stack_.push_back(true);
        r.body.push_back(ParseLiteral());
        nl_stack_.pop_back();
      }
      return;
    }
    // The brace must be on the head's line; otherwise the rule has no body and has_body stays
    // false.
    if (Is(Tok::kLBrace) && !Peek().nl_before) {
      // Body without "if", as older policies write it.
      Next();
      r.has_body = true;
      nl_stack_.push_back(true);
      r.body = ParseQueryBody(Tok::kRBrace);
      nl_stack_.pop_back();
      Expect(Tok::kRBrace, "}");
      if (r.body.empty()) Fail(toks_[pos_ - 1], "found empty body");
    }
  }

  // Literals up to (not including) the closing token.
  Body ParseQueryBody(Tok close) {
    Body b;
    while (!Is(close) && !Is(Tok::kEOF)) {
      b.push_back(ParseLiteral());
      if (Is(Tok::kSemi)) {
        Next();
        continue;
      }
      if (Is(close) || Is(Tok::kEOF)) break;
      if (close == Tok::kRBrack && Is(Tok::kRBrack)) break;
      if (!Peek().nl_before) Fail(Peek(), "unexpected " + Describe(Peek()));
    }
    return b;
  }

  std::unique_ptr<Expr> ParseLiteral() {
    Location loc = Loc(Peek());
    std::unique_ptr<Expr> e;
    if (IsIdent("some")) {
      e = ParseSome();
    } else if (IsIdent("every")) {
      e = ParseEvery();
    } else {
      bool negated = false;
      if (IsIdent("not")) {
        Next();
        negated = true;
      }
      e = ParseExprLiteral();
      e->negated = negated;
      e->loc = loc;
    }
    // Any number of "with target as value" modifiers may follow.
    while (IsIdent("with")) {
      With w;
      w.loc = Loc(Peek());
      Next();
      // ParsePostfix reads a primary term and its ref tail, so operators are not part of the
      // target.
      w.target = ParsePostfix();
      if (!IsIdent("as")) Fail(Peek(), "expected as");
      Next();
      w.value = ParseTermExpr();
      e->withs.push_back(std::move(w));
    }
    return e;
  }

  std::unique_ptr<Expr> ParseExprLiteral() {
    Location loc = Loc(Peek());
    // allow_kv permits "k, v in xs" as a whole literal.
    TermPtr lhs = ParseTermExpr(true);
    // A := or = on a later line is not joined to this literal.
    if ((Is(Tok::kAssign) || Is(Tok::kUnify)) && !NewlineBreaks()) {
      bool assign = Is(Tok::kAssign);
      Next();
      auto e = std::make_unique<Expr>(assign ? ExprKind::kAssign : ExprKind::kUnify, loc);
      e->a.push_back(std::move(lhs));
      e->a.push_back(ParseTermExpr());
      return e;
    }
    auto e = std::make_unique<Expr>(ExprKind::kTerm, loc);
    e->a.push_back(std::move(lhs));
    return e;
  }

  std::unique_ptr<Expr> ParseSome() {
    Location loc = Loc(Peek());
    Next();
    std::vector<TermPtr> terms;
    nl_stack_.push_back(false);
    // ParseRelation leaves "in" unread so it can end the declaration; newlines are ignored inside
    // the list.
    terms.push_back(ParseRelation());
    while (Is(Tok::kComma)) {
      Next();
      terms.push_back(ParseRelation());
    }
    nl_stack_.pop_back();
    if (IsIdent("in")) {
      Next();
      if (terms.size() > 2) Fail(Peek(), "unexpected , in some");
      auto e = std::make_unique<Expr>(ExprKind::kSomeIn, loc);
      // a holds key (or null), value and collection for the membership form.
      if (terms.size() == 2) {
        e->a.push_back(std::move(terms[0]));
        e->a.push_back(std::move(terms[1]));
      } else {
        e->a.push_back(nullptr);
        e->a.push_back(std::move(terms[0]));
      }
      e->a.push_back(ParseRelation());
      return e;
    }
    auto e = std::make_unique<Expr>(ExprKind::kSome, loc);
    for (auto& t : terms) {
      // Without "in", each declared term must be a plain variable.
      if (t->kind != TermKind::kVar) Fail(Peek(), "expected var in some declaration");
      e->a.push_back(std::move(t));
    }
    return e;
  }

  std::unique_ptr<Expr> ParseEvery() {
    Location loc = Loc(Peek());
    Next();
    auto e = std::make_unique<Expr>(ExprKind::kEvery, loc);
    auto var = [&]() {
      const Token& t = Expect(Tok::kIdent, "var");
      auto v = std::make_unique<Term>(TermKind::kVar, Loc(t));
      v->name = t.text;
      return v;
    };
    TermPtr first = var();
    if (Is(Tok::kComma)) {
      Next();
      e->a.push_back(std::move(first));
      e->a.push_back(var());
    } else {
      // As in some ... in, a holds key (or null), value and domain.
      e->a.push_back(nullptr);
      e->a.push_back(std::move(first));
    }
    if (!IsIdent("in")) Fail(Peek(), "expected in");
    Next();
    nl_stack_.push_back(false);
    e->a.push_back(ParseRelation());
    nl_stack_.pop_back();
    Expect(Tok::kLBrace, "{");
    nl_stack_.push_back(true);
    // Unlike rule and comprehension bodies, an empty every body is accepted.
    e->body = ParseQueryBody(Tok::kRBrace);
    nl_stack_.pop_back();
    Expect(Tok::kRBrace, "}");
    return e;
  }

  // Full term expression, including membership; with allow_kv also the
  // two-operand form "key, value in collection".
  TermPtr ParseTermExpr(bool allow_kv = false) {
    TermPtr lhs = ParseRelation();
    // The comma is taken only with allow_kv, so inside arrays and calls it keeps separating items.
    if (allow_kv && Is(Tok::kComma) && !NewlineBreaks()) {
      Location l = Loc(Peek());
      Next();
      TermPtr val = ParseRelation();
      if (!IsIdent("in")) Fail(Peek(), "expected in");
      Next();
      auto call = std::make_unique<Term>(TermKind::kCall, l);
      call->name = "internal.member_3";
      call->args.push_back(std::move(lhs));
      call->args.push_back(std::move(val));
      call->args.push_back(ParseRelation());
      lhs = std::move(call);
    }
    // Left-associative: "a in b in c" becomes member_2(member_2(a, b), c).
    while (IsIdent("in") && !NewlineBreaks()) {
      Location l = Loc(Peek());
      Next();
      auto call = std::make_unique<Term>(TermKind::kCall, l);
      call->name = "internal.member_2";
      call->args.push_back(std::move(lhs));
      call->args.push_back(ParseRelation());
      lhs = std::move(call);
    }
    return lhs;
  }

  // Every binary operator becomes a call term naming the built-in with two arguments.
  TermPtr Infix(const char* name, TermPtr a, TermPtr b, Location l) {
    auto call = std::make_unique<Term>(TermKind::kCall, l);
    call->name = name;
    call->args.push_back(std::move(a));
    call->args.push_back(std::move(b));
    return call;
  }

  bool InfixHere(Tok k) const { return Is(k) && !NewlineBreaks(); }

  // Precedence from loosest: comparison, |, &, + and -, *, / and %, unary minus, then postfix.
  // Each level is left-associative, so "1 < 2 < 3" is lt(lt(1, 2), 3).
  TermPtr ParseRelation() {
    TermPtr lhs = ParseOr();
    for (;;) {
      const char* op = nullptr;
      switch (Peek().kind) {
        case Tok::kEq: op = "equal"; break;
        case Tok::kNe: op = "neq"; break;
        case Tok::kLt: op = "lt"; break;
        case Tok::kLe: op = "lte"; break;
        case Tok::kGt: op = "gt"; break;
        case Tok::kGe: op = "gte"; break;
        default: break;
      }
      if (!op || NewlineBreaks()) return lhs;
      Location l = Loc(Next());
      lhs = Infix(op, std::move(lhs), ParseOr(), l);
    }
  }

  TermPtr ParseOr() {
    TermPtr lhs = ParseAnd();
    // While no_bar_ is set, '|' ends a collection head instead of meaning "or".
    while (InfixHere(Tok::kBar) && !no_bar_) {
      Location l = Loc(Next());
      lhs = Infix("or", std::move(lhs), ParseAnd(), l);
    }
    return lhs;
  }

  TermPtr ParseAnd() {
    TermPtr lhs = ParseArith();
    while (InfixHere(Tok::kAmp)) {
      Location l = Loc(Next());
      lhs = Infix("and", std::move(lhs), ParseArith(), l);
    }
    return lhs;
  }

  TermPtr ParseArith() {
    TermPtr lhs = ParseFactor();
    for (;;) {
      const char* op = InfixHere(Tok::kPlus) ? "plus" : InfixHere(Tok::kMinus) ? "minus" : nullptr;
      if (!op) return lhs;
      Location l = Loc(Next());
      lhs = Infix(op, std::move(lhs), ParseFactor(), l);
    }
  }

  TermPtr ParseFactor() {
    TermPtr lhs = ParseUnary();
    for (;;) {
      const char* op = InfixHere(Tok::kStar)      ? "mul"
                       : InfixHere(Tok::kSlash)   ? "div"
                       : InfixHere(Tok::kPercent) ? "rem"
                                                  : nullptr;
      if (!op) return lhs;
      Location l = Loc(Next());
      lhs = Infix(op, std::move(lhs), ParseUnary(), l);
    }
  }

  TermPtr ParseUnary() {
    DepthGuard dg(this);
    if (Is(Tok::kMinus)) {
      const Token& m = Next();
      Location l = Loc(m);
      // A '-' touching a number folds into one negative constant ("-5"); "- 5" or "-x" become
      // minus(0, operand).
      if (Is(Tok::kNumber) && Peek().start == m.end) {
        const Token& n = Next();
        auto v = Value::NumberFromText("-" + n.text);
        if (!v) Fail(n, "invalid number");
        auto t = std::make_unique<Term>(TermKind::kScalar, l);
        t->value = std::move(*v);
        return ParseRefTail(std::move(t));
      }
      auto zero = std::make_unique<Term>(TermKind::kScalar, l);
      zero->value = Value::Int(0);
      return Infix("minus", std::move(zero), ParseUnary(), l);
    }
    return ParsePostfix();
  }

  TermPtr Scalar(Value v, Location l) {
    auto t = std::make_unique<Term>(TermKind::kScalar, l);
    t->value = std::move(v);
    return t;
  }

  // A primary term followed by any reference operations and calls.
  TermPtr ParsePostfix() {
    TermPtr t = ParsePrimary();
    return ParseRefTail(std::move(t));
  }

  TermPtr ParseRefTail(TermPtr t) {
    for (;;) {
      if (Is(Tok::kDot) && Adjacent()) {
        Next();
        const Token& p = Expect(Tok::kIdent, "name");
        TermPtr key = Scalar(Value::String(p.text), Loc(p));
        key->from_dot = true;
        t = AppendRef(std::move(t), std::move(key));
      } else if (Is(Tok::kLBrack) && Adjacent()) {
        Next();
        // Inside brackets newlines are ignored and '|' means "or" again, whatever the enclosing
        // context.
        nl_stack_.push_back(false);
        bool save = no_bar_;
        no_bar_ = false;
        TermPtr key = ParseTermExpr();
        no_bar_ = save;
        nl_stack_.pop_back();
        Expect(Tok::kRBrack, "]");
        t = AppendRef(std::move(t), std::move(key));
      } else if (Is(Tok::kLParen) && Adjacent()) {
        // A call: the callee must be a var or a ref of plain names.
        std::string name;
        // Only a variable or dotted name may be called; the call takes the callee's location.
        if (!CallName(*t, name)) Fail(Peek(), "unexpected (");
        Location l = t->loc;
        Next();
        auto call = std::make_unique<Term>(TermKind::kCall, l);
        call->name = name;
        nl_stack_.push_back(false);
        bool save = no_bar_;
        no_bar_ = false;
        // After a comma another argument is required, so a trailing comma in a call fails.
        if (!Is(Tok::kRParen)) {
          for (;;) {
            call->args.push_back(ParseTermExpr());
            if (Is(Tok::kComma)) {
              Next();
              continue;
            }
            break;
          }
        }
        no_bar_ = save;
        nl_stack_.pop_back();
        Expect(Tok::kRParen, ")");
        // "set()" with no arguments becomes an empty set literal, since {} means an empty object.
        if (name == "set" && call->args.empty()) {
          auto s = std::make_unique<Term>(TermKind::kSet, l);
          t = std::move(s);
        } else {
          t = std::move(call);
        }
      } else {
        return t;
      }
    }
  }

  // Builds the dotted name from dot segments only: io.jwt.decode gives "io.jwt.decode", but x["y"]
  // is rejected because its key lacks from_dot.
  static bool CallName(const Term& t, std::string& out) {
    if (t.kind == TermKind::kVar) {
      out = t.name;
      return true;
    }
    if (t.kind != TermKind::kRef || t.args[0]->kind != TermKind::kVar) return false;
    out = t.args[0]->name;
    for (size_t i = 1; i < t.args.size(); ++i) {
      const Term& a = *t.args[i];
      if (a.kind != TermKind::kScalar || !a.value.is_string() || !a.from_dot) return false;
      out += ".";
      out += a.value.as_string();
    }
    return true;
  }

  // The first key wraps the term in a ref whose args[0] is the head; later keys append, so a.b[c]
  // is ref(a, "b", c).
  TermPtr AppendRef(TermPtr t, TermPtr key) {
    if (t->kind != TermKind::kRef) {
      auto r = std::make_unique<Term>(TermKind::kRef, t->loc);
      r->args.push_back(std::move(t));
      t = std::move(r);
    }
    t->args.push_back(std::move(key));
    return t;
  }

  TermPtr ParsePrimary() {
    DepthGuard dg(this);
    const Token& tok = Peek();
    Location l = Loc(tok);
    switch (tok.kind) {
      case Tok::kNumber: {
        Next();
        auto v = Value::NumberFromText(tok.text);
        if (!v) Fail(tok, "invalid number");
        return Scalar(std::move(*v), l);
      }
      case Tok::kString: {
        Next();
        return Scalar(Value::String(tok.text), l);
      }
      case Tok::kIdent: {
        if (tok.text == "true" || tok.text == "false") {
          Next();
          return Scalar(Value::Bool(tok.text == "true"), l);
        }
        if (tok.text == "null") {
          Next();
          return Scalar(Value(), l);
        }
        // contains is also a built-in's name.
        if (IsKeyword(tok.text) && tok.text != "contains") Fail(tok, "unexpected keyword " + tok.text);
        Next();
        auto v = std::make_unique<Term>(TermKind::kVar, l);
        v->name = tok.text;
        return v;
      }
      case Tok::kLParen: {
        Next();
        nl_stack_.push_back(false);
        bool save = no_bar_;
        no_bar_ = false;
        // Inside parentheses newlines are ignored, '|' means "or" and "k, v in xs" is allowed.
        TermPtr t = ParseTermExpr(true);
        no_bar_ = save;
        nl_stack_.pop_back();
        Expect(Tok::kRParen, ")");
        return t;
      }
      case Tok::kLBrack: return ParseArray();
      case Tok::kLBrace: return ParseBrace();
      default: Fail(tok, "unexpected " + Describe(tok));
    }
  }

  // The head of a collection or comprehension: '|' ends it.
  TermPtr ParseItem() {
    bool save = no_bar_;
    no_bar_ = true;
    TermPtr t = ParseTermExpr();
    no_bar_ = save;
    return t;
  }

  Body ParseComprehensionBody(Tok close) {
    nl_stack_.push_back(true);
    bool save = no_bar_;
    no_bar_ = false;
    Body b = ParseQueryBody(close);
    no_bar_ = save;
    nl_stack_.pop_back();
    // Comprehension bodies separate literals by newline and must not be empty.
    if (b.empty()) Fail(Peek(), "empty comprehension body");
    return b;
  }

  TermPtr ParseArray() {
    Location l = Loc(Next());
    nl_stack_.push_back(false);
    auto arr = std::make_unique<Term>(TermKind::kArray, l);
    if (Is(Tok::kRBrack)) {
      Next();
      nl_stack_.pop_back();
      return arr;
    }
    TermPtr first = ParseItem();
    // A '|' after the first item makes an array comprehension; a '|' after a later item is left
    // unread and fails at the ']' check.
    if (Is(Tok::kBar)) {
      Next();
      auto c = std::make_unique<Term>(TermKind::kArrayCompr, l);
      c->args.push_back(std::move(first));
      c->body = ParseComprehensionBody(Tok::kRBrack);
      Expect(Tok::kRBrack, "]");
      nl_stack_.pop_back();
      return c;
    }
    arr->args.push_back(std::move(first));
    while (Is(Tok::kComma)) {
      Next();
      // A trailing comma before ']' is allowed.
      if (Is(Tok::kRBrack)) break;
      arr->args.push_back(ParseItem());
    }
    Expect(Tok::kRBrack, "]");
    nl_stack_.pop_back();
    return arr;
  }

  TermPtr ParseBrace() {
    Location l = Loc(Next());
    nl_stack_.push_back(false);
    // {} is an empty object, never a set.
    if (Is(Tok::kRBrace)) {
      Next();
      nl_stack_.pop_back();
      return std::make_unique<Term>(TermKind::kObject, l);
    }
    TermPtr first = ParseItem();
    // A ':' after the first item means object or object comprehension; args then alternate key and
    // value.
    if (Is(Tok::kColon)) {
      Next();
      TermPtr val = ParseItem();
      if (Is(Tok::kBar)) {
        Next();
        auto c = std::make_unique<Term>(TermKind::kObjectCompr, l);
        c->args.push_back(std::move(first));
        c->args.push_back(std::move(val));
        c->body = ParseComprehensionBody(Tok::kRBrace);
        Expect(Tok::kRBrace, "}");
        nl_stack_.pop_back();
        return c;
      }
      auto obj = std::make_unique<Term>(TermKind::kObject, l);
      obj->args.push_back(std::move(first));
      obj->args.push_back(std::move(val));
      while (Is(Tok::kComma)) {
        Next();
        if (Is(Tok::kRBrace)) break;
        obj->args.push_back(ParseItem());
        Expect(Tok::kColon, ":");
        obj->args.push_back(ParseItem());
      }
      Expect(Tok::kRBrace, "}");
      nl_stack_.pop_back();
      return obj;
    }
    if (Is(Tok::kBar)) {
      Next();
      auto c = std::make_unique<Term>(TermKind::kSetCompr, l);
      c->args.push_back(std::move(first));
      c->body = ParseComprehensionBody(Tok::kRBrace);
      Expect(Tok::kRBrace, "}");
      nl_stack_.pop_back();
      return c;
    }
    auto set = std::make_unique<Term>(TermKind::kSet, l);
    set->args.push_back(std::move(first));
    while (Is(Tok::kComma)) {
      Next();
      if (Is(Tok::kRBrace)) break;
      set->args.push_back(ParseItem());
    }
    Expect(Tok::kRBrace, "}");
    nl_stack_.pop_back();
    return set;
  }

  std::shared_ptr<const std::string> file_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  // Every push is paired with a pop; the brace-body retry in ParseRuleBody restores the whole
  // stack from a copy.
  std::vector<bool> nl_stack_;
  bool no_bar_ = false;
  int depth_ = 0;
};

base::Error ParseError(const std::string& file, const ParseFailure& f) {
  // Wraps the failure as rego_parse_error with the file name and position.
  return MakeError(ErrorInfo{"rego_parse_error", file, f.line, f.col, f.message});
}

}  // namespace

namespace {

// A block of consecutive comment lines that starts with "# METADATA"
// documents the package or rule that follows it.
void AttachAnnotations(Module& m, std::string_view src, const std::vector<Comment>& comments,
                       const std::shared_ptr<const std::string>& file) {
  auto text = [&](const Comment& c) { return src.substr(c.start, c.len); };
  auto trimmed = [](std::string_view t) {
    size_t a = t.find_first_not_of(" \t");
    size_t b = t.find_last_not_of(" \t");
    return a == std::string_view::npos ? std::string_view() : t.substr(a, b - a + 1);
  };
  // For each METADATA marker, the comments on the lines right after it form the YAML text, marker
  // excluded. A block ending before the package line annotates the package; otherwise it goes to
  // the first rule starting below it, and a block after the last rule is dropped.
  for (size_t i = 0; i < comments.size(); ++i) {
    if (trimmed(text(comments[i])) != "METADATA") continue;
    Annotation a;
    a.loc.file = file;
    a.loc.line = comments[i].line;
    a.loc.col = comments[i].col;
    int last = comments[i].line;
    size_t j = i + 1;
    for (; j < comments.size() && comments[j].line == last + 1; ++j, ++last) {
      a.yaml += text(comments[j]);
      a.yaml += '\n';
    }
    // Skips the lines just consumed so they are not examined again as markers.
    i = j - 1;
    if (m.package_loc.line > last) {
      m.annotations.push_back(std::move(a));
      continue;
    }
    for (auto& r : m.rules) {
      if (r->loc.line > last) {
        a.rule = r.get();
        break;
      }
    }
    if (a.rule) m.annotations.push_back(std::move(a));
  }
}

}  // namespace

base::Result<std::unique_ptr<Module>> ParseModule(const std::string& file, std::string_view text) {
  auto fp = std::make_shared<const std::string>(file);
  try {
    Lexer lx(text);
    // The whole text is lexed before parsing starts, so a lexical error anywhere wins over any
    // syntax error.
    Parser p(fp, lx.Run());
    auto m = p.ParseModule();
    // Uses the same file pointer as the parsed locations, so annotations and rules share it.
    AttachAnnotations(*m, text, lx.comments, fp);
    return m;
  } catch (const ParseFailure& f) {
    return ParseError(file, f);
  }
}

base::Result<Body> ParseQuery(std::string_view text) {
  // Locations and errors name the text "query".
  auto fp = std::make_shared<const std::string>("query");
  try {
    Lexer lx(text);
    Parser p(fp, lx.Run());
    return p.ParseQueryTop();
  } catch (const ParseFailure& f) {
    return ParseError("query", f);
  }
}

base::Result<TermPtr> ParseTermText(std::string_view text) {
  // Locations and errors name the text "term".
  auto fp = std::make_shared<const std::string>("term");
  try {
    Lexer lx(text);
    Parser p(fp, lx.Run());
    return p.ParseSingleTerm();
  } catch (const ParseFailure& f) {
    return ParseError("term", f);
  }
}

}  // namespace orvik::rego::internal
