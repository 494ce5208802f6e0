/*
 * Keeps one process-wide set of registry endpoints behind a mutex; Endpoints returns a copy, and
 * each ScopedEndpoints swaps in its own set and puts the saved one back when destroyed.
 */
#include "src/registry/endpoints.h"

#include <mutex>

namespace orvik::registry {
namespace {

std::mutex mu;
RegistryEndpoints& Current() {
  static RegistryEndpoints current;
  return current;
}

}  // namespace

RegistryEndpoints Endpoints() {
  std::lock_guard lock(mu);
  return Current();
}

ScopedEndpoints::ScopedEndpoints(RegistryEndpoints endpoints) {
  std::lock_guard lock(mu);
  saved_ = Current();
  Current() = std::move(endpoints);
}

ScopedEndpoints::~ScopedEndpoints() {
  std::lock_guard lock(mu);
  Current() = saved_;
}

}  // namespace orvik::registry
