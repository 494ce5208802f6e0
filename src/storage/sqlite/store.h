// Store: the SQLite implementation of storage::Storage.
//
//   auto store = sqlite::New({.Path = state_dir + "/orvik.db"});
//   if (!store) return store.error();
//   if (auto st = (*store)->Migrate(ctx); !st) Warn(st.error());
//   (*store)->StoreTrace(ctx, record);
//
// A Store holds two connection pools on one file: the general pool (up to
// eight connections, 10 s busy timeout, deferred transactions) that serves
// every operation, and the counter pool (one connection, 50 ms busy
// timeout, immediate transactions) reserved for the guardrail engine's
// persistent counters. Several processes may open the same file at once;
// they coordinate only through SQLite's locking.
//
// Thread safety: every method may be called from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "src/storage/storage.h"
#include "src/storage/sqlite/db.h"

namespace orvik::storage::sqlite {

namespace internal {
class WriteQueue;
}

// WriteQueueConfig sizes the background writer of traces and audit events
// (StartWriteQueue). Capacity counts both; only traces are ever dropped.
struct WriteQueueConfig {
  size_t Capacity = 8192;
  size_t MaxBatch = 1024;
  base::Duration OverflowLogInterval = std::chrono::seconds(10);
};

// Config names the database file; no other field is consulted.
struct Config {
  std::string Path;
};

// kErrNotImplemented is returned by the operations that this build of the
// store does not offer yet.
extern const base::Error kErrNotImplemented;  // "not implemented"

// kErrGatewayMetaRowNotFound: the single gateway_meta row is missing.
extern const base::Error kErrGatewayMetaRowNotFound;  // "gateway_meta row not found"

class Store final : public Storage,
                    public SyncCheckpointStore,
                    public TraceSyncSource,
                    public ConfigVersionStore,
                    public GuardrailConfigSettingsStore,
                    public GuardrailConfigApplier,
                    public LogShipCheckpointStore,
                    public GuardrailStore,
                    public GovernanceStore,
                    public GuardrailConfigStore {
 public:
  ~Store() override;

  // Close writes the traces and audit events still queued, then closes the counter pool,
  // then the general pool; both are tried and their failures joined, the
  // counter pool's first.
  Status Close() override;

  // Migrate applies the schema migrations the database lacks, each in its
  // own immediate transaction; a database at the newest version or beyond
  // (written by a newer program) is left untouched.
  Status Migrate(const Context& ctx) override;

  // DB is the general pool and CounterDB the counter pool, for code that
  // issues its own statements (the guardrail engine's counter store).
  sqlite::DB& DB() { return *db_; }
  sqlite::DB& CounterDB() { return *counter_db_; }
  // RunCounterWrite runs fn, one transaction of the guardrail engine's
  // counters, on the background writer's connection while the writer runs
  // (Run of the write queue: no other connection of this process writes,
  // so the writer keeps its page cache), else on the counter pool's; either
  // way with the counter pool's busy timeout.
  Status RunCounterWrite(const Context& ctx, const std::function<Status(sqlite::Conn&)>& fn);
  // Path is the database file's path as given to New.
  const std::string& Path() const { return path_; }

  // SetClock replaces the clock that Retention measures ages from (tests).
  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // SetListWindow sets the first window of time-ordered list pages (tests;
  // 0 turns windowing off).
  void SetListWindow(int64_t rows) { list_window_ = rows; }
  // SetRollups(false) makes the statistics read the traces table only, as
  // they did before the hourly rollups (tests compare both readings).
  void SetRollups(bool on) { rollups_ = on; }
  // SetRollupBatchRows bounds the trace rows one rollup transaction reads
  // (tests take one hour per transaction with 1).
  void SetRollupBatchRows(int64_t rows) { rollup_batch_rows_ = rows; }

  // Traces. StoreTrace writes the record before it returns, unless the
  // write queue is on: it then fills in the id, moves the record into the
  // queue (only the id is left in `record`) and returns at once; the
  // record reaches the file with the next batch (a queue write failure is
  // logged, not returned). StoreTraces writes all records
  // in one transaction, all or none.
  Status StoreTrace(const Context& ctx, TraceRecord& record) override;
  Status StoreTraces(const Context& ctx, std::vector<TraceRecord>& records);
  // StartWriteQueue turns the write queue on: a long-running gateway's
  // traces and audit events are written by one thread, in batches of what
  // gathered during the previous write, on one connection. Up to Capacity
  // rows wait in memory; a process killed outright loses them. Call it
  // once, before the store is shared.
  void StartWriteQueue(const WriteQueueConfig& cfg = {});
  // FlushWrites returns once every row queued before the call is written;
  // at once without a queue.
  void FlushWrites();
  // DroppedTraces counts traces the full queue turned away.
  uint64_t DroppedTraces() const;
  // QueuedWrites is the number of rows waiting for the writer (tests).
  size_t QueuedWrites() const;
  Result<std::optional<TraceRecord>> GetTrace(const Context& ctx, const std::string& id) override;
  Result<std::optional<TraceRecord>> GetTraceForWorkspaces(const Context& ctx, const std::string& id,
                                                           const std::vector<std::string>& workspace_ids) override;
  Result<std::vector<TraceRecord>> QueryTraces(const Context& ctx, const TraceQueryOpts& opts) override;
  Status QueryTracesInto(const Context& ctx, const TraceQueryOpts& opts, std::vector<TraceRecord>& out) override;
  Result<int64_t> CountTraces(const Context& ctx, const TraceQueryOpts& opts) override;

  // Audit events. StoreAudit returns once the event is written, with the
  // event's own error: with the write queue on, it waits for the commit of
  // the batch that carries the event (and for room in a full queue; a ctx
  // done before then is the error, and nothing is written). QueueAudits,
  // with the queue on, returns once the events are queued, together; a
  // failure to write them is logged. Without the queue both write at once.
  Status StoreAudit(const Context& ctx, AuditEvent& event) override;
  Status QueueAudits(const Context& ctx, std::vector<AuditEvent> events) override;
  Result<std::optional<AuditEvent>> GetAuditEvent(const Context& ctx, const std::string& id) override;
  Result<std::optional<AuditEvent>> GetAuditEventForWorkspaces(const Context& ctx, const std::string& id,
                                                               const std::vector<std::string>& workspace_ids) override;
  Result<std::vector<AuditEvent>> QueryAudit(const Context& ctx, const AuditQueryOpts& opts) override;
  Result<int64_t> CountAudit(const Context& ctx, const AuditQueryOpts& opts) override;

  // Metric points.
  Status StoreMetric(const Context& ctx, const MetricPoint& point) override;
  Result<std::vector<MetricPoint>> QueryMetrics(const Context& ctx, const MetricQueryOpts& opts) override;

  // Maintenance. Retention deletes traces, audit events and metric points
  // stamped strictly before now minus `age`, then compacts the file.
  // DeleteByIDs returns the number of rows deleted from both tables.
  Result<Stats> GetStats(const Context& ctx) override;
  Status Retention(const Context& ctx, base::Duration age);
  Status Vacuum(const Context& ctx);
  // RollUpBatch does one short step of rolling up the traces stored before
  // the rollups existed (or of rebuilding hours left dirty), in its own
  // transaction: true while work is left. The statistics are right before,
  // during and after; they only read more of the traces table meanwhile.
  Result<bool> RollUpBatch(const Context& ctx);
  // StartRollupBackfill runs those steps on a thread of the store until
  // none is left, pausing between them so other writers get the lock, and
  // looks again now and then (another process may migrate or delete).
  // Close stops it.
  void StartRollupBackfill();
  Result<int64_t> DeleteByIDs(const Context& ctx, const std::vector<std::string>& trace_ids,
                              const std::vector<std::string>& audit_ids);
  // MarkLocalOnly records ids of traces and audit events that must never be
  // uploaded: the sync sources (QueryTraceSyncSizes, QueryTracesForSyncByIDs)
  // skip them always, the lists when ExcludeLocalOnly is set. Mark before
  // storing the row. Marking an id twice is no error.
  Status MarkLocalOnly(const Context& ctx, const std::vector<std::string>& trace_ids,
                       const std::vector<std::string>& audit_ids);

  // Statistics.
  Result<TraceAggregateStats> QueryTraceStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<TraceTimeBucket>> QueryTraceTimeSeries(const Context& ctx, const TraceQueryOpts& opts,
                                                            base::Duration interval) override;
  Result<std::vector<ServerStats>> QueryServerStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<ServerIdentityCatalogStats>> QueryServerIdentityCatalogStats(
      const Context& ctx, const TraceQueryOpts& opts,
      const std::vector<ServerIdentityAliasMapping>& mappings) override;
  Result<std::vector<ServerIdentityCatalogUserCount>> QueryServerIdentityCatalogUserCounts(
      const Context& ctx, const AuditQueryOpts& opts,
      const std::vector<ServerIdentityAliasMapping>& mappings) override;
  Result<std::vector<ServerToolStats>> QueryServerToolStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<ToolStats>> QueryToolStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::map<ToolKey, int64_t>> QueryToolGuardrailBlockCounts(const Context& ctx,
                                                                   const AuditQueryOpts& opts) override;
  Result<std::map<ToolKey, int64_t>> QueryToolAnomalyCounts(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<ToolAnomalyEvent>> QueryToolAnomalyEvents(const Context& ctx,
                                                               const TraceQueryOpts& opts) override;
  Result<std::vector<ServerGatewayStats>> QueryServerGatewayStats(const Context& ctx,
                                                                  const TraceQueryOpts& opts) override;
  Result<std::vector<GatewayServerStats>> QueryGatewayServers(const Context& ctx,
                                                              const TraceQueryOpts& opts) override;
  Result<std::vector<ServerUserStats>> QueryServerUserStats(const Context& ctx, const AuditQueryOpts& opts) override;
  Result<std::map<std::string, int64_t>> QueryPerServerUserCounts(const Context& ctx,
                                                                  const AuditQueryOpts& opts) override;
  Result<std::vector<ClientStats>> QueryClientStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<ModelStats>> QueryModelStats(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<int64_t> CountClients(const Context& ctx, const TraceQueryOpts& opts) override;
  Result<std::vector<ClientVersionStats>> QueryClientVersionStats(const Context& ctx,
                                                                  const TraceQueryOpts& opts) override;
  Result<std::vector<GatewayClientStats>> QueryGatewayClients(const Context& ctx,
                                                              const TraceQueryOpts& opts) override;

  // Hub guardrail records and governance settings.
  Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigs(const Context& ctx,
                                                                  const std::string& organization_id,
                                                                  const std::string& workspace_id,
                                                                  const std::string& gateway_id,
                                                                  const std::string& type) override;
  Result<std::vector<GuardrailConfigRecord>> ListGuardrailConfigsDirect(const Context& ctx,
                                                                        const std::string& organization_id,
                                                                        const std::string& workspace_id,
                                                                        const std::string& gateway_id,
                                                                        const std::string& type) override;
  Result<GuardrailConfigVersions> GetGuardrailConfigVersions(const Context& ctx) override;
  Status SetGuardrailConfigVersions(const Context& ctx, const GuardrailConfigVersions& versions);
  Result<ResolvedPolicySettings> GetGuardrailConfigSettings(const Context& ctx) override;
  Result<bool> ReplaceGuardrailConfigs(const Context& ctx, const std::vector<GuardrailConfigRecord>& records,
                                       int64_t org_version, int64_t workspace_version, int64_t gateway_version,
                                       const std::string& latest_definition_date,
                                       const ResolvedPolicySettings& settings) override;

  // Gateway metadata: sync and log-ship checkpoints, trace sync fetch.
  Result<SyncCheckpoints> GetSyncCheckpoints(const Context& ctx) override;
  Status SetTraceSyncCheckpoint(const Context& ctx, base::Time t) override;
  Status SetEventSyncCheckpoint(const Context& ctx, base::Time t) override;
  Status SetAnomalySyncCheckpoint(const Context& ctx, base::Time t) override;
  Result<std::string> GetLogShipCheckpoint(const Context& ctx) override;
  Status SetLogShipCheckpoint(const Context& ctx, const std::string& slot) override;
  Result<std::vector<TraceSyncSize>> QueryTraceSyncSizes(const Context& ctx, base::Time since, int64_t offset,
                                                         int64_t limit) override;
  Result<std::vector<TraceRecord>> QueryTracesForSyncByIDs(const Context& ctx, const std::vector<std::string>& ids,
                                                           int64_t payload_cap, int64_t error_cap) override;

 private:
  friend Result<std::unique_ptr<Store>> New(const Config& cfg);
  Store(std::unique_ptr<sqlite::DB> db, std::unique_ptr<sqlite::DB> counter_db, std::string path);

  // guardrailsVersion is the change counter of the guardrail records and
  // settings, read once per call under a WithRecordsCheck context (else at
  // every read); nullopt when it cannot be read (the copy is then not
  // used). readGuardrailsVersion reads it from the database.
  std::optional<int64_t> guardrailsVersion(const Context& ctx);
  std::optional<int64_t> readGuardrailsVersion();

  std::unique_ptr<sqlite::DB> db_;
  std::unique_ptr<sqlite::DB> counter_db_;
  std::string path_;
  std::unique_ptr<internal::WriteQueue> write_queue_;
  // The guardrail records (by type) and settings as of `version` of the
  // change counter: admission reads them on every call, and they change
  // only when the Hub sync (of any gateway on this file) writes them.
  struct GuardrailCopy {
    std::mutex mu;
    std::optional<int64_t> version;
    std::map<std::string, std::vector<GuardrailConfigRecord>> lists;
    std::optional<ResolvedPolicySettings> settings;
  };
  std::unique_ptr<GuardrailCopy> guardrail_copy_ = std::make_unique<GuardrailCopy>();
  base::NowFunc now_ = base::Now;
  int64_t list_window_ = 1'000;
  bool rollups_ = true;
  // A few hundred milliseconds of the write lock at most, while the other
  // writers wait.
  int64_t rollup_batch_rows_ = 5'000;
  std::thread backfill_;
  base::CancelFunc stop_backfill_;
};

// New creates the file's directory (mode 0700, parents included) and sets
// up both pools. It opens no connection: a file that cannot be opened shows
// up as the first operation's error (as a rule Migrate's). Errors: "sqlite.New:
// Path is required", "create database directory: %w".
Result<std::unique_ptr<Store>> New(const Config& cfg);

}  // namespace orvik::storage::sqlite
