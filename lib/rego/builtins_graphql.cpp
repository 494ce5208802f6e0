// GraphQL: a parser for executable documents and schema definitions, and
// the validation of a query against a schema (the checks of the GraphQL
// specification's validation section that need no execution).
//
// Syntax trees are documents with the field names of the common Go GraphQL
// AST (Operations, SelectionSet, Definitions, ...); empty and absent parts
// are left out.
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/json/json.h"
#include "lib/rego/internal/builtin_util.h"

namespace orvik::rego::internal {

namespace {

// Carries one error message. The lexer, parser, schema builder and validator throw it; the
// built-ins below catch it and turn it into a builtin error, a message, or a false or invalid
// result.
struct GqlError {
  std::string message;
};

using Members = std::vector<std::pair<Value, Value>>;
// Shorthand for a string Value. Used for keys and for names stored in lists.
Value S(std::string s) { return Value::String(std::move(s)); }

// Builds an object, leaving out nulls, empty strings and empty lists.
class Obj {
 public:
  // Leaves out null, "" and [] so that absent optional parts never show up as keys. False booleans
  // and the integer 0 are kept, which is why NonNull: false and value Kind 0 (kVariable) survive.
  // Keys stay in insertion order, and a repeated key is appended rather than replaced.
  Obj& Set(const char* k, Value v) {
    if (v.is_null()) return *this;
    if (v.is_string() && v.as_string().empty()) return *this;
    if (v.is_array() && v.items().empty()) return *this;
    m_.emplace_back(S(k), std::move(v));
    return *this;
  }
  Obj& Str(const char* k, std::string v) { return Set(k, S(std::move(v))); }
  // Moves the members out, so an Obj must not be used again after Done.
  Value Done() { return Value::Object(std::move(m_)); }

 private:
  Members m_;
};

// Yields nullptr for non-objects as well as for missing keys, so lookups on malformed
// caller-supplied trees degrade to "absent" instead of failing.
const Value* Get(const Value& o, std::string_view k) { return o.is_object() ? o.Find(k) : nullptr; }
// A missing or non-string member reads as "". Any check against "" therefore treats an absent name
// as empty.
std::string GetStr(const Value& o, std::string_view k) {
  const Value* v = Get(o, k);
  return v && v->is_string() ? v->as_string() : std::string();
}
// Syntax trees may come from the caller: a missing part is an error, never
// a crash.
const Value& Req(const Value* o, std::string_view k) {
  // Also accepts a null node pointer, so Req(def, "Type") works straight on a lookup result that
  // may be nullptr.
  const Value* v = o ? Get(*o, k) : nullptr;
  if (!v) throw GqlError{fmt::format("malformed syntax tree: missing {}", k)};
  return *v;
}
// Reference overload for nodes that are known to exist.
const Value& Req(const Value& o, std::string_view k) { return Req(&o, k); }
// Names inside Interfaces, Types and Locations lists must be strings. Anything else in a
// caller-supplied tree becomes a GqlError.
const std::string& ItemStr(const Value& v) {
  if (!v.is_string()) throw GqlError{"malformed syntax tree: expected a name"};
  return v.as_string();
}
bool KeyIs(const Value& k, std::string_view name) { return k.is_string() && k.as_string() == name; }

// An empty span when the key is missing or is not an array, so loops over optional lists simply do
// nothing.
std::span<const Value> GetList(const Value& o, std::string_view k) {
  const Value* v = Get(o, k);
  return v && v->is_array() ? v->items() : std::span<const Value>();
}

// ---- lexer ----

enum class T { kEOF, kPunct, kName, kInt, kFloat, kString, kBlockString };

// line and col mark where the token starts. They come from the lexer's counters at that point.
struct Tok {
  T kind = T::kEOF;
  std::string text;  // punctuator, name, number text, or the string's value
  int line = 1, col = 1;
};

// Tokenizes the whole text up front. Parser then works on the resulting vector with free
// lookahead.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The result always ends with exactly one kEOF token. The size check comes after the push, so
  // input producing more than 200000 tokens fails with a GqlError.
  std::vector<Tok> All() {
    std::vector<Tok> out;
    for (;;) {
      Tok t = Next();
      out.push_back(t);
      if (t.kind == T::kEOF) return out;
      if (out.size() > 200000) Fail("document too large");
    }
  }

 private:
  // Reports the lexer's current position, which may lie past the start of the offending token.
  [[noreturn]] void Fail(const std::string& msg) { throw GqlError{fmt::format("{}:{}: {}", line_, col_, msg)}; }

  // Past the end it returns '\0'. No digit, name or punctuation test accepts '\0', so scanning
  // loops stop at the end of input without a bounds check of their own.
  char Peek(size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  // Needs pos_ inside the text. Only '\n' starts a new line, so a lone '\r' just advances the
  // column.
  void Adv() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }

