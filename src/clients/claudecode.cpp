/*
 * Finds the command-line agent by looking up `claude` on PATH, reads its config from
 * ~/.claude.json, and takes its version as the last word of `claude --version`.
 */
#include "src/clients/adapters.h"

namespace orvik::clients {

std::string ClaudeCodeDetector::ConfigPath() { return expandPath("~/.claude.json"); }
std::string ClaudeCodeDetector::InstallPath() { return lookPath("claude"); }
bool ClaudeCodeDetector::isInstalled() { return !lookPath("claude").empty(); }
base::Result<std::string> ClaudeCodeDetector::getVersion(const base::Context& ctx) {
  return lastWordVersion(ctx, "claude", {"--version"});
}

}  // namespace orvik::clients
