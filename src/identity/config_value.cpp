/*
 * Checks a name for a config value of type "env" or "config" and rejects every other type. Env
 * names follow the usual variable-name pattern. Config names must be lower-case snake case and
 * none of the reserved connector keys.
 */
#include "src/identity/config_value.h"

#include <functional>
#include <set>
#include <string>

#include <re2/re2.h>

#include "lib/base/strings.h"

namespace orvik::identity {

base::Status ValidateConfigValue(std::string_view type, std::string_view name) {
  if (type == "env") {
    // Compiled once on first use and reused by every later call.
    static const RE2 env(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
    if (!RE2::FullMatch(name, env)) return base::New("invalid env var name " + base::Quote(name));
    return base::Ok();
  }
  if (type == "config") {
    static const std::set<std::string, std::less<>> protected_names = {
        "command", "args", "env", "url", "headers", "source", "enabled", "description", "managed_by"};
    // Reserved names are checked before the pattern, so a name such as "env" is reported as
    // protected, not as invalid.
    if (protected_names.count(name)) return base::New("config name " + base::Quote(name) + " is protected");
    static const RE2 cfg(R"(^[a-z][a-z0-9_]*$)");
    if (!RE2::FullMatch(name, cfg)) return base::New("invalid config name " + base::Quote(name));
    return base::Ok();
  }
  return base::New("invalid config value type " + base::Quote(type));
}

}  // namespace orvik::identity
