/*
 * Keeps cumulative metric values in memory and hands them to readers as snapshots. A Meter creates
 * instruments under its scope in the shared MeterProviderState. Each instrument keeps one Series
 * per distinct attribute set under its own mutex, and Add or Record updates that series.
 * MetricReader::Collect copies every series into points under the provider lock; a manual reader
 * collects only when asked, while a periodic reader's thread collects and exports on an interval
 * and once more at shutdown. A global provider is set and read under a mutex.
 */
#include "src/observability/metric.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "src/observability/trace.h"

namespace orvik::observability {

// Shared by the provider and its meters, and held weakly by its readers. The scopes vector is
// guarded by mu; each instrument's series are guarded by that instrument's own mutex.
class MeterProviderState {
 public:
  std::shared_ptr<const Resource> resource;
  base::Time start_time = base::Now();
  bool enabled = false;  // at least one reader: otherwise nothing is aggregated

  std::mutex mu;
  // Instruments by scope, in creation order.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<internal::InstrumentState>>>> scopes;
};

namespace internal {

// Running totals for one attribute set: value for counters, and count, sum, min, max and buckets
// for histograms. Nothing resets them, so every snapshot is cumulative.
struct Series {
  std::vector<KeyValue> attributes;
  int64_t value = 0;
  uint64_t count = 0;
  double sum = 0, min = 0, max = 0;
  // One count per bound plus one overflow bucket for values above the last bound.
  std::vector<uint64_t> buckets;
};

struct InstrumentState {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
  std::vector<double> bounds;
  // Copied from the provider at creation; while false, every Add and Record is dropped.
  bool enabled = false;
  base::Time start_time;

  std::mutex mu;
  std::map<std::string, Series> series;

  // Sorts and dedups the caller's attributes in place, then builds the lookup key. Each attribute
  // adds its key, a 0x1f byte, a digit for the value's variant alternative, the value as text and
  // a 0x1e byte; the digit keeps a string "1" and an integer 1 apart. A new series stores the
  // normalized attributes and, for a histogram, zeroed buckets. The caller must hold mu.
  Series& Find(std::vector<KeyValue>& attrs) {
    std::sort(attrs.begin(), attrs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
    // Equal keys: the last one given wins.
    for (size_t i = 1; i < attrs.size();) {
      if (attrs[i].key == attrs[i - 1].key) {
        attrs.erase(attrs.begin() + static_cast<long>(i) - 1);
      } else {
        ++i;
      }
    }
    std::string key;
    for (const auto& kv : attrs) {
      key += kv.key;
      key.push_back('\x1f');
      key.push_back(static_cast<char>('0' + kv.value.index()));
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              key += v;
            } else {
              key += std::to_string(v);
            }
          },
          kv.value);
      key.push_back('\x1e');
    }
    auto [it, inserted] = series.try_emplace(std::move(key));
    if (inserted) {
      it->second.attributes = attrs;
      if (kind == InstrumentKind::kHistogram) it->second.buckets.assign(bounds.size() + 1, 0);
    }
    return it->second;
  }
};

}  // namespace internal

namespace {

// A name must be 1 to 255 characters, start with an ASCII letter and continue only with letters,
// digits, '_', '.', '-' or '/'. "http.server.duration" passes; "9x" and "" fail.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 255) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(n[0])) return false;
  for (char c : n) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/')) return false;
  }
  return true;
}

// A unit may be empty; otherwise it may be up to 63 bytes, all ASCII.
bool ValidUnit(const std::string& u) {
  if (u.size() > 63) return false;
  for (unsigned char c : u) {
    if (c > 127) return false;
  }
  return true;
}

}  // namespace

// Used when a histogram is created without bounds of its own.
const std::vector<double>& DefaultBucketBoundaries() {
  static const std::vector<double> b = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return b;
}

