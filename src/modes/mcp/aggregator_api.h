// What the MCP front end needs of the upstream aggregator: the connectors'
// aggregated lists and call routing. An interface, so the front end can be
// tested without connectors.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/protocol.h"
#include "src/core/upstream.h"

namespace orvik::mcpfront {

// UpstreamClient is one connector's record as the aggregator holds it;
// the front end reads its configured name and current lists.
using UpstreamClient = core::UpstreamClient;
using UpstreamLists = core::UpstreamLists;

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
                                                     const json::Value& arguments) = 0;
  virtual base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) = 0;
  virtual base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                                       const std::map<std::string, std::string>& arguments) = 0;
};

}  // namespace orvik::mcpfront
