// rego.parse_module: a module's syntax tree as a document, in the JSON form
// of the language's abstract syntax tree (terms as {"type", "value"},
// expressions as indexed term lists, rules as head and body).
#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/parser.h"

namespace orvik::rego::internal {

namespace {

using Members = std::vector<std::pair<Value, Value>>;

Value S(std::string s) { return Value::String(std::move(s)); }

// Wraps a value as the AST's typed term, an object with "type" and "value" keys; for example,
// TypedTerm("var", S("x")) gives {"type":"var","value":"x"}.
Value TypedTerm(const char* type, Value v) {
  return Value::Object({{S("type"), S(type)}, {S("value"), std::move(v)}});
}

// Turns one parsed module into the AST document. The only state is the wildcard counter, so one
// writer serves one module, and `_` numbering runs across all of that module's rules.
class AstWriter {
 public:
  // The package path always starts with the var `data`, followed by each package segment as a
  // string; `package a.b` becomes [var data, string a, string b]. The "imports" and "rules" keys
  // are left out when the module has none.
  Value Module(const internal::Module& m) {
    Members out;
    std::vector<Value> path{Var("data")};
    for (const auto& p : m.package) path.push_back(TypedTerm("string", S(p)));
    out.emplace_back(S("package"), Value::Object({{S("path"), Value::Array(std::move(path))}}));
    if (!m.imports.empty()) {
      std::vector<Value> imports;
      for (const Import& im : m.imports) {
        // The first import segment (such as input or data) stays a var, and the rest become
        // strings. This reads im.path[0], so it assumes the parser never yields an empty import
        // path.
        std::vector<Value> ref{Var(im.path[0])};
        for (size_t i = 1; i < im.path.size(); ++i) ref.push_back(TypedTerm("string", S(im.path[i])));
        Members mi;
        mi.emplace_back(S("path"), TypedTerm("ref", Value::Array(std::move(ref))));
        if (!im.alias.empty()) mi.emplace_back(S("alias"), S(im.alias));
        imports.push_back(Value::Object(std::move(mi)));
      }
      out.emplace_back(S("imports"), Value::Array(std::move(imports)));
    }
    if (!m.rules.empty()) {
      std::vector<Value> rules;
      // Top-level rules pass no chain head, so each rule's own head is used.
      for (const auto& r : m.rules) rules.push_back(RuleValue(*r, nullptr));
      out.emplace_back(S("rules"), Value::Array(std::move(rules)));
    }
    return Value::Object(std::move(out));
  }

 private:
  Value Var(const std::string& name) { return TypedTerm("var", S(name)); }

  // Numbering comes from wildcards_, which never resets, so three `_` in a module become $0, $1
  // and $2 even when they sit in different rules.
  Value VarTerm(const std::string& name) {
    // Each wildcard is a fresh variable.
    if (name == "_") return Var(fmt::format("${}", wildcards_++));
    return Var(name);
  }

  // Splits a dotted built-in name into a ref whose first part is a var and whose remaining parts
  // are strings; "internal.member_2" becomes [var internal, string member_2]. A name with no dot
  // gives a one-element ref, because substr with npos takes the rest of the string.
  Value Operator(const std::string& dotted) {
    std::vector<Value> ref;
    size_t start = 0;
    for (;;) {
      size_t dot = dotted.find('.', start);
      std::string part = dotted.substr(start, dot - start);
      ref.push_back(ref.empty() ? Var(part) : TypedTerm("string", S(part)));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return TypedTerm("ref", Value::Array(std::move(ref)));
  }

  // Converts a constant recursively. Arrays and sets hold typed items, and objects become a list
  // of [key, value] pairs, each side typed.
  Value ScalarValue(const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull: return TypedTerm("null", Value::Null());
      case Value::Type::kBool: return TypedTerm("boolean", v);
      case Value::Type::kNumber: return TypedTerm("number", v);
      case Value::Type::kString: return TypedTerm("string", v);
      case Value::Type::kArray:
      case Value::Type::kSet: {
        std::vector<Value> items;
        for (const Value& e : v.items()) items.push_back(ScalarValue(e));
        return TypedTerm(v.is_array() ? "array" : "set", Value::Array(std::move(items)));
      }
      case Value::Type::kObject: {
        std::vector<Value> pairs;
        for (const auto& [k, e] : v.members()) pairs.push_back(Value::Array({ScalarValue(k), ScalarValue(e)}));
        return TypedTerm("object", Value::Array(std::move(pairs)));
      }
    }
    return Value::Null();
  }

  // `from` skips leading terms; every call shown uses the default 0.
  std::vector<Value> Terms(const std::vector<TermPtr>& ts, size_t from = 0) {
    std::vector<Value> out;
    for (size_t i = from; i < ts.size(); ++i) out.push_back(TermValue(*ts[i]));
    return out;
  }

