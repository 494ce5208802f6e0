// InterceptorChain: the ordered interceptors of a pipeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/pipeline/interceptor.h"

namespace orvik::pipeline {

using InterceptorList = std::vector<std::shared_ptr<Interceptor>>;

// InterceptorChain keeps the interceptors in request order, sorted lazily,
// and caches the response order until the next change. The orders are
// immutable snapshots, so a caller may run a phase over one while the chain
// changes. The chain has no lock of its own: the Pipeline guards it.
class InterceptorChain {
 public:
  InterceptorChain() = default;

  // Add and AddAll append and mark the chain unsorted; names are not
  // checked for duplicates.
  void Add(std::shared_ptr<Interceptor> i);
  void AddAll(const InterceptorList& list);
  // Remove drops the first interceptor (in the current list order) with
  // that name; false when there is none.
  bool Remove(const std::string& name);
  // Get finds the first interceptor with that name in the current order.
  std::shared_ptr<Interceptor> Get(const std::string& name) const;
  // List gives the interceptors in request order.
  InterceptorList List();
  size_t Len() const { return interceptors_.size(); }

  // The phases; see interceptor.h for what an interceptor's result means.
  base::Status ExecuteBeforeRequest(const base::Context& ctx, Request& req);
  base::Status ExecuteAfterResponse(const base::Context& ctx, Request& req, Response& resp);

  // RequestOrder and ResponseOrder give the cached orders, computing them
  // when needed. Ready reports whether both are cached.
  std::shared_ptr<const InterceptorList> RequestOrder();
  std::shared_ptr<const InterceptorList> ResponseOrder();
  bool Ready() const { return sorted_ && request_order_ && response_order_; }
  // Cached orders as they are (null when not computed); for readers that
  // hold a shared lock.
  std::shared_ptr<const InterceptorList> CachedRequestOrder() const { return sorted_ ? request_order_ : nullptr; }
  std::shared_ptr<const InterceptorList> CachedResponseOrder() const { return response_order_; }

  // RunBeforeRequest and RunAfterResponse run a phase over a given order.
  static base::Status RunBeforeRequest(const InterceptorList& order, const base::Context& ctx, Request& req);
  static base::Status RunAfterResponse(const InterceptorList& order, const base::Context& ctx, Request& req,
                                       Response& resp);

 private:
  void Sort();
  InterceptorList interceptors_;
  bool sorted_ = true;
  std::shared_ptr<const InterceptorList> request_order_;
  std::shared_ptr<const InterceptorList> response_order_;
};

}  // namespace orvik::pipeline
