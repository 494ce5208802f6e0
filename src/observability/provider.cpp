/*
 * Builds a Provider from Config. It creates one resource from the environment merged with the
 * service name and version, then a tracer provider with an optional ratio sampler and batch span
 * processors for OTLP and storage. It also creates a meter provider with a periodic OTLP reader
 * every 15 seconds. The tracer provider, meter provider and propagator are installed process-wide
 * through the Set functions. Shutdown and ForceFlush call the tracer provider first and the meter
 * provider second, and closed_ under mu_ makes Shutdown act only once.
 */
#include "src/observability/provider.h"

#include <cmath>

#include "src/observability/propagation.h"
#include "src/observability/storage_exporter.h"

namespace orvik::observability {

// New creates exporters only through these hooks, so a test can replace them.
std::function<base::Result<std::shared_ptr<SpanExporter>>(const std::string&, bool)> newTraceExporter =
    NewOTLPTraceExporter;
std::function<base::Result<std::shared_ptr<MetricExporter>>(const std::string&, bool)> newMetricExporter =
    NewOTLPMetricExporter;

namespace {

// The environment resource is the base and Config the update, so the Config name and version
// override OTEL_SERVICE_NAME and env members. Problems go to HandleError and never make New fail.
std::shared_ptr<const Resource> BuildResource(const Config& cfg) {
  Resource own;
  own.Set("service.name", cfg.ServiceName);
  own.Set("service.version", cfg.ServiceVersion);
  own.schema_url = kSchemaURL;
  base::Status env_problem = base::Ok();
  Resource env = ResourceFromEnv(&env_problem);
  if (!env_problem) HandleError(env_problem.error());
  base::Status merge_problem = base::Ok();
  Resource merged = MergeResources(env, own, &merge_problem);
  if (!merge_problem) HandleError(merge_problem.error());
  return std::make_shared<const Resource>(std::move(merged));
}

}  // namespace

base::Result<std::shared_ptr<Provider>> Provider::New(const base::Context&, Config cfg) {
  std::shared_ptr<Provider> p(new Provider());
  p->cfg_ = cfg;
  p->storage_ = cfg.Storage;
  auto resource = BuildResource(cfg);
  // OTLP needs both the flag and a non-empty endpoint.
  bool otlp = cfg.OTLPEnabled && !cfg.OTLPEndpoint.empty();

  // Tracing.
  TracerProviderOptions topts;
  topts.resource = resource;
  // Only rates below 1 install a sampler: 0.25 keeps about a quarter of root traces, and the
  // default 0 gives a ratio of 0, while 1 or more leaves the provider's default sampler.
  if (cfg.SampleRate < 1) {
    topts.sampler = ParentBased(TraceIDRatioBased(cfg.SampleRate));
  }
  if (otlp) {
    auto exp = newTraceExporter(cfg.OTLPEndpoint, cfg.OTLPInsecure);
    // Returning here happens before any provider is installed process-wide.
    if (!exp) return base::Wrap(base::Wrap(exp.error(), "create OTLP trace exporter"), "init tracer");
    topts.processors.push_back(NewBatchSpanProcessor(*exp));
  }
  // Storage export needs the flag and a non-null storage.
  if (cfg.StorageEnabled && cfg.Storage) {
    topts.processors.push_back(NewBatchSpanProcessor(NewStorageSpanExporter(cfg.Storage)));
  }
  p->tracer_provider_ = std::make_shared<TracerProvider>(std::move(topts));
  SetTracerProvider(p->tracer_provider_);
  SetTextMapPropagator(CompositePropagator({TraceContextPropagator(), BaggagePropagator()}));
  p->tracer_ = p->tracer_provider_->GetTracer(cfg.ServiceName);

  // Metrics.
  MeterProviderOptions mopts;
  mopts.resource = resource;
  if (otlp) {
    auto exp = newMetricExporter(cfg.OTLPEndpoint, cfg.OTLPInsecure);
    if (!exp) return base::Wrap(base::Wrap(exp.error(), "create OTLP metric exporter"), "init meter");
    mopts.readers.push_back(NewPeriodicReader(*exp, std::chrono::seconds(15)));
  }
  p->meter_provider_ = std::make_shared<MeterProvider>(std::move(mopts));
  SetMeterProvider(p->meter_provider_);
  p->metrics_ = Metrics::NewMetrics(p->meter_provider_->GetMeter(cfg.ServiceName));
  // The recorder gets cfg.Storage even when StorageEnabled is false.
  p->events_ = std::make_shared<EventRecorder>(cfg.Storage);
  return p;
}

base::Status Provider::Shutdown(const base::Context& ctx) {
  {
    // closed_ is flipped under the exclusive lock, but the providers are shut down outside it, so
    // a second call returns Ok at once.
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
  }
  auto t = tracer_provider_->Shutdown(ctx);
  // The meter is shut down even if the tracer failed; the tracer error is returned first.
  auto m = meter_provider_->Shutdown(ctx);
  if (!t) return base::Wrap(t.error(), "shutdown tracer");
  if (!m) return base::Wrap(m.error(), "shutdown meter");
  return base::Ok();
}

base::Status Provider::ForceFlush(const base::Context& ctx) {
  {
    // A shared lock is enough because closed_ is only read here.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (closed_) return base::Ok();
  }
  auto t = tracer_provider_->ForceFlush(ctx);
  auto m = meter_provider_->ForceFlush(ctx);
  if (!t) return base::Wrap(t.error(), "flush tracer");
  if (!m) return base::Wrap(m.error(), "flush meter");
  return base::Ok();
}

}  // namespace orvik::observability
