// strings.render_template: Go text/template syntax over a Rego object.
// Covered: text and {{ }} actions with trim markers and comments; fields
// (.a.b), variables ($, $x, $x.a), literals; if / else if / else, range
// (with $i, $v :=), with, end; the functions eq, ne, lt, le, gt, ge, and,
// or, not, len, index, print; pipelines into a last argument (x | f).
#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/number.h"

namespace orvik::rego::internal {

namespace {

constexpr const char* kFn = "strings.render_template";

[[noreturn]] void Fail(const std::string& msg) { ThrowBuiltin(kFn, msg); }

struct Node {
  enum Kind { kText, kAction, kIf, kRange, kWith } kind = kText;
  std::string text;                  // kText; the pipeline text otherwise
  std::vector<std::string> decl;     // variables declared (range, :=)
  std::vector<Node> body, else_body;
};

// ---- parsing ----

struct Parser {
  std::string_view src;
  size_t pos = 0;
  int depth = 0;

  // Splits the template into text and actions, trimming where asked.
  struct Item {
    bool action;
    std::string text;
  };
  std::vector<Item> Lex() {
    std::vector<Item> items;
    size_t i = 0;
    bool trim_next = false;
    // The loop uses <= so the tail after the last action is still visited, even when it is empty;
    // the npos branch then ends the loop.
    while (i <= src.size()) {
      size_t open = src.find("{{", i);
      std::string text(src.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i));
      // When the text is all whitespace, find_first_not_of gives npos, and the min with size
      // erases the whole piece.
      if (trim_next) text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\r\n")));
      if (open == std::string_view::npos) {
        if (!text.empty()) items.push_back({false, text});
        break;
      }
      size_t body = open + 2;
      // The marker needs a space after the dash, so "{{-3}}" stays an action on the number -3
      // rather than a trim.
      if (src.substr(body, 2) == "- ") {
        size_t end = text.find_last_not_of(" \t\r\n");
        text.erase(end == std::string::npos ? 0 : end + 1);
        body += 2;
      }
      if (!text.empty()) items.push_back({false, text});
      // The action ends at the first }} outside a quoted string.
      size_t k = body;
      char quote = 0;
      while (k < src.size()) {
        char c = src[k];
        if (quote) {
          // A backslash skips the next character only inside double quotes; backtick strings are
          // raw, so only the closing backtick ends them.
          if (c == '\\' && quote == '"') ++k;
          else if (c == quote) quote = 0;
        } else if (c == '"' || c == '`') {
          quote = c;
        } else if (src.substr(k, 2) == "}}") {
          break;
        }
        ++k;
      }
      if (k >= src.size()) Fail("template: unclosed action");
      size_t end = k;
      trim_next = false;
      // The end >= body + 2 check keeps the " -" inside this action's body, so "{{.x -}}" yields
      // ".x" and sets trim_next.
      if (end >= body + 2 && src.substr(end - 2, 2) == " -") {
        end -= 2;
        trim_next = true;
      }
      std::string act(src.substr(body, end - body));
      size_t a = act.find_first_not_of(" \t\r\n");
      size_t b = act.find_last_not_of(" \t\r\n");
      act = a == std::string::npos ? "" : act.substr(a, b - a + 1);
      if (!(act.size() >= 4 && act.compare(0, 2, "/*") == 0 && act.compare(act.size() - 2, 2, "*/") == 0)) {
        if (act.empty()) Fail("template: missing value for command");
        items.push_back({true, act});
      }
      // Resumes scanning just past the closing braces of this action.
      i = k + 2;
    }
    return items;
  }

  std::vector<Item> items;
  size_t next = 0;

  // Matches kw only when it is the whole action or is followed by a space. So "iffy" is not "if",
  // and a bare "if" yields an empty rest.
  static bool Keyword(const std::string& act, std::string_view kw, std::string& rest) {
    if (act.compare(0, kw.size(), kw) != 0) return false;
    if (act.size() > kw.size() && act[kw.size()] != ' ') return false;
    rest = act.size() > kw.size() ? act.substr(kw.size() + 1) : "";
    return true;
  }

