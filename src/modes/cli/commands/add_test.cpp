/*
 * Runs the registry path of add against a FakeRegistry, with home and config directories inside a
 * temporary directory and npm set offline. The fixture's AddOutput collects written text in out
 * and hands out queued answers as secrets. It records every confirm and select question in asked,
 * answers each confirm with confirm_answer and cancels every selection with -1. One test starts a
 * real filesystem package through npx from a local peers directory and checks what gets saved. The
 * other checks that a short name never installs unattended and that a package name starting with a
 * dash is refused.
 */
#include "src/modes/cli/commands/add.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/renderer.h"
#include "src/config/config.h"
#include "src/registry/endpoints.h"
#include "src/testing/fake_registry.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_util::FakeRegistry;

class AddTest : public ::testing::Test {
 protected:
  // Resets the profile before each test so none carries over from another.
  void SetUp() override {
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    config::SetProfile("");
  }
  AddOutput Output() {
    return AddOutput{
        .out = [this](std::string_view s) { out += s; },
        .readSecret = [this]() -> base::Result<std::string> {
          // Once the queue is drained, every secret prompt receives an empty line.
          if (answers.empty()) return std::string();
          std::string a = answers.front();
          answers.erase(answers.begin());
          return a;
        },
        .confirm = [this](const std::string& q) -> base::Result<bool> {
          asked.push_back(q);
          return confirm_answer;
        },
        .selectIndex = [this](const std::string& q, const std::vector<std::string>& options) -> base::Result<int> {
          asked.push_back(q + " (" + std::to_string(options.size()) + ")");
          // -1 is the cancel value of selectIndex.
          return -1;
        },
    };
  }
  testing_util::TempDir dir;
  // nullopt removes ORVIK_PROFILE so that no profile from the caller's environment applies.
  testing_util::ScopedEnv env{{{"HOME", dir.path()},
                               {"XDG_CONFIG_HOME", dir.Join("xdg")},
                               {"ORVIK_PROFILE", std::nullopt},
                               {"npm_config_offline", "true"}}};
  FakeRegistry fake;
  // Registry lookups in each test go to the fake's endpoints.
  registry::ScopedEndpoints at{fake.Endpoints()};
  std::string out;
  std::vector<std::string> answers, asked;
  bool confirm_answer = false;
};

TEST_F(AddTest, CoordinateWithRequiredSecretStartsTheRealServerAndSaves) {
  const std::string peers = std::string(ORVIK_SOURCE_DIR) + "/tests/peers";
  // Skips instead of failing when the npm peer package is not installed.
  if (!std::ifstream(peers + "/node_modules/@modelcontextprotocol/server-filesystem/package.json").good()) {
    GTEST_SKIP() << "npm test peers not installed (run scripts/deps.sh)";
  }
  testing_util::TempDir root;
  fake.SetOfficial({.body = FakeRegistry::OfficialBody({FakeRegistry::OfficialServer(
                        R"("name":"io.github.acme/files","description":"Files on disk","packages":[{
        "registryType":"npm","identifier":"@modelcontextprotocol/server-filesystem","transport":{"type":"stdio"},
        "environmentVariables":[{"name":"API_KEY","description":"Key","isRequired":true}],
        "packageArguments":[{"type":"positional","valueHint":"dir","default":")" +
                        root.path() + R"("}]}])")})});
  // npx finds the locally installed peer from the peers directory.
  char* old = ::getcwd(nullptr, 0);
  // chdir is process-wide, so the old directory is restored right after the run and before any
  // assertion that could return early.
  ASSERT_EQ(::chdir(peers.c_str()), 0);
  // The blanks around the answer show that the saved key is trimmed: it is stored as s3cret.
  answers = {"  s3cret  "};
  // Agreeing to the start question lets the package actually run for the connection test.
  confirm_answer = true;
  int code = runAddFromRegistry(base::Context::Background(), "npm:@modelcontextprotocol/server-filesystem", "files",
                                false, false, dir.Join("orvik.yaml"), Output());
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  // The output is attached so that a failure shows what the command wrote.
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("Configuration needed:\n\n  API_KEY\n  > "));
  // The package is started only once the user agreed to it.
  EXPECT_THAT(asked, ElementsAre("Start npx -y -- @modelcontextprotocol/server-filesystem " + root.path() +
                                 " now to test the connection?"));
  // npx may need longer than the probe's few seconds on a loaded machine;
  // either way the add goes on.
  EXPECT_THAT(out, HasSubstr("⟳ Testing connection...\n"));
  EXPECT_THAT(out, HasSubstr("✓ Added connector files (enabled)"));
  auto cfg = config::Load(dir.Join("orvik.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto stored = cfg->GetUpstream("files");
  ASSERT_TRUE(stored);
  // Args are npx's flags, then the package, then the positional default from packageArguments,
  // which is the temp root.
  EXPECT_THAT(stored->Args, ElementsAre("-y", "--", "@modelcontextprotocol/server-filesystem", root.path()));
  EXPECT_EQ(stored->Env.at("API_KEY"), "s3cret");
  EXPECT_EQ(stored->Source, "npm:@modelcontextprotocol/server-filesystem");
}

TEST_F(AddTest, AmbiguousNamesNeverInstallByThemselves) {
  // A single search hit named weather-mcp, which is not the exact query, so the name is ambiguous.
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({FakeRegistry::NPMObject("weather-mcp", "MCP weather", 0.5)})});
  // Interactive: the single candidate is put as a confirm question, which is answered false, so
  // the add is cancelled and exits 0.
  EXPECT_EQ(runAddFromRegistry(base::Context::Background(), "weather", "", false, false, dir.Join("orvik.yaml"),
                               Output()),
            0);
  EXPECT_THAT(asked, ElementsAre("Install this connector?"));
  EXPECT_THAT(out, HasSubstr("Canceled"));

  out.clear();
  // With yes set, nothing is asked; the ambiguous name fails with 1 and the output suggests the
  // exact identifier.
  EXPECT_EQ(runAddFromRegistry(base::Context::Background(), "weather", "", false, true, dir.Join("orvik.yaml"),
                               Output()),
            1);
  EXPECT_THAT(out, HasSubstr("Rerun with an exact name from the list above, e.g.: orvik add npm:weather-mcp"));
  // No config file was created by either run.
  EXPECT_FALSE(std::ifstream(dir.Join("orvik.yaml")).good());

  out.clear();
  // A package name beginning with a dash is refused before anything is started.
  EXPECT_EQ(runAddFromRegistry(base::Context::Background(), "npm:-y", "", false, true, dir.Join("orvik.yaml"),
                               Output()),
            1);
  EXPECT_THAT(out, HasSubstr(R"(Error: invalid package name "-y")"));
}

}  // namespace
}  // namespace orvik::cli::commands
