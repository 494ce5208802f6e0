// Context propagation across process boundaries in text headers: W3C trace
// context ("traceparent", "tracestate") and W3C baggage ("baggage").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"

namespace orvik::observability {

// Carrier holds header-like text pairs; keys are lower-case.
using Carrier = std::map<std::string, std::string>;

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const base::Context& ctx, Carrier& carrier) const = 0;
  virtual base::Context Extract(const base::Context& ctx, const Carrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};

std::shared_ptr<const TextMapPropagator> TraceContextPropagator();
std::shared_ptr<const TextMapPropagator> BaggagePropagator();
// CompositePropagator runs its members in order.
std::shared_ptr<const TextMapPropagator> CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members);

// Baggage: the name/value members carried in a context (value text kept
// as received, properties included).
using Baggage = std::vector<std::pair<std::string, std::string>>;
base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage);
const Baggage* BaggageFromContext(const base::Context& ctx);

// The process-wide propagator; by default one that does nothing.
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p);
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace orvik::observability
