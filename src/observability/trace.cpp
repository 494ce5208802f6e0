/*
 * Implements span ids, spans, samplers, span processors, the tracer and its provider, and the
 * process-wide provider and error-handler globals. Tracer::Start takes the parent from the
 * context, draws ids from a per-thread generator and asks the sampler; a span gets a Recording
 * only when the decision is not a drop. Setters on a recording span write under its mutex until
 * End moves the data out and hands it to each processor held in the TracerState captured at start.
 * The simple processor exports on the ending thread, and the batch processor queues spans for a
 * worker thread that flushes and shutdowns wait on.
 */
#include "src/observability/trace.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"

namespace orvik::observability {

namespace {

// Lower-case digits only, which matches HexVal, so a Hex string always parses back through
// FromHex.
constexpr char kHex[] = "0123456789abcdef";

// Writes each byte as two digits, high nibble first: the byte 0x3c gives kHex[3] and kHex[12],
// that is "3c", so a 16-byte id becomes 32 characters.
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& b) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // ids are lower-case only
}

// Requires exactly two digits per byte. On a bad digit it returns false after possibly writing
// earlier bytes, so callers decode into a scratch id and discard it.
template <size_t N>
bool FromHexInto(std::string_view hex, std::array<uint8_t, N>& out) {
  if (hex.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// An all-zero id is the invalid one; both IsValid methods negate this.
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b) {
    if (x) return false;
  }
  return true;
}

