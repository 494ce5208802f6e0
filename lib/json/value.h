// json::Value: a JSON document in memory.
//
//   json::Value v = json::Object{{"name", "orvik"}, {"port", 8080}};
//   v["tags"] = json::Array{"a", "b"};
//   if (const json::Value* p = v.Find("port"); p && p->IsNumber()) use(*p->AsInt64());
//   std::string text = json::Write(v);          // {"name":"orvik","port":8080,"tags":["a","b"]}
//   auto back = json::Parse(text);              // Result<Value>
//
// Objects keep their members in insertion order (writers sort keys only when
// asked). Numbers keep the exact text they were parsed from, so a 64-bit id
// or a long decimal passes through unchanged.
//
// Thread safety: a Value is a plain value; concurrent reads are safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvik::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Object is an insertion-ordered list of members with unique names.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  // FromMembers keeps the members in order; when a name repeats, the member
  // stays where it first appeared with the last value given (as repeated
  // Set calls would leave it), found in O(n log n).
  static Object FromMembers(std::vector<Member> members);
  // Member is incomplete here; these are defined below it (clang
  // instantiates them at their first use, not at the end of the file).
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;

  // Find returns the member's value, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // FindFold prefers an exact match, else the first member whose name
  // equals key ignoring ASCII case (how struct fields are matched).
  const Value* FindFold(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Set replaces the value of an existing member in place, or appends.
  Value& Set(std::string key, Value value);
  // operator[] returns the member, appending a null one when missing.
  Value& operator[](std::string_view key);
  // Erase removes the member; returns whether it existed.
  bool Erase(std::string_view key);

  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();

  // Keys lists the member names in order.
  std::vector<std::string> Keys() const;

  bool operator==(const Object& o) const;  // same members, order ignored

 private:
  std::vector<Member> members_;
};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// Number is a JSON number held as its text.
struct Number {
  std::string text;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned i);
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d);
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Number n) : v_(std::move(n)) {}

  // NumberFromText makes a number from JSON number text (not checked).
  static Value NumberFromText(std::string text) { return Value(Number{std::move(text)}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // The As* accessors require the matching type (checked by assert).
  bool AsBool() const;
  const std::string& AsString() const;
  std::string& AsString();
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();
  const std::string& NumberText() const;

  // AsInt64/AsUint64 give the number when it is an integer in range
  // (exponent forms such as 1e3 included); AsDouble any number.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  std::optional<double> AsDouble() const;

  // Lenient getters for the common "field if present and of this type".
  std::string GetString(std::string_view key, std::string fallback = "") const;
  std::optional<int64_t> GetInt(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;

  // Object access. Find returns nullptr when this is not an object or the
  // key is missing. operator[] on a null value makes it an object.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }
  // At returns the member or a shared null.
  const Value& At(std::string_view key) const;

  // Array access; Push on a null value makes it an array.
  void Push(Value v);
  const Value& operator[](size_t i) const;

  // size is the member or element count, else 0.
  size_t size() const;

  // operator== is structural; numbers compare by value.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  // Null is a shared null value.
  static const Value& Null();

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string name;
  Value value;
};

inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

// FormatDouble writes d as JSON number text: the shortest text that reads
// back exactly, plain decimals for 1e-6 <= |d| < 1e21, else exponent form
// ("1e+21", "1e-7"). NaN and infinities have no JSON form: nullopt.
std::optional<std::string> FormatDouble(double d);

}  // namespace orvik::json
