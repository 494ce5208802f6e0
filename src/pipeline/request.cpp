/*
 * Builds requests and responses, and carries request-scoped values through contexts. NewRequest
 * takes one unique nanosecond reading and uses it for both the request's ID and its Timestamp.
 * NewResponse copies the request's IDs and starts a steady clock, which each Set method reads to
 * record Duration. The Capture and Observability pairs keep the first non-empty payload, so
 * telemetry can report what arrived even after an interceptor rewrites a field. Each context value
 * is stored under its own key. It is read back as a copy, or nullopt when absent; the request is
 * read back as a pointer.
 */
#include "src/pipeline/request.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>

#include "lib/base/strings.h"

namespace orvik::pipeline {

namespace {
const std::string kRequestKey = "pipeline.request";
const std::string kClientInfoKey = "pipeline.client_info";
const std::string kRequestMetaKey = "pipeline.request_meta";
const std::string kTenantKey = "pipeline.tenant";
const std::string kPrincipalKey = "pipeline.principal";

// uniqueNanos is t in nanoseconds since the epoch, moved past every value
// it returned before in this process. Threads reading the clock at the
// same moment often get the very same nanosecond, and a request id must
// not repeat: it is the key its trace is stored under.
int64_t uniqueNanos(base::Time t) {
  // This one counter is shared by every thread and every call in the process.
  static std::atomic<int64_t> last{0};
  const int64_t n = base::ToUnixNano(t);
  int64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    // For example, if two threads both read n = 1000, the first stores 1000 and the second sees
    // prev = 1000 and stores 1001. The result also never goes backwards, even if the clock does.
    const int64_t next = std::max(n, prev + 1);
    // On failure, compare_exchange_weak reloads prev, and it can also fail spuriously. That is why
    // the loop recomputes next and tries again.
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}
}  // namespace

// The session is the first non-empty value of ClientID, UserID and Principal, or "anonymous" when
// all three are empty.
std::string Request::SessionID() const {
  if (!ClientID.empty()) return ClientID;
  if (!UserID.empty()) return UserID;
  if (!Principal.empty()) return Principal;
  return "anonymous";
}

// Only the first non-empty value of each field is kept. Calling this again after a rewrite leaves
// the earlier copy as it was.
void Request::CaptureOriginalPayload() {
  // Assignment copies into a buffer of its own, so a later rewrite of the
  // field cannot reach the copy.
  if (originalToolParams.empty() && !ToolParams.empty()) originalToolParams = ToolParams;
  if (originalPromptParams.empty() && !PromptParams.empty()) originalPromptParams = PromptParams;
  if (originalRawRequest.empty() && !RawRequest.empty()) originalRawRequest = RawRequest;
  if (originalResourceURI.empty() && !ResourceURI.empty()) originalResourceURI = ResourceURI;
}

// These return the captured original when there is one, else the current field. The reference
// stays valid only while the request lives.
const std::string& Request::ObservabilityToolParams() const {
  return originalToolParams.empty() ? ToolParams : originalToolParams;
}
const std::string& Request::ObservabilityPromptParams() const {
  return originalPromptParams.empty() ? PromptParams : originalPromptParams;
}
const std::string& Request::ObservabilityRawRequest() const {
  return originalRawRequest.empty() ? RawRequest : originalRawRequest;
}
const std::string& Request::ObservabilityResourceURI() const {
  return originalResourceURI.empty() ? ResourceURI : originalResourceURI;
}

std::shared_ptr<Request> NewRequest(std::string_view type, std::string upstream, std::string method) {
  auto req = std::make_shared<Request>();
  // The ID's uniqueness and the Timestamp both come from this single reading.
  const int64_t first = uniqueNanos(base::Now());
  base::Time second = base::Now();
  // In C++, % keeps the sign of a negative value, so this step brings the remainder into the range
  // 0 to 999999999.
  int64_t second_nanos = base::ToUnixNano(second) % 1'000'000'000;
  if (second_nanos < 0) second_nanos += 1'000'000'000;
  // The suffix is the last four digits of the second reading's nanoseconds. For example, a reading
  // with 123461234 nanoseconds gives the suffix 1234, so the ID is first followed by "-1234".
  req->ID = fmt::format("{}-{}", first, second_nanos % 10000);
  // The Timestamp is rebuilt from first itself, so it matches the ID's first part to the
  // nanosecond.
  req->Timestamp = base::FromUnix(first / 1'000'000'000, first % 1'000'000'000);
  req->Type = std::string(type);
  req->Upstream = std::move(upstream);
  req->Method = std::move(method);
  return req;
}

// ---- Response ---------------------------------------------------------------

std::shared_ptr<Response> NewResponse(const Request& req) {
  auto resp = std::make_shared<Response>();
  resp->RequestID = req.ID;
  resp->TraceID = req.TraceID;
  resp->SpanID = req.SpanID;
  resp->Timestamp = base::Now();
  // The steady start measures elapsed time even if the wall clock is adjusted during the call.
  resp->started_ = std::chrono::steady_clock::now();
  return resp;
}

void Response::MeasureDuration() {
  if (started_ == std::chrono::steady_clock::time_point{}) {
    // A response built by hand has no steady start; fall back to the wall
    // clock.
    Duration = base::Now() - Timestamp;
    return;
  }
  // This measures from NewResponse to now, so each later Set call measures again and replaces
  // Duration.
  Duration = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started_);
}

