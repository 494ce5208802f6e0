// A small in-process tracing facility: span contexts with W3C-sized ids,
// samplers, spans that record attributes and events, span processors and
// exporters, and a tracer provider that ties them together.
//
// `TracerProvider` makes `Tracer`s; a tracer's `Start` reads the parent span
// from the context, asks the sampler, and returns a new context carrying the
// new span. Every span has a trace id and a span id, sampled or not; only a
// recording span keeps attributes and events, and only a sampled one reaches
// the exporters when it ends.
//
// Thread safety: every type here may be used from any thread.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/observability/resource.h"

namespace orvik::observability {

// TraceID is 16 bytes; all zero means invalid.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  // Hex is 32 lower-case hex digits.
  std::string Hex() const;
  static std::optional<TraceID> FromHex(std::string_view hex);
  bool operator==(const TraceID&) const = default;
};

// SpanID is 8 bytes; all zero means invalid (and "no parent").
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  // Hex is 16 lower-case hex digits.
  std::string Hex() const;
  static std::optional<SpanID> FromHex(std::string_view hex);
  bool operator==(const SpanID&) const = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

// SpanContext identifies a span across process boundaries.
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kError, kOk };

// SpanEvent is a named, timed annotation of a span.
struct SpanEvent {
  std::string name;
  base::Time time;
  std::vector<KeyValue> attributes;
};

// SpanData is the immutable record of a finished span handed to exporters.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id;
  SpanKind kind = SpanKind::kInternal;
  base::Time start_time;
  base::Time end_time;
  std::vector<KeyValue> attributes;
  std::vector<SpanEvent> events;
  StatusCode status_code = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const Resource> resource;
  std::string scope_name;
  std::string scope_version;
};

class SpanProcessor;
struct TracerState;

// Span is one timed operation. A non-recording span only carries its
// context; every recording method is then a cheap no-op. `End` may be called
// once; later calls do nothing.
class Span {
 public:
  // A non-recording span with the given context.
  explicit Span(SpanContext sc) : context_(std::move(sc)) {}
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& Context() const { return context_; }
  bool IsRecording() const { return data_ != nullptr; }

  void SetAttribute(std::string key, AttrValue value);
  void AddEvent(std::string name, std::vector<KeyValue> attributes = {});
  // RecordError adds an "exception" event with the error's text; the status
  // is left alone, as callers decide what an error means for the span.
  void RecordError(const base::Error& err);
  // SetStatus keeps Ok once set, and ignores a description unless the code
  // is kError.
  void SetStatus(StatusCode code, std::string description = "");
  void End();

 private:
  friend class Tracer;
  struct Recording {
    std::mutex mu;
    SpanData data;
    bool ended = false;
    std::shared_ptr<TracerState> tracer;
  };
  SpanContext context_;
  std::unique_ptr<Recording> data_;
};

// SpanExporter receives batches of finished, sampled spans.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Status ExportSpans(const base::Context& ctx, const std::vector<std::shared_ptr<const SpanData>>& spans) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

// SpanProcessor sees spans end. OnEnd is called for every recording span;
// processors export only sampled ones.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(std::shared_ptr<const SpanData> span) = 0;
  virtual base::Status ForceFlush(const base::Context& ctx) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  base::Duration schedule_delay = std::chrono::seconds(5);
  base::Duration export_timeout = std::chrono::seconds(30);
};

// NewBatchSpanProcessor exports from its own thread, in batches; a span that
// arrives while the queue is full is dropped.
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
// NewSimpleSpanProcessor exports each span on the thread that ends it; for
// tests only.
std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

// Sampler decides whether a new span is recorded and sampled.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision ShouldSample(const SpanContext* parent, const TraceID& trace_id, std::string_view name) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysSample();
std::shared_ptr<const Sampler> NeverSample();
// TraceIDRatioBased samples a fraction of trace ids, decided from the low
// eight bytes of the id so every process agrees on a trace. A fraction of 1
// or more samples all, 0 or less none.
std::shared_ptr<const Sampler> TraceIDRatioBased(double fraction);
// ParentBased follows a parent's sampled flag and asks root for new traces.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);
// SamplerFromEnv reads OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG; the
// default is ParentBased(AlwaysSample()).
std::shared_ptr<const Sampler> SamplerFromEnv();

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<KeyValue> attributes;
  bool new_root = false;
};

struct TracerState {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Sampler> sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  std::string scope_name;
};

// Tracer starts spans.
class Tracer {
 public:
  explicit Tracer(std::shared_ptr<TracerState> state) : state_(std::move(state)) {}
  // Start makes a span that is a child of the span in ctx (unless
  // opts.new_root) and returns a context that carries it.
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, std::string name,
                                                        const StartOptions& opts = {}) const;

 private:
  std::shared_ptr<TracerState> state_;
};

struct TracerProviderOptions {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Sampler> sampler;  // null: SamplerFromEnv()
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions opts);
  ~TracerProvider();
  // GetTracer returns a tracer whose spans carry this scope name.
  std::shared_ptr<Tracer> GetTracer(std::string scope_name);
  // ForceFlush and Shutdown act on every processor and return the first
  // failure. After Shutdown new spans are not processed.
  base::Status ForceFlush(const base::Context& ctx);
  base::Status Shutdown(const base::Context& ctx);
  const std::shared_ptr<const Sampler>& sampler() const { return sampler_; }
  size_t processor_count() const { return processors_.size(); }

 private:
  std::shared_ptr<const Resource> resource_;
  std::shared_ptr<const Sampler> sampler_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
  std::mutex mu_;
  bool shut_down_ = false;
};

// The process-wide tracer provider; nullptr until one is installed.
void SetTracerProvider(std::shared_ptr<TracerProvider> tp);
std::shared_ptr<TracerProvider> GetTracerProvider();

// ContextWithSpan returns ctx carrying span; SpanFromContext gives the span
// in ctx, or nullptr.
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
Span* SpanFromContext(const base::Context& ctx);
// ContextWithRemoteSpanContext carries a parent that came from another
// process (a non-recording span with that context).
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc);

// The global error handler receives errors of background telemetry work;
// the default writes a warning to the default logger.
void SetErrorHandler(std::function<void(const base::Error&)> handler);
void HandleError(const base::Error& err);

}  // namespace orvik::observability