  // Parses a block's body and else part up to its {{end}}. "else if p"
  // and "else with p" open a nested block that shares that end.
  void BlockTail(Node& n) {
    // For an else-if chain, the nested node becomes the only element of else_body. Its own
    // BlockTail consumes the single {{end}} the chain shares.
    std::string else_rest;
    std::string ended = List(n.body, &else_rest);
    if (ended == "else") {
      if (else_rest.empty()) {
        // The plain else body must end with {{end}}. A further {{else}} or running out of items
        // fails here.
        if (List(n.else_body, nullptr) != "end") Fail("template: unexpected EOF");
        return;
      }
      Node nested;
      std::string inner;
      if (Keyword(else_rest, "if", inner)) {
        nested.kind = Node::kIf;
      } else if (Keyword(else_rest, "with", inner)) {
        nested.kind = Node::kWith;
      } else {
        Fail("template: unexpected else");
      }
      nested.text = inner;
      BlockTail(nested);
      n.else_body.push_back(std::move(nested));
      return;
    }
    if (ended != "end") Fail("template: unexpected EOF");
  }

  // Parses nodes until {{end}} or {{else}}; returns which ended the list.
  std::string List(std::vector<Node>& out, std::string* else_rest) {
    // depth rises on every List call and falls on each normal return. It caps block nesting at 100
    // so recursion through BlockTail stays bounded.
    if (++depth > 100) Fail("template: nesting too deep");
    // Running out of items returns "". BlockTail treats that as EOF, while the top-level caller
    // treats it as success.
    while (next < items.size()) {
      const Item& it = items[next++];
      if (!it.action) {
        out.push_back({Node::kText, it.text, {}, {}, {}});
        continue;
      }
      std::string rest;
      if (it.text == "end") {
        --depth;
        return "end";
      }
      // When else_rest is null (top level or a plain else body), the else's text is dropped. The
      // caller then rejects the "else" result.
      if (Keyword(it.text, "else", rest)) {
        if (else_rest) *else_rest = rest;
        --depth;
        return "else";
      }
      Node n;
      if (Keyword(it.text, "if", rest)) {
        n.kind = Node::kIf;
      } else if (Keyword(it.text, "range", rest)) {
        n.kind = Node::kRange;
      } else if (Keyword(it.text, "with", rest)) {
        n.kind = Node::kWith;
      } else {
        // Any action that is not a block keyword is an action node that keeps its whole text, so
        // declarations in it are parsed below.
        n.kind = Node::kAction;
        rest = it.text;
      }
      // Block keywords need a pipeline, so "{{if}}" or "{{range}}" fails.
      if (rest.empty() && n.kind != Node::kAction) Fail(fmt::format("template: missing value for {}", it.text));
      // Declarations: "$x := p" or "$i, $v := p".
      size_t assign = rest.find(":=");
      // A declaration is only recognised when the pipeline starts with '$'. "$i, $v := .items"
      // gives decl ["$i", "$v"] and rest " .items".
      if (assign != std::string::npos && !rest.empty() && rest[0] == '$') {
        std::string vars = rest.substr(0, assign);
        size_t st = 0;
        while (st < vars.size()) {
          size_t comma = vars.find(',', st);
          std::string v = vars.substr(st, comma == std::string::npos ? std::string::npos : comma - st);
          size_t a = v.find_first_not_of(' '), b = v.find_last_not_of(' ');
          if (a == std::string::npos || v[a] != '$') Fail("template: bad declaration");
          n.decl.push_back(v.substr(a, b - a + 1));
          if (comma == std::string::npos) break;
          st = comma + 1;
        }
        rest = rest.substr(assign + 2);
      }
      n.text = rest;
      // Block nodes consume their own body, else part and end from the shared item stream before
      // being appended.
      if (n.kind != Node::kAction) BlockTail(n);
      out.push_back(std::move(n));
    }
    --depth;
    return "";
  }
};

// ---- evaluation ----

struct Exec {
  // A variable stack searched newest first, so inner declarations shadow outer ones. Blocks
  // restore it by resizing back to a saved mark.
  std::vector<std::pair<std::string, Value>> vars;
  std::string out;
  // Counts pipeline evaluations across the whole render so that Pipeline can stop runaway work.
  size_t steps = 0;

  // Follows Go's emptiness rule: null, false, zero, and empty strings, collections and objects are
  // false.
  static bool Truth(const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull: return false;
      case Value::Type::kBool: return v.as_bool();
      case Value::Type::kNumber: return !(v.is_int() ? v.as_int() == 0 : v.as_double() == 0);
      case Value::Type::kString: return !v.as_string().empty();
      case Value::Type::kArray:
      case Value::Type::kSet: return !v.items().empty();
      case Value::Type::kObject: return !v.members().empty();
    }
    return false;
  }

