// TOML documents as plain values: reading text into nested tables, and
// writing tables back as TOML.
//
//   auto doc = toml::Parse("[servers.a]\ncommand = \"x\"\nport = 8080\n");
//   const toml::Value* a = toml::Find(*doc, "servers");   // a table
//   (*doc)["title"] = toml::Value(std::string("demo"));
//   std::string text = toml::Emit(*doc);
//
// Emit writes a whole document anew, so comments and the old layout are not
// kept. In every table the plain keys come first and the sub-tables after
// them, each group in byte order of the keys; every table (an inline one
// too) becomes its own section headed by its full dotted name; keys that are
// not bare words are quoted; arrays stay on one line. Section headers and
// keys are indented by two spaces per level below the top, and a blank line
// precedes every section. Values keep their types.
//
// Thread safety: plain values and functions of their arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/result.h"

namespace orvik::toml {

class Value;
using Table = std::map<std::string, Value>;
using Array = std::vector<Value>;

// DateTime is one of TOML's four date and time kinds, kept as its TOML
// spelling ("1979-05-27T07:32:00Z", "1979-05-27", "07:32:00", ...).
struct DateTime {
  enum class Kind { kOffsetDateTime, kLocalDateTime, kLocalDate, kLocalTime };
  Kind kind = Kind::kLocalDate;
  std::string text;
  bool operator==(const DateTime&) const = default;
};

enum class Type { kString, kInteger, kFloat, kBoolean, kDateTime, kArray, kTable };

class Value {
 public:
  Value() : v_(Table{}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(bool b) : v_(b) {}
  Value(DateTime d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Table t) : v_(std::move(t)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsString() const { return type() == Type::kString; }
  bool IsTable() const { return type() == Type::kTable; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsBoolean() const { return type() == Type::kBoolean; }

  // The accessors require the matching type.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInteger() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBoolean() const { return std::get<bool>(v_); }
  const DateTime& AsDateTime() const { return std::get<DateTime>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Table& AsTable() const { return std::get<Table>(v_); }
  Table& AsTable() { return std::get<Table>(v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::string, int64_t, double, bool, DateTime, Array, Table> v_;
};

// TypeName is "a string", "an integer", "a float", "a boolean", "a date or
// time", "an array" or "a table".
std::string_view TypeName(Type t);

// Parse reads a TOML document (a leading UTF-8 byte order mark is allowed).
// Errors name the line and column: "line 3, column 7: ...".
base::Result<Table> Parse(std::string_view text);

// Find is the value under key in table, or nullptr.
const Value* Find(const Table& table, std::string_view key);

// Emit writes the document in the layout described above. An empty document
// is the empty text. Errors: a string or key that is not valid UTF-8.
base::Result<std::string> Emit(const Table& document);

}  // namespace orvik::toml
