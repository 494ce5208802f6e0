// The tracer, samplers, propagation, metric instruments, span-to-store
// export and the provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "src/observability/propagation.h"
#include "src/observability/provider.h"
#include "src/observability/storage_exporter.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::observability {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::TempDir;
using ::testing::HasSubstr;

// Background context for every call in these tests that needs one.
base::Context Bg() { return base::Context::Background(); }

// Exporter double that keeps every exported span and counts Shutdown calls; the tests read got and
// shutdowns directly once the exporting call has returned.
class Collect : public SpanExporter {
 public:
  base::Status ExportSpans(const base::Context&, const std::vector<std::shared_ptr<const SpanData>>& spans) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& s : spans) got.push_back(s);
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override {
    shutdowns++;
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<const SpanData>> got;
  int shutdowns = 0;
};

// A ratio of 0 drops every root, and the parent-based wrapper then drops the child because its
// parent is unsampled; both spans still get valid ids.
TEST(Tracer, UnsampledSpansHaveIdsAndRecordNothing) {
  auto exp = std::make_shared<Collect>();
  TracerProvider tp({nullptr, ParentBased(TraceIDRatioBased(0)), {NewSimpleSpanProcessor(exp)}});
  auto tracer = tp.GetTracer("orvik");
  auto [ctx, root] = tracer->Start(Bg(), "pipeline.request");
  EXPECT_FALSE(root->IsRecording());
  EXPECT_TRUE(root->Context().IsValid());
  EXPECT_FALSE(root->Context().IsSampled());
  // The child's trace id comes from the non-recording root stored in ctx, not from a new draw.
  auto [ctx2, child] = tracer->Start(ctx, "tool/search");
  EXPECT_EQ(child->Context().trace_id, root->Context().trace_id);
  EXPECT_NE(child->Context().span_id, root->Context().span_id);
  // SetAttribute and End on non-recording spans do nothing, so the exporter receives no spans.
  child->SetAttribute("k", std::string("v"));
  child->End();
  root->End();
  EXPECT_TRUE(exp->got.empty());

  // A parent from another process that was sampled is followed.
  SpanContext remote;
  remote.trace_id = *TraceID::FromHex("0af7651916cd43dd8448eb211c80319c");
  remote.span_id = *SpanID::FromHex("b7ad6b7169203331");
  remote.flags = kFlagSampled;
  // The sampled remote parent overrides the ratio-0 root sampler, because ParentSampler consults
  // its root only when there is no valid parent.
  auto [rctx, followed] = tracer->Start(ContextWithRemoteSpanContext(Bg(), remote), "tool/x");
  EXPECT_TRUE(followed->IsRecording());
  followed->End();
  ASSERT_EQ(exp->got.size(), 1u);
  // The exported span names the remote span as its parent and keeps the remote trace id.
  EXPECT_EQ(exp->got[0]->parent_span_id.Hex(), "b7ad6b7169203331");
  EXPECT_EQ(exp->got[0]->context.trace_id.Hex(), "0af7651916cd43dd8448eb211c80319c");
}

// low has only byte 0 set, so bytes 8..15 read as 0; high has them all ones, so x >> 1 is 2^63 -
// 1. Zero and negative fractions drop both. Fractions below 1 sample only low, because bound_
// stays below 2^63 - 1 (0.999999 gives about 0.999999 * 2^63). A fraction of 1 or more returns the
// always-on sampler.
TEST(Sampler, RatioDecidesFromTheTraceId) {
  TraceID low, high;
  for (int i = 0; i < 16; ++i) high.bytes[i] = 0xff;
  low.bytes[0] = 1;  // low eight bytes zero
  struct Case {
    double fraction;
    bool low_sampled, high_sampled;
  };
  for (const Case& c : std::vector<Case>{{0, false, false}, {-1, false, false}, {0.5, true, false},
                                         {0.999999, true, false}, {1, true, true}, {2, true, true}}) {
    SCOPED_TRACE(c.fraction);
    auto s = TraceIDRatioBased(c.fraction);
    EXPECT_EQ(s->ShouldSample(nullptr, low, "x") == SamplingDecision::kRecordAndSample, c.low_sampled);
    EXPECT_EQ(s->ShouldSample(nullptr, high, "x") == SamplingDecision::kRecordAndSample, c.high_sampled);
  }
}