  // input and data render as plain vars. A ref keeps all of its parts as terms, so its head is
  // whatever term args[0] holds.
  Value TermValue(const Term& t) {
    switch (t.kind) {
      case TermKind::kScalar: return ScalarValue(t.value);
      case TermKind::kVar: return VarTerm(t.name);
      case TermKind::kInput: return Var("input");
      case TermKind::kData: return Var("data");
      case TermKind::kRef: return TypedTerm("ref", Value::Array(Terms(t.args)));
      case TermKind::kArray: return TypedTerm("array", Value::Array(Terms(t.args)));
      case TermKind::kSet: return TypedTerm("set", Value::Array(Terms(t.args)));
      case TermKind::kObject: {
        std::vector<Value> pairs;
        // Object args alternate key and value. The i + 1 bound means a trailing key without a
        // value is not emitted.
        for (size_t i = 0; i + 1 < t.args.size(); i += 2) {
          pairs.push_back(Value::Array({TermValue(*t.args[i]), TermValue(*t.args[i + 1])}));
        }
        return TypedTerm("object", Value::Array(std::move(pairs)));
      }
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
        return TypedTerm(t.kind == TermKind::kArrayCompr ? "arraycomprehension" : "setcomprehension",
                         Value::Object({{S("term"), TermValue(*t.args[0])}, {S("body"), BodyValue(t.body)}}));
      case TermKind::kObjectCompr:
        return TypedTerm("objectcomprehension", Value::Object({{S("key"), TermValue(*t.args[0])},
                                                               {S("value"), TermValue(*t.args[1])},
                                                               {S("body"), BodyValue(t.body)}}));
      // A call nested inside another term keeps its "call" wrapper: [operator ref, args...].
      case TermKind::kCall: {
        std::vector<Value> parts{Operator(t.name)};
        for (const auto& a : t.args) parts.push_back(TermValue(*a));
        return TypedTerm("call", Value::Array(std::move(parts)));
      }
    }
    return Value::Null();
  }

  // `index` is the expression's position in its body. "negated" appears only when it is true.
  Value ExprValue(const Expr& e, size_t index) {
    Members m;
    m.emplace_back(S("index"), Value::Int(static_cast<int64_t>(index)));
    if (e.negated) m.emplace_back(S("negated"), Value::Bool(true));
    auto call_terms = [&](const char* op, const TermPtr& a, const TermPtr& b) {
      return Value::Array({Operator(op), TermValue(*a), TermValue(*b)});
    };
    switch (e.kind) {
      case ExprKind::kTerm: {
        const Term& t = *e.a[0];
        // A call that forms the whole expression is flattened, so "terms" is the bare [operator,
        // args...] array with no "call" wrapper. Any other term is stored as a single term.
        if (t.kind == TermKind::kCall) {
          std::vector<Value> parts{Operator(t.name)};
          for (const auto& a : t.args) parts.push_back(TermValue(*a));
          m.emplace_back(S("terms"), Value::Array(std::move(parts)));
        } else {
          m.emplace_back(S("terms"), TermValue(t));
        }
        break;
      }
      // Unification and assignment become calls to eq and assign; `x := 1` gives terms [ref[var
      // assign], var x, number 1].
      case ExprKind::kUnify: m.emplace_back(S("terms"), call_terms("eq", e.a[0], e.a[1])); break;
      case ExprKind::kAssign: m.emplace_back(S("terms"), call_terms("assign", e.a[0], e.a[1])); break;
      case ExprKind::kSome:
        m.emplace_back(S("terms"), Value::Object({{S("symbols"), Value::Array(Terms(e.a))}}));
        break;
      case ExprKind::kSomeIn: {
        // A null first term means no key was written. The operator then becomes member_2 in place
        // of member_3, and null entries are skipped, so the argument count matches the operator's
        // arity.
        std::vector<Value> parts{Operator(e.a[0] ? "internal.member_3" : "internal.member_2")};
        for (const auto& a : e.a) {
          if (a) parts.push_back(TermValue(*a));
        }
        m.emplace_back(S("terms"),
                       Value::Object({{S("symbols"), Value::Array({TypedTerm("call", Value::Array(std::move(parts)))})}}));
        break;
      }
      case ExprKind::kEvery: {
        Members ev;
        // A missing key is written as JSON null, not omitted. The value and domain terms are
        // always read.
        ev.emplace_back(S("key"), e.a[0] ? TermValue(*e.a[0]) : Value::Null());
        ev.emplace_back(S("value"), TermValue(*e.a[1]));
        ev.emplace_back(S("domain"), TermValue(*e.a[2]));
        ev.emplace_back(S("body"), BodyValue(e.body));
        m.emplace_back(S("terms"), Value::Object(std::move(ev)));
        break;
      }
    }
    if (!e.withs.empty()) {
      std::vector<Value> ws;
      for (const With& w : e.withs) {
        ws.push_back(Value::Object({{S("target"), TermValue(*w.target)}, {S("value"), TermValue(*w.value)}}));
      }
      m.emplace_back(S("with"), Value::Array(std::move(ws)));
    }
    return Value::Object(std::move(m));
  }

