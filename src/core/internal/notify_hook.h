// The bridge from a connection's notification handler to the aggregator.
#pragma once

#include <mutex>
#include <string>

#include "lib/json/value.h"
#include "src/core/aggregator.h"

namespace orvik::core::internal {

// NotifyHook lets a connection's handlers reach the aggregator for as long as
// it exists, without keeping it alive: the aggregator clears agg before it
// goes away, and a handler that is running holds mu until it is done.
struct NotifyHook {
  std::mutex mu;
  Aggregator* agg = nullptr;

  void ToolListChanged(const std::string& name, const json::Value& params) {
    std::lock_guard<std::mutex> l(mu);
    if (agg != nullptr) agg->onUpstreamToolListChanged(name, params);
  }
};

}  // namespace orvik::core::internal
