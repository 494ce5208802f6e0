#include "src/storage/sqlite/internal/schema.h"

#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "src/storage/sqlite/internal/rollups.h"
#include "src/storage/sqlite/internal/timestamp.h"

namespace orvik::storage::sqlite::internal {
namespace {

using BackfillFunc = base::Status (*)(Conn&);

struct Migration {
  int version;
  const char* script;
  BackfillFunc backfill;
};

// backfillClientIDs copies each existing trace's metadata "client.id",
// "client.type" and "client.version" into their columns, a range of rowids
// at a time so no statement holds the whole table's changes at once.
base::Status backfillClientIDs(Conn& conn) {
  auto range = conn.Prepare("SELECT COALESCE(MIN(rowid), 0), COALESCE(MAX(rowid), -1) FROM traces");
  if (!range) return range.error();
  auto row = range->Step();
  if (!row) return row.error();
  const int64_t lo = range->Int64(0), hi = range->Int64(1);
  range->Reset();
  constexpr int64_t kBatch = 20'000;
  for (int64_t from = lo; from <= hi; from += kBatch) {
    auto st = conn.Exec(
        "UPDATE traces SET (client_id, client_type, client_version) = (SELECT json_extract(metadata, "
        "'$.\"client.id\"'), json_extract(metadata, '$.\"client.type\"'), json_extract(metadata, "
        "'$.\"client.version\"') WHERE json_valid(metadata)) WHERE rowid >= ? AND rowid < ?",
        {from, from + kBatch});
    if (!st) return base::Wrap(st.error(), "back-fill trace client ids");
  }
  return base::Ok();
}

const Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS traces (
  id TEXT PRIMARY KEY,
  trace_id TEXT NOT NULL,
  span_id TEXT NOT NULL,
  parent_span_id TEXT,
  operation TEXT NOT NULL,
  upstream TEXT NOT NULL,
  name TEXT NOT NULL,
  request TEXT,
  response TEXT,
  status TEXT NOT NULL,
  error TEXT,
  duration_ns INTEGER NOT NULL,
  timestamp TEXT NOT NULL,
  metadata TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_traces_trace_id ON traces(trace_id);
CREATE INDEX IF NOT EXISTS idx_traces_upstream ON traces(upstream);
CREATE INDEX IF NOT EXISTS idx_traces_operation ON traces(operation);
CREATE INDEX IF NOT EXISTS idx_traces_status ON traces(status);
CREATE INDEX IF NOT EXISTS idx_traces_timestamp ON traces(timestamp);
CREATE INDEX IF NOT EXISTS idx_traces_name ON traces(name);
CREATE INDEX IF NOT EXISTS idx_traces_timestamp_id ON traces(timestamp DESC, id DESC);
CREATE TABLE IF NOT EXISTS audit_events (
  id TEXT PRIMARY KEY,
  trace_id TEXT,
  event_type TEXT NOT NULL,
  severity TEXT NOT NULL,
  upstream TEXT,
  action TEXT NOT NULL,
  principal TEXT NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT,
  details TEXT,
  timestamp TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_audit_trace_id ON audit_events(trace_id);
CREATE INDEX IF NOT EXISTS idx_audit_event_type ON audit_events(event_type);
CREATE INDEX IF NOT EXISTS idx_audit_severity ON audit_events(severity);
CREATE INDEX IF NOT EXISTS idx_audit_outcome ON audit_events(outcome);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp ON audit_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_principal ON audit_events(principal);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp_id ON audit_events(timestamp DESC, id DESC);
CREATE TABLE IF NOT EXISTS metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  value REAL NOT NULL,
  labels TEXT,
  timestamp TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_metrics_name ON metrics(name);
CREATE INDEX IF NOT EXISTS idx_metrics_timestamp ON metrics(timestamp);
)sql",
     nullptr},
    {2, R"sql(
ALTER TABLE audit_events ADD COLUMN user_id TEXT;
ALTER TABLE audit_events ADD COLUMN user_email TEXT;
ALTER TABLE audit_events ADD COLUMN user_name TEXT;
)sql",
     nullptr},
    {3, R"sql(
ALTER TABLE traces ADD COLUMN workspace_id TEXT;
ALTER TABLE traces ADD COLUMN gateway_id TEXT;
ALTER TABLE audit_events ADD COLUMN workspace_id TEXT;
ALTER TABLE audit_events ADD COLUMN gateway_id TEXT;
CREATE INDEX IF NOT EXISTS idx_traces_workspace_id ON traces(workspace_id);
CREATE INDEX IF NOT EXISTS idx_traces_gateway_id ON traces(gateway_id);
CREATE INDEX IF NOT EXISTS idx_audit_workspace_id ON audit_events(workspace_id);
CREATE INDEX IF NOT EXISTS idx_audit_gateway_id ON audit_events(gateway_id);
)sql",
     nullptr},
    {4, R"sql(
CREATE TABLE IF NOT EXISTS guardrails (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL,
  type TEXT NOT NULL,
  guardrail_type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  enforcement_mode TEXT NOT NULL,
  evaluator_type TEXT NOT NULL,
  config TEXT,
  definition TEXT,
  source_scope TEXT NOT NULL,
  synced_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_guardrails_slug ON guardrails(slug);
CREATE INDEX IF NOT EXISTS idx_guardrails_enabled ON guardrails(enabled);
CREATE INDEX IF NOT EXISTS idx_guardrails_type ON guardrails(type);
CREATE INDEX IF NOT EXISTS idx_guardrails_evaluator_type ON guardrails(evaluator_type);
CREATE TABLE IF NOT EXISTS enforcement_events (
  id TEXT PRIMARY KEY,
  guardrail_id TEXT NOT NULL,
  guardrail_type TEXT NOT NULL,
  audit_event_id TEXT,
  action_taken TEXT NOT NULL,
  enforcement_mode TEXT NOT NULL,
  trigger_details TEXT,
  matches TEXT,
  request_context TEXT,
  workspace_id TEXT NOT NULL,
  gateway_id TEXT NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_enforcement_events_guardrail_id ON enforcement_events(guardrail_id);
CREATE INDEX IF NOT EXISTS idx_enforcement_events_workspace_id ON enforcement_events(workspace_id);
CREATE INDEX IF NOT EXISTS idx_enforcement_events_gateway_id ON enforcement_events(gateway_id);
CREATE INDEX IF NOT EXISTS idx_enforcement_events_timestamp ON enforcement_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_enforcement_events_action_taken ON enforcement_events(action_taken);
CREATE TABLE IF NOT EXISTS rate_limit_counters (
  id TEXT PRIMARY KEY,
  server_slug TEXT NOT NULL UNIQUE,
  window_start INTEGER NOT NULL,
  window_size INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  max_allowed INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS guardrail_config_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  config_version INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO guardrail_config_meta (id, config_version) VALUES (1, 0);
)sql",
     nullptr},
    {5, R"sql(
CREATE TABLE IF NOT EXISTS anomaly_events (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL,
  trace_id TEXT,
  session_id TEXT NOT NULL,
  workspace_id TEXT,
  gateway_id TEXT,
  upstream TEXT NOT NULL,
  tool_name TEXT,
  resource_uri TEXT,
  prompt_name TEXT,
  request_type TEXT NOT NULL,
  principal TEXT,
  user_id TEXT,
  user_email TEXT,
  risk_level TEXT NOT NULL,
  score REAL NOT NULL,
  confidence REAL NOT NULL,
  anomaly_types TEXT,
  explanation TEXT NOT NULL,
  recommended_action TEXT NOT NULL,
  source TEXT NOT NULL,
  prompt_version TEXT,
  model_version TEXT,
  timestamp TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_anomaly_session ON anomaly_events(session_id);
CREATE INDEX IF NOT EXISTS idx_anomaly_risk_level ON anomaly_events(risk_level);
CREATE INDEX IF NOT EXISTS idx_anomaly_timestamp ON anomaly_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_anomaly_upstream ON anomaly_events(upstream);
CREATE INDEX IF NOT EXISTS idx_anomaly_source ON anomaly_events(source);
)sql",
     nullptr},
    // Every scope version restarts at 0, so the next Hub heartbeat fetches
    // the whole configuration.
    {6, R"sql(
DROP TABLE IF EXISTS guardrail_config_meta;
CREATE TABLE guardrail_config_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  org_config_version INTEGER NOT NULL DEFAULT 0,
  workspace_config_version INTEGER NOT NULL DEFAULT 0,
  gateway_config_version INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO guardrail_config_meta (id, org_config_version, workspace_config_version, gateway_config_version)
  VALUES (1, 0, 0, 0);
)sql",
     nullptr},
    {7, R"sql(
ALTER TABLE guardrail_config_meta ADD COLUMN latest_definition_date TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},
    {8, R"sql(
ALTER TABLE guardrails ADD COLUMN definition_version TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},
    {9, R"sql(
CREATE TABLE IF NOT EXISTS gateway_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last_trace_sync_at TEXT NOT NULL DEFAULT '',
  last_event_sync_at TEXT NOT NULL DEFAULT '',
  last_anomaly_sync_at TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO gateway_meta (id) VALUES (1);
)sql",
     nullptr},
    {10, R"sql(
ALTER TABLE gateway_meta ADD COLUMN last_log_ship_at TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},
    {11, R"sql(
ALTER TABLE guardrails ADD COLUMN description TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},
    {12, R"sql(
ALTER TABLE guardrails ADD COLUMN conditions TEXT NOT NULL DEFAULT '{}';
ALTER TABLE guardrail_config_meta ADD COLUMN governance_posture TEXT NOT NULL DEFAULT 'default_allow';
)sql",
     nullptr},
    {13, R"sql(
CREATE TABLE IF NOT EXISTS circuit_breaker_state (
  id TEXT PRIMARY KEY,
  counter_key TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'closed',
  window_start INTEGER NOT NULL DEFAULT 0,
  request_count INTEGER NOT NULL DEFAULT 0,
  failure_count INTEGER NOT NULL DEFAULT 0,
  opened_at INTEGER NOT NULL DEFAULT 0,
  probe_count INTEGER NOT NULL DEFAULT 0,
  probe_success_count INTEGER NOT NULL DEFAULT 0,
  half_opened_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql",
     nullptr},
    {14, R"sql(
CREATE INDEX IF NOT EXISTS idx_traces_timestamp_id ON traces(timestamp DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_audit_timestamp_id ON audit_events(timestamp DESC, id DESC);
)sql",
     reformatTimestamps},
    {15, R"sql(
ALTER TABLE traces ADD COLUMN model TEXT;
ALTER TABLE traces ADD COLUMN input_tokens INTEGER;
ALTER TABLE traces ADD COLUMN output_tokens INTEGER;
ALTER TABLE traces ADD COLUMN total_tokens INTEGER;
)sql",
     nullptr},
    // The statistics group and count by agent and read only a few narrow
    // columns: the agent's id, type and version get their own columns, and
    // two covering indexes
    // (time first for ranges, connector first for per-connector figures)
    // let the aggregates read an index instead of the wide rows. The column
    // has no declared type, so it keeps exactly the value the metadata
    // yields (a number stays a number) and comparisons read as before.
    {16, R"sql(
ALTER TABLE traces ADD COLUMN client_id;
ALTER TABLE traces ADD COLUMN client_type;
ALTER TABLE traces ADD COLUMN client_version;
CREATE INDEX IF NOT EXISTS idx_traces_stats_time ON traces(timestamp, upstream, operation, name, status, duration_ns,
  gateway_id, workspace_id, client_id, model, client_type, client_version);
CREATE INDEX IF NOT EXISTS idx_traces_stats_upstream ON traces(upstream, operation, name, status, duration_ns,
  gateway_id, workspace_id, client_id, timestamp);
)sql",
     backfillClientIDs},
    // Rows that must never leave the device (demonstration data): the Hub
    // sync skips every id listed here. A marker is written before its row,
    // so no sync pass can see the row unmarked.
    {17, R"sql(
CREATE TABLE IF NOT EXISTS local_only_rows (
  kind TEXT NOT NULL CHECK (kind IN ('trace', 'audit')),
  id TEXT NOT NULL,
  PRIMARY KEY (kind, id)
) WITHOUT ROWID;
)sql",
     nullptr},
    // Hourly rollups of the traces for the statistics, one narrow table per
    // family of figures, kept by triggers so every writer (any process,
    // any statement) maintains them in the trace's own transaction. Keys
    // that may be NULL hold X'' instead (a primary key cannot be NULL, and
    // no text or number equals a blob). Only rows whose timestamp has the
    // store's fixed form are rolled up; any other row marks hour -1, which
    // sends the statistics back to the traces table. A deleted or changed
    // row marks its hour dirty: the statistics read that hour from the
    // traces until it is rebuilt. The two widest tables (per tool, per tool
    // and agent) also keep whole days, for ranges of many sparse hours.
    // The keys lead and the hour comes last, so
    // a statistic adds up its groups in key order without sorting; the
    // hour indexes serve the rebuild of one hour. duration_ns gets its own
    // index for the percentiles over the whole table. The rows already
    // stored are rolled up after the migration, a few hours at a time.
    {18, R"sql(
CREATE TABLE IF NOT EXISTS trace_rollup_dirty (hour INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS trace_rollup_ops (
  hour INTEGER NOT NULL, series_hour INTEGER NOT NULL, operation NOT NULL, upstream NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL, last NOT NULL,
  PRIMARY KEY (hour, series_hour, operation, upstream)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_tools (
  hour INTEGER NOT NULL, upstream NOT NULL, name NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL, last NOT NULL,
  PRIMARY KEY (upstream, name, hour)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_gateways (
  hour INTEGER NOT NULL, upstream NOT NULL, gateway_id NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL,
  PRIMARY KEY (upstream, gateway_id, hour)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_clients (
  hour INTEGER NOT NULL, client_id NOT NULL, client_version NOT NULL, client_type NOT NULL, gateway_id NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL, last NOT NULL,
  PRIMARY KEY (client_id, client_version, client_type, gateway_id, hour)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_models (
  hour INTEGER NOT NULL, model NOT NULL, client_id NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL,
  input_tokens NOT NULL, output_tokens NOT NULL, total_tokens NOT NULL, first NOT NULL, last NOT NULL,
  PRIMARY KEY (model, client_id, hour)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_tool_clients (
  hour INTEGER NOT NULL, upstream NOT NULL, name NOT NULL, client_id NOT NULL, n INTEGER NOT NULL,
  PRIMARY KEY (upstream, name, client_id, hour)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_tools_daily (
  upstream NOT NULL, name NOT NULL, day INTEGER NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL, last NOT NULL,
  PRIMARY KEY (upstream, name, day)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_tool_clients_daily (
  upstream NOT NULL, name NOT NULL, client_id NOT NULL, day INTEGER NOT NULL, n INTEGER NOT NULL,
  PRIMARY KEY (upstream, name, client_id, day)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_trace_rollup_tools_daily_day ON trace_rollup_tools_daily(day);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_tool_clients_daily_day ON trace_rollup_tool_clients_daily(day);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_tools_hour ON trace_rollup_tools(hour);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_gateways_hour ON trace_rollup_gateways(hour);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_clients_hour ON trace_rollup_clients(hour);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_models_hour ON trace_rollup_models(hour);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_tool_clients_hour ON trace_rollup_tool_clients(hour);
CREATE INDEX IF NOT EXISTS idx_traces_duration ON traces(duration_ns);
CREATE TRIGGER IF NOT EXISTS trace_rollups_insert AFTER INSERT ON traces WHEN @BUCKETABLE_NEW@
BEGIN
  INSERT INTO trace_rollup_ops VALUES (@HOUR_NEW@, @SERIES_HOUR_NEW@, NEW.operation, NEW.upstream, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tools SELECT @HOUR_NEW@, NEW.upstream, NEW.name, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp WHERE NEW.operation = 'tool_call'
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_gateways VALUES (@HOUR_NEW@, NEW.upstream, IFNULL(NEW.gateway_id, X''), 1,
    NEW.status = 'success', NEW.status = 'error', NEW.duration_ns)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur;
  INSERT INTO trace_rollup_clients SELECT @HOUR_NEW@, NEW.client_id, IFNULL(NEW.client_version, X''),
    IFNULL(NEW.client_type, X''), IFNULL(NEW.gateway_id, X''), 1, NEW.status = 'success', NEW.status = 'error',
    NEW.duration_ns, NEW.timestamp WHERE NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_models SELECT @HOUR_NEW@, NEW.model, IFNULL(NEW.client_id, X''), 1,
    NEW.status = 'success', NEW.status = 'error', NEW.duration_ns, IFNULL(NEW.input_tokens, 0),
    IFNULL(NEW.output_tokens, 0), IFNULL(NEW.total_tokens, 0), NEW.timestamp, NEW.timestamp WHERE NEW.model <> ''
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens,
    total_tokens = total_tokens + excluded.total_tokens, first = min(first, excluded.first),
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tool_clients SELECT @HOUR_NEW@, NEW.upstream, NEW.name, NEW.client_id, 1
    WHERE NEW.operation = 'tool_call' AND NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO trace_rollup_tools_daily SELECT NEW.upstream, NEW.name, @DAY_NEW@, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp WHERE NEW.operation = 'tool_call'
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tool_clients_daily SELECT NEW.upstream, NEW.name, NEW.client_id, @DAY_NEW@, 1
    WHERE NEW.operation = 'tool_call' AND NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS trace_rollups_insert_unbucketed AFTER INSERT ON traces WHEN NOT (@BUCKETABLE_NEW@)
BEGIN
  INSERT OR IGNORE INTO trace_rollup_dirty VALUES (-1);
END;
CREATE TRIGGER IF NOT EXISTS trace_rollups_delete AFTER DELETE ON traces WHEN @BUCKETABLE_OLD@
BEGIN
  INSERT OR IGNORE INTO trace_rollup_dirty VALUES (@HOUR_OLD@);
END;
CREATE TRIGGER IF NOT EXISTS trace_rollups_update AFTER UPDATE ON traces
BEGIN
  INSERT OR IGNORE INTO trace_rollup_dirty SELECT @HOUR_OLD@ WHERE @BUCKETABLE_OLD@;
  INSERT OR IGNORE INTO trace_rollup_dirty SELECT CASE WHEN @BUCKETABLE_NEW@ THEN @HOUR_NEW@ ELSE -1 END;
END;
)sql",
     markRollupBackfill},
    // A counter that every change of the guardrail records or the governance
    // settings bumps, in the same transaction, whichever process makes it:
    // readers keep their copy of those tables while the counter stays put.
    // (PRAGMA data_version would not do: every trace insert changes it.)
    {19, R"sql(
CREATE TABLE IF NOT EXISTS change_counters (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
INSERT OR IGNORE INTO change_counters (name, value) VALUES ('guardrails', 0);
CREATE TRIGGER IF NOT EXISTS guardrails_changed_insert AFTER INSERT ON guardrails
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
CREATE TRIGGER IF NOT EXISTS guardrails_changed_update AFTER UPDATE ON guardrails
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
CREATE TRIGGER IF NOT EXISTS guardrails_changed_delete AFTER DELETE ON guardrails
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
CREATE TRIGGER IF NOT EXISTS guardrail_config_meta_changed_insert AFTER INSERT ON guardrail_config_meta
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
CREATE TRIGGER IF NOT EXISTS guardrail_config_meta_changed_update AFTER UPDATE ON guardrail_config_meta
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
CREATE TRIGGER IF NOT EXISTS guardrail_config_meta_changed_delete AFTER DELETE ON guardrail_config_meta
BEGIN UPDATE change_counters SET value = value + 1 WHERE name = 'guardrails'; END;
)sql",
     nullptr},
    // The per-connector and per-gateway rollups keep whole days too: the
    // insert trigger gains their upserts. The rows already stored are
    // rolled up after the migration, a few hours per transaction (see
    // markRollupBackfill), so no writer waits on a whole-table pass.
    {20, R"sql(
CREATE TABLE IF NOT EXISTS trace_rollup_ops_daily (
  operation NOT NULL, upstream NOT NULL, day INTEGER NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL, last NOT NULL,
  PRIMARY KEY (operation, upstream, day)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS trace_rollup_gateways_daily (
  upstream NOT NULL, gateway_id NOT NULL, day INTEGER NOT NULL,
  n INTEGER NOT NULL, ok INTEGER NOT NULL, err INTEGER NOT NULL, dur NOT NULL,
  PRIMARY KEY (upstream, gateway_id, day)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_trace_rollup_ops_daily_day ON trace_rollup_ops_daily(day);
CREATE INDEX IF NOT EXISTS idx_trace_rollup_gateways_daily_day ON trace_rollup_gateways_daily(day);
DROP TRIGGER IF EXISTS trace_rollups_insert;
CREATE TRIGGER IF NOT EXISTS trace_rollups_insert AFTER INSERT ON traces WHEN @BUCKETABLE_NEW@
BEGIN
  INSERT INTO trace_rollup_ops VALUES (@HOUR_NEW@, @SERIES_HOUR_NEW@, NEW.operation, NEW.upstream, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tools SELECT @HOUR_NEW@, NEW.upstream, NEW.name, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp WHERE NEW.operation = 'tool_call'
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_gateways VALUES (@HOUR_NEW@, NEW.upstream, IFNULL(NEW.gateway_id, X''), 1,
    NEW.status = 'success', NEW.status = 'error', NEW.duration_ns)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur;
  INSERT INTO trace_rollup_clients SELECT @HOUR_NEW@, NEW.client_id, IFNULL(NEW.client_version, X''),
    IFNULL(NEW.client_type, X''), IFNULL(NEW.gateway_id, X''), 1, NEW.status = 'success', NEW.status = 'error',
    NEW.duration_ns, NEW.timestamp WHERE NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_models SELECT @HOUR_NEW@, NEW.model, IFNULL(NEW.client_id, X''), 1,
    NEW.status = 'success', NEW.status = 'error', NEW.duration_ns, IFNULL(NEW.input_tokens, 0),
    IFNULL(NEW.output_tokens, 0), IFNULL(NEW.total_tokens, 0), NEW.timestamp, NEW.timestamp WHERE NEW.model <> ''
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens,
    total_tokens = total_tokens + excluded.total_tokens, first = min(first, excluded.first),
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tool_clients SELECT @HOUR_NEW@, NEW.upstream, NEW.name, NEW.client_id, 1
    WHERE NEW.operation = 'tool_call' AND NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1;
  INSERT INTO trace_rollup_ops_daily VALUES (NEW.operation, NEW.upstream, @DAY_NEW@, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_gateways_daily VALUES (NEW.upstream, IFNULL(NEW.gateway_id, X''), @DAY_NEW@, 1,
    NEW.status = 'success', NEW.status = 'error', NEW.duration_ns)
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur;
  INSERT INTO trace_rollup_tools_daily SELECT NEW.upstream, NEW.name, @DAY_NEW@, 1, NEW.status = 'success',
    NEW.status = 'error', NEW.duration_ns, NEW.timestamp WHERE NEW.operation = 'tool_call'
  ON CONFLICT DO UPDATE SET n = n + 1, ok = ok + excluded.ok, err = err + excluded.err, dur = dur + excluded.dur,
    last = max(last, excluded.last);
  INSERT INTO trace_rollup_tool_clients_daily SELECT NEW.upstream, NEW.name, NEW.client_id, @DAY_NEW@, 1
    WHERE NEW.operation = 'tool_call' AND NULLIF(NEW.client_id, '') IS NOT NULL
  ON CONFLICT DO UPDATE SET n = n + 1;
END;
)sql",
     markRollupBackfill},
};

const Migration* findMigration(int version) {
  for (const Migration& m : kMigrations) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

// isMissingTable tells "no such table" apart from real read failures.
bool isMissingTable(const base::Error& err) {
  const SQLiteError* e = base::As<SQLiteError>(err);
  return e && e->code == SQLITE_ERROR && base::HasPrefix(err.message(), "no such table");
}

// applyStep applies the one migration after the version recorded now, all
// under one immediate transaction. It sets `applied` to the version it
// recorded, or leaves it 0 when the database already was at `target`.
base::Status applyStep(Conn& conn, int target, int& applied) {
  applied = 0;
  // Read the version first without a lock: the common case (nothing to do)
  // then takes no write lock at all.
  auto before = readSchemaVersion(conn);
  if (!before) return before.error();
  if (*before >= target) return base::Ok();
  int next = *before + 1;
  if (!findMigration(next)) return base::Errorf("missing migration for version {}", next);

  if (auto st = conn.BeginImmediate(); !st) return base::Wrapf(st.error(), "begin migration {} transaction", next);
  auto rollback = [&](base::Error e) -> base::Status {
    base::IgnoreError(conn.Rollback());  // the step's error is what the caller needs
    return e;
  };
  // Another process may have applied steps while this one waited for the
  // lock: the version read under the lock decides.
  auto current = readSchemaVersion(conn);
  if (!current) return rollback(current.error());
  if (*current >= target) {
    base::IgnoreError(conn.Rollback());  // nothing was written
    return base::Ok();
  }
  next = *current + 1;
  const Migration* m = findMigration(next);
  if (!m) return rollback(base::Errorf("missing migration for version {}", next));
  if (auto st = conn.ExecScript(expandRollupMacros(m->script)); !st) {
    return rollback(base::Wrapf(st.error(), "execute migration {}", next));
  }
  if (m->backfill) {
    if (auto st = m->backfill(conn); !st) return rollback(base::Wrapf(st.error(), "execute migration {} backfill", next));
  }
  base::Status recorded = next == 1 ? conn.Exec("INSERT INTO schema_version (version) VALUES (1)")
                                    : conn.Exec("UPDATE schema_version SET version = ?", {int64_t{next}});
  if (!recorded) return rollback(base::Wrap(recorded.error(), "update schema version"));
  if (auto st = conn.Commit(); !st) {
    base::IgnoreError(conn.Rollback());  // SQLite may keep the transaction open after a failed COMMIT
    return base::Wrapf(st.error(), "commit migration {}", next);
  }
  applied = next;
  return base::Ok();
}

struct Rewrite {
  Arg id;
  std::string timestamp;
};

base::Status reformatTable(Conn& conn, const char* table) {
  std::vector<Rewrite> rewrites;
  {
    auto st = conn.Prepare(std::string("SELECT id, timestamp FROM ") + table);
    if (!st) return st.error();
    while (true) {
      auto row = st->Step();
      if (!row) return row.error();
      if (!*row) break;
      std::string_view text = st->Text(1);
      auto t = base::ParseRFC3339(text);
      if (!t) continue;  // unparseable texts stay as they are
      std::string fixed = formatTimestamp(*t);
      if (fixed == text) continue;
      // Keep the id in its own SQL type: metrics have integer ids.
      Arg id;
      switch (st->Type(0)) {
        case SQLITE_INTEGER: id = st->Int64(0); break;
        case SQLITE_NULL: id = nullptr; break;
        default: id = st->String(0); break;
      }
      rewrites.push_back({std::move(id), std::move(fixed)});
    }
  }
  if (rewrites.empty()) return base::Ok();
  auto up = conn.Prepare(std::string("UPDATE ") + table + " SET timestamp = ? WHERE id = ?");
  if (!up) return up.error();
  for (const Rewrite& r : rewrites) {
    up->Bind(1, std::string_view(r.timestamp));
    up->BindAll({r.id}, 2);
    if (auto st = up->Run(); !st) return st.error();
    up->Reset();
  }
  return base::Ok();
}

}  // namespace

base::Result<int> readSchemaVersion(Conn& conn) {
  auto st = conn.Prepare("SELECT version FROM schema_version LIMIT 1");
  if (!st) {
    if (isMissingTable(st.error())) return 0;
    return base::Wrap(st.error(), "read schema version");
  }
  auto row = st->Step();
  if (!row) return base::Wrap(row.error(), "read schema version");
  if (!*row) return 0;
  return static_cast<int>(st->Int64(0));
}

base::Status reformatTimestamps(Conn& conn) {
  for (const char* table : {"traces", "audit_events", "metrics"}) {
    if (auto st = reformatTable(conn, table); !st) return base::Wrapf(st.error(), "reformat {} timestamps", table);
  }
  return base::Ok();
}

base::Status migrateTo(DB& db, const base::Context& ctx, int target) {
  auto conn = db.Acquire(ctx);
  if (!conn) return conn.error();
  while (true) {
    int applied = 0;
    if (auto st = applyStep(*conn, target, applied); !st) return st;
    if (applied == 0) return base::Ok();
  }
}

}  // namespace orvik::storage::sqlite::internal
