// Errors of the Rego engine.
//
// Every error the engine returns carries an ErrorInfo payload: the error code
// ("rego_parse_error", "rego_compile_error", "rego_unsafe_var_error",
// "rego_type_error", "rego_recursion_error", "eval_conflict_error",
// "eval_type_error", "eval_builtin_error", "eval_cancel_error"), the place in
// the policy text when known, and the bare message. The error's text is
// "<file>:<line>:<col>: <code>: <message>" (the place left out when unknown).
//
//   auto q = rego::PrepareQuery(...);
//   if (!q) {
//     if (const auto* info = base::As<rego::ErrorInfo>(q.error())) use(info->code);
//   }
#pragma once

#include <string>

#include "lib/base/error.h"

namespace orvik::rego {

struct ErrorInfo {
  std::string code;
  std::string file;  // empty when unknown
  int line = 0;
  int col = 0;
  std::string message;
};

// MakeError builds an engine error with its payload and text.
base::Error MakeError(ErrorInfo info);

}  // namespace orvik::rego
