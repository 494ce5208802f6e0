/*
 * Decides whether a call or a server is admitted under the tenant's governance rules and posture,
 * and refuses calls that are not. Admit reads the posture setting and the enabled governance
 * records of the call's tenant scope. It matches each record's JSON conditions against the target
 * and sorts matches into explicit blocks and allows, server baselines and server exceptions. It
 * then resolves them by precedence. The interceptor builds a target from each request, records the
 * decision when a rule matched or the call is refused, and turns a block into a user-facing error.
 */
#include "src/engine/governance.h"

#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/storage/governance.h"

namespace orvik::engine {

namespace {

// One decoded condition; a member missing from the JSON stays empty.
struct governanceCondition {
  std::string field, op, value, logic;
};

// DecodeConditions reads a JSON list of condition objects whose members are
// strings; anything else reads as no conditions.
std::vector<governanceCondition> DecodeConditions(const std::string& text) {
  if (text.empty()) return {};
  auto v = json::Parse(text);
  if (!v || !v->IsArray()) return {};
  std::vector<governanceCondition> out;
  for (const auto& e : v->AsArray()) {
    // A single non-object entry, or a member that is neither null nor a string, discards the whole
    // list, so the record then matches nothing.
    if (!e.IsObject()) return {};
    governanceCondition c;
    for (const auto& m : e.AsObject()) {
      // Null members are skipped and leave the field empty.
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) return {};
      // Unknown member names are ignored; if a name repeats, the last value wins.
      if (m.name == "field") c.field = m.value.AsString();
      if (m.name == "operator") c.op = m.value.AsString();
      if (m.name == "value") c.value = m.value.AsString();
      if (m.name == "logic") c.logic = m.value.AsString();
    }
    out.push_back(std::move(c));
  }
  return out;
}

const std::string* governanceFieldValue(const governanceCondition& c, const GovernanceTarget& t) {
  const std::string* v = nullptr;
  if (c.field == "server_name") v = &t.ServerName;
  else if (c.field == "server_identity") v = &t.ServerIdentity;
  else if (c.field == "tool_name") v = &t.ToolName;
  else if (c.field == "client_id") v = &t.ClientID;
  else if (c.field == "client_type") v = &t.ClientType;
  else if (c.field == "user_role") v = &t.UserRole;
  // An unknown field, or a target field that is empty, gives null. A condition on it never
  // matches, even against an empty value.
  if (!v || v->empty()) return nullptr;
  return v;
}

bool governanceConditionMatches(const governanceCondition& c, const GovernanceTarget& t) {
  const std::string* target = governanceFieldValue(c, t);
  if (!target) return false;
  // Only the configured value is trimmed; the target must match it exactly.
  if (c.op == "equals") return base::TrimSpace(c.value) == *target;
  if (c.op == "in_list") {
    // Example: value " a, b ,," with target "b" matches; the empty items after trimming are
    // skipped, so an empty target could never match anyway.
    for (const auto& item : base::Split(c.value, ",")) {
      std::string_view trimmed = base::TrimSpace(item);
      if (!trimmed.empty() && trimmed == *target) return true;
    }
    return false;
  }
  // Any operator other than equals and in_list never matches.
  return false;
}

GovernanceAdmission Block(std::string reason, const storage::GuardrailConfigRecord& rule, const std::string& posture) {
  GovernanceAdmission a;
  a.Allowed = false;
  a.Action = "block";
  // The reason ends with the quoted rule name, e.g. matched explicit governance block "X".
  a.Reason = std::move(reason) + " " + base::Quote(rule.Name);
  a.Posture = posture;
  a.Rule = rule;
  return a;
}

}  // namespace

bool governanceRecordMatches(const storage::GuardrailConfigRecord& record, const GovernanceTarget& target) {
  auto conds = DecodeConditions(record.Conditions);
  // A record with no usable conditions never matches, malformed ones included.
  if (conds.empty()) return false;
  bool group = true;
  for (size_t i = 0; i < conds.size(); ++i) {
    group = group && governanceConditionMatches(conds[i], target);
    // Conditions are ANDed into groups, and a group ends at a condition whose logic is "OR" or at
    // the last one; any true group matches. Example: [A logic AND, B logic OR, C] is (A && B) ||
    // C. The last condition's logic is never read.
    bool closes = conds[i].logic == "OR" || i + 1 == conds.size();
    if (closes) {
      if (group) return true;
      group = true;
    }
  }
  return false;
}

std::string defaultDenyReason(const GovernanceTarget& t) {
  std::vector<std::string> parts;
  if (!t.ClientID.empty()) {
    parts.push_back("client " + base::Quote(t.ClientID));
  } else if (!t.ClientType.empty()) {
    parts.push_back("client " + base::Quote(t.ClientType));
  }
  if (!t.ServerName.empty()) parts.push_back("server " + base::Quote(t.ServerName));
  if (!t.ToolName.empty()) parts.push_back("tool " + base::Quote(t.ToolName));
  if (parts.empty()) return "target is not explicitly allowed";
  return base::JoinStrings(parts, ", ") + " is not explicitly allowed";
}

