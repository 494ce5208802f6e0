// JSON Schema: json.verify_schema checks that a schema is well formed,
// json.match_schema checks a document against one. Drafts 4 to 7 are read
// (boolean and numeric exclusive bounds, boolean schemas, if/then/else);
// references must point into the schema itself: nothing is fetched.
#include <arpa/inet.h>
#include <re2/re2.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/regex_cache.h"

namespace orvik::rego::internal {

namespace {

// A hostile schema can nest or refer to itself without end; both are bounded.
constexpr int kMaxDepth = 256;

// SchemaFault is a malformed schema; the built-ins turn it into their
// [false, message] results.
struct SchemaFault {
  // The text returned by json.verify_schema or thrown by json.match_schema, without any further
  // prefix.
  std::string message;
};

// Thrown through any depth of recursion and caught only in VerifySchema and MatchSchema.
[[noreturn]] void Fault(std::string message) { throw SchemaFault{std::move(message)}; }

// Operand: a JSON text (parsed) or a document as it is.
Value DocumentArg(std::string_view fn, Args a, int i) {
  // A string operand is always read as JSON text, so a document that is itself a string must be
  // passed as the JSON text of that string. i is zero-based, while messages count operands from 1.
  const Value& v = a[i];
  if (!v.is_string()) return v;
  auto parsed = Value::FromJSON(v.as_string());
  if (!parsed) ThrowBuiltin(fn, fmt::format("operand {} is not valid JSON: {}", i + 1, parsed.error().message()));
  return *parsed;
}

// The field as errors name it: "(root)" for the document, else its path.
std::string Shown(const std::string& field) {
  // Strips the root prefix from nested paths, so "(root).a.b" is shown as "a.b". The document
  // itself stays "(root)".
  constexpr std::string_view kRoot = "(root).";
  return field.starts_with(kRoot) ? field.substr(kRoot.size()) : field;
}

bool IsIntegral(const Value& v) { return v.is_number() && v.is_integer(); }

// The JSON Schema type of a value ("integer" for integral numbers).
std::string_view SchemaType(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBool: return "boolean";
    case Value::Type::kNumber: return IsIntegral(v) ? "integer" : "number";
    case Value::Type::kString: return "string";
    case Value::Type::kArray:
    case Value::Type::kSet: return "array";
    case Value::Type::kObject: return "object";
  }
  // Returned for any type value that the switch does not list.
  return "null";
}

bool HasType(const Value& v, std::string_view t) {
  std::string_view have = SchemaType(v);
  // An integer also counts as a number. Type "number" accepts 3, while type "integer" rejects 3.5.
  return have == t || (t == "number" && have == "integer");
}

// Object keys may be non-strings; these are shown as their JSON text.
std::string Text(const Value& v) { return v.is_string() ? v.as_string() : v.ToJSON(); }

// Resolves "#", "#/a/b" (JSON pointer with ~0, ~1 and %XX) inside root.
const Value* ResolveRef(const Value& root, const std::string& ref) {
  // Only fragment references are resolved. Anything not starting with '#' yields null. "#" is the
  // root. "#/definitions/a~1b" walks to definitions and then to member "a/b". "#/items/0" takes
  // the first element of an array.
  if (ref.empty() || ref[0] != '#') return nullptr;
  const Value* at = &root;
  std::string_view rest = std::string_view(ref).substr(1);
  if (rest.empty()) return at;
  if (rest[0] != '/') return nullptr;
  rest.remove_prefix(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Tokens are decoded after splitting on '/', so an encoded "~1" becomes a '/' inside the
      // token without splitting the path. ~ and % escapes are decoded in one left-to-right pass;
      // "%25" gives '%'.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        token += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        token += raw[i];
      }
    }
    if (at->is_object()) {
      at = at->Find(std::string_view(token));
    } else if (at->is_array()) {
      char* end = nullptr;
      long idx = std::strtol(token.c_str(), &end, 10);
      // The token must be a whole decimal index inside the array. "-1", "x" and an empty token all
      // fail.
      if (token.empty() || *end || idx < 0 || static_cast<size_t>(idx) >= at->items().size()) return nullptr;
      at = &at->items()[static_cast<size_t>(idx)];
    } else {
      return nullptr;
    }
    // Null when the object has no member with this token.
    if (!at) return nullptr;
    if (slash == std::string_view::npos) return at;
    rest.remove_prefix(slash + 1);
  }
}

