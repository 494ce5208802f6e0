#include "src/pipeline/interceptors/audit_interceptor.h"

#include "lib/log/log.h"

namespace orvik::pipeline::interceptors {

std::shared_ptr<AuditInterceptor> NewAuditInterceptor(std::shared_ptr<observability::EventRecorder> events) {
  return std::make_shared<AuditInterceptor>(std::move(events));
}

base::Status AuditInterceptor::BeforeRequest(const base::Context&, Request& req) {
  req.Metadata[kAuditStartTimeKey] = req.Timestamp;
  return base::Ok();
}

base::Status AuditInterceptor::AfterResponse(const base::Context& ctx, Request& req, Response& resp) {
  if (!events_) return base::Ok();
  std::string outcome = resp.Success ? "success" : IsClientClosingError(resp.Error) ? "canceled" : "error";

  observability::DetailsMap details;
  details["duration_ms"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(resp.Duration).count());
  details["method"] = req.Method;
  if (outcome == "canceled") details["error_source"] = "client";
  if (!req.ClientID.empty()) details["client_id"] = req.ClientID;
  if (!req.ClientVersion.empty()) details["client_version"] = req.ClientVersion;
  if (!req.ServerAuthMethod.empty()) details["auth_method"] = req.ServerAuthMethod;

  observability::Event ev;
  if (req.Type == kRequestTypeResourceRead) {
    ev.Type = "resource_read";
    ev.Action = req.ObservabilityResourceURI();
  } else if (req.Type == kRequestTypePromptGet) {
    ev.Type = "prompt_get";
    ev.Action = req.PromptName;
  } else if (req.Type == kRequestTypeToolCall) {
    ev.Type = "tool_call";
    ev.Action = req.ToolName;
  } else {
    ev.Type = "tool_call";
    ev.Action = req.Method;
  }
  ev.Severity = "info";
  ev.Upstream = req.Upstream;
  ev.Principal = req.Principal;
  ev.UserID = req.UserID;
  ev.UserEmail = req.UserEmail;
  ev.UserName = req.UserName;
  ev.OrganizationID = req.OrganizationID;
  ev.WorkspaceID = req.WorkspaceID;
  ev.GatewayID = req.GatewayID;
  ev.ProfileID = req.ProfileID;
  ev.Outcome = outcome;

  bool failed = !resp.Success && resp.Error;
  // The error event carries the same details; copy them only when needed.
  observability::DetailsMap error_details = failed ? details : observability::DetailsMap{};
  ev.Details = std::move(details);
  std::string action = ev.Action, type = ev.Type;
  base::Status st = events_->Record(ctx, std::move(ev));
  if (!st) {
    // The call has run but its audit event is lost, and the rest of the
    // response phase (trace record, response line) is skipped with it: this
    // line is what is left of the call.
    log::Default().ErrorContext(ctx, "audit event not recorded",
                                {{"request_id", req.ID},
                                 {"type", type},
                                 {"call", action},
                                 {"upstream", req.Upstream},
                                 {"outcome", outcome},
                                 {"error", st.error()}});
  }
  if (failed) {
    // The error event is extra information; its own failure changes nothing.
    base::IgnoreError(events_->RecordError(ctx, req.Upstream, req.Method, resp.ObservabilityErrorText(), std::move(error_details)));
  }
  return st;
}

}  // namespace orvik::pipeline::interceptors