  // Go's %v of the value as the template sees it.
  static void Print(std::string& s, const Value& v, bool top) {
    switch (v.type()) {
      case Value::Type::kNull: s += top ? "<no value>" : "<nil>"; return;
      case Value::Type::kBool: s += v.as_bool() ? "true" : "false"; return;
      case Value::Type::kNumber: s += v.NumberText(); return;
      case Value::Type::kString: s += v.as_string(); return;
      case Value::Type::kArray:
      case Value::Type::kSet: {
        s += "[";
        bool first = true;
        for (const Value& e : v.items()) {
          if (!first) s += " ";
          first = false;
          Print(s, e, false);
        }
        s += "]";
        return;
      }
      case Value::Type::kObject: {
        s += "map[";
        bool first = true;
        for (const auto& [k, e] : v.members()) {
          if (!first) s += " ";
          first = false;
          Print(s, k, false);
          s += ":";
          Print(s, e, false);
        }
        s += "]";
        return;
      }
    }
  }

  const Value* Var(const std::string& name) const {
    for (size_t i = vars.size(); i-- > 0;) {
      if (vars[i].first == name) return &vars[i].second;
    }
    return nullptr;
  }

  // Tokens of a command: words, quoted strings, parenthesised pipelines.
  static std::vector<std::string> Words(const std::string& s) {
    // Splits on spaces and tabs, keeping a quoted string or a balanced parenthesised group as one
    // word. For example, eq .a "x y" gives ["eq", ".a", "\"x y\""].
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == ' ' || s[i] == '\t') {
        ++i;
        continue;
      }
      size_t st = i;
      if (s[i] == '"' || s[i] == '`') {
        char q = s[i++];
        while (i < s.size() && s[i] != q) i += (s[i] == '\\' && q == '"') ? 2 : 1;
        if (i >= s.size()) Fail("template: unterminated quoted string");
        ++i;
      } else if (s[i] == '(') {
        int d = 0;
        for (; i < s.size(); ++i) {
          if (s[i] == '(') ++d;
          if (s[i] == ')' && --d == 0) break;
        }
        if (i >= s.size()) Fail("template: unclosed left paren");
        ++i;
      } else {
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
      }
      out.push_back(s.substr(st, i - st));
    }
    return out;
  }

  // Walks a path such as ".a.b" one key at a time. A null base or a missing key yields a null
  // Value (no value), and a non-object base fails. The path "." alone returns base unchanged.
  static std::optional<Value> Field(const Value& base, std::string_view path) {
    Value cur = base;
    size_t i = 0;
    while (i < path.size()) {
      if (path[i] != '.') Fail(fmt::format("template: bad field {}", path));
      size_t dot = path.find('.', i + 1);
      std::string name(path.substr(i + 1, dot == std::string_view::npos ? std::string_view::npos : dot - i - 1));
      if (name.empty()) break;
      if (!cur.is_object()) {
        if (cur.is_null()) return Value();
        Fail(fmt::format("template: can't evaluate field {} in type {}", name, cur.TypeName()));
      }
      const Value* next = cur.Find(name);
      if (!next) return Value();  // a missing key is "no value"
      cur = *next;
      if (dot == std::string_view::npos) break;
      i = dot;
    }
    return cur;
  }

  // Resolves one word in a fixed order: dot, field, variable (optionally followed by a field
  // path), parenthesised pipeline, string literal, boolean, nil, then number. Any other bare word
  // is reported as an undefined function.
  Value Operand(const std::string& w, const Value& dot) {
    if (w == ".") return dot;
    if (w[0] == '.') return *Field(dot, w);
    if (w[0] == '$') {
      size_t d = w.find('.');
      std::string name = w.substr(0, d);
      const Value* v = Var(name);
      if (!v) Fail(fmt::format("template: undefined variable \"{}\"", name));
      return d == std::string::npos ? *v : *Field(*v, std::string_view(w).substr(d));
    }
    if (w[0] == '(') return Pipeline(w.substr(1, w.size() - 2), dot);
    if (w[0] == '"') {
      // Double-quoted literals are decoded as JSON strings, so their escapes follow JSON rules.
      auto v = Value::FromJSON(w);
      if (!v || !v->is_string()) Fail(fmt::format("template: bad string {}", w));
      return *v;
    }
    if (w[0] == '`') return Value::String(w.substr(1, w.size() - 2));
    if (w == "true" || w == "false") return Value::Bool(w == "true");
    if (w == "nil") return Value();
    if (auto n = Value::NumberFromText(w)) return *n;
    Fail(fmt::format("template: function \"{}\" not defined", w));
  }

  // Both sides must have the same type and be numbers or strings. The result comes from Value's
  // own ordering as -1, 0 or 1.
  static int Compare(const Value& a, const Value& b) {
    if (a.type() != b.type()) Fail("template: incompatible types for comparison");
    if (!a.is_number() && !a.is_string()) Fail("template: invalid type for comparison");
    return a < b ? -1 : (b < a ? 1 : 0);
  }

  Value Call(const std::string& fn, const std::vector<Value>& args) {
    auto need = [&](size_t n) {
      if (args.size() < n) Fail(fmt::format("template: wrong number of args for {}", fn));
    };
    if (fn == "not") {
      need(1);
      return Value::Bool(!Truth(args[0]));
    }
    // Returns the first argument that settles the result, or else the last one. For example, "and
    // 1 0 2" yields 0 and "or 0 3" yields 3.
    if (fn == "and" || fn == "or") {
      need(1);
      for (const Value& a : args) {
        if (Truth(a) != (fn == "and")) return a;
      }
      return args.back();
    }
    // Like Go's eq, this is true when the first argument equals any one of the later ones.
    if (fn == "eq") {
      need(2);
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[0] == args[i]) return Value::Bool(true);
      }
      return Value::Bool(false);
    }
    if (fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
      need(2);
      if (fn == "ne") return Value::Bool(args[0] != args[1]);
      int c = Compare(args[0], args[1]);
      return Value::Bool(fn == "lt" ? c < 0 : fn == "le" ? c <= 0 : fn == "gt" ? c > 0 : c >= 0);
    }
    if (fn == "len") {
      need(1);
      const Value& a = args[0];
      if (a.is_string()) return Value::Int(static_cast<int64_t>(a.as_string().size()));
      if (a.is_array() || a.is_set()) return Value::Int(static_cast<int64_t>(a.items().size()));
      if (a.is_object()) return Value::Int(static_cast<int64_t>(a.members().size()));
      Fail(fmt::format("template: len of type {}", a.TypeName()));
    }
    // Each later argument is looked up with Find in the current value. A miss on an array fails,
    // while a miss on anything else yields null.
    if (fn == "index") {
      need(1);
      Value cur = args[0];
      for (size_t i = 1; i < args.size(); ++i) {
        const Value* next = cur.Find(args[i]);
        if (!next) {
          if (cur.is_array()) Fail("template: index out of range");
          return Value();
        }
        cur = *next;
      }
      return cur;
    }
    if (fn == "print") {
      std::string s;
      for (size_t i = 0; i < args.size(); ++i) {
        // Go's Sprint puts spaces between operands when neither is a string.
        if (i && !args[i].is_string() && !args[i - 1].is_string()) s += " ";
        Print(s, args[i], false);
      }
      return Value::String(std::move(s));
    }
    Fail(fmt::format("template: function \"{}\" not defined", fn));
  }

  // The first word decides the form. A non-function operand must stand alone, without extra words
  // or a piped value. For a function, the piped value is appended as the last argument, so ".a |
  // eq 1" calls eq(1, a).
  Value Command(const std::string& cmd, const Value& dot, const std::optional<Value>& piped) {
    auto words = Words(cmd);
    if (words.empty()) Fail("template: missing value for command");
    const std::string& head = words[0];
    bool is_fn = head[0] != '.' && head[0] != '$' && head[0] != '"' && head[0] != '`' && head[0] != '(' &&
                 head != "true" && head != "false" && head != "nil" && !Value::NumberFromText(head);
    if (!is_fn) {
      if (words.size() > 1 || piped) Fail(fmt::format("template: can't give argument to non-function {}", head));
      return Operand(head, dot);
    }
    std::vector<Value> args;
    for (size_t i = 1; i < words.size(); ++i) args.push_back(Operand(words[i], dot));
    if (piped) args.push_back(*piped);
    return Call(head, args);
  }

  // Splits on '|' outside quotes and parentheses. The virtual '|' at the end flushes the last
  // command, and each command receives the previous result. An empty pipeline fails inside
  // Command, so v is always set by the return.
  Value Pipeline(const std::string& p, const Value& dot) {
    if (++steps > 1'000'000) Fail("template: too much work");
    std::optional<Value> v;
    size_t st = 0;
    char quote = 0;
    int paren = 0;
    for (size_t i = 0; i <= p.size(); ++i) {
      char c = i < p.size() ? p[i] : '|';
      if (quote) {
        if (c == '\\' && quote == '"') ++i;
        else if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '`') quote = c;
      else if (c == '(') ++paren;
      else if (c == ')') --paren;
      else if (c == '|' && paren == 0) {
        v = Command(p.substr(st, i - st), dot, v);
        st = i + 1;
      }
    }
    return *v;
  }

  void Run(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& n : nodes) {
      // Checked before each node, so output can exceed 16 MiB by at most one node's text before
      // the render fails.
      if (out.size() > (1u << 24)) Fail("template: output too large");
      switch (n.kind) {
        case Node::kText: out += n.text; break;
        case Node::kAction: {
          Value v = Pipeline(n.text, dot);
          if (!n.decl.empty()) {
            // A declaring action binds its value and prints nothing.
            vars.emplace_back(n.decl[0], v);  // visible to the end of the enclosing block
          } else {
            Print(out, v, true);
          }
          break;
        }
        case Node::kIf:
        case Node::kWith: {
          // The mark undoes any variable this block declares, and also those declared inside its
          // bodies.
          size_t mark = vars.size();
          Value v = Pipeline(n.text, dot);
          if (!n.decl.empty()) vars.emplace_back(n.decl[0], v);
          if (Truth(v)) {
            // with rebinds dot to the pipeline value for its body, while if keeps the outer dot.
            Run(n.body, n.kind == Node::kWith ? v : dot);
          } else {
            Run(n.else_body, dot);
          }
          vars.resize(mark);
          break;
        }
        case Node::kRange: {
          Value v = Pipeline(n.text, dot);
          // The mark is taken after the pipeline runs, so each iteration starts from the variables
          // visible at the range. With one declared name it binds the element; with two it binds
          // key then element. Dot is always the element.
          size_t mark = vars.size();
          auto each = [&](const Value& key, const Value& elem) {
            vars.resize(mark);
            if (n.decl.size() == 1) vars.emplace_back(n.decl[0], elem);
            if (n.decl.size() >= 2) {
              vars.emplace_back(n.decl[0], key);
              vars.emplace_back(n.decl[1], elem);
            }
            Run(n.body, elem);
          };
          bool any = false;
          if (v.is_array() || v.is_set()) {
            int64_t i = 0;
            for (const Value& e : v.items()) {
              any = true;
              each(Value::Int(i++), e);
            }
          } else if (v.is_object()) {
            for (const auto& [k, e] : v.members()) {
              any = true;
              each(k, e);
            }
          } else if (v.is_int() && v.as_int() > 0) {
            for (int64_t i = 0; i < std::min<int64_t>(v.as_int(), 1'000'000); ++i) {
              any = true;
              each(Value::Int(i), Value::Int(i));
            }
          } else if (!v.is_null() && !(v.is_int() && v.as_int() <= 0)) {
            Fail(fmt::format("template: range can't iterate over {}", v.ToString()));
          }
          vars.resize(mark);
          // The else part runs only when no iteration happened.
          if (!any) Run(n.else_body, dot);
          break;
        }
      }
    }
  }
};

std::optional<Value> RenderTemplate(BuiltinContext&, Args a) {
  // Takes the template string and an object of data.
  const std::string& tmpl = StrArg(kFn, a, 0);
  const Value& data = ObjArg(kFn, a, 1);
  Parser p{tmpl};
  p.items = p.Lex();
  std::vector<Node> nodes;
  std::string ended = p.List(nodes, nullptr);
  // A stray top-level {{end}} or {{else}} makes List return early, and it is reported here as e.g.
  // "unexpected {{end}}".
  if (!ended.empty()) Fail(fmt::format("template: unexpected {{{{{}}}}}", ended));
  Exec e;
  // The data is both the root variable "$" and the initial dot, so "$" still reaches it inside
  // with and range.
  e.vars.emplace_back("$", data);
  e.Run(nodes, data);
  return Value::String(std::move(e.out));
}

}  // namespace

// Registers the builtin with two arguments: the template and the data object.
void RegisterTemplate(BuiltinMap& m) { Add(m, "strings.render_template", 2, RenderTemplate); }

}  // namespace orvik::rego::internal
