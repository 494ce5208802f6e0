/*
 * Detects LM Studio through its lms tool: a listed path, the search path, or an existing mcp.json
 * counts as installed. The version is the last word of `lms version`.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

std::string LMStudioDetector::ConfigPath() { return expandPath("~/.lmstudio/mcp.json"); }
std::string LMStudioDetector::InstallPath() { return lookPath("lms"); }
bool LMStudioDetector::isInstalled() {
  return detectWithFallbacks({"/usr/bin/lms", "/usr/local/bin/lms", "~/.local/bin/lms"}, true, "lms", "LM Studio") ||
         pathExists(ConfigPath());
}
base::Result<std::string> LMStudioDetector::getVersion(const base::Context& ctx) {
  return lastWordVersion(ctx, "lms", {"version"});
}

}  // namespace orvik::clients
