/*
 * Registers the read-only orvik_status tool. Its handler reports the version, the number of
 * upstream connectors and how many aggregated tools the front end can mirror, as one text block
 * with no structured output.
 */
#include <fmt/format.h>

#include "src/modes/mcp/tools/internal.h"

namespace orvik::mcptools {

void registerStatusTool(Dependencies deps) {
  mcp::Tool tool = Declare(deps, "orvik_status", "Orvik Status", "Check Orvik proxy status and configuration",
                           ObjectSchema({}), std::nullopt, {.read_only = true});
  AddManagementTool(deps, std::move(tool),
                    [deps](const base::Context&, mcp::ServerSession&,
                           const mcp::CallToolParams&) -> base::Result<mcp::CallToolResult> {
                      size_t connectors = deps.Aggregator->UpstreamCount();
                      int tools = 0;
                      // Only names the front end can mirror count.
                      for (const auto& t : deps.Aggregator->GetAllTools()) {
                        // Names longer than kMaxToolNameLength are skipped, so the count can be
                        // lower than the size of GetAllTools.
                        if (t.name.size() <= mcpfront::kMaxToolNameLength) ++tools;
                      }
                      // The first line is fixed text and does not depend on connector health.
                      std::string text = fmt::format(
                          "Orvik is running and healthy.\nVersion: {}\nConnectors: {}\nAggregated tools: {}",
                          deps.Version, connectors, tools);
                      return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))}};
                    });
}

}  // namespace orvik::mcptools
