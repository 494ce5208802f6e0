// What `start` needs of the upstream aggregator beyond the front end's view
// of it: wiring, connecting, stopping and the connector summaries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "src/modes/cli/commands/banner.h"
#include "src/modes/mcp/aggregator_api.h"

namespace orvik::config {
struct Config;
struct UpstreamServer;
}
namespace orvik::observability {
class EventRecorder;
}
namespace orvik::pipeline {
class Pipeline;
}

namespace orvik::cli::commands {

// UpstreamReadyFunc is called when a connector became ready after a
// background sign-in, with the lists to mirror.
using UpstreamReadyFunc = std::function<void(mcpfront::UpstreamClient* client,
                                             const std::vector<mcp::Tool>& tools,
                                             const std::vector<mcp::Resource>& resources,
                                             const std::vector<mcp::Prompt>& prompts)>;

class GatewayAggregator : public mcpfront::AggregatorAPI {
 public:
  virtual void SetPipeline(std::shared_ptr<pipeline::Pipeline> p) = 0;
  virtual void SetAuthEventEmitter(std::shared_ptr<observability::EventRecorder> recorder) = 0;
  virtual void SetOnUpstreamReady(UpstreamReadyFunc fn) = 0;
  // Start connects every enabled connector in parallel and returns when
  // each is connected, failed or timed out, or when ctx ends.
  virtual void Start(const base::Context& ctx) = 0;
  // Stop disconnects every connector; child processes end.
  virtual void Stop() = 0;
  virtual std::vector<UpstreamInfo> UpstreamInfos() = 0;
  // AddUpstream connects one more connector while the gateway runs and
  // returns it for mirroring; a connector that could not connect is the
  // error.
  virtual base::Result<mcpfront::UpstreamClient*> AddUpstream(const base::Context&, const std::string&,
                                                              const config::UpstreamServer&) {
    return base::New("adding a connector while running is not supported");
  }
};

// AggregatorFactory makes the aggregator over the loaded configuration.
using AggregatorFactory = std::function<std::shared_ptr<GatewayAggregator>(std::shared_ptr<config::Config> cfg)>;

// NewAggregator is the factory `start` uses: the upstream aggregator of
// package core unless replaced (tests do).
AggregatorFactory& NewAggregator();

// NewCoreAggregator wraps core's aggregator.
std::shared_ptr<GatewayAggregator> NewCoreAggregator(std::shared_ptr<config::Config> cfg);

}  // namespace orvik::cli::commands
