#include "src/pipeline/pipeline.h"

#include <mutex>

#include "src/storage/helpers.h"

namespace orvik::pipeline {

const base::Error kErrPipelineClosed = base::Sentinel("pipeline is closed");

std::shared_ptr<Pipeline> New(std::shared_ptr<observability::Provider> telemetry,
                              std::shared_ptr<storage::Storage> storage) {
  return std::make_shared<Pipeline>(std::move(telemetry), std::move(storage));
}

void Pipeline::AddInterceptor(std::shared_ptr<Interceptor> i) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  chain_.Add(std::move(i));
}

void Pipeline::AddInterceptors(const InterceptorList& list) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  chain_.AddAll(list);
}

bool Pipeline::RemoveInterceptor(const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  return chain_.Remove(name);
}

std::shared_ptr<Interceptor> Pipeline::GetInterceptor(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return chain_.Get(name);
}

InterceptorList Pipeline::ListInterceptors() {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (auto order = chain_.CachedRequestOrder()) return *order;
  }
  // Sorting changes the chain, so it happens only under the exclusive lock.
  std::unique_lock<std::shared_mutex> lock(mu_);
  return *chain_.RequestOrder();
}

std::optional<Pipeline::Orders> Pipeline::Snapshot() {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (closed_) return std::nullopt;
    if (chain_.Ready()) return Orders{chain_.CachedRequestOrder(), chain_.CachedResponseOrder()};
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (closed_) return std::nullopt;
  return Orders{chain_.RequestOrder(), chain_.ResponseOrder()};
}

base::Status Pipeline::RunRequestPhase(const base::Context& ctx, Request& req, const InterceptorList& order) {
  if (!telemetry_) return InterceptorChain::RunBeforeRequest(order, ctx, req);
  auto [span_ctx, span] = telemetry_->StartSpan(ctx, "pipeline.request");
  auto st = InterceptorChain::RunBeforeRequest(order, span_ctx, req);
  span->End();
  return st;
}

base::Status Pipeline::ProcessRequest(const base::Context& ctx, const std::shared_ptr<Request>& req) {
  auto orders = Snapshot();
  if (!orders) return kErrPipelineClosed;
  return RunRequestPhase(ContextWithRequest(ctx, req), *req, *orders->request);
}

base::Status Pipeline::ProcessResponse(const base::Context& ctx, Request& req, Response& resp) {
  auto orders = Snapshot();
  if (!orders) return kErrPipelineClosed;
  return InterceptorChain::RunAfterResponse(*orders->response, ctx, req, resp);
}

std::optional<base::Time> Pipeline::OldestInFlight() const {
  std::lock_guard lock(in_flight_mu_);
  if (in_flight_.empty()) return std::nullopt;
  return *in_flight_.begin();
}

CallResult Pipeline::Execute(const base::Context& ctx, const std::shared_ptr<Request>& req, const UpstreamCall& call) {
  // The call's reads of the stored guardrail records check their change
  // counter once.
  base::Context call_ctx = storage::WithRecordsCheck(ContextWithRequest(ctx, req));

  // The call counts as in flight until its response phase (and so its
  // trace and audit writes) is over.
  std::multiset<base::Time>::iterator mark;
  {
    std::lock_guard lock(in_flight_mu_);
    mark = in_flight_.insert(base::IsZero(req->Timestamp) ? base::Now() : req->Timestamp);
  }
  struct Unmark {
    Pipeline* p;
    std::multiset<base::Time>::iterator it;
    ~Unmark() {
      std::lock_guard lock(p->in_flight_mu_);
      p->in_flight_.erase(it);
    }
  } unmark{this, mark};

  // The request phase; the request is already in call_ctx, so it is not
  // placed a second time.
  auto orders = Snapshot();
  base::Status before = orders ? RunRequestPhase(call_ctx, *req, *orders->request) : base::Status(kErrPipelineClosed);
  if (!before) {
    auto resp = NewResponse(*req);
    resp->SetError(before.error());
    return {resp, before.error()};
  }

  CallResult result = call(call_ctx);
  if (result.error) {
    if (!result.response) result.response = NewResponse(*req);
    result.response->SetError(*result.error);
  } else if (!result.response) {
    // A callback that reports success must return a response; treat a
    // missing one as a failed call rather than crash the gateway.
    result.response = NewResponse(*req);
    result.error = base::New("upstream call returned no response");
    result.response->SetError(*result.error);
  }

  // The response phase runs over the orders the call started with, so an
  // interceptor added meanwhile never sees a response without its request.
  bool closed;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    closed = closed_;
  }
  base::Status after = closed ? base::Status(kErrPipelineClosed)
                              : InterceptorChain::RunAfterResponse(*orders->response, call_ctx, *req, *result.response);
  if (!result.error && !after) result.error = after.error();
  return result;
}

base::Status Pipeline::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  closed_ = true;
  return base::Ok();
}

}  // namespace orvik::pipeline
