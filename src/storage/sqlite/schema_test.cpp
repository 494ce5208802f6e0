#include "src/storage/sqlite/internal/schema.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "lib/base/strings.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/store_test_util.h"

// The parent's environment, which MigrateConcurrently copies and extends for each child.
extern char** environ;

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::OpenStore;
using testing::QueryInt;
using testing::QueryText;
using testing::Sql;
using testing::TempDir;

// ---- Child mode: the test binary re-executed as one of several processes
// that open and migrate the same file at once. It waits until the parent
// closes the start pipe, so all children begin together.
int RunChildIfAsked() {
  // When the variable is absent this is an ordinary test run: return 0 and let gtest proceed.
  const char* db = std::getenv("ORVIK_STORAGE_TEST_MIGRATE_DB");
  if (!db) return 0;
  // The start variable is read only when the migrate variable is present, and the parent always
  // sets both. The descriptor number is valid in the child because pipe() does not mark its ends
  // close-on-exec.
  int fd = std::atoi(std::getenv("ORVIK_STORAGE_TEST_START_FD"));
  char c;
  // read returns 0 (EOF) only once every write end is closed. The spawn file action removes the
  // child's own copy, so this loop ends when the parent closes its write end.
  while (read(fd, &c, 1) > 0) {
  }
  // Each failure has its own exit code (2 open, 1 migrate, 3 trace, 4 audit), so the parent's
  // exit-code check shows which phase broke.
  auto s = New({.Path = db});
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    _exit(2);
  }
  if (auto st = (*s)->Migrate(Bg()); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    _exit(1);
  }
  // Every process writes right after migrating, as gateways do: a trace and
  // an audit event per call.
  const char* writes = std::getenv("ORVIK_STORAGE_TEST_WRITES");
  // Defaults to one write pair when unset. Each iteration stores one trace and one audit event, so
  // the parent expects n times the process count in each table.
  int n = writes ? std::atoi(writes) : 1;
  for (int i = 0; i < n; ++i) {
    TraceRecord r;
    r.TraceID = "t";
    r.SpanID = "s";
    r.Operation = "tool_call";
    r.Upstream = "fs";
    r.Name = "read";
    r.Status = "success";
    r.Timestamp = base::Now();
    r.Request = std::string(2000, 'q');
    if (auto st = (*s)->StoreTrace(Bg(), r); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      _exit(3);
    }
    AuditEvent e;
    e.TraceID = r.TraceID;
    e.EventType = "tool_call";
    e.Severity = "info";
    e.Action = "read";
    e.Principal = "mcp-client";
    e.Outcome = "success";
    e.Timestamp = r.Timestamp;
    if (auto st = (*s)->StoreAudit(Bg(), e); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      _exit(4);
    }
  }
  // _exit skips static destructors and atexit handlers, and a child never reaches gtest's main.
  _exit(0);
}
// The initializer runs before main, so a child process ends inside it; in a normal run the value
// is 0 and unused.
[[maybe_unused]] const int kChildMode = RunChildIfAsked();

