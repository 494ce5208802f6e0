// Rego policy engine: compile modules once, evaluate a prepared query many
// times, from many threads at once.
//
//   rego::CompileOptions opts;
//   opts.modules.push_back({"policy.rego", "package p\nallow if input.x > 1\n"});
//   opts.capabilities = rego::Capabilities::Default().Without({"http.send"});
//   auto q = rego::PrepareQuery("data.p.allow", opts);     // compile errors here
//   rego::EvalOptions eo;
//   eo.input = *rego::Value::FromJSON(R"({"x": 2})");
//   auto rs = q->Eval(eo);                                   // rs->at(0).expressions[0] is true
//
// Built-in errors are not strict by default: a built-in that fails leaves its
// expression undefined. Errors the language defines (a complete rule with
// two values, a function with two outputs for one input) fail evaluation.
// Errors carry an ErrorInfo payload (lib/rego/errors.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/rego/errors.h"
#include "lib/rego/value.h"

namespace orvik::rego {

namespace internal {
struct Program;
}

// Capabilities is the set of built-in functions a compile may call. A module
// that calls a built-in outside it fails to compile with an error naming it.
class Capabilities {
 public:
  // Default: every built-in the engine has.
  static Capabilities Default();
  // Without returns a copy that lacks the named built-ins.
  Capabilities Without(std::initializer_list<std::string_view> names) const;
  bool Allows(std::string_view name) const { return names_.count(std::string(name)) > 0; }
  const std::set<std::string>& names() const { return names_; }

 private:
  std::set<std::string> names_;
};

struct ModuleText {
  std::string filename;  // used in error locations
  std::string text;
};

struct CompileOptions {
  std::vector<ModuleText> modules;
  // Base document under data, merged with the rules.
  std::optional<Value> data;
  // Empty optional: Capabilities::Default().
  std::optional<Capabilities> capabilities;
};

// PrintHook receives the output of print calls: the call's location
// ("file:line:col") and the printed text. Without a hook, print does nothing.
using PrintHook = std::function<void(std::string_view location, std::string_view text)>;

struct EvalOptions {
  std::optional<Value> input;  // absent: input is undefined
  // Cancellation and deadline; null: never cancelled.
  const base::Context* context = nullptr;
  bool strict_builtin_errors = false;
  // max_steps > 0 bounds the work of one evaluation: past that many body
  // steps it fails with "eval_cancel_error" ("evaluation exceeded N steps"),
  // whatever the clock says.
  uint64_t max_steps = 0;
  PrintHook print;
  // Clock for time.now_ns (nanoseconds since the epoch); null: the system
  // clock. Read at most once per evaluation.
  std::function<int64_t()> now_ns;
  // Top-level members of the input that keep their value over many
  // evaluations (a configuration): documents that read no other part of
  // the input are computed once per distinct value of these members and
  // kept with the prepared query. The strings must outlive the call.
  std::span<const std::string> stable_input_keys;
};

// ResultRow is one solution of the query: the value of each expression of
// the query (true for unifications) and the binding of each named variable.
struct ResultRow {
  std::vector<Value> expressions;
  std::vector<std::pair<std::string, Value>> bindings;
  const Value* Binding(std::string_view name) const {
    for (const auto& b : bindings) {
      if (b.first == name) return &b.second;
    }
    return nullptr;
  }
};
using ResultSet = std::vector<ResultRow>;

// PreparedQuery is a compiled query over compiled modules. Eval is safe to
// call from many threads at once; the compiled form is never changed.
class PreparedQuery {
 public:
  base::Result<ResultSet> Eval(const EvalOptions& options) const;

 private:
  friend base::Result<PreparedQuery> PrepareQuery(std::string_view, const CompileOptions&);
  explicit PreparedQuery(std::shared_ptr<const internal::Program> p) : program_(std::move(p)) {}
  std::shared_ptr<const internal::Program> program_;
};

// LowerCase is the text as the lower built-in gives it (simple Unicode case
// mappings), for callers that prepare input a policy compares with lower's
// results.
std::string LowerCase(std::string_view text);

// PrepareQuery parses and compiles the modules and the query. Errors name
// the file, line and column of the fault.
base::Result<PreparedQuery> PrepareQuery(std::string_view query, const CompileOptions& options);

}  // namespace orvik::rego
