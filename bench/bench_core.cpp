// Latency a routed tools/call adds over calling the connector directly.
//
//   build/bench/bench_core
//
// Each benchmark owns one stdio child (the fake MCP server) and makes one
// echo call at a time. Direct: our MCP client straight to the child.
// Aggregator: CallTool of the aggregator without a pipeline; EmptyPipeline:
// with a pipeline of no interceptors (the request the aggregator builds).
// Pipeline:
// CallTool through the pipeline that `start` builds without a store (trace,
// audit, logging with JSON lines formatted into a discarding sink, metrics).
// Besides the mean, each reports the median and 99th percentile of the
// single-call latencies (p50_us, p99_us).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/latencies.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/client.h"
#include "lib/mcp/stdio.h"
#include "src/core/aggregator.h"
#include "src/observability/events.h"
#include "src/observability/provider.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/interceptors/logging_interceptor.h"
#include "src/pipeline/interceptors/metrics_interceptor.h"
#include "src/pipeline/interceptors/trace_interceptor.h"
#include "src/pipeline/pipeline.h"

using namespace orvik;

namespace {

const json::Value kArgs = json::Object{{"message", "hello, benchmark"}, {"n", 42}};

class NullSink : public log::Sink {
 public:
  base::Status Write(std::string_view) override { return base::Ok(); }
};

template <class F>
void Measure(benchmark::State& state, F call) {
  Latencies lat;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = call();
    lat.Add(std::chrono::steady_clock::now() - t0);
    if (!ok) {
      state.SkipWithError("call failed");
      return;
    }
  }
  lat.Report(state);
  state.SetItemsProcessed(state.iterations());
}

void BM_Direct(benchmark::State& state) {
  mcp::CommandTransport t({.argv = {ORVIK_FAKE_SERVER}});
  mcp::Client client({.name = "bench", .version = "1"});
  auto s = client.Connect(base::Context::Background(), t);
  if (!s) {
    state.SkipWithError(s.error().what());
    return;
  }
  auto bg = base::Context::Background();
  mcp::CallToolParams params{.name = "echo", .arguments = kArgs};
  Measure(state, [&] { return (*s)->CallTool(bg, params).has_value(); });
  base::IgnoreError((*s)->Close());
}
BENCHMARK(BM_Direct)->UseRealTime();

enum class Chain { kNone, kEmpty, kStart };

std::shared_ptr<core::Aggregator> MakeAggregator(Chain chain) {
  auto cfg = std::make_shared<config::Config>();
  config::UpstreamServer e;
  e.Command = ORVIK_FAKE_SERVER;
  e.Enabled = true;
  cfg->Upstream["fake"] = e;
  auto agg = core::NewAggregator(cfg);
  if (chain == Chain::kEmpty) agg->SetPipeline(pipeline::New(nullptr, nullptr));
  if (chain == Chain::kStart) {
    auto provider = observability::Provider::New(base::Context::Background(),
                                                 {.ServiceName = "orvik", .ServiceVersion = "bench"});
    std::shared_ptr<observability::Provider> telemetry = provider ? *provider : nullptr;
    auto recorder = std::make_shared<observability::EventRecorder>(nullptr);
    auto p = pipeline::New(telemetry, nullptr);
    log::Logger lines(log::NewJSONHandler(std::make_shared<NullSink>()));
    p->AddInterceptors({pipeline::interceptors::NewTraceInterceptor(telemetry, nullptr), pipeline::interceptors::NewAuditInterceptor(recorder),
                        pipeline::interceptors::NewLoggingInterceptor(lines, {pipeline::interceptors::WithCanonicalLogger(lines)}),
                        pipeline::interceptors::NewMetricsInterceptor(nullptr)});
    agg->SetPipeline(p);
    agg->SetAuthEventEmitter(core::NewEventRecorderEmitter(recorder));
  }
  base::IgnoreError(agg->Start(base::Context::Background()));
  return agg;
}

void RunAggregator(benchmark::State& state, Chain chain) {
  // The default logger would write the aggregator's info lines to stderr.
  log::Logger old = log::Default();
  log::SetDefault(log::Logger(log::NewJSONHandler(std::make_shared<NullSink>())));
  auto agg = MakeAggregator(chain);
  if (!agg->HasHealthyUpstream("fake")) {
    state.SkipWithError("the connector did not start");
    log::SetDefault(old);
    return;
  }
  auto bg = base::Context::Background();
  Measure(state, [&] { return agg->CallTool(bg, "fake__echo", kArgs).has_value(); });
  base::IgnoreError(agg->Stop());
  log::SetDefault(old);
}

void BM_Aggregator(benchmark::State& state) { RunAggregator(state, Chain::kNone); }
BENCHMARK(BM_Aggregator)->UseRealTime();

// The request the aggregator builds for the pipeline, with no interceptor.
void BM_AggregatorEmptyPipeline(benchmark::State& state) { RunAggregator(state, Chain::kEmpty); }
BENCHMARK(BM_AggregatorEmptyPipeline)->UseRealTime();

void BM_AggregatorPipeline(benchmark::State& state) { RunAggregator(state, Chain::kStart); }
BENCHMARK(BM_AggregatorPipeline)->UseRealTime();

}  // namespace
