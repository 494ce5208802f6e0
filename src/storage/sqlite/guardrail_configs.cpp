// Hub guardrail records and governance settings: the guardrails table and
// the single row of guardrail_config_meta.
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/storage/governance.h"
#include "src/storage/helpers.h"
#include "src/storage/sqlite/internal/write_queue.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

// readMeta returns this when guardrail_config_meta has no row with id 1. Callers wrap it, so
// messages start with their own operation name.
const base::Error kErrNoRow = base::Sentinel("no rows in result set");

// The column order must match the indexes read in listGuardrails. COALESCE reads NULL text as ""
// and NULL config or conditions as "{}", the same value orEmptyObject writes for empty input.
constexpr std::string_view kListColumns =
    "SELECT id, name, COALESCE(description, ''), slug, type, guardrail_type, enabled, enforcement_mode, "
    "evaluator_type, COALESCE(config, '{}'), COALESCE(conditions, '{}'), COALESCE(definition, ''), "
    "COALESCE(definition_version, ''), source_scope FROM guardrails";

// listGuardrails runs under a context of its own: the engine and admission
// read the list on paths whose caller may already be cancelled, and a
// half-read list must never stand for the whole.
Result<std::vector<GuardrailConfigRecord>> listGuardrails(sqlite::DB& db, const std::string& type) {
  auto conn = db.Acquire(base::Context::Background());
  if (!conn) return base::Wrap(conn.error(), "list guardrail configs");
  std::string sql(kListColumns);
  // An empty type adds no filter and lists every kind. The placeholder is bound only when it was
  // added.
  if (!type.empty()) sql += " WHERE type = ?";
  auto st = conn->Prepare(sql);
  if (!st) return base::Wrap(st.error(), "list guardrail configs");
  if (!type.empty()) st->Bind(1, std::string_view(type));
  std::vector<GuardrailConfigRecord> out;
  bool first = true;
  while (true) {
    auto row = st->Step();
    // first tells a failure of the first step (the query itself) from one later in the iteration,
    // so the message names the right stage.
    if (!row) return base::Wrap(row.error(), first ? "list guardrail configs" : "iterate guardrail configs");
    // Step yields false once the rows run out.
    if (!*row) break;
    first = false;
    GuardrailConfigRecord r;
    r.ID = st->String(0);
    r.Name = st->String(1);
    r.Description = st->String(2);
    r.Slug = st->String(3);
    r.Type = st->String(4);
    r.GuardrailType = st->String(5);
    // enabled is stored as 0 or 1, and any non-zero value reads as true.
    r.Enabled = st->Int64(6) != 0;
    r.EnforcementMode = st->String(7);
    r.EvaluatorType = st->String(8);
    r.Config = st->String(9);
    r.Conditions = st->String(10);
    r.Definition = st->String(11);
    r.DefinitionVersion = st->String(12);
    r.SourceScope = st->String(13);
    out.push_back(std::move(r));
  }
  return out;
}

// posture keeps the raw stored text. It is normalised only when compared or handed out.
struct MetaRow {
  GuardrailConfigVersions versions;
  std::string posture;
};

// Reads the meta row with id 1. Errors go back unwrapped so each caller adds its own operation
// name. ReplaceGuardrailConfigs also calls this inside its transaction.
Result<MetaRow> readMeta(Conn& conn) {
  auto st = conn.Prepare(
      "SELECT org_config_version, workspace_config_version, gateway_config_version, latest_definition_date, "
      "governance_posture FROM guardrail_config_meta WHERE id = 1");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return kErrNoRow;
  MetaRow m;
  m.versions.OrgVersion = st->Int64(0);
  m.versions.WorkspaceVersion = st->Int64(1);
  m.versions.GatewayVersion = st->Int64(2);
  m.versions.LatestDefinitionDate = st->String(3);
  m.posture = st->String(4);
  return m;
}

// guardrailConfigMetaMatches: the versions stand for the records' content,
// so equal versions, date and posture mean the Hub sent nothing new.
bool guardrailConfigMetaMatches(const MetaRow& stored, const GuardrailConfigVersions& given,
                                std::string_view given_posture) {
  // Both postures are normalised before comparing, so a stored "" and a given "default_allow"
  // count as equal, as the tests expect. The versions and date must match exactly.
  return stored.versions == given &&
         NormalizeGovernancePosture(stored.posture) == NormalizeGovernancePosture(given_posture);
}

// Empty config or conditions are stored as "{}", so reads give the same value whether the field
// was empty or NULL.
std::string_view orEmptyObject(const std::string& raw) { return raw.empty() ? std::string_view("{}") : raw; }

}  // namespace

// With a RecordsCheck on the context, the change counter is read at most once per call and every
// later read in that call reuses the value. Without one, every call reads the counter.
std::optional<int64_t> Store::guardrailsVersion(const Context& ctx) {
  RecordsCheck* check = RecordsCheckOf(ctx);
  if (check) {
    // The acquire load pairs with the acq_rel exchange below, so a value seen here was fully
    // published by the thread that stored it.
    if (int64_t v = check->version.load(std::memory_order_acquire); v != RecordsCheck::kUnchecked) return v;
  }
  // If the read fails, the check stays unchecked, so a later read in the same call tries again.
  std::optional<int64_t> version = readGuardrailsVersion();
  if (check && version) {
    int64_t unchecked = RecordsCheck::kUnchecked;
    // Reads of one call running at once: the first check stands.
    if (!check->version.compare_exchange_strong(unchecked, *version, std::memory_order_acq_rel)) return unchecked;
  }
  return version;
}

