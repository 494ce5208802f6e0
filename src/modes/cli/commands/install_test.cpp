#include "src/modes/cli/commands/install.h"

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/modes/cli/commands/hub_account.h"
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
    EXPECT_EQ(shouldAutoLinkOnInstall(seed), r.want_links > 0);
    hub.Push("link", {.body = R"({"gateway_id":"gw-install","workspace":{"id":"ws-1","name":"Team"}})"});

    autoLinkOnInstall(path);
    auto links = hub.RequestsTo("link");
    ASSERT_EQ(links.size(), r.want_links);
    auto after = config::Load(path);
    ASSERT_TRUE(after);
    if (r.want_links > 0) {
      EXPECT_EQ(links[0].Header("Authorization"), "Bearer dk_install");
      EXPECT_EQ(after->Hub.GatewayID, "gw-install");
    } else {
      EXPECT_TRUE(after->Hub.GatewayID.empty());
    }
  }
  onaCLIAvailable = saved_ona;
}

}  // namespace
}  // namespace orvik::cli::commands