base::Result<GovernanceAdmission> GovernanceResolver::Admit(const base::Context& ctx,
                                                            const GovernanceTarget& target) const {
  // Checked before any store call, so a resolver built without a store fails every question.
  if (!store_) return base::New("governance resolver store is nil");
  auto settings = store_->GetGuardrailConfigSettings(ctx);
  if (!settings) return base::Wrap(settings.error(), "get guardrail config settings");
  const std::string& raw_posture = settings->GovernancePosture;
  // Only an empty value or "default_allow" gives default_allow; any other text, including an
  // unknown one, falls to default_deny.
  std::string posture = (raw_posture.empty() || raw_posture == "default_allow") ? "default_allow" : "default_deny";
  TenantScope scope = tenantScope(ctx);
  // Only governance records of the call's own organisation, workspace and gateway are listed.
  auto records = store_->ListGuardrailConfigs(ctx, scope.OrganizationID, scope.WorkspaceID, scope.GatewayID,
                                              "governance");
  if (!records) return base::Wrap(records.error(), "list governance rules");

  struct Matched {
    const storage::GuardrailConfigRecord* record;
    storage::GovernanceServerPolicy policy;
  };
  std::vector<Matched> baselines, exceptions;
  const storage::GuardrailConfigRecord* explicit_allow = nullptr;

  for (const auto& r : *records) {
    // Disabled records take no part in any role.
    if (!r.Enabled) continue;
    auto [role, present] = storage::GovernancePolicyRoleFromConfig(r.Config);
    auto [policy, well_formed] = storage::ParseGovernanceServerPolicy(r);
    if (present && role == "server_default") {
      if (!governanceRecordMatches(r, target)) continue;
      // A matched malformed baseline blocks at once, at its place in the list, before any later
      // records are read.
      if (!well_formed) return Block("matched malformed server governance baseline", r, posture);
      baselines.push_back({&r, policy});
    } else if (present && role == "server_exception") {
      // Malformed or non-matching exceptions are dropped silently; they can neither block nor
      // cover.
      if (well_formed && governanceRecordMatches(r, target)) exceptions.push_back({&r, policy});
    } else if (present) {
      // A record with an unknown role blocks when it matches and decides "block"; otherwise it is
      // ignored.
      if (governanceRecordMatches(r, target) && storage::GovernanceDecisionFromConfig(r.Config) == "block") {
        return Block("matched malformed governance policy", r, posture);
      }
    } else if (governanceRecordMatches(r, target)) {
      if (storage::GovernanceDecisionFromConfig(r.Config) == "block") {
        return Block("matched explicit governance block", r, posture);
      }
      // Only the first matching allow in list order is kept, for the reason and the recorded rule.
      if (!explicit_allow) explicit_allow = &r;
    }
  }

  const storage::GuardrailConfigRecord* first_cover = nullptr;
  for (size_t i = 0; i < baselines.size(); ++i) {
    const Matched& b = baselines[i];
    const storage::GuardrailConfigRecord* cover = nullptr;
    for (const Matched& e : exceptions) {
      // An exception covers a baseline only when it names that baseline as parent, is for the same
      // server and has the same scope.
      if (e.policy.ParentRuleID == b.record->ID && e.policy.ServerName == b.policy.ServerName &&
          storage::SameGuardrailConfigScope(*b.record, *e.record)) {
        cover = e.record;
        break;
      }
    }
    // Every matched baseline needs its own cover; the first uncovered one blocks, even when
    // explicit allows matched.
    if (!cover) return Block("matched server governance baseline", *b.record, posture);
    // The admission cites the cover of the first baseline, though every baseline had to be
    // covered.
    if (i == 0) first_cover = cover;
  }

  GovernanceAdmission a;
  a.Posture = posture;
  // Covered baselines win over an explicit allow, so the exception is the rule reported.
  if (first_cover) {
    a.Allowed = true;
    a.Action = "allow";
    a.Reason = "matched server governance exception " + base::Quote(first_cover->Name);
    a.Rule = *first_cover;
    return a;
  }
  if (explicit_allow) {
    a.Allowed = true;
    a.Action = "allow";
    a.Reason = "matched explicit governance allow " + base::Quote(explicit_allow->Name);
    a.Rule = *explicit_allow;
    return a;
  }
  // With no rule matched, default_deny blocks with no Rule set; the refusal then quotes the
  // posture reason.
  if (posture == "default_deny") {
    a.Allowed = false;
    a.Action = "block";
    a.Reason = defaultDenyReason(target);
    return a;
  }
  // A plain default_allow admission has no rule and no reason, so the interceptor records nothing
  // for it.
  a.Allowed = true;
  a.Action = "allow";
  return a;
}

