// Value: the immutable document model of the Rego engine.
//
// A Value is null, a boolean, a number, a string, an array, a set or an
// object. Composite values share their contents: copying a Value is a
// reference-count increment, never a deep copy, and a Value is safe to read
// from many threads at once.
//
//   auto v = rego::Value::FromJSON(R"({"a": [1, 2.5, "x"]})");
//   const rego::Value* a = v->Find(rego::Value::String("a"));
//   std::string text = v->ToJSON();   // {"a":[1,2.5,"x"]}
//
// Numbers keep integer precision: integers that fit in 64 bits are stored as
// such, larger integers and decimals from JSON or policy text keep their
// exact decimal text. Sets and objects keep their members sorted in the
// engine's total order (null < booleans < numbers < strings < arrays < objects < sets
// > objects < sets), which is also the order in which they are written out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace orvik::json {
class Value;
class Object;
}  // namespace orvik::json

namespace orvik::rego {

class Value {
 public:
  // The type order is the engine's sort order between types.
  enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kSet };

  Value() = default;  // null
  Value(const Value& o) : type_(o.type_), num_(o.num_), b_(o.b_), u_(o.u_), node_(o.node_) { Ref(); }
  Value(Value&& o) noexcept
      : type_(o.type_), num_(o.num_), b_(o.b_), u_(o.u_), node_(o.node_) {
    o.node_ = nullptr;
    o.type_ = Type::kNull;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      Swap(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      Swap(tmp);
    }
    return *this;
  }
  ~Value() { Unref(); }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  // Double gives the number nearest to d; NaN and infinities are not numbers
  // and yield null.
  static Value Double(double d);
  // NumberFromText parses a JSON or Rego number literal exactly; an invalid
  // text yields an error.
  static base::Result<Value> NumberFromText(std::string_view text);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items);
  // Set sorts the members and drops duplicates.
  static Value Set(std::vector<Value> members);
  // Object sorts the members by key; when a key repeats, the last one wins.
  static Value Object(std::vector<std::pair<Value, Value>> members);
  static const Value& EmptyObject();
  static const Value& EmptyArray();
  static const Value& EmptySet();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_set() const { return type_ == Type::kSet; }
  bool is_object() const { return type_ == Type::kObject; }
  bool is_collection() const { return type_ >= Type::kArray; }

  bool as_bool() const { return b_; }
  const std::string& as_string() const;

  // Numbers. is_int: an integer that fits in int64 (as_int gives it).
  bool is_int() const { return type_ == Type::kNumber && num_ == NumKind::kInt; }
  // is_integer: any integral number, whatever its size.
  bool is_integer() const;
  int64_t as_int() const { return u_.i; }
  // as_double: the nearest double (infinite for numbers beyond its range).
  double as_double() const;
  // NumberText: the number as it is written in JSON output.
  std::string NumberText() const;

  // Elements of an array or set, members of an object (sorted by key).
  std::span<const Value> items() const;
  std::span<const std::pair<Value, Value>> members() const;
  // size: elements of a collection, code points of a string, else 0.
  size_t size() const;

  // Find: an object member's value by key, an array element by integer
  // index, or the set member equal to key; nullptr when there is none.
  const Value* Find(const Value& key) const;
  const Value* Find(std::string_view key) const;  // object members only

  // Compare orders values totally; 1 and 1.0 are equal.
  static int Compare(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const Value& a, const Value& b) { return Compare(a, b) != 0; }
  friend bool operator<(const Value& a, const Value& b) { return Compare(a, b) < 0; }
  friend bool operator>(const Value& a, const Value& b) { return Compare(a, b) > 0; }
  friend bool operator<=(const Value& a, const Value& b) { return Compare(a, b) <= 0; }
  friend bool operator>=(const Value& a, const Value& b) { return Compare(a, b) >= 0; }

  // ToJSON writes compact JSON: sets become arrays, object keys that are
  // not strings are written as their JSON text.
  std::string ToJSON() const;
  // ToString writes the value as Rego term text (sets as {1, 2}, set() when
  // empty); this is the form sprintf's %v and error messages use.
  std::string ToString() const;
  // FromJSON parses one JSON document with lib/json's reader (nesting is
  // bounded by json::kMaxDepth); the error names the fault.
  static base::Result<Value> FromJSON(std::string_view text);
  // FromJSONValue converts a decoded document without going through text;
  // numbers keep the exact value of their text.
  static Value FromJSONValue(const json::Value& v);
  static Value FromJSONValue(const json::Object& o);
  // Moving a document that is thrown away afterwards saves copying its strings.
  static Value FromJSONValue(json::Value&& v);

  // TypeName: "null", "boolean", "number", "string", "array", "set", "object".
  std::string_view TypeName() const;

  struct Node {
    mutable std::atomic<int32_t> refs{1};
    // Facts about the contents worked out once (a string's being ASCII).
    mutable std::atomic<uint8_t> facts{0};
    // A hash of the contents, kept once computed (internal::HashValue);
    // zero until then.
    mutable std::atomic<uint64_t> hash{0};
    virtual ~Node() = default;
    // Nodes come from per-thread lists of blocks of their few sizes: an
    // evaluation builds and drops many of them, more than the allocator's
    // own per-thread cache keeps.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);
  };
  // The parts of string, array, set and object storage that the accessors
  // above read, here so that they are inlined (internal/value_nodes.h has
  // the rest).
  struct StringBody;
  struct ItemsBody;
  struct MembersBody;

 private:
  static const std::string& EmptyText();
  enum class NumKind : uint8_t { kInt, kDouble, kBig };
  friend struct ValueAccess;

  void Ref() const {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void Unref() {
    if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  }
  void Swap(Value& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(num_, o.num_);
    std::swap(b_, o.b_);
    std::swap(u_, o.u_);
    std::swap(node_, o.node_);
  }

  Type type_ = Type::kNull;
  NumKind num_ = NumKind::kInt;
  bool b_ = false;
  union {
    int64_t i;
    double d;
  } u_{0};
  const Node* node_ = nullptr;
};

struct Value::StringBody : Value::Node {
  std::string s;
};
struct Value::ItemsBody : Value::Node {
  std::vector<Value> items;  // sets: sorted, unique
};
struct Value::MembersBody : Value::Node {
  std::vector<std::pair<Value, Value>> members;  // sorted by key, unique
};

inline Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.b_ = b;
  return v;
}

inline Value Value::Int(int64_t i) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = NumKind::kInt;
  v.u_.i = i;
  return v;
}

inline const std::string& Value::as_string() const {
  return type_ == Type::kString ? static_cast<const StringBody*>(node_)->s : EmptyText();
}

inline std::span<const Value> Value::items() const {
  if (type_ != Type::kArray && type_ != Type::kSet) return {};
  return static_cast<const ItemsBody*>(node_)->items;
}

inline std::span<const std::pair<Value, Value>> Value::members() const {
  if (type_ != Type::kObject) return {};
  return static_cast<const MembersBody*>(node_)->members;
}

}  // namespace orvik::rego
