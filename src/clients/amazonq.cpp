/*
 * Detects the q client: it counts as installed when detectWithFallbacks finds a q executable (four
 * fixed paths are offered) or its config file exists; its version is the last word of q --version.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

std::string AmazonQDetector::ConfigPath() { return expandPath("~/.aws/amazonq/mcp.json"); }
std::string AmazonQDetector::InstallPath() { return lookPath("q"); }
bool AmazonQDetector::isInstalled() {
  return detectWithFallbacks({"/usr/local/bin/q", "/opt/homebrew/bin/q", "~/.local/bin/q", "/usr/bin/q"}, true, "q",
                             "q") ||
         pathExists(ConfigPath());
}
base::Result<std::string> AmazonQDetector::getVersion(const base::Context& ctx) {
  return lastWordVersion(ctx, "q", {"--version"});
}

}  // namespace orvik::clients
