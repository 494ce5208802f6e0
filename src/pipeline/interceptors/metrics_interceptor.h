// MetricsInterceptor feeds every call into the metric instruments.
#pragma once

#include <memory>

#include "src/observability/metrics.h"
#include "src/pipeline/interceptor.h"

namespace orvik::pipeline::interceptors {

// MetricsInterceptor ("metrics", priority 100) never fails; without
// instruments it records nothing.
class MetricsInterceptor : public Interceptor {
 public:
  explicit MetricsInterceptor(std::shared_ptr<observability::Metrics> metrics) : metrics_(std::move(metrics)) {}

  base::Status BeforeRequest(const base::Context& ctx, Request& req) override;
  base::Status AfterResponse(const base::Context& ctx, Request& req, Response& resp) override;
  std::string Name() const override { return "metrics"; }
  int Priority() const override { return 100; }

 private:
  std::shared_ptr<observability::Metrics> metrics_;
};

std::shared_ptr<MetricsInterceptor> NewMetricsInterceptor(std::shared_ptr<observability::Metrics> metrics);

}  // namespace orvik::pipeline::interceptors
