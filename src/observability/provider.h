// Provider: the telemetry of one gateway process. It sets up tracing (ratio
// sampling, optional OTLP/gRPC export, optional storage of spans as trace
// records), metrics (optional OTLP/gRPC export every 15 seconds), the
// gateway's metric instruments and an audit-event recorder.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/observability/events.h"
#include "src/observability/metric.h"
#include "src/observability/metrics.h"
#include "src/observability/trace.h"
#include "src/storage/storage.h"

namespace orvik::observability {

struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  bool OTLPEnabled = false;
  std::string OTLPEndpoint;
  bool OTLPInsecure = false;
  bool StorageEnabled = false;
  std::shared_ptr<storage::Storage> Storage;
  double SampleRate = 0;
};

class Provider {
 public:
  // New builds the providers and installs them (and the W3C trace-context
  // and baggage propagator) process-wide. It fails only when an OTLP
  // exporter cannot be created: "init tracer: create OTLP trace exporter:
  // ..." or "init meter: create OTLP metric exporter: ...".
  static base::Result<std::shared_ptr<Provider>> New(const base::Context& ctx, Config cfg);

  const std::shared_ptr<Tracer>& GetTracer() const { return tracer_; }
  const std::shared_ptr<Metrics>& GetMetrics() const { return metrics_; }
  const std::shared_ptr<MeterProvider>& GetMeterProvider() const { return meter_provider_; }
  const std::shared_ptr<TracerProvider>& GetTracerProvider() const { return tracer_provider_; }
  const std::shared_ptr<EventRecorder>& Events() const { return events_; }
  const std::shared_ptr<storage::Storage>& Storage() const { return storage_; }
  const Config& config() const { return cfg_; }

  // StartSpan starts a span with the provider's tracer; the returned
  // context carries it.
  std::pair<base::Context, std::shared_ptr<Span>> StartSpan(const base::Context& ctx, std::string name,
                                                            const StartOptions& opts = {}) const {
    return tracer_->Start(ctx, std::move(name), opts);
  }

  // Shutdown stops both providers once ("shutdown tracer: ...", "shutdown
  // meter: ..."; the tracer's error wins). ForceFlush does nothing after
  // Shutdown.
  base::Status Shutdown(const base::Context& ctx);
  base::Status ForceFlush(const base::Context& ctx);

 private:
  Provider() = default;
  Config cfg_;
  std::shared_ptr<TracerProvider> tracer_provider_;
  std::shared_ptr<MeterProvider> meter_provider_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<EventRecorder> events_;
  std::shared_mutex mu_;
  bool closed_ = false;
};

// The OTLP/gRPC exporters. endpoint is "host:port", with or without an
// "http://" or "https://" in front; insecure means no TLS.
base::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string& endpoint, bool insecure);
base::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint, bool insecure);

// Test seams: New creates OTLP exporters through these hooks.
extern std::function<base::Result<std::shared_ptr<SpanExporter>>(const std::string&, bool)> newTraceExporter;
extern std::function<base::Result<std::shared_ptr<MetricExporter>>(const std::string&, bool)> newMetricExporter;

}  // namespace orvik::observability
