// The identity check of a typed configuration value from a workspace
// profile, before it is routed into a connector's entry.
#pragma once

#include <string_view>

#include "lib/base/result.h"

namespace orvik::identity {

// `ValidateConfigValue`: type "env" needs a name matching
// ^[A-Za-z_][A-Za-z0-9_]*$ ("invalid env var name %q"); type "config" a
// name that is not one of the entry's own keys ("config name %q is
// protected") and matches ^[a-z][a-z0-9_]*$ ("invalid config name %q");
// any other type is "invalid config value type %q". The value itself is
// not examined.
base::Status ValidateConfigValue(std::string_view type, std::string_view name);

}  // namespace orvik::identity
