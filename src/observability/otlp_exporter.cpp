// OTLP/gRPC span and metric exporters: the export requests are written in
// the protocol's wire format by hand and sent over HTTP/2 by GrpcChannel.
#include <algorithm>

#include "lib/base/strings.h"
#include "src/observability/grpc_client.h"
#include "src/observability/protowire.h"
#include "src/observability/provider.h"

namespace orvik::observability {

namespace {

using protowire::Writer;

// Passed as the per-call timeout of every export RPC, for spans and metrics alike.
constexpr auto kDefaultExportTimeout = std::chrono::seconds(10);
// gRPC method paths of the OTLP collector services, sent as the request path of each call.
constexpr std::string_view kTraceExport = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr std::string_view kMetricExport = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";

// Enum values of the OTLP messages.
constexpr uint64_t kStatusCodeOk = 1;
constexpr uint64_t kStatusCodeError = 2;
// AggregationTemporality written into every sum and histogram, matching the cumulative state the
// metric readers collect.
constexpr uint64_t kCumulative = 2;

// Target drops a URL scheme: gRPC wants "host:port".
std::string Target(std::string_view endpoint) {
  endpoint = base::TrimPrefix(base::TrimPrefix(endpoint, "http://"), "https://");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

// ValidTarget refuses what would make the request URL point elsewhere than
// "host:port" (a path, user info, a query) or not be a URL at all.
bool ValidTarget(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Bytes up to 0x20 cover control characters and space, and 0x7f is DEL. Any of these, or a URL
    // delimiter, would change where host:port ends.
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

// AnyValue: exactly one of its fields is set, zero values included.
Writer Value(const AttrValue& v) {
  Writer w;
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The field number selects the AnyValue alternative. The final else takes the remaining
          // AttrValue alternative and writes it as a bool.
          w.Bytes(1, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int64(3, x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(4, x);
        } else {
          w.Bool(2, x);
        }
      },
      v);
  return w;
}

// Attributes writes each pair as a KeyValue in the given field.
void Attributes(Writer& out, int field, const std::vector<KeyValue>& attrs) {
  for (const auto& kv : attrs) {
    Writer p;
    p.Bytes(1, kv.key);
    // Each pair is a nested KeyValue message, with the key in field 1 and the encoded AnyValue in
    // field 2, repeated in the caller's field.
    p.Message(2, Value(kv.value));
    out.Message(field, p);
  }
}

void String(Writer& out, int field, std::string_view s) {
  // Empty strings are left out entirely, as a proto3 default would be, so a decoder sees them as
  // unset.
  if (!s.empty()) out.Bytes(field, s);
}

Writer ResourceMessage(const Resource& res) {
  Writer w;
  Attributes(w, 1, res.attributes);
  return w;
}

Writer Scope(std::string_view name, std::string_view version) {
  Writer w;
  String(w, 1, name);
  String(w, 2, version);
  return w;
}

// Converts to Unix nanoseconds for the fixed64 timestamp fields.
uint64_t Nanos(base::Time t) { return static_cast<uint64_t>(base::ToUnixNano(t)); }

template <size_t N>
std::string_view IDBytes(const std::array<uint8_t, N>& b) {
  // A view over the array's own bytes, valid only while b is alive.
  return {reinterpret_cast<const char*>(b.data()), N};
}

Writer SpanMessage(const SpanData& s) {
  Writer w;
  w.Bytes(1, IDBytes(s.context.trace_id.bytes));
  w.Bytes(2, IDBytes(s.context.span_id.bytes));
  String(w, 3, s.context.trace_state);
  // The parent ID is written only when valid, so root spans carry no parent field.
  if (s.parent_span_id.IsValid()) w.Bytes(4, IDBytes(s.parent_span_id.bytes));
  String(w, 5, s.name);
  // The enum value is shifted up by one, so the kind whose value is 0 goes on the wire as 1.
  w.Varint(6, static_cast<uint64_t>(static_cast<int>(s.kind) + 1));
  w.Fixed64(7, Nanos(s.start_time));
  w.Fixed64(8, Nanos(s.end_time));
  Attributes(w, 9, s.attributes);
  for (const auto& ev : s.events) {
    Writer e;
    e.Fixed64(1, Nanos(ev.time));
    String(e, 2, ev.name);
    Attributes(e, 3, ev.attributes);
    w.Message(11, e);
  }
  // An unset status writes no Status message at all. A description is sent only with an error
  // status, and an ok span sends just the code.
  if (s.status_code != StatusCode::kUnset) {
    Writer st;
    if (s.status_code == StatusCode::kError) String(st, 2, s.status_description);
    st.Varint(3, s.status_code == StatusCode::kError ? kStatusCodeError : kStatusCodeOk);
    w.Message(15, st);
  }
  return w;
}

base::Error RPCError(const char* what, const GrpcResult& r) {
  return base::Errorf("{} export: rpc error: code = {} desc = {}", what, GrpcCodeName(r.code), r.message);
}

// PartialSuccess reads the count and message of an export reply's
// partial_success; a reply that is not a valid message reads as none.
std::pair<int64_t, std::string> PartialSuccess(std::string_view reply) {
  // Each partial_success field (field 1, length-delimited) is parsed as a nested message, and a
  // later occurrence overwrites values read from an earlier one.
  protowire::Reader r(reply);
  std::pair<int64_t, std::string> out;
  while (auto f = r.Next()) {
    if (f->field != 1 || f->wire_type != 2) continue;
    protowire::Reader ps(f->bytes);
    while (auto g = ps.Next()) {
      if (g->field == 1 && g->wire_type == 0) out.first = static_cast<int64_t>(g->number);
      if (g->field == 2 && g->wire_type == 2) out.second = std::string(g->bytes);
    }
    // A malformed nested message, or a malformed outer reply, discards everything read so far and
    // reads as no partial success.
    if (ps.failed()) return {};
  }
  if (r.failed()) return {};
  return out;
}

class OTLPTraceExporter : public SpanExporter {
 public:
  OTLPTraceExporter(const std::string& target, bool insecure) : channel_(target, insecure) {}

  base::Status ExportSpans(const base::Context& ctx, const std::vector<std::shared_ptr<const SpanData>>& spans) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // After Shutdown, exports return Ok without sending anything, so callers see no error for
      // late batches.
      if (stopped_) return base::Ok();
    }
    if (spans.empty()) return base::Ok();
    // One entry per resource, one scope entry per scope name within it, in
    // order of first appearance.
    struct ScopeGroup {
      // A view into the span's scope_name. It stays valid because spans holds every span for the
      // whole call.
      std::string_view name;
      Writer message;  // ScopeSpans: the scope, then its spans
    };
    struct ResourceGroup {
      const Resource* resource;
      std::vector<ScopeGroup> scopes;
    };
    std::vector<ResourceGroup> groups;
    for (const auto& s : spans) {
      // Resources are grouped by pointer identity, not by content, so two equal Resource objects
      // produce two ResourceSpans entries. Both searches are linear over the groups seen so far.
      auto rg = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.resource == s->resource.get(); });
      if (rg == groups.end()) rg = groups.insert(groups.end(), ResourceGroup{s->resource.get(), {}});
      auto sg = std::find_if(rg->scopes.begin(), rg->scopes.end(), [&](const auto& g) { return g.name == s->scope_name; });
      if (sg == rg->scopes.end()) {
        sg = rg->scopes.insert(rg->scopes.end(), ScopeGroup{s->scope_name, {}});
        // The scope message is written once, from the first span with that name. A later span with
        // another scope_version still joins this group under the first version.
        sg->message.Message(1, Scope(s->scope_name, s->scope_version));
      }
      sg->message.Message(2, SpanMessage(*s));
    }
    Writer req;
    for (const auto& rg : groups) {
      Writer rs;
      // Spans without a resource get a ResourceSpans with no resource field and no schema URL, but
      // their scopes are still sent.
      if (rg.resource) rs.Message(1, ResourceMessage(*rg.resource));
      for (const auto& sg : rg.scopes) rs.Message(2, sg.message);
      if (rg.resource) String(rs, 3, rg.resource->schema_url);
      req.Message(1, rs);
    }
    GrpcResult r = channel_.Call(ctx, kTraceExport, req.data(), kDefaultExportTimeout);
    if (r.code != kGrpcOK) return RPCError("traces", r);
    // A partial success is reported through HandleError and the call still returns Ok, since the
    // collector accepted the request.
    if (auto [rejected, message] = PartialSuccess(r.reply); rejected > 0 || !message.empty()) {
      HandleError(base::Errorf("OTLP partial success: {} ({} spans rejected)", message, rejected));
    }
    return base::Ok();
  }

  base::Status Shutdown(const base::Context&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    // stopped_ is set before the channel closes, so an export that checks the flag afterwards
    // returns early without using the channel.
    channel_.Close();
    return base::Ok();
  }

 private:
  GrpcChannel channel_;
  std::mutex mu_;
  bool stopped_ = false;
};

