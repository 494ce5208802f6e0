/*
 * Runs guardrails around a proxied call in two phases. In the request phase it loads the active
 * guardrails and evaluates them in parallel on a worker pool. Incomplete scans, redactions with
 * nothing to redact and evaluator failures become blocks, and the audit events are recorded before
 * redaction and masking apply. The request phase leaves redact decisions, the lists of response
 * and outcome guardrails and the secret masker in req.Metadata. The response phase reads only that
 * metadata, so without it AfterResponse finds no work and returns Ok.
 */
#include "src/engine/interceptor.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/engine/call_scratch.h"
#include "src/engine/redaction.h"

namespace orvik::engine {

namespace {

// Writer options shared by every event JSON field so their escaping is consistent.
json::WriteOptions EventJSON() {
  json::WriteOptions o;
  o.escape_html = true;
  return o;
}

// Redaction needs the text to replace: a decision with no matches, or with any match lacking a
// value, cannot redact and is blocked by stampDecision.
bool HasRedactableValues(const Decision& d) {
  if (d.Matches.empty()) return false;
  for (const auto& m : d.Matches) {
    if (m.Value.empty()) return false;
  }
  return true;
}

// MaskedValue: the value as audit events and traces keep it.
std::string MaskedValue(const Decision& d, const Match& m, const SecretMasker* masker) {
  // A secret-pattern match, or any match of a redacting decision, is replaced whole by the marker;
  // other values go through the masker when one is given.
  if (m.Pattern == "secret_pattern" || d.Action == kActionRedact) return std::string(kRedactedMarker);
  if (masker && !m.Value.empty()) return masker->Mask(m.Value);
  return m.Value;
}

// Works on a copy so the shared decision is untouched; with no masker only the marker rule of
// MaskedValue applies.
json::Value MaskedDecisionJSON(const Decision& d) {
  Decision copy = d;
  for (auto& m : copy.Matches) m.Value = MaskedValue(d, m, nullptr);
  return DecisionToJSON(copy);
}

// TypedList returns the list under key (M is DecisionsMeta or
// GuardrailsMeta), or nullptr when there is none or it is empty.
template <class M>
std::shared_ptr<const M> TypedList(const pipeline::Request& req, const char* key) {
  auto it = req.Metadata.find(key);
  if (it == req.Metadata.end()) return nullptr;
  // Metadata entries are std::any holding shared_ptr<const MetadataJSON>; a value of another type
  // or a non-M object gives nullptr rather than throwing.
  const auto* p = std::any_cast<std::shared_ptr<const pipeline::MetadataJSON>>(&it->second);
  auto m = p ? std::dynamic_pointer_cast<const M>(*p) : nullptr;
  if (!m || m->list.empty()) return nullptr;
  return m;
}

bool AnyPartial(const DecisionList& decisions) {
  for (const auto& d : decisions) {
    if (d && d->ScannedPartial) return true;
  }
  return false;
}

// Reads the masker BeforeRequest stored, so the response phase masks with the same values the
// request phase found.
std::shared_ptr<const SecretMasker> CallMasker(const pipeline::Request& req) {
  auto it = req.Metadata.find(kMetaSecretMasker);
  if (it == req.Metadata.end()) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<const SecretMasker>>(&it->second);
  return p ? *p : nullptr;
}

// Rethrows to reach the exception's message; anything not derived from std::exception gets fixed
// text.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string ExceptionType(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return typeid(ex).name();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

// Null entries are skipped, and match values are masked before serialisation.
json::Value DecisionsMeta::ToJSON() const {
  json::Array a;
  for (const auto& d : list) {
    if (d) a.push_back(MaskedDecisionJSON(*d));
  }
  return json::Value(std::move(a));
}

json::Value GuardrailsMeta::ToJSON() const {
  json::Array a;
  for (const auto& g : list) {
    if (g) a.push_back(ActiveGuardrailToJSON(*g));
  }
  return json::Value(std::move(a));
}

// Copies the guardrail's identity onto an evaluator's decision and turns any non-allow verdict
// into the action ActionForMode gives for the enforcement mode.
void stampDecision(const ActiveGuardrail& g, Decision& d) {
  d.GuardrailID = g.ID;
  d.Slug = g.Slug;
  d.Name = g.Name;
  d.GuardrailType = g.Type;
  // A stateful evaluator that already set its own mode keeps it; every other decision takes the
  // guardrail's configured mode.
  if (!(g.EvaluatorType == guardrails::kEvaluatorStateful && !d.EnforcementMode.empty())) {
    d.EnforcementMode = g.EnforcementMode;
  }
  // Set before the allow check so that an evaluator-supplied cause is never overwritten and allows
  // get no cause.
  if (d.Action != kActionAllow && d.Cause.empty()) d.Cause = kCauseGuardrailMatch;
  if (d.Action == kActionAllow) return;
  d.Action = ActionForMode(d.EnforcementMode);
  // Example: a redact-mode guardrail whose single match has an empty Value ends up as block.
  if (d.Action == kActionRedact && !HasRedactableValues(d)) d.Action = kActionBlock;
}

// Used when no evaluator verdict exists (missing evaluator, error, thrown exception), so the call
// is refused whatever the guardrail's mode.
Decision failClosedDecision(const ActiveGuardrail& g, std::string message) {
  Decision d;
  d.Action = kActionBlock;
  d.Phase = kPhaseRequest;
  d.Cause = kCauseEvaluationUnavailable;
  d.Message = std::move(message);
  d.GuardrailID = g.ID;
  d.Slug = g.Slug;
  d.Name = g.Name;
  d.EnforcementMode = g.EnforcementMode;
  d.GuardrailType = g.Type;
  return d;
}

// Serialises matches for an audit event; field names are masked too, since a secret can appear in
// a field path.
std::string matchesJSON(const Decision& d, const SecretMasker* masker) {
  // No matches yields the JSON literal null rather than an empty array.
  if (d.Matches.empty()) return "null";
  json::Array a;
  for (const auto& m : d.Matches) {
    std::string field = masker ? masker->Mask(m.Field) : m.Field;
    a.push_back(json::Object{
        {"Field", field}, {"Phase", m.Phase}, {"Value", MaskedValue(d, m, masker)}, {"Pattern", m.Pattern}});
  }
  return json::Write(json::Value(std::move(a)), EventJSON());
}

// Collects secret patterns from the guardrails' "secret_patterns" config and the literal values of
// secret-pattern matches; returns nullptr when both lists are empty.
std::shared_ptr<const SecretMasker> secretMaskerFor(const GuardrailList& guards, const DecisionList& decisions) {
  std::vector<std::string> patterns;
  for (const auto& g : guards) {
    const json::Value* list = g->ConfigValue("secret_patterns");
    if (!list || !list->IsArray()) continue;
    for (const auto& p : list->AsArray()) {
      if (p.IsString() && !p.AsString().empty()) patterns.push_back(p.AsString());
    }
  }
  // Extra patterns are added only when some guardrail configured its own, so no guardrail asking
  // for masking means no masker from patterns.
  if (!patterns.empty()) {
    const auto& extra = ExtraSecretPatterns();
    patterns.insert(patterns.end(), extra.begin(), extra.end());
  }
  std::vector<std::string> values;
  for (const auto& d : decisions) {
    if (!d) continue;
    for (const auto& m : d->Matches) {
      if (m.Pattern == "secret_pattern" && !m.Value.empty()) values.push_back(m.Value);
    }
  }
  // Longer texts first, so that one holding another is masked whole.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  auto masker = std::make_shared<const SecretMasker>(patterns, std::move(values));
  return masker->empty() ? nullptr : masker;
}

namespace {

// Recurses through objects and arrays checking only string leaves; object keys and numbers are
// never tested.
bool AnyStringContains(const json::Value& v, const Replacer& r) {
  switch (v.type()) {
    case json::Type::kObject:
      for (const auto& m : v.AsObject()) {
        if (AnyStringContains(m.value, r)) return true;
      }
      return false;
    case json::Type::kArray:
      for (const auto& e : v.AsArray()) {
        if (AnyStringContains(e, r)) return true;
      }
      return false;
    case json::Type::kString:
      return r.Contains(v.AsString());
    default:
      return false;
  }
}

// Tells whether any matched value occurs in the resource URI or in the tool, prompt or raw request
// text; a decision whose matches all lack values redacts nothing.
bool RedactsSomething(const pipeline::Request& req, const Decision& d) {
  std::vector<std::string> values;
  for (const auto& m : d.Matches) {
    if (!m.Value.empty()) values.push_back(m.Value);
  }
  Replacer r(std::move(values));
  if (r.empty()) return false;
  if (!req.ResourceURI.empty() && r.Contains(req.ResourceURI)) return true;
  for (const std::string* text : {&req.ToolParams, &req.PromptParams, &req.RawRequest}) {
    if (text->empty()) continue;
    auto v = json::Parse(*text);
    // Text that parses as JSON is searched through its string values only; text that does not
    // parse is searched as a whole.
    if (v ? AnyStringContains(*v, r) : r.Contains(*text)) return true;
  }
  return false;
}

}  // namespace

// Decisions are shared and const, so a changed one is copied and its pointer replaced; other
// holders of the old decision keep seeing redact.
void unredactableAsBlock(const pipeline::Request& req, DecisionList& decisions) {
  for (auto& d : decisions) {
    if (!d || d->Action != kActionRedact || RedactsSomething(req, *d)) continue;
    auto n = std::make_shared<Decision>(*d);
    n->Action = kActionBlock;
    d = std::move(n);
  }
}

GuardrailInterceptor::GuardrailInterceptor(std::shared_ptr<GuardrailLoader> loader,
                                           std::shared_ptr<EvaluatorRegistry> evaluators,
                                           std::shared_ptr<EventRecorder> recorder, std::set<std::string> skip,
                                           size_t workers)
    : loader_(std::move(loader)),
      evaluators_(std::move(evaluators)),
      recorder_(std::move(recorder)),
      skipUnsupported_(std::move(skip)),
      pool_(workers) {}

// The skip list becomes a set for per-guardrail lookup; the worker count is left to the
// constructor's default.
std::shared_ptr<GuardrailInterceptor> NewGuardrailInterceptor(std::shared_ptr<GuardrailLoader> loader,
                                                              std::shared_ptr<EvaluatorRegistry> evaluators,
                                                              std::shared_ptr<EventRecorder> recorder,
                                                              std::vector<std::string> skip) {
  return std::make_shared<GuardrailInterceptor>(std::move(loader), std::move(evaluators), std::move(recorder),
                                                std::set<std::string>(skip.begin(), skip.end()));
}

// With no registry there is nothing to close.
base::Status GuardrailInterceptor::Close() {
  if (!evaluators_) return base::Ok();
  return evaluators_->Close();
}

// ---- Request phase ----------------------------------------------------------

base::Status GuardrailInterceptor::BeforeRequest(const base::Context& ctx, pipeline::Request& req) {
  // An interceptor built without a loader cannot know what to apply; it
  // refuses rather than let every call through unchecked.
  if (!loader_) return base::Wrap(base::New("no guardrail loader"), "loading guardrails");
  auto loaded = loader_->LoadActiveGuardrails(ctx);
  if (!loaded) return base::Wrap(loaded.error(), "loading guardrails");
  // No active guardrails means no metadata is written, so the response phase also does nothing.
  if (loaded->empty()) return base::Ok();
  GuardrailList guards;
  guards.reserve(loaded->size());
  // Guardrails are moved into shared const objects because decisions and later metadata lists keep
  // pointers to them.
  for (auto& g : *loaded) guards.push_back(std::make_shared<const ActiveGuardrail>(std::move(g)));

  // Evaluators of this call share their decoding and canonical forms.
  req.Metadata[kMetaCallScratch] = std::make_shared<CallScratch>();
  DecisionList decisions = evaluateAll(ctx, req, guards);
  // Removed straight after evaluation so the scratch never outlives the evaluators that use it.
  req.Metadata.erase(kMetaCallScratch);
  // Order matters: partial scans and unredactable redactions must become blocks before events are
  // recorded and the block choice is made.
  failClosedPartialRequestScans(decisions);
  unredactableAsBlock(req, decisions);
  // The masker is built from the final decisions so the recorded events already hide found
  // secrets.
  std::shared_ptr<const SecretMasker> masker = secretMaskerFor(guards, decisions);
  recordEvents(ctx, req, decisions, masker.get());

  Action strictest(kActionAllow);
  DecisionPtr first_block;
  DecisionList redacts;
  for (const auto& d : decisions) {
    if (Stricter(d->Action, strictest)) strictest = d->Action;
    // Decisions are in the order evaluations finished, so the first block is the earliest to
    // complete, not the first configured.
    if (d->Action == kActionBlock && !first_block) first_block = d;
    if (d->Action == kActionRedact) redacts.push_back(d);
  }

  // Stored for AfterResponse, which reads it back through CallMasker.
  if (masker) req.Metadata[kMetaSecretMasker] = masker;
  if (!redacts.empty()) {
    applyRedaction(req, redacts, masker.get());
    // The redact decisions are kept so the response phase can redact the result with the same
    // values.
    req.Metadata[kMetaRedactDecisions] =
        std::shared_ptr<const pipeline::MetadataJSON>(std::make_shared<DecisionsMeta>(std::move(redacts)));
  } else if (masker && (masker->HasValues() || AnyPartial(decisions))) {
    // The credential policy reads every text of the request; only what it
    // found, or what an incomplete scan may have missed, needs masking.
    maskObservedRequest(req, *masker);
  }

  GuardrailList response_guards, outcome_guards;
  for (const auto& g : guards) {
    const json::Value* scan = g->ConfigValue("scan_responses");
    // Content-flow guardrails always scan responses; others only when their config sets
    // scan_responses to boolean true.
    if (g->EvaluatorType == guardrails::kEvaluatorContentFlow || (scan && scan->IsBool() && scan->AsBool())) {
      response_guards.push_back(g);
    }
    if (evaluators_) {
      auto e = evaluators_->Get(g->EvaluatorType);
      // Only evaluators implementing OutcomeRecorder are told the call's result later.
      if (e && dynamic_cast<OutcomeRecorder*>(e.get())) outcome_guards.push_back(g);
    }
  }
  // Empty lists are not stored, matching TypedList's treatment of empty as absent.
  auto put_guards = [&](const char* key, GuardrailList list) {
    if (list.empty()) return;
    req.Metadata[key] = std::shared_ptr<const pipeline::MetadataJSON>(std::make_shared<GuardrailsMeta>(std::move(list)));
  };
  put_guards(kMetaResponseGuardrails, std::move(response_guards));
  put_guards(kMetaOutcomeGuardrails, std::move(outcome_guards));

  // Any block refuses the call; first_block is set whenever strictest is block, since a block
  // decision sets both.
  if (strictest == kActionBlock) {
    return NewGuardrailBlockError(first_block->Name, first_block->Slug, first_block->GuardrailType,
                                  std::string(kPhaseRequest), first_block);
  }
  // Evaluations cut short by the call's own cancellation gave no decision:
  // the call cannot count as allowed.
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

DecisionList GuardrailInterceptor::evaluateAll(const base::Context& ctx, const pipeline::Request& req,
                                               const GuardrailList& guards) {
  // Named variables, not a structured binding: lambdas below capture them.
  base::Context ectx = base::Context::Background();
  base::CancelFunc cancel;
  // The derived context lets one block cancel evaluations still running or waiting for a slot.
  std::tie(ectx, cancel) = base::WithCancel(ctx);
  std::mutex mu;
  DecisionList decisions;
  GuardrailList candidates;
  bool blocked = false;

  // Runs on pool threads; decisions, candidates and blocked are only touched under mu.
  std::function<void(size_t)> task = [&](size_t i) {
    const ActiveGuardrail& g = *guards[i];
    if (ectx.Done()) return;  // gave up waiting for a slot
    std::optional<Decision> d = evaluateOneRecovered(ectx, req, g);
    if (!d) return;
    auto shared = std::make_shared<const Decision>(std::move(*d));
    std::lock_guard<std::mutex> lock(mu);
    // Only non-blocking results of evaluators that can undo their work become rollback candidates.
    if (shared->Action != kActionBlock && evaluators_) {
      auto e = evaluators_->Get(g.EvaluatorType);
      if (e && dynamic_cast<Rollbackable*>(e.get())) candidates.push_back(guards[i]);
    }
    decisions.push_back(shared);
    // The first block cancels the rest, since one refusal already decides the call.
    if (shared->Action == kActionBlock) {
      blocked = true;
      cancel();
    }
  };
  pool_.RunAll(guards.size(), kMaxParallelEvaluations, task);

  // Once the call is refused, side effects of evaluations that allowed it are undone.
  if (blocked) rollback(req, candidates);
  // Called again unconditionally to release the derived context when nothing blocked.
  cancel();
  return decisions;
}

// Turns an exception from an evaluator into a logged block for that guardrail so one faulty
// evaluator cannot end the whole call.
std::optional<Decision> GuardrailInterceptor::evaluateOneRecovered(const base::Context& ectx,
                                                                   const pipeline::Request& req,
                                                                   const ActiveGuardrail& g) {
  try {
    return evaluateOne(ectx, req, g);
  } catch (...) {
    auto e = std::current_exception();
    std::string what = ExceptionText(e);
    log::Default().Error("guardrail evaluator panicked; recovered and failing closed",
                         {{"guardrail_id", g.ID},
                          {"guardrail_slug", g.Slug},
                          {"enforcement_mode", g.EnforcementMode},
                          {"panic", what},
                          {"stack", "exception of type " + ExceptionType(e)}});
    return failClosedDecision(g, "evaluator panicked: " + what);
  }
}

std::optional<Decision> GuardrailInterceptor::evaluateOne(const base::Context& ectx, const pipeline::Request& req,
                                                          const ActiveGuardrail& g) {
  std::shared_ptr<Evaluator> e = evaluators_ ? evaluators_->Get(g.EvaluatorType) : nullptr;
  if (!e) {
    // A type listed as unsupported on this deployment is skipped silently; any other missing type
    // fails closed.
    if (skipUnsupported_.count(g.EvaluatorType)) {
      log::Default().Debug("guardrail skipped: evaluator type unsupported on this deployment",
                           {{"guardrail_id", g.ID}, {"guardrail_slug", g.Slug}, {"evaluator_type", g.EvaluatorType}});
      return std::nullopt;
    }
    return failClosedDecision(g, "no evaluator registered for type " + base::Quote(g.EvaluatorType));
  }
  auto r = e->Evaluate(ectx, req, g);
  if (!r) {
    // An error caused by the shared cancellation gives no decision; BeforeRequest then reports the
    // call's own cancellation if that was the cause.
    if (ectx.Done()) return std::nullopt;
    return failClosedDecision(g, "evaluation error: " + r.error().message());
  }
  Decision d = std::move(*r);
  // Phase is forced here because evaluators only describe what they saw, not when.
  d.Phase = kPhaseRequest;
  for (auto& m : d.Matches) m.Phase = kPhaseRequest;
  stampDecision(g, d);
  return d;
}

// Replaces a partial-scan decision with a fresh block when its mode would block or redact; other
// modes keep the partial decision as is.
void GuardrailInterceptor::failClosedPartialRequestScans(DecisionList& decisions) {
  for (auto& d : decisions) {
    if (!d->ScannedPartial) continue;
    Action a = ActionForMode(d->EnforcementMode);
    if (a != kActionBlock && a != kActionRedact) continue;
    std::string reason = d->Message.empty() ? kDefaultRequestScanIncompleteReason : d->Message;
    log::Default().Warn("request guardrail scan incomplete; failing closed",
                        {{"guardrail_id", d->GuardrailID},
                         {"guardrail_slug", d->Slug},
                         {"enforcement_mode", d->EnforcementMode},
                         {"reason", reason}});
    auto n = std::make_shared<Decision>();
    n->Action = kActionBlock;
    n->GuardrailID = d->GuardrailID;
    n->Slug = d->Slug;
    n->Name = d->Name;
    n->GuardrailType = d->GuardrailType;
    n->EnforcementMode = d->EnforcementMode;
    n->Phase = kPhaseRequest;
    n->Cause = kCauseRequestScanIncomplete;
    n->Message = std::move(reason);
    n->ScannedPartial = true;
    d = std::move(n);
  }
}

void GuardrailInterceptor::rollback(const pipeline::Request& req, const GuardrailList& candidates) {
  // Uses its own five-second context because the evaluation context was already cancelled by the
  // block that triggered rollback.
  auto [rctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  for (const auto& g : candidates) {
    auto e = evaluators_->Get(g->EvaluatorType);
    auto* rb = e ? dynamic_cast<Rollbackable*>(e.get()) : nullptr;
    if (!rb) continue;
    if (auto st = rb->Rollback(rctx, req, *g); !st) {
      log::Default().Warn("failed to rollback guardrail evaluation",
                          {{"guardrail_id", g->ID}, {"guardrail_slug", g->Slug}, {"error", st.error()}});
    }
  }
  cancel();
}

// Builds one audit event per decision, masking match fields and values; does nothing without a
// recorder.
void GuardrailInterceptor::recordEvents(const base::Context& ctx, const pipeline::Request& req,
                                        const DecisionList& decisions, const SecretMasker* masker) {
  if (!recorder_) return;
  // A refused call has no response phase, so no audit event of its own:
  // its decisions are stored before the refusal goes out.
  const bool refused =
      std::any_of(decisions.begin(), decisions.end(), [](const DecisionPtr& d) { return d && d->Action == kActionBlock; });
  std::vector<GuardrailEvent> queued;
  for (const auto& dp : decisions) {
    if (!dp) continue;
    const Decision& d = *dp;
    GuardrailEvent ev;
    ev.GuardrailID = d.GuardrailID;
    ev.GuardrailSlug = d.Slug;
    ev.GuardrailType = d.GuardrailType;
    ev.Action = d.Action;
    ev.EnforcementMode = d.EnforcementMode;
    ev.TraceID = req.TraceID;
    ev.ToolName = req.ToolName;
    ev.Upstream = req.Upstream;
    ev.Principal = req.Principal;
    ev.UserID = req.UserID;
    ev.UserEmail = req.UserEmail;
    ev.UserName = req.UserName;
    ev.OrganizationID = req.OrganizationID;
    ev.WorkspaceID = req.WorkspaceID;
    ev.GatewayID = req.GatewayID;
    // Matches go through the masker so the stored event holds no secret a credential policy found.
    ev.Matches = matchesJSON(d, masker);
    ev.RequestContext = json::Write(
        json::Value(json::Object{{"method", req.Method}, {"tool_name", req.ToolName}, {"upstream", req.Upstream}}),
        EventJSON());
    ev.TriggerDetails = json::Write(json::Value(json::Object{{"message", d.Message}}), EventJSON());
    if (!refused) {
      queued.push_back(std::move(ev));
      continue;
    }
    // Each refused-call event is written and waited for one by one; a failure is logged and the
    // loop continues.
    if (auto st = recorder_->RecordGuardrailEvent(ctx, ev); !st) {
      log::Default().Warn("failed to record guardrail event", {{"guardrail_id", d.GuardrailID}, {"error", st.error()}});
    }
  }
  if (queued.empty()) return;
  // An allowed call's events are queued together, not waited for: a
  // failure is only logged. The store writes in order, and the call's own
  // audit event (written in the response phase, waited for) commits no
  // earlier than these, so once the response goes out every event of the
  // call is stored.
  if (auto st = recorder_->QueueGuardrailEvents(ctx, queued); !st) {
    for (const auto& ev : queued) {
      log::Default().Warn("failed to record guardrail event", {{"guardrail_id", ev.GuardrailID}, {"error", st.error()}});
    }
  }
}

// ---- Response phase ---------------------------------------------------------

base::Status GuardrailInterceptor::AfterResponse(const base::Context& ctx, pipeline::Request& req,
                                                 pipeline::Response& resp) {
  // Outcomes are recorded before any redaction or response evaluation, so recorders see the result
  // as the upstream returned it.
  recordOutcomes(ctx, req, resp);
  std::shared_ptr<const SecretMasker> masker = CallMasker(req);
  // Whatever the result holds, the copy that traces and logs keep of it
  // holds no secret; taken last, after every redaction of the result.
  struct MaskOnExit {
    const SecretMasker* m;
    pipeline::Response& r;
    ~MaskOnExit() {
      if (m) maskObservedResponse(r, *m);
    }
  } mask_on_exit{masker.get(), resp};
  if (auto redacts = TypedList<DecisionsMeta>(req, kMetaRedactDecisions)) {
    // A redaction from the request phase that cannot be applied to the result refuses it in the
    // name of the first non-null redact decision.
    if (auto st = applyResponseRedaction(ctx, resp, redacts->list); !st) {
      DecisionPtr first;
      for (const auto& d : redacts->list) {
        if (d) {
          first = d;
          break;
        }
      }
      return NewGuardrailBlockError(first ? first->Name : "", first ? first->Slug : "",
                                    first ? first->GuardrailType : "", std::string(kPhaseResponse), first);
    }
  }
  // Response evaluators run only after request-phase redactions have been applied.
  return runResponseEvaluations(ctx, req, resp, masker.get());
}

void GuardrailInterceptor::recordOutcomes(const base::Context& ctx, const pipeline::Request& req,
                                          const pipeline::Response& resp) {
  auto guards = TypedList<GuardrailsMeta>(req, kMetaOutcomeGuardrails);
  if (!guards || !evaluators_) return;
  for (const auto& g : guards->list) {
    auto e = evaluators_->Get(g->EvaluatorType);
    auto* rec = e ? dynamic_cast<OutcomeRecorder*>(e.get()) : nullptr;
    if (!rec) continue;
    // Failures are logged only; recording an outcome never changes the call's result.
    if (auto st = rec->RecordOutcome(ctx, req, resp, *g); !st) {
      log::Default().Warn("failed to record guardrail outcome",
                          {{"guardrail_id", g->ID}, {"guardrail_slug", g->Slug}, {"error", st.error()}});
    }
  }
}

// Runs response guardrails one at a time in list order and refuses with the first block found;
// allows are neither recorded nor kept.
base::Status GuardrailInterceptor::runResponseEvaluations(const base::Context& ctx, pipeline::Request& req,
                                                          pipeline::Response& resp, const SecretMasker* masker) {
  auto guards = TypedList<GuardrailsMeta>(req, kMetaResponseGuardrails);
  if (!guards) return base::Ok();
  DecisionPtr chosen;
  auto consider = [&](const DecisionPtr& d) {
    if (d && d->Action == kActionBlock && !chosen) chosen = d;
  };
  for (const auto& gp : guards->list) {
    // A response that was not scanned must not pass as a clean one.
    if (ctx.Done()) {
      // Cancellation after a block was found still returns that block; before one, the response
      // counts as unscanned and the context error is returned.
      if (chosen) break;
      return *ctx.Err();
    }
    const ActiveGuardrail& g = *gp;
    std::shared_ptr<Evaluator> e = evaluators_ ? evaluators_->Get(g.EvaluatorType) : nullptr;
    if (!e) {
      consider(failClosedResponseScan(ctx, req, g, "no evaluator registered for type"));
      continue;
    }
    auto* re = dynamic_cast<ResponseEvaluator*>(e.get());
    if (!re) {
      consider(failClosedResponseScan(ctx, req, g, "evaluator does not implement ResponseEvaluator"));
      continue;
    }
    // Preset to an error so a thrown exception leaves r failed rather than holding a stale value.
    base::Result<Decision> r = base::New("evaluator fault");
    try {
      r = re->EvaluateResponse(ctx, req, resp, g);
    } catch (...) {
      r = base::New("evaluator panicked: " + ExceptionText(std::current_exception()));
    }
    if (!r) {
      consider(failClosedResponseScan(ctx, req, g, "evaluation error: " + r.error().message()));
      continue;
    }
    Decision d = std::move(*r);
    // An incomplete scan blocks whatever the guardrail's mode.
    if (d.ScannedPartial) {
      consider(blockIncompleteResponseScan(ctx, req, g,
                                           d.Message.empty() ? kDefaultResponseScanIncompleteReason : d.Message));
      continue;
    }
    if (d.Action == kActionAllow) continue;
    d.Phase = kPhaseResponse;
    for (auto& m : d.Matches) m.Phase = kPhaseResponse;
    stampDecision(g, d);
    auto shared = std::make_shared<const Decision>(std::move(d));
    // Each non-allow decision is recorded as soon as it is made, before the next guardrail runs.
    recordEvents(ctx, req, {shared}, masker);
    // A redaction that cannot be applied becomes the refusal; one that applies lets the result
    // through redacted.
    if (shared->Action == kActionRedact && !chosen) {
      if (auto st = applyResponseRedaction(ctx, resp, {shared}); !st) chosen = shared;
    }
    consider(shared);
  }
  if (chosen) {
    return NewGuardrailBlockError(chosen->Name, chosen->Slug, chosen->GuardrailType, std::string(kPhaseResponse),
                                  chosen);
  }
  return base::Ok();
}

DecisionPtr GuardrailInterceptor::failClosedResponseScan(const base::Context& ctx, const pipeline::Request& req,
                                                         const ActiveGuardrail& g, const std::string& reason) {
  log::Default().Warn("response guardrail scan unavailable",
                      {{"guardrail_id", g.ID},
                       {"guardrail_slug", g.Slug},
                       {"enforcement_mode", g.EnforcementMode},
                       {"reason", reason}});
  auto d = std::make_shared<Decision>();
  // A redacting guardrail that cannot scan cannot redact either, so it
  // blocks like a blocking one rather than letting the result through.
  Action a = ActionForMode(g.EnforcementMode);
  // Modes that map to something else, such as allow, keep their own action.
  d->Action = (a == kActionBlock || a == kActionRedact) ? Action(kActionBlock) : a;
  d->Phase = kPhaseResponse;
  d->Cause = kCauseEvaluationUnavailable;
  d->Message = "response scan unavailable: " + reason;
  d->GuardrailID = g.ID;
  d->Slug = g.Slug;
  d->Name = g.Name;
  d->EnforcementMode = g.EnforcementMode;
  d->GuardrailType = g.Type;
  DecisionPtr shared = d;
  recordEvents(ctx, req, {shared});
  return shared;
}

// Records and returns an unconditional block for a response scan that finished incompletely.
DecisionPtr GuardrailInterceptor::blockIncompleteResponseScan(const base::Context& ctx, const pipeline::Request& req,
                                                              const ActiveGuardrail& g, const std::string& reason) {
  log::Default().Warn("response guardrail scan incomplete",
                      {{"guardrail_id", g.ID},
                       {"guardrail_slug", g.Slug},
                       {"enforcement_mode", g.EnforcementMode},
                       {"reason", reason}});
  auto d = std::make_shared<Decision>();
  d->Action = kActionBlock;
  d->Phase = kPhaseResponse;
  d->Cause = kCauseResponseScanIncomplete;
  d->Message = reason;
  d->GuardrailID = g.ID;
  d->Slug = g.Slug;
  d->Name = g.Name;
  d->EnforcementMode = g.EnforcementMode;
  d->GuardrailType = g.Type;
  DecisionPtr shared = d;
  recordEvents(ctx, req, {shared});
  return shared;
}

}  // namespace orvik::engine
