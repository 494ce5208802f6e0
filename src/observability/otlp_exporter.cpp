// OTLP/gRPC span and metric exporters.
#include <grpcpp/grpcpp.h>

#include "lib/base/strings.h"
#include "metrics_service.grpc.pb.h"
#include "src/observability/provider.h"
#include "trace_service.grpc.pb.h"

namespace orvik::observability {

namespace {

namespace pc = opentelemetry::proto::common::v1;
namespace pr = opentelemetry::proto::resource::v1;
namespace pt = opentelemetry::proto::trace::v1;
namespace pm = opentelemetry::proto::metrics::v1;
namespace ct = opentelemetry::proto::collector::trace::v1;
namespace cm = opentelemetry::proto::collector::metrics::v1;

constexpr auto kDefaultExportTimeout = std::chrono::seconds(10);

// Target drops a URL scheme: gRPC wants "host:port".
std::string Target(std::string_view endpoint) {
  endpoint = base::TrimPrefix(base::TrimPrefix(endpoint, "http://"), "https://");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

std::shared_ptr<grpc::Channel> Channel(const std::string& endpoint, bool insecure) {
  auto creds = insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(grpc::SslCredentialsOptions{});
  return grpc::CreateChannel(Target(endpoint), creds);
}

const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

void SetValue(pc::AnyValue* out, const AttrValue& v) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else {
          out->set_bool_value(x);
        }
      },
      v);
}

template <class Repeated>
void SetAttributes(Repeated* out, const std::vector<KeyValue>& attrs) {
  for (const auto& kv : attrs) {
    pc::KeyValue* p = out->Add();
    p->set_key(kv.key);
    SetValue(p->mutable_value(), kv.value);
  }
}

uint64_t Nanos(base::Time t) { return static_cast<uint64_t>(base::ToUnixNano(t)); }

// Call runs one unary export with the context's deadline (or a default) and
// its cancellation.
template <class Fn>
grpc::Status Call(const base::Context& ctx, Fn rpc) {
  grpc::ClientContext cctx;
  auto deadline = ctx.Deadline();
  auto wall = std::chrono::system_clock::now() +
              (deadline ? std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - base::Context::Clock::now())
                        : std::chrono::duration_cast<std::chrono::system_clock::duration>(kDefaultExportTimeout));
  cctx.set_deadline(wall);
  base::Registration reg = ctx.OnDone([&cctx] { cctx.TryCancel(); });
  grpc::Status st = rpc(&cctx);
  reg.Reset();
  return st;
}

base::Error RPCError(const char* what, const grpc::Status& st) {
  return base::Errorf("{} export: rpc error: code = {} desc = {}", what, CodeName(st.error_code()), st.error_message());
}

class OTLPTraceExporter : public SpanExporter {
 public:
  explicit OTLPTraceExporter(std::shared_ptr<grpc::Channel> ch) : stub_(ct::TraceService::NewStub(ch)) {}

  base::Status ExportSpans(const base::Context& ctx, const std::vector<std::shared_ptr<const SpanData>>& spans) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return base::Ok();
    }
    if (spans.empty()) return base::Ok();
    ct::ExportTraceServiceRequest req;
    // One entry per resource, one scope entry per scope name, in order of
    // first appearance.
    std::vector<std::pair<const Resource*, pt::ResourceSpans*>> resources;
    std::map<std::pair<pt::ResourceSpans*, std::string>, pt::ScopeSpans*> scopes;
    for (const auto& s : spans) {
      const Resource* res = s->resource.get();
      pt::ResourceSpans* rs = nullptr;
      for (auto& [r, p] : resources) {
        if (r == res) rs = p;
      }
      if (!rs) {
        rs = req.add_resource_spans();
        if (res) {
          SetAttributes(rs->mutable_resource()->mutable_attributes(), res->attributes);
          rs->set_schema_url(res->schema_url);
        }
        resources.emplace_back(res, rs);
      }
      pt::ScopeSpans*& ss = scopes[{rs, s->scope_name}];
      if (!ss) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(s->scope_name);
        ss->mutable_scope()->set_version(s->scope_version);
      }
      pt::Span* out = ss->add_spans();
      out->set_trace_id(std::string(s->context.trace_id.bytes.begin(), s->context.trace_id.bytes.end()));
      out->set_span_id(std::string(s->context.span_id.bytes.begin(), s->context.span_id.bytes.end()));
      out->set_trace_state(s->context.trace_state);
      if (s->parent_span_id.IsValid()) {
        out->set_parent_span_id(std::string(s->parent_span_id.bytes.begin(), s->parent_span_id.bytes.end()));
      }
      out->set_name(s->name);
      out->set_kind(static_cast<pt::Span::SpanKind>(static_cast<int>(s->kind) + 1));
      out->set_start_time_unix_nano(Nanos(s->start_time));
      out->set_end_time_unix_nano(Nanos(s->end_time));
      SetAttributes(out->mutable_attributes(), s->attributes);
      for (const auto& ev : s->events) {
        pt::Span::Event* e = out->add_events();
        e->set_time_unix_nano(Nanos(ev.time));
        e->set_name(ev.name);
        SetAttributes(e->mutable_attributes(), ev.attributes);
      }
      switch (s->status_code) {
        case StatusCode::kUnset: break;
        case StatusCode::kOk: out->mutable_status()->set_code(pt::Status::STATUS_CODE_OK); break;
        case StatusCode::kError:
          out->mutable_status()->set_code(pt::Status::STATUS_CODE_ERROR);
          out->mutable_status()->set_message(s->status_description);
          break;
      }
    }
    ct::ExportTraceServiceResponse resp;
    grpc::Status st = Call(ctx, [&](grpc::ClientContext* c) { return stub_->Export(c, req, &resp); });
    if (!st.ok()) return RPCError("traces", st);
    if (resp.has_partial_success() && (resp.partial_success().rejected_spans() > 0 ||
                                       !resp.partial_success().error_message().empty())) {
      HandleError(base::Errorf("OTLP partial success: {} ({} spans rejected)", resp.partial_success().error_message(),
                               resp.partial_success().rejected_spans()));
    }
    return base::Ok();
  }

  base::Status Shutdown(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    return base::Ok();
  }

 private:
  std::unique_ptr<ct::TraceService::Stub> stub_;
  std::mutex mu_;
  bool stopped_ = false;
};

