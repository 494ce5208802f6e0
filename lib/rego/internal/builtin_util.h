// Helpers shared by the built-in function files.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/rego/internal/program.h"

namespace orvik::rego::internal {

using BuiltinMap = std::map<std::string, Builtin, std::less<>>;

inline void Add(BuiltinMap& m, std::string name, int arity, BuiltinFn fn) {
  Builtin b;
  b.name = name;
  b.arity = arity;
  b.fn = fn;
  m[std::move(name)] = std::move(b);
}

inline void AddRelation(BuiltinMap& m, std::string name, int arity, RelationFn fn) {
  Builtin b;
  b.name = name;
  b.arity = arity;
  b.relation = fn;
  m[std::move(name)] = std::move(b);
}

// Operand accessors: a type error names the built-in and the operand (1-based).
[[noreturn]] void StrArgFailed(std::string_view fn, Args a, int i);
inline const std::string& StrArg(std::string_view fn, Args a, int i) {
  if (!a[i].is_string()) [[unlikely]] StrArgFailed(fn, a, i);
  return a[i].as_string();
}
const Value& NumArg(std::string_view fn, Args a, int i);
int64_t IntArg(std::string_view fn, Args a, int i);
const Value& ArrArg(std::string_view fn, Args a, int i);
const Value& ObjArg(std::string_view fn, Args a, int i);
const Value& SetArg(std::string_view fn, Args a, int i);

// Code-point helpers.
std::vector<uint32_t> DecodeUTF8(std::string_view s);
// LowerCaseText: lower's mapping of a text that is not all ASCII.
std::string LowerCaseText(std::string_view s);
std::string EncodeUTF8(std::span<const uint32_t> cps);

// One YAML document to a value; nullopt when the text is not YAML.
std::optional<Value> ParseYAML(const std::string& text);

// Arithmetic shared with aggregates.
Value NumAdd(const Value& a, const Value& b);
Value NumMul(const Value& a, const Value& b);

void RegisterCore(BuiltinMap& m);
void RegisterStrings(BuiltinMap& m);
void RegisterRegex(BuiltinMap& m);
void RegisterEncoding(BuiltinMap& m);
void RegisterMisc(BuiltinMap& m);
void RegisterExtra(BuiltinMap& m);
void RegisterJWT(BuiltinMap& m);
void RegisterTemplate(BuiltinMap& m);
void RegisterSchema(BuiltinMap& m);
void RegisterX509(BuiltinMap& m);
void RegisterAWS(BuiltinMap& m);
void RegisterModule(BuiltinMap& m);
void RegisterGraphQL(BuiltinMap& m);

// Formats like Go's fmt for sprintf.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace orvik::rego::internal
