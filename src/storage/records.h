// The records that go into the store and come out of it: traces of proxied
// calls, audit events, metric points and whole-store totals, with their JSON
// forms (used by the dashboard API, the exports and the Hub upload).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/base/time.h"
#include "lib/json/value.h"

namespace orvik::storage {

// RequestType names the kind of a proxied operation: "tool_call",
// "resource_read" or "prompt_get".
using RequestType = std::string;

// TraceRecord is one proxied MCP operation, written once when the call has
// finished. An empty `ID` is filled with a random UUID by the writer.
// `Request` and `Response` hold raw JSON text (empty: none). `Metadata` is
// empty when the record has none. `Timestamp` is base::kZeroTime when unset.
struct TraceRecord {
  std::string ID;
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string ServerIdentityID;  // not kept by the SQLite store
  RequestType Operation;
  std::string Upstream;
  std::string Name;
  std::string Request;
  std::string Response;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  std::string Status;
  std::string Error;
  base::Duration Duration{0};
  base::Time Timestamp = base::kZeroTime;
  std::map<std::string, std::string> Metadata;

  bool operator==(const TraceRecord&) const = default;
};

// AuditEvent is one security or compliance event. `Details` is empty when
// the event has none; its values are any JSON values. The fields marked
// "not kept" travel in the JSON form only; the SQLite store drops them.
struct AuditEvent {
  std::string ID;
  std::string TraceID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string OrganizationID;  // not kept
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string ServerIdentityID;  // not kept
  std::string ProfileID;         // kept inside the details as "profile_id"
  std::string UserRole;          // not kept
  std::optional<bool> UserIsMember;  // not kept
  std::string EffectiveUserID;       // not kept
  std::string GatewayName;           // not kept
  std::string GatewayHostHostname;   // not kept
  std::string GatewayIdentityStatus;  // not kept
  std::string EventType;
  std::string Severity;
  std::string Upstream;
  std::string Action;
  std::string Principal;
  std::string Outcome;
  std::string Reason;
  std::map<std::string, json::Value> Details;
  base::Time Timestamp = base::kZeroTime;

  bool operator==(const AuditEvent&) const = default;
};

// MetricPoint is one sample of a named metric.
struct MetricPoint {
  std::string Name;
  double Value = 0;
  std::map<std::string, std::string> Labels;
  base::Time Timestamp = base::kZeroTime;

  bool operator==(const MetricPoint&) const = default;
};

// Stats holds whole-store totals. The two times are base::kZeroTime when
// there is no trace; `DatabaseSize` is the main file's size in bytes.
struct Stats {
  int64_t TraceCount = 0;
  int64_t AuditEventCount = 0;
  int64_t MetricPointCount = 0;
  base::Time OldestTrace = base::kZeroTime;
  base::Time NewestTrace = base::kZeroTime;
  int64_t DatabaseSize = 0;
};

// ToJSON gives each record's JSON form. Keys documented as "omitted when
// empty" are left out for empty texts, zero numbers and empty maps. A
// trace's `Request` and `Response` are embedded as JSON values; a payload
// that is not valid JSON is embedded as a string rather than failing the
// whole document. Times are written in RFC 3339 with trailing zeros of the
// fraction dropped (the zero time as "0001-01-01T00:00:00Z").
json::Value ToJSON(const TraceRecord& r);
json::Value ToJSON(const AuditEvent& e);
json::Value ToJSON(const MetricPoint& p);
json::Value ToJSON(const Stats& s);

}  // namespace orvik::storage
