// Result rows of the store's aggregate queries and of the trace sync
// planner. Counts are signed 64-bit, averages and percentiles doubles; the
// fields named ...At hold the stored timestamp text as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "lib/base/time.h"

namespace orvik::storage {

// TraceAggregateStats: totals, success and error counts, mean, median and
// 95th-percentile duration, counts by operation and by connector.
struct TraceAggregateStats {
  int64_t TotalRequests = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  double P50DurationNs = 0;
  double P95DurationNs = 0;
  std::map<std::string, int64_t> RequestsByType;
  std::map<std::string, int64_t> RequestsByServer;
};

// TraceTimeBucket: one time bucket of the call series.
struct TraceTimeBucket {
  base::Time Timestamp = base::kZeroTime;
  int64_t Count = 0;
  int64_t ErrorCount = 0;
};

// ServerStats: one connector.
struct ServerStats {
  std::string Name;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  int64_t ToolCount = 0;
  int64_t GatewayCount = 0;
  std::string TransportType;
  std::string Command;
  std::string URL;
  std::string LastActiveAt;
};

// ServerIdentityCatalogStats: one canonical server identity.
struct ServerIdentityCatalogStats {
  std::string ServerIdentityID;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  int64_t UniqueTools = 0;
  std::string LastActiveAt;
};

// ServerIdentityCatalogUserCount: distinct users of one server identity.
struct ServerIdentityCatalogUserCount {
  std::string ServerIdentityID;
  int64_t UserCount = 0;
};

// ServerToolStats: one tool of the connector asked about.
struct ServerToolStats {
  std::string ToolName;
  int64_t CallCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
};

// ToolStats: one pair of connector and tool.
struct ToolStats {
  std::string Upstream;
  std::string ToolName;
  int64_t CallCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  int64_t ClientCount = 0;
  std::string LastActiveAt;
};

// ToolKey is the key of the per-tool count maps, compared field by field.
struct ToolKey {
  std::string Upstream;
  std::string ToolName;

  auto operator<=>(const ToolKey&) const = default;
};

// ToolAnomalyEvent: one stored anomaly assessment of a tool call.
struct ToolAnomalyEvent {
  std::string ID;
  std::string RiskLevel;
  double Score = 0;
  std::string Explanation;
  std::string RequestType;
  std::string Timestamp;  // as stored
};

// ServerGatewayStats: one gateway seen for a connector.
struct ServerGatewayStats {
  std::string GatewayID;
  std::string GatewayName;  // never filled by the SQLite store
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
};

// GatewayServerStats: one connector seen on a gateway.
struct GatewayServerStats {
  std::string Upstream;
  std::string Transport;
  std::string Command;
  std::string URL;
  std::string BinaryPath;
  int64_t RequestCount = 0;
  std::string LastActiveAt;
};

// ServerUserStats: one user of a connector.
struct ServerUserStats {
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  int64_t CallCount = 0;
};

// ClientStats: one agent, by client id.
struct ClientStats {
  std::string Name;
  std::string ClientType;
  int64_t VersionCount = 0;
  int64_t GatewayCount = 0;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  std::string LastActiveAt;
};

// ClientVersionStats: one version of one agent.
struct ClientVersionStats {
  std::string Version;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  int64_t GatewayCount = 0;
  double AvgDurationNs = 0;
  std::string LastActiveAt;
};

// GatewayClientStats: one agent (and version) seen on a gateway.
struct GatewayClientStats {
  std::string ClientID;
  std::string ClientType;
  std::string ClientVersion;
  int64_t RequestCount = 0;
  std::string LastActiveAt;
};

// ModelStats: one model.
struct ModelStats {
  std::string Name;
  int64_t RequestCount = 0;
  int64_t SuccessCount = 0;
  int64_t ErrorCount = 0;
  double AvgDurationNs = 0;
  int64_t ClientCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  std::string FirstSeenAt;
  std::string LastActiveAt;
};

// TraceSyncSize: byte sizes of one trace's texts, to budget a Hub upload.
struct TraceSyncSize {
  std::string ID;
  base::Time Timestamp = base::kZeroTime;
  int64_t RequestBytes = 0;
  int64_t ResponseBytes = 0;
  int64_t ErrorBytes = 0;
  int64_t MetadataBytes = 0;
};

}  // namespace orvik::storage
