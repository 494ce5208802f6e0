/*
 * Tests the terminal admission check against a governance store in a temporary home. A missing or
 * unreadable store allows with exactly one warning line. A deny posture blocks and adds one audit
 * event per check, while an allow posture prints nothing and records nothing. The fixture points
 * HOME and the XDG directories at the temp directory, so config::StateDir, and with it the
 * database path, lies inside it.
 */
#include "src/modes/cli/commands/server_admission.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using testing::HasSubstr;

base::Context Bg() { return base::Context::Background(); }

class CLIAdmissionTest : public ::testing::Test {
 protected:
  testing_util::TempDir home;
  testing_util::ScopedEnv env{{{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.Join(".config")},
                               {"XDG_STATE_HOME", home.Join(".state")}}};

  std::string DB() { return config::StateDir() + "/orvik.db"; }

  // A migrated store whose governance posture is the given one.
  void Seed(const std::string& posture) {
    // Creates and migrates the database, so the admission code, which only opens it, finds its
    // tables.
    auto store = storage::sqlite::New({.Path = DB()});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Migrate(Bg()));
    ASSERT_TRUE((*store)->ReplaceGuardrailConfigs(Bg(), {}, 1, 1, 1, "", {.GovernancePosture = posture}));
    ASSERT_TRUE((*store)->Close());
  }

  // Reopens the store for each count so it sees what a closed admission wrote; every audit event
  // counts, whatever its kind.
  size_t AuditCount() {
    auto store = storage::sqlite::New({.Path = DB()});
    auto events = (*store)->QueryAudit(Bg(), {});
    EXPECT_TRUE(events) << events.error().message();
    size_t n = events ? events->size() : 0;
    (void)(*store)->Close();
    return n;
  }
};

TEST_F(CLIAdmissionTest, UnreachableStoreAllowsWithOneWarning) {
  testing::internal::CaptureStderr();
  auto [msg, blocked] = serverAddAdmission("docs", "npm:docs-mcp");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(blocked);
  EXPECT_EQ(err, "Warning: governance store not found, allowing add without a governance check: " + DB() + "\n");
  // The missing-store path must not create the database file.
  EXPECT_FALSE(std::ifstream(DB()).good());  // never created

  // A file that is no database: the check fails, the add is allowed.
  std::filesystem::create_directories(config::StateDir());
  // A file that exists but is no database gets past the existence check; the expected text shows
  // the failure surfacing during evaluation, not at open.
  std::ofstream(DB()) << "not a database";
  testing::internal::CaptureStderr();
  auto [msg2, blocked2] = serverAddAdmission("docs", "npm:docs-mcp");
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(blocked2);
  EXPECT_THAT(err, HasSubstr("Warning: governance check failed, allowing add: evaluate governance admission: "));
  // One newline means one warning line in all.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(CLIAdmissionTest, DenialIsRecordedAndCarriesTheIdentity) {
  Seed("default_deny");
  auto admission = newCLIServerAdmissionAt(DB());
  ASSERT_TRUE(admission.Admit);
  auto a = admission.Admit(Bg(), {clients::kServerAdd, "docs", "", "https://docs.example.com/mcp"});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Allowed);
  EXPECT_EQ(a->Posture, "default_deny");
  admission.Close();
  // The direct Admit call recorded the denial once, and the serverAddAdmission call below adds a
  // second.
  EXPECT_EQ(AuditCount(), 1u);

  auto [msg, blocked] = serverAddAdmission("docs", "npm:docs-mcp");
  EXPECT_TRUE(blocked);
  EXPECT_THAT(msg, HasSubstr("Blocked by Orvik governance"));
  EXPECT_EQ(AuditCount(), 2u);
}

TEST_F(CLIAdmissionTest, PostureAllowRecordsNothing) {
  Seed("default_allow");
  testing::internal::CaptureStderr();
  auto [msg, blocked] = serverAddAdmission("docs", "npm:docs-mcp");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(blocked);
  EXPECT_EQ(AuditCount(), 0u);
}

}  // namespace
}  // namespace orvik::cli::commands
