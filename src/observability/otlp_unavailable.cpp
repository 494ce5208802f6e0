// Stand-ins for builds without gRPC.
#include "src/observability/provider.h"

namespace orvik::observability {

// Always fails with this message whatever the arguments, so Provider::New fails whenever OTLP is
// enabled.
base::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string&, bool) {
  return base::New("OTLP export is not available in this build");
}

// Same for metrics; Provider::New never reaches it, having failed on traces first.
base::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string&, bool) {
  return base::New("OTLP export is not available in this build");
}

}  // namespace orvik::observability
