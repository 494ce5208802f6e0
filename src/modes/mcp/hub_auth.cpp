/*
 * Loads a config file, checks its hub authentication and sorts any failure into an outcome.
 * CheckHubAuthAt returns a replaceable checker that starts as DefaultCheck. DeployKeyPrefix
 * exposes the config's deploy-key prefix.
 */
#include "src/modes/mcp/hub_auth.h"

#include "src/config/config.h"

namespace orvik::mcpfront {
namespace {

HubAuthCheck DefaultCheck(const std::string& path, bool create) {
  HubAuthCheck check;
  // With create set, LoadOrCreate is used and only its config is kept. A load failure sets
  // load_failed and leaves the outcome at its default.
  base::Result<config::Config> cfg = create ? [&]() -> base::Result<config::Config> {
    auto loaded = config::LoadOrCreate(path);
    if (!loaded) return loaded.error();
    return std::move(loaded->config);
  }()
                                            : config::Load(path);
  if (!cfg) {
    check.load_failed = true;
    check.error = cfg.error();
    return check;
  }
  base::Status st = config::CheckHubAuth(*cfg);
  // A passing check returns with no error and the default outcome.
  if (st) return check;
  check.error = st.error();
  if (base::Is(st.error(), config::ErrInvalidDeployKey)) {
    check.outcome = HubAuthOutcome::kInvalidDeployKeyFormat;
  } else if (base::Is(st.error(), config::ErrHubSessionExpired)) {
    check.outcome = HubAuthOutcome::kSessionExpired;
  } else {
    check.outcome = HubAuthOutcome::kAuthRequired;
  }
  return check;
}

}  // namespace

HubAuthChecker& CheckHubAuthAt() {
  // Returning the static by reference lets callers replace the checker for later calls.
  static HubAuthChecker checker = DefaultCheck;
  return checker;
}

std::string DeployKeyPrefix() { return std::string(config::kDeployKeyPrefix); }

}  // namespace orvik::mcpfront
