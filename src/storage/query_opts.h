// Filters, sort order and paging of the trace, audit and metric queries.
//
// A filter whose field is empty (empty text, empty list, base::kZeroTime) is
// not applied; all applied filters must hold together. The two optional
// workspace lists keep "absent" (no filter) and "present but empty" (matches
// nothing) apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "src/storage/records.h"

namespace orvik::storage {

// ServerIdentityAliasMapping ties a canonical server identity to one older
// way of naming the same server: the connector `Upstream` on `GatewayID`.
struct ServerIdentityAliasMapping {
  std::string ServerIdentityID;
  std::string GatewayID;
  std::string Upstream;

  bool operator==(const ServerIdentityAliasMapping&) const = default;
};

// TraceQueryOpts selects, orders and pages traces.
struct TraceQueryOpts {
  std::string WorkspaceID;  // ignored when WorkspaceIDs is present
  std::optional<std::vector<std::string>> WorkspaceIDs;
  std::string GatewayID;
  std::vector<std::string> IDs;
  bool TotalsOnly = false;    // read by the trace statistics only
  bool SkipPayloads = false;  // lists return empty Request and Response
  // ExportColumnsOnly reads only what a trace download writes: ID, TraceID,
  // Operation, Upstream, Name, Status, Duration and Timestamp, plus Metadata
  // when ExportMetadata is set; every other field stays empty. The rows,
  // their order and their pages are those of the full read.
  bool ExportColumnsOnly = false;
  bool ExportMetadata = false;
  std::string TraceID;
  std::string Upstream;
  std::string ServerIdentityID;
  std::vector<ServerIdentityAliasMapping> LegacyMappings;
  RequestType Operation;
  std::string Name;
  std::string NameContains;
  std::string Status;
  std::string UserID;
  std::string ClientID;
  base::Time Since = base::kZeroTime;  // inclusive
  base::Time Until = base::kZeroTime;  // inclusive
  int64_t Limit = 0;   // applied when >= 1
  int64_t Offset = 0;  // applied when > 0
  std::string SortBy;  // public column name; unknown names sort by time
  std::string SortDir; // "asc" in any case, otherwise descending
  // Keyset cursor: the last row of the previous page. Both or neither.
  base::Time AfterTimestamp = base::kZeroTime;
  std::string AfterID;
  // ExcludeLocalOnly leaves out the rows marked as never to leave the
  // device (MarkLocalOnly of the SQLite store); the Hub sync sets it.
  bool ExcludeLocalOnly = false;
};

// AuditQueryOpts selects, orders and pages audit events.
struct AuditQueryOpts {
  std::string WorkspaceID;
  std::optional<std::vector<std::string>> WorkspaceIDs;
  std::string GatewayID;
  std::string OrganizationID;  // the SQLite store keeps no organisation
  std::string UserID;          // exact id, or part of the e-mail or name
  std::vector<std::string> IDs;
  std::string EventType;  // ignored when EventTypes is not empty
  std::vector<std::string> EventTypes;
  std::string Severity;
  std::string Upstream;
  std::string ServerIdentityID;
  std::vector<ServerIdentityAliasMapping> LegacyMappings;
  std::string Action;     // contains
  std::string ActionExact;  // equal; applied besides Action
  std::string Principal;  // itself or beneath it ("principal/...")
  std::string Outcome;
  std::string GuardrailSlug;
  std::string GuardrailID;
  std::string ProfileID;
  base::Time Since = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortBy;
  std::string SortDir;
  base::Time AfterTimestamp = base::kZeroTime;
  std::string AfterID;
  // ExcludeLocalOnly: as for traces.
  bool ExcludeLocalOnly = false;
};

// MetricQueryOpts selects metric points. `Aggregate` and `GroupBy` are
// carried for callers but not consulted by the store.
struct MetricQueryOpts {
  std::string Name;
  std::map<std::string, std::string> Labels;  // every pair must match
  base::Time Since = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  std::string Aggregate;
  std::string GroupBy;
  int64_t Limit = 0;   // applied when > 0
  int64_t Offset = 0;  // applied when > 0
};

}  // namespace orvik::storage
