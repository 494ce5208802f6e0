// The MCP front end: fills the agent-facing server with the management
// tools and a mirror of every healthy connector's tools, resources and
// prompts. A mirrored tool is named connector "__" tool; resources and
// prompts keep their URIs and names. Each mirrored entry's handler passes
// the agent's call to the aggregator, which runs it through the pipeline.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/mcp/protocol.h"
#include "lib/mcp/server.h"
#include "src/modes/mcp/dependencies.h"

namespace orvik::mcpfront {

// kMaxToolNameLength bounds a mirrored tool's name, in bytes.
inline constexpr size_t kMaxToolNameLength = 64;

// kJSONSchemaDialect is the dialect identifier of the default input schema.
inline constexpr const char* kJSONSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// RegistrationCounts: tools registered, and resources handed to
// registration (refused ones included).
struct RegistrationCounts {
  int tools = 0;
  int resources = 0;
};

// ManagementToolRegistrar registers one management tool (or the
// connector-manager resource) on deps.Server.
using ManagementToolRegistrar = std::function<void(Dependencies deps)>;

// ManagementToolRegistrars lists, in order, the registrars RegisterTools
// runs; the management tools' package appends to it.
std::vector<ManagementToolRegistrar>& ManagementToolRegistrars();

// RegisterTools registers the management tools and the connector-manager
// resource, each with its own copy of deps.
void RegisterTools(const Dependencies& deps);

// RegisterUpstreamCapabilities mirrors what the aggregator lists now for
// its healthy connectors: tools, then resources, then prompts.
RegistrationCounts RegisterUpstreamCapabilities(const Dependencies& deps);

// RegisterSingleUpstream mirrors one connector's current lists, read
// through UpstreamCapabilities (takes the aggregator's shared lock: never
// call it from inside the aggregator's ready callback).
RegistrationCounts RegisterSingleUpstream(const UpstreamClient* client, const Dependencies& deps);

// RegisterSingleUpstreamCapabilities mirrors the given lists of a
// connector without calling the aggregator.
RegistrationCounts RegisterSingleUpstreamCapabilities(const UpstreamClient* client,
                                                      const std::vector<mcp::Tool>& tools,
                                                      const std::vector<mcp::Resource>& resources,
                                                      const std::vector<mcp::Prompt>& prompts,
                                                      const Dependencies& deps);

// UnregisterSingleUpstream removes one connector's mirror; each kind with
// entries is removed in one change.
void UnregisterSingleUpstream(const UpstreamClient* client, const Dependencies& deps);

// InjectClientInfo puts the agent's clientInfo from the session's
// initialize parameters under "pipeline.client_info".
base::Context InjectClientInfo(const base::Context& ctx, const mcp::ServerSession* session);

// Building blocks, exposed for tests.
bool RegisterMirroredTool(const std::string& name, const mcp::Tool& tool, const Dependencies& deps);
void RegisterMirroredResource(const mcp::Resource& resource, const Dependencies& deps);
void RegisterMirroredPrompt(const mcp::Prompt& prompt, const Dependencies& deps);

}  // namespace orvik::mcpfront