  // Each expression receives its position in the body as its index.
  Value BodyValue(const Body& b) {
    std::vector<Value> out;
    for (size_t i = 0; i < b.size(); ++i) out.push_back(ExprValue(*b[i], i));
    return Value::Array(std::move(out));
  }

  // Stands in for rules written without a body, as a single `true` expression at index 0.
  static Value TrueBody() {
    return Value::Array({Value::Object({{S("index"), Value::Int(0)}, {S("terms"), TypedTerm("boolean", Value::Bool(true))}})});
  }

  // head: the first rule of an else chain, whose reference the others share.
  Value RuleValue(const Rule& r, const Rule* head) {
    // h supplies the reference, kind and params; r supplies the value, assign flag, body, default
    // flag and else link. In an else chain, each link therefore repeats the first rule's head
    // shape with its own value.
    const Rule& h = head ? *head : r;
    Members hm;
    std::vector<Value> ref = Terms(h.ref);
    // "name" is written for a one-part ref, a set rule, or a two-part ref with a non-constant
    // second part; `p[x] = y` has ref [var p, var x], so it gets name p and key var x. A ref such
    // as a.b, whose second part is a constant, gets no name or key.
    bool simple = h.ref.size() == 1;
    if (simple || h.kind == RuleKind::kSet ||
        (h.ref.size() == 2 && h.ref[1]->kind != TermKind::kScalar)) {
      hm.emplace_back(S("name"), S(h.ref[0]->name));
    }
    if (h.kind == RuleKind::kSet) {
      hm.emplace_back(S("key"), TermValue(*h.key));
    } else if (h.ref.size() == 2 && h.ref[1]->kind != TermKind::kScalar) {
      hm.emplace_back(S("key"), TermValue(*h.ref[1]));
    }
    if (h.kind != RuleKind::kSet) {
      // Set rules carry only a key. Other rules with no written value default to true.
      hm.emplace_back(S("value"), r.value ? TermValue(*r.value) : TypedTerm("boolean", Value::Bool(true)));
    }
    if (!h.params.empty()) hm.emplace_back(S("args"), Value::Array(Terms(h.params)));
    if (r.assign) hm.emplace_back(S("assign"), Value::Bool(true));
    hm.emplace_back(S("ref"), Value::Array(std::move(ref)));
    Members m;
    m.emplace_back(S("head"), Value::Object(std::move(hm)));
    m.emplace_back(S("body"), r.has_body ? BodyValue(r.body) : TrueBody());
    if (r.is_default) m.emplace_back(S("default"), Value::Bool(true));
    // Passes h down, so every later else keeps the head of the chain's first rule.
    if (r.else_rule) m.emplace_back(S("else"), RuleValue(*r.else_rule, &h));
    return Value::Object(std::move(m));
  }

  int wildcards_ = 0;
};

std::optional<Value> ParseModuleBuiltin(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "rego.parse_module";
  // Argument 0 is the file name and argument 1 is the module source. Parse failures become a
  // builtin error carrying the parser's message.
  const std::string& file = StrArg(fn, a, 0);
  const std::string& text = StrArg(fn, a, 1);
  auto m = ParseModule(file, text);
  if (!m) ThrowBuiltin(fn, m.error().message());
  // A fresh writer per call restarts wildcard numbering at $0 for each parsed module.
  return AstWriter().Module(**m);
}

// Calls written in a rule are replaced by the compiler with the rule's
// annotations; these serve calls outside any rule (queries).
std::optional<Value> MetadataRule(BuiltinContext&, Args) { return Value::EmptyObject(); }
std::optional<Value> MetadataChain(BuiltinContext&, Args) { return Value::EmptyArray(); }

}  // namespace

void RegisterModule(BuiltinMap& m) {
  // The declared arities match the arguments read: two strings for parse_module and none for the
  // metadata calls.
  Add(m, "rego.parse_module", 2, ParseModuleBuiltin);
  Add(m, "rego.metadata.rule", 0, MetadataRule);
  Add(m, "rego.metadata.chain", 0, MetadataChain);
}

}  // namespace orvik::rego::internal
