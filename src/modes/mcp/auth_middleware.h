// The management-tool sign-in gate: in a build that requires Hub sign-in,
// seven management tools answer only while the device is signed in. The
// gate reads the configuration anew on every gated call, so a sign-in in a
// terminal counts from the next call on.
#pragma once

#include <set>
#include <string>

#include "lib/mcp/server.h"
#include "src/modes/mcp/hub_auth.h"

namespace orvik::mcpfront {

// kGatedManagementTools are the tools the gate refuses without sign-in.
extern const std::set<std::string> kGatedManagementTools;

// RegisterLocalAuthMiddleware adds the gate to server when sign-in is
// required; it holds config_path and nothing else.
void RegisterLocalAuthMiddleware(mcp::Server& server, bool signin_required, std::string config_path);

// localAuthErrorMessage is the refusal text for a failed check.
std::string localAuthErrorMessage(HubAuthOutcome failure);

// errResult is a tool result with one text content and isError set.
mcp::CallToolResult errResult(std::string text);

}  // namespace orvik::mcpfront