// ---- well-formedness ----

constexpr std::string_view kTypes[] = {"null", "boolean", "object", "array", "number", "string", "integer"};

void CheckSchema(const Value& root, const Value& s, const std::string& at, int depth);

// Each subschema is checked at a path such as "#/allOf/2", one level deeper.
void CheckSubschemas(const Value& root, const Value& list, const std::string& at, std::string_view kw, int depth) {
  if (!list.is_array() || list.items().empty()) Fault(fmt::format("{}: \"{}\" must be a non-empty array of schemas", at, kw));
  for (size_t i = 0; i < list.items().size(); ++i) {
    CheckSchema(root, list.items()[i], fmt::format("{}/{}/{}", at, kw, i), depth + 1);
  }
}

// Member schemas are checked at paths such as "#/properties/name".
void CheckSchemaMap(const Value& root, const Value& map, const std::string& at, std::string_view kw, int depth) {
  if (!map.is_object()) Fault(fmt::format("{}: \"{}\" must be an object of schemas", at, kw));
  for (const auto& [k, v] : map.members()) CheckSchema(root, v, fmt::format("{}/{}/{}", at, kw, Text(k)), depth + 1);
}

// Checks the shape of each known keyword and recurses into every subschema. The first problem
// throws, so at most one message is returned. Unknown keywords are ignored. A boolean schema is
// always well formed.
void CheckSchema(const Value& root, const Value& s, const std::string& at, int depth) {
  if (depth > kMaxDepth) Fault("schema is nested too deeply");
  if (s.is_bool()) return;
  if (!s.is_object()) Fault(fmt::format("{}: a schema must be an object or a boolean, not {}", at, SchemaType(s)));
  auto nonneg = [&](std::string_view kw) {
    // The value must be integral and at least 0, so 1.5 and -1 both fail.
    if (const Value* v = s.Find(kw); v && !(IsIntegral(*v) && v->as_double() >= 0)) {
      Fault(fmt::format("{}: \"{}\" must be a non-negative integer", at, kw));
    }
  };
  auto number = [&](std::string_view kw) {
    if (const Value* v = s.Find(kw); v && !v->is_number()) Fault(fmt::format("{}: \"{}\" must be a number", at, kw));
  };
  for (std::string_view kw : {"maxLength", "minLength", "maxItems", "minItems", "maxProperties", "minProperties"}) {
    nonneg(kw);
  }
  for (std::string_view kw : {"maximum", "minimum"}) number(kw);
  for (std::string_view kw : {"exclusiveMaximum", "exclusiveMinimum"}) {
    // A number is the draft 6 form; a boolean is the draft 4 modifier of maximum or minimum.
    if (const Value* v = s.Find(kw); v && !v->is_number() && !v->is_bool()) {
      Fault(fmt::format("{}: \"{}\" must be a number or a boolean", at, kw));
    }
  }
  if (const Value* v = s.Find("multipleOf"); v && !(v->is_number() && v->as_double() > 0)) {
    Fault(fmt::format("{}: \"multipleOf\" must be a number greater than 0", at));
  }
  if (const Value* v = s.Find("type")) {
    auto known = [&](const Value& t) {
      if (!t.is_string()) return false;
      for (auto name : kTypes) {
        if (t.as_string() == name) return true;
      }
      return false;
    };
    // An array must be non-empty and contain only known names. A single value must itself be a
    // known name.
    bool ok = v->is_array() ? !v->items().empty() : known(*v);
    if (v->is_array()) {
      for (const Value& t : v->items()) ok = ok && known(t);
    }
    if (!ok) Fault(fmt::format("{}: \"type\" must be one of the type names or an array of them", at));
  }
  if (const Value* v = s.Find("required")) {
    bool ok = v->is_array();
    if (ok) {
      for (const Value& r : v->items()) ok = ok && r.is_string();
    }
    if (!ok) Fault(fmt::format("{}: \"required\" must be an array of strings", at));
  }
  if (const Value* v = s.Find("enum"); v && !v->is_array()) Fault(fmt::format("{}: \"enum\" must be an array", at));
  if (const Value* v = s.Find("uniqueItems"); v && !v->is_bool()) {
    Fault(fmt::format("{}: \"uniqueItems\" must be a boolean", at));
  }
  if (const Value* v = s.Find("pattern")) {
    // Compiled through the same cache the matcher uses, so a bad pattern is caught here and not
    // while matching.
    if (!v->is_string() || !FastRegex(v->as_string()).re) Fault(fmt::format("{}: \"pattern\" is not a valid regular expression", at));
  }
  if (const Value* v = s.Find("format"); v && !v->is_string()) Fault(fmt::format("{}: \"format\" must be a string", at));
  for (std::string_view kw : {"allOf", "anyOf", "oneOf"}) {
    // CheckSubschemas adds the extra depth itself.
    if (const Value* v = s.Find(kw)) CheckSubschemas(root, *v, at, kw, depth);
  }
  for (std::string_view kw : {"not", "additionalItems", "additionalProperties", "contains", "propertyNames", "if",
                              "then", "else"}) {
    if (const Value* v = s.Find(kw)) CheckSchema(root, *v, at + "/" + std::string(kw), depth + 1);
  }
  // definitions and $defs are checked even though matching reaches them only through $ref.
  for (std::string_view kw : {"properties", "patternProperties", "definitions", "$defs"}) {
    if (const Value* v = s.Find(kw)) CheckSchemaMap(root, *v, at, kw, depth);
  }
  // The keys are compiled here, in addition to the member schemas checked above.
  if (const Value* v = s.Find("patternProperties")) {
    for (const auto& [k, _] : v->members()) {
      if (!FastRegex(Text(k)).re) Fault(fmt::format("{}: pattern property {} is not a valid regular expression", at, Text(k)));
    }
  }
  if (const Value* v = s.Find("items")) {
    // The array form gives one schema per position; the single form applies to every element.
    if (v->is_array()) {
      for (size_t i = 0; i < v->items().size(); ++i) CheckSchema(root, v->items()[i], fmt::format("{}/items/{}", at, i), depth + 1);
    } else {
      CheckSchema(root, *v, at + "/items", depth + 1);
    }
  }
  if (const Value* v = s.Find("dependencies")) {
    if (!v->is_object()) Fault(fmt::format("{}: \"dependencies\" must be an object", at));
    for (const auto& [k, dep] : v->members()) {
      // An array lists property names required alongside the key; any other value must be a
      // schema.
      if (dep.is_array()) {
        for (const Value& name : dep.items()) {
          if (!name.is_string()) Fault(fmt::format("{}: dependency {} must list property names", at, Text(k)));
        }
      } else {
        CheckSchema(root, dep, fmt::format("{}/dependencies/{}", at, Text(k)), depth + 1);
      }
    }
  }
  if (const Value* v = s.Find("$ref")) {
    if (!v->is_string()) Fault(fmt::format("{}: \"$ref\" must be a string", at));
    // References are resolved against the whole schema when it is checked, so a schema that passes
    // here has no reference that fails to resolve while matching.
    if (!ResolveRef(root, v->as_string())) {
      Fault(fmt::format("{}: reference {} does not point into this schema (other documents are not fetched)", at,
                        v->as_string()));
    }
  }
}

