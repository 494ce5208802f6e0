/*
 * Opens one span per call and stores each call as a trace record. BeforeRequest starts a span
 * named by SpanName, copies its trace and span ids onto the request, and keeps the span in
 * req.Metadata under kSpanKey. AfterResponse finds the span there, adds the response body and the
 * error while it is recording, ends it, and then stores the trace record. The two methods share
 * state only through that metadata entry, so a span is ended only if BeforeRequest stored one.
 */
#include "src/pipeline/interceptors/trace_interceptor.h"

namespace orvik::pipeline::interceptors {

std::shared_ptr<TraceInterceptor> NewTraceInterceptor(std::shared_ptr<observability::Provider> telemetry,
                                                      std::shared_ptr<storage::Storage> storage) {
  return std::make_shared<TraceInterceptor>(std::move(telemetry), std::move(storage));
}

// For example, a tool call named "search" gives "tool/search", and any other type gives "mcp/"
// plus the method, such as "mcp/sampling/createMessage".
std::string SpanName(const Request& req) {
  if (req.Type == kRequestTypeToolCall) return "tool/" + req.ToolName;
  if (req.Type == kRequestTypePromptGet) return "prompt/" + req.PromptName;
  if (req.Type == kRequestTypeResourceRead) return "resource/" + req.ObservabilityResourceURI();
  return "mcp/" + req.Method;
}

base::Status TraceInterceptor::BeforeRequest(const base::Context& ctx, Request& req) {
  if (!telemetry_) return base::Ok();
  // The returned context is not handed on: the call's span is recorded in
  // the request's metadata instead.
  auto started = telemetry_->StartSpan(ctx, SpanName(req));
  std::shared_ptr<observability::Span> span = std::move(started.second);
  // The ids are set even for a span that is not recording, so other interceptors can still use
  // them.
  req.TraceID = span->Context().trace_id.Hex();
  req.SpanID = span->Context().span_id.Hex();
  req.Metadata[kSpanKey] = span;
  // An unsampled span records nothing, so its attributes are not built.
  if (!span->IsRecording()) return base::Ok();
  span->SetAttribute("mcp.operation", req.Type);
  span->SetAttribute("mcp.upstream", req.Upstream);
  span->SetAttribute("mcp.method", req.Method);
  if (req.Type == kRequestTypeToolCall) {
    span->SetAttribute("mcp.name", req.ToolName);
  } else if (req.Type == kRequestTypePromptGet) {
    span->SetAttribute("mcp.name", req.PromptName);
  } else if (req.Type == kRequestTypeResourceRead) {
    span->SetAttribute("mcp.name", req.ObservabilityResourceURI());
  }
  // The text helper skips empty values, so fields the request lacks add no attributes.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) span->SetAttribute(key, v);
  };
  text("mcp.principal", req.Principal);
  text("mcp.client_id", req.ClientID);
  text("mcp.client_version", req.ClientVersion);
  // The pid is added only when it is positive.
  if (req.ServerPID > 0) span->SetAttribute("mcp.server.pid", req.ServerPID);
  text("mcp.server.transport", req.ServerTransport);
  text("mcp.server.auth_method", req.ServerAuthMethod);
  text("user.id", req.UserID);
  text("user.email", req.UserEmail);
  text("user.name", req.UserName);
  if (const std::string& body = req.ObservabilityRawRequest(); !body.empty()) {
    span->AddEvent("request", {{"mcp.request.body", body}});
  }
  return base::Ok();
}

base::Status TraceInterceptor::AfterResponse(const base::Context& ctx, Request& req, Response& resp) {
  if (auto it = req.Metadata.find(kSpanKey); it != req.Metadata.end()) {
    // The pointer form of any_cast returns null when the stored value has another type, so a
    // foreign value under the key is ignored instead of throwing.
    if (const auto* span = std::any_cast<std::shared_ptr<observability::Span>>(&it->second); span && *span) {
      if ((*span)->IsRecording()) {
        if (const std::string& body = resp.ObservabilityRawResponse(); !body.empty()) {
          (*span)->AddEvent("response", {{"mcp.response.body", body}});
        }
        if (!resp.Success && resp.Error) (*span)->RecordError(*resp.Error);
      }
      (*span)->End();
    }
  }
  if (storage_) {
    // The record is stored even when there is no telemetry and so no span.
    storage::TraceRecord record = resp.ToTraceRecord(req);
    // A trace that cannot be stored must not change the call's outcome.
    base::IgnoreError(storage_->StoreTrace(ctx, record));
  }
  return base::Ok();
}

}  // namespace orvik::pipeline::interceptors
