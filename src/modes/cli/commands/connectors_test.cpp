/*
 * Drives the run functions directly with a ConnectorsOutput whose out/err append to strings and
 * whose confirm records each question and returns the fixture's preset answer. HOME and
 * XDG_CONFIG_HOME point into a temporary directory, so the default configuration is
 * xdg/orvik/config.yaml there, and the state database and token directory also live under it. With
 * colour off and the profile unset, expected output can be compared as plain text at fixed paths.
 */
#include "src/modes/cli/commands/connectors.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/renderer.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

class ConnectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    // The profile is reset so the configuration and state paths are not profile-scoped between
    // tests.
    config::SetProfile("");
  }

  // Clears out and err on every call, so each assertion sees only the most recent run; asked is
  // not cleared here, which is why the remove test clears it itself.
  ConnectorsOutput Output() {
    out.clear();
    err.clear();
    return ConnectorsOutput{
        .out = [this](std::string_view s) { out += s; },
        .err = [this](std::string_view s) { err += s; },
        .confirm = [this](const std::string& title, const std::string& description) -> base::Result<bool> {
          asked.push_back(title + " | " + description);
          // Returned as set, so a test can make the prompt decline (false) or fail (an error).
          return answer;
        },
    };
  }
  int Add(const std::string& name, const std::string& command, const std::string& args = "",
          const std::string& url = "", bool disabled = false, const std::string& description = "",
          const std::vector<std::string>& env = {}) {
    return runConnectorsAdd(name, command, args, url, disabled, description, env, Output());
  }
  int List() { return runConnectorsList(Output()); }
  std::string ConfigPath() const { return dir.Join("xdg/orvik/config.yaml"); }
  // Reloads from disk so assertions check what was persisted; a load failure fails the test and
  // yields an empty Config.
  config::Config Stored(const std::string& path = "") {
    auto c = config::Load(path.empty() ? ConfigPath() : path);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : config::Config{};
  }

  testing_util::TempDir dir;
  // Declared after dir, so dir.path() already exists when this is built; a nullopt entry unsets
  // ORVIK_PROFILE, and the scope restores the environment on destruction.
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
  std::string out, err;
  std::vector<std::string> asked;
  base::Result<bool> answer = true;
};