class OTLPMetricExporter : public MetricExporter {
 public:
  OTLPMetricExporter(const std::string& target, bool insecure) : channel_(target, insecure) {}

  base::Status Export(const base::Context& ctx, const ResourceMetrics& data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return base::Ok();
    }
    // An empty collection sends no request at all.
    if (data.scope_metrics.empty()) return base::Ok();
    Writer rm;
    if (data.resource) rm.Message(1, ResourceMessage(*data.resource));
    for (const auto& sm : data.scope_metrics) {
      Writer out_sm;
      out_sm.Message(1, Scope(sm.scope_name, {}));
      for (const auto& md : sm.metrics) {
        Writer m;
        String(m, 1, md.name);
        String(m, 2, md.description);
        String(m, 3, md.unit);
        if (md.kind == InstrumentKind::kHistogram) {
          Writer h;
          for (const auto& p : md.histogram_points) {
            Writer dp;
            dp.Fixed64(2, Nanos(p.start_time));
            dp.Fixed64(3, Nanos(p.time));
            // count and bucket_counts go out as fixed64 and bounds as packed doubles.
            // bucket_counts holds one more entry than bounds, so 12 bounds give 13 counts.
            dp.Fixed64(4, p.count);
            dp.Double(5, p.sum);
            dp.PackedFixed64(6, p.bucket_counts);
            dp.PackedDouble(7, p.bounds);
            Attributes(dp, 9, p.attributes);
            // min and max are sent only when at least one value was recorded; an empty point would
            // carry only the struct's zero defaults.
            if (p.count > 0) {
              dp.Double(11, p.min);
              dp.Double(12, p.max);
            }
            h.Message(1, dp);
          }
          h.Varint(2, kCumulative);
          m.Message(9, h);
        } else {
          Writer sum;
          for (const auto& p : md.sum_points) {
            Writer dp;
            dp.Fixed64(2, Nanos(p.start_time));
            dp.Fixed64(3, Nanos(p.time));
            // The cast keeps the two's-complement bits, so an up-down value of -3 decodes as -3
            // from the sfixed64 field.
            dp.Fixed64(6, static_cast<uint64_t>(p.value));  // sfixed64 as_int
            Attributes(dp, 7, p.attributes);
            sum.Message(1, dp);
          }
          sum.Varint(2, kCumulative);
          // Both counter kinds share this sum encoding, and monotonic is what tells them apart.
          sum.Bool(3, md.monotonic);
          m.Message(7, sum);
        }
        out_sm.Message(2, m);
      }
      rm.Message(2, out_sm);
    }
    if (data.resource) String(rm, 3, data.resource->schema_url);
    Writer req;
    req.Message(1, rm);
    GrpcResult r = channel_.Call(ctx, kMetricExport, req.data(), kDefaultExportTimeout);
    if (r.code != kGrpcOK) return RPCError("metrics", r);
    return base::Ok();
  }

  // Export sends each request synchronously and nothing is buffered, so there is nothing to flush.
  base::Status ForceFlush(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    channel_.Close();
    return base::Ok();
  }

 private:
  GrpcChannel channel_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

base::Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(const std::string& endpoint, bool insecure) {
  std::string target = Target(endpoint);
  if (target.empty()) return base::New("empty endpoint");
  if (!ValidTarget(target)) return base::Errorf("invalid endpoint {}: want host:port", base::Quote(endpoint));
  // The trace and metric factories validate the endpoint the same way, and insecure goes to the
  // channel unchanged.
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPTraceExporter>(target, insecure));
}

base::Result<std::shared_ptr<MetricExporter>> NewOTLPMetricExporter(const std::string& endpoint, bool insecure) {
  std::string target = Target(endpoint);
  if (target.empty()) return base::New("empty endpoint");
  if (!ValidTarget(target)) return base::Errorf("invalid endpoint {}: want host:port", base::Quote(endpoint));
  return std::shared_ptr<MetricExporter>(std::make_shared<OTLPMetricExporter>(target, insecure));
}

}  // namespace orvik::observability