// Extract reads the W3C trace context and baggage headers into the context, and Inject must write
// them back unchanged.
TEST(Propagation, TraceContextAndBaggage) {
  auto prop = CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  Carrier in{{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
             {"tracestate", "vendor=1"},
             {"baggage", "user=alice,tier=gold"}};
  base::Context ctx = prop->Extract(Bg(), in);
  const Span* s = SpanFromContext(ctx);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Context().remote);
  // The 01 flags field in traceparent makes the extracted context sampled.
  EXPECT_TRUE(s->Context().IsSampled());
  ASSERT_NE(BaggageFromContext(ctx), nullptr);
  EXPECT_EQ(BaggageFromContext(ctx)->size(), 2u);
  Carrier out;
  prop->Inject(ctx, out);
  EXPECT_EQ(out, in);
  // Fields lists the carrier keys in the order of the composed propagators.
  EXPECT_THAT(prop->Fields(), ::testing::ElementsAre("traceparent", "tracestate", "baggage"));

  // Each of these must yield no span: an all-zero trace id, an all-zero span id, version ff,
  // upper-case hex digits, and a header too short to split.
  for (std::string bad : {"00-00000000000000000000000000000000-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",
                          "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                          "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", "00-short"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SpanFromContext(prop->Extract(Bg(), Carrier{{"traceparent", bad}})), nullptr);
  }
}

// One manual reader, so metrics are aggregated only when a test calls Collect.
struct MeterHarness {
  std::shared_ptr<MetricReader> reader = NewManualReader();
  std::shared_ptr<MeterProvider> mp = std::make_shared<MeterProvider>(MeterProviderOptions{nullptr, {reader}});
  std::shared_ptr<Metrics> m = Metrics::NewMetrics(mp->GetMeter("orvik"));

  const MetricData* Find(const ResourceMetrics& rm, const std::string& name) {
    for (const auto& sm : rm.scope_metrics) {
      for (const auto& md : sm.metrics) {
        if (md.name == name) return &md;
      }
    }
    return nullptr;
  }
  // Collects afresh on each call and adds the sum points of every attribute set. A metric absent
  // from the collection counts as 0.
  int64_t Sum(const std::string& name) {
    auto rm = reader->Collect(Bg());
    const MetricData* md = Find(*rm, name);
    int64_t total = 0;
    if (md) {
      for (const auto& p : md->sum_points) total += p.value;
    }
    return total;
  }
};

// 1900 µs and 500 µs are recorded as 1 and 0 whole milliseconds, as the sum of 1 and the min of 0
// show, so both land in the first bucket.
TEST(Metrics, DurationsAreWholeMilliseconds) {
  MeterHarness h;
  h.m->RecordToolCall(Bg(), "gh", "search", std::chrono::microseconds(1900), std::nullopt);
  h.m->RecordToolCall(Bg(), "gh", "search", std::chrono::microseconds(500), std::nullopt);
  auto rm = h.reader->Collect(Bg());
  ASSERT_TRUE(rm);
  const MetricData* md = h.Find(*rm, "orvik.tool_calls.duration");
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->unit, "ms");
  EXPECT_EQ(md->description, "Tool call duration in milliseconds");
  ASSERT_EQ(md->histogram_points.size(), 1u);
  const auto& p = md->histogram_points[0];
  EXPECT_EQ(p.count, 2u);
  EXPECT_EQ(p.sum, 1.0);
  EXPECT_EQ(p.min, 0.0);
  EXPECT_EQ(p.bounds, (std::vector<double>{1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000}));
  EXPECT_EQ(p.bucket_counts[0], 2u);  // both in (-inf, 1]
  // Point attributes come out with tool before upstream, although the call passes the upstream
  // first.
  EXPECT_THAT(p.attributes, ::testing::ElementsAre(KeyValue{"tool", std::string("search")},
                                                   KeyValue{"upstream", std::string("gh")}));
}