  // Skips insignificant input first and stamps the token with the position where the token itself
  // begins.
  Tok Next() {
    // Whitespace, commas, comments and a byte order mark are insignificant.
    for (;;) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
        Adv();
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') Adv();
      } else if (s_.substr(pos_).starts_with("\xEF\xBB\xBF")) {
        // Skips the three mark bytes without moving the column counter.
        pos_ += 3;
      } else {
        break;
      }
    }
    Tok t;
    t.line = line_;
    t.col = col_;
    // At end of input the default-constructed Tok is already a kEOF token carrying the final
    // position.
    if (pos_ >= s_.size()) return t;
    char c = Peek();
    // "..." is tested before single punctuators. A lone "." matches neither and ends in the
    // invalid-character failure below.
    if (s_.substr(pos_).starts_with("...")) {
      t.kind = T::kPunct;
      t.text = "...";
      Adv(), Adv(), Adv();
      return t;
    }
    // Each of these characters is a one-character punctuator token whose text is the character
    // itself.
    if (std::string_view("!$&()|:=@[]{}").find(c) != std::string_view::npos) {
      t.kind = T::kPunct;
      t.text = std::string(1, c);
      Adv();
      return t;
    }
    // Names are [_A-Za-z][_0-9A-Za-z]*. Keywords and true/false/null stay plain names here; the
    // parser tells them apart by text.
    if (c == '_' || std::isalpha(static_cast<unsigned char>(c))) {
      t.kind = T::kName;
      while (Peek() == '_' || std::isalnum(static_cast<unsigned char>(Peek()))) t.text.push_back(Peek()), Adv();
      return t;
    }
    // A leading '-' belongs to the number. The Number function fails if no digit follows it.
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return Number(t);
    if (c == '"') return s_.substr(pos_).starts_with("\"\"\"") ? Block(t) : String(t);
    Fail(fmt::format("Unexpected <Invalid>"));
  }

  // Keeps the number exactly as written. "-1.5e+3" becomes a kFloat token with that text, while
  // "42" stays kInt. A fraction or an exponent turns an int into a float.
  Tok Number(Tok t) {
    t.kind = T::kInt;
    auto digits = [&] {
      size_t n = 0;
      while (std::isdigit(static_cast<unsigned char>(Peek()))) t.text.push_back(Peek()), Adv(), ++n;
      return n;
    };
    if (Peek() == '-') t.text.push_back('-'), Adv();
    // A zero may not be followed by another digit. "0" and "0.5" pass, but "01" fails here.
    if (Peek() == '0' && std::isdigit(static_cast<unsigned char>(Peek(1)))) Fail("Invalid number, unexpected digit after 0");
    if (digits() == 0) Fail("Invalid number, expected digit");
    if (Peek() == '.') {
      t.kind = T::kFloat;
      t.text.push_back('.'), Adv();
      if (digits() == 0) Fail("Invalid number, expected digit after '.'");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      t.kind = T::kFloat;
      t.text.push_back(Peek()), Adv();
      if (Peek() == '+' || Peek() == '-') t.text.push_back(Peek()), Adv();
      if (digits() == 0) Fail("Invalid number, expected digit in exponent");
    }
    // A number may not run straight into a name or a dot. "12abc" fails, and so does "1.2.3",
    // which stops after "1.2" on the second '.'.
    if (Peek() == '_' || Peek() == '.' || std::isalpha(static_cast<unsigned char>(Peek()))) {
      Fail("Invalid number, expected digit");
    }
    return t;
  }

  // Single-line strings. The token text holds the decoded value without quotes, and a raw line
  // break before the closing quote is an error.
  Tok String(Tok t) {
    t.kind = T::kString;
    // Steps over the opening quote.
    Adv();
    for (;;) {
      if (pos_ >= s_.size() || Peek() == '\n' || Peek() == '\r') Fail("Unterminated string.");
      char c = Peek();
      if (c == '"') {
        Adv();
        return t;
      }
      if (c != '\\') {
        t.text.push_back(c);
        Adv();
        continue;
      }
      Adv();
      char e = Peek();
      Adv();
      if (char plain = json::SimpleEscape(e)) {
        t.text.push_back(plain);
        continue;
      }
      switch (e) {
        case 'u': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = Peek();
            if (!std::isxdigit(static_cast<unsigned char>(h))) Fail("Invalid character escape sequence");
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            Adv();
          }
          // EncodeUTF8 takes a sequence of code points, so the single value is wrapped in a
          // one-element array.
          uint32_t one[1] = {cp};
          t.text += EncodeUTF8(one);
          break;
        }
        default: Fail("Invalid character escape sequence");
      }
    }
  }

  // Block strings: common indentation and blank first and last lines go.
  Tok Block(Tok t) {
    t.kind = T::kBlockString;
    Adv(), Adv(), Adv();
    std::string raw;
    for (;;) {
      if (pos_ >= s_.size()) Fail("Unterminated string.");
      // The escaped form is tested before the closing delimiter. Otherwise the quotes inside \"""
      // would end the string early.
      if (s_.substr(pos_).starts_with("\\\"\"\"")) {
        raw += "\"\"\"";
        for (int i = 0; i < 4; ++i) Adv();
        continue;
      }
      if (s_.substr(pos_).starts_with("\"\"\"")) {
        Adv(), Adv(), Adv();
        break;
      }
      raw.push_back(Peek());
      Adv();
    }
    // Splits on '\n' and drops a trailing '\r', so CRLF text behaves like LF text.
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
      size_t nl = raw.find('\n', start);
      std::string line = raw.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Common indentation is the minimum leading run of spaces and tabs over lines after the first,
    // ignoring whitespace-only lines. The first line follows the opening quotes and has no
    // indentation of its own.
    size_t common = std::string::npos;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t ind = lines[i].find_first_not_of(" \t");
      if (ind != std::string::npos) common = std::min(common, ind);
    }
    // Example: raw "\n    a\n      b\n  " gives lines "", "    a", "      b", "  ". common is 4,
    // so they become "", "a", "  b", "". Trimming the blank lines at both ends yields "a\n  b".
    if (common != std::string::npos) {
      // A line shorter than common can only be whitespace (common is the minimum over non-blank
      // lines), so it becomes empty.
      for (size_t i = 1; i < lines.size(); ++i) lines[i] = lines[i].size() >= common ? lines[i].substr(common) : "";
    }
    auto blank = [](const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; };
    while (!lines.empty() && blank(lines.front())) lines.erase(lines.begin());
    while (!lines.empty() && blank(lines.back())) lines.pop_back();
    // Rejoins the remaining lines with '\n' and no trailing newline.
    for (size_t i = 0; i < lines.size(); ++i) t.text += (i ? "\n" : "") + lines[i];
    return t;
  }

  // A view into the caller's text. The text must outlive the lexer, which holds because Parser
  // tokenizes everything in its constructor.
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
};

// ---- parser ----

// Value kinds as the Go AST numbers them.
enum ValueKind { kVariable, kIntValue, kFloatValue, kStringValue, kBlockValue, kBooleanValue, kNullValue, kEnumValue,
                 kListValue, kObjectValue };

// Recursive-descent parser over the token vector. depth_ counts nested selection sets, value
// literals and type references together, with a limit of 200 so that deep input cannot exhaust the
// stack.
class Parser {
 public:
  // Lexing happens here, so lexer errors are thrown from the constructor before any parsing.
  explicit Parser(std::string_view text) : toks_(Lexer(text).All()) {}

  // Builds the query tree with Operations and Fragments. An empty document is rejected. A bare "{
  // ... }" becomes an unnamed operation whose Operation is "query".
  Value QueryDocument() {
    std::vector<Value> ops, frags;
    if (AtEnd()) Fail(Peek(), "Unexpected <EOF>");
    while (!AtEnd()) {
      if (IsPunct("{")) {
        ops.push_back(Obj().Str("Operation", "query").Set("SelectionSet", SelectionSet()).Done());
      } else if (IsName("query") || IsName("mutation") || IsName("subscription")) {
        ops.push_back(Operation());
      } else if (IsName("fragment")) {
        frags.push_back(Fragment());
      } else {
        // Any other top-level token is rejected, including schema definitions such as "type".
        Fail(Peek(), "Unexpected " + Describe(Peek()));
      }
    }
    // Obj drops empty lists, so a document without fragments has no Fragments key.
    return Obj().Set("Operations", Value::Array(std::move(ops))).Set("Fragments", Value::Array(std::move(frags))).Done();
  }

  Value SchemaDocument() {
    std::vector<Value> schema, schema_ext, directives, defs, exts;
    while (!AtEnd()) {
      // A description is read before every definition. After "extend" it is discarded, because
      // extensions are built with an empty description.
      std::string desc = Description();
      if (IsName("extend")) {
        Next();
        if (IsName("schema")) {
          schema_ext.push_back(SchemaDef(""));
        } else {
          // Any non-schema keyword after "extend" goes to TypeDefinition, which rejects unknown
          // kinds such as "directive".
          exts.push_back(TypeDefinition(""));
        }
      } else if (IsName("schema")) {
        schema.push_back(SchemaDef(desc));
      } else if (IsName("directive")) {
        directives.push_back(DirectiveDef(desc));
      } else {
        defs.push_back(TypeDefinition(desc));
      }
    }
    // Unlike queries, an empty schema document is accepted and yields an empty object.
    return Obj()
        .Set("Schema", Value::Array(std::move(schema)))
        .Set("SchemaExtension", Value::Array(std::move(schema_ext)))
        .Set("Directives", Value::Array(std::move(directives)))
        .Set("Definitions", Value::Array(std::move(defs)))
        .Set("Extensions", Value::Array(std::move(exts)))
        .Done();
  }

 private:
  [[noreturn]] void Fail(const Tok& t, const std::string& msg) {
    throw GqlError{fmt::format("{}:{}: {}", t.line, t.col, msg)};
  }
  static std::string Describe(const Tok& t) {
    switch (t.kind) {
      case T::kEOF: return "<EOF>";
      case T::kPunct: return t.text;
      case T::kName: return "Name \"" + t.text + "\"";
      case T::kInt: return "Int \"" + t.text + "\"";
      case T::kFloat: return "Float \"" + t.text + "\"";
      default: return "String \"" + t.text + "\"";
    }
  }

  // Clamps to the last token, which is always kEOF. Lookahead past the end and repeated Next calls
  // at the end both keep seeing EOF.
  const Tok& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Tok& Next() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  bool AtEnd() const { return Peek().kind == T::kEOF; }
  bool IsPunct(std::string_view p) const { return Peek().kind == T::kPunct && Peek().text == p; }
  bool IsName(std::string_view n) const { return Peek().kind == T::kName && Peek().text == n; }
  void Expect(std::string_view p) {
    if (!IsPunct(p)) Fail(Peek(), fmt::format("Expected {}, found {}", p, Describe(Peek())));
    Next();
  }
  // Accepts any name token, including keywords such as "on" or "true". Callers reject those where
  // they are not allowed.
  std::string Name() {
    if (Peek().kind != T::kName) Fail(Peek(), "Expected Name, found " + Describe(Peek()));
    return Next().text;
  }
  void Keyword(std::string_view k) {
    if (!IsName(k)) Fail(Peek(), fmt::format("Expected \"{}\", found {}", k, Describe(Peek())));
    Next();
  }
  // Each caller decrements depth_ on its normal return. On failure the exception abandons the
  // whole parser, so no decrement is needed.
  void Enter() {
    if (++depth_ > 200) Fail(Peek(), "document nested too deeply");
  }

