// Pipeline: every proxied call passes through it.
//
//   auto p = pipeline::New(provider, store);
//   p->AddInterceptors({trace, audit, logging, metrics});
//   auto req = pipeline::NewRequest("tool_call", "github", "tools/call");
//   auto out = p->Execute(ctx, req, [&](const base::Context& c) -> pipeline::CallResult {
//     auto resp = pipeline::NewResponse(*req);
//     resp->SetSuccess(CallUpstream(c));
//     return {resp, std::nullopt};
//   });
//   // out.response is always set; out.error is the call's outcome.
//
// Thread safety: Execute may run for many calls at once; interceptors run
// with no pipeline lock held. Adding and removing interceptors is safe at
// any time; a call in flight finishes with the chain it started with.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/observability/provider.h"
#include "src/pipeline/chain.h"
#include "src/pipeline/interceptor.h"
#include "src/pipeline/request.h"
#include "src/storage/storage.h"

namespace orvik::pipeline {

// CallResult is a response and an error together: the upstream callback's
// result and Execute's. A callback may return no response only together
// with an error; Execute always returns a response.
struct CallResult {
  std::shared_ptr<Response> response;
  std::optional<base::Error> error;
};

using UpstreamCall = std::function<CallResult(const base::Context&)>;

// kErrPipelineClosed is the error of every call on a closed pipeline.
extern const base::Error kErrPipelineClosed;  // "pipeline is closed"

class Pipeline {
 public:
  Pipeline(std::shared_ptr<observability::Provider> telemetry, std::shared_ptr<storage::Storage> storage)
      : telemetry_(std::move(telemetry)), storage_(std::move(storage)) {}

  void AddInterceptor(std::shared_ptr<Interceptor> i);
  void AddInterceptors(const InterceptorList& list);
  bool RemoveInterceptor(const std::string& name);
  std::shared_ptr<Interceptor> GetInterceptor(const std::string& name) const;
  InterceptorList ListInterceptors();

  // ProcessRequest runs the request phase (inside a "pipeline.request"
  // span when there is a telemetry provider); ProcessResponse the response
  // phase. Both fail with kErrPipelineClosed once the pipeline is closed.
  base::Status ProcessRequest(const base::Context& ctx, const std::shared_ptr<Request>& req);
  base::Status ProcessResponse(const base::Context& ctx, Request& req, Response& resp);

  // Execute runs the request phase, then call, then the response phase
  // (after a failed call too). A request-phase error ends the call at once:
  // the response is failed with that error and the call is not made. The
  // error returned is the call's when it failed, else the response phase's.
  CallResult Execute(const base::Context& ctx, const std::shared_ptr<Request>& req, const UpstreamCall& call);

  // OldestInFlight is the earliest Timestamp of the requests inside
  // Execute right now (nullopt when none). Their traces and the audit
  // events they record carry timestamps at or after it but are stored only
  // when the call ends, so a reader that pages records by timestamp must
  // not move past it.
  std::optional<base::Time> OldestInFlight() const;

  const std::shared_ptr<observability::Provider>& Telemetry() const { return telemetry_; }
  const std::shared_ptr<storage::Storage>& Storage() const { return storage_; }

  // Close marks the pipeline closed for good; it closes nothing else and
  // never fails.
  base::Status Close();

 private:
  struct Orders {
    std::shared_ptr<const InterceptorList> request;
    std::shared_ptr<const InterceptorList> response;
  };
  // Snapshot returns the orders, or nullopt when closed.
  std::optional<Orders> Snapshot();
  base::Status RunRequestPhase(const base::Context& ctx, Request& req, const InterceptorList& order);

  std::shared_ptr<observability::Provider> telemetry_;
  std::shared_ptr<storage::Storage> storage_;
  mutable std::shared_mutex mu_;
  InterceptorChain chain_;
  bool closed_ = false;

  mutable std::mutex in_flight_mu_;
  std::multiset<base::Time> in_flight_;
};

// New makes an open pipeline with an empty chain; either argument may be
// null.
std::shared_ptr<Pipeline> New(std::shared_ptr<observability::Provider> telemetry,
                              std::shared_ptr<storage::Storage> storage);

}  // namespace orvik::pipeline
