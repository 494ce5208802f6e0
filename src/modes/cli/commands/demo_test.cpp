/*
 * Tests the demo generator and the seed and clean runs end to end against a SQLite store under a
 * temporary home. DemoEnv sets up the environment, captures output and opens the same default
 * database the runs use. One test checks generated content with a fixed seed; the others check
 * that seeded rows stay local-only, that a partial seed can still be cleaned, and how zero and
 * negative counts behave.
 */
#include "src/modes/cli/commands/demo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/base/os.h"
#include "lib/tui/renderer.h"
#include "src/config/paths.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using testing_util::ScopedEnv;
using testing_util::TempDir;

struct DemoEnv {
  TempDir home;
  // Points HOME at the temporary directory and unsets XDG_CONFIG_HOME for the fixture's lifetime,
  // so state paths resolve inside it.
  ScopedEnv env{{{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}}};
  std::string out, err;
  DemoEnv() {
    config::SetProfile("");
    // Without colour the rendered output is plain text, so exact string comparisons work.
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  }
  int Seed(int n) {
    return runDemoSeed("", n, [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; });
  }
  int Clean() {
    return runDemoClean("", [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; });
  }
  // Opens the default path runDemoSeed uses for an empty storage path, migrated so that queries
  // also work before any seed.
  std::unique_ptr<storage::sqlite::Store> Open() {
    auto s = storage::sqlite::New({.Path = config::StateDir() + "/orvik.db"});
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Migrate(base::Context::Background()));
    return std::move(*s);
  }
};

TEST(DemoData, GeneratorCoversEveryKindWithinTwoHours) {
  // Fixed seed 7 with 400 steps; the kind and set-size assertions rely on this sample reaching
  // every branch.
  std::mt19937_64 rng(7);
  const base::Time now = base::Now();
  std::vector<demoEvent> items = generateDemoEvents(400, rng, now);
  std::set<std::string> types, upstreams, principals, models, operations;
  std::map<std::string, std::set<std::string>> ids_by_trace;
  for (const demoEvent& ev : items) {
    types.insert(ev.audit.EventType);
    upstreams.insert(ev.audit.Upstream);
    principals.insert(ev.audit.Principal);
    EXPECT_EQ(ev.audit.Details.at("demo"), json::Value(true));
    EXPECT_TRUE(ev.audit.GatewayID.empty() && ev.audit.WorkspaceID.empty());
    EXPECT_GT(ev.audit.Timestamp, now - std::chrono::hours(2));
    // Guardrail groups stamp events up to 3 ms after their step time, and a step time may equal
    // now.
    EXPECT_LE(ev.audit.Timestamp, now + std::chrono::milliseconds(3));
    if (ev.trace) {
      EXPECT_EQ(ev.trace->TraceID, ev.audit.TraceID);
      EXPECT_EQ(ev.trace->Metadata.at("demo"), "true");
      EXPECT_TRUE(ev.trace->GatewayID.empty());
      models.insert(ev.trace->Model);
      operations.insert(ev.trace->Operation);
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"auth_failure", "error", "governance", "guardrail", "policy_deny",
                                          "resource_read", "tool_call"}));
  // Four connectors and five agents, each expected to appear.
  EXPECT_EQ(upstreams.size(), 4u);
  EXPECT_EQ(principals.size(), 5u);
  EXPECT_GE(models.size(), 3u);
  EXPECT_EQ(operations, (std::set<std::string>{"resource_read", "tool_call"}));
}

