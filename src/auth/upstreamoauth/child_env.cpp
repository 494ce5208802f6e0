/*
 * Builds the environment for a connector's child process: the inherited variables without the
 * gateway's own credentials, followed by the configured ones.
 */
#include "src/auth/upstreamoauth/child_env.h"

#include "lib/base/process.h"
#include "lib/base/strings.h"

namespace orvik::upstreamoauth {

// ORVIK_API_TOKEN, ORVIK_CLIENT_SECRET and ORVIK_SIGNING_KEY count as secrets. ORVIK_KEYRING (no
// _KEY suffix) and GITHUB_TOKEN (no ORVIK_ prefix) do not. Matching is case-sensitive.
bool IsGatewaySecretVar(std::string_view name) {
  if (name == "ORVIK_DEPLOY_KEY") return true;
  if (!base::HasPrefix(name, "ORVIK_")) return false;
  return base::Contains(name, "TOKEN") || base::Contains(name, "SECRET") || base::HasSuffix(name, "_KEY");
}

std::vector<std::string> ConnectorEnvironment(const std::map<std::string, std::string>& configured) {
  std::vector<std::string> out;
  for (auto& item : base::Environ()) {
    // The name is everything before the first '='; an entry without '=' is taken whole as the
    // name.
    std::string_view name = std::string_view(item).substr(0, item.find('='));
    if (!IsGatewaySecretVar(name)) out.push_back(std::move(item));
  }
  // An inherited variable of the same name is not removed; the configured entry simply comes after
  // it.
  for (const auto& [k, v] : configured) out.push_back(k + "=" + v);
  return out;
}

}  // namespace orvik::upstreamoauth
