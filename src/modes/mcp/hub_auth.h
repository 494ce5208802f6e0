// The Hub credential check that gates commands and management tools, as a
// replaceable hook over the configuration layer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace orvik::mcpfront {

// HubAuthOutcome tells apart the failures of CheckHubAuth.
enum class HubAuthOutcome { kOk, kInvalidDeployKeyFormat, kSessionExpired, kAuthRequired };

struct HubAuthCheck {
  HubAuthOutcome outcome = HubAuthOutcome::kOk;
  // error is the load failure when load_failed, else CheckHubAuth's error.
  std::optional<base::Error> error;
  bool load_failed = false;
};

// HubAuthChecker loads the configuration at path (empty: the default search
// of the selected profile) and runs CheckHubAuth on it. With create, a
// missing file means the defaults (LoadOrCreate); without, it is a load
// failure (Load).
using HubAuthChecker = std::function<HubAuthCheck(const std::string& path, bool create)>;

// CheckHubAuthAt is the process's checker; replace it to change the source
// of credentials (tests do).
HubAuthChecker& CheckHubAuthAt();

// DeployKeyPrefix is the fixed three-character prefix of deploy keys.
std::string DeployKeyPrefix();

}  // namespace orvik::mcpfront