// A non-null error counts toward both the tool-call total and its error counter; connection errors
// are a separate counter that stays at 0 here.
TEST(Metrics, Counters) {
  MeterHarness h;
  // {} passes a zero duration, and base::New supplies the error.
  h.m->RecordToolCall(Bg(), "gh", "t", {}, base::New("x"));
  h.m->RecordResourceRead(Bg(), "gh", "file:///a", {}, base::New("x"));
  h.m->RecordPromptGet(Bg(), "gh", "p", {}, base::New("x"));
  EXPECT_EQ(h.Sum("orvik.tool_calls.total"), 1);
  EXPECT_EQ(h.Sum("orvik.tool_calls.errors"), 1);
  EXPECT_EQ(h.Sum("orvik.resources.reads.total"), 1);
  EXPECT_EQ(h.Sum("orvik.prompts.gets.total"), 1);
  EXPECT_EQ(h.Sum("orvik.connections.errors"), 0);

  // true counts only an evaluation; false also counts a denial.
  h.m->RecordPolicyEvaluation(Bg(), "pii", true);
  EXPECT_EQ(h.Sum("orvik.policy.evaluations.total"), 1);
  EXPECT_EQ(h.Sum("orvik.policy.denials.total"), 0);
  h.m->RecordPolicyEvaluation(Bg(), "pii", false);
  EXPECT_EQ(h.Sum("orvik.policy.evaluations.total"), 2);
  EXPECT_EQ(h.Sum("orvik.policy.denials.total"), 1);

  // Two starts and one completion leave the total at 2 and in_flight at 1, so in_flight rises on
  // start and falls on completion.
  h.m->RecordRequest(Bg(), "gh");
  h.m->RecordRequest(Bg(), "gh");
  h.m->RecordRequestComplete(Bg(), "gh", {}, true);
  EXPECT_EQ(h.Sum("orvik.requests.total"), 2);
  EXPECT_EQ(h.Sum("orvik.requests.in_flight"), 1);

  // Connects to gh and fs and then disconnects from gh, netting 1 across both upstreams.
  h.m->RecordUpstreamConnect(Bg(), "gh");
  h.m->RecordUpstreamConnect(Bg(), "fs");
  h.m->RecordUpstreamDisconnect(Bg(), "gh");
  EXPECT_EQ(h.Sum("orvik.connections.upstream"), 1);
  h.m->RecordConnectionError(Bg(), "gh", "timeout");
  EXPECT_EQ(h.Sum("orvik.connections.errors"), 1);
}

// Instruments from a provider with no readers accept records without storing anything.
TEST(Metrics, NoReaderRecordsNothing) {
  MeterProvider mp({nullptr, {}});
  auto m = Metrics::NewMetrics(mp.GetMeter("orvik"));
  m->RecordRequest(Bg(), "gh");  // must not fail or grow anything
  EXPECT_EQ(mp.reader_count(), 0u);
}

// Rejected: a name starting with a digit, a 64-character unit, and histogram bounds that are not
// increasing. The same histogram with sorted bounds is accepted.
TEST(Meter, RefusesBadInstruments) {
  MeterHarness h;
  auto meter = h.mp->GetMeter("x");
  EXPECT_FALSE(meter->CreateInt64Counter("9bad"));
  EXPECT_FALSE(meter->CreateInt64Counter("ok", {"", std::string(64, 'u'), {}}));
  EXPECT_FALSE(meter->CreateFloat64Histogram("ok", {"", "ms", {5, 1}}));
  EXPECT_TRUE(meter->CreateFloat64Histogram("ok", {"", "ms", {1, 5}}));
}

