// What the rest of Orvik may ask of the local store.
//
// `Storage` is the whole interface (one implementation: sqlite::Store). The
// narrower interfaces below are the slices that single users need (the Hub
// sync, the log shipper, the guardrail engine, the dashboard); the store
// implements every one of them, so a user holding a `Storage*` can ask for
// a slice with dynamic_cast, and a package that declares its own name for a
// slice aliases the one here.
//
// Every operation takes the caller's context (cancellation and deadline)
// first. A lookup that finds nothing returns std::nullopt, a query that
// finds nothing an empty list; neither is an error. Implementations are
// safe for concurrent use from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/storage/guardrail_config.h"
#include "src/storage/query_opts.h"
#include "src/storage/records.h"
#include "src/storage/stats.h"

namespace orvik::storage {

using base::Context;
using base::Result;
using base::Status;

// Storage, operations in alphabetical order.
class Storage {
 public:
  virtual ~Storage() = default;

  // Close releases the store; further operations fail.
  virtual Status Close() = 0;
  virtual Result<int64_t> CountAudit(const Context& ctx, const AuditQueryOpts& opts) = 0;
  virtual Result<int64_t> CountClients(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<int64_t> CountTraces(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<std::optional<AuditEvent>> GetAuditEvent(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<AuditEvent>> GetAuditEventForWorkspaces(
      const Context& ctx, const std::string& id, const std::vector<std::string>& workspace_ids) = 0;
  virtual Result<Stats> GetStats(const Context& ctx) = 0;
  virtual Result<std::optional<TraceRecord>> GetTrace(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<TraceRecord>> GetTraceForWorkspaces(
      const Context& ctx, const std::string& id, const std::vector<std::string>& workspace_ids) = 0;
  // Migrate brings the schema up to date.
  virtual Status Migrate(const Context& ctx) = 0;
  virtual Result<std::vector<AuditEvent>> QueryAudit(const Context& ctx, const AuditQueryOpts& opts) = 0;
  virtual Result<std::vector<ClientStats>> QueryClientStats(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<ClientVersionStats>> QueryClientVersionStats(const Context& ctx,
                                                                          const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<GatewayClientStats>> QueryGatewayClients(const Context& ctx,
                                                                      const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<GatewayServerStats>> QueryGatewayServers(const Context& ctx,
                                                                      const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<MetricPoint>> QueryMetrics(const Context& ctx, const MetricQueryOpts& opts) = 0;
  virtual Result<std::vector<ModelStats>> QueryModelStats(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<std::map<std::string, int64_t>> QueryPerServerUserCounts(const Context& ctx,
                                                                          const AuditQueryOpts& opts) = 0;
  virtual Result<std::vector<ServerGatewayStats>> QueryServerGatewayStats(const Context& ctx,
                                                                          const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<ServerIdentityCatalogStats>> QueryServerIdentityCatalogStats(
      const Context& ctx, const TraceQueryOpts& opts, const std::vector<ServerIdentityAliasMapping>& mappings) = 0;
  virtual Result<std::vector<ServerIdentityCatalogUserCount>> QueryServerIdentityCatalogUserCounts(
      const Context& ctx, const AuditQueryOpts& opts, const std::vector<ServerIdentityAliasMapping>& mappings) = 0;
  virtual Result<std::vector<ServerStats>> QueryServerStats(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<ServerToolStats>> QueryServerToolStats(const Context& ctx,
                                                                    const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<ServerUserStats>> QueryServerUserStats(const Context& ctx,
                                                                    const AuditQueryOpts& opts) = 0;
  virtual Result<std::map<ToolKey, int64_t>> QueryToolAnomalyCounts(const Context& ctx,
                                                                    const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<ToolAnomalyEvent>> QueryToolAnomalyEvents(const Context& ctx,
                                                                       const TraceQueryOpts& opts) = 0;
  virtual Result<std::map<ToolKey, int64_t>> QueryToolGuardrailBlockCounts(const Context& ctx,
                                                                           const AuditQueryOpts& opts) = 0;
  virtual Result<std::vector<ToolStats>> QueryToolStats(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<TraceAggregateStats> QueryTraceStats(const Context& ctx, const TraceQueryOpts& opts) = 0;
  virtual Result<std::vector<TraceTimeBucket>> QueryTraceTimeSeries(const Context& ctx,
                                                                    const TraceQueryOpts& opts,
                                                                    base::Duration interval) = 0;
  virtual Result<std::vector<TraceRecord>> QueryTraces(const Context& ctx, const TraceQueryOpts& opts) = 0;
  // QueryTracesInto is QueryTraces into out, whose records a store may
  // overwrite in place: a caller reading page after page hands each page
  // back and its rows' memory is reused. On failure out is unspecified.
  virtual Status QueryTracesInto(const Context& ctx, const TraceQueryOpts& opts, std::vector<TraceRecord>& out) {
    auto rows = QueryTraces(ctx, opts);
    if (!rows) return rows.error();
    out = std::move(*rows);
    return base::Ok();
  }
  // StoreAudit inserts the event; an empty `ID` is filled in on `event`.
  virtual Status StoreAudit(const Context& ctx, AuditEvent& event) = 0;
  // QueueAudits stores the events for a caller that only logs a failure: a
  // store may return before they are written (and log a later failure
  // itself), and writes them together. By default it is StoreAudit of each
  // (all are tried; the first failure is returned).
  virtual Status QueueAudits(const Context& ctx, std::vector<AuditEvent> events) {
    Status first = base::Ok();
    for (auto& e : events) {
      if (auto st = StoreAudit(ctx, e); !st && first) first = st;
    }
    return first;
  }
  Status QueueAudit(const Context& ctx, AuditEvent event) {
    std::vector<AuditEvent> events;
    events.push_back(std::move(event));
    return QueueAudits(ctx, std::move(events));
  }
  virtual Status StoreMetric(const Context& ctx, const MetricPoint& point) = 0;
  // StoreTrace inserts the record; an empty `ID` is filled in on `record`.
  virtual Status StoreTrace(const Context& ctx, TraceRecord& record) = 0;
};

// SyncCheckpoints are the Hub sync's three cursors; base::kZeroTime means
// the stream was never synchronised.
struct SyncCheckpoints {
  base::Time Trace = base::kZeroTime;
  base::Time Event = base::kZeroTime;
  base::Time Anomaly = base::kZeroTime;

  bool operator==(const SyncCheckpoints&) const = default;
};

// SyncCheckpointStore: the Hub sync's cursors (package sync's
// CheckpointStore).
class SyncCheckpointStore {
 public:
  virtual ~SyncCheckpointStore() = default;
  virtual Result<SyncCheckpoints> GetSyncCheckpoints(const Context& ctx) = 0;
  virtual Status SetTraceSyncCheckpoint(const Context& ctx, base::Time t) = 0;
  virtual Status SetEventSyncCheckpoint(const Context& ctx, base::Time t) = 0;
  virtual Status SetAnomalySyncCheckpoint(const Context& ctx, base::Time t) = 0;
};

// TraceSyncSource: planning and fetching trace uploads.
class TraceSyncSource {
 public:
  virtual ~TraceSyncSource() = default;
  virtual Result<std::vector<TraceSyncSize>> QueryTraceSyncSizes(const Context& ctx, base::Time since,
                                                                 int64_t offset, int64_t limit) = 0;
  virtual Result<std::vector<TraceRecord>> QueryTracesForSyncByIDs(const Context& ctx,
                                                                   const std::vector<std::string>& ids,
                                                                   int64_t payload_cap, int64_t error_cap) = 0;
};

// ConfigVersionStore: the stored guardrail configuration versions.
class ConfigVersionStore {
 public:
  virtual ~ConfigVersionStore() = default;
  virtual Result<GuardrailConfigVersions> GetGuardrailConfigVersions(const Context& ctx) = 0;
};

// GuardrailConfigSettingsStore: the stored governance posture.
class GuardrailConfigSettingsStore {
 public:
  virtual ~GuardrailConfigSettingsStore() = default;
  virtual Result<ResolvedPolicySettings> GetGuardrailConfigSettings(const Context& ctx) = 0;
};

// GuardrailConfigApplier: replaces the Hub guardrail records in one
// transaction; the result says whether anything changed.
class GuardrailConfigApplier {
 public:
  virtual ~GuardrailConfigApplier() = default;
  virtual Result<bool> ReplaceGuardrailConfigs(const Context& ctx, const std::vector<GuardrailConfigRecord>& records,
                                               int64_t org_version, int64_t workspace_version,
                                               int64_t gateway_version, const std::string& latest_definition_date,
                                               const ResolvedPolicySettings& settings) = 0;
};

// LogShipCheckpointStore: the log shipper's checkpoint (package
// logshipper's CheckpointStore), a log file name's slot text.
class LogShipCheckpointStore {
 public:
  virtual ~LogShipCheckpointStore() = default;
  virtual Result<std::string> GetLogShipCheckpoint(const Context& ctx) = 0;
  virtual Status SetLogShipCheckpoint(const Context& ctx, const std::string& slot) = 0;
};

// GuardrailStore: the guardrail engine's view of the records.
class GuardrailStore {
 public:
  virtual ~GuardrailStore() = default;
  virtual Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigs(const Context& ctx,
                                                                          const std::string& organization_id,
                                                                          const std::string& workspace_id,
                                                                          const std::string& gateway_id,
                                                                          const std::string& type) = 0;
};

// GovernanceStore: what governance admission reads.
class GovernanceStore {
 public:
  virtual ~GovernanceStore() = default;
  virtual Result<ResolvedPolicySettings> GetGuardrailConfigSettings(const Context& ctx) = 0;
  virtual Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigs(const Context& ctx,
                                                                          const std::string& organization_id,
                                                                          const std::string& workspace_id,
                                                                          const std::string& gateway_id,
                                                                          const std::string& type) = 0;
};

// GuardrailConfigStore: the dashboard's view of the records.
class GuardrailConfigStore {
 public:
  virtual ~GuardrailConfigStore() = default;
  virtual Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigs(const Context& ctx,
                                                                          const std::string& organization_id,
                                                                          const std::string& workspace_id,
                                                                          const std::string& gateway_id,
                                                                          const std::string& type) = 0;
  virtual Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigsDirect(const Context& ctx,
                                                                                const std::string& organization_id,
                                                                                const std::string& workspace_id,
                                                                                const std::string& gateway_id,
                                                                                const std::string& type) = 0;
};

}  // namespace orvik::storage
