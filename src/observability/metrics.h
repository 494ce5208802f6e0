// Metrics: the gateway's fourteen metric instruments and the operations that
// record into them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "src/observability/metric.h"

namespace orvik::observability {

// Metrics holds the instruments, all named "orvik.*". Every record method
// may be called from any thread and reports nothing. Durations are recorded
// in whole milliseconds (truncated), as floating-point numbers.
class Metrics {
 public:
  // NewMetrics creates the instruments on meter. An instrument that the
  // meter refuses with its description, unit and buckets is created again
  // without them.
  static std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Meter> meter);

  void RecordRequest(const base::Context& ctx, const std::string& upstream) const;
  void RecordRequestComplete(const base::Context& ctx, const std::string& upstream, base::Duration duration,
                             bool success) const;
  void RecordToolCall(const base::Context& ctx, const std::string& upstream, const std::string& tool,
                      base::Duration duration, const std::optional<base::Error>& err) const;
  void RecordResourceRead(const base::Context& ctx, const std::string& upstream, const std::string& resource,
                          base::Duration duration, const std::optional<base::Error>& err) const;
  void RecordPromptGet(const base::Context& ctx, const std::string& upstream, const std::string& prompt,
                       base::Duration duration, const std::optional<base::Error>& err) const;
  void RecordPolicyEvaluation(const base::Context& ctx, const std::string& policy, bool allowed) const;
  void RecordUpstreamConnect(const base::Context& ctx, const std::string& upstream) const;
  void RecordUpstreamDisconnect(const base::Context& ctx, const std::string& upstream) const;
  void RecordConnectionError(const base::Context& ctx, const std::string& upstream, const std::string& error_type) const;

  const std::shared_ptr<Meter>& meter() const { return meter_; }

 private:
  Metrics() = default;
  std::shared_ptr<Meter> meter_;
  std::optional<Int64Counter> requestsTotal;
  std::optional<Float64Histogram> requestDuration;
  std::optional<Int64UpDownCounter> requestsInFlight;
  std::optional<Int64Counter> toolCallsTotal;
  std::optional<Float64Histogram> toolCallDuration;
  std::optional<Int64Counter> toolCallErrors;
  std::optional<Int64Counter> resourceReadsTotal;
  std::optional<Float64Histogram> resourceReadDuration;
  std::optional<Int64Counter> promptGetsTotal;
  std::optional<Float64Histogram> promptGetDuration;
  std::optional<Int64Counter> policyEvaluationsTotal;
  std::optional<Int64Counter> policyDenials;
  std::optional<Int64UpDownCounter> upstreamConnections;
  std::optional<Int64Counter> connectionErrors;
};

// DurationMillis truncates d to whole milliseconds.
double DurationMillis(base::Duration d);

}  // namespace orvik::observability