  // A string or block string directly before a definition. Its value is already decoded by the
  // lexer.
  std::string Description() {
    if (Peek().kind == T::kString || Peek().kind == T::kBlockString) return Next().text;
    return {};
  }

  // The current token is the operation keyword, which is stored as Operation. The name, variables
  // and directives are optional; the selection set is required.
  Value Operation() {
    Obj o;
    o.Str("Operation", Next().text);
    if (Peek().kind == T::kName) o.Str("Name", Next().text);
    o.Set("VariableDefinitions", VariableDefinitions());
    o.Set("Directives", Directives(false));
    o.Set("SelectionSet", SelectionSet());
    return o.Done();
  }

  // Returns null, which Obj leaves out, when there is no "(". An empty "()" is rejected only after
  // the ")" is consumed, so the error reports the token that follows.
  Value VariableDefinitions() {
    std::vector<Value> out;
    if (!IsPunct("(")) return Value::Null();
    Next();
    while (!IsPunct(")")) {
      Expect("$");
      Obj v;
      v.Str("Variable", Name());
      Expect(":");
      v.Set("Type", Type());
      if (IsPunct("=")) {
        Next();
        v.Set("DefaultValue", ValueLiteral(true));
      }
      // Variable definitions carry constant directives only.
      v.Set("Directives", Directives(true));
      out.push_back(v.Done());
      // When the text ends right after a definition, this reports the missing ")" rather than a
      // missing "$".
      if (AtEnd()) Fail(Peek(), "Expected ), found <EOF>");
    }
    Next();
    if (out.empty()) Fail(Peek(), "Expected Name, found )");
    return Value::Array(std::move(out));
  }

  Value Fragment() {
    Next();
    Obj o;
    std::string name = Name();
    // A fragment may not be named "on", because "...on" introduces an inline fragment.
    if (name == "on") Fail(Peek(), "Unexpected Name \"on\"");
    o.Str("Name", name);
    Keyword("on");
    o.Str("TypeCondition", Name());
    o.Set("Directives", Directives(false));
    o.Set("SelectionSet", SelectionSet());
    return o.Done();
  }

  // Requires at least one selection, so "{}" is an error.
  Value SelectionSet() {
    Enter();
    Expect("{");
    std::vector<Value> out;
    while (!IsPunct("}")) {
      if (AtEnd()) Fail(Peek(), "Expected }, found <EOF>");
      out.push_back(Selection());
    }
    Next();
    if (out.empty()) Fail(Peek(), "Expected Name, found }");
    --depth_;
    return Value::Array(std::move(out));
  }

  // Produces three node shapes that Validator::Selections tells apart by their keys. A spread has
  // Name but no Alias or SelectionSet. An inline fragment has a SelectionSet with an optional
  // TypeCondition and no Name. A field always has Alias and Name.
  Value Selection() {
    if (IsPunct("...")) {
      Next();
      // After "...", any name other than "on" is a spread. "on" or a directive or "{" begins an
      // inline fragment.
      if (Peek().kind == T::kName && Peek().text != "on") {
        return Obj().Str("Name", Next().text).Set("Directives", Directives(false)).Done();
      }
      Obj f;
      if (IsName("on")) {
        Next();
        f.Str("TypeCondition", Name());
      }
      f.Set("Directives", Directives(false));
      f.Set("SelectionSet", SelectionSet());
      return f.Done();
    }
    Obj f;
    // "a: b" gives Alias "a" and Name "b". A plain "b" gives Alias "b" and Name "b", so every
    // field node carries an Alias key.
    std::string first = Name(), name = first;
    if (IsPunct(":")) {
      Next();
      name = Name();
    }
    f.Str("Alias", first).Str("Name", name);
    f.Set("Arguments", Arguments(false));
    f.Set("Directives", Directives(false));
    // The sub-selection is optional here; whether a field needs one is decided during validation.
    if (IsPunct("{")) f.Set("SelectionSet", SelectionSet());
    return f.Done();
  }

  // Returns null when there is no "(". Each argument's value may contain variables unless is_const
  // is set. An empty "()" is rejected.
  Value Arguments(bool is_const) {
    if (!IsPunct("(")) return Value::Null();
    Next();
    std::vector<Value> out;
    while (!IsPunct(")")) {
      Obj a;
      a.Str("Name", Name());
      Expect(":");
      a.Set("Value", ValueLiteral(is_const));
      out.push_back(a.Done());
      if (AtEnd()) Fail(Peek(), "Expected ), found <EOF>");
    }
    Next();
    if (out.empty()) Fail(Peek(), "Expected Name, found )");
    return Value::Array(std::move(out));
  }

  // Returns an empty array when there are none, which Obj::Set then leaves out.
  Value Directives(bool is_const) {
    std::vector<Value> out;
    while (IsPunct("@")) {
      Next();
      Obj d;
      d.Str("Name", Name());
      d.Set("Arguments", Arguments(is_const));
      out.push_back(d.Done());
    }
    return Value::Array(std::move(out));
  }

  // Raw is empty for lists and objects, and Children is empty for scalars, so Obj omits those
  // keys. Kind is always present.
  static Value Literal(ValueKind k, std::string raw, std::vector<Value> children = {}) {
    Obj o;
    o.Set("Kind", Value::Int(k));
    o.Str("Raw", std::move(raw));
    o.Set("Children", Value::Array(std::move(children)));
    return o.Done();
  }

  // is_const is true for default values and schema-side directives, where "$name" is rejected. The
  // reference t stays valid because toks_ is never modified while parsing.
  Value ValueLiteral(bool is_const) {
    Enter();
    const Tok& t = Peek();
    Value out;
    if (IsPunct("$")) {
      if (is_const) Fail(t, "Unexpected $");
      Next();
      out = Literal(kVariable, Name());
    } else if (IsPunct("[")) {
      Next();
      std::vector<Value> items;
      while (!IsPunct("]")) {
        if (AtEnd()) Fail(Peek(), "Expected ], found <EOF>");
        // List items are wrapped as {"Value": ...}, the same shape as object fields, so consumers
        // always read Children[i].Value.
        items.push_back(Obj().Set("Value", ValueLiteral(is_const)).Done());
      }
      Next();
      out = Literal(kListValue, "", std::move(items));
    } else if (IsPunct("{")) {
      Next();
      std::vector<Value> fields;
      while (!IsPunct("}")) {
        if (AtEnd()) Fail(Peek(), "Expected }, found <EOF>");
        Obj f;
        f.Str("Name", Name());
        Expect(":");
        f.Set("Value", ValueLiteral(is_const));
        fields.push_back(f.Done());
      }
      Next();
      out = Literal(kObjectValue, "", std::move(fields));
    } else if (t.kind == T::kInt) {
      out = Literal(kIntValue, Next().text);
    } else if (t.kind == T::kFloat) {
      out = Literal(kFloatValue, Next().text);
    } else if (t.kind == T::kString) {
      out = Literal(kStringValue, Next().text);
    } else if (t.kind == T::kBlockString) {
      out = Literal(kBlockValue, Next().text);
    } else if (t.kind == T::kName) {
      // true and false become booleans and null becomes a null value. Any other name is an enum
      // literal, e.g. RED gives kEnumValue with Raw "RED".
      std::string n = Next().text;
      out = n == "true" || n == "false" ? Literal(kBooleanValue, n)
            : n == "null"               ? Literal(kNullValue, n)
                                        : Literal(kEnumValue, n);
    } else {
      Fail(t, "Unexpected " + Describe(t));
    }
    --depth_;
    return out;
  }

