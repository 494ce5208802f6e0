/*
 * Implements the W3C trace-context and baggage text propagators, a composite that chains them,
 * baggage storage in a context, and the process-wide propagator. Inject writes carrier entries
 * from the span or baggage in the context. Extract parses them back into a derived context and
 * returns the input context untouched on any malformed header. The composite runs its members in
 * list order, feeding each Extract result into the next. The global propagator starts as an empty
 * composite, which does nothing, and Provider::New replaces it under a mutex.
 */
#include "src/observability/propagation.h"

#include <mutex>

#include "lib/base/strings.h"
#include "src/observability/trace.h"

namespace orvik::observability {

namespace {

// ContextWithBaggage and BaggageFromContext must both use this key, or stored baggage could not be
// found again.
const std::string kBaggageKey = "observability.baggage";

// Uppercase hex is rejected, so "0A" fails where "0a" passes.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class TraceContextProp : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, Carrier& carrier) const override {
    const Span* span = SpanFromContext(ctx);
    // Without a span, or with an invalid span context, nothing is written and the carrier keeps
    // whatever it had.
    if (!span || !span->Context().IsValid()) return;
    const SpanContext& sc = span->Context();
    // Only the sampled bit is emitted, giving "00-<32 hex>-<16 hex>-01" or "-00".
    carrier["traceparent"] = "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.IsSampled() ? "-01" : "-00");
    if (!sc.trace_state.empty()) carrier["tracestate"] = sc.trace_state;
  }

  base::Context Extract(const base::Context& ctx, const Carrier& carrier) const override {
    auto it = carrier.find("traceparent");
    if (it == carrier.end()) return ctx;
    std::string_view tp = base::TrimSpace(it->second);
    // version-traceid-spanid-flags; future versions may append fields.
    if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
    std::string_view version = tp.substr(0, 2), flags = tp.substr(53, 2);
    // Version "ff" is forbidden, and both version and flags must be lowercase hex.
    if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(flags)) return ctx;
    // Version 00 must be exactly 55 characters; a later version may run longer only if a '-'
    // follows the flags.
    if (version == "00" && tp.size() != 55) return ctx;
    if (version != "00" && tp.size() > 55 && tp[55] != '-') return ctx;
    auto tid = TraceID::FromHex(tp.substr(3, 32));
    auto sid = SpanID::FromHex(tp.substr(36, 16));
    if (!tid || !sid || !tid->IsValid() || !sid->IsValid()) return ctx;
    SpanContext sc;
    sc.trace_id = *tid;
    sc.span_id = *sid;
    // flags has already passed IsLowerHex, so stoi cannot throw here; any flag bit other than
    // kFlagSampled is dropped.
    int f = std::stoi(std::string(flags), nullptr, 16);
    sc.flags = static_cast<uint8_t>(f & kFlagSampled);
    // tracestate is read only once traceparent is valid, and it is trimmed but not otherwise
    // checked.
    if (auto ts = carrier.find("tracestate"); ts != carrier.end()) sc.trace_state = std::string(base::TrimSpace(ts->second));
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

class BaggageProp : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, Carrier& carrier) const override {
    const Baggage* b = BaggageFromContext(ctx);
    if (!b || b->empty()) return;
    std::string out;
    // Members are joined as k=v with commas and no escaping, in the order they are stored.
    for (const auto& [k, v] : *b) {
      if (!out.empty()) out += ",";
      out += k + "=" + v;
    }
    carrier["baggage"] = out;
  }

  base::Context Extract(const base::Context& ctx, const Carrier& carrier) const override {
    auto it = carrier.find("baggage");
    if (it == carrier.end()) return ctx;
    Baggage b;
    for (const std::string& member : base::Split(it->second, ",")) {
      std::string_view m = base::TrimSpace(member);
      size_t eq = m.find('=');
      // A trailing comma also voids the header: "k=v," splits into "k=v" and an empty member that
      // has no '='.
      if (eq == std::string_view::npos || eq == 0) return ctx;  // one bad member voids the header
      std::string key(base::TrimSpace(m.substr(0, eq)));
      if (key.empty()) return ctx;
      // Only the first '=' splits, so "k=a=b" keeps the value "a=b", and any ';' properties stay
      // in the value.
      b.emplace_back(std::move(key), std::string(base::TrimSpace(m.substr(eq + 1))));
    }
    if (b.empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(b));
  }

  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

class Composite : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<const TextMapPropagator>> m) : members_(std::move(m)) {}
  void Inject(const base::Context& ctx, Carrier& carrier) const override {
    for (const auto& p : members_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const Carrier& carrier) const override {
    base::Context out = ctx;
    // Each member extracts from the context the previous one returned, so later members see what
    // earlier ones added.
    for (const auto& p : members_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> f;
    for (const auto& p : members_) {
      // Fields come in member order, and duplicates are kept.
      for (auto& x : p->Fields()) f.push_back(std::move(x));
    }
    return f;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

std::mutex& PropMu() {
  static std::mutex mu;
  return mu;
}
// Function-local statics are built on first use, so they exist even when called during another
// file's static initialisation; the default empty composite injects and extracts nothing.
std::shared_ptr<const TextMapPropagator>& GlobalProp() {
  static std::shared_ptr<const TextMapPropagator> p = std::make_shared<Composite>(std::vector<std::shared_ptr<const TextMapPropagator>>{});
  return p;
}

}  // namespace

std::shared_ptr<const TextMapPropagator> TraceContextPropagator() {
  static auto p = std::make_shared<TraceContextProp>();
  return p;
}
std::shared_ptr<const TextMapPropagator> BaggagePropagator() {
  static auto p = std::make_shared<BaggageProp>();
  return p;
}
std::shared_ptr<const TextMapPropagator> CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members) {
  return std::make_shared<Composite>(std::move(members));
}

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage) {
  return base::WithValue(ctx, kBaggageKey, std::move(baggage));
}
const Baggage* BaggageFromContext(const base::Context& ctx) { return ctx.ValueAs<Baggage>(kBaggageKey); }

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p) {
  // PropMu guards the shared_ptr swap; GetTextMapPropagator hands out a copy, so a caller keeps
  // its propagator alive across a later Set.
  std::lock_guard<std::mutex> lock(PropMu());
  GlobalProp() = std::move(p);
}
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  std::lock_guard<std::mutex> lock(PropMu());
  return GlobalProp();
}

}  // namespace orvik::observability