// Seeds the state database with a default_deny posture, closing it in an inner scope before the
// add runs. Expects a refusal, no configuration file, and exactly one audit event whose
// request_context carries the identity with the host lowercased.
TEST_F(ConnectorsTest, AddAsksGovernanceWithTheServerIdentity) {
  {
    auto store = storage::sqlite::New({.Path = config::StateDir() + "/orvik.db"});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Migrate(base::Context::Background()));
    ASSERT_TRUE((*store)->ReplaceGuardrailConfigs(base::Context::Background(), {}, 1, 1, 1, "",
                                                  {.GovernancePosture = "default_deny"}));
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_EQ(Add("remote", "", "", "https://MCP.example.com/v1"), 1);
  EXPECT_THAT(out, HasSubstr("Blocked by Orvik governance"));
  EXPECT_FALSE(std::filesystem::exists(ConfigPath()));  // nothing written
  auto store = storage::sqlite::New({.Path = config::StateDir() + "/orvik.db"});
  auto events = (*store)->QueryAudit(base::Context::Background(), {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const auto& details = (*events)[0].Details;
  ASSERT_TRUE(details.count("request_context"));
  EXPECT_EQ(details.at("request_context").GetString("server_identity"), "https://mcp.example.com/v1");
  (void)(*store)->Close();
}

TEST_F(ConnectorsTest, EmptyList) {
  ASSERT_EQ(List(), 0);
  EXPECT_EQ(out,
            "Configured Connectors\n\n\n"
            "  No connectors configured\n\n"
            "  Use 'orvik search <query>' to find connectors\n"
            "  Use 'orvik add <connector>' to add a connector\n"
            "  Use 'orvik connectors add <name> --command <cmd>' to add manually\n");
}

// Output() leaves width at 0, so the 103-byte URL prints whole while the long command is cut. The
// name column widens to 18 for "a-much-longer-name" and falls back to 10 once that connector is
// gone.
TEST_F(ConnectorsTest, ListColumnsDetailsAndSummary) {
  ASSERT_EQ(Add("fs", "npx", "-y @modelcontextprotocol/server-filesystem /Users/someone/projects", "", false,
                "Files"),
            0);
  const std::string long_url = "https://remote.example/" + std::string(80, 'p');
  ASSERT_EQ(Add("a-much-longer-name", "", "", long_url, true), 0);
  ASSERT_EQ(List(), 0);
  EXPECT_THAT(out, HasSubstr("  ✓ fs                  enabled  npx -y @modelcontextprotocol/server-filesystem ...\n"
                             "    Files\n"));
  EXPECT_THAT(out, HasSubstr("  ○ a-much-longer-name  disabled  " + long_url + "\n"));
  EXPECT_THAT(out, HasSubstr("\n\n  2 connector(s), 1 enabled\n"));

  ASSERT_EQ(runConnectorsRemove(base::Context::Background(), "a-much-longer-name", true, Output()), 0);
  ASSERT_EQ(Add("b", "./srv"), 0);
  ASSERT_EQ(List(), 0);
  // Names shorter than ten bytes still get a ten-wide column.
  EXPECT_THAT(out, HasSubstr("  ✓ b           enabled  ./srv\n"));
}

// Covers collapsed whitespace in arguments, an empty value ("B="), a skipped entry without '='
// ("C") and a split at the first '=' ("D=x=y").
TEST_F(ConnectorsTest, AddSplitsArgumentsAndEnvironment) {
  ASSERT_EQ(Add("x", "npx", "  -y   pkg ", "", true, "", {"A=1", "B=", "C", "D=x=y"}), 0);
  EXPECT_EQ(out, "✓ Added connector x (disabled)\n\n  Restart your agent to use the new connector.\n");
  auto stored = Stored().GetUpstream("x");
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->Args, ElementsAre("-y", "pkg"));
  EXPECT_THAT(stored->Env, ElementsAre(Pair("A", "1"), Pair("B", ""), Pair("D", "x=y")));
  EXPECT_FALSE(stored->Enabled);
}

// Each flag refusal writes nothing. A duplicate name leaves the file byte-for-byte unchanged, and
// a name whose credential files would collide with an existing one is refused.
TEST_F(ConnectorsTest, AddRefusals) {
  struct Case {
    std::string command, url, want;
  };
  for (const Case& c : {Case{"", "", "Error: either --command or --url is required\n"},
                        Case{"npx", "https://x", "Error: cannot specify both --command and --url\n"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Add("x", c.command, "", c.url), 1);
    EXPECT_EQ(out, c.want);
  }
  EXPECT_FALSE(testing_util::Exists(ConfigPath()));

  ASSERT_EQ(Add("x", "first"), 0);
  std::string before = testing_util::ReadText(ConfigPath());
  EXPECT_EQ(Add("x", "second"), 1);
  EXPECT_EQ(out, "Warning: Connector x already exists. Use a different name or remove it first.\n");
  EXPECT_EQ(testing_util::ReadText(ConfigPath()), before);

  // A name that would share x/y's credential files is refused by name.
  ASSERT_EQ(Add("x/y", "a"), 0);
  EXPECT_EQ(Add("x_y", "b"), 1);
  EXPECT_THAT(out, HasSubstr("Error: connector name \"x_y\" conflicts with existing connector \"x/y\""));
}

// Runs in order: a missing name is never prompted for; declining cancels with exit 0; a prompt
// error exits 1 on stderr with both the connector and its token kept; a forced remove skips the
// prompt and deletes both.
TEST_F(ConnectorsTest, RemoveConfirmsUnlessForced) {
  ASSERT_EQ(Add("x", "cmd"), 0);
  const std::string token = config::TokenDir() + "/x.json";
  testing_util::MakeDirs(config::TokenDir());
  testing_util::WriteText(token, "{}");

  EXPECT_EQ(runConnectorsRemove(base::Context::Background(), "missing", false, Output()), 1);
  EXPECT_EQ(out, "Error: Connector missing not found\n");
  EXPECT_TRUE(asked.empty());

  answer = false;
  EXPECT_EQ(runConnectorsRemove(base::Context::Background(), "x", false, Output()), 0);
  EXPECT_EQ(out, "Canceled\n");
  EXPECT_THAT(asked, ElementsAre("Remove connector \"x\"? | Also deletes this connector's saved OAuth token and "
                                 "client credentials."));
  EXPECT_TRUE(Stored().HasUpstream("x"));

  answer = base::New("open /dev/tty: no such device or address");
  EXPECT_EQ(runConnectorsRemove(base::Context::Background(), "x", false, Output()), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Error: could not display confirmation prompt; re-run with --force to remove non-interactively\n");
  EXPECT_TRUE(Stored().HasUpstream("x"));
  EXPECT_TRUE(testing_util::Exists(token));

  asked.clear();
  EXPECT_EQ(runConnectorsRemove(base::Context::Background(), "x", true, Output()), 0);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(out, "✓ Removed connector x\n");
  EXPECT_FALSE(Stored().HasUpstream("x"));
  EXPECT_FALSE(testing_util::Exists(token));
}

// The given file is changed while the default file is never created. A repeated disable still
// succeeds, and an empty path with an unknown name surfaces the manager's error.
TEST_F(ConnectorsTest, EnableAndDisableUseTheGivenFile) {
  const std::string other = dir.Join("other.yaml");
  testing_util::WriteText(other, "upstream:\n  x:\n    command: cmd\n    enabled: false\n");
  ASSERT_EQ(runConnectorsEnable("x", other, Output()), 0);
  EXPECT_EQ(out, "✓ Enabled connector x\n\n  Restart your agent for changes to take effect.\n");
  EXPECT_TRUE(Stored(other).Upstream.at("x").Enabled);
  EXPECT_FALSE(testing_util::Exists(ConfigPath()));

  ASSERT_EQ(runConnectorsDisable("x", other, Output()), 0);
  ASSERT_EQ(runConnectorsDisable("x", other, Output()), 0);  // already disabled
  EXPECT_EQ(out, "✓ Disabled connector x\n\n  Restart your agent for changes to take effect.\n");

  EXPECT_EQ(runConnectorsEnable("nope", "", Output()), 1);
  EXPECT_EQ(out, "Error: enable server: upstream \"nope\" not found\n");
}

// Malformed YAML must produce exactly one newline-terminated Error line, not a multi-line dump.
TEST_F(ConnectorsTest, BrokenConfigurationIsOneErrorLine) {
  testing_util::MakeDirs(dir.Join("xdg/orvik"));
  testing_util::WriteText(ConfigPath(), "upstream: [broken\n");
  EXPECT_EQ(List(), 1);
  EXPECT_THAT(out, ::testing::StartsWith("Error: failed to load config: failed to parse config file: "));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// Uses a superset check because the tree may hold other available subcommands besides the five
// built here; Find shows that each alias resolves to its command.
TEST_F(ConnectorsTest, CommandTreeAndHelp) {
  auto cmd = ConnectorsCmd();
  std::string help;
  cmd->SetOut([&](std::string_view s) { help += s; });
  ASSERT_TRUE(cmd->Execute({"--help"}));
  EXPECT_THAT(help, HasSubstr("Manage the connectors configured in Orvik.\n\nList, add, remove, enable, and disable"));
  EXPECT_THAT(help, HasSubstr("  # Enable/disable a connector\n  orvik connectors enable filesystem\n"
                              "  orvik connectors disable filesystem"));
  std::vector<std::string> names;
  for (auto* c : cmd->Commands()) {
    if (c->IsAvailable()) names.push_back(c->Name());
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"add", "disable", "enable", "list", "remove"}));
  EXPECT_THAT(cmd->Aliases(), ElementsAre("servers"));
  auto [remove, rest] = cmd->Find({"rm"});
  EXPECT_EQ(remove->Name(), "remove");
  EXPECT_EQ(cmd->Find({"delete"}).first->Name(), "remove");
  EXPECT_EQ(cmd->Find({"ls"}).first->Name(), "list");
}

}  // namespace
}  // namespace orvik::cli::commands