  // Example: "[Int!]!" gives {Elem: {NamedType: "Int", NonNull: true}, NonNull: true}. NonNull is
  // always present as a boolean because false is kept.
  Value Type() {
    Enter();
    Obj o;
    if (IsPunct("[")) {
      Next();
      o.Set("Elem", Type());
      Expect("]");
    } else {
      o.Str("NamedType", Name());
    }
    bool non_null = false;
    if (IsPunct("!")) {
      Next();
      non_null = true;
    }
    o.Set("NonNull", Value::Bool(non_null));
    --depth_;
    return o.Done();
  }

  // Parses "schema @d { query: Q ... }" for definitions and extensions alike. The operation-type
  // body is optional, and only query, mutation and subscription are allowed inside it.
  Value SchemaDef(const std::string& desc) {
    Next();
    Obj o;
    o.Str("Description", desc);
    o.Set("Directives", Directives(true));
    std::vector<Value> ops;
    if (IsPunct("{")) {
      Next();
      while (!IsPunct("}")) {
        if (AtEnd()) Fail(Peek(), "Expected }, found <EOF>");
        Obj op;
        std::string kind = Name();
        if (kind != "query" && kind != "mutation" && kind != "subscription") {
          Fail(Peek(), "Unexpected Name \"" + kind + "\"");
        }
        op.Str("Operation", kind);
        Expect(":");
        op.Str("Type", Name());
        ops.push_back(op.Done());
      }
      Next();
    }
    o.Set("OperationTypes", Value::Array(std::move(ops)));
    return o.Done();
  }

  // Parses "directive @name(args) repeatable on A | B". One leading "|" is allowed and at least
  // one location is required; location names are not checked against any list here.
  Value DirectiveDef(const std::string& desc) {
    Next();
    Expect("@");
    Obj o;
    o.Str("Description", desc);
    o.Str("Name", Name());
    o.Set("Arguments", ArgumentDefs("(", ")"));
    bool repeatable = false;
    if (IsName("repeatable")) {
      Next();
      repeatable = true;
    }
    Keyword("on");
    if (IsPunct("|")) Next();
    std::vector<Value> locs{S(Name())};
    while (IsPunct("|")) {
      Next();
      locs.push_back(S(Name()));
    }
    o.Set("Locations", Value::Array(std::move(locs)));
    o.Set("IsRepeatable", Value::Bool(repeatable));
    return o.Done();
  }

  // open and close are parameters so the same code parses input-object fields between braces.
  // Unlike Arguments, an empty "()" or "{}" is accepted and yields an omitted list.
  Value ArgumentDefs(std::string_view open, std::string_view close) {
    if (!IsPunct(open)) return Value::Null();
    Next();
    std::vector<Value> out;
    while (!IsPunct(close)) {
      if (AtEnd()) Fail(Peek(), fmt::format("Expected {}, found <EOF>", close));
      Obj a;
      a.Str("Description", Description());
      a.Str("Name", Name());
      Expect(":");
      a.Set("Type", Type());
      if (IsPunct("=")) {
        Next();
        a.Set("DefaultValue", ValueLiteral(true));
      }
      a.Set("Directives", Directives(true));
      out.push_back(a.Done());
    }
    Next();
    return Value::Array(std::move(out));
  }

  // Returns null when the type has no field block. The arguments must come before the ":" and the
  // type.
  Value FieldDefs() {
    if (!IsPunct("{")) return Value::Null();
    Next();
    std::vector<Value> out;
    while (!IsPunct("}")) {
      if (AtEnd()) Fail(Peek(), "Expected }, found <EOF>");
      Obj f;
      f.Str("Description", Description());
      f.Str("Name", Name());
      f.Set("Arguments", ArgumentDefs("(", ")"));
      Expect(":");
      f.Set("Type", Type());
      f.Set("Directives", Directives(true));
      out.push_back(f.Done());
    }
    Next();
    return Value::Array(std::move(out));
  }

  // kw keeps the keyword token so an unknown kind is reported at its position. The stored Kind
  // uses the names SCALAR, OBJECT and so on that BuildSchema and the validator compare against.
  Value TypeDefinition(const std::string& desc) {
    const Tok& kw = Peek();
    std::string k = Name();
    static const std::map<std::string, std::string, std::less<>> kKinds = {
        {"scalar", "SCALAR"}, {"type", "OBJECT"}, {"interface", "INTERFACE"},
        {"union", "UNION"},   {"enum", "ENUM"},   {"input", "INPUT_OBJECT"}};
    auto it = kKinds.find(k);
    if (it == kKinds.end()) Fail(kw, "Unexpected Name \"" + k + "\"");
    Obj o;
    o.Str("Kind", it->second);
    o.Str("Description", desc);
    o.Str("Name", Name());
    // Only object and interface types take "implements A & B". One leading "&" is allowed.
    if (k == "type" || k == "interface") {
      std::vector<Value> ifaces;
      if (IsName("implements")) {
        Next();
        if (IsPunct("&")) Next();
        ifaces.push_back(S(Name()));
        while (IsPunct("&")) {
          Next();
          ifaces.push_back(S(Name()));
        }
      }
      o.Set("Interfaces", Value::Array(std::move(ifaces)));
    }
    o.Set("Directives", Directives(true));
    if (k == "type" || k == "interface") o.Set("Fields", FieldDefs());
    // Input fields go through ArgumentDefs with braces, so they may carry descriptions, default
    // values and directives.
    if (k == "input") o.Set("Fields", ArgumentDefs("{", "}"));
    // Union members and enum bodies are optional, which lets extensions and forward declarations
    // parse without them.
    if (k == "union" && IsPunct("=")) {
      Next();
      if (IsPunct("|")) Next();
      std::vector<Value> types{S(Name())};
      while (IsPunct("|")) {
        Next();
        types.push_back(S(Name()));
      }
      o.Set("Types", Value::Array(std::move(types)));
    }
    if (k == "enum" && IsPunct("{")) {
      Next();
      std::vector<Value> vals;
      while (!IsPunct("}")) {
        if (AtEnd()) Fail(Peek(), "Expected }, found <EOF>");
        Obj v;
        v.Str("Description", Description());
        std::string n = Name();
        // true, false and null would read back as boolean or null literals, so they cannot be enum
        // value names.
        if (n == "true" || n == "false" || n == "null") Fail(Peek(), "Unexpected Name \"" + n + "\"");
        v.Str("Name", n);
        v.Set("Directives", Directives(true));
        vals.push_back(v.Done());
      }
      Next();
      o.Set("EnumValues", Value::Array(std::move(vals)));
    }
    return o.Done();
  }

