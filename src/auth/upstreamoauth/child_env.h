// The environment of a connector's child process, shared by the aggregator
// (core) and the stdio probe of this package.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::upstreamoauth {

// IsGatewaySecretVar tells whether an environment variable holds one of the
// gateway's own Hub credentials: ORVIK_DEPLOY_KEY, and any other ORVIK_
// variable whose name holds TOKEN or SECRET or ends in _KEY.
bool IsGatewaySecretVar(std::string_view name);

// ConnectorEnvironment is this process's environment without the gateway's
// secrets, followed by the configured variables (which override inherited
// ones of the same name).
std::vector<std::string> ConnectorEnvironment(const std::map<std::string, std::string>& configured);

}  // namespace orvik::upstreamoauth