// Ids need to be unique, not secret: a per-thread xoshiro256** generator
// seeded from the operating system keeps id creation off any lock.
class IdSource {
 public:
  // Seeds the four state words from RandomBytes. An all-zero state would stay zero forever under
  // Next's shifts and xors, so s_[0] is forced to 1 in that case.
  IdSource() {
    std::string seed = base::RandomBytes(sizeof(s_));
    std::memcpy(s_, seed.data(), sizeof(s_));
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }
  // The output is taken from s_[1] before the state advances; the xor and rotate steps then mix
  // all four words.
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  // k must be between 1 and 63, because a shift by 64 is undefined; only 7 and 45 are used.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// Built on each thread's first id request, so each thread costs one RandomBytes call.
IdSource& Ids() {
  thread_local IdSource src;
  return src;
}

// Big-endian: p[0] gets the highest byte and p[7] the lowest, so 0x0102030405060708 is written as
// bytes 01 through 08 in order.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Two draws fill the high and low halves, repeated until the 128 bits are not all zero.
TraceID NewTraceID() {
  TraceID id;
  do {
    PutU64(id.bytes.data(), Ids().Next());
    PutU64(id.bytes.data() + 8, Ids().Next());
  } while (!id.IsValid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do {
    PutU64(id.bytes.data(), Ids().Next());
  } while (!id.IsValid());
  return id;
}

// Key under which ContextWithSpan stores a shared_ptr<Span> and SpanFromContext reads it back.
const std::string kSpanKey = "observability.span";

}  // namespace

bool TraceID::IsValid() const { return !AllZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
std::optional<TraceID> TraceID::FromHex(std::string_view hex) {
  TraceID id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}

bool SpanID::IsValid() const { return !AllZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }
std::optional<SpanID> SpanID::FromHex(std::string_view hex) {
  SpanID id;
  if (!FromHexInto(hex, id.bytes)) return std::nullopt;
  return id;
}

// ---- Span -----------------------------------------------------------------

Span::~Span() = default;

// Does nothing on a span that is not recording or has ended. An existing key is overwritten in
// place, so attributes keep the order in which each key was first set.
void Span::SetAttribute(std::string key, AttrValue value) {
  if (!data_) return;
  std::lock_guard<std::mutex> lock(data_->mu);
  if (data_->ended) return;
  for (auto& kv : data_->data.attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  data_->data.attributes.push_back(KeyValue{std::move(key), std::move(value)});
}

// The event time is read before locking; events added after End are discarded.
void Span::AddEvent(std::string name, std::vector<KeyValue> attributes) {
  if (!data_) return;
  base::Time now = base::Now();
  std::lock_guard<std::mutex> lock(data_->mu);
  if (data_->ended) return;
  data_->data.events.push_back(SpanEvent{std::move(name), now, std::move(attributes)});
}

// Records the error only as an exception event and leaves the status alone, so a span with nothing
// but RecordError still has an unset status.
void Span::RecordError(const base::Error& err) {
  if (!data_) return;
  AddEvent("exception", {{"exception.type", std::string("error")}, {"exception.message", err.message()}});
}

// Status rules: once kOk is set nothing changes it, kUnset is never applied, and the description
// is kept only for kError. kError then kOk ends as kOk, and kOk then kError also stays kOk.
void Span::SetStatus(StatusCode code, std::string description) {
  if (!data_) return;
  std::lock_guard<std::mutex> lock(data_->mu);
  if (data_->ended) return;
  SpanData& d = data_->data;
  if (d.status_code == StatusCode::kOk) return;
  if (code == StatusCode::kUnset) return;
  d.status_code = code;
  d.status_description = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() {
  if (!data_) return;
  std::shared_ptr<SpanData> done;
  std::shared_ptr<TracerState> tracer;
  {
    std::lock_guard<std::mutex> lock(data_->mu);
    if (data_->ended) return;
    data_->ended = true;
    data_->data.end_time = base::Now();
    // The data moves out under the lock with ended already true, so later setters return early.
    // The processors then run outside the lock on the finished copy.
    done = std::make_shared<SpanData>(std::move(data_->data));
    // Taking tracer releases the span's hold on the TracerState; any second End returns at the
    // ended check, so this empty pointer is never used.
    tracer = std::move(data_->tracer);
  }
  // Each processor gets the same SpanData and skips it if the sampled flag is clear, which is the
  // case for record-only spans.
  for (const auto& p : tracer->processors) p->OnEnd(done);
}

// ---- Samplers -------------------------------------------------------------

namespace {

// Backs AlwaysSample and NeverSample. It ignores the parent, so used alone it neither follows nor
// overrides an incoming decision.
class FixedSampler : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  SamplingDecision ShouldSample(const SpanContext*, const TraceID&, std::string_view) const override {
    return on_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class RatioSampler : public Sampler {
 public:
  explicit RatioSampler(double fraction) : fraction_(fraction) {
    // The low eight bytes, shifted right once, are compared against the
    // fraction of 2^63, so the decision is a pure function of the id.
    bound_ = static_cast<uint64_t>(fraction * 9223372036854775808.0);
  }
  // Reads bytes 8..15 as a big-endian number. With fraction 0.5, bound_ is 2^62: a low half of all
  // ones gives x >> 1 = 2^63 - 1, which is not below the bound, so it is dropped, while a low half
  // of zero gives 0 and is sampled.
  SamplingDecision ShouldSample(const SpanContext*, const TraceID& id, std::string_view) const override {
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = (x << 8) | id.bytes[i];
    return (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  // Prints the fraction as given, e.g. TraceIDRatioBased{0.25}.
  std::string Description() const override { return fmt::format("TraceIDRatioBased{{{}}}", fraction_); }

 private:
  double fraction_;
  uint64_t bound_;
};

class ParentSampler : public Sampler {
 public:
  explicit ParentSampler(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  // A valid parent, local or remote, decides by its sampled flag alone; only roots and parents
  // with invalid ids reach the root sampler.
  SamplingDecision ShouldSample(const SpanContext* parent, const TraceID& id, std::string_view name) const override {
    if (parent && parent->IsValid()) {
      return parent->IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
    }
    return root_->ShouldSample(parent, id, name);
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

// Shared instances, created on first call.
std::shared_ptr<const Sampler> AlwaysSample() {
  static auto s = std::make_shared<FixedSampler>(true);
  return s;
}
std::shared_ptr<const Sampler> NeverSample() {
  static auto s = std::make_shared<FixedSampler>(false);
  return s;
}
// A fraction of 1 or more returns the always-on sampler. Zero, negatives and NaN become 0, which
// gives a bound of 0 that no id is below, so every root is dropped.
std::shared_ptr<const Sampler> TraceIDRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  if (!(fraction > 0)) fraction = 0;
  return std::make_shared<RatioSampler>(fraction);
}
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<ParentSampler>(std::move(root));
}

// The sampler name is trimmed and lower-cased; an unset or unknown name gives
// ParentBased(AlwaysSample()).
std::shared_ptr<const Sampler> SamplerFromEnv() {
  const char* name = std::getenv("OTEL_TRACES_SAMPLER");
  std::string s = name ? base::ToLowerASCII(base::TrimSpace(name)) : "";
  auto ratio = [] {
    const char* arg = std::getenv("OTEL_TRACES_SAMPLER_ARG");
    // The argument falls back to 1.0 when it is unset, empty, not wholly numeric ("0.5x"), NaN, or
    // outside [0, 1]; "0.25" gives 0.25.
    if (!arg || !*arg) return 1.0;
    char* end = nullptr;
    double v = std::strtod(arg, &end);
    if (end == arg || *end != '\0' || std::isnan(v) || v < 0 || v > 1) return 1.0;
    return v;
  };
  if (s == "always_on") return AlwaysSample();
  if (s == "always_off") return NeverSample();
  if (s == "traceidratio") return TraceIDRatioBased(ratio());
  if (s == "parentbased_always_off") return ParentBased(NeverSample());
  if (s == "parentbased_traceidratio") return ParentBased(TraceIDRatioBased(ratio()));
  return ParentBased(AlwaysSample());
}

// ---- Processors -----------------------------------------------------------

namespace {

class SimpleProcessor : public SpanProcessor {
 public:
  explicit SimpleProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}
  // Exports one span per call on the thread that called End, under mu_, so exports never overlap
  // and none start after Shutdown. Failures go to HandleError.
  void OnEnd(std::shared_ptr<const SpanData> span) override {
    if (!span->context.IsSampled()) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    if (auto st = exporter_->ExportSpans(base::Context::Background(), {span}); !st) HandleError(st.error());
  }
  // Nothing is buffered, so there is nothing to flush.
  base::Status ForceFlush(const base::Context&) override { return base::Ok(); }
  // Only the first Shutdown reaches the exporter.
  base::Status Shutdown(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return base::Ok();
    stopped_ = true;
    return exporter_->Shutdown(ctx);
  }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mu_;
  bool stopped_ = false;
};

class BatchProcessor : public SpanProcessor {
 public:
  BatchProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
      : exporter_(std::move(exporter)), opts_(opts) {
    // Keeps the batch size between 1 and max_queue_size, so a full queue always holds at least one
    // batch and the worker's wake condition can be met.
    if (opts_.max_export_batch_size == 0) opts_.max_export_batch_size = 1;
    if (opts_.max_export_batch_size > opts_.max_queue_size) opts_.max_export_batch_size = opts_.max_queue_size;
    // The worker starts only after opts_ has been adjusted, and it runs Loop until Shutdown.
    worker_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // Shutdown is idempotent through stopped_, so destroying a processor that was already shut down
  // only reaches the early return.
  ~BatchProcessor() override { base::IgnoreError(Shutdown(base::Context::Background())); }

  void OnEnd(std::shared_ptr<const SpanData> span) override {
    if (!span->context.IsSampled()) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Spans are dropped rather than waited on when the queue is full or the processor has stopped.
    if (stopped_ || queue_.size() >= opts_.max_queue_size) return;
    queue_.push_back(std::move(span));
    // Wakes the worker early once a full batch is waiting; otherwise the worker waits out
    // schedule_delay.
    if (queue_.size() >= opts_.max_export_batch_size) cv_.notify_all();
  }

  base::Status ForceFlush(const base::Context& ctx) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_) return base::Ok();
    // Each call takes a ticket, and it is satisfied once the worker finishes a drain that began
    // after reading a counter at least this high, so spans queued before the call get exported.
    // The 20 ms wait steps let a cancelled ctx be noticed even without a notify.
    uint64_t target = ++flush_requested_;
    cv_.notify_all();
    while (flush_done_ < target) {
      if (ctx.Done()) return *ctx.Err();
      done_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return base::Ok();
  }

  // Marks the processor stopped under the lock, then stops and joins the worker outside it. The
  // worker's last pass drains the queue, so the exporter is shut down only after every queued span
  // was offered to it.
  base::Status Shutdown(const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return base::Ok();
      stopped_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) {
      worker_.request_stop();
      cv_.notify_all();
      worker_.join();
    }
    return exporter_->Shutdown(ctx);
  }

 private:
  void Export(std::vector<std::shared_ptr<const SpanData>>& batch) {
    if (batch.empty()) return;
    // Each batch gets its own export_timeout deadline; cancel releases it once the export returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.export_timeout);
    if (auto st = exporter_->ExportSpans(ctx, batch); !st) HandleError(st.error());
    cancel();
    batch.clear();
  }

  // Wakes on a full batch, a pending flush, a stop, or after schedule_delay, whichever comes
  // first.
  void Loop(std::stop_token st) {
    std::vector<std::shared_ptr<const SpanData>> batch;
    for (;;) {
      uint64_t flush_target = 0;
      bool stopping = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, opts_.schedule_delay, [&] {
          return stopped_ || st.stop_requested() || queue_.size() >= opts_.max_export_batch_size ||
                 flush_requested_ > flush_done_;
        });
        stopping = stopped_ || st.stop_requested();
        // Only flush requests made before this point are credited after the drain. Later ones
        // leave flush_requested_ above flush_done_, so the next wait returns at once.
        flush_target = flush_requested_;
      }
      // Drain everything that is queued now, one batch at a time.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Spans are taken under the lock but exported outside it, so a slow exporter does not
          // block OnEnd. Spans that arrive during an export are picked up by the next pass of this
          // inner loop.
          while (!queue_.empty() && batch.size() < opts_.max_export_batch_size) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
        }
        if (batch.empty()) break;
        Export(batch);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // flush_done_ never moves backwards.
        if (flush_target > flush_done_) flush_done_ = flush_target;
      }
      done_cv_.notify_all();
      // stopping was read before the drain, so the final pass still exported everything queued.
      if (stopping) return;
    }
  }

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<const SpanData>> queue_;
  bool stopped_ = false;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  std::jthread worker_;
};

}  // namespace

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts) {
  return std::make_shared<BatchProcessor>(std::move(exporter), opts);
}

std::shared_ptr<SpanProcessor> NewSimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) {
  return std::make_shared<SimpleProcessor>(std::move(exporter));
}

// ---- Tracer ---------------------------------------------------------------

std::pair<base::Context, std::shared_ptr<Span>> Tracer::Start(const base::Context& ctx, std::string name,
                                                              const StartOptions& opts) const {
  // With new_root the context's span is ignored, and a span with an invalid context is not treated
  // as a parent either; both cases start a new trace.
  const Span* parent_span = opts.new_root ? nullptr : SpanFromContext(ctx);
  const SpanContext* parent = parent_span && parent_span->Context().IsValid() ? &parent_span->Context() : nullptr;

  SpanContext sc;
  sc.trace_id = parent ? parent->trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  // The trace state is inherited but the parent's flags are not, because the sampler decides
  // again.
  if (parent) sc.trace_state = parent->trace_state;

  // The sampler sees only the parent, the trace id and the name, not the attributes in opts.
  SamplingDecision decision = state_->sampler->ShouldSample(parent, sc.trace_id, name);
  if (decision == SamplingDecision::kRecordAndSample) sc.flags |= kFlagSampled;

  auto span = std::make_shared<Span>(sc);
  // Any decision other than kDrop records, so a record-only span collects data but lacks the
  // sampled flag, and both processors skip it.
  if (decision != SamplingDecision::kDrop) {
    span->data_ = std::make_unique<Span::Recording>();
    SpanData& d = span->data_->data;
    d.name = std::move(name);
    d.context = sc;
    if (parent) d.parent_span_id = parent->span_id;
    d.kind = opts.kind;
    d.start_time = base::Now();
    d.attributes = opts.attributes;
    d.resource = state_->resource;
    d.scope_name = state_->scope_name;
    // The span holds the TracerState so that End reaches the processors captured when this tracer
    // was made.
    span->data_->tracer = state_;
  }
  // The context gets the span even when it is not recording, so children share its trace id and,
  // under a parent-based sampler, its drop decision.
  return {ContextWithSpan(ctx, span), span};
}

// ---- TracerProvider -------------------------------------------------------

TracerProvider::TracerProvider(TracerProviderOptions opts)
    : resource_(opts.resource ? std::move(opts.resource) : std::make_shared<const Resource>()),
      sampler_(opts.sampler ? std::move(opts.sampler) : SamplerFromEnv()),
      processors_(std::move(opts.processors)) {}

TracerProvider::~TracerProvider() = default;

// Each call builds a fresh TracerState. A tracer obtained after Shutdown has no processors, so its
// spans go nowhere; tracers made earlier keep their list, whose processors are stopped by then.
std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string scope_name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto state = std::make_shared<TracerState>();
  state->resource = resource_;
  state->sampler = sampler_;
  if (!shut_down_) state->processors = processors_;
  state->scope_name = std::move(scope_name);
  return std::make_shared<Tracer>(std::move(state));
}

