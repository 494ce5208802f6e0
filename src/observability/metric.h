// A small in-process metrics facility: a meter provider, meters and three
// instrument kinds (integer counter, integer up-down counter, floating-point
// histogram with explicit buckets), aggregated per attribute set with
// cumulative temporality and read by metric readers.
//
// A meter provider without readers hands out instruments that record
// nothing. A `ManualReader` collects on request; a `PeriodicReader`
// collects on its own thread and hands the data to a `MetricExporter`.
//
// Thread safety: every type here may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/observability/attribute.h"
#include "src/observability/resource.h"

namespace orvik::observability {

// ---- Collected data ---------------------------------------------------------

struct NumberPoint {
  std::vector<KeyValue> attributes;  // sorted by key
  base::Time start_time;
  base::Time time;
  int64_t value = 0;
};

struct HistogramPoint {
  std::vector<KeyValue> attributes;  // sorted by key
  base::Time start_time;
  base::Time time;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<double> bounds;
  std::vector<uint64_t> bucket_counts;  // bounds.size() + 1 buckets
};

enum class InstrumentKind { kCounter, kUpDownCounter, kHistogram };

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
  bool monotonic = false;
  std::vector<NumberPoint> sum_points;          // counters
  std::vector<HistogramPoint> histogram_points;  // histograms
};

struct ScopeMetrics {
  std::string scope_name;
  std::vector<MetricData> metrics;
};

struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scope_metrics;
};

// ---- Instruments ------------------------------------------------------------

namespace internal {
struct InstrumentState;
}

class Int64Counter {
 public:
  explicit Int64Counter(std::shared_ptr<internal::InstrumentState> s) : s_(std::move(s)) {}
  // Add ignores negative increments: a counter only grows.
  void Add(const base::Context& ctx, int64_t incr, std::vector<KeyValue> attrs = {}) const;

 private:
  std::shared_ptr<internal::InstrumentState> s_;
};

class Int64UpDownCounter {
 public:
  explicit Int64UpDownCounter(std::shared_ptr<internal::InstrumentState> s) : s_(std::move(s)) {}
  void Add(const base::Context& ctx, int64_t incr, std::vector<KeyValue> attrs = {}) const;

 private:
  std::shared_ptr<internal::InstrumentState> s_;
};

class Float64Histogram {
 public:
  explicit Float64Histogram(std::shared_ptr<internal::InstrumentState> s) : s_(std::move(s)) {}
  void Record(const base::Context& ctx, double value, std::vector<KeyValue> attrs = {}) const;

 private:
  std::shared_ptr<internal::InstrumentState> s_;
};

struct InstrumentOptions {
  std::string description;
  std::string unit;
  std::vector<double> bucket_boundaries;  // histograms only; empty: the default boundaries
};

// The default histogram boundaries.
const std::vector<double>& DefaultBucketBoundaries();

class MeterProviderState;

// Meter creates instruments. Creating an instrument of a name that exists
// already (same kind) returns the same instrument. An invalid name, a unit
// longer than 63 ASCII characters, or boundaries that are not strictly
// increasing are refused with an error.
class Meter {
 public:
  Meter(std::shared_ptr<MeterProviderState> provider, std::string scope_name)
      : provider_(std::move(provider)), scope_(std::move(scope_name)) {}
  base::Result<Int64Counter> CreateInt64Counter(const std::string& name, const InstrumentOptions& opts = {}) const;
  base::Result<Int64UpDownCounter> CreateInt64UpDownCounter(const std::string& name, const InstrumentOptions& opts = {}) const;
  base::Result<Float64Histogram> CreateFloat64Histogram(const std::string& name, const InstrumentOptions& opts = {}) const;
  const std::string& scope_name() const { return scope_; }

 private:
  base::Result<std::shared_ptr<internal::InstrumentState>> Create(const std::string& name, InstrumentKind kind,
                                                                  const InstrumentOptions& opts) const;
  std::shared_ptr<MeterProviderState> provider_;
  std::string scope_;
};

// ---- Readers and exporters ----------------------------------------------------

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual base::Status Export(const base::Context& ctx, const ResourceMetrics& data) = 0;
  virtual base::Status ForceFlush(const base::Context& ctx) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

class MetricReader {
 public:
  virtual ~MetricReader() = default;
  // Collect reads the current cumulative state of every instrument.
  base::Result<ResourceMetrics> Collect(const base::Context& ctx);
  virtual base::Status ForceFlush(const base::Context& ctx) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;

 private:
  friend class MeterProvider;
  std::weak_ptr<MeterProviderState> provider_;
  std::mutex mu_;
  bool shut_down_ = false;

 protected:
  virtual void Registered() {}
  bool IsShutDown();
  void MarkShutDown();
};

// NewManualReader collects only when asked.
std::shared_ptr<MetricReader> NewManualReader();
// NewPeriodicReader collects every interval on its own thread and exports;
// Shutdown makes one last collection and export.
std::shared_ptr<MetricReader> NewPeriodicReader(std::shared_ptr<MetricExporter> exporter,
                                                base::Duration interval = std::chrono::seconds(60),
                                                base::Duration timeout = std::chrono::seconds(30));

struct MeterProviderOptions {
  std::shared_ptr<const Resource> resource;
  std::vector<std::shared_ptr<MetricReader>> readers;
};

class MeterProvider {
 public:
  explicit MeterProvider(MeterProviderOptions opts);
  ~MeterProvider();
  std::shared_ptr<Meter> GetMeter(std::string scope_name);
  base::Status ForceFlush(const base::Context& ctx);
  base::Status Shutdown(const base::Context& ctx);
  size_t reader_count() const;

 private:
  std::shared_ptr<MeterProviderState> state_;
  std::vector<std::shared_ptr<MetricReader>> readers_;
  std::mutex mu_;
  bool shut_down_ = false;
};

// The process-wide meter provider; nullptr until one is installed.
void SetMeterProvider(std::shared_ptr<MeterProvider> mp);
std::shared_ptr<MeterProvider> GetMeterProvider();

}  // namespace orvik::observability
