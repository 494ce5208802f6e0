// Work that several evaluators of one call share, done once per call: the
// interceptor puts a CallScratch into the request's metadata before the
// parallel evaluation and removes it afterwards; an evaluator asks it for a
// value by key and computes it only when no other evaluator of the call has.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "src/pipeline/request.h"

namespace orvik::engine {

inline constexpr const char* kMetaCallScratch = "engine.call_scratch";

class CallScratch {
 public:
  // Shared returns the value stored under key, computing it first when
  // absent; concurrent callers for one key wait for the one computation.
  template <class T>
  std::shared_ptr<const T> Shared(const std::string& key, const std::function<std::shared_ptr<const T>()>& compute) {
    std::shared_ptr<slot> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& p = slots_[key];
      if (!p) p = std::make_shared<slot>();
      s = p;
    }
    std::call_once(s->once, [&] { s->value = compute(); });
    const auto* v = std::any_cast<std::shared_ptr<const T>>(&s->value);
    return v ? *v : nullptr;
  }

 private:
  struct slot {
    std::once_flag once;
    std::any value;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<slot>> slots_;
};

// CallScratchOf: the call's scratch, or nullptr outside the interceptor.
inline std::shared_ptr<CallScratch> CallScratchOf(const pipeline::Request& req) {
  auto it = req.Metadata.find(kMetaCallScratch);
  if (it == req.Metadata.end()) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<CallScratch>>(&it->second);
  return p ? *p : nullptr;
}

}  // namespace orvik::engine
