// Requests and responses of the pipeline, and the per-call context values.
//
// A `Request` is one proxied call (a tool call, a resource read or a prompt
// get), made with `NewRequest` by the aggregator and passed through one
// `Pipeline::Execute`; its `Response` carries the outcome. Both keep hidden
// copies of their payloads taken before a redaction; every record of a call
// (trace, audit, logs) reads the payloads through the `Observability*`
// accessors, which prefer those copies.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/storage/records.h"

namespace orvik::pipeline {

// RequestType is "tool_call", "resource_read" or "prompt_get".
using RequestType = std::string;
inline constexpr std::string_view kRequestTypeToolCall = "tool_call";
inline constexpr std::string_view kRequestTypeResourceRead = "resource_read";
inline constexpr std::string_view kRequestTypePromptGet = "prompt_get";

// MetadataMap hands data between interceptors and between the two phases of
// one call. Values that a trace record can hold as text: std::string,
// Bytes, base::Time, json::Value, MetadataJSON, bool, the integer types,
// double, and an empty std::any (null). Other values are opaque to the trace
// record.
using MetadataMap = std::map<std::string, std::any>;

// Bytes marks a metadata value that is a byte string rather than a text.
struct Bytes {
  std::string data;
};

// MetadataJSON is a metadata value kept in a type of its own for the
// interceptors that read it, held as std::shared_ptr<const MetadataJSON>;
// the trace record keeps its ToJSON form, built only when a record is made.
class MetadataJSON {
 public:
  virtual ~MetadataJSON() = default;
  virtual json::Value ToJSON() const = 0;
};

// Request is one proxied call; NewRequest fills its ids and time.
class Request {
 public:
  std::string ID;
  std::string TraceID;
  std::string SpanID;
  base::Time Timestamp = base::kZeroTime;
  RequestType Type;
  std::string Upstream;
  std::string Method;
  std::string ToolName;
  std::string ToolParams;  // raw JSON
  std::string ResourceURI;
  std::string PromptName;
  std::string PromptParams;  // raw JSON
  std::string RawRequest;    // raw JSON: {"method":...,"params":...}
  std::string Principal;
  std::string ClientID;
  std::string ClientType;
  std::string ClientVersion;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string UserRole;
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string ProfileID;
  int64_t ServerPID = 0;
  std::string ServerTransport;
  std::string ServerCommand;
  std::string ServerURL;
  std::string ServerBinaryPath;
  std::string ServerIdentity;
  std::string ServerAuthMethod;
  MetadataMap Metadata;

  // SessionID is ClientID, else UserID, else Principal, else "anonymous".
  std::string SessionID() const;

  // CaptureOriginalPayload copies ToolParams, PromptParams, RawRequest and
  // ResourceURI into their hidden copies, each only when the field is not
  // empty and no copy exists yet: the first capture wins. Call it before a
  // redaction rewrites the fields.
  void CaptureOriginalPayload();

  // The payloads as the agent sent them: the hidden copy when there is one,
  // else the current field.
  const std::string& ObservabilityToolParams() const;
  const std::string& ObservabilityPromptParams() const;
  const std::string& ObservabilityRawRequest() const;
  const std::string& ObservabilityResourceURI() const;

 private:
  std::string originalToolParams;
  std::string originalPromptParams;
  std::string originalRawRequest;
  std::string originalResourceURI;
};

// NewRequest makes a request with a fresh ID ("<unix nanos>-<n>", n in
// 0..9999), Timestamp now and an empty Metadata map.
std::shared_ptr<Request> NewRequest(std::string_view type, std::string upstream, std::string method);

// Response is the outcome of one call. A failed response always carries an
// error.
class Response {
 public:
  std::string RequestID;
  std::string TraceID;
  std::string SpanID;
  base::Time Timestamp = base::kZeroTime;
  bool Success = false;
  std::optional<base::Error> Error;
  std::string RawResponse;  // raw JSON of the upstream result
  // The MCP library's typed result for the call's kind, held by reference
  // (a shared_ptr inside the any); a redacting interceptor that rewrites
  // RawResponse also rebuilds it.
  std::any ToolResult;
  std::any ResourceResult;
  std::any PromptResult;
  base::Duration Duration{0};
  MetadataMap Metadata;

  // SetSuccess, SetError and SetMCPError set the outcome and measure
  // Duration from the response's creation.
  void SetSuccess(std::string raw);
  void SetError(base::Error err);
  void SetMCPError(std::string raw, base::Error err);

  // IsTransportError: an error and no RawResponse (nothing came back).
  bool IsTransportError() const { return Error.has_value() && RawResponse.empty(); }

  // CaptureOriginalPayload keeps a copy of RawResponse (first capture wins);
  // ObservabilityRawResponse prefers that copy.
  void CaptureOriginalPayload();
  const std::string& ObservabilityRawResponse() const;

  // The error's text as traces, audit events and logs keep it: the masked
  // copy a guardrail set (an upstream error may quote a secret the agent
  // sent), else the error's own message; empty without an error.
  void SetObservedErrorText(std::string text) { observedErrorText = std::move(text); }
  std::string ObservabilityErrorText() const;

  // ToTraceRecord turns the finished call into the record the store keeps.
  // It never fails and changes neither the request nor the response.
  storage::TraceRecord ToTraceRecord(const Request& req) const;

 private:
  friend std::shared_ptr<Response> NewResponse(const Request& req);
  void MeasureDuration();
  std::string originalRawResponse;
  std::optional<std::string> observedErrorText;
  // Durations come from the steady clock, so a wall-clock step during a
  // call cannot make them negative.
  std::chrono::steady_clock::time_point started_{};
};

// NewResponse copies RequestID, TraceID and SpanID from the request as they
// are now, sets Timestamp now and Success false.
std::shared_ptr<Response> NewResponse(const Request& req);

// IsClientClosingError: the error's text contains "client is closing".
bool IsClientClosingError(const std::optional<base::Error>& err);
bool IsClientClosingError(const base::Error& err);

// ---- Context values ---------------------------------------------------------

// ClientInfo is the agent as it named itself in the initialize handshake.
struct ClientInfo {
  std::string Name;
  std::string Version;
  // String is "", Name, or Name "/" Version.
  std::string String() const;
};

struct TenantContext {
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string ProfileID;
  std::string UserID;
};

struct PrincipalContext {
  std::string Role;
};

// "pipeline.request": the request in progress. RequestFromContext returns
// nullptr when there is none; the pointer lives as long as the context.
base::Context ContextWithRequest(const base::Context& ctx, std::shared_ptr<Request> req);
Request* RequestFromContext(const base::Context& ctx);

// "pipeline.client_info".
base::Context ContextWithClientInfo(const base::Context& ctx, ClientInfo info);
std::optional<ClientInfo> ClientInfoFromContext(const base::Context& ctx);

// "pipeline.request_meta": the `_meta` object of the agent's request.
base::Context ContextWithRequestMeta(const base::Context& ctx, json::Object meta);
std::optional<json::Object> RequestMetaFromContext(const base::Context& ctx);

// "pipeline.tenant" and "pipeline.principal": no part of the gateway places
// them; hosts serving several tenants would. The With functions exist for
// such hosts and for tests.
base::Context ContextWithTenant(const base::Context& ctx, TenantContext tenant);
std::optional<TenantContext> TenantFromContext(const base::Context& ctx);
base::Context ContextWithPrincipal(const base::Context& ctx, PrincipalContext principal);
std::optional<PrincipalContext> PrincipalFromContext(const base::Context& ctx);

}  // namespace orvik::pipeline
