#include "src/modes/cli/commands/install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/config/config.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/fake_hub.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using testing_util::FakeHub;

// After an install, a deploy key links the device and seeds its profile; a
// signed-in user's token comes first and nothing is sent.
TEST(InstallAutoLink, DeployKeyLinksAndSignedInUserDoesNot) {
  struct Row {
    const char* name;
    std::string access_token;
    size_t want_links;
  } rows[] = {{"deploy key", "", 1}, {"signed in", "user-token", 0}};
  const auto saved_ona = onaCLIAvailable;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing_util::TempDir dir;
    testing_util::ScopedEnv env{{{"HOME", dir.path()},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"ORVIK_DEPLOY_KEY", "dk_install"},
                                 {"ORVIK_DEVICE_EMAIL", std::nullopt},
                                 {"ORVIK_PROFILE", std::nullopt},
                                 {"NO_COLOR", "1"}}};
    onaCLIAvailable = [] { return false; };
    FakeHub hub;
    const std::string path = dir.path() + "/orvik.yaml";
    config::Config seed = config::DefaultConfig();
    seed.Hub.URL = hub.Base();
    seed.Hub.AccessToken = r.access_token;
    ASSERT_TRUE(seed.Save(path));
    {
      // Seeded connectors are admitted only with a governance store present.
      std::filesystem::create_directories(config::StateDir());
      auto store = storage::sqlite::New({.Path = config::StateDir() + "/orvik.db"});
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->Migrate(base::Context::Background()));
      ASSERT_TRUE((*store)->Close());
    }
    EXPECT_EQ(shouldAutoLinkOnInstall(seed), r.want_links > 0);
    // The workspace's profile names one remote connector (on loopback: the
    // add pipeline may probe it).
    hub.Push("link", {.body = R"({"gateway_id":"gw-install","workspace":{"id":"ws-1","name":"Team"},)"
                              R"("profile_id":"p1","profile_version":2,"profile_entries":[{"name":"docs","url":")" +
                              hub.Base() + R"(/mcp","enabled":true}]})"});

    autoLinkOnInstall(path);
    auto links = hub.RequestsTo("link");
    ASSERT_EQ(links.size(), r.want_links);
    auto after = config::Load(path);
    ASSERT_TRUE(after);
    if (r.want_links > 0) {
      EXPECT_EQ(links[0].Header("Authorization"), "Bearer dk_install");
      EXPECT_EQ(after->Hub.GatewayID, "gw-install");
      // The profile was seeded right after the link, not left for the next start.
      ASSERT_TRUE(after->Hub.Profile.has_value());
      ASSERT_EQ(after->Hub.Profile->Entries.size(), 1u);
      EXPECT_EQ(after->Hub.Profile->Entries[0].Status, "seeded");
      ASSERT_TRUE(after->Upstream.count("docs"));
      EXPECT_EQ(after->Upstream.at("docs").ManagedBy, config::ProfileManagedBy("p1"));
    } else {
      EXPECT_TRUE(after->Hub.GatewayID.empty());
      EXPECT_FALSE(after->Hub.Profile.has_value());
    }
  }
  onaCLIAvailable = saved_ona;
}

}  // namespace
}  // namespace orvik::cli::commands