  std::vector<Tok> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// ---- schema model and validation ----

const char* kPrelude = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @skip(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
directive @specifiedBy(url: String!) on SCALAR
)";

// The types map includes the prelude scalars. roots maps "query", "mutation" and "subscription" to
// type names.
struct Schema {
  std::map<std::string, Value, std::less<>> types;       // merged definitions by name
  std::map<std::string, Value, std::less<>> directives;  // by name
  std::map<std::string, std::string, std::less<>> roots; // operation -> type
};

// For each list key, the extension's items are appended after the definition's, and the merged key
// moves to the end of the member list. Example: Fields [a] plus Fields [b] gives Fields [a, b].
// Duplicates are not removed, and other keys of the extension are ignored.
void MergeInto(Value& def, const Value& ext) {
  Members m(def.members().begin(), def.members().end());
  for (const char* k : {"Fields", "Interfaces", "Types", "EnumValues", "Directives"}) {
    std::vector<Value> items;
    for (const Value& v : GetList(def, k)) items.push_back(v);
    for (const Value& v : GetList(ext, k)) items.push_back(v);
    if (items.empty()) continue;
    // The old entry is removed first so the object never holds the key twice.
    std::erase_if(m, [&](const auto& p) { return KeyIs(p.first, k); });
    m.emplace_back(S(k), Value::Array(std::move(items)));
  }
  def = Value::Object(std::move(m));
}

// Builds the model; a fault in the schema is an error.
Schema BuildSchema(const Value& doc) {
  // The steps run in this order: prelude, the document's definitions, directives, extensions,
  // explicit and default roots, then structural checks on every type and root.
  Schema s;
  auto add_docs = [&](const Value& d) {
    for (const Value& def : GetList(d, "Definitions")) {
      std::string name = GetStr(def, "Name");
      // Only the prelude goes through add_docs, so this check sees prelude names only.
      if (s.types.count(name)) throw GqlError{fmt::format("Cannot redeclare type {}.", name)};
      s.types[name] = def;
    }
    for (const Value& dir : GetList(d, "Directives")) s.directives[GetStr(dir, "Name")] = dir;
  };
  // The prelude is parsed again on each call, supplying the built-in scalars and the include,
  // skip, deprecated and specifiedBy directives.
  add_docs(Parser(kPrelude).SchemaDocument());
  // Schema-defined scalars and directives may repeat the prelude's names.
  for (const Value& def : GetList(doc, "Definitions")) {
    std::string name = GetStr(def, "Name");
    if (auto it = s.types.find(name); it != s.types.end()) {
      static const std::set<std::string, std::less<>> kBuiltinScalars = {"Int", "Float", "String", "Boolean", "ID"};
      // Redefining a built-in scalar as a scalar is skipped and the prelude's definition is kept.
      // Redefining it as any other kind, or repeating any other name, throws.
      if (kBuiltinScalars.count(name) && GetStr(def, "Kind") == "SCALAR") continue;
      throw GqlError{fmt::format("Cannot redeclare type {}.", name)};
    }
    s.types[name] = def;
  }
  // A schema directive with a prelude directive's name replaces it without an error.
  for (const Value& dir : GetList(doc, "Directives")) s.directives[GetStr(dir, "Name")] = dir;
  // Extensions are applied after all definitions, so an extension may appear in the text before
  // the type it extends.
  for (const Value& ext : GetList(doc, "Extensions")) {
    auto it = s.types.find(GetStr(ext, "Name"));
    if (it == s.types.end()) throw GqlError{fmt::format("Cannot extend type {} because it does not exist.", GetStr(ext, "Name"))};
    MergeInto(it->second, ext);
  }
  // Explicit root declarations from schema definitions and extensions are read in order. A later
  // entry for the same operation replaces an earlier one.
  for (const char* sec : {"Schema", "SchemaExtension"}) {
    for (const Value& sd : GetList(doc, sec)) {
      for (const Value& op : GetList(sd, "OperationTypes")) {
        std::string t = GetStr(op, "Type");
        if (!s.types.count(t)) {
          throw GqlError{fmt::format("{} root type {} not found.", GetStr(op, "Operation"), t)};
        }
        s.roots[GetStr(op, "Operation")] = t;
      }
    }
  }
  // The conventional names Query, Mutation and Subscription are used only for operations not
  // declared explicitly.
  if (!s.roots.count("query") && s.types.count("Query")) s.roots["query"] = "Query";
  if (!s.roots.count("mutation") && s.types.count("Mutation")) s.roots["mutation"] = "Mutation";
  if (!s.roots.count("subscription") && s.types.count("Subscription")) s.roots["subscription"] = "Subscription";

  // Every referenced type exists and has the right kind.
  std::function<std::string(const Value&)> named = [&](const Value& t) -> std::string {
    if (const Value* e = Get(t, "Elem")) return named(*e);
    return GetStr(t, "NamedType");
  };
  auto kind_of = [&](const std::string& n) {
    auto it = s.types.find(n);
    return it == s.types.end() ? std::string() : GetStr(it->second, "Kind");
  };
  // Checks each type, prelude scalars included. A missing field or argument Type throws through
  // Req instead of crashing.
  for (const auto& [name, def] : s.types) {
    if (name.starts_with("__")) throw GqlError{fmt::format("Name \"{}\" must not begin with \"__\", which is reserved.", name)};
    std::string kind = GetStr(def, "Kind");
    std::set<std::string> seen;
    for (const Value& f : GetList(def, "Fields")) {
      std::string fname = GetStr(f, "Name");
      if (!seen.insert(fname).second) throw GqlError{fmt::format("Field {}.{} can only be defined once.", name, fname)};
      std::string tn = named(Req(f, "Type"));
      std::string tk = kind_of(tn);
      if (tk.empty()) throw GqlError{fmt::format("Undefined type {}.", tn)};
      // Scalars and enums are valid on both sides. Input-object fields must use input types, and
      // output fields must not use input objects.
      bool input_ok = tk == "SCALAR" || tk == "ENUM" || tk == "INPUT_OBJECT";
      if (kind == "INPUT_OBJECT" && !input_ok) {
        throw GqlError{fmt::format("{} is a non-input type and cannot be used as the type of input field {}.{}.", tn, name, fname)};
      }
      if (kind != "INPUT_OBJECT" && tk == "INPUT_OBJECT") {
        throw GqlError{fmt::format("{} is an input type and cannot be the output type of {}.{}.", tn, name, fname)};
      }
      // Field argument types must be scalars, enums or input objects.
      for (const Value& a : GetList(f, "Arguments")) {
        std::string an = named(Req(a, "Type"));
        std::string ak = kind_of(an);
        if (ak.empty()) throw GqlError{fmt::format("Undefined type {}.", an)};
        if (ak != "SCALAR" && ak != "ENUM" && ak != "INPUT_OBJECT") {
          throw GqlError{fmt::format("{} is a non-input type and cannot be used as the type of argument {}.", an, GetStr(a, "Name"))};
        }
      }
    }
    // Counts fields after extensions are merged, so an empty type filled by an extension passes.
    if ((kind == "OBJECT" || kind == "INTERFACE" || kind == "INPUT_OBJECT") && GetList(def, "Fields").empty() &&
        !name.starts_with("__")) {
      throw GqlError{fmt::format("{} {} must define one or more fields.", kind, name)};
    }
    // The implemented name must be an interface, and each of its field names must be present on
    // the implementing type. Only names are compared.
    for (const Value& i : GetList(def, "Interfaces")) {
      if (kind_of(ItemStr(i)) != "INTERFACE") {
        throw GqlError{fmt::format("{} must be an INTERFACE to be implemented by {}.", ItemStr(i), name)};
      }
      // Every interface field is present on the implementing type.
      for (const Value& f : GetList(s.types[ItemStr(i)], "Fields")) {
        bool found = false;
        for (const Value& own : GetList(def, "Fields")) found = found || GetStr(own, "Name") == GetStr(f, "Name");
        if (!found) {
          throw GqlError{fmt::format("For {} to implement {} it must have a field called {}.", name, ItemStr(i), GetStr(f, "Name"))};
        }
      }
    }
    for (const Value& m : GetList(def, "Types")) {
      if (kind_of(ItemStr(m)) != "OBJECT") {
        throw GqlError{fmt::format("UNION type \"{}\" must only contain OBJECT types, it cannot contain \"{}\".", name, ItemStr(m))};
      }
    }
    if (kind == "ENUM" && GetList(def, "EnumValues").empty()) {
      throw GqlError{fmt::format("ENUM {} must define one or more unique enum values.", name)};
    }
  }
  // Every root, explicit or defaulted, must be an object type, and a query root is required.
  for (const auto& [op, t] : s.roots) {
    if (kind_of(t) != "OBJECT") throw GqlError{fmt::format("{} root type {} must be an OBJECT.", op, t)};
  }
  if (!s.roots.count("query")) throw GqlError{"The schema has no query root type."};
  return s;
}

// Keeps references to the schema and the query tree, so both must outlive the validator.
// fragments_ and used_fragments_ cover the whole document. vars_, var_defaults_, used_vars_,
// visiting_ and checked_ are reset for each operation. Err throws on the first failure found.
class Validator {
 public:
  Validator(const Schema& s, const Value& doc) : s_(s), doc_(doc) {}