// Runs spans through a simple processor into a real SQLite store and reads them back keyed by span
// id.
TEST(StorageSpanExporter, SpanToRecord) {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store(OpenStore(dir.File("orvik.db")).release());
  auto exp = NewStorageSpanExporter(store);
  TracerProvider tp({nullptr, AlwaysSample(), {NewSimpleSpanProcessor(exp)}});
  auto tracer = tp.GetTracer("orvik");

  // The span name is not part of the record; each record's identity comes from the span id.
  auto [ctx, root] = tracer->Start(Bg(), "ignored name");
  root->SetAttribute("mcp.upstream", std::string("gh"));
  root->SetAttribute("mcp.name", std::string("search"));
  // Attributes other than the three mapped mcp.* keys land in Metadata.
  root->SetAttribute("mcp.method", std::string("tools/call"));
  root->SetAttribute("mcp.server.pid", int64_t{42});
  root->AddEvent("request", {{"mcp.request.body", std::string(R"({"a":1})")}});
  root->AddEvent("response", {{"mcp.response.body", std::string(R"({"b":1})")}});
  // Two response events: the later body is the one stored.
  root->AddEvent("response", {{"mcp.response.body", std::string(R"({"b":2})")}});
  // RecordError only adds an exception event, so this span is still stored as success.
  root->RecordError(base::New("boom"));
  root->End();

  // Started under root's context, so it shares root's trace and its parent id is root's span id.
  auto [ctx2, failed] = tracer->Start(ctx, "child");
  failed->SetAttribute("mcp.operation", std::string("prompt_get"));
  failed->SetStatus(StatusCode::kError, "bad prompt");
  failed->End();

  auto [ctx3, ok] = tracer->Start(Bg(), "ok");
  // SetStatus drops a description given with kOk.
  ok->SetStatus(StatusCode::kOk, "ignored");
  ok->End();

  storage::TraceQueryOpts q;
  auto rows = store->QueryTraces(Bg(), q);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::string, storage::TraceRecord> by_id;
  for (auto& r : *rows) by_id[r.ID] = r;
  const auto& r1 = by_id.at(root->Context().span_id.Hex());
  EXPECT_EQ(r1.SpanID, r1.ID);
  EXPECT_EQ(r1.TraceID, root->Context().trace_id.Hex());
  // A root has an all-zero parent id, which Hex writes as sixteen zeros.
  EXPECT_EQ(r1.ParentSpanID, "0000000000000000");
  EXPECT_EQ(r1.Operation, "tool_call");
  EXPECT_EQ(r1.Upstream, "gh");
  EXPECT_EQ(r1.Name, "search");
  EXPECT_EQ(r1.Metadata.at("mcp.method"), "tools/call");
  // An int64 attribute becomes empty metadata text.
  EXPECT_EQ(r1.Metadata.at("mcp.server.pid"), "");
  EXPECT_EQ(r1.Request, R"({"a":1})");
  EXPECT_EQ(r1.Response, R"({"b":2})");
  EXPECT_EQ(r1.Status, "success");  // an error recorded, no status set
  const auto& r2 = by_id.at(failed->Context().span_id.Hex());
  EXPECT_EQ(r2.Operation, "prompt_get");
  EXPECT_EQ(r2.Status, "error");
  EXPECT_EQ(r2.Error, "bad prompt");
  EXPECT_EQ(r2.ParentSpanID, root->Context().span_id.Hex());
  EXPECT_EQ(by_id.at(ok->Context().span_id.Hex()).Status, "success");
}