// MigrateConcurrently starts n processes that migrate `path` at the same
// moment and returns their exit codes.
std::vector<int> MigrateConcurrently(const std::string& path, int n, int writes = 1) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::vector<std::string> env_text = {"ORVIK_STORAGE_TEST_MIGRATE_DB=" + path,
                                       "ORVIK_STORAGE_TEST_START_FD=" + std::to_string(fds[0]),
                                       "ORVIK_STORAGE_TEST_WRITES=" + std::to_string(writes)};
  std::vector<char*> envp;
  // envp holds pointers into environ and env_text, so env_text must outlive the posix_spawn calls
  // below.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On Linux this path re-executes the running test binary.
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  // Children keep only the read end, so closing the write end here is the
  // start signal for all of them.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without this, each child would inherit the write end, and its own copy would keep read from
  // ever seeing EOF.
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data()) == 0) pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  // A child that reaches read after the close still sees EOF at once. It only starts later, so the
  // sleep widens the overlap and is not needed for correctness.
  usleep(100'000);  // let every child reach the start line
  close(fds[1]);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do; for
    // example, signal 11 gives 139, which fails the zero check.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}

// Schema dumps every table and index definition, for comparing databases.
std::string Schema(Store& s) {
  auto conn = s.DB().Acquire(Bg());
  if (!conn) return "";
  auto st = conn->Prepare(
      "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::string out;
  while (st && *st->Step()) out += st->String(0) + "\n";
  return out;
}

// Column names in declaration order. A missing table yields an empty vector, which the tests use
// as a check that the table exists.
std::vector<std::string> Columns(Store& s, const std::string& table) {
  auto conn = s.DB().Acquire(Bg());
  std::vector<std::string> out;
  if (!conn) return out;
  auto st = conn->Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
  st->BindAll({table});
  while (*st->Step()) out.push_back(st->String(0));
  return out;
}

// Applies migrations only up to `version` through migrateTo, so later steps can be exercised on
// older layouts. It uses EXPECT rather than ASSERT because the function returns a value.
std::unique_ptr<Store> StoreAtVersion(const std::string& path, int version) {
  auto s = New({.Path = path});
  EXPECT_TRUE(s);
  auto st = internal::migrateTo((*s)->DB(), Bg(), version);
  EXPECT_TRUE(st) << st.error().message();
  return std::move(*s);
}

TEST(Migrate, NewFileGetsTheWholeSchema) {
  TempDir dir;
  // The nested directories do not exist yet; opening must create them, and their mode is checked
  // at the end.
  auto s = OpenStore(dir.File("sub/dir/orvik.db"));
  ASSERT_TRUE(s);
  EXPECT_EQ(QueryInt(*s, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(QueryInt(*s, "SELECT version FROM schema_version"), internal::kSchemaVersion);
  EXPECT_EQ(Columns(*s, "traces"),
            (std::vector<std::string>{"id", "trace_id", "span_id", "parent_span_id", "operation", "upstream", "name",
                                      "request", "response", "status", "error", "duration_ns", "timestamp",
                                      "metadata", "created_at", "workspace_id", "gateway_id", "model",
                                      "input_tokens", "output_tokens", "total_tokens", "client_id",
                                      "client_type", "client_version"}));
  EXPECT_EQ(Columns(*s, "audit_events"),
            (std::vector<std::string>{"id", "trace_id", "event_type", "severity", "upstream", "action", "principal",
                                      "outcome", "reason", "details", "timestamp", "created_at", "user_id",
                                      "user_email", "user_name", "workspace_id", "gateway_id"}));
  EXPECT_EQ(Columns(*s, "guardrails"),
            (std::vector<std::string>{"id", "name", "slug", "type", "guardrail_type", "enabled", "enforcement_mode",
                                      "evaluator_type", "config", "definition", "source_scope", "synced_at",
                                      "definition_version", "description", "conditions"}));
  EXPECT_EQ(Columns(*s, "change_counters"), (std::vector<std::string>{"name", "value"}));
  EXPECT_EQ(QueryInt(*s, "SELECT value FROM change_counters WHERE name = 'guardrails'"), 0);
  EXPECT_EQ(Columns(*s, "gateway_meta"),
            (std::vector<std::string>{"id", "last_trace_sync_at", "last_event_sync_at", "last_anomaly_sync_at",
                                      "last_log_ship_at"}));
  // If latest_definition_date were NULL the whole concatenation would be NULL, so ",," here shows
  // it is stored as empty text.
  EXPECT_EQ(QueryText(*s,
                      "SELECT id || ',' || org_config_version || ',' || workspace_config_version || ',' || "
                      "gateway_config_version || ',' || latest_definition_date || ',' || governance_posture "
                      "FROM guardrail_config_meta"),
            "1,0,0,0,,default_allow");
  EXPECT_EQ(QueryInt(*s, "SELECT COUNT(*) FROM gateway_meta WHERE id = 1"), 1);
  for (const char* table : {"metrics", "enforcement_events", "rate_limit_counters", "anomaly_events",
                            "circuit_breaker_state"}) {
    SCOPED_TRACE(table);
    EXPECT_FALSE(Columns(*s, table).empty());
  }
  // The keyset indexes: (timestamp DESC, id DESC).
  for (const char* index : {"idx_traces_timestamp_id", "idx_audit_timestamp_id"}) {
    SCOPED_TRACE(index);
    // key = 1 keeps only the index's key columns and drops the trailing rowid entry. A desc value
    // of 1 means descending, so both columns must be descending.
    EXPECT_EQ(QueryText(*s, "SELECT group_concat(name || ':' || desc, ',') FROM pragma_index_xinfo(?) WHERE key = 1",
                        {std::string(index)}),
              "timestamp:1,id:1");
  }
  // The private directories were created 0700.
  struct stat sb {};
  ASSERT_EQ(::stat(dir.File("sub/dir").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

// The database holds every call's trace and audit event: it and its -wal
// and -shm files are private whatever the creation mask, and the files of
// an older store that were wider are narrowed when it is opened.
TEST(Store, DatabaseFilesArePrivate) {
  TempDir dir;
  // With mask 022 a default file would be 0644; the store must still produce 0600. The original
  // mask is restored at the end.
  mode_t old_mask = ::umask(022);
  auto modes = [&](const std::string& db) {
    std::vector<unsigned> out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat sb {};
      EXPECT_EQ(::stat((db + suffix).c_str(), &sb), 0) << suffix;
      out.push_back(sb.st_mode & 0777);
    }
    return out;
  };
  const std::vector<unsigned> kPrivate = {0600, 0600, 0600};
  {
    auto s = OpenStore(dir.File("new/orvik.db"));
    ASSERT_TRUE(s);
    // The write makes the -wal and -shm files exist so they can be stat'ed.
    Sql(*s, "INSERT INTO metrics (name, value, timestamp) VALUES ('m', 1, 't')");
    EXPECT_EQ(modes(dir.File("new/orvik.db")), kPrivate);
  }
  std::string old_db = dir.File("old.db");
  {
    auto s = OpenStore(old_db);
    ASSERT_TRUE(s);
    Sql(*s, "INSERT INTO metrics (name, value, timestamp) VALUES ('m', 1, 't')");
    // All three files are widened to 0644 while the first store is still open; reopening must
    // narrow them back without losing the row.
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((old_db + suffix).c_str(), 0644);
    auto again = OpenStore(old_db);
    ASSERT_TRUE(again);
    EXPECT_EQ(QueryInt(*again, "SELECT COUNT(*) FROM metrics"), 1);
    EXPECT_EQ(modes(old_db), kPrivate);
  }
  ::umask(old_mask);
}

TEST(Migrate, FromEveryOlderVersionReachesTheSameSchema) {
  TempDir dir;
  auto fresh = OpenStore(dir.File("fresh.db"));
  ASSERT_TRUE(fresh);
  const std::string want = Schema(*fresh);
  // Each older version gets its own file, and each upgrade is compared with the fresh schema text.
  for (int v = 1; v < internal::kSchemaVersion; ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    std::string path = dir.File("v" + std::to_string(v) + ".db");
    auto old = StoreAtVersion(path, v);
    EXPECT_EQ(QueryInt(*old, "SELECT version FROM schema_version"), v);
    ASSERT_TRUE(old->Migrate(Bg()));
    EXPECT_EQ(QueryInt(*old, "SELECT version FROM schema_version"), internal::kSchemaVersion);
    EXPECT_EQ(QueryInt(*old, "SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(Schema(*old), want);
    ASSERT_TRUE(old->Migrate(Bg())) << "a second run is a no-op";
  }
}

TEST(Migrate, Version6ResetsTheScopeVersions) {
  TempDir dir;
  auto s = StoreAtVersion(dir.File("a.db"), 5);
  // Version 5 still has a single config_version; after migration 6 the three scope versions must
  // be 0 whatever it held. quote() shows that latest_definition_date is empty text rather than
  // NULL.
  Sql(*s, "UPDATE guardrail_config_meta SET config_version = 42");
  ASSERT_TRUE(s->Migrate(Bg()));
  EXPECT_EQ(QueryText(*s,
                      "SELECT id || ',' || org_config_version || ',' || workspace_config_version || ',' || "
                      "gateway_config_version || ',' || quote(latest_definition_date) || ',' || governance_posture "
                      "FROM guardrail_config_meta"),
            "1,0,0,0,'',default_allow");
}

TEST(Migrate, Version14RewritesTimestampsIntoTheFixedForm) {
  TempDir dir;
  auto s = StoreAtVersion(dir.File("a.db"), 13);
  struct Row {
    const char* id;
    const char* stored;
    const char* want;
  };
  // Each case pairs a stored value with its expected rewrite. Row b shifts +02:00 back two hours
  // to 03:04:05Z, and row c pads .5 to nine digits. Unparseable text (e, f) stays unchanged.
  const Row rows[] = {
      {"a", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000000Z"},
      {"b", "2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05.000000000Z"},
      {"c", "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.500000000Z"},
      {"d", "2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"},
      {"e", "yesterday", "yesterday"},
      {"f", "2026-01-02", "2026-01-02"},
      // Outside the clock's years: left as stored, not moved to the far end.
      {"g", "0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00+01:00"},
      {"h", "9999-12-31T23:59:59-05:00", "9999-12-31T23:59:59-05:00"},
  };
  // The same value goes into traces, audit_events and metrics, so the rewrite is checked in all
  // three tables; metrics rows are keyed by name.
  for (const Row& r : rows) {
    Sql(*s,
        "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
        "VALUES (?, 't', 's', 'tool_call', 'fs', 'read', 'success', 1, ?)",
        {std::string(r.id), std::string(r.stored)});
    Sql(*s,
        "INSERT INTO audit_events (id, event_type, severity, action, principal, outcome, timestamp) "
        "VALUES (?, 'tool_call', 'info', 'read', 'p', 'success', ?)",
        {std::string(r.id), std::string(r.stored)});
    Sql(*s, "INSERT INTO metrics (name, value, timestamp) VALUES (?, 1, ?)", {std::string(r.id), std::string(r.stored)});
  }
  ASSERT_TRUE(s->Migrate(Bg()));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    EXPECT_EQ(QueryText(*s, "SELECT timestamp FROM traces WHERE id = ?", {std::string(r.id)}), r.want);
    EXPECT_EQ(QueryText(*s, "SELECT timestamp FROM audit_events WHERE id = ?", {std::string(r.id)}), r.want);
    EXPECT_EQ(QueryText(*s, "SELECT timestamp FROM metrics WHERE name = ?", {std::string(r.id)}), r.want);
  }
}

TEST(Migrate, NewerDatabaseIsLeftAlone) {
  TempDir dir;
  auto s = OpenStore(dir.File("a.db"));
  // A version above the one this code knows about: Migrate must succeed and change neither the
  // version nor the schema.
  Sql(*s, "UPDATE schema_version SET version = ?", {int64_t{internal::kSchemaVersion + 1}});
  const std::string before = Schema(*s);
  ASSERT_TRUE(s->Migrate(Bg()));
  EXPECT_EQ(QueryInt(*s, "SELECT version FROM schema_version"), internal::kSchemaVersion + 1);
  EXPECT_EQ(Schema(*s), before);
}

TEST(Migrate, FailedStepLeavesThePreviousVersionAndIsRetried) {
  TempDir dir;
  auto s = StoreAtVersion(dir.File("a.db"), 8);
  // A table in the way makes migration 9's insert fail.
  Sql(*s, "CREATE TABLE gateway_meta (x TEXT)");
  auto st = s->Migrate(Bg());
  ASSERT_FALSE(st);
  // The failed step leaves version 8 in place, so the next run retries migration 9 and hits the
  // same error until the blocking table is dropped.
  EXPECT_EQ(st.error().message(), "execute migration 9: table gateway_meta has no column named id");
  EXPECT_EQ(QueryInt(*s, "SELECT version FROM schema_version"), 8);

  st = s->Migrate(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "execute migration 9: table gateway_meta has no column named id");

  Sql(*s, "DROP TABLE gateway_meta");
  ASSERT_TRUE(s->Migrate(Bg()));
  EXPECT_EQ(QueryInt(*s, "SELECT version FROM schema_version"), internal::kSchemaVersion);
}

TEST(Migrate, MidScriptFailureRollsBackTheWholeStep) {
  TempDir dir;
  auto s = StoreAtVersion(dir.File("a.db"), 2);
  // Migration 3 adds two columns to traces before it reaches audit_events.
  Sql(*s, "ALTER TABLE audit_events ADD COLUMN gateway_id TEXT");
  auto st = s->Migrate(Bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "execute migration 3: duplicate column name: gateway_id");
  EXPECT_EQ(QueryInt(*s, "SELECT version FROM schema_version"), 2);
  EXPECT_EQ(QueryInt(*s, "SELECT COUNT(*) FROM pragma_table_info('traces') WHERE name = 'workspace_id'"), 0);
}

TEST(Migrate, ProcessesMigratingOneFileAtOnceApplyEachStepOnce) {
  TempDir dir;
  struct Case {
    const char* name;
    int start_version;  // 0: a new, empty file
  };
  // Start version 0 skips StoreAtVersion, so the children create the file themselves. Each case
  // runs three rounds on fresh files to repeat the race.
  const Case cases[] = {{"empty file", 0}, {"from version 5", 5}, {"from version 13", 13}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string path = dir.File(std::string("race-") + std::to_string(c.start_version) + "-" +
                                  std::to_string(round) + ".db");
      if (c.start_version > 0) {
        auto s = StoreAtVersion(path, c.start_version);
        // Closed so that only the children hold connections while they race.
        ASSERT_TRUE(s->Close());
      }
      std::vector<int> codes = MigrateConcurrently(path, 6);
      ASSERT_EQ(codes.size(), 6u);
      for (int code : codes) EXPECT_EQ(code, 0);
      auto s = New({.Path = path});
      ASSERT_TRUE(s);
      // One version row, the final version, one guardrail_config_meta row and six traces (one per
      // child at one write each) show that each step ran once and every child wrote.
      EXPECT_EQ(QueryInt(**s, "SELECT COUNT(*) FROM schema_version"), 1);
      EXPECT_EQ(QueryInt(**s, "SELECT version FROM schema_version"), internal::kSchemaVersion);
      EXPECT_EQ(QueryInt(**s, "SELECT COUNT(*) FROM traces"), 6);
      EXPECT_EQ(QueryInt(**s, "SELECT COUNT(*) FROM guardrail_config_meta"), 1);
    }
  }
}

TEST(Migrate, ProcessesWritingAtOnceLoseNothing) {
  TempDir dir;
  std::string path = dir.File("busy.db");
  // Four processes times 400 writes each gives the 1600 traces and 1600 audit events expected
  // below; integrity_check returns the single row "ok" on a sound file.
  std::vector<int> codes = MigrateConcurrently(path, 4, 400);
  ASSERT_EQ(codes.size(), 4u);
  for (int code : codes) EXPECT_EQ(code, 0);
  auto s = New({.Path = path});
  ASSERT_TRUE(s);
  EXPECT_EQ(QueryInt(**s, "SELECT COUNT(*) FROM traces"), 1600);
  EXPECT_EQ(QueryInt(**s, "SELECT COUNT(*) FROM audit_events"), 1600);
  EXPECT_EQ(QueryText(**s, "PRAGMA integrity_check"), "ok");
}

TEST(Timestamp, FormatAndParse) {
  const base::Time t = base::FromUnix(1'767'323'045, 7);  // 2026-01-02T03:04:05.000000007Z
  EXPECT_EQ(internal::formatTimestamp(t), "2026-01-02T03:04:05.000000007Z");
  auto offset = base::ParseRFC3339("2026-01-02T05:04:05.000000007+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(internal::formatTimestamp(*offset), "2026-01-02T03:04:05.000000007Z");

  struct Case {
    std::string text;
    bool ok;
    base::Time want;
  };
  // Empty text parses to the zero time. A date alone and ten fractional digits are rejected with
  // an error prefixed by the quoted input. parseStoredTimestamp returns the zero time for those
  // instead of an error.
  const Case cases[] = {
      {"", true, base::kZeroTime},
      {"2026-01-02T03:04:05.000000007Z", true, t},
      {"2026-01-02T03:04:05Z", true, base::FromUnix(1'767'323'045)},
      {"2026-01-02T04:04:05.000000007+01:00", true, t},
      {"2026-01-02", false, base::kZeroTime},
      {"2026-01-02T03:04:05.0000000001Z", false, base::kZeroTime},
      {"not a time", false, base::kZeroTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = internal::parseTimestamp(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), "parse timestamp " + base::Quote(c.text) + ": "))
          << got.error().message();
      EXPECT_EQ(internal::parseStoredTimestamp(c.text), base::kZeroTime);
    }
  }
}

}  // namespace
}  // namespace orvik::storage::sqlite

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::QueryInt;
using testing::Sql;
using testing::TempDir;

// Rows of a query as "a|b|c" lines, in the query's own order.
std::vector<std::string> Rows(Store& s, int cols, const std::string& sql, const Args& args = {}) {
  auto conn = s.DB().Acquire(Bg());
  EXPECT_TRUE(conn);
  auto st = conn->Prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  if (!st) return {};
  st->BindAll(args);
  std::vector<std::string> out;
  while (*st->Step()) {
    std::string line;
    for (int c = 0; c < cols; ++c) line += (c ? "|" : "") + st->String(c);
    out.push_back(line);
  }
  return out;
}

// The statistics once read the agent id out of the metadata JSON on every
// row; they now read a column filled at insert and back-filled by the
// migration. Both readings must agree on every kind of stored metadata.
TEST(Migrate, AgentIdColumnAnswersAsTheMetadataDid) {
  TempDir dir;
  // Rows are inserted at version 15 and then migrated, so their client columns come from the
  // back-fill. The StoreTrace calls after Migrate cover filling at insert.
  auto s = StoreAtVersion(dir.File("orvik.db"), 15);
  // The cases cover a full client, a missing type, an empty id, no id key, invalid JSON, and the
  // number 7 beside the text "7".
  const char* metas[] = {R"({"client.id":"c1","client.version":"1","client.type":"ide"})",
                         R"({"client.id":"c2","client.version":"2"})",
                         R"({"client.id":""})",
                         R"({"other":"x"})",
                         R"({bad json)",
                         R"({"client.id":7})",
                         R"({"client.id":"7"})"};
  int n = 0;
  // Three rounds of seven give n from 1 to 21. Upstream is fs for odd n, status is error for
  // multiples of 3, and model is m2 for multiples of 4. Seconds are zero-padded, so n=5 gives
  // "00:00:05Z" and n=12 gives "00:00:12Z".
  for (int round = 0; round < 3; ++round) {
    for (const char* m : metas) {
      ++n;
      Sql(*s,
          "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp, "
          "metadata, model) VALUES (?, 't', 's', 'tool_call', ?, 'read', ?, ?, ?, ?, ?)",
          {"old" + std::to_string(n), std::string(n % 2 ? "fs" : "web"), std::string(n % 3 ? "success" : "error"),
           int64_t{n * 10}, "2025-03-01T00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "Z",
           std::string(m), std::string(n % 4 ? "m1" : "m2")});
    }
  }
  Sql(*s,
      "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, status, duration_ns, timestamp) "
      "VALUES ('nometa', 't', 's', 'tool_call', 'fs', 'read', 'success', 5, '2025-03-01T00:01:00Z')");
  ASSERT_TRUE(s->Migrate(Bg()));
  for (const char* id : {"c1", "c3", ""}) {
    TraceRecord r;
    r.Upstream = "fs";
    r.Name = "write";
    r.Operation = "tool_call";
    r.Status = "success";
    r.Timestamp = base::FromUnix(1740787300);
    // The empty id stores no metadata at all, like the 'nometa' row above.
    if (*id) r.Metadata = {{"client.id", id}, {"client.version", "3"}, {"client.type", "cli"}};
    ASSERT_TRUE(s->StoreTrace(Bg(), r));
  }

  for (const auto& [column, key] : {std::pair{"client_id", "client.id"}, std::pair{"client_type", "client.type"},
                                     std::pair{"client_version", "client.version"}}) {
    SCOPED_TRACE(column);
    // json_valid turns invalid JSON into NULL instead of an error. The key is double-quoted inside
    // the path because it contains a dot, which the path syntax would otherwise read as nesting.
    const std::string m = "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"" + std::string(key) + "\"') END";
    const std::string c = column;
    // IS NOT compares NULLs as equal. The typeof check also demands the same storage type, so a
    // column holding text '7' where the JSON had integer 7 counts as a mismatch.
    EXPECT_EQ(QueryInt(*s, "SELECT COUNT(*) FROM traces WHERE " + c + " IS NOT " + m + " OR typeof(" + c +
                               ") <> typeof(" + m + ")"),
              0);
  }
  const std::string meta = "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"client.id\"') END";

  const std::string ver = "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"client.version\"') END";
  const std::string type = "CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.\"client.type\"') END";
  auto clients = s->QueryClientStats(Bg(), {});
  ASSERT_TRUE(clients);
  std::vector<std::string> got;
  for (const auto& c : *clients) {
    got.push_back(c.Name + "|" + c.ClientType + "|" + std::to_string(c.VersionCount) + "|" + std::to_string(c.RequestCount) + "|" +
                  std::to_string(c.ErrorCount) + "|" + c.LastActiveAt);
  }
  // tt joins each row's timestamp, char(1) and nonempty type, so MAX picks the type of the latest
  // row that has one, and substr after char(1) recovers it; "…05Z" char(1) "ide" yields "ide".
  // Both lists are sorted because only the content is compared, not the order.
  std::vector<std::string> want =
      Rows(*s, 6, "SELECT cid, COALESCE(substr(tt, instr(tt, char(1)) + 1), ''), v, n, e, l FROM ("
                   "SELECT " + meta + " AS cid, MAX(CASE WHEN NULLIF(" + type +
                   ", '') IS NOT NULL THEN timestamp || char(1) || " + type + " END) AS tt, COUNT(DISTINCT " + ver +
                   ") AS v, COUNT(*) AS n, SUM(status = 'error') AS e, MAX(timestamp) AS l FROM traces WHERE NULLIF(" + meta +
                   ", '') IS NOT NULL GROUP BY cid)");
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  auto count = s->CountClients(Bg(), {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, QueryInt(*s, "SELECT COUNT(DISTINCT " + meta + ") FROM traces WHERE NULLIF(" + meta +
                                     ", '') IS NOT NULL"));
  // Empty and missing ids are excluded, and integer 7 and text "7" count as separate clients.
  EXPECT_EQ(*count, 5) << "c1, c2, c3, and the number 7 beside the text \"7\"";

  auto tools = s->QueryToolStats(Bg(), {});
  ASSERT_TRUE(tools);
  got.clear();
  for (const auto& t : *tools) got.push_back(t.Upstream + "|" + t.ToolName + "|" + std::to_string(t.ClientCount));
  // Compared in upstream-then-name order; NULLIF keeps empty ids out of the distinct client count.
  EXPECT_EQ(got, Rows(*s, 3, "SELECT upstream, name, COUNT(DISTINCT NULLIF(" + meta +
                              ", '')) FROM traces GROUP BY upstream, name ORDER BY upstream, name"));

  auto models = s->QueryModelStats(Bg(), {});
  ASSERT_TRUE(models);
  got.clear();
  for (const auto& m : *models) got.push_back(m.Name + "|" + std::to_string(m.ClientCount));
  // Rows with an empty model are excluded, and models are ordered by their row count, highest
  // first.
  EXPECT_EQ(got, Rows(*s, 2, "SELECT model, COUNT(DISTINCT NULLIF(" + meta +
                              ", '')) FROM traces WHERE model <> '' GROUP BY model ORDER BY COUNT(*) DESC"));

  for (const char* id : {"c1", "7", "c3", "nobody"}) {
    SCOPED_TRACE(id);
    auto stats = s->QueryTraceStats(Bg(), {.TotalsOnly = true, .ClientID = id});
    ASSERT_TRUE(stats);
    // Each expected total comes from the metadata query with the same bound id, so "nobody" must
    // yield zero.
    EXPECT_EQ(stats->TotalRequests, QueryInt(*s, "SELECT COUNT(*) FROM traces WHERE " + meta + " = ?", {id}));
  }
}

}  // namespace
}  // namespace orvik::storage::sqlite
