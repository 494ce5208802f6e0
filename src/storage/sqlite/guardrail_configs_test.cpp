/*
 * Tests storage of guardrail records and governance settings: wholesale replacement with versions
 * and posture, listing by kind, the no-op when the meta matches, rollback on a failed insert, and
 * that cached reads see each change. To write from a second process, the test binary runs itself
 * again with an environment variable set. A namespace-scope initializer checks that variable
 * during static initialisation and, when it is present, performs one replacement and exits before
 * any test runs. The fixture pins the store's clock so synced_at is predictable.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "src/storage/helpers.h"
#include "src/storage/sqlite/store_test_util.h"

// environ is the parent's environment, copied whole into the child process.
extern char** environ;

namespace orvik::storage::sqlite {
namespace {

using testing::Bg;
using testing::OpenStore;
using testing::QueryInt;
using testing::QueryText;
using testing::Sql;
using testing::TempDir;

// Fills every stored field from id. Config has spacing and a trailing zero that a JSON re-encode
// would change, so equality after a round trip shows the raw text is kept.
GuardrailConfigRecord Guardrail(std::string id, std::string type, std::string guardrail_type) {
  GuardrailConfigRecord r;
  r.ID = std::move(id);
  r.Name = "name " + r.ID;
  r.Description = "desc " + r.ID;
  r.Slug = "slug-" + r.ID;
  r.Type = std::move(type);
  r.GuardrailType = std::move(guardrail_type);
  r.Enabled = true;
  r.EnforcementMode = "block";
  r.EvaluatorType = "regex";
  r.Config = R"({"pattern":"a.*b", "n": 1.50})";
  r.Conditions = R"([{"field":"server_name","operator":"equals","value":"github"}])";
  r.Definition = "package x";
  r.DefinitionVersion = "2025-01-01";
  r.SourceScope = "workspace";
  return r;
}

// Child mode: the test binary re-executed as a second gateway process that
// stores a governance rule and a deny posture in the given file.
int RunGuardrailWriterIfAsked() {
  // Without the variable this returns 0 and the binary carries on as the normal test run.
  const char* db = std::getenv("ORVIK_STORAGE_TEST_GUARDRAIL_WRITER_DB");
  if (!db) return 0;
  auto s = New({.Path = db});
  // _exit skips static destructors and atexit handlers. The exit code is 2 for setup failure, 1
  // when the replacement fails or reports no change, and 0 when it changes the data.
  if (!s || !(*s)->Migrate(Bg())) _exit(2);
  // Org version 5 and posture default_deny both differ from a fresh meta row, so this replacement
  // must report a change.
  auto changed = (*s)->ReplaceGuardrailConfigs(Bg(), {Guardrail("rule", "governance", "governance")}, 5, 0, 0, "",
                                               {"default_deny"});
  _exit(changed && *changed ? 0 : 1);
}
// Runs during static initialisation, before any test, so a child process writes and exits without
// running tests.
[[maybe_unused]] const int kGuardrailWriterMode = RunGuardrailWriterIfAsked();

// Spawns /proc/self/exe, a Linux path, with the parent's environment plus the variable, then waits
// for it. It returns the exit code, 128 plus the signal if the child was killed, or -1 if the
// spawn fails.
int RunGuardrailWriter(const std::string& path) {
  std::string env_db = "ORVIK_STORAGE_TEST_GUARDRAIL_WRITER_DB=" + path;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_db.data());
  envp.push_back(nullptr);
  // argv needs char*, so the path lives in a writable array rather than a string literal.
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class GuardrailConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_NE(store_, nullptr);
    store_->SetClock([] { return base::FromUnix(1740824430, 123456789); });  // 2025-03-01T10:20:30.123Z
  }
  // The scope IDs are dummies that the store ignores. On failure the error is reported and an
  // empty list returned, so callers can still compare.
  std::vector<GuardrailConfigRecord> List(const std::string& type = "") {
    auto got = store_->ListGuardrailConfigs(Bg(), "org", "ws", "gw", type);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : std::vector<GuardrailConfigRecord>{};
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(GuardrailConfigsTest, FreshDatabaseDefaults) {
  auto v = store_->GetGuardrailConfigVersions(Bg());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, GuardrailConfigVersions{});
  auto s = store_->GetGuardrailConfigSettings(Bg());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GovernancePosture, "default_allow");
  EXPECT_TRUE(List().empty());
}

// The records are given as g3, g1, g2 and listed in that same order. Empty config and conditions
// read back as "{}", fields without a column read back empty or zero, and synced_at loses the
// clock's fraction.
TEST_F(GuardrailConfigsTest, ReplaceStoresAndListsInOrder) {
  auto g1 = Guardrail("g1", "guardrail", "pii");
  auto g2 = Guardrail("g2", "governance", "governance");
  auto g3 = Guardrail("g3", "guardrail", "secrets");
  g3.Enabled = false;
  g3.Config = "";
  g3.Conditions = "";
  g3.OrganizationID = "org-1";  // not kept
  g3.CreatedBy = "someone";     // not kept
  g3.CreatedAt = base::FromUnix(100);
  auto changed = store_->ReplaceGuardrailConfigs(Bg(), {g3, g1, g2}, 1, 2, 3, "2025-02-01", {"default_deny"});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);

  auto got = List();
  ASSERT_EQ(got.size(), 3u);
  auto want3 = g3;
  want3.Config = "{}";
  want3.Conditions = "{}";
  want3.OrganizationID.clear();
  want3.CreatedBy.clear();
  want3.CreatedAt = base::kZeroTime;
  EXPECT_EQ(got[0], want3);
  EXPECT_EQ(got[1], g1);  // raw JSON comes back byte for byte
  EXPECT_EQ(got[2], g2);
  EXPECT_EQ(QueryText(*store_, "SELECT synced_at FROM guardrails WHERE id = 'g1'"), "2025-03-01T10:20:30Z");

  auto v = store_->GetGuardrailConfigVersions(Bg());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (GuardrailConfigVersions{1, 2, 3, "2025-02-01"}));
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_deny");
}

// An unknown kind matches no records and gives an empty list. The uncached read returns the same
// counts.
TEST_F(GuardrailConfigsTest, ListByKind) {
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(),
                                              {Guardrail("a", "guardrail", "pii"), Guardrail("b", "governance", "g"),
                                               Guardrail("c", "guardrail", "x"), Guardrail("d", "governance", "g")},
                                              1, 0, 0, "", {}));
  struct Case {
    std::string kind;
    std::vector<std::string> ids;
  } cases[] = {{"", {"a", "b", "c", "d"}}, {"governance", {"b", "d"}}, {"guardrail", {"a", "c"}}, {"other", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> ids;
    for (const auto& r : List(c.kind)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids);
    // The scope ids never change the result.
    auto direct = store_->ListGuardrailConfigsDirect(Bg(), "", "", "", c.kind);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->size(), c.ids.size());
  }
}

// The list still succeeds under a cancelled context because listGuardrails acquires with a
// background context.
TEST_F(GuardrailConfigsTest, ListIgnoresCancelledContext) {
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 1, 0, 0, "", {}));
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto got = store_->ListGuardrailConfigs(ctx, "", "", "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
}

// The first replacement passed an empty posture. Both "" and "default_allow" match it after
// normalising, so the second call changes nothing. The marker in synced_at proves the rows were
// not rewritten.
TEST_F(GuardrailConfigsTest, NoChangeKeepsRows) {
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 4, 5, 6, "d", {}));
  Sql(*store_, "UPDATE guardrails SET synced_at = 'marker'");
  struct Case {
    const char* name;
    std::string posture;
  } cases[] = {{"empty posture", ""}, {"explicit default_allow", "default_allow"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Same versions, date and posture but a different list: nothing changes.
    auto changed = store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("z", "guardrail", "other")}, 4, 5, 6, "d",
                                                   {c.posture});
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_FALSE(*changed);
    auto got = List();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, "a");
    EXPECT_EQ(QueryText(*store_, "SELECT synced_at FROM guardrails"), "marker");
  }
}

TEST_F(GuardrailConfigsTest, EmptyStoredPostureMatchesDefaultAllow) {
  Sql(*store_, "UPDATE guardrail_config_meta SET governance_posture = ''");
  auto changed = store_->ReplaceGuardrailConfigs(Bg(), {}, 0, 0, 0, "", {"default_allow"});
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

// Each case uses a fresh database and differs from its defaults in one field only. "DEFAULT_ALLOW"
// normalises to default_deny, so it differs from the stored default_allow and is stored as
// default_deny.
TEST_F(GuardrailConfigsTest, EachMetaFieldCountsAsChange) {
  struct Case {
    const char* name;
    int64_t org, ws, gw;
    std::string date, posture, stored_posture;
  } cases[] = {
      {"org", 1, 0, 0, "", "", "default_allow"},
      {"workspace", 0, 1, 0, "", "", "default_allow"},
      {"gateway", 0, 0, 1, "", "", "default_allow"},
      {"date", 0, 0, 0, "2025-01-01", "", "default_allow"},
      {"posture deny", 0, 0, 0, "", "default_deny", "default_deny"},
      {"posture DEFAULT_ALLOW", 0, 0, 0, "", "DEFAULT_ALLOW", "default_deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = OpenStore(dir.File("orvik.db"));
    auto changed = store->ReplaceGuardrailConfigs(Bg(), {}, c.org, c.ws, c.gw, c.date, {c.posture});
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(QueryText(*store, "SELECT governance_posture FROM guardrail_config_meta"), c.stored_posture);
  }
}

TEST_F(GuardrailConfigsTest, NewVersionsWithEmptyListEmptiesTable) {
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 1, 1, 1, "", {}));
  auto changed = store_->ReplaceGuardrailConfigs(Bg(), {}, 2, 1, 1, "", {});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(store_->GetGuardrailConfigVersions(Bg())->OrgVersion, 2);
}

// The second "b" fails to insert, and the error names its guardrail type. The rollback keeps
// record a, versions {1, 1, 1, "d1"} and the default_allow posture.
TEST_F(GuardrailConfigsTest, DuplicateIDRollsBackEverything) {
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 1, 1, 1, "d1", {}));
  auto changed = store_->ReplaceGuardrailConfigs(
      Bg(), {Guardrail("b", "guardrail", "pii"), Guardrail("b", "guardrail", "secrets")}, 2, 2, 2, "d2",
      {"default_deny"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message().rfind("insert guardrail \"secrets\": ", 0), 0u) << changed.error().message();
  auto got = List();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(*store_->GetGuardrailConfigVersions(Bg()), (GuardrailConfigVersions{1, 1, 1, "d1"}));
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_allow");
  // The connection went back clean: a later replacement works.
  EXPECT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("c", "guardrail", "pii")}, 3, 3, 3, "", {}));
}

// Without the meta row, both reads fail under their own prefixes and setting versions silently
// does nothing. The replacement fails at readMeta before deleting or inserting any row.
TEST_F(GuardrailConfigsTest, MissingMetaRow) {
  Sql(*store_, "DELETE FROM guardrail_config_meta");
  auto v = store_->GetGuardrailConfigVersions(Bg());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message().rfind("get guardrail config versions: ", 0), 0u);
  auto s = store_->GetGuardrailConfigSettings(Bg());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("get guardrail config settings: ", 0), 0u);
  EXPECT_TRUE(store_->SetGuardrailConfigVersions(Bg(), {1, 2, 3, "x"}));  // no row, no error
  auto changed = store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 1, 0, 0, "", {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message().rfind("get guardrail config versions: ", 0), 0u);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM guardrails"), 0);
}

TEST_F(GuardrailConfigsTest, SetVersionsLeavesRecordsAndPosture) {
  // The shorthand "deny" is stored as default_deny, and setting the versions leaves it in place.
  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "guardrail", "pii")}, 1, 1, 1, "", {"deny"}));
  ASSERT_TRUE(store_->SetGuardrailConfigVersions(Bg(), {7, 8, 9, "2026-01-01"}));
  EXPECT_EQ(*store_->GetGuardrailConfigVersions(Bg()), (GuardrailConfigVersions{7, 8, 9, "2026-01-01"}));
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_deny");
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(GuardrailConfigsTest, StoredPostureIsNormalisedOnRead) {
  Sql(*store_, "UPDATE guardrail_config_meta SET governance_posture = 'Default_Allow'");
  // Normalising is case-sensitive here: a mixed-case stored value reads as default_deny.
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_deny");
}

TEST_F(GuardrailConfigsTest, ReplaceFailsWithBeginWhileAnotherProcessWrites) {
  // A second store on the same file holds an immediate transaction. The replacement's begin waits
  // until the 100 ms deadline, fails, and leaves the versions at their defaults.
  auto other = New({.Path = dir_.File("orvik.db")});
  ASSERT_TRUE(other);
  auto conn = (*other)->DB().Acquire(Bg());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->BeginImmediate());
  // The deadline only shortens the lock wait; nothing here is timed.
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto changed = store_->ReplaceGuardrailConfigs(ctx, {}, 1, 0, 0, "", {});
  cancel();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message().rfind("begin guardrail config transaction: ", 0), 0u)
      << changed.error().message();
  ASSERT_TRUE(conn->Rollback());
  EXPECT_EQ(*store_->GetGuardrailConfigVersions(Bg()), GuardrailConfigVersions{});
}

// Admission reads the records and the posture on every call; each change
// (through this store, plain SQL on another connection) is seen by the next
// read, while trace inserts leave the change counter alone.
TEST_F(GuardrailConfigsTest, NextReadSeesEveryChange) {
  // Raw SQL on the store's own connection changes both tables behind the cache, and each next read
  // still sees the change. Storing a trace leaves the guardrails counter where it was.
  EXPECT_TRUE(List("governance").empty());
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_allow");

  ASSERT_TRUE(store_->ReplaceGuardrailConfigs(Bg(), {Guardrail("a", "governance", "governance")}, 1, 0, 0, "",
                                              {"default_deny"}));
  ASSERT_EQ(List("governance").size(), 1u);
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_deny");

  Sql(*store_, "UPDATE guardrails SET enabled = 0 WHERE id = 'a'");
  ASSERT_EQ(List("governance").size(), 1u);
  EXPECT_FALSE(List("governance")[0].Enabled);
  Sql(*store_, "UPDATE guardrail_config_meta SET governance_posture = 'default_allow'");
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_allow");
  Sql(*store_, "DELETE FROM guardrails");
  EXPECT_TRUE(List("governance").empty());

  int64_t counter = QueryInt(*store_, "SELECT value FROM change_counters WHERE name = 'guardrails'");
  TraceRecord t;
  t.Operation = "tool_call";
  t.Status = "success";
  t.Timestamp = base::Now();
  ASSERT_TRUE(store_->StoreTrace(Bg(), t));
  EXPECT_EQ(QueryInt(*store_, "SELECT value FROM change_counters WHERE name = 'guardrails'"), counter);
}

TEST_F(GuardrailConfigsTest, NextReadSeesChangeOfAnotherProcess) {
  EXPECT_TRUE(List("governance").empty());
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_allow");
  // The child process replaces the records and posture in the same file between two reads of this
  // store.
  ASSERT_EQ(RunGuardrailWriter(dir_.File("orvik.db")), 0);
  auto got = List("governance");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "rule");
  EXPECT_EQ(store_->GetGuardrailConfigSettings(Bg())->GovernancePosture, "default_deny");
}

TEST_F(GuardrailConfigsTest, OneCallChecksOnceAndTheNextCallSeesTheChange) {
  // A call's reads check the change counter once: a change of another
  // process landing after the first is seen by the next call at the
  // latest. With the writer running, the check reads on its connection.
  store_->StartWriteQueue();
  // WithRecordsCheck gives the context one shared RecordsCheck, so reads made with call check the
  // counter only once.
  const base::Context call = WithRecordsCheck(Bg());
  EXPECT_EQ(store_->GetGuardrailConfigSettings(call)->GovernancePosture, "default_allow");
  ASSERT_EQ(RunGuardrailWriter(dir_.File("orvik.db")), 0);
  // The writer's change landed after this call's single check, so the same call still sees
  // default_allow.
  EXPECT_EQ(store_->GetGuardrailConfigSettings(call)->GovernancePosture, "default_allow");

  const base::Context next = WithRecordsCheck(Bg());
  EXPECT_EQ(store_->GetGuardrailConfigSettings(next)->GovernancePosture, "default_deny");
  auto got = store_->ListGuardrailConfigs(next, "org", "ws", "gw", "governance");
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "rule");
  EXPECT_EQ(List("governance").size(), 1u) << "outside a call every read checks";
}

}  // namespace
}  // namespace orvik::storage::sqlite
