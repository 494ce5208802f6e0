// TraceInterceptor opens one span per call, gives the request its trace and
// span ids, and after the call stores the call as a trace record.
#pragma once

#include <memory>

#include "src/observability/provider.h"
#include "src/pipeline/interceptor.h"
#include "src/storage/storage.h"

namespace orvik::pipeline::interceptors {

// kSpanKey is the request Metadata key of the call's span.
inline constexpr const char* kSpanKey = "trace.span";

// TraceInterceptor ("trace", priority 0) never fails a call: without a
// provider no span is made, without a store nothing is stored, and a store
// failure is dropped.
class TraceInterceptor : public Interceptor {
 public:
  TraceInterceptor(std::shared_ptr<observability::Provider> telemetry, std::shared_ptr<storage::Storage> storage)
      : telemetry_(std::move(telemetry)), storage_(std::move(storage)) {}

  base::Status BeforeRequest(const base::Context& ctx, Request& req) override;
  base::Status AfterResponse(const base::Context& ctx, Request& req, Response& resp) override;
  std::string Name() const override { return "trace"; }
  int Priority() const override { return 0; }

 private:
  std::shared_ptr<observability::Provider> telemetry_;
  std::shared_ptr<storage::Storage> storage_;
};

std::shared_ptr<TraceInterceptor> NewTraceInterceptor(std::shared_ptr<observability::Provider> telemetry,
                                                      std::shared_ptr<storage::Storage> storage);

// SpanName is "tool/", "prompt/", "resource/" (the URI as the agent sent
// it) or "mcp/" and the method.
std::string SpanName(const Request& req);

}  // namespace orvik::pipeline::interceptors