void Response::SetSuccess(std::string raw) {
  Success = true;
  RawResponse = std::move(raw);
  MeasureDuration();
}

void Response::SetError(base::Error err) {
  Success = false;
  Error = std::move(err);
  MeasureDuration();
}

// An MCP error keeps the raw upstream body together with the error, while the response is still
// marked as failed.
void Response::SetMCPError(std::string raw, base::Error err) {
  Success = false;
  Error = std::move(err);
  RawResponse = std::move(raw);
  MeasureDuration();
}

// As with the request, only the first non-empty body is captured.
void Response::CaptureOriginalPayload() {
  if (originalRawResponse.empty() && !RawResponse.empty()) originalRawResponse = RawResponse;
}

const std::string& Response::ObservabilityRawResponse() const {
  return originalRawResponse.empty() ? RawResponse : originalRawResponse;
}

// An observed error text, when set, takes precedence over the error's message. With neither, the
// result is empty.
std::string Response::ObservabilityErrorText() const {
  if (observedErrorText) return *observedErrorText;
  return Error ? Error->message() : std::string();
}

// The match is a substring of the message, so wrapped errors that keep the text also match.
bool IsClientClosingError(const base::Error& err) { return base::Contains(err.message(), "client is closing"); }

bool IsClientClosingError(const std::optional<base::Error>& err) { return err && IsClientClosingError(*err); }

// ---- Context values -----------------------------------------------------------

std::string ClientInfo::String() const {
  if (Name.empty()) return "";
  if (Version.empty()) return Name;
  return Name + "/" + Version;
}

base::Context ContextWithRequest(const base::Context& ctx, std::shared_ptr<Request> req) {
  return base::WithValue(ctx, kRequestKey, std::move(req));
}

// The request is owned by the shared pointer in the context. The raw pointer is valid only while
// that context or another owner keeps the request alive, and it is nullptr when none was stored.
Request* RequestFromContext(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<Request>>(kRequestKey);
  return p ? p->get() : nullptr;
}

base::Context ContextWithClientInfo(const base::Context& ctx, ClientInfo info) {
  return base::WithValue(ctx, kClientInfoKey, std::move(info));
}

// The value comes back as a copy, so changing it does not change what the context holds.
std::optional<ClientInfo> ClientInfoFromContext(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<ClientInfo>(kClientInfoKey)) return *p;
  return std::nullopt;
}

base::Context ContextWithRequestMeta(const base::Context& ctx, json::Object meta) {
  return base::WithValue(ctx, kRequestMetaKey, std::move(meta));
}

std::optional<json::Object> RequestMetaFromContext(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<json::Object>(kRequestMetaKey)) return *p;
  return std::nullopt;
}

base::Context ContextWithTenant(const base::Context& ctx, TenantContext tenant) {
  return base::WithValue(ctx, kTenantKey, std::move(tenant));
}

std::optional<TenantContext> TenantFromContext(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<TenantContext>(kTenantKey)) return *p;
  return std::nullopt;
}

base::Context ContextWithPrincipal(const base::Context& ctx, PrincipalContext principal) {
  return base::WithValue(ctx, kPrincipalKey, std::move(principal));
}

std::optional<PrincipalContext> PrincipalFromContext(const base::Context& ctx) {
  if (const auto* p = ctx.ValueAs<PrincipalContext>(kPrincipalKey)) return *p;
  return std::nullopt;
}

}  // namespace orvik::pipeline
