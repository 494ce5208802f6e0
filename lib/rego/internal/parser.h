// Rego v1 parser: module and query text to syntax trees.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/rego/internal/ast.h"

namespace orvik::rego::internal {

// ParseModule parses one module; errors carry file, line and column.
base::Result<std::unique_ptr<Module>> ParseModule(const std::string& file, std::string_view text);

// ParseQuery parses a query (literals separated by ';' or new lines).
base::Result<Body> ParseQuery(std::string_view text);

// ParseTermText parses one term (a JSON or Rego value with no variables).
base::Result<TermPtr> ParseTermText(std::string_view text);

}  // namespace orvik::rego::internal