// Seeded rows are visible locally, never offered to the Hub sync, and
// --clean removes exactly them.
TEST(DemoData, SeedStaysLocalAndCleanRemovesIt) {
  DemoEnv e;
  ASSERT_EQ(e.Seed(40), 0) << e.err;
  EXPECT_THAT(e.out, HasSubstr("✓ Seeded "));
  EXPECT_THAT(e.out, HasSubstr("never uploaded to Orvik Hub"));
  auto ids = loadDemoIDs();
  ASSERT_TRUE(ids);
  // At least 40, because every step stores one or more audit events.
  EXPECT_GE(ids->audit_ids.size(), 40u);
  {
    auto store = e.Open();
    EXPECT_EQ(*store->CountTraces(base::Context::Background(), {}), static_cast<int64_t>(ids->trace_ids.size()));
    // An empty sync list and a zero count with ExcludeLocalOnly show that every seeded row was
    // marked local-only.
    auto sizes = store->QueryTraceSyncSizes(base::Context::Background(), base::kZeroTime, 0, 1000);
    ASSERT_TRUE(sizes);
    EXPECT_TRUE(sizes->empty());
    storage::AuditQueryOpts ao;
    ao.ExcludeLocalOnly = true;
    EXPECT_EQ(*store->CountAudit(base::Context::Background(), ao), 0);
    ASSERT_TRUE(store->Close());
  }
  e.out.clear();
  ASSERT_EQ(e.Clean(), 0) << e.err;
  // The removed count equals traces plus audit events, so clean deleted exactly the listed rows.
  EXPECT_EQ(e.out, "✓ Removed " + std::to_string(ids->trace_ids.size() + ids->audit_ids.size()) + " demo events\n");
  EXPECT_FALSE(base::PathExists(demoIDsFilePath()));
  e.out.clear();
  // The ids file is gone, so a second clean takes the nothing-to-clean path.
  ASSERT_EQ(e.Clean(), 0);
  EXPECT_EQ(e.out, "No demo data to clean up.\n");
  auto store = e.Open();
  EXPECT_EQ(*store->CountAudit(base::Context::Background(), {}), 0);
}

// A seed that stops halfway still lists what it wrote, so --clean leaves
// nothing behind.
TEST(DemoData, FailedSeedStillRecordsItsRows) {
  DemoEnv e;
  auto store = e.Open();
  std::mt19937_64 rng(3);
  std::vector<demoEvent> items = generateDemoEvents(6, rng, base::Now());
  ASSERT_GE(items.size(), 6u);
  // A row already holding the fourth item's id makes its insert fail.
  storage::AuditEvent clash = items[3].audit;
  ASSERT_TRUE(store->StoreAudit(base::Context::Background(), clash));
  demoSeedResult result;
  ASSERT_FALSE(demoSeed(base::Context::Background(), *store, items, result));
  // Only the first three audit ids are recorded; a trace of the fourth item, stored before its
  // audit failed, is already in the trace list.
  EXPECT_EQ(result.ids.audit_ids.size(), 3u);
  ASSERT_TRUE(saveDemoIDs(result.ids));
  // The clash row is not in the ids file, so it is removed by hand before clean runs.
  ASSERT_TRUE(store->DeleteByIDs(base::Context::Background(), {}, {clash.ID}));
  ASSERT_TRUE(store->Close());

  ASSERT_EQ(e.Clean(), 0) << e.err;
  auto after = e.Open();
  EXPECT_EQ(*after->CountAudit(base::Context::Background(), {}), 0);
  EXPECT_EQ(*after->CountTraces(base::Context::Background(), {}), 0);
}

TEST(DemoData, CountEdgeCases) {
  DemoEnv e;
  ASSERT_EQ(e.Seed(0), 0);
  EXPECT_THAT(e.out, HasSubstr("Seeded 0 demo events (0 traces, 0 audit events)"));
  // Zero events write both lists as null with two-space indentation.
  EXPECT_EQ(*base::ReadFile(demoIDsFilePath()), "{\n  \"trace_ids\": null,\n  \"audit_ids\": null\n}");
  e.out.clear();
  ASSERT_EQ(e.Clean(), 0);
  EXPECT_EQ(e.out, "No demo data to clean up.\n");
  // A negative count exits 1.
  EXPECT_EQ(e.Seed(-1), 1);
}

}  // namespace
}  // namespace orvik::cli::commands
