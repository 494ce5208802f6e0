/*
 * Decides whether the gemini agent is present. It counts as installed when its executable is in a
 * listed directory or on the search path, or when its settings file exists. Its version is the
 * last word of `gemini --version`.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

std::string GeminiDetector::ConfigPath() { return expandPath("~/.gemini/settings.json"); }
std::string GeminiDetector::InstallPath() { return lookPath("gemini"); }
bool GeminiDetector::isInstalled() {
  return detectWithFallbacks({"/usr/local/bin/gemini", "/opt/homebrew/bin/gemini", "~/.local/bin/gemini", "/usr/bin/gemini"},
                             true, "gemini", "gemini") ||
         pathExists(ConfigPath());
}
base::Result<std::string> GeminiDetector::getVersion(const base::Context& ctx) {
  return lastWordVersion(ctx, "gemini", {"--version"});
}

}  // namespace orvik::clients
