// The OTLP/gRPC exporters against a fake collector on 127.0.0.1.
#include <grpcpp/grpcpp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics_service.grpc.pb.h"
#include "src/observability/provider.h"
#include "trace_service.grpc.pb.h"

namespace orvik::observability {
namespace {

namespace ct = opentelemetry::proto::collector::trace::v1;
namespace cm = opentelemetry::proto::collector::metrics::v1;

base::Context Bg() { return base::Context::Background(); }

class Traces final : public ct::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const ct::ExportTraceServiceRequest* req,
                      ct::ExportTraceServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(*req);
    return fail ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector is down") : grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<ct::ExportTraceServiceRequest> got;
  bool fail = false;
};

class Metrics final : public cm::MetricsService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const cm::ExportMetricsServiceRequest* req,
                      cm::ExportMetricsServiceResponse*) override {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(*req);
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<cm::ExportMetricsServiceRequest> got;
};

class Collector {
 public:
  Collector() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&traces);
    b.RegisterService(&metrics);
    server_ = b.BuildAndStart();
  }
  ~Collector() { server_->Shutdown(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  Traces traces;
  Metrics metrics;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(OTLP, ProviderExportsSpansAndMetricsOnShutdown) {
  Collector col;
  Config cfg{"orvik", "1.2.3", true, "http://" + col.Endpoint(), true, false, nullptr, 1};
  auto p = Provider::New(Bg(), cfg);
  ASSERT_TRUE(p) << p.error().message();
  auto [ctx, parent] = (*p)->StartSpan(Bg(), "pipeline.request");
  auto [ctx2, span] = (*p)->StartSpan(ctx, "tool/search");
  span->SetAttribute("mcp.upstream", std::string("github"));
  span->SetAttribute("mcp.server.pid", int64_t{42});
  span->AddEvent("request", {{"mcp.request.body", std::string("{}")}});
  span->SetStatus(StatusCode::kError, "failed");
  span->End();
  parent->End();
  (*p)->GetMetrics()->RecordToolCall(Bg(), "github", "search", std::chrono::milliseconds(7), std::nullopt);
  ASSERT_TRUE((*p)->Shutdown(Bg()));

  std::vector<const opentelemetry::proto::trace::v1::Span*> spans;
  for (const auto& req : col.traces.got) {
    for (const auto& rs : req.resource_spans()) {
      EXPECT_EQ(rs.schema_url(), "https://opentelemetry.io/schemas/1.26.0");
      std::map<std::string, std::string> res;
      for (const auto& kv : rs.resource().attributes()) res[kv.key()] = kv.value().string_value();
      EXPECT_EQ(res["service.name"], "orvik");
      EXPECT_EQ(res["service.version"], "1.2.3");
      for (const auto& ss : rs.scope_spans()) {
        EXPECT_EQ(ss.scope().name(), "orvik");
        for (const auto& s : ss.spans()) spans.push_back(&s);
      }
    }
  }
  ASSERT_EQ(spans.size(), 2u);
  const auto* child = spans[0]->name() == "tool/search" ? spans[0] : spans[1];
  const auto* root = child == spans[0] ? spans[1] : spans[0];
  EXPECT_EQ(Hex(child->trace_id()), span->Context().trace_id.Hex());
  EXPECT_EQ(Hex(child->span_id()), span->Context().span_id.Hex());
  EXPECT_EQ(Hex(child->parent_span_id()), parent->Context().span_id.Hex());
  EXPECT_TRUE(root->parent_span_id().empty());
  EXPECT_EQ(child->kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_LE(child->start_time_unix_nano(), child->end_time_unix_nano());
  ASSERT_EQ(child->attributes_size(), 2);
  EXPECT_EQ(child->attributes(0).key(), "mcp.upstream");
  EXPECT_EQ(child->attributes(0).value().string_value(), "github");
  EXPECT_EQ(child->attributes(1).value().int_value(), 42);
  ASSERT_EQ(child->events_size(), 1);
  EXPECT_EQ(child->events(0).name(), "request");
  EXPECT_EQ(child->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(child->status().message(), "failed");

  ASSERT_FALSE(col.metrics.got.empty());
  std::map<std::string, const opentelemetry::proto::metrics::v1::Metric*> metrics;
  for (const auto& req : col.metrics.got) {
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) metrics[m.name()] = &m;
      }
    }
  }
  ASSERT_TRUE(metrics.count("orvik.tool_calls.total"));
  const auto& total = metrics["orvik.tool_calls.total"]->sum();
  EXPECT_TRUE(total.is_monotonic());
  EXPECT_EQ(total.aggregation_temporality(), opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(total.data_points_size(), 1);
  EXPECT_EQ(total.data_points(0).as_int(), 1);
  ASSERT_TRUE(metrics.count("orvik.tool_calls.duration"));
  const auto* duration = metrics["orvik.tool_calls.duration"];
  EXPECT_EQ(duration->unit(), "ms");
  const auto& hp = duration->histogram().data_points(0);
  EXPECT_EQ(hp.count(), 1u);
  EXPECT_EQ(hp.sum(), 7.0);
  EXPECT_EQ(hp.explicit_bounds_size(), 12);
  EXPECT_EQ(hp.bucket_counts_size(), 13);
  EXPECT_EQ(hp.bucket_counts(2), 1u);  // (5, 10]
}

TEST(OTLP, CollectorErrorsAreReported) {
  Collector col;
  col.traces.fail = true;
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto span = std::make_shared<SpanData>();
  span->name = "x";
  auto st = (*exp)->ExportSpans(Bg(), {span});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "traces export: rpc error: code = Unavailable desc = collector is down");
}

TEST(OTLP, CancelledContextAndShutdown) {
  Collector col;
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto span = std::make_shared<SpanData>();
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto st = (*exp)->ExportSpans(ctx, {span});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("code = Canceled"));
  ASSERT_TRUE((*exp)->Shutdown(Bg()));
  EXPECT_TRUE((*exp)->ExportSpans(Bg(), {span}));
  EXPECT_TRUE(col.traces.got.empty());
  EXPECT_FALSE(NewOTLPTraceExporter("http://", true));
}

}  // namespace
}  // namespace orvik::observability
