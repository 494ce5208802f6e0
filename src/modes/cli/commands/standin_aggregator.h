// A small aggregator that `start` uses until the upstream aggregator
// package provides the real one: it connects every enabled connector
// (stdio child process or streamable HTTP) in parallel, lists its tools,
// resources and prompts, and routes calls through the pipeline. It has no
// OAuth sign-in, no reconnect-and-retry and no list-changed refresh.
#pragma once

#include <chrono>
#include <memory>

#include "src/modes/cli/commands/gateway_aggregator.h"

namespace orvik::cli::commands {

// kStandInConnectTimeout bounds connecting and listing one connector.
inline constexpr std::chrono::seconds kStandInConnectTimeout{30};

std::shared_ptr<GatewayAggregator> NewStandInAggregator(const config::Config& cfg, std::string version);

}  // namespace orvik::cli::commands
