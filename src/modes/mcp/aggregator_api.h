// What the MCP front end needs of the upstream aggregator: the connectors'
// aggregated lists and call routing. An interface, so the front end can be
// tested without connectors.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/protocol.h"
#include "src/core/upstream.h"

namespace orvik::config {
struct UpstreamServer;
}

namespace orvik::mcpfront {

// UpstreamClient is one connector's record as the aggregator holds it;
// the front end reads its configured name and current lists.
using UpstreamClient = core::UpstreamClient;
using UpstreamLists = core::UpstreamLists;
using UpstreamInfo = core::UpstreamInfo;
using UpstreamResult = core::UpstreamResult;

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
  // CallTool owns arguments: big arguments are handed on, not copied.
  virtual base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                     json::Value arguments) = 0;
  virtual base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) = 0;
  virtual base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                                       const std::map<std::string, std::string>& arguments) = 0;

  // What the management tools read and change. The defaults describe an
  // aggregator with no connectors, so views that only mirror need not
  // implement them.

  // UpstreamCount is the number of registered connectors, in any state.
  virtual size_t UpstreamCount() { return 0; }
  // ConnectorInfos summarises every registered connector (state, reason,
  // transport, auth method, tool count, enabled flag, process id).
  virtual std::vector<UpstreamInfo> ConnectorInfos() { return {}; }
  virtual bool HasHealthyUpstream(const std::string&) { return false; }
  // DisconnectUpstream takes a connector down and returns its record; the
  // not-connected error for an unknown name.
  virtual base::Result<std::shared_ptr<UpstreamClient>> DisconnectUpstream(const base::Context& ctx,
                                                                           const std::string& name);
  // ConnectUpstream connects one connector now (the aggregator's
  // AddUpstream); it stays registered in its state when connecting fails.
  virtual UpstreamResult ConnectUpstream(const base::Context& ctx, const std::string& name,
                                     const config::UpstreamServer& entry);
  // RetriggerOAuth starts (or points back to) the link sign-in of a live
  // connector: the link and the outcome.
  virtual std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name);
  // StartUpstreamAuthorization begins the link sign-in of a remote
  // connector that could not connect: the connector waits in
  // "auth_in_progress" holding the link, which is returned at once, and is
  // connected in the background once the user has signed in.
  virtual base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                               const config::UpstreamServer& entry);
  // ConfigMutex is the lock every in-process reader and writer of the live
  // configuration's connector map takes; never null.
  virtual std::shared_ptr<std::shared_mutex> ConfigMutex();

 private:
  std::mutex mu_;
  std::shared_ptr<std::shared_mutex> config_mu_;
};

}  // namespace orvik::mcpfront
