/*
 * Feeds each call into the metric instruments. BeforeRequest counts a request for its upstream.
 * AfterResponse records the call's completion with its duration and success, then adds a per-type
 * record for tool calls, resource reads and prompt gets. Without instruments, both methods return
 * Ok and record nothing.
 */
#include "src/pipeline/interceptors/metrics_interceptor.h"

namespace orvik::pipeline::interceptors {

std::shared_ptr<MetricsInterceptor> NewMetricsInterceptor(std::shared_ptr<observability::Metrics> metrics) {
  return std::make_shared<MetricsInterceptor>(std::move(metrics));
}

base::Status MetricsInterceptor::BeforeRequest(const base::Context& ctx, Request& req) {
  if (metrics_) metrics_->RecordRequest(ctx, req.Upstream);
  return base::Ok();
}

base::Status MetricsInterceptor::AfterResponse(const base::Context& ctx, Request& req, Response& resp) {
  if (!metrics_) return base::Ok();
  metrics_->RecordRequestComplete(ctx, req.Upstream, resp.Duration, resp.Success);
  // The error is passed only on failure, so a successful response passes nullopt even if its Error
  // is set.
  std::optional<base::Error> err = resp.Success ? std::nullopt : resp.Error;
  if (req.Type == kRequestTypeToolCall) {
    metrics_->RecordToolCall(ctx, req.Upstream, req.ToolName, resp.Duration, err);
  } else if (req.Type == kRequestTypeResourceRead) {
    // The URI comes from ObservabilityResourceURI rather than the raw ResourceURI field.
    metrics_->RecordResourceRead(ctx, req.Upstream, req.ObservabilityResourceURI(), resp.Duration, err);
  } else if (req.Type == kRequestTypePromptGet) {
    metrics_->RecordPromptGet(ctx, req.Upstream, req.PromptName, resp.Duration, err);
  }
  return base::Ok();
}

}  // namespace orvik::pipeline::interceptors