  // Fragments are registered before any operation is walked, so a spread may name a fragment
  // defined later in the document.
  void Run() {
    std::set<std::string> op_names;
    auto ops = GetList(doc_, "Operations");
    for (const Value& f : GetList(doc_, "Fragments")) {
      std::string n = GetStr(f, "Name");
      if (!fragments_.emplace(n, f).second) Err("There can be only one fragment named \"{}\".", n);
    }
    for (const Value& op : ops) {
      std::string name = GetStr(op, "Name");
      // An unnamed operation is allowed only when it is the only operation.
      if (name.empty() && ops.size() > 1) Err("This anonymous operation must be the only defined operation.");
      if (!name.empty() && !op_names.insert(name).second) Err("There can be only one operation named \"{}\".", name);
      std::string kind = GetStr(op, "Operation");
      auto root = s_.roots.find(kind);
      // Err does not return, so root is a valid iterator from here on.
      if (root == s_.roots.end()) Err("Schema does not support operation type \"{}\"", kind);
      vars_.clear();
      var_defaults_.clear();
      used_vars_.clear();
      for (const Value& v : GetList(op, "VariableDefinitions")) {
        std::string vn = GetStr(v, "Variable");
        // Variable types must be input types. A default other than a literal null is recorded so
        // CheckValue can relax non-null checks.
        if (vars_.count(vn)) Err("There can be only one variable named \"${}\".", vn);
        std::string tn = Named(Req(v, "Type"));
        std::string tk = KindOf(tn);
        if (tk.empty()) Err("Unknown type \"{}\".", tn);
        if (tk != "SCALAR" && tk != "ENUM" && tk != "INPUT_OBJECT") {
          Err("Variable \"${}\" cannot be non-input type \"{}\".", vn, TypeText(Req(v, "Type")));
        }
        vars_[vn] = Req(v, "Type");
        if (const Value* d = Get(v, "DefaultValue"); d && GetStr(*d, "Raw") != "null") var_defaults_.insert(vn);
      }
      // Clearing these makes every operation re-walk the fragments it spreads, so each operation's
      // own variables are recorded as used.
      visiting_.clear();
      checked_.clear();
      // Maps the operation kind to the directive location name checked against definitions.
      Directives(op, kind == "query" ? "QUERY" : kind == "mutation" ? "MUTATION" : "SUBSCRIPTION");
      Selections(GetList(op, "SelectionSet"), root->second);
      // Unused variables are reported per operation. For an unnamed operation the message omits
      // the operation name.
      for (const auto& [vn, t] : vars_) {
        if (!used_vars_.count(vn)) {
          if (name.empty()) Err("Variable \"${}\" is never used.", vn);
          Err("Variable \"${}\" is never used in operation \"{}\".", vn, name);
        }
      }
    }
    // A fragment counts as used when any operation spread it, directly or through another
    // fragment.
    for (const auto& [n, f] : fragments_) {
      if (!used_fragments_.count(n)) Err("Fragment \"{}\" is never used.", n);
    }
  }

 private:
  template <typename... A>
  [[noreturn]] void Err(fmt::format_string<A...> f, A&&... a) {
    throw GqlError{fmt::format(f, std::forward<A>(a)...)};
  }

  static std::string Named(const Value& t) {
    if (const Value* e = Get(t, "Elem")) return Named(*e);
    return GetStr(t, "NamedType");
  }
  // Rebuilds the written form for messages, e.g. {Elem: {NamedType: "Int", NonNull: true},
  // NonNull: true} gives "[Int!]!".
  static std::string TypeText(const Value& t) {
    const Value* nn = Get(t, "NonNull");
    std::string bang = nn && nn->as_bool() ? "!" : "";
    if (const Value* e = Get(t, "Elem")) return "[" + TypeText(*e) + "]" + bang;
    return GetStr(t, "NamedType") + bang;
  }
  static bool NonNull(const Value& t) {
    const Value* nn = Get(t, "NonNull");
    return nn && nn->as_bool();
  }
  // An empty string means the name is not a schema type.
  std::string KindOf(const std::string& n) const {
    auto it = s_.types.find(n);
    return it == s_.types.end() ? std::string() : GetStr(it->second, "Kind");
  }
  const Value* Type(const std::string& n) const {
    auto it = s_.types.find(n);
    return it == s_.types.end() ? nullptr : &it->second;
  }
  // The object types a composite type may be at run time.
  std::set<std::string> Possible(const std::string& n) const {
    std::set<std::string> out;
    std::string k = KindOf(n);
    if (k == "OBJECT") out.insert(n);
    if (k == "UNION") {
      for (const Value& t : GetList(*Type(n), "Types")) out.insert(ItemStr(t));
    }
    if (k == "INTERFACE") {
      for (const auto& [name, def] : s_.types) {
        for (const Value& i : GetList(def, "Interfaces")) {
          if (ItemStr(i) == n) out.insert(name);
        }
      }
    }
    return out;
  }

  // Each directive must be defined, allowed at this location, and used only once here unless its
  // definition has IsRepeatable true. Its arguments are then checked against the definition.
  void Directives(const Value& node, const char* location) {
    std::set<std::string> seen;
    for (const Value& d : GetList(node, "Directives")) {
      std::string n = GetStr(d, "Name");
      auto it = s_.directives.find(n);
      if (it == s_.directives.end()) Err("Unknown directive \"@{}\".", n);
      bool ok = false;
      for (const Value& l : GetList(it->second, "Locations")) ok = ok || ItemStr(l) == location;
      if (!ok) Err("Directive \"@{}\" may not be used on {}.", n, location);
      const Value* rep = Get(it->second, "IsRepeatable");
      if (!seen.insert(n).second && !(rep && rep->as_bool())) {
        Err("The directive \"@{}\" can only be used once at this location.", n);
      }
      Arguments(d, GetList(it->second, "Arguments"), "directive \"@" + n + "\"");
    }
  }

  // When several definitions share a name, the last match is used. A non-null argument with no
  // default must be given. where only labels error messages.
  void Arguments(const Value& node, std::span<const Value> defs, const std::string& where) {
    std::set<std::string> given;
    for (const Value& a : GetList(node, "Arguments")) {
      std::string n = GetStr(a, "Name");
      if (!given.insert(n).second) Err("There can be only one argument named \"{}\".", n);
      const Value* def = nullptr;
      for (const Value& d : defs) {
        if (GetStr(d, "Name") == n) def = &d;
      }
      if (!def) Err("Unknown argument \"{}\" on {}.", n, where);
      CheckValue(Req(a, "Value"), Req(def, "Type"), "argument \"" + n + "\"");
    }
    for (const Value& d : defs) {
      const Value& t = Req(d, "Type");
      if (NonNull(t) && !Get(d, "DefaultValue") && !given.count(GetStr(d, "Name"))) {
        Err("Argument \"{}\" of type \"{}\" is required, but it was not provided.", GetStr(d, "Name"), TypeText(t));
      }
    }
  }

  // Whether a variable of type `have` fits a position of type `want`.
  bool Fits(const Value& have, const Value& want) {
    if (NonNull(want) && !NonNull(have)) return false;
    const Value* he = Get(have, "Elem");
    const Value* we = Get(want, "Elem");
    if (he || we) return he && we && Fits(*he, *we);
    return GetStr(have, "NamedType") == GetStr(want, "NamedType");
  }