class OTLPMetricExporter : public MetricExporter {
 public:
  explicit OTLPMetricExporter(std::shared_ptr<grpc::Channel> ch) : stub_(cm::MetricsService::NewStub(ch)) {}

  base::Status Export(const base::Context& ctx, const ResourceMetrics& data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return base::Ok();
    }
    if (data.scope_metrics.empty()) return base::Ok();
    cm::ExportMetricsServiceRequest req;
    pm::ResourceMetrics* rm = req.add_resource_metrics();
    if (data.resource) {
      SetAttributes(rm->mutable_resource()->mutable_attributes(), data.resource->attributes);
      rm->set_schema_url(data.resource->schema_url);
    }
    for (const auto& sm : data.scope_metrics) {
      pm::ScopeMetrics* out_sm = rm->add_scope_metrics();
      out_sm->mutable_scope()->set_name(sm.scope_name);
      for (const auto& md : sm.metrics) {
        pm::Metric* m = out_sm->add_metrics();
        m->set_name(md.name);
        m->set_description(md.description);
        m->set_unit(md.unit);
        if (md.kind == InstrumentKind::kHistogram) {
          pm::Histogram* h = m->mutable_histogram();
          h->set_aggregation_temporality(pm::AGGREGATION_TEMPORALITY_CUMULATIVE);
          for (const auto& p : md.histogram_points) {
            pm::HistogramDataPoint* dp = h->add_data_points();
            SetAttributes(dp->mutable_attributes(), p.attributes);
            dp->set_start_time_unix_nano(Nanos(p.start_time));
            dp->set_time_unix_nano(Nanos(p.time));
            dp->set_count(p.count);
            dp->set_sum(p.sum);
            for (uint64_t c : p.bucket_counts) dp->add_bucket_counts(c);
            for (double b : p.bounds) dp->add_explicit_bounds(b);
            if (p.count > 0) {
              dp->set_min(p.min);
              dp->set_max(p.max);
            }
          }
        } else {
          pm::Sum* s = m->mutable_sum();
          s->set_aggregation_temporality(pm::AGGREGATION_TEMPORALITY_CUMULATIVE);
          s->set_is_monotonic(md.monotonic);
          for (const auto& p : md.sum_points) {
            pm::NumberDataPoint* dp = s->add_data_points();
            SetAttributes(dp->mutable_attributes(), p.attributes);
            dp->set_start_time_unix_nano(Nanos(p.start_time));
            dp->set_time_unix_nano(Nanos(p.time));
            dp->set_as_int(p.value);
          }
        }
      }
    }
    cm::ExportMetricsServiceResponse resp;
    grpc::Status st = Call(ctx, [&](grpc::ClientContext* c) { return stub_->Export(c, req, &resp); });
    if (!st.ok()) return RPCError("metrics", st);
    return base::Ok();
  }

  base::Status ForceFlush(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    return base::Ok();
  }

 private:
  std::unique_ptr<cm::MetricsService::Stub> stub_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

base::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string& endpoint, bool insecure) {
  if (Target(endpoint).empty()) return base::New("empty endpoint");
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPTraceExporter>(Channel(endpoint, insecure)));
}

base::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint, bool insecure) {
  if (Target(endpoint).empty()) return base::New("empty endpoint");
  return std::shared_ptr<MetricExporter>(std::make_shared<OTLPMetricExporter>(Channel(endpoint, insecure)));
}

}  // namespace orvik::observability
