// What the MCP front end and the start command need of the upstream
// aggregator: the connectors' aggregated lists and call routing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/protocol.h"

namespace orvik::mcpfront {

// UpstreamClient is one connector as the aggregator holds it: its
// configured name and its current lists (tool names not prefixed).
struct UpstreamClient {
  std::string Name;
  std::vector<mcp::Tool> Tools;
  std::vector<mcp::Resource> Resources;
  std::vector<mcp::Prompt> Prompts;
};

struct UpstreamLists {
  std::vector<mcp::Tool> Tools;
  std::vector<mcp::Resource> Resources;
  std::vector<mcp::Prompt> Prompts;
};

// AggregatorAPI is the aggregator seen from the front end. Every method may
// be called from any thread.
class AggregatorAPI {
 public:
  virtual ~AggregatorAPI() = default;
  // GetAllTools lists the tools of every healthy connector, each named
  // connector "__" tool.
  virtual std::vector<mcp::Tool> GetAllTools() = 0;
  virtual std::vector<mcp::Resource> GetAllResources() = 0;
  virtual std::vector<mcp::Prompt> GetAllPrompts() = 0;
  // UpstreamCapabilities copies one connector's lists under the
  // aggregator's shared lock; empty lists for an absent connector.
  virtual UpstreamLists UpstreamCapabilities(const UpstreamClient* client) = 0;
  virtual base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                     const json::Object& arguments) = 0;
  virtual base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) = 0;
  virtual base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                                       const std::map<std::string, std::string>& arguments) = 0;
};

}  // namespace orvik::mcpfront