// Returns nullopt when the counter cannot be read or its row is absent. Callers then skip the
// shared copy and read the tables directly.
std::optional<int64_t> Store::readGuardrailsVersion() {
  std::optional<int64_t> version;
  auto read = [&](Conn& conn) -> Status {
    auto st = conn.Prepare("SELECT value FROM change_counters WHERE name = 'guardrails'");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    if (*row) version = st->Int64(0);
    return base::Ok();
  };
  // Every call asks: the writer's connection answers from its cache when it
  // is free, where a pool connection would read the file again after each
  // of the writer's commits.
  if (write_queue_) {
    // TryRun returns no value when the writer cannot take the read now, and the pool path below
    // runs instead. A value holding a failed status gives nullopt without trying the pool.
    if (auto st = write_queue_->TryRun(read)) return *st ? version : std::nullopt;
  }
  // Uses a background context, so a caller that is already cancelled still gets a version.
  auto conn = db_->Acquire(base::Context::Background());
  if (!conn) return std::nullopt;
  if (!read(*conn)) return std::nullopt;
  return version;
}

// The counter is read before the tables: a change landing in between makes
// the copy newer than its version, never older, and the next read (seeing
// the counter moved) fetches again.
Result<std::vector<GuardrailConfigRecord>> Store::ListGuardrailConfigs(const Context& ctx, const std::string&,
                                                                       const std::string&, const std::string&,
                                                                       const std::string& type) {
  // guardrail_copy_ is shared by every reader of this store. It holds one version, one cached list
  // per type string and the settings, all guarded by c.mu. Entries are served only while their
  // version equals the counter just read.
  GuardrailCopy& c = *guardrail_copy_;
  std::optional<int64_t> version = guardrailsVersion(ctx);
  if (version) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.version == version) {
      if (auto it = c.lists.find(type); it != c.lists.end()) return it->second;
    }
  }
  // The tables are read without holding c.mu, so slow reads never block cache hits.
  auto list = listGuardrails(*db_, type);
  // On an error, or when no version could be read, the result goes back uncached.
  if (!list || !version) return list;
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.version != version) {
    if (c.version && *c.version > *version) return list;  // another reader holds a newer copy
    // Everything cached under the old version is dropped. For example, with lists for "" and
    // "governance" cached at version 4, a read at version 5 for "governance" clears both and
    // leaves only "governance" cached under 5.
    c.lists.clear();
    c.settings.reset();
    c.version = version;
  }
  // The cache keeps its own copy of the list and the caller gets another.
  c.lists[type] = *list;
  return list;
}

// Bypasses both the counter and the shared copy and reads the tables on every call. Like the
// cached variant, it ignores the scope arguments.
Result<std::vector<GuardrailConfigRecord>> Store::ListGuardrailConfigsDirect(const Context&, const std::string&,
                                                                             const std::string&, const std::string&,
                                                                             const std::string& type) {
  return listGuardrails(*db_, type);
}

// Unlike the list read, this acquires its connection with the caller's context.
Result<GuardrailConfigVersions> Store::GetGuardrailConfigVersions(const Context& ctx) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "get guardrail config versions");
  auto m = readMeta(*conn);
  if (!m) return base::Wrap(m.error(), "get guardrail config versions");
  return m->versions;
}

// Changes only the versions and the date; posture and records stay. With no meta row, the UPDATE
// changes nothing and still returns Ok.
Status Store::SetGuardrailConfigVersions(const Context& ctx, const GuardrailConfigVersions& v) {
  auto st = db_->Exec(ctx,
                      "UPDATE guardrail_config_meta SET org_config_version = ?, workspace_config_version = ?, "
                      "gateway_config_version = ?, latest_definition_date = ? WHERE id = 1",
                      {v.OrgVersion, v.WorkspaceVersion, v.GatewayVersion, v.LatestDefinitionDate});
  if (!st) return base::Wrap(st.error(), "set guardrail config versions");
  return base::Ok();
}

// Uses the same version-checked cache as ListGuardrailConfigs. The settings come only from the
// stored posture, normalised.
Result<ResolvedPolicySettings> Store::GetGuardrailConfigSettings(const Context& ctx) {
  GuardrailCopy& c = *guardrail_copy_;
  std::optional<int64_t> version = guardrailsVersion(ctx);
  if (version) {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.version == version && c.settings) return *c.settings;
  }
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "get guardrail config settings");
  auto m = readMeta(*conn);
  if (!m) return base::Wrap(m.error(), "get guardrail config settings");
  ResolvedPolicySettings out{.GovernancePosture = NormalizeGovernancePosture(m->posture)};
  // Without a version the settings are not cached.
  if (!version) return out;
  std::lock_guard<std::mutex> lock(c.mu);
  // A newer version clears the cached lists. The settings are overwritten just below, and a copy
  // newer than this read's version is left in place.
  if (c.version != version) {
    if (c.version && *c.version > *version) return out;
    c.lists.clear();
    c.version = version;
  }
  c.settings = out;
  return out;
}

