/*
 * Locates the Windsurf editor, its MCP config file and its version. It counts as installed when a
 * launcher candidate is detected or when ~/.codeium/windsurf exists, even with no launcher. A
 * failing --version run is an error, and output with no last word gives "unknown".
 */
#include "src/clients/adapters.h"

namespace orvik::clients {
namespace {
const std::vector<std::string> kCandidates = {"/usr/bin/windsurf", "/usr/local/bin/windsurf", "~/.local/bin/windsurf"};
}

std::string WindsurfDetector::ConfigPath() { return expandPath("~/.codeium/windsurf/mcp_config.json"); }
std::string WindsurfDetector::InstallPath() { return firstExisting(kCandidates, "/usr/bin/windsurf"); }
bool WindsurfDetector::isInstalled() {
  return detectWithFallbacks(kCandidates, true, "windsurf", "Windsurf") || dirExists(expandPath("~/.codeium/windsurf"));
}
base::Result<std::string> WindsurfDetector::getVersion(const base::Context& ctx) {
  auto out = runVersionCommand(ctx, "windsurf", {"--version"});
  if (!out) return base::Wrap(out.error(), "failed to run windsurf --version");
  std::string v = versionLastWord(*out);
  return v.empty() ? std::string("unknown") : v;
}

}  // namespace orvik::clients