void Int64Counter::Add(const base::Context&, int64_t incr, std::vector<KeyValue> attrs) const {
  // Counters only grow: a negative increment is dropped, as is any call on an empty or disabled
  // instrument.
  if (!s_ || !s_->enabled || incr < 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->Find(attrs).value += incr;
}

void Int64UpDownCounter::Add(const base::Context&, int64_t incr, std::vector<KeyValue> attrs) const {
  if (!s_ || !s_->enabled) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->Find(attrs).value += incr;
}

void Float64Histogram::Record(const base::Context&, double value, std::vector<KeyValue> attrs) const {
  // NaN and infinite values are dropped, so sum, min and max stay finite.
  if (!s_ || !s_->enabled || std::isnan(value) || std::isinf(value)) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  internal::Series& s = s_->Find(attrs);
  if (s.count == 0 || value < s.min) s.min = value;
  if (s.count == 0 || value > s.max) s.max = value;
  s.count++;
  s.sum += value;
  // Buckets are upper-inclusive: (b[i-1], b[i]].
  size_t i = static_cast<size_t>(std::lower_bound(s_->bounds.begin(), s_->bounds.end(), value) - s_->bounds.begin());
  s.buckets[i]++;
}

// Validates the name, the unit and any histogram bounds before touching shared state; bounds must
// be finite and strictly increasing, so {1, 1} or {5, 2} fail. It then finds or adds the meter's
// scope. An instrument with the same name and kind in that scope is returned as is, ignoring the
// new options, while the same name with another kind makes a second instrument.
base::Result<std::shared_ptr<internal::InstrumentState>> Meter::Create(const std::string& name, InstrumentKind kind,
                                                                       const InstrumentOptions& opts) const {
  if (!ValidName(name)) return base::Errorf("invalid instrument name: {}", name);
  if (!ValidUnit(opts.unit)) return base::Errorf("invalid unit for instrument {}: {}", name, opts.unit);
  std::vector<double> bounds;
  if (kind == InstrumentKind::kHistogram) {
    bounds = opts.bucket_boundaries.empty() ? DefaultBucketBoundaries() : opts.bucket_boundaries;
    for (size_t i = 0; i < bounds.size(); ++i) {
      if (std::isnan(bounds[i]) || std::isinf(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
        return base::Errorf("invalid bucket boundaries for instrument {}", name);
      }
    }
  }
  std::lock_guard<std::mutex> lock(provider_->mu);
  auto scope_it = std::find_if(provider_->scopes.begin(), provider_->scopes.end(),
                               [&](const auto& s) { return s.first == scope_; });
  if (scope_it == provider_->scopes.end()) {
    provider_->scopes.emplace_back(scope_, std::vector<std::shared_ptr<internal::InstrumentState>>{});
    scope_it = provider_->scopes.end() - 1;
  }
  for (const auto& inst : scope_it->second) {
    if (inst->name == name && inst->kind == kind) return inst;
  }
  auto inst = std::make_shared<internal::InstrumentState>();
  inst->name = name;
  inst->description = opts.description;
  inst->unit = opts.unit;
  inst->kind = kind;
  inst->bounds = std::move(bounds);
  inst->enabled = provider_->enabled;
  inst->start_time = provider_->start_time;
  scope_it->second.push_back(inst);
  return inst;
}

base::Result<Int64Counter> Meter::CreateInt64Counter(const std::string& name, const InstrumentOptions& opts) const {
  auto s = Create(name, InstrumentKind::kCounter, opts);
  if (!s) return s.error();
  return Int64Counter(*s);
}

base::Result<Int64UpDownCounter> Meter::CreateInt64UpDownCounter(const std::string& name,
                                                                 const InstrumentOptions& opts) const {
  auto s = Create(name, InstrumentKind::kUpDownCounter, opts);
  if (!s) return s.error();
  return Int64UpDownCounter(*s);
}

base::Result<Float64Histogram> Meter::CreateFloat64Histogram(const std::string& name, const InstrumentOptions& opts) const {
  auto s = Create(name, InstrumentKind::kHistogram, opts);
  if (!s) return s.error();
  return Float64Histogram(*s);
}

// ---- Readers -------------------------------------------------------------------

bool MetricReader::IsShutDown() {
  std::lock_guard<std::mutex> lock(mu_);
  return shut_down_;
}

void MetricReader::MarkShutDown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
}

// Builds a cumulative snapshot in which every point runs from the provider's start time to now.
// Instruments with no series, and scopes left without metrics, are omitted. It fails once the
// reader is shut down, or when its weakly held provider is gone.
base::Result<ResourceMetrics> MetricReader::Collect(const base::Context&) {
  if (IsShutDown()) return base::New("reader is shut down");
  auto provider = provider_.lock();
  if (!provider) return base::New("reader is not registered with a meter provider");
  ResourceMetrics out;
  out.resource = provider->resource;
  base::Time now = base::Now();
  std::lock_guard<std::mutex> lock(provider->mu);
  for (const auto& [scope, instruments] : provider->scopes) {
    ScopeMetrics sm;
    sm.scope_name = scope;
    for (const auto& inst : instruments) {
      MetricData md;
      md.name = inst->name;
      md.description = inst->description;
      md.unit = inst->unit;
      md.kind = inst->kind;
      // Only counters are monotonic; up-down counters and histograms are not.
      md.monotonic = inst->kind == InstrumentKind::kCounter;
      std::lock_guard<std::mutex> ilock(inst->mu);
      if (inst->series.empty()) continue;
      for (const auto& [key, s] : inst->series) {
        if (inst->kind == InstrumentKind::kHistogram) {
          md.histogram_points.push_back(
              HistogramPoint{s.attributes, inst->start_time, now, s.count, s.sum, s.min, s.max, inst->bounds, s.buckets});
        } else {
          md.sum_points.push_back(NumberPoint{s.attributes, inst->start_time, now, s.value});
        }
      }
      sm.metrics.push_back(std::move(md));
    }
    if (!sm.metrics.empty()) out.scope_metrics.push_back(std::move(sm));
  }
  return out;
}

namespace {

class ManualReader : public MetricReader {
 public:
  base::Status ForceFlush(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override {
    MarkShutDown();
    return base::Ok();
  }
};

class PeriodicReader : public MetricReader {
 public:
  PeriodicReader(std::shared_ptr<MetricExporter> exporter, base::Duration interval, base::Duration timeout)
      : exporter_(std::move(exporter)), interval_(interval), timeout_(timeout) {}
  ~PeriodicReader() override { Stop(); }

  // After shutdown a flush is a no-op success. Otherwise an export error is returned without
  // flushing the exporter.
  base::Status ForceFlush(const base::Context& ctx) override {
    if (IsShutDown()) return base::Ok();
    if (auto st = CollectAndExport(ctx); !st) return st;
    return exporter_->ForceFlush(ctx);
  }

  // Stops the worker first, so no periodic export runs alongside the final one. It collects before
  // marking shut down, because Collect refuses afterwards. The exporter is shut down even when
  // that export failed, and the export's error is preferred.
  base::Status Shutdown(const base::Context& ctx) override {
    if (IsShutDown()) return base::Ok();
    Stop();
    auto st = CollectAndExport(ctx);
    MarkShutDown();
    auto sh = exporter_->Shutdown(ctx);
    if (!st) return st;
    return sh;
  }

 protected:
  // Called by the provider once the reader is attached, so every collection has a provider to
  // read.
  void Registered() override {
    worker_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      while (!st.stop_requested()) {
        // Sleeps for one interval and wakes early when stop is requested. The local mutex exists
        // only because the wait needs one.
        if (cv.wait_for(lock, st, interval_, [] { return false; })) break;
        if (st.stop_requested()) break;
        lock.unlock();
        // Each export gets a fresh timeout context. A failure goes to HandleError and the loop
        // keeps running.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout_);
        if (auto r = CollectAndExport(ctx); !r) HandleError(r.error());
        cancel();
        lock.lock();
      }
    });
  }

 private:
  base::Status CollectAndExport(const base::Context& ctx) {
    auto data = Collect(ctx);
    if (!data) return data.error();
    return exporter_->Export(ctx, *data);
  }
  void Stop() {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }

  std::shared_ptr<MetricExporter> exporter_;
  base::Duration interval_;
  base::Duration timeout_;
  std::jthread worker_;
};

}  // namespace

