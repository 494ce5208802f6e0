// Per-call cost of Pipeline::Execute with the interceptors `start` adds
// (trace, audit, logging, metrics) around an upstream that does nothing.
//
//   Empty          no interceptors: the pipeline's own overhead
//   NoStore        start without a store: no telemetry, no recorder; logs
//                  go to real rotating files
//   NoStoreDiscard the same with the loggers discarding (no file writes)
//   WithStore      start with a store: telemetry at sample rate 0, trace
//                  records and audit events written to SQLite
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "src/logging/context_handler.h"
#include "src/logging/accumulator.h"
#include "src/logging/rotating_writer.h"
#include "src/logging/slot.h"
#include "src/observability/provider.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/interceptors/logging_interceptor.h"
#include "src/pipeline/interceptors/metrics_interceptor.h"
#include "src/pipeline/interceptors/trace_interceptor.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Everything one pipeline benchmark needs: a fresh temporary directory and, optionally, a SQLite
// store with a telemetry provider and two rotating log writers. The destructor closes the store
// and removes the directory.
struct Setup {
  std::string dir;
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<observability::Provider> provider;
  // app receives the application log and service the canonical log; both stay null unless files is
  // set.
  std::shared_ptr<logging::RotatingWriter> app, service;
  std::shared_ptr<pipeline::Pipeline> p;

  // with_store adds the store and provider. files swaps the discarding loggers for JSON loggers
  // over rotating files. interceptors=false leaves the pipeline bare for the Empty case.
  Setup(bool with_store, bool files, bool interceptors = true) {
    // mkdtemp rewrites the trailing X characters in place, so it needs a writable buffer, which
    // tmpl.data() provides.
    std::string tmpl = (fs::temp_directory_path() / "orvik-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (with_store) {
      auto s = storage::sqlite::New({.Path = dir + "/orvik.db"});
      // release moves the store out of the unique_ptr the factory returns, so a shared_ptr can own
      // it and share it with the provider and the interceptors.
      store = std::shared_ptr<storage::sqlite::Store>(s->release());
      base::IgnoreError(store->Migrate(base::Context::Background()));  // a fresh file migrates
      observability::Config cfg;
      cfg.ServiceName = "orvik";
      cfg.ServiceVersion = "bench";
      cfg.Storage = store;
      // Without a store, provider and store stay null and are passed on as null to the pipeline
      // and interceptors.
      provider = *observability::Provider::New(base::Context::Background(), cfg);
    }
    log::Logger app_logger = log::Discard(), canonical = log::Discard();
    if (files) {
      app = *logging::NewRotatingWriter(dir + "/logs", "app", logging::kSlotInterval, 144);
      service = *logging::NewRotatingWriter(dir + "/logs", "service", logging::kSlotInterval, 144);
      // Application lines pass through the context handler and carry a fixed service attribute;
      // canonical lines go to plain JSON on the service writer.
      app_logger = log::Logger(logging::NewContextHandler(log::NewJSONHandler(app)->WithAttrs({{"service", "gateway"}})));
      canonical = log::Logger(log::NewJSONHandler(service));
    }
    p = pipeline::New(provider, store);
    if (!interceptors) return;
    using namespace pipeline::interceptors;
    // Added in the order trace, audit, logging, metrics. Audit gets an event recorder only when
    // there is a store, and metrics gets a null argument.
    p->AddInterceptors({
        NewTraceInterceptor(provider, store),
        NewAuditInterceptor(store ? std::make_shared<observability::EventRecorder>(store) : nullptr),
        NewLoggingInterceptor(app_logger, {WithCanonicalLogger(canonical),
                                           WithTenantInfo(TenantInfo{"gateway", "gw-1", "ws-1", ""})}),
        NewMetricsInterceptor(nullptr),
    });
  }
  // Closes the store before deleting the directory that holds its database file.
  ~Setup() {
    if (store) base::IgnoreError(store->Close());  // teardown
    fs::remove_all(dir);
  }
};

// Each iteration builds a fresh request as a real call would, including a new accumulator, so no
// per-call state carries over. It then runs Execute with an upstream that answers success at once.
// The time covers request setup and the interceptors, not upstream work.
void Run(benchmark::State& state, Setup& s) {
  const std::string raw_request =
      R"({"method":"tools/call","params":{"name":"search_issues","arguments":{"query":"is:open label:bug","limit":20}}})";
  const std::string raw_response = R"({"content":[{"type":"text","text":"12 issues found"}],"isError":false})";
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto req = pipeline::NewRequest("tool_call", "github", "tools/call");
    req->ToolName = "search_issues";
    req->ToolParams = R"({"query":"is:open label:bug","limit":20})";
    req->RawRequest = raw_request;
    req->Principal = "mcp-client";
    req->ClientID = "claude-code";
    req->ClientVersion = "2.1.0";
    req->ServerTransport = "stdio";
    req->Metadata[logging::kAccumulatorKey] = logging::NewAccumulator();
    // The upstream lambda builds its response from req, captured by reference, and returns it with
    // no error alongside.
    auto out = s.p->Execute(ctx, req, [&](const base::Context&) -> pipeline::CallResult {
      auto resp = pipeline::NewResponse(*req);
      resp->SetSuccess(raw_response);
      return {resp, std::nullopt};
    });
    benchmark::DoNotOptimize(out);
  }
}

// Baseline: no store, no log files and no interceptors.
void BM_Execute_Empty(benchmark::State& state) {
  Setup s(false, false, /*interceptors=*/false);
  Run(state, s);
}
BENCHMARK(BM_Execute_Empty);

void BM_Execute_NoStoreDiscard(benchmark::State& state) {
  Setup s(false, false);
  Run(state, s);
}
BENCHMARK(BM_Execute_NoStoreDiscard);

void BM_Execute_NoStore(benchmark::State& state) {
  Setup s(false, true);
  Run(state, s);
}
BENCHMARK(BM_Execute_NoStore);

// Setup is built before Run, so creating, migrating and closing the store stay outside the timed
// loop.
void BM_Execute_WithStore(benchmark::State& state) {
  Setup s(true, true);
  Run(state, s);
}
BENCHMARK(BM_Execute_WithStore);

}  // namespace
}  // namespace orvik
