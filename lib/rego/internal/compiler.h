// Compiler: parsed modules and a query to an evaluable Program.
#pragma once

#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "lib/rego/internal/program.h"
#include "lib/rego/rego.h"

namespace orvik::rego::internal {

base::Result<std::shared_ptr<Program>> Compile(std::string_view query, const CompileOptions& options);

}  // namespace orvik::rego::internal
