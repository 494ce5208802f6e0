// Conversion of a finished call into the trace record the store keeps.
#include <cstdint>

#include "lib/http/url.h"
#include "lib/json/json.h"
#include "src/pipeline/internal/model_meta.h"
#include "src/pipeline/request.h"

namespace orvik::pipeline {

namespace {

// MetadataText encodes one metadata value for the record; nullopt leaves
// the entry out (a value of a type that has no JSON form, such as the
// span handle the trace interceptor keeps there).
std::optional<std::string> MetadataText(const std::any& v) {
  if (!v.has_value()) return "null";
  const std::type_info& t = v.type();
  if (t == typeid(std::string)) return std::any_cast<const std::string&>(v);
  if (t == typeid(const char*)) {
    const char* s = std::any_cast<const char*>(v);
    return s ? std::string(s) : std::string("null");
  }
  if (t == typeid(std::string_view)) return std::string(std::any_cast<std::string_view>(v));
  if (t == typeid(Bytes)) return std::any_cast<const Bytes&>(v).data;
  if (t == typeid(base::Time)) {
    return json::QuoteString(base::FormatRFC3339NanoLocal(std::any_cast<base::Time>(v)));
  }
  if (t == typeid(json::Value)) return json::Write(std::any_cast<const json::Value&>(v));
  if (t == typeid(std::shared_ptr<const MetadataJSON>)) {
    const auto& p = std::any_cast<const std::shared_ptr<const MetadataJSON>&>(v);
    return p ? json::Write(p->ToJSON()) : std::string("null");
  }
  if (t == typeid(json::Object)) return json::Write(json::Value(std::any_cast<const json::Object&>(v)));
  if (t == typeid(json::Array)) return json::Write(json::Value(std::any_cast<const json::Array&>(v)));
  if (t == typeid(bool)) return std::any_cast<bool>(v) ? "true" : "false";
  if (t == typeid(int)) return std::to_string(std::any_cast<int>(v));
  if (t == typeid(long)) return std::to_string(std::any_cast<long>(v));
  if (t == typeid(long long)) return std::to_string(std::any_cast<long long>(v));
  if (t == typeid(unsigned)) return std::to_string(std::any_cast<unsigned>(v));
  if (t == typeid(unsigned long)) return std::to_string(std::any_cast<unsigned long>(v));
  if (t == typeid(unsigned long long)) return std::to_string(std::any_cast<unsigned long long>(v));
  if (t == typeid(double)) return json::FormatDouble(std::any_cast<double>(v));
  if (t == typeid(std::nullptr_t)) return "null";
  if (t == typeid(std::vector<std::string>)) {
    json::Array a;
    for (const auto& s : std::any_cast<const std::vector<std::string>&>(v)) a.emplace_back(s);
    return json::Write(json::Value(std::move(a)));
  }
  if (t == typeid(std::map<std::string, std::string>)) {
    json::Object o;
    for (const auto& [k, s] : std::any_cast<const std::map<std::string, std::string>&>(v)) o.Set(k, s);
    return json::Write(json::Value(std::move(o)));
  }
  return std::nullopt;
}

}  // namespace

storage::TraceRecord Response::ToTraceRecord(const Request& req) const {
  storage::TraceRecord r;
  r.ID = req.ID;
  r.TraceID = req.TraceID;
  r.SpanID = req.SpanID;
  r.Operation = req.Type;
  r.Upstream = req.Upstream;
  r.WorkspaceID = req.WorkspaceID;
  r.GatewayID = req.GatewayID;
  if (req.Type == kRequestTypeToolCall) {
    r.Name = req.ToolName;
  } else if (req.Type == kRequestTypePromptGet) {
    r.Name = req.PromptName;
  } else if (req.Type == kRequestTypeResourceRead) {
    r.Name = req.ObservabilityResourceURI();
  } else {
    r.Name = req.Method;
  }
  r.Request = req.ObservabilityRawRequest();
  r.Response = ObservabilityRawResponse();
  if (!Success && Error) {
    r.Error = ObservabilityErrorText();
    r.Status = IsClientClosingError(*Error) ? "canceled" : "error";
  } else {
    r.Status = "success";
  }
  r.Duration = Duration;
  r.Timestamp = req.Timestamp;

  internal::ModelAttribution m = internal::AttributeModel(r.Request, r.Response);
  r.Model = std::move(m.model);
  r.InputTokens = m.input_tokens;
  r.OutputTokens = m.output_tokens;
  r.TotalTokens = m.total_tokens;

  for (const auto& [key, value] : req.Metadata) {
    if (auto text = MetadataText(value)) r.Metadata[key] = std::move(*text);
  }
  auto flat = [&](const char* key, const std::string& value) {
    if (!value.empty()) r.Metadata[key] = value;
  };
  flat("user.id", req.UserID);
  flat("user.email", req.UserEmail);
  flat("user.name", req.UserName);
  flat("user.role", req.UserRole);
  flat("tenant.profile_id", req.ProfileID);
  flat("client.id", req.ClientID);
  flat("client.type", req.ClientType);
  flat("client.version", req.ClientVersion);
  if (req.ServerPID > 0) r.Metadata["server.pid"] = std::to_string(req.ServerPID);
  flat("server.transport", req.ServerTransport);
  flat("server.command", req.ServerCommand);
  // A connector URL may carry a key in its query or user part; the store and
  // everything that reads it (dashboard, exports, Hub sync) get it without.
  if (!req.ServerURL.empty()) flat("server.url", http::RedactURL(req.ServerURL));
  flat("server.binary_path", req.ServerBinaryPath);
  flat("server.auth_method", req.ServerAuthMethod);
  return r;
}

}  // namespace orvik::pipeline