// Calls the exporter directly, with no processor, to show that a refused span neither fails the
// call nor stops the rest of the batch.
TEST(StorageSpanExporter, StoreFailuresAreDroppedAndShutdownStops) {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store(OpenStore(dir.File("orvik.db")).release());
  StorageSpanExporter exp(store);
  // Every span shares one trace id and lasts 3 ms; only the span id varies, and it becomes the
  // record ID.
  auto span = [](std::string span_hex) {
    auto d = std::make_shared<SpanData>();
    d->context.trace_id = *TraceID::FromHex("0af7651916cd43dd8448eb211c80319c");
    d->context.span_id = *SpanID::FromHex(span_hex);
    d->start_time = base::Now();
    d->end_time = d->start_time + std::chrono::milliseconds(3);
    return std::shared_ptr<const SpanData>(d);
  };
  ASSERT_TRUE(exp.ExportSpans(Bg(), {span("0000000000000001")}));
  // The first span is a duplicate (the store refuses it); the second still goes.
  ASSERT_TRUE(exp.ExportSpans(Bg(), {span("0000000000000001"), span("0000000000000002")}));
  storage::TraceQueryOpts q;
  EXPECT_EQ(store->QueryTraces(Bg(), q)->size(), 2u);
  // Duration is end minus start, here exactly 3 ms.
  EXPECT_EQ((*store->QueryTraces(Bg(), q))[0].Duration, std::chrono::milliseconds(3));
  ASSERT_TRUE(exp.Shutdown(Bg()));
  // After Shutdown the call still succeeds but stores nothing, so the count stays at 2.
  ASSERT_TRUE(exp.ExportSpans(Bg(), {span("0000000000000003")}));
  EXPECT_EQ(store->QueryTraces(Bg(), q)->size(), 2u);
}

// With a zero sample rate the root span is not recorded, and nothing reaches the store even after
// a flush.
TEST(Provider, SampleRateZeroStoresNoSpans) {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store(OpenStore(dir.File("orvik.db")).release());
  Config cfg{"orvik", "1.0", false, "", false, true, store, 0};
  auto p = Provider::New(Bg(), cfg);
  ASSERT_TRUE(p);
  auto [ctx, span] = (*p)->StartSpan(Bg(), "pipeline.request");
  EXPECT_FALSE(span->IsRecording());
  span->End();
  ASSERT_TRUE((*p)->ForceFlush(Bg()));
  storage::TraceQueryOpts q;
  EXPECT_TRUE(store->QueryTraces(Bg(), q)->empty());
  EXPECT_NE((*p)->Events(), nullptr);
  EXPECT_EQ((*p)->Storage(), store);
  // Creating a provider also installs its tracer and meter providers as the process-wide ones.
  EXPECT_EQ(GetTracerProvider(), (*p)->GetTracerProvider());
  EXPECT_EQ(GetMeterProvider(), (*p)->GetMeterProvider());
  ASSERT_TRUE((*p)->Shutdown(Bg()));
}

TEST(Provider, Samplers) {
  for (double rate : {1.0, 5.0, std::nan("")}) {
    SCOPED_TRACE(rate);
    auto p = Provider::New(Bg(), Config{"orvik", "1", false, "", false, false, nullptr, rate});
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->GetTracerProvider()->sampler()->Description(), "ParentBased{root:AlwaysOnSampler}");
  }
  auto p = Provider::New(Bg(), Config{"orvik", "1", false, "", false, false, nullptr, 0.25});
  EXPECT_EQ((*p)->GetTracerProvider()->sampler()->Description(), "ParentBased{root:TraceIDRatioBased{0.25}}");
}

TEST(Provider, OTLPSwitches) {
  // Enabled without an endpoint: no exporter, no reader, no error.
  auto p = Provider::New(Bg(), Config{"orvik", "1", true, "", false, false, nullptr, 0});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->GetTracerProvider()->processor_count(), 0u);
  EXPECT_EQ((*p)->GetMeterProvider()->reader_count(), 0u);

  // The exporter factories are global hooks, saved here and restored at the end so later tests get
  // the real ones.
  auto saved_trace = newTraceExporter;
  auto saved_metric = newMetricExporter;
  newTraceExporter = [](const std::string&, bool) -> base::Result<std::shared_ptr<SpanExporter>> {
    return base::New("dial failed");
  };
  // A trace exporter failure makes New fail, with the cause wrapped first as init tracer and then
  // as create OTLP trace exporter.
  auto t = Provider::New(Bg(), Config{"orvik", "1", true, "localhost:4317", true, false, nullptr, 0});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "init tracer: create OTLP trace exporter: dial failed");

  newTraceExporter = [](const std::string&, bool) -> base::Result<std::shared_ptr<SpanExporter>> {
    return std::shared_ptr<SpanExporter>(std::make_shared<Collect>());
  };
  // With tracing working, a metric exporter failure is reported the same way under init meter.
  newMetricExporter = [](const std::string&, bool) -> base::Result<std::shared_ptr<MetricExporter>> {
    return base::New("no meter");
  };
  auto m = Provider::New(Bg(), Config{"orvik", "1", true, "localhost:4317", true, false, nullptr, 0});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "init meter: create OTLP metric exporter: no meter");
  newTraceExporter = saved_trace;
  newMetricExporter = saved_metric;
}

