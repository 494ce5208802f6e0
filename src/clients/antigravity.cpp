/*
 * Detects the agy client: installed when detectWithFallbacks finds agy or its config file exists;
 * the version is the last word of agy --version.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

std::string AntigravityDetector::ConfigPath() { return expandPath("~/.gemini/config/mcp_config.json"); }
std::string AntigravityDetector::InstallPath() {
  // Only a non-empty lookup is cached, so an empty result is looked up again on every call.
  if (!foundInstallPath.empty()) return foundInstallPath;
  foundInstallPath = lookPath("agy");
  return foundInstallPath;
}
bool AntigravityDetector::isInstalled() {
  return detectWithFallbacks({"~/.local/bin/agy"}, true, "agy", "agy") || pathExists(ConfigPath());
}
base::Result<std::string> AntigravityDetector::getVersion(const base::Context& ctx) {
  return lastWordVersion(ctx, "agy", {"--version"});
}

}  // namespace orvik::clients