// Inside one immediate transaction, compares the stored meta with the given versions, date and
// normalised posture. If they match, it commits nothing and returns false without looking at the
// records. Otherwise it deletes every record, inserts the new ones, writes the meta, commits and
// returns true. The guard rolls back on any early return, so on failure the table and the meta
// stay as they were.
Result<bool> Store::ReplaceGuardrailConfigs(const Context& ctx, const std::vector<GuardrailConfigRecord>& records,
                                            int64_t org_version, int64_t workspace_version, int64_t gateway_version,
                                            const std::string& latest_definition_date,
                                            const ResolvedPolicySettings& settings) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return base::Wrap(conn.error(), "acquire connection");
  // BEGIN IMMEDIATE takes the write lock before readMeta, so no other writer can change the meta
  // between the comparison and the replacement. If another connection holds the lock, this step
  // fails.
  if (auto st = conn->BeginImmediate(); !st) return base::Wrap(st.error(), "begin guardrail config transaction");
  bool committed = false;
  // Conn::Rollback detaches the lease's context, so it also runs after the
  // caller's context has ended.
  auto rollback = [&] {
    // Once committed is set, the guard's rollback does nothing.
    if (committed) return;
    if (auto st = conn->Rollback(); !st) log::Warn("replace guardrail configs tx rollback", {{"error", st.error()}});
  };
  // The destructor runs the rollback on every return path out of this function, including each
  // early error return.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{rollback};

  auto stored = readMeta(*conn);
  if (!stored) return base::Wrap(stored.error(), "get guardrail config versions");
  const GuardrailConfigVersions given{org_version, workspace_version, gateway_version, latest_definition_date};
  const std::string posture = NormalizeGovernancePosture(settings.GovernancePosture);
  if (guardrailConfigMetaMatches(*stored, given, posture)) {
    // Even the no-op path commits, to end the open transaction.
    if (auto st = conn->Commit(); !st) return base::Wrap(st.error(), "commit guardrail config no-op transaction");
    committed = true;
    return false;
  }

  if (auto st = conn->Exec("DELETE FROM guardrails"); !st) return base::Wrap(st.error(), "delete guardrails");
  // All rows share one synced_at taken from the store's clock. The tests expect it without
  // fractional seconds.
  const std::string synced_at = base::FormatRFC3339(now_());
  for (const auto& r : records) {
    auto st = conn->Prepare(
        "INSERT INTO guardrails (id, name, description, slug, type, guardrail_type, enabled, enforcement_mode, "
        "evaluator_type, config, conditions, definition, definition_version, source_scope, synced_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The error names the failing record by its quoted GuardrailType, for example insert guardrail
    // "secrets".
    auto insert_failed = [&](const base::Error& e) {
      return base::Wrapf(e, "insert guardrail {}", base::Quote(r.GuardrailType));
    };
    if (!st) return insert_failed(st.error());
    st->Bind(1, std::string_view(r.ID));
    st->Bind(2, std::string_view(r.Name));
    st->Bind(3, std::string_view(r.Description));
    st->Bind(4, std::string_view(r.Slug));
    st->Bind(5, std::string_view(r.Type));
    st->Bind(6, std::string_view(r.GuardrailType));
    // Enabled is stored as 1 or 0, and the list read takes any non-zero value as true.
    st->Bind(7, static_cast<int64_t>(r.Enabled ? 1 : 0));
    st->Bind(8, std::string_view(r.EnforcementMode));
    st->Bind(9, std::string_view(r.EvaluatorType));
    st->Bind(10, orEmptyObject(r.Config));
    st->Bind(11, orEmptyObject(r.Conditions));
    st->Bind(12, std::string_view(r.Definition));
    st->Bind(13, std::string_view(r.DefinitionVersion));
    st->Bind(14, std::string_view(r.SourceScope));
    st->Bind(15, std::string_view(synced_at));
    if (auto run = st->Run(); !run) return insert_failed(run.error());
  }

  // The posture is stored already normalised, so the next comparison sees the same form.
  if (auto st = conn->Exec(
          "UPDATE guardrail_config_meta SET org_config_version = ?, workspace_config_version = ?, "
          "gateway_config_version = ?, latest_definition_date = ?, governance_posture = ? WHERE id = 1",
          {org_version, workspace_version, gateway_version, latest_definition_date, posture});
      !st) {
    return base::Wrap(st.error(), "update config versions");
  }
  // An UPDATE that matches no row still succeeds, so only the change count shows that the meta row
  // is missing.
  if (conn->Changes() == 0) return base::Errorf("update config versions: guardrail_config_meta row missing");
  if (auto st = conn->Commit(); !st) return base::Wrap(st.error(), "commit guardrail config transaction");
  committed = true;
  return true;
}

}  // namespace orvik::storage::sqlite