  // A variable is checked by type compatibility, not by value, and marked as used. A null literal
  // is accepted only for nullable types. A non-list value in a list position is checked against
  // the element type.
  void CheckValue(const Value& v, const Value& type, const std::string& where) {
    // A missing or non-integer Kind becomes -1, which matches no ValueKind.
    int64_t kind = Get(v, "Kind") && Get(v, "Kind")->is_int() ? Get(v, "Kind")->as_int() : -1;
    std::string raw = GetStr(v, "Raw");
    if (kind == kVariable) {
      auto it = vars_.find(raw);
      if (it == vars_.end()) Err("Variable \"${}\" is not defined.", raw);
      used_vars_.insert(raw);
      // A default value makes a nullable variable usable where non-null is wanted.
      bool has_default = var_defaults_.count(raw) > 0;
      // Example: "$v: Int = 3" used where Int! is expected. Fits(Int, Int!) fails, but the default
      // lets Int! be tried, and that fits.
      if (!Fits(it->second, type) && !(NonNull(type) && has_default && Fits(NonNullCopy(it->second), type))) {
        Err("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".", raw, TypeText(it->second),
            TypeText(type));
      }
      return;
    }
    if (kind == kNullValue) {
      if (NonNull(type)) Err("Expected value of type \"{}\", found null.", TypeText(type));
      return;
    }
    if (const Value* elem = Get(type, "Elem")) {
      if (kind == kListValue) {
        for (const Value& c : GetList(v, "Children")) CheckValue(Req(c, "Value"), *elem, where);
      } else {
        // Single values coerce to lists: an argument of type [Int] given 5 checks 5 against Int.
        CheckValue(v, *elem, where);
      }
      return;
    }
    std::string tn = GetStr(type, "NamedType");
    std::string tk = KindOf(tn);
    auto bad = [&] { Err("Expected value of type \"{}\", found {}.", TypeText(type), ValueText(v)); };
    // Built-in scalars require matching literal kinds. Float also accepts ints, and ID accepts
    // strings or ints. Other scalars accept any literal except lists and objects.
    if (tk == "SCALAR") {
      if (tn == "Int" && kind != kIntValue) bad();
      if (tn == "Float" && kind != kIntValue && kind != kFloatValue) bad();
      if (tn == "String" && kind != kStringValue && kind != kBlockValue) bad();
      if (tn == "Boolean" && kind != kBooleanValue) bad();
      if (tn == "ID" && kind != kStringValue && kind != kBlockValue && kind != kIntValue) bad();
      // The text must parse as an integer within the signed 32-bit range, so 2147483648 is
      // rejected.
      if (tn == "Int" && kind == kIntValue) {
        auto n = Value::NumberFromText(raw);
        if (!n || !n->is_int() || n->as_int() > INT32_MAX || n->as_int() < INT32_MIN) bad();
      }
      if (kind == kListValue || kind == kObjectValue) bad();
    } else if (tk == "ENUM") {
      // The literal must be an enum name listed in the type's EnumValues.
      if (kind != kEnumValue) bad();
      bool ok = false;
      for (const Value& e : GetList(*Type(tn), "EnumValues")) ok = ok || GetStr(e, "Name") == raw;
      if (!ok) bad();
    } else if (tk == "INPUT_OBJECT") {
      // Each given field must be defined and appear only once. Non-null fields without a default
      // must be present. Nested values are checked recursively.
      if (kind != kObjectValue) bad();
      auto fields = GetList(*Type(tn), "Fields");
      std::set<std::string> given;
      for (const Value& c : GetList(v, "Children")) {
        std::string n = GetStr(c, "Name");
        if (!given.insert(n).second) Err("There can be only one input field named \"{}\".", n);
        const Value* def = nullptr;
        for (const Value& f : fields) {
          if (GetStr(f, "Name") == n) def = &f;
        }
        if (!def) Err("Field \"{}\" is not defined by type \"{}\".", n, tn);
        CheckValue(Req(c, "Value"), Req(def, "Type"), where);
      }
      for (const Value& f : fields) {
        if (NonNull(Req(f, "Type")) && !Get(f, "DefaultValue") && !given.count(GetStr(f, "Name"))) {
          Err("Field \"{}.{}\" of required type \"{}\" was not provided.", tn, GetStr(f, "Name"), TypeText(Req(f, "Type")));
        }
      }
    }
  }

  // Copies a type node with NonNull replaced by true. The old key is removed first so it does not
  // appear twice.
  static Value NonNullCopy(const Value& t) {
    Members m(t.members().begin(), t.members().end());
    std::erase_if(m, [](const auto& p) { return KeyIs(p.first, "NonNull"); });
    m.emplace_back(S("NonNull"), Value::Bool(true));
    return Value::Object(std::move(m));
  }

  // Renders a literal for error messages. Strings are JSON-quoted and variables get a "$", so a
  // list of 1 and "a" shows as [1, "a"].
  static std::string ValueText(const Value& v) {
    int64_t kind = Get(v, "Kind") && Get(v, "Kind")->is_int() ? Get(v, "Kind")->as_int() : -1;
    std::string raw = GetStr(v, "Raw");
    switch (kind) {
      case kStringValue: case kBlockValue: return Value::String(raw).ToJSON();
      case kListValue: {
        std::string out = "[";
        // A length over 1 means an item already follows the opening bracket, so a separator is
        // needed.
        for (const Value& c : GetList(v, "Children")) out += (out.size() > 1 ? ", " : "") + ValueText(Req(c, "Value"));
        return out + "]";
      }
      case kObjectValue: {
        std::string out = "{";
        for (const Value& c : GetList(v, "Children")) {
          out += (out.size() > 1 ? ", " : "") + GetStr(c, "Name") + ": " + ValueText(Req(c, "Value"));
        }
        return out + "}";
      }
      case kVariable: return "$" + raw;
      default: return raw;
    }
  }

  // Tells nodes apart by the shapes Parser::Selection produces. A SelectionSet without Alias or
  // Name is an inline fragment, a node without Alias is a spread, and anything else is a field.
  // depth_ counts through fields and fragment bodies alike.
  void Selections(std::span<const Value> sels, const std::string& parent) {
    if (++depth_ > 200) Err("selection nested too deeply");
    for (const Value& sel : sels) {
      if (Get(sel, "SelectionSet") && !Get(sel, "Alias") && !Get(sel, "Name")) {
        // Inline fragment.
        std::string on = GetStr(sel, "TypeCondition");
        // An inline fragment without a type condition applies to the enclosing type.
        std::string target = on.empty() ? parent : on;
        std::string k = KindOf(target);
        if (k.empty()) Err("Unknown type \"{}\".", target);
        if (k != "OBJECT" && k != "INTERFACE" && k != "UNION") Err("Fragment cannot condition on non composite type \"{}\".", target);
        if (!Overlaps(parent, target)) {
          Err("Fragment cannot be spread here as objects of type \"{}\" can never be of type \"{}\".", parent, target);
        }
        Directives(sel, "INLINE_FRAGMENT");
        Selections(GetList(sel, "SelectionSet"), target);
        continue;
      }
      if (!Get(sel, "Alias")) {
        // Fragment spread.
        std::string n = GetStr(sel, "Name");
        auto it = fragments_.find(n);
        if (it == fragments_.end()) Err("Unknown fragment \"{}\".", n);
        used_fragments_.insert(n);
        Directives(sel, "FRAGMENT_SPREAD");
        std::string on = GetStr(it->second, "TypeCondition");
        std::string k = KindOf(on);
        if (k.empty()) Err("Unknown type \"{}\".", on);
        if (k != "OBJECT" && k != "INTERFACE" && k != "UNION") Err("Fragment \"{}\" cannot condition on non composite type \"{}\".", n, on);
        if (!Overlaps(parent, on)) {
          Err("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can never be of type \"{}\".", n, parent, on);
        }
        // visiting_ holds the fragments on the current spread path. If A spreads B and B spreads
        // A, the second A is found here.
        if (visiting_.count(n)) Err("Cannot spread fragment \"{}\" within itself.", n);
        // A fragment's fields do not depend on where it is spread: one
        // check per operation keeps repeated spreads linear.
        if (!checked_.insert(n).second) continue;
        // The fragment's own directives are checked once per operation, then its body is walked
        // against its type condition.
        visiting_.insert(n);
        Directives(it->second, "FRAGMENT_DEFINITION");
        Selections(GetList(it->second, "SelectionSet"), on);
        visiting_.erase(n);
        continue;
      }
      Field(sel, parent);
    }
    --depth_;
  }

