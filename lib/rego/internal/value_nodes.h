// Storage behind composite values; shared by the value and engine code.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "lib/rego/internal/number.h"
#include "lib/json/json.h"
#include "lib/rego/value.h"

namespace orvik::rego {

struct StringNode : Value::StringBody {
  static constexpr size_t kNotCounted = static_cast<size_t>(-1);
  // Counted when first asked for: most strings never are. Threads sharing
  // the value may both count; they store the same number.
  mutable std::atomic<size_t> code_points{kNotCounted};
};
struct ArrayNode : Value::ItemsBody {};
struct ObjectNode : Value::MembersBody {};
struct BigNode : Value::Node {
  internal::Decimal dec;
  double approx = 0;
};

// ValueAccess builds values from already-sorted parts without re-sorting.
struct ValueAccess {
  static Value SortedSet(std::vector<Value> members);
  static Value SortedObject(std::vector<std::pair<Value, Value>> members);
  static Value Big(internal::Decimal d);
  static const BigNode* big(const Value& v) {
    return v.num_ == Value::NumKind::kBig ? static_cast<const BigNode*>(v.node_) : nullptr;
  }
  static bool is_double(const Value& v) { return v.type_ == Value::Type::kNumber && v.num_ == Value::NumKind::kDouble; }
  static double raw_double(const Value& v) { return v.u_.d; }
  static const Value::Node* node(const Value& v) { return v.node_; }
};

namespace internal {
// Code points in UTF-8 text (invalid bytes count as one each).
size_t CountCodePoints(std::string_view s);
// HashValue agrees with Value::Compare: values that compare equal hash
// equal (1 and 1.0 too). A string's or collection's hash is kept in its
// node once computed, so that hashing a value again costs nothing.
uint64_t HashValue(const Value& v);
// StringIsASCII: whether a string value's text is all ASCII, kept in its
// node once worked out. v must be a string.
bool StringIsASCII(const Value& v);
// JSON output goes through lib/json's writer for strings and layout, so
// escaping (html, U+2028/U+2029, invalid UTF-8 as \ufffd) is the same
// everywhere. AppendJSONString writes s as a JSON string literal; html
// escapes <, > and & as \u003c, \u003e, \u0026 and U+2028/U+2029 as well.
void AppendJSONString(std::string& out, std::string_view s, bool html = false);
// AppendJSON writes v under opts: sets become arrays, an object key that is
// not a string becomes its JSON text. pretty puts each member or element on
// a line of its own (opts.prefix, then opts.indent per level), even when the
// indent is empty.
void AppendJSON(std::string& out, const Value& v, const json::WriteOptions& opts, bool pretty);
void AppendJSON(std::string& out, const Value& v, bool html = false);
}  // namespace internal

}  // namespace orvik::rego
