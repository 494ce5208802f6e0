/*
 * Builds audit records from typed gateway events and hands them to the configured store. Each
 * named helper fixes a type, severity, principal and outcome through Make, then calls Record.
 * Record and both RecordQueued overloads pass events through toAudit, which copies every field
 * into a storage::AuditEvent and fills a missing trace id from the context. ContextWithTraceInfo
 * and TraceInfoFromContext share one key, so a context built by the first is what the second
 * reads. With no store, every path returns Ok before any conversion.
 */
#include "src/observability/events.h"

#include <utf8proc.h>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "src/storage/helpers.h"

namespace orvik::observability {

namespace {
// Both the writer and the reader of the trace context use this key; if they used different text,
// the lookup would find nothing.
const std::string kTraceContextKey = "orvik.trace_context";

// Make fills only the eight fields it takes. TraceID and the user, organization, workspace,
// gateway and profile fields stay empty, so the named helpers never set them, though toAudit can
// still fill TraceID from the context.
Event Make(std::string type, std::string severity, std::string upstream, std::string action, std::string principal,
           std::string outcome, std::string reason, DetailsMap details) {
  Event e;
  e.Type = std::move(type);
  e.Severity = std::move(severity);
  e.Upstream = std::move(upstream);
  e.Action = std::move(action);
  e.Principal = std::move(principal);
  e.Outcome = std::move(outcome);
  e.Reason = std::move(reason);
  e.Details = std::move(details);
  return e;
}
}  // namespace

base::Context ContextWithTraceInfo(const base::Context& ctx, TraceContext tc) {
  return base::WithValue(ctx, kTraceContextKey, std::move(tc));
}

std::optional<TraceContext> TraceInfoFromContext(const base::Context& ctx) {
  // The pointer is tested before use; when it is set, the TraceContext is copied into the
  // optional, so the result stays usable after ctx is gone.
  if (const auto* tc = ctx.ValueAs<TraceContext>(kTraceContextKey)) return *tc;
  return std::nullopt;
}

namespace internal {
std::string Capitalize(std::string_view s) {
  // Empty input is returned as is, before any decode is tried.
  if (s.empty()) return std::string(s);
  base::Rune r = base::DecodeRune(s, 0);
  std::string out;
  // Only the first code point is mapped and then re-encoded, so its byte length may differ from
  // r.size; r.size still marks where the untouched rest of s begins. For example, "remove" becomes
  // "Remove".
  base::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r.value))));
  out.append(s.substr(r.size));
  return out;
}
}  // namespace internal

// Consumes event: every string and the details map are moved out, so the caller's Event must not
// be read afterwards.
storage::AuditEvent EventRecorder::toAudit(const base::Context& ctx, Event&& event) {
  // A trace id already on the event wins over the context. Only an empty one is filled, and it
  // stays empty when the context holds no TraceContext.
  if (event.TraceID.empty()) {
    if (auto tc = TraceInfoFromContext(ctx)) event.TraceID = tc->TraceID;
  }
  storage::AuditEvent a;
  a.ID = base::NewUUID();
  a.TraceID = std::move(event.TraceID);
  a.EventType = std::move(event.Type);
  a.Severity = std::move(event.Severity);
  a.Upstream = std::move(event.Upstream);
  a.Action = std::move(event.Action);
  a.Principal = std::move(event.Principal);
  a.UserID = std::move(event.UserID);
  a.UserEmail = std::move(event.UserEmail);
  a.UserName = std::move(event.UserName);
  a.OrganizationID = std::move(event.OrganizationID);
  a.WorkspaceID = std::move(event.WorkspaceID);
  a.GatewayID = std::move(event.GatewayID);
  a.ProfileID = std::move(event.ProfileID);
  a.Outcome = std::move(event.Outcome);
  a.Reason = std::move(event.Reason);
  a.Details = std::move(event.Details);
  // The timestamp is set here at conversion, before the store is called.
  a.Timestamp = base::Now();
  return a;
}

base::Status EventRecorder::Record(const base::Context& ctx, Event event) const {
  // The store check comes first, so with no store no id is drawn and the context is not read.
  if (!storage_) return base::Ok();
  storage::AuditEvent a = toAudit(ctx, std::move(event));
  return storage_->StoreAudit(ctx, a);
}

