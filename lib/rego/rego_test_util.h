// Helpers for the Rego engine tests.
#pragma once

#include <string>
#include <vector>

#include "lib/rego/rego.h"

namespace orvik::rego::testing {

// Outcome of one evaluation: the values of variable x in every result row
// (sorted, as a JSON array), or the error.
struct Outcome {
  bool ok = false;
  std::string values;  // JSON array
  std::string error;   // full text
  std::string code;    // ErrorInfo code
};

inline Outcome Run(const std::vector<std::string>& modules, const std::string& input_json, const std::string& query,
                   bool strict = false, const std::string& data_json = "") {
  Outcome o;
  CompileOptions opts;
  if (!data_json.empty()) {
    auto d = Value::FromJSON(data_json);
    if (!d) {
      o.error = "bad test data: " + d.error().message();
      return o;
    }
    opts.data = *d;
  }
  for (size_t i = 0; i < modules.size(); ++i) opts.modules.push_back({"m" + std::to_string(i) + ".rego", modules[i]});
  auto q = PrepareQuery(query, opts);
  if (!q) {
    o.error = q.error().message();
    if (const auto* info = base::As<ErrorInfo>(q.error())) o.code = info->code;
    return o;
  }
  EvalOptions eo;
  eo.strict_builtin_errors = strict;
  if (!input_json.empty()) {
    auto in = Value::FromJSON(input_json);
    if (!in) {
      o.error = "bad test input: " + in.error().message();
      return o;
    }
    eo.input = *in;
  }
  auto rs = q->Eval(eo);
  if (!rs) {
    o.error = rs.error().message();
    if (const auto* info = base::As<ErrorInfo>(rs.error())) o.code = info->code;
    return o;
  }
  std::vector<Value> xs;
  for (const auto& row : *rs) {
    if (const Value* x = row.Binding("x")) xs.push_back(*x);
  }
  std::sort(xs.begin(), xs.end());
  o.ok = true;
  o.values = Value::Array(std::move(xs)).ToJSON();
  return o;
}

}  // namespace orvik::rego::testing
