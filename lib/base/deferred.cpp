#include "lib/base/deferred.h"

#include <utility>

namespace orvik::base {

namespace {
thread_local DeferredWork* innermost = nullptr;
}  // namespace

DeferredWork::DeferredWork() : outer_(innermost) { innermost = this; }

DeferredWork::~DeferredWork() {
  Run();
  innermost = outer_;
}

void DeferredWork::Run() {
  // By index: work run here may defer more, which grows the list.
  for (size_t i = 0; i < work_.size(); ++i) {
    std::function<void()> fn = std::move(work_[i]);
    fn();
  }
  work_.clear();
}

void Defer(std::function<void()> fn) {
  if (innermost) {
    innermost->work_.push_back(std::move(fn));
  } else {
    fn();
  }
}

}  // namespace orvik::base