base::Status EventRecorder::RecordQueued(const base::Context& ctx, Event event) const {
  if (!storage_) return base::Ok();
  return storage_->QueueAudit(ctx, toAudit(ctx, std::move(event)));
}

// Every event is converted in order with the same ctx, so those lacking a trace id all get the
// context's one, while each gets its own id and time. An empty vector still reaches QueueAudits.
base::Status EventRecorder::RecordQueued(const base::Context& ctx, std::vector<Event> events) const {
  if (!storage_) return base::Ok();
  std::vector<storage::AuditEvent> audits;
  audits.reserve(events.size());
  for (auto& e : events) audits.push_back(toAudit(ctx, std::move(e)));
  return storage_->QueueAudits(ctx, std::move(audits));
}

base::Status EventRecorder::RecordToolCall(const base::Context& ctx, const std::string& upstream,
                                           const std::string& action, const std::string& principal,
                                           const std::string& outcome, DetailsMap details) const {
  // Tool, resource and prompt events differ only in type: all are info with an empty reason, and
  // the caller's outcome is stored as given.
  return Record(ctx, Make("tool_call", "info", upstream, action, principal, outcome, "", std::move(details)));
}

base::Status EventRecorder::RecordResourceRead(const base::Context& ctx, const std::string& upstream,
                                               const std::string& action, const std::string& principal,
                                               const std::string& outcome, DetailsMap details) const {
  return Record(ctx, Make("resource_read", "info", upstream, action, principal, outcome, "", std::move(details)));
}

base::Status EventRecorder::RecordPromptGet(const base::Context& ctx, const std::string& upstream,
                                            const std::string& action, const std::string& principal,
                                            const std::string& outcome, DetailsMap details) const {
  return Record(ctx, Make("prompt_get", "info", upstream, action, principal, outcome, "", std::move(details)));
}

base::Status EventRecorder::RecordPolicyDeny(const base::Context& ctx, const std::string& upstream,
                                             const std::string& action, const std::string& principal,
                                             const std::string& reason, DetailsMap details) const {
  // A deny is a warning with the outcome fixed to "deny" and keeps the caller's reason, whereas
  // RecordPolicyAllow stores no reason.
  return Record(ctx, Make("policy_deny", "warning", upstream, action, principal, "deny", reason, std::move(details)));
}

base::Status EventRecorder::RecordPolicyAllow(const base::Context& ctx, const std::string& upstream,
                                              const std::string& action, const std::string& principal,
                                              DetailsMap details) const {
  return Record(ctx, Make("policy_allow", "info", upstream, action, principal, "allow", "", std::move(details)));
}

base::Status EventRecorder::RecordAuthFailure(const base::Context& ctx, const std::string& upstream,
                                              const std::string& principal, const std::string& reason,
                                              DetailsMap details) const {
  // The action is fixed to "authenticate", so failures and successes are told apart only by type,
  // severity, outcome and reason.
  return Record(ctx, Make("auth_failure", "warning", upstream, "authenticate", principal, "failure", reason,
                          std::move(details)));
}

base::Status EventRecorder::RecordAuthSuccess(const base::Context& ctx, const std::string& upstream,
                                              const std::string& principal, DetailsMap details) const {
  return Record(ctx,
                Make("auth_success", "info", upstream, "authenticate", principal, "success", "", std::move(details)));
}

base::Status EventRecorder::RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                               DetailsMap details) const {
  // The principal is a fixed literal rather than a caller value, and the outcome is always
  // "success".
  return Record(ctx,
                Make("token_refresh", "info", upstream, "token_refresh", "orvik", "success", "", std::move(details)));
}

base::Status EventRecorder::RecordConfigChange(const base::Context& ctx, const std::string& principal,
                                               const std::string& action, const std::string& upstream,
                                               const std::string& reason, DetailsMap details) const {
  // Arguments are reordered into Make's upstream, action, principal order. The outcome is always
  // "success", whatever the reason says.
  return Record(ctx, Make("config_change", "info", upstream, action, principal, "success", reason, std::move(details)));
}

base::Status EventRecorder::RecordServerStart(const base::Context& ctx, DetailsMap details) const {
  // Start and stop carry an empty upstream and the "system" principal.
  return Record(ctx, Make("server_start", "info", "", "start", "system", "success", "", std::move(details)));
}

