// The OTLP/gRPC exporters against a fake collector on 127.0.0.1.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "metrics_service.grpc.pb.h"
#include "src/observability/provider.h"
#include "trace_service.grpc.pb.h"

namespace orvik::observability {
namespace {

namespace ct = opentelemetry::proto::collector::trace::v1;
namespace cm = opentelemetry::proto::collector::metrics::v1;

base::Context Bg() { return base::Context::Background(); }

// Fake trace collector. Each Export copies the request into got and wakes cv waiters, then blocks
// while hold is true. A positive rejected adds a partial-success reply, and fail turns the status
// into UNAVAILABLE.
class Traces final : public ct::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const ct::ExportTraceServiceRequest* req,
                      ct::ExportTraceServiceResponse* resp) override {
    std::unique_lock<std::mutex> lock(mu);
    got.push_back(*req);
    // The notify comes before the wait so a test thread watching got sees the call while it is
    // still held; cv.wait releases mu meanwhile.
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    // A zero rejected count leaves partial_success unset.
    if (rejected > 0) {
      resp->mutable_partial_success()->set_rejected_spans(rejected);
      resp->mutable_partial_success()->set_error_message("spans too old");
    }
    return fail ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector is down: 100% \xc3\xbcnavailable")
                : grpc::Status::OK;
  }
  // Clears hold and wakes every held Export; the Collector destructor calls it.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ct::ExportTraceServiceRequest> got;
  bool fail = false;
  bool hold = false;
  int64_t rejected = 0;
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
    // Port 0 lets the kernel pick a free port, and gRPC writes the chosen one into port_ once
    // BuildAndStart succeeds.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&traces);
    b.RegisterService(&metrics);
    server_ = b.BuildAndStart();
  }
  ~Collector() {
    // Release must come first, because Shutdown without a deadline waits for calls in progress and
    // a held Export would never finish.
    traces.Release();
    server_->Shutdown();
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Declared before server_, so they are destroyed after it and outlive the server that dispatches
  // to them.
  Traces traces;
  Metrics metrics;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Lowercase hex, high nibble first, used to compare the binary ids in the protos with the ids'
// Hex(); byte 0xa5 gives d[10] then d[5], "a5".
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
  // Started from ctx, which carries parent, so the child shares its trace id and records parent's
  // span id.
  auto [ctx2, span] = (*p)->StartSpan(ctx, "tool/search");
  span->SetAttribute("mcp.upstream", std::string("github"));
  span->SetAttribute("mcp.server.pid", int64_t{42});
  span->AddEvent("request", {{"mcp.request.body", std::string("{}")}});
  span->SetStatus(StatusCode::kError, "failed");
  span->End();
  parent->End();
  (*p)->GetMetrics()->RecordToolCall(Bg(), "github", "search", std::chrono::milliseconds(7), std::nullopt);
  // Spans pass through batch processors and metrics are read every 15 seconds, so the checks below
  // rely on Shutdown sending what is pending.
  ASSERT_TRUE((*p)->Shutdown(Bg()));

  std::vector<const opentelemetry::proto::trace::v1::Span*> spans;
  // Spans may be split over several requests and come in any order, so all are gathered before the
  // child and root are picked.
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
  // Attributes come back in the order they were set.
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
  // 12 bounds give 13 buckets, the last for values above the top bound; bucket i counts values
  // above bound i-1 up to bound i, so 7 lands at index 2.
  EXPECT_EQ(hp.explicit_bounds_size(), 12);
  EXPECT_EQ(hp.bucket_counts_size(), 13);
  EXPECT_EQ(hp.bucket_counts(2), 1u);  // (5, 10]
  EXPECT_TRUE(hp.has_min());
  EXPECT_EQ(hp.min(), 7.0);
  EXPECT_EQ(hp.max(), 7.0);
}

