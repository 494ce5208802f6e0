/*
 * Holds interceptors in one vector that is stable-sorted by Priority on first use after a change,
 * and publishes immutable shared snapshots of the request and response orders. Add and AddAll
 * clear both snapshots; Remove clears the response snapshot and refreshes the request one. The
 * Execute methods take a snapshot and run a phase over it, so a phase already running does not see
 * later changes.
 */
#include "src/pipeline/chain.h"

#include <algorithm>

namespace orvik::pipeline {

void InterceptorChain::Add(std::shared_ptr<Interceptor> i) {
  interceptors_.push_back(std::move(i));
  sorted_ = false;
  request_order_.reset();
  response_order_.reset();
}

void InterceptorChain::AddAll(const InterceptorList& list) {
  for (const auto& i : list) interceptors_.push_back(i);
  sorted_ = false;
  request_order_.reset();
  response_order_.reset();
}

bool InterceptorChain::Remove(const std::string& name) {
  for (auto it = interceptors_.begin(); it != interceptors_.end(); ++it) {
    if ((*it)->Name() == name) {
      interceptors_.erase(it);
      // Removing keeps the request order valid; only the snapshot changes.
      if (sorted_) request_order_ = std::make_shared<const InterceptorList>(interceptors_);
      response_order_.reset();
      return true;
    }
  }
  return false;
}

std::shared_ptr<Interceptor> InterceptorChain::Get(const std::string& name) const {
  for (const auto& i : interceptors_) {
    if (i->Name() == name) return i;
  }
  return nullptr;
}

void InterceptorChain::Sort() {
  // A fresh chain has sorted_ true yet no snapshot, so this case still builds one.
  if (sorted_ && request_order_) return;
  if (!sorted_) {
    // The stable sort keeps interceptors of equal Priority in the order they were added.
    std::stable_sort(interceptors_.begin(), interceptors_.end(),
                     [](const auto& a, const auto& b) { return a->Priority() < b->Priority(); });
    sorted_ = true;
  }
  request_order_ = std::make_shared<const InterceptorList>(interceptors_);
}

InterceptorList InterceptorChain::List() {
  Sort();
  return interceptors_;
}

std::shared_ptr<const InterceptorList> InterceptorChain::RequestOrder() {
  Sort();
  return request_order_;
}

std::shared_ptr<const InterceptorList> InterceptorChain::ResponseOrder() {
  if (response_order_ && sorted_) return response_order_;
  Sort();
  struct Entry {
    std::shared_ptr<Interceptor> i;
    int response_priority;
    int priority;
  };
  std::vector<Entry> entries;
  bool any = false;
  for (const auto& i : interceptors_) {
    int p = i->Priority();
    int rp = p;
    // This is a cross-cast: an interceptor offers a response priority by also deriving from
    // ResponsePriorityProvider; the others count with their Priority.
    if (const auto* rpp = dynamic_cast<const ResponsePriorityProvider*>(i.get())) {
      rp = rpp->ResponsePriority();
      any = true;
    }
    entries.push_back(Entry{i, rp, p});
  }
  InterceptorList out;
  out.reserve(entries.size());
  if (any) {
    // Example: A(priority 1), B(priority 2, response 10), C(priority 3) gives B, C, A; without B's
    // provider the plain reverse gives C, B, A. Full ties keep request order here rather than
    // reversing it.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.response_priority != b.response_priority) return a.response_priority > b.response_priority;
      return a.priority > b.priority;
    });
    for (auto& e : entries) out.push_back(std::move(e.i));
  } else {
    out.assign(interceptors_.rbegin(), interceptors_.rend());
  }
  response_order_ = std::make_shared<const InterceptorList>(std::move(out));
  return response_order_;
}

base::Status InterceptorChain::RunBeforeRequest(const InterceptorList& order, const base::Context& ctx, Request& req) {
  for (const auto& i : order) {
    // The first failure stops the phase and is wrapped with this interceptor's name and phase.
    if (auto st = i->BeforeRequest(ctx, req); !st) return NewInterceptorError(i->Name(), kPhaseBeforeRequest, st.error());
  }
  return base::Ok();
}

base::Status InterceptorChain::RunAfterResponse(const InterceptorList& order, const base::Context& ctx, Request& req,
                                                Response& resp) {
  for (const auto& i : order) {
    if (auto st = i->AfterResponse(ctx, req, resp); !st) {
      return NewInterceptorError(i->Name(), kPhaseAfterResponse, st.error());
    }
  }
  return base::Ok();
}

base::Status InterceptorChain::ExecuteBeforeRequest(const base::Context& ctx, Request& req) {
  // Holding the snapshot pointer keeps this order alive even if the chain changes while the phase
  // runs.
  auto order = RequestOrder();
  return RunBeforeRequest(*order, ctx, req);
}

base::Status InterceptorChain::ExecuteAfterResponse(const base::Context& ctx, Request& req, Response& resp) {
  auto order = ResponseOrder();
  return RunAfterResponse(*order, ctx, req, resp);
}

}  // namespace orvik::pipeline