// Flushes every processor even after one fails, and returns the first error.
base::Status TracerProvider::ForceFlush(const base::Context& ctx) {
  std::optional<base::Error> first;
  for (const auto& p : processors_) {
    if (auto st = p->ForceFlush(ctx); !st && !first) first = st.error();
  }
  if (first) return *first;
  return base::Ok();
}

// Only the first call shuts the processors down; later calls return Ok.
base::Status TracerProvider::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return base::Ok();
    shut_down_ = true;
  }
  std::optional<base::Error> first;
  for (const auto& p : processors_) {
    if (auto st = p->Shutdown(ctx); !st && !first) first = st.error();
  }
  if (first) return *first;
  return base::Ok();
}

namespace {
// One mutex guards both the global provider and the error handler.
std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<TracerProvider>& GlobalTP() {
  static std::shared_ptr<TracerProvider> tp;
  return tp;
}
std::function<void(const base::Error&)>& GlobalErrorHandler() {
  static std::function<void(const base::Error&)> h;
  return h;
}
}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> tp) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  GlobalTP() = std::move(tp);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> lock(GlobalMu());
  return GlobalTP();
}

void SetErrorHandler(std::function<void(const base::Error&)> handler) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  GlobalErrorHandler() = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler may call
// SetErrorHandler or HandleError without deadlocking on the non-recursive mutex. With no handler
// set, the error is logged as a warning.
void HandleError(const base::Error& err) {
  std::function<void(const base::Error&)> h;
  {
    std::lock_guard<std::mutex> lock(GlobalMu());
    h = GlobalErrorHandler();
  }
  if (h) {
    h(err);
    return;
  }
  log::Warn("telemetry error", {{"error", err}});
}

// ---- Context --------------------------------------------------------------

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}

// The Span is owned by the shared_ptr held in ctx; the result is nullptr when ctx carries no span.
Span* SpanFromContext(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<Span>>(kSpanKey);
  return p ? p->get() : nullptr;
}

// The span built here has no Recording, so it only carries the remote id for Tracer::Start to use
// as a parent; its setters and End do nothing.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, std::make_shared<Span>(std::move(sc)));
}

}  // namespace orvik::observability
