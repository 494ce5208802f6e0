/*
 * Public entry points over the internal compiler and evaluator: PrepareQuery compiles modules and
 * query into one program held by a shared pointer, and every Eval on the resulting PreparedQuery
 * reads that same program. Errors are formatted with their ErrorInfo payload, and capability sets
 * come from the built-in table.
 */
#include "lib/rego/rego.h"

#include <fmt/format.h>

#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/compiler.h"
#include "lib/rego/internal/eval.h"
#include "lib/rego/internal/program.h"

namespace orvik::rego {

base::Error MakeError(ErrorInfo info) {
  std::string text;
  if (!info.file.empty() && info.line > 0) {
    text = fmt::format("{}:{}:{}: {}: {}", info.file, info.line, info.col, info.code, info.message);
  } else {
    text = fmt::format("{}: {}", info.code, info.message);
  }
  return base::WithPayload(std::move(info), std::move(text));
}

Capabilities Capabilities::Default() {
  // Built once from the built-in table; each call returns a copy that callers may narrow.
  static const Capabilities kAll = [] {
    Capabilities c;
    for (const auto& [name, b] : internal::Builtins()) c.names_.insert(name);
    return c;
  }();
  return kAll;
}

Capabilities Capabilities::Without(std::initializer_list<std::string_view> names) const {
  Capabilities c = *this;
  for (std::string_view n : names) c.names_.erase(std::string(n));
  return c;
}

std::string LowerCase(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && (static_cast<unsigned char>(c) & 0x80) == 0;
  if (!ascii) return internal::LowerCaseText(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

base::Result<PreparedQuery> PrepareQuery(std::string_view query, const CompileOptions& options) {
  auto prog = internal::Compile(query, options);
  if (!prog) return prog.error();
  return PreparedQuery(std::move(*prog));
}

base::Result<ResultSet> PreparedQuery::Eval(const EvalOptions& options) const {
  return internal::Evaluate(*program_, options);
}

}  // namespace orvik::rego
