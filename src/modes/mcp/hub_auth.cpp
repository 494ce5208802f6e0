#include "src/modes/mcp/hub_auth.h"

#include <sys/stat.h>

#include <cstdlib>

#include "lib/base/strings.h"

namespace orvik::mcpfront {
namespace {

constexpr const char* kDeployKeyPrefix = "odk";

HubAuthCheck DefaultCheck(const std::string& path, bool create) {
  HubAuthCheck check;
  struct stat st;
  if (!create && !path.empty() && ::stat(path.c_str(), &st) != 0) {
    check.load_failed = true;
    check.error = base::Errorf("failed to read config file: open {}: no such file or directory", path);
    return check;
  }
  // Until credentials are read from the configuration file, only the
  // environment's deploy key signs a device in.
  const char* env = std::getenv("ORVIK_DEPLOY_KEY");
  std::string key = env ? env : "";
  if (!key.empty()) {
    if (key.size() > 2 && base::HasPrefix(key, kDeployKeyPrefix)) return check;
    check.outcome = HubAuthOutcome::kInvalidDeployKeyFormat;
    check.error = base::New(std::string("invalid deploy key format (expected ") + kDeployKeyPrefix + " prefix)");
    return check;
  }
  check.outcome = HubAuthOutcome::kAuthRequired;
  check.error = base::New("hub authentication required");
  return check;
}

}  // namespace

HubAuthChecker& CheckHubAuthAt() {
  static HubAuthChecker checker = DefaultCheck;
  return checker;
}

std::string DeployKeyPrefix() { return kDeployKeyPrefix; }

}  // namespace orvik::mcpfront
