// The gateway's own management tools ("orvik_" prefix), offered to the agent
// beside the mirrored connector tools: status, migrating the agents' own
// servers, registry search, adding a connector, the connector list, and the
// lifecycle of one connector (reconnect, disable, enable, remove).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/protocol.h"
#include "src/modes/mcp/dependencies.h"

namespace orvik::mcptools {

using Dependencies = mcpfront::Dependencies;

// InstallManagementTools appends the tools' registrars, in the order the
// agent sees them, to the front end's list; calling it again does nothing.
void InstallManagementTools();

// errResult: one text content, flagged as an error.
mcp::CallToolResult errResult(std::string text);

// isHostedRequest: served by a hosted gateway for a tenant's workspace.
bool isHostedRequest(const base::Context& ctx, const Dependencies& deps);

// lifecyclePrincipal names the agent that asked for a change:
// name "/" version, name, or "mcp-client".
std::string lifecyclePrincipal(const base::Context& ctx);

// The lifecycle audit events; nothing is written without a recorder and a
// failed write is only logged.
void recordLifecycleConfigChange(const base::Context& ctx, const std::string& action, const std::string& name,
                                 const std::string& reason, const std::map<std::string, json::Value>& details,
                                 const Dependencies& deps);
void recordLifecycleDisconnect(const base::Context& ctx, const std::string& name, const std::string& reason,
                               const Dependencies& deps);

// lifecycleAuditContext keeps ctx's values but not its cancellation, with
// a 10-second deadline, so an abandoned call still records its change.
std::pair<base::Context, std::function<void()>> lifecycleAuditContext(const base::Context& ctx);

// disconnectLive takes a live connector down: its record, or null when it
// was not connected (no failure); any other error passes through.
base::Result<std::shared_ptr<mcpfront::UpstreamClient>> disconnectLive(const base::Context& ctx,
                                                                       const std::string& name,
                                                                       mcpfront::AggregatorAPI& agg);

// Text bounds for what the model is shown of connector-supplied strings.
std::string SanitizeForModel(std::string_view text, size_t max_bytes);

void registerStatusTool(Dependencies deps);
void registerMigrateTool(Dependencies deps);
void registerSearchTool(Dependencies deps);
void registerAddTool(Dependencies deps);
void registerReconnectTool(Dependencies deps);
void registerServersTool(Dependencies deps);
void registerRemoveTool(Dependencies deps);
void registerDisableTool(Dependencies deps);
void registerEnableTool(Dependencies deps);
void registerServersAppResource(Dependencies deps);

}  // namespace orvik::mcptools