base::Status EventRecorder::RecordServerStop(const base::Context& ctx, DetailsMap details) const {
  return Record(ctx, Make("server_stop", "info", "", "stop", "system", "success", "", std::move(details)));
}

base::Status EventRecorder::RecordUpstreamConnect(const base::Context& ctx, const std::string& upstream,
                                                  DetailsMap details) const {
  return Record(ctx,
                Make("upstream_connect", "info", upstream, "connect", "system", "success", "", std::move(details)));
}

base::Status EventRecorder::RecordUpstreamDisconnect(const base::Context& ctx, const std::string& upstream,
                                                     const std::string& reason, DetailsMap details) const {
  // A disconnect is stored as a success at info severity; the reason text is the only record of
  // why it ended.
  return Record(ctx, Make("upstream_disconnect", "info", upstream, "disconnect", "system", "success", reason,
                          std::move(details)));
}

base::Status EventRecorder::RecordError(const base::Context& ctx, const std::string& upstream,
                                        const std::string& action, const std::string& message,
                                        DetailsMap details) const {
  // details is this call's own map, so this write does not reach a caller who passed a copy. A
  // caller-supplied "error" key is overwritten by the message.
  details["error"] = message;
  return Record(ctx, Make("error", "error", upstream, action, "system", "error", message, std::move(details)));
}

base::Status EventRecorder::RecordConfigDrift(const base::Context& ctx, const std::string& client,
                                              const std::string& server, DetailsMap details) const {
  // The server goes in the upstream slot. For example, client "desktop" gives the reason
  // "Unmanaged server found in migrated client desktop".
  return Record(ctx, Make("config_drift", "warning", server, "detected", "system", "alert",
                          "Unmanaged server found in migrated client " + client, std::move(details)));
}

base::Status EventRecorder::RecordConfigRemediation(const base::Context& ctx, const std::string& client,
                                                    const std::string& server, const std::string& action,
                                                    DetailsMap details) const {
  // For example, action "remove" and client "desktop" give the reason "Remove in desktop"; the
  // Action field keeps the action exactly as given.
  return Record(ctx, Make("config_remediation", "info", server, action, "system", "success",
                          internal::Capitalize(action) + " in " + client, std::move(details)));
}

base::Status EventRecorder::RecordConfigRemediationFailure(const base::Context& ctx, const std::string& client,
                                                           const std::string& server, const std::string& action,
                                                           const std::optional<base::Error>& err,
                                                           DetailsMap details) const {
  // With no error, the details are stored without an "error" key. The failure shares the type
  // config_remediation with the success and is told apart by severity "error" and outcome
  // "failure".
  if (err) details["error"] = err->message();
  return Record(ctx, Make("config_remediation", "error", server, action, "system", "failure",
                          internal::Capitalize(action) + " failed in " + client, std::move(details)));
}

base::Status EventRecorder::RecordGovernanceAdmission(const base::Context& ctx, const std::string& server,
                                                      const std::string& server_identity,
                                                      const std::string& operation, const std::string& client_type,
                                                      const std::string& decision, const std::string& message,
                                                      const std::string& rule_name, const std::string& posture) const {
  // The comparison is exact, so "Block", " block" or an empty decision are all recorded as allow.
  bool block = decision == "block";
  DetailsMap d;
  d["guardrail_type"] = "governance";
  d["resource_type"] = storage::GuardrailResourceLabel("governance");
  // The enforcement mode is "block" for every decision, including allowed ones.
  d["enforcement_mode"] = "block";
  // Decision facts nest under trigger_details and client facts under request_context as JSON
  // objects. The message appears both here and as the event's reason.
  d["trigger_details"] = json::Object{{"message", message},
                                      {"governance_posture", posture},
                                      {"governance_decision", decision},
                                      {"rule_name", rule_name},
                                      {"operation", operation}};
  d["request_context"] = json::Object{{"client_type", client_type}, {"server_identity", server_identity}};
  // The principal is a fixed literal, and the governed operation becomes the action.
  return Record(ctx, Make("governance", block ? "error" : "info", server, operation, "orvik", block ? "deny" : "allow",
                          message, std::move(d)));
}

}  // namespace orvik::observability