// Shutdown must flush the batch processor and shut the exporter down exactly once, however often
// it is called.
TEST(Provider, ShutdownOnce) {
  auto exp = std::make_shared<Collect>();
  auto saved = newTraceExporter;
  auto saved_metric = newMetricExporter;
  newTraceExporter = [exp](const std::string&, bool) -> base::Result<std::shared_ptr<SpanExporter>> {
    return std::shared_ptr<SpanExporter>(exp);
  };
  // Metric exporter that accepts and discards everything, so only the trace side is observed.
  struct NullMetrics : MetricExporter {
    base::Status Export(const base::Context&, const ResourceMetrics&) override { return base::Ok(); }
    base::Status ForceFlush(const base::Context&) override { return base::Ok(); }
    base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  };
  newMetricExporter = [](const std::string&, bool) -> base::Result<std::shared_ptr<MetricExporter>> {
    return std::shared_ptr<MetricExporter>(std::make_shared<NullMetrics>());
  };
  auto p = Provider::New(Bg(), Config{"orvik", "1", true, "localhost:4317", true, false, nullptr, 1});
  // The hooks can be restored right after New, which has already called them.
  newTraceExporter = saved;
  newMetricExporter = saved_metric;
  ASSERT_TRUE(p);
  auto [ctx, span] = (*p)->StartSpan(Bg(), "x");
  span->End();
  ASSERT_TRUE((*p)->Shutdown(Bg()));  // flushes the batch processor
  EXPECT_EQ(exp->got.size(), 1u);
  EXPECT_EQ(exp->shutdowns, 1);
  // A second Shutdown leaves the exporter's count at 1, and ForceFlush after shutdown still
  // succeeds.
  ASSERT_TRUE((*p)->Shutdown(Bg()));
  EXPECT_EQ(exp->shutdowns, 1);
  ASSERT_TRUE((*p)->ForceFlush(Bg()));
  // The resource: the two service attributes and the schema.
  const auto& res = exp->got[0]->resource;
  EXPECT_EQ(AttrText(*res->Find("service.name")), "orvik");
  EXPECT_EQ(AttrText(*res->Find("service.version")), "1");
  EXPECT_EQ(res->schema_url, "https://opentelemetry.io/schemas/1.26.0");
}

// The environment string has one plain member, one percent-encoded member, and bad, which has no =
// and is reported in problem; the members that parsed are still returned.
TEST(Resource, EnvironmentMergesUnderOurAttributes) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=dev%20box,bad", 1);
  base::Status problem = base::Ok();
  Resource env = ResourceFromEnv(&problem);
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  // problem holds an error, so it converts to false.
  EXPECT_FALSE(problem);
  EXPECT_EQ(AttrText(*env.Find("deployment.environment")), "dev box");
  Resource own;
  own.Set("service.name", std::string("orvik"));
  own.schema_url = kSchemaURL;
  // own is the update, so its service.name replaces the environment's, while attributes found only
  // in the environment and the single schema URL carry through.
  Resource merged = MergeResources(env, own);
  EXPECT_EQ(AttrText(*merged.Find("service.name")), "orvik");
  EXPECT_EQ(AttrText(*merged.Find("deployment.environment")), "dev box");
  EXPECT_EQ(merged.schema_url, kSchemaURL);
}

}  // namespace
}  // namespace orvik::observability