// Zero values of a one-of must still be sent: an empty string or a false is
// a value, not a missing one.
TEST(OTLP, AttributeValuesOfEveryKindReadBackAlike) {
  Collector col;
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto span = std::make_shared<SpanData>();
  span->name = "kinds";
  span->kind = SpanKind::kClient;
  span->context.trace_state = "k=v";
  span->status_code = StatusCode::kOk;
  // Nine values covering each kind with its zero, sign and range edges, plus quotes and escaped
  // bytes, read back by index below.
  span->attributes = {{"empty", std::string()},     {"text", std::string("t\xc3\xa9xt \"q\"")},
                      {"zero", int64_t{0}},          {"negative", int64_t{-7}},
                      {"max", INT64_MAX},            {"half", 0.5},
                      {"nought", 0.0},               {"no", false},
                      {"yes", true}};
  span->events.push_back({"ev", base::Now(), {{"n", int64_t{3}}}});
  // The same span is exported twice; the second call must also succeed and arrive, showing the
  // first leaves the exporter usable.
  ASSERT_TRUE((*exp)->ExportSpans(Bg(), {span}));
  auto again = (*exp)->ExportSpans(Bg(), {span});
  ASSERT_TRUE(again) << again.error().message();

  ASSERT_EQ(col.traces.got.size(), 2u);
  const auto& s = col.traces.got[0].resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(s.name(), "kinds");
  EXPECT_EQ(s.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(s.trace_state(), "k=v");
  EXPECT_EQ(s.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  ASSERT_EQ(s.attributes_size(), 9);
  using V = opentelemetry::proto::common::v1::AnyValue;
  // value_case shows the oneof was written even for an empty, zero or false value.
  EXPECT_EQ(s.attributes(0).value().value_case(), V::kStringValue);
  EXPECT_EQ(s.attributes(0).value().string_value(), "");
  EXPECT_EQ(s.attributes(1).value().string_value(), "t\xc3\xa9xt \"q\"");
  EXPECT_EQ(s.attributes(2).value().value_case(), V::kIntValue);
  EXPECT_EQ(s.attributes(2).value().int_value(), 0);
  EXPECT_EQ(s.attributes(3).value().int_value(), -7);
  EXPECT_EQ(s.attributes(4).value().int_value(), INT64_MAX);
  EXPECT_EQ(s.attributes(5).value().double_value(), 0.5);
  EXPECT_EQ(s.attributes(6).value().value_case(), V::kDoubleValue);
  EXPECT_EQ(s.attributes(7).value().value_case(), V::kBoolValue);
  EXPECT_FALSE(s.attributes(7).value().bool_value());
  EXPECT_TRUE(s.attributes(8).value().bool_value());
  ASSERT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.events(0).attributes(0).value().int_value(), 3);
}

TEST(OTLP, PartialSuccessGoesToTheErrorHandler) {
  Collector col;
  col.traces.rejected = 2;
  std::vector<std::string> errors;
  // The handler is process-wide and captures a local vector, so it is cleared straight after the
  // call, before any assertion can end the test.
  SetErrorHandler([&](const base::Error& e) { errors.push_back(e.message()); });
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto st = (*exp)->ExportSpans(Bg(), {std::make_shared<SpanData>()});
  SetErrorHandler(nullptr);
  EXPECT_TRUE(st);
  // A partial success is no export failure: st is OK, and the handler gets the message with the
  // rejected count.
  EXPECT_THAT(errors, ::testing::ElementsAre("OTLP partial success: spans too old (2 spans rejected)"));
}

// A port the kernel gave out and that nobody listens on any more.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free loopback port; getsockname reads it back, and close frees it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(OTLP, TransportFailuresHaveTheirCodes) {
  auto span = std::make_shared<SpanData>();
  {
    // Nothing listens here, so only the prefix is fixed; the rest describes the refused
    // connection.
    auto exp = NewOTLPTraceExporter("127.0.0.1:" + std::to_string(ClosedPort()), true);
    ASSERT_TRUE(exp);
    auto st = (*exp)->ExportSpans(Bg(), {span});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("traces export: rpc error: code = Unavailable desc = connection error: "));
  }
  {
    Collector col;
    // The held call lets the 300 ms deadline expire first; the destructor releases the call
    // afterwards.
    col.traces.hold = true;
    auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
    ASSERT_TRUE(exp);
    auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(300));
    auto st = (*exp)->ExportSpans(ctx, {span});
    cancel();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "traces export: rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  }
  {
    // Cancelled while the collector holds the call: the export ends at once.
    Collector col;
    col.traces.hold = true;
    auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
    ASSERT_TRUE(exp);
    auto [ctx, cancel] = base::WithCancel(Bg());
    // cancel is copied because structured bindings cannot be captured before C++20. The thread
    // cancels only after the request has reached the collector, so the cancel lands while the call
    // is held.
    std::thread canceller([&, cancel = cancel] {
      std::unique_lock<std::mutex> lock(col.traces.mu);
      col.traces.cv.wait(lock, [&] { return !col.traces.got.empty(); });
      lock.unlock();
      cancel();
    });
    auto st = (*exp)->ExportSpans(ctx, {span});
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "traces export: rpc error: code = Canceled desc = context canceled");
    // The next call works.
    col.traces.Release();
    // hold is now cleared, so this call returns at once.
    auto again = (*exp)->ExportSpans(Bg(), {span});
    EXPECT_TRUE(again) << again.error().message();
  }
}

TEST(OTLP, CollectorErrorsAreReported) {
  Collector col;
  // The fake's message must follow the fixed prefix unchanged.
  col.traces.fail = true;
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto span = std::make_shared<SpanData>();
  span->name = "x";
  auto st = (*exp)->ExportSpans(Bg(), {span});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "traces export: rpc error: code = Unavailable desc = collector is down: 100% \xc3\xbcnavailable");
}

TEST(OTLP, CancelledContextAndShutdown) {
  Collector col;
  auto exp = NewOTLPTraceExporter(col.Endpoint(), true);
  ASSERT_TRUE(exp);
  auto span = std::make_shared<SpanData>();
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancelled before use; the empty got below shows nothing was sent.
  cancel();
  auto st = (*exp)->ExportSpans(ctx, {span});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("code = Canceled"));
  ASSERT_TRUE((*exp)->Shutdown(Bg()));
  // After Shutdown, an export reports success without reaching the collector.
  EXPECT_TRUE((*exp)->ExportSpans(Bg(), {span}));
  EXPECT_TRUE(col.traces.got.empty());
  // Rejected at creation: a scheme with no host, a path after host:port, and user info before the
  // host.
  EXPECT_FALSE(NewOTLPTraceExporter("http://", true));
  EXPECT_FALSE(NewOTLPTraceExporter("http://127.0.0.1:4317/v1/traces", true));
  EXPECT_FALSE(NewOTLPMetricExporter("user@127.0.0.1:4317", true));
}

}  // namespace
}  // namespace orvik::observability
