// Accumulator: extra fields of one call's canonical log line, collected by
// the call path and emitted by the logging interceptor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/time.h"
#include "lib/log/log.h"
#include "src/pipeline/request.h"

namespace orvik::logging {

// kAccumulatorKey is the request Metadata key of a call's accumulator.
inline constexpr const char* kAccumulatorKey = "canonical.accumulator";

// Accumulator is safe for concurrent use by the tasks of one call.
class Accumulator {
 public:
  void SetField(std::string key, log::Value value);
  void AddCounter(const std::string& key, int64_t delta);
  void AddLatency(const std::string& key, base::Duration d);
  // Attrs gives every field, counter and latency (key + "_ms", in
  // milliseconds with fractions) sorted by key in byte order.
  log::Attrs Attrs() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, log::Value> fields_;
  std::map<std::string, int64_t> counters_;
  std::map<std::string, base::Duration> latencies_;
};

std::shared_ptr<Accumulator> NewAccumulator();

// FromMetadata gives the accumulator under "canonical.accumulator", or
// nullptr.
std::shared_ptr<Accumulator> FromMetadata(const pipeline::MetadataMap& metadata);

}  // namespace orvik::logging