// ---- formats ----

bool IsHostname(std::string_view s) {
  // The whole name may be at most 253 bytes. Each dot-separated label must be 1 to 63 letters,
  // digits or hyphens, and may not start or end with a hyphen. An empty label, as in "a..b" or a
  // trailing dot, fails.
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// The function-local statics are compiled once, on first use. FullMatch anchors every pattern at
// both ends. Formats not handled here return true.
bool MatchesFormat(std::string_view format, const std::string& s) {
  static const re2::RE2 kDate(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
  static const re2::RE2 kTime(R"(([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d))");
  static const re2::RE2 kEmail(R"([^@\s]+@[^@\s]+)");
  static const re2::RE2 kIPv4(R"(((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))");
  static const re2::RE2 kUUID(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  static const re2::RE2 kURI(R"([A-Za-z][A-Za-z0-9+.\-]*:[^\s]*)");
  if (format == "date-time") return base::ParseRFC3339(s).has_value();
  if (format == "date") return re2::RE2::FullMatch(s, kDate);
  if (format == "time") return re2::RE2::FullMatch(s, kTime);
  // The regex guarantees exactly one '@', so rfind finds it, and the part after it must also be a
  // valid host name.
  if (format == "email") return re2::RE2::FullMatch(s, kEmail) && IsHostname(s.substr(s.rfind('@') + 1));
  if (format == "hostname") return IsHostname(s);
  if (format == "ipv4") return re2::RE2::FullMatch(s, kIPv4);
  if (format == "ipv6") {
    unsigned char buf[16];
    // inet_pton returns 1 only for a valid address. The ':' test makes sure the text has IPv6
    // form.
    return s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), buf) == 1;
  }
  if (format == "uuid") return re2::RE2::FullMatch(s, kUUID);
  if (format == "uri") return re2::RE2::FullMatch(s, kURI);
  if (format == "regex") return FastRegex(s).re != nullptr;
  return true;  // formats this checker does not know pass, as the standard allows
}

// ---- matching ----

class Matcher {
 public:
  // Keeps a reference to the whole schema so $ref can be resolved from any depth. The schema must
  // outlive the Matcher.
  explicit Matcher(const Value& root) : root_(root) {}

  // Match checks doc against schema at field; failures go to errors.
  void Match(const Value& schema, const Value& doc, const std::string& field, std::vector<Value>& errors,
             int depth = 0) const;

 private:
  // Runs a subschema into a scratch list and discards its errors. Combinators and conditions use
  // this, and then report one summary error of their own.
  bool Passes(const Value& schema, const Value& doc, const std::string& field, int depth) const {
    std::vector<Value> scratch;
    Match(schema, doc, field, scratch, depth + 1);
    return scratch.empty();
  }

  // Each error is an object with four fields. For field "(root).age", both "field" and the prefix
  // of "error" read "age".
  static void Report(std::vector<Value>& errors, std::string_view type, const std::string& field, std::string desc) {
    std::string shown = Shown(field);
    errors.push_back(Value::Object({{Value::String("error"), Value::String(fmt::format("{}: {}", shown, desc))},
                                    {Value::String("type"), Value::String(std::string(type))},
                                    {Value::String("field"), Value::String(shown)},
                                    {Value::String("desc"), Value::String(std::move(desc))}}));
  }

  // Bound is one of the count keywords (minLength, maxItems, ...): the
  // error type and its text, whose {} is the bound.
  struct Bound {
    std::string_view keyword, type, text;
  };
  // Counts are compared as doubles against the bound. fmt::runtime is needed because the text
  // arrives at run time, and its {} is filled with the bound's JSON.
  static void CountBounds(const Value& s, size_t count, Bound lower, Bound upper, const std::string& field,
                          std::vector<Value>& errors) {
    const auto n = static_cast<double>(count);
    if (const Value* v = s.Find(lower.keyword); v && n < v->as_double()) {
      Report(errors, lower.type, field, fmt::format(fmt::runtime(lower.text), v->ToJSON()));
    }
    if (const Value* v = s.Find(upper.keyword); v && n > v->as_double()) {
      Report(errors, upper.type, field, fmt::format(fmt::runtime(upper.text), v->ToJSON()));
    }
  }

  void MatchNumber(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors) const;
  void MatchString(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors) const;
  void MatchArray(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors,
                  int depth) const;
  void MatchObject(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors,
                   int depth) const;

  const Value& root_;
};

void Matcher::Match(const Value& schema, const Value& doc, const std::string& field, std::vector<Value>& errors,
                    int depth) const {
  // The depth limit also stops reference cycles. A "$ref": "#" at the root adds one level per hop
  // and faults after 256.
  if (depth > kMaxDepth) Fault("schema is nested too deeply");
  if (schema.is_bool()) {
    // False rejects every document; true accepts every document and checks no further keywords.
    if (!schema.as_bool()) Report(errors, "false", field, "False always fails validation");
    return;
  }
  const Value& s = schema;
  if (const Value* ref = s.Find("$ref")) {
    // Before draft 2019, a reference replaces its siblings.
    const Value* target = ResolveRef(root_, ref->as_string());
    if (!target) Fault(fmt::format("reference {} does not point into this schema", ref->as_string()));
    Match(*target, doc, field, errors, depth + 1);
    return;
  }
  if (const Value* t = s.Find("type")) {
    bool ok = false;
    std::string expected;
    auto one = [&](const Value& name) {
      ok = ok || HasType(doc, name.as_string());
      expected += (expected.empty() ? "" : ",") + name.as_string();
    };
    if (t->is_array()) {
      for (const Value& name : t->items()) one(name);
    } else {
      one(*t);
    }
    // A type mismatch returns at once, so the other keywords are never checked on a value of the
    // wrong kind. For ["string","null"] against 5, the text is "Expected: string,null, given:
    // integer".
    if (!ok) {
      Report(errors, "invalid_type", field,
             fmt::format("Invalid type. Expected: {}, given: {}", expected, SchemaType(doc)));
      return;
    }
  }
  if (const Value* e = s.Find("enum")) {
    bool found = false;
    for (const Value& v : e->items()) found = found || v == doc;
    if (!found) {
      std::vector<std::string> allowed;
      for (const Value& v : e->items()) allowed.push_back(v.ToJSON());
      Report(errors, "enum", field, fmt::format("{} must be one of the following: {}", Shown(field), fmt::join(allowed, ", ")));
    }
  }
  if (const Value* c = s.Find("const"); c && *c != doc) {
    Report(errors, "const", field, fmt::format("{} does not match: {}", Shown(field), c->ToJSON()));
  }
  // Each keyword group applies only to its own kind of value, so minLength is ignored for numbers
  // and maximum for strings.
  if (doc.is_number()) MatchNumber(s, doc, field, errors);
  if (doc.is_string()) MatchString(s, doc, field, errors);
  if (doc.is_array() || doc.is_set()) MatchArray(s, doc, field, errors, depth);
  if (doc.is_object()) MatchObject(s, doc, field, errors, depth);

  if (const Value* all = s.Find("allOf")) {
    bool ok = true;
    // Passes comes first so every subschema is run. Only a single summary error is reported, not
    // the subschemas' own errors.
    for (const Value& sub : all->items()) ok = Passes(sub, doc, field, depth) && ok;
    if (!ok) Report(errors, "number_all_of", field, "Must validate all the schemas (allOf)");
  }
  if (const Value* any = s.Find("anyOf")) {
    bool ok = false;
    // Stops at the first subschema that passes.
    for (const Value& sub : any->items()) ok = ok || Passes(sub, doc, field, depth);
    if (!ok) Report(errors, "number_any_of", field, "Must validate at least one schema (anyOf)");
  }
  if (const Value* one = s.Find("oneOf")) {
    int passed = 0;
    // Every subschema is counted. Zero passes and two or more passes both fail.
    for (const Value& sub : one->items()) passed += Passes(sub, doc, field, depth) ? 1 : 0;
    if (passed != 1) Report(errors, "number_one_of", field, "Must validate one and only one schema (oneOf)");
  }
  if (const Value* no = s.Find("not"); no && Passes(*no, doc, field, depth)) {
    Report(errors, "number_not", field, "Must not validate the schema (not)");
  }
  // then and else are read only when "if" is present.
  if (const Value* cond = s.Find("if")) {
    if (Passes(*cond, doc, field, depth)) {
      if (const Value* then = s.Find("then"); then && !Passes(*then, doc, field, depth)) {
        Report(errors, "condition_then", field, "Must validate \"then\" as \"if\" was valid");
      }
    } else if (const Value* otherwise = s.Find("else"); otherwise && !Passes(*otherwise, doc, field, depth)) {
      Report(errors, "condition_else", field, "Must validate \"else\" as \"if\" was not valid");
    }
  }
}

void Matcher::MatchNumber(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors) const {
  // Draft 4 writes exclusive bounds as booleans beside maximum/minimum;
  // later drafts give the bound itself.
  auto bound = [&](std::string_view inclusive_kw, std::string_view exclusive_kw, bool upper) {
    const Value* inclusive = s.Find(inclusive_kw);
    const Value* exclusive = s.Find(exclusive_kw);
    if (inclusive) {
      bool strict = exclusive && exclusive->is_bool() && exclusive->as_bool();
      int c = Value::Compare(doc, *inclusive);
      bool bad = upper ? (strict ? c >= 0 : c > 0) : (strict ? c <= 0 : c < 0);
      if (bad) {
        if (upper) {
          Report(errors, strict ? "number_lt" : "number_lte", field,
                 (strict ? "Must be less than " : "Must be less than or equal to ") + inclusive->ToJSON());
        } else {
          Report(errors, strict ? "number_gt" : "number_gte", field,
                 (strict ? "Must be greater than " : "Must be greater than or equal to ") + inclusive->ToJSON());
        }
      }
    }
    if (exclusive && exclusive->is_number()) {
      int c = Value::Compare(doc, *exclusive);
      if (upper ? c >= 0 : c <= 0) {
        Report(errors, upper ? "number_lt" : "number_gt", field,
               (upper ? "Must be less than " : "Must be greater than ") + exclusive->ToJSON());
      }
    }
  };
  bound("maximum", "exclusiveMaximum", true);
  bound("minimum", "exclusiveMinimum", false);
  if (const Value* m = s.Find("multipleOf")) {
    // Non-integers use the quotient with a relative tolerance. 0.3 / 0.1 gives 2.9999999999999996,
    // which is within 1e-9 of 3, so 0.3 passes as a multiple of 0.1. When both values are stored
    // as integers, the exact remainder decides instead: 10 is not a multiple of 3.
    double q = doc.as_double() / m->as_double();
    bool ok = std::isfinite(q) && std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
    if (IsIntegral(doc) && IsIntegral(*m) && doc.is_int() && m->is_int()) ok = m->as_int() != 0 && doc.as_int() % m->as_int() == 0;
    if (!ok) Report(errors, "multiple_of", field, fmt::format("Must be a multiple of {}", m->ToJSON()));
  }
}

void Matcher::MatchString(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors) const {
  CountBounds(s, doc.size(), {"minLength", "string_gte", "String length must be greater than or equal to {}"},
              {"maxLength", "string_lte", "String length must be less than or equal to {}"}, field, errors);
  if (const Value* p = s.Find("pattern")) {
    const CompiledRegex& re = FastRegex(p->as_string());
    // An unanchored search, so pattern "a" accepts "cat". The re.re check guards against an entry
    // without a compiled form.
    if (re.re && !re2::RE2::PartialMatch(doc.as_string(), *re.re)) {
      Report(errors, "pattern", field, fmt::format("Does not match pattern '{}'", p->as_string()));
    }
  }
  if (const Value* f = s.Find("format"); f && !MatchesFormat(f->as_string(), doc.as_string())) {
    Report(errors, "format", field, fmt::format("Does not match format '{}'", f->as_string()));
  }
}

void Matcher::MatchArray(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors,
                         int depth) const {
  auto items = doc.items();
  CountBounds(s, items.size(), {"minItems", "array_min_items", "Array must have at least {} items"},
              {"maxItems", "array_max_items", "Array must have at most {} items"}, field, errors);
  // Stops at the first repeat. For [1,2,1] the error is "array items[0,2] must be unique".
  if (const Value* u = s.Find("uniqueItems"); u && u->as_bool()) {
    std::map<Value, size_t> seen;  // Compare treats 1 and 1.0 alike, as the standard does
    for (size_t j = 0; j < items.size(); ++j) {
      auto [it, fresh] = seen.emplace(items[j], j);
      if (!fresh) {
        Report(errors, "unique", field, fmt::format("array items[{},{}] must be unique", it->second, j));
        break;
      }
    }
  }
  // Element paths extend the field with the index, e.g. "(root).tags.0".
  auto at = [&](size_t i) { return fmt::format("{}.{}", field, i); };
  if (const Value* it = s.Find("items")) {
    if (it->is_array()) {
      auto tuple = it->items();
      // Elements past the tuple are checked only through additionalItems, and arrays shorter than
      // the tuple are not an error.
      for (size_t i = 0; i < items.size() && i < tuple.size(); ++i) Match(tuple[i], items[i], at(i), errors, depth + 1);
      if (const Value* extra = s.Find("additionalItems"); extra && items.size() > tuple.size()) {
        // false gives a single error for the whole array. Otherwise the schema is applied to each
        // extra element.
        if (extra->is_bool() && !extra->as_bool()) {
          Report(errors, "array_no_additional_items", field, "No additional items allowed on array");
        } else {
          for (size_t i = tuple.size(); i < items.size(); ++i) Match(*extra, items[i], at(i), errors, depth + 1);
        }
      }
    } else {
      for (size_t i = 0; i < items.size(); ++i) Match(*it, items[i], at(i), errors, depth + 1);
    }
  }
  if (const Value* c = s.Find("contains")) {
    bool any = false;
    // Stops at the first element that passes.
    for (size_t i = 0; i < items.size() && !any; ++i) any = Passes(*c, items[i], at(i), depth);
    if (!any) Report(errors, "contains", field, "At least one of the items must match");
  }
}

void Matcher::MatchObject(const Value& s, const Value& doc, const std::string& field, std::vector<Value>& errors,
                          int depth) const {
  auto members = doc.members();
  CountBounds(s, members.size(), {"minProperties", "array_min_properties", "Must have at least {} properties"},
              {"maxProperties", "array_max_properties", "Must have at most {} properties"}, field, errors);
  // Each missing name gives its own error.
  if (const Value* req = s.Find("required")) {
    for (const Value& name : req->items()) {
      if (!doc.Find(std::string_view(name.as_string()))) {
        Report(errors, "required", field, fmt::format("{} is required", name.as_string()));
      }
    }
  }
  const Value* props = s.Find("properties");
  const Value* patterns = s.Find("patternProperties");
  const Value* additional = s.Find("additionalProperties");
  // A key can be checked by its properties entry and by every patternProperties key that matches
  // it. additionalProperties applies only to keys that neither covered. With properties {a},
  // pattern "^x" and additionalProperties false, the object {a, xb, c} reports only c.
  for (const auto& [key, value] : members) {
    std::string name = Text(key);
    std::string at = fmt::format("{}.{}", field, name);
    bool covered = false;
    if (props) {
      if (const Value* sub = props->Find(std::string_view(name))) {
        covered = true;
        Match(*sub, value, at, errors, depth + 1);
      }
    }
    if (patterns) {
      for (const auto& [pattern, sub] : patterns->members()) {
        const CompiledRegex& re = FastRegex(pattern.as_string());
        // An unanchored search, so the pattern "x" also covers "box".
        if (re.re && re2::RE2::PartialMatch(name, *re.re)) {
          covered = true;
          Match(sub, value, at, errors, depth + 1);
        }
      }
    }
    if (!covered && additional) {
      if (additional->is_bool() && !additional->as_bool()) {
        Report(errors, "additional_property_not_allowed", field,
               fmt::format("Additional property {} is not allowed", name));
      } else {
        Match(*additional, value, at, errors, depth + 1);
      }
    }
    // The key itself, as a Value, is checked against the propertyNames schema.
    if (const Value* names = s.Find("propertyNames"); names && !Passes(*names, key, at, depth)) {
      Report(errors, "invalid_property_name", field, fmt::format("Property name of \"{}\" does not match", name));
    }
  }
  if (const Value* deps = s.Find("dependencies")) {
    for (const auto& [key, dep] : deps->members()) {
      // A dependency applies only when its key is present. A list requires each named property. A
      // schema is applied to the whole object at the same field.
      if (!doc.Find(std::string_view(Text(key)))) continue;
      if (dep.is_array()) {
        for (const Value& needed : dep.items()) {
          if (!doc.Find(std::string_view(needed.as_string()))) {
            Report(errors, "missing_dependency", field, fmt::format("Has a dependency on {}", needed.as_string()));
          }
        }
      } else {
        Match(dep, doc, field, errors, depth + 1);
      }
    }
  }
}

// The pair [ok, detail] that both built-ins return.
Value Verdict(bool ok, Value detail) { return Value::Array({Value::Bool(ok), std::move(detail)}); }

std::optional<Value> VerifySchema(BuiltinContext&, Args a) {
  constexpr std::string_view kFn = "json.verify_schema";
  // A string is read as JSON text. A malformed schema gives [false, message], while text that is
  // not valid JSON throws from DocumentArg, because that error is not a SchemaFault.
  if (!a[0].is_string() && !a[0].is_object() && !a[0].is_bool()) ThrowType(kFn, 1, "one of {string, object}", a[0]);
  try {
    Value schema = DocumentArg(kFn, a, 0);
    CheckSchema(schema, schema, "#", 0);
    return Verdict(true, Value::Null());
  } catch (const SchemaFault& f) {
    return Verdict(false, Value::String(f.message));
  }
}

// The document may be any value, with strings read as JSON text. The schema is checked first, and
// a malformed schema throws here instead of returning false as json.verify_schema does. The result
// is [true, []] or [false, errors].
std::optional<Value> MatchSchema(BuiltinContext&, Args a) {
  constexpr std::string_view kFn = "json.match_schema";
  if (!a[1].is_string() && !a[1].is_object() && !a[1].is_bool()) ThrowType(kFn, 2, "one of {string, object}", a[1]);
  Value doc = DocumentArg(kFn, a, 0);
  Value schema = DocumentArg(kFn, a, 1);
  try {
    CheckSchema(schema, schema, "#", 0);
    std::vector<Value> errors;
    // Starting at "(root)" gives top-level errors the field "(root)" and nested ones paths such as
    // "a.b".
    Matcher(schema).Match(schema, doc, "(root)", errors);
    bool ok = errors.empty();
    return Verdict(ok, Value::Array(std::move(errors)));
  } catch (const SchemaFault& f) {
    ThrowBuiltin(kFn, f.message);
  }
}

}  // namespace

void RegisterSchema(BuiltinMap& m) {
  Add(m, "json.verify_schema", 1, VerifySchema);
  Add(m, "json.match_schema", 2, MatchSchema);
}

}  // namespace orvik::rego::internal
