/*
 * Builds the gateway's instruments on one meter and records gateway events into them. NewMetrics
 * creates each instrument through Make and stores the result in an optional. Every Record method
 * checks that optional before use, so an instrument the meter refused twice turns its recordings
 * into no-ops. Attributes carry the upstream name plus, per operation, a tool, resource, prompt,
 * policy or error type, and each distinct attribute set is aggregated as its own series. The
 * up-down counters rely on paired calls (request start and complete, connect and disconnect) made
 * with identical attributes.
 */
#include "src/observability/metrics.h"

namespace orvik::observability {

namespace {

// Histogram boundaries in milliseconds, built once on first call and shared by all three duration
// histograms. They must stay strictly increasing, or the meter refuses them and Make retries with
// empty options, which means the default boundaries.
const std::vector<double>& Buckets() {
  static const std::vector<double> b = {1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
  return b;
}

// Each creator falls back to a bare instrument when the meter refuses the
// options; a second refusal leaves the instrument out (recording nothing).
template <class T, class Fn>
std::optional<T> Make(const Meter& m, const std::string& name, const InstrumentOptions& opts, Fn create) {
  // create is a Meter member-function pointer. The first try passes the full options and the
  // second passes only the name, so a fallback instrument has no description, no unit and no
  // custom buckets.
  auto first = (m.*create)(name, opts);
  if (first) return std::move(*first);
  auto second = (m.*create)(name, InstrumentOptions{});
  if (second) return std::move(*second);
  return std::nullopt;
}

}  // namespace

// duration_cast to milliseconds truncates toward zero, so 1999 microseconds records as 1.0 and
// anything under 1 ms records as 0.0.
double DurationMillis(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::shared_ptr<Metrics> Metrics::NewMetrics(std::shared_ptr<Meter> meter) {
  // The constructor is private, so the object is built with new here rather than make_shared.
  std::shared_ptr<Metrics> m(new Metrics());
  m->meter_ = meter;
  const Meter& mt = *meter;
  // The helper lambdas capture mt by reference and run only inside this function, while meter
  // still holds the Meter.
  auto counter = [&](const char* name, const char* unit, const char* desc) {
    return Make<Int64Counter>(mt, name, {desc, unit, {}}, &Meter::CreateInt64Counter);
  };
  auto updown = [&](const char* name, const char* unit, const char* desc) {
    return Make<Int64UpDownCounter>(mt, name, {desc, unit, {}}, &Meter::CreateInt64UpDownCounter);
  };
  auto histogram = [&](const char* name, const char* desc) {
    return Make<Float64Histogram>(mt, name, {desc, "ms", Buckets()}, &Meter::CreateFloat64Histogram);
  };
  m->requestsTotal = counter("orvik.requests.total", "{request}", "Total number of requests processed");
  m->requestDuration = histogram("orvik.requests.duration", "Request duration in milliseconds");
  m->requestsInFlight = updown("orvik.requests.in_flight", "{request}", "Number of requests currently being processed");
  m->toolCallsTotal = counter("orvik.tool_calls.total", "{call}", "Total number of tool calls");
  m->toolCallDuration = histogram("orvik.tool_calls.duration", "Tool call duration in milliseconds");
  m->toolCallErrors = counter("orvik.tool_calls.errors", "{error}", "Total number of tool call errors");
  m->resourceReadsTotal = counter("orvik.resources.reads.total", "{read}", "Total number of resource reads");
  m->resourceReadDuration = histogram("orvik.resources.reads.duration", "Resource read duration in milliseconds");
  m->promptGetsTotal = counter("orvik.prompts.gets.total", "{get}", "Total number of prompt gets");
  m->promptGetDuration = histogram("orvik.prompts.gets.duration", "Prompt get duration in milliseconds");
  m->policyEvaluationsTotal = counter("orvik.policy.evaluations.total", "{evaluation}", "Total number of policy evaluations");
  m->policyDenials = counter("orvik.policy.denials.total", "{denial}", "Total number of policy denials");
  m->upstreamConnections = updown("orvik.connections.upstream", "{connection}", "Number of active upstream connections");
  m->connectionErrors = counter("orvik.connections.errors", "{error}", "Total number of connection errors");
  return m;
}

void Metrics::RecordRequest(const base::Context& ctx, const std::string& upstream) const {
  // Both instruments get the same upstream attribute. The in-flight series only returns to zero if
  // RecordRequestComplete is later called with the identical upstream string.
  if (requestsTotal) requestsTotal->Add(ctx, 1, {{"upstream", upstream}});
  if (requestsInFlight) requestsInFlight->Add(ctx, 1, {{"upstream", upstream}});
}

void Metrics::RecordRequestComplete(const base::Context& ctx, const std::string& upstream, base::Duration duration,
                                    bool success) const {
  if (requestsInFlight) requestsInFlight->Add(ctx, -1, {{"upstream", upstream}});
  // The duration series is split by upstream and success, so each upstream can yield two series
  // here.
  if (requestDuration) requestDuration->Record(ctx, DurationMillis(duration), {{"upstream", upstream}, {"success", success}});
}

void Metrics::RecordToolCall(const base::Context& ctx, const std::string& upstream, const std::string& tool,
                             base::Duration duration, const std::optional<base::Error>& err) const {
  std::vector<KeyValue> attrs = {{"upstream", upstream}, {"tool", tool}};
  if (toolCallsTotal) toolCallsTotal->Add(ctx, 1, attrs);
  if (toolCallDuration) toolCallDuration->Record(ctx, DurationMillis(duration), attrs);
  // Errors are counted only when err holds a value, and under the same upstream and tool
  // attributes as the total, so errors and calls line up series by series. attrs is moved here
  // because nothing reads it afterwards.
  if (err && toolCallErrors) toolCallErrors->Add(ctx, 1, std::move(attrs));
}

void Metrics::RecordResourceRead(const base::Context& ctx, const std::string& upstream, const std::string& resource,
                                 base::Duration duration, const std::optional<base::Error>&) const {
  std::vector<KeyValue> attrs = {{"upstream", upstream}, {"resource", resource}};
  if (resourceReadsTotal) resourceReadsTotal->Add(ctx, 1, attrs);
  if (resourceReadDuration) resourceReadDuration->Record(ctx, DurationMillis(duration), std::move(attrs));
}

void Metrics::RecordPromptGet(const base::Context& ctx, const std::string& upstream, const std::string& prompt,
                              base::Duration duration, const std::optional<base::Error>&) const {
  std::vector<KeyValue> attrs = {{"upstream", upstream}, {"prompt", prompt}};
  if (promptGetsTotal) promptGetsTotal->Add(ctx, 1, attrs);
  if (promptGetDuration) promptGetDuration->Record(ctx, DurationMillis(duration), std::move(attrs));
}

void Metrics::RecordPolicyEvaluation(const base::Context& ctx, const std::string& policy, bool allowed) const {
  std::vector<KeyValue> attrs = {{"policy", policy}, {"allowed", allowed}};
  if (policyEvaluationsTotal) policyEvaluationsTotal->Add(ctx, 1, attrs);
  // A denial is counted with allowed=false in its attributes, the same set as the denied series of
  // the evaluations counter.
  if (!allowed && policyDenials) policyDenials->Add(ctx, 1, std::move(attrs));
}

void Metrics::RecordUpstreamConnect(const base::Context& ctx, const std::string& upstream) const {
  // Pairs with RecordUpstreamDisconnect for the same upstream. A disconnect without a prior
  // connect drives that series below zero, which an up-down counter permits.
  if (upstreamConnections) upstreamConnections->Add(ctx, 1, {{"upstream", upstream}});
}

void Metrics::RecordUpstreamDisconnect(const base::Context& ctx, const std::string& upstream) const {
  if (upstreamConnections) upstreamConnections->Add(ctx, -1, {{"upstream", upstream}});
}

void Metrics::RecordConnectionError(const base::Context& ctx, const std::string& upstream,
                                    const std::string& error_type) const {
  if (connectionErrors) connectionErrors->Add(ctx, 1, {{"upstream", upstream}, {"error_type", error_type}});
}

}  // namespace orvik::observability
