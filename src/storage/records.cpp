/*
 * Builds the JSON objects of trace records, audit events, metric points and store totals. Each
 * ToJSON fills a json::Object key by key. SetIfNotEmpty and SetIfNotZero drop optional keys whose
 * value is empty text or zero, while identifying keys, status and timestamps are always written.
 */
#include "src/storage/records.h"

#include "lib/json/json.h"

namespace orvik::storage {
namespace {

void SetIfNotEmpty(json::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.Set(key, v);
}

void SetIfNotZero(json::Object& o, const char* key, int64_t v) {
  if (v != 0) o.Set(key, v);
}

// RawJSON embeds stored payload text as a JSON value. Text that does not
// parse is kept visible as a string instead of failing the whole document.
json::Value RawJSON(const std::string& text) {
  // Example: the payload {"a":1} is embedded as an object, while the text not json is embedded as
  // that string.
  auto v = json::Parse(text);
  if (!v) return json::Value(text);
  return std::move(*v);
}

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  // Keys come out in the std::map's sorted order.
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

}  // namespace

json::Value ToJSON(const TraceRecord& r) {
  json::Object o;
  o.Set("id", r.ID);
  o.Set("trace_id", r.TraceID);
  o.Set("span_id", r.SpanID);
  SetIfNotEmpty(o, "parent_span_id", r.ParentSpanID);
  SetIfNotEmpty(o, "workspace_id", r.WorkspaceID);
  SetIfNotEmpty(o, "gateway_id", r.GatewayID);
  SetIfNotEmpty(o, "server_identity_id", r.ServerIdentityID);
  o.Set("operation", r.Operation);
  o.Set("upstream", r.Upstream);
  o.Set("name", r.Name);
  if (!r.Request.empty()) o.Set("request", RawJSON(r.Request));
  if (!r.Response.empty()) o.Set("response", RawJSON(r.Response));
  SetIfNotEmpty(o, "model", r.Model);
  SetIfNotZero(o, "input_tokens", r.InputTokens);
  SetIfNotZero(o, "output_tokens", r.OutputTokens);
  SetIfNotZero(o, "total_tokens", r.TotalTokens);
  o.Set("status", r.Status);
  SetIfNotEmpty(o, "error", r.Error);
  // The raw tick count of base::Duration is written as a 64-bit integer under duration_ns.
  o.Set("duration_ns", static_cast<int64_t>(r.Duration.count()));
  o.Set("timestamp", base::FormatRFC3339Nano(r.Timestamp));
  if (!r.Metadata.empty()) o.Set("metadata", StringMap(r.Metadata));
  return o;
}

json::Value ToJSON(const AuditEvent& e) {
  json::Object o;
  o.Set("id", e.ID);
  SetIfNotEmpty(o, "trace_id", e.TraceID);
  SetIfNotEmpty(o, "workspace_id", e.WorkspaceID);
  SetIfNotEmpty(o, "gateway_id", e.GatewayID);
  SetIfNotEmpty(o, "organization_id", e.OrganizationID);
  SetIfNotEmpty(o, "user_id", e.UserID);
  SetIfNotEmpty(o, "user_email", e.UserEmail);
  SetIfNotEmpty(o, "user_name", e.UserName);
  SetIfNotEmpty(o, "server_identity_id", e.ServerIdentityID);
  SetIfNotEmpty(o, "profile_id", e.ProfileID);
  SetIfNotEmpty(o, "user_role", e.UserRole);
  // Written only when the optional is set, so an explicit false still appears and an unknown
  // membership does not.
  if (e.UserIsMember) o.Set("user_is_member", *e.UserIsMember);
  SetIfNotEmpty(o, "effective_user_id", e.EffectiveUserID);
  SetIfNotEmpty(o, "gateway_name", e.GatewayName);
  SetIfNotEmpty(o, "gateway_host_hostname", e.GatewayHostHostname);
  SetIfNotEmpty(o, "gateway_identity_status", e.GatewayIdentityStatus);
  o.Set("event_type", e.EventType);
  o.Set("severity", e.Severity);
  SetIfNotEmpty(o, "upstream", e.Upstream);
  o.Set("action", e.Action);
  o.Set("principal", e.Principal);
  o.Set("outcome", e.Outcome);
  SetIfNotEmpty(o, "reason", e.Reason);
  if (!e.Details.empty()) {
    json::Object d;
    // Detail values are written as they are, as any JSON value, not flattened to text.
    for (const auto& [k, v] : e.Details) d.Set(k, v);
    o.Set("details", std::move(d));
  }
  o.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp));
  return o;
}

json::Value ToJSON(const MetricPoint& p) {
  json::Object o;
  o.Set("name", p.Name);
  // The value is always written, so a sample of 0 keeps its "value" key.
  o.Set("value", p.Value);
  if (!p.Labels.empty()) o.Set("labels", StringMap(p.Labels));
  o.Set("timestamp", base::FormatRFC3339Nano(p.Timestamp));
  return o;
}

json::Value ToJSON(const Stats& s) {
  json::Object o;
  o.Set("trace_count", s.TraceCount);
  o.Set("audit_event_count", s.AuditEventCount);
  o.Set("metric_point_count", s.MetricPointCount);
  // Both times are written even when there are no traces, and then they hold the zero time.
  o.Set("oldest_trace", base::FormatRFC3339Nano(s.OldestTrace));
  o.Set("newest_trace", base::FormatRFC3339Nano(s.NewestTrace));
  SetIfNotZero(o, "database_size_bytes", s.DatabaseSize);
  return o;
}

}  // namespace orvik::storage