  // Two types overlap when their possible object types intersect. With an interface Node
  // implemented by User, a User fragment fits a Node parent. A Post fragment fits a User parent
  // only if the two sets share a type.
  bool Overlaps(const std::string& a, const std::string& b) const {
    auto pa = Possible(a), pb = Possible(b);
    for (const auto& t : pa) {
      if (pb.count(t)) return true;
    }
    return false;
  }

  // __typename is valid on any type and takes no sub-selection. __schema and __type are accepted
  // only on the query root type, which BuildSchema guarantees exists.
  void Field(const Value& sel, const std::string& parent) {
    std::string name = GetStr(sel, "Name");
    Directives(sel, "FIELD");
    if (name == "__typename") {
      if (Get(sel, "SelectionSet")) Err("Field \"__typename\" must not have a selection since type \"String!\" has no subfields.");
      return;
    }
    if ((name == "__schema" || name == "__type") && s_.roots.at("query") == parent) {
      // Introspection: the meta types are not modelled; only the shape is checked.
      if (!Get(sel, "SelectionSet")) Err("Field \"{}\" of type \"{}\" must have a selection of subfields.", name, name == "__schema" ? "__Schema!" : "__Type");
      return;
    }
    const Value* def = nullptr;
    // When a field name is repeated, the last definition wins.
    for (const Value& f : GetList(*Type(parent), "Fields")) {
      if (GetStr(f, "Name") == name) def = &f;
    }
    if (!def) Err("Cannot query field \"{}\" on type \"{}\".", name, parent);
    Arguments(sel, GetList(*def, "Arguments"), "field \"" + parent + "." + name + "\"");
    const Value& type = Req(def, "Type");
    std::string tn = Named(type);
    std::string k = KindOf(tn);
    // Whether a field is a leaf depends on the named type after unwrapping lists, so a field of
    // type [String!] must not have a sub-selection.
    bool leaf = k == "SCALAR" || k == "ENUM";
    if (leaf && Get(sel, "SelectionSet")) {
      Err("Field \"{}\" must not have a selection since type \"{}\" has no subfields.", name, TypeText(type));
    }
    if (!leaf && !Get(sel, "SelectionSet")) {
      Err("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you mean \"{} {{ ... }}\"?", name,
          TypeText(type), name);
    }
    if (!leaf) Selections(GetList(sel, "SelectionSet"), tn);
  }

  const Schema& s_;
  const Value& doc_;
  // Keyed by fragment name; a second fragment with the same name is an error in Run.
  std::map<std::string, Value, std::less<>> fragments_;
  std::set<std::string> used_fragments_, visiting_, checked_;
  std::map<std::string, Value, std::less<>> vars_;
  std::set<std::string> used_vars_, var_defaults_;
  int depth_ = 0;
};

// ---- built-ins ----

Value ParseQueryText(std::string_view fn, const std::string& text) {
  // Parse failures go to ThrowBuiltin with the built-in's name and a prefix, e.g. "graphql query:
  // 1:3: Expected Name, found }".
  try {
    return Parser(text).QueryDocument();
  } catch (const GqlError& e) {
    ThrowBuiltin(fn, "graphql query: " + e.message);
  }
}

// Same as ParseQueryText, but parses schema text and uses the "graphql schema: " prefix.
Value ParseSchemaText(std::string_view fn, const std::string& text) {
  try {
    return Parser(text).SchemaDocument();
  } catch (const GqlError& e) {
    ThrowBuiltin(fn, "graphql schema: " + e.message);
  }
}

// Operands are texts or syntax trees this engine produced.
Value QueryOperand(std::string_view fn, Args a, int i) {
  // Object operands are used as they are, without a shape check. A malformed tree surfaces later
  // as a GqlError from Req or ItemStr. ThrowType takes a 1-based argument position.
  if (a[i].is_object()) return a[i];
  if (!a[i].is_string()) ThrowType(fn, i + 1, "one of {object, string}", a[i]);
  return ParseQueryText(fn, a[i].as_string());
}
Value SchemaOperand(std::string_view fn, Args a, int i) {
  if (a[i].is_object()) return a[i];
  if (!a[i].is_string()) ThrowType(fn, i + 1, "one of {object, string}", a[i]);
  return ParseSchemaText(fn, a[i].as_string());
}

// Returns nullopt when the query is valid. Otherwise it returns the first error message, whether
// the fault lies in the schema or in the query.
std::optional<std::string> Validate(const Value& query, const Value& schema) {
  try {
    Schema s = BuildSchema(schema);
    Validator(s, query).Run();
    return std::nullopt;
  } catch (const GqlError& e) {
    return e.message;
  }
}

std::optional<Value> GqlParseQuery(BuiltinContext&, Args a) {
  return ParseQueryText("graphql.parse_query", StrArg("graphql.parse_query", a, 0));
}

std::optional<Value> GqlParseSchema(BuiltinContext&, Args a) {
  return ParseSchemaText("graphql.parse_schema", StrArg("graphql.parse_schema", a, 0));
}

// Returns [query tree, schema tree]. A parse or validation failure raises a builtin error instead
// of returning.
std::optional<Value> GqlParse(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "graphql.parse";
  Value q = QueryOperand(fn, a, 0);
  Value s = SchemaOperand(fn, a, 1);
  if (auto err = Validate(q, s)) ThrowBuiltin(fn, *err);
  return Value::Array({q, s});
}

// Operands that are neither strings nor objects still raise type errors, because that check runs
// before the try. Parse failures and validation failures both return [false, {}, {}].
std::optional<Value> GqlParseAndVerify(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "graphql.parse_and_verify";
  static const Value kInvalid = Value::Array({Value::Bool(false), Value::EmptyObject(), Value::EmptyObject()});
  if (!a[0].is_string() && !a[0].is_object()) ThrowType(fn, 1, "one of {object, string}", a[0]);
  if (!a[1].is_string() && !a[1].is_object()) ThrowType(fn, 2, "one of {object, string}", a[1]);
  try {
    Value q = QueryOperand(fn, a, 0);
    Value s = SchemaOperand(fn, a, 1);
    if (Validate(q, s)) return kInvalid;
    return Value::Array({Value::Bool(true), q, s});
  } catch (const BuiltinError&) {
    return kInvalid;
  }
}

// Same operand handling as parse_and_verify, but only the outcome is returned as a boolean.
std::optional<Value> GqlIsValid(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "graphql.is_valid";
  if (!a[0].is_string() && !a[0].is_object()) ThrowType(fn, 1, "one of {object, string}", a[0]);
  if (!a[1].is_string() && !a[1].is_object()) ThrowType(fn, 2, "one of {object, string}", a[1]);
  try {
    return Value::Bool(!Validate(QueryOperand(fn, a, 0), SchemaOperand(fn, a, 1)));
  } catch (const BuiltinError&) {
    return Value::Bool(false);
  }
}

// BuildSchema throws GqlError directly, not through Validate, so both error kinds are caught and
// give false.
std::optional<Value> GqlSchemaIsValid(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "graphql.schema_is_valid";
  if (!a[0].is_string() && !a[0].is_object()) ThrowType(fn, 1, "one of {object, string}", a[0]);
  try {
    BuildSchema(SchemaOperand(fn, a, 0));
    return Value::Bool(true);
  } catch (const BuiltinError&) {
    return Value::Bool(false);
  } catch (const GqlError&) {
    return Value::Bool(false);
  }
}

}  // namespace

// Registers each built-in under its name with its operand count: two for query-and-schema calls,
// one for single-document parsing and schema checking.
void RegisterGraphQL(BuiltinMap& m) {
  Add(m, "graphql.parse", 2, GqlParse);
  Add(m, "graphql.parse_and_verify", 2, GqlParseAndVerify);
  Add(m, "graphql.parse_query", 1, GqlParseQuery);
  Add(m, "graphql.parse_schema", 1, GqlParseSchema);
  Add(m, "graphql.is_valid", 2, GqlIsValid);
  Add(m, "graphql.schema_is_valid", 1, GqlSchemaIsValid);
}

}  // namespace orvik::rego::internal
