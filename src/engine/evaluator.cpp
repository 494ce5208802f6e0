/*
 * Holds evaluators by type, finds the tenant scope of a call and converts guardrail decisions into
 * audit events. The registry is a map from evaluator type to evaluator. Evaluate looks up the
 * guardrail's evaluator type and forwards the call, and Close shuts every evaluator down. The
 * audit recorder turns each GuardrailEvent into an observability event, mapping the decision to a
 * severity and an outcome. It then writes the event through the pipeline recorder, waiting for
 * storage or only queuing it.
 */
#include "src/engine/evaluator.h"

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"

namespace orvik::engine {

void EvaluatorRegistry::Register(std::shared_ptr<Evaluator> e) {
  // A null evaluator is dropped silently, so NewEvaluatorRegistry may be given nulls.
  if (!e) return;
  // Keyed by Type(); registering a second evaluator of the same type replaces the first.
  evaluators_[e->Type()] = std::move(e);
}

std::shared_ptr<Evaluator> EvaluatorRegistry::Get(const std::string& type) const {
  auto it = evaluators_.find(type);
  return it == evaluators_.end() ? nullptr : it->second;
}

base::Result<Decision> EvaluatorRegistry::Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                                   const ActiveGuardrail& g) const {
  auto e = Get(g.EvaluatorType);
  // A guardrail whose type has no evaluator becomes an error; the interceptor decides what that
  // means for the call.
  if (!e) return base::Errorf("no evaluator registered for type {}", base::Quote(g.EvaluatorType));
  return e->Evaluate(ctx, req, g);
}

base::Status EvaluatorRegistry::Close() {
  std::optional<base::Error> first;
  // Every evaluator is closed even after one fails, in the map's order (by type name). Only the
  // first failure is returned, wrapped with its type.
  for (auto& [type, e] : evaluators_) {
    auto st = e->Close();
    if (!st && !first) first = base::Wrapf(st.error(), "closing evaluator {}", base::Quote(type));
  }
  if (first) return *first;
  return base::Ok();
}

std::shared_ptr<EvaluatorRegistry> NewEvaluatorRegistry(std::vector<std::shared_ptr<Evaluator>> evaluators) {
  auto r = std::make_shared<EvaluatorRegistry>();
  for (auto& e : evaluators) r->Register(std::move(e));
  return r;
}

TenantScope tenantScope(const base::Context& ctx) {
  auto t = pipeline::TenantFromContext(ctx);
  // Without a tenant in the context the scope is three empty texts.
  if (!t) return {};
  return {t->OrganizationID, t->WorkspaceID, t->GatewayID};
}

namespace {

class auditRecorder final : public EventRecorder {
 public:
  explicit auditRecorder(std::shared_ptr<observability::EventRecorder> events) : events_(std::move(events)) {}

  base::Status RecordGuardrailEvent(const base::Context& ctx, const GuardrailEvent& g) override {
    // With no pipeline recorder every event is accepted and dropped.
    if (!events_) return base::Ok();
    return events_->Record(ctx, toEvent(g));
  }

  base::Status QueueGuardrailEvent(const base::Context& ctx, const GuardrailEvent& g) override {
    if (!events_) return base::Ok();
    return events_->RecordQueued(ctx, toEvent(g));
  }

  base::Status QueueGuardrailEvents(const base::Context& ctx, const std::vector<GuardrailEvent>& gs) override {
    if (!events_) return base::Ok();
    std::vector<observability::Event> events;
    events.reserve(gs.size());
    for (const auto& g : gs) events.push_back(toEvent(g));
    // One RecordQueued call for the whole list, so the events of one call are queued together, not
    // one by one.
    return events_->RecordQueued(ctx, std::move(events));
  }

 private:
  static observability::Event toEvent(const GuardrailEvent& g) {
    observability::DetailsMap details;
    details["guardrail_id"] = g.GuardrailID;
    details["guardrail_slug"] = g.GuardrailSlug;
    details["guardrail_type"] = g.GuardrailType;
    // resource_type is derived from the guardrail type by the storage helper, not copied from the
    // event.
    details["resource_type"] = storage::GuardrailResourceLabel(g.GuardrailType);
    details["enforcement_mode"] = g.EnforcementMode;
    // The JSON texts are embedded as values; one that does not parse (it
    // never should) is kept as its text rather than dropped.
    auto embed = [&](const char* key, const std::string& text) {
      // Empty texts are skipped, so the key is absent, not null or "".
      if (text.empty()) return;
      auto v = json::Parse(text);
      details[key] = v ? std::move(*v) : json::Value(text);
    };
    embed("trigger_details", g.TriggerDetails);
    embed("matches", g.Matches);
    embed("request_context", g.RequestContext);

    observability::Event ev;
    // Only the exact type "governance" gives a governance event; every other type is filed as
    // "guardrail".
    bool governance = g.GuardrailType == "governance";
    ev.Type = governance ? "governance" : "guardrail";
    // Mapping: block → error/deny, alert → warning/alert, redact → info/redact, monitor →
    // info/monitor, and any other action, including empty, → info/allow.
    if (g.Action == kActionBlock) {
      ev.Severity = "error";
      ev.Outcome = "deny";
    } else if (g.Action == kActionAlert) {
      ev.Severity = "warning";
      ev.Outcome = "alert";
    } else {
      ev.Severity = "info";
      if (g.Action == kActionRedact) {
        ev.Outcome = "redact";
      } else if (g.Action == kActionMonitor) {
        ev.Outcome = "monitor";
      } else {
        ev.Outcome = "allow";
      }
    }
    ev.TraceID = g.TraceID;
    ev.Upstream = g.Upstream;
    // The event's Action carries the tool name; the decision itself is carried by Outcome.
    ev.Action = g.ToolName;
    ev.Principal = g.Principal;
    ev.UserID = g.UserID;
    ev.UserEmail = g.UserEmail;
    ev.UserName = g.UserName;
    ev.OrganizationID = g.OrganizationID;
    ev.WorkspaceID = g.WorkspaceID;
    ev.GatewayID = g.GatewayID;
    ev.Details = std::move(details);
    return ev;
  }

  std::shared_ptr<observability::EventRecorder> events_;
};

}  // namespace

std::shared_ptr<EventRecorder> newAuditRecorder(std::shared_ptr<observability::EventRecorder> events) {
  return std::make_shared<auditRecorder>(std::move(events));
}

}  // namespace orvik::engine