base::Result<GovernanceAdmission> GovernanceResolver::AdmitServer(const base::Context& ctx,
                                                                  const std::string& server_name,
                                                                  const std::string& server_identity,
                                                                  const std::string& client_type) const {
  GovernanceTarget t;
  t.ServerName = server_name;
  t.ServerIdentity = server_identity;
  // ToolName, ClientID and UserRole stay empty, so conditions on them never match here.
  t.ClientType = client_type;
  return Admit(ctx, t);
}

std::shared_ptr<GovernanceResolver> NewGovernanceResolver(std::shared_ptr<GovernanceStore> store) {
  return std::make_shared<GovernanceResolver>(std::move(store));
}

std::string GovernanceAdmissionError::UserFacingMessage() const {
  // Wording by case: no admission gives a generic text, a posture block quotes its reason, and a
  // rule block quotes only the rule name.
  if (!Admission) return "Request blocked by Orvik governance";
  if (!Admission->Rule) return "Request blocked by Orvik governance posture: " + Admission->Reason;
  return "Request blocked by Orvik governance rule: " + base::Quote(Admission->Rule->Name);
}

base::Error NewGovernanceAdmissionError(GovernanceAdmission a) {
  auto e = std::make_shared<GovernanceAdmissionError>();
  e->Admission = std::make_shared<const GovernanceAdmission>(std::move(a));
  return pipeline::NewUserFacingError(std::move(e));
}

base::Status GovernanceAdmissionInterceptor::BeforeRequest(const base::Context& ctx, pipeline::Request& req) {
  GovernanceTarget t;
  t.ServerName = req.Upstream;
  t.ServerIdentity = req.ServerIdentity;
  t.ToolName = req.ToolName;
  t.ClientID = req.ClientID;
  t.ClientType = req.ClientType;
  t.UserRole = req.UserRole;
  // A null resolver fails the call with the same text Admit uses for a missing store.
  if (!resolver_) return base::Wrap(base::New("governance resolver store is nil"), "evaluate governance admission");
  auto a = resolver_->Admit(ctx, t);
  if (!a) return base::Wrap(a.error(), "evaluate governance admission");
  // Events are recorded for every matched rule and every refusal, but not for a rule-less
  // admission.
  if (a->Rule || !a->Allowed) recordDecision(ctx, req, *a);
  if (a->Allowed) return base::Ok();
  return NewGovernanceAdmissionError(std::move(*a));
}

void GovernanceAdmissionInterceptor::recordDecision(const base::Context& ctx, const pipeline::Request& req,
                                                    const GovernanceAdmission& a) {
  if (!recorder_) return;
  // These defaults are used only for a rule-less refusal, which here can only come from the
  // default_deny posture.
  std::string name = "Default deny posture", id = "governance-posture", slug = "default-deny", mode = "block";
  if (a.Rule) {
    name = a.Rule->Name;
    id = a.Rule->ID;
    slug = a.Rule->Slug;
    // A rule with no enforcement mode is recorded as "block".
    mode = a.Rule->EnforcementMode.empty() ? "block" : a.Rule->EnforcementMode;
  }
  json::WriteOptions o;
  // Sorted keys make the JSON texts stable from one call to the next.
  o.sort_keys = true;
  o.escape_html = true;
  GuardrailEvent ev;
  ev.GuardrailID = id;
  ev.GuardrailSlug = slug;
  ev.GuardrailType = "governance";
  ev.Action = a.Action;
  ev.EnforcementMode = mode;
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
  ev.RequestContext = json::Write(json::Value(json::Object{{"tool_name", req.ToolName},
                                                           {"upstream", req.Upstream},
                                                           {"server_identity", req.ServerIdentity},
                                                           {"method", req.Method},
                                                           {"client_id", req.ClientID},
                                                           {"client_type", req.ClientType},
                                                           {"user_role", req.UserRole}}),
                                  o);
  ev.TriggerDetails = json::Write(json::Value(json::Object{{"message", a.Reason},
                                                           {"governance_posture", a.Posture},
                                                           {"governance_decision", a.Action},
                                                           {"rule_name", name}}),
                                  o);
  // A failure is only logged. An admitted call's event is queued, not
  // waited for: the call's own audit event, written in order after it and
  // waited for, has it stored before the response goes out. A refused call
  // has no such event, so its decision is stored before the refusal.
  auto st = a.Allowed ? recorder_->QueueGuardrailEvent(ctx, ev) : recorder_->RecordGuardrailEvent(ctx, ev);
  if (!st) {
    // Recording failures never change the admission result; the call is admitted or refused as
    // decided.
    log::Default().Warn("failed to record governance admission event", {{"guardrail_id", id}, {"error", st.error()}});
  }
}

std::shared_ptr<GovernanceAdmissionInterceptor> NewGovernanceAdmissionInterceptor(
    std::shared_ptr<GovernanceResolver> resolver, std::shared_ptr<EventRecorder> recorder) {
  return std::make_shared<GovernanceAdmissionInterceptor>(std::move(resolver), std::move(recorder));
}

}  // namespace orvik::engine