std::shared_ptr<MetricReader> NewManualReader() { return std::make_shared<ManualReader>(); }

std::shared_ptr<MetricReader> NewPeriodicReader(std::shared_ptr<MetricExporter> exporter, base::Duration interval,
                                                base::Duration timeout) {
  return std::make_shared<PeriodicReader>(std::move(exporter), interval, timeout);
}

// ---- Provider ------------------------------------------------------------------

MeterProvider::MeterProvider(MeterProviderOptions opts) : state_(std::make_shared<MeterProviderState>()) {
  state_->resource = opts.resource ? std::move(opts.resource) : std::make_shared<const Resource>();
  // Decided once here: with no readers, every instrument created later is disabled and records
  // nothing.
  state_->enabled = !opts.readers.empty();
  readers_ = std::move(opts.readers);
  for (const auto& r : readers_) {
    // Readers get a weak link to the state, so they do not keep the provider's data alive.
    r->provider_ = state_;
    r->Registered();
  }
}

MeterProvider::~MeterProvider() = default;

std::shared_ptr<Meter> MeterProvider::GetMeter(std::string scope_name) {
  return std::make_shared<Meter>(state_, std::move(scope_name));
}

size_t MeterProvider::reader_count() const { return readers_.size(); }

// Flushes every reader, even after a failure, and returns the first error.
base::Status MeterProvider::ForceFlush(const base::Context& ctx) {
  std::optional<base::Error> first;
  for (const auto& r : readers_) {
    if (auto st = r->ForceFlush(ctx); !st && !first) first = st.error();
  }
  if (first) return *first;
  return base::Ok();
}

// Only the first call shuts the readers down; later calls return success at once.
base::Status MeterProvider::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return base::Ok();
    shut_down_ = true;
  }
  std::optional<base::Error> first;
  for (const auto& r : readers_) {
    if (auto st = r->Shutdown(ctx); !st && !first) first = st.error();
  }
  if (first) return *first;
  return base::Ok();
}

namespace {
std::mutex& MPMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<MeterProvider>& GlobalMP() {
  static std::shared_ptr<MeterProvider> mp;
  return mp;
}
}  // namespace

void SetMeterProvider(std::shared_ptr<MeterProvider> mp) {
  std::lock_guard<std::mutex> lock(MPMu());
  GlobalMP() = std::move(mp);
}

// Returns an empty pointer until a provider has been set.
std::shared_ptr<MeterProvider> GetMeterProvider() {
  std::lock_guard<std::mutex> lock(MPMu());
  return GlobalMP();
}

}  // namespace orvik::observability
