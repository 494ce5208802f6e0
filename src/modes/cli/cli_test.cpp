/*
 * Tests the root command tree's pre-run steps and help pages by swapping the global services table
 * and the Hub auth checker for fakes that append markers ("profile:", "load:", "bootstrap",
 * "gate:", "run:") to calls_, then checking those markers, the captured output and the returned
 * status. Every TEST_F builds a fresh tree through Tree(), whose config path and add commands are
 * replaced by recorders. SetUp points HOME and XDG_CONFIG_HOME at a per-process temporary
 * directory, and TearDown restores the saved services and checker before removing it. The fake
 * gate returns auth_, an auth-required failure by default, so a gated command fails unless a test
 * resets auth_ to a default check, which passes.
 */
#include "src/modes/cli/cli.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "lib/tui/renderer.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/mcp/hub_auth.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli {
namespace {

using mcpfront::HubAuthCheck;
using mcpfront::HubAuthOutcome;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Fixture: fake services that record what the pre-run asked for, and a
// full command tree with a few stand-in commands of other subsystems.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without colour, rendered text carries no escape sequences, so the expected strings below can
    // be compared as plain text.
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing one home.
    dir_ = std::filesystem::temp_directory_path() / ("orvik-cli-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The real `connectors` command reads the configuration of this home.
    home_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", dir_.string()}, {"XDG_CONFIG_HOME", (dir_ / "xdg").string()}, {"ORVIK_PROFILE", std::nullopt}});
    // The fixture mutates the global services table, so a copy is kept for TearDown to put back;
    // otherwise later tests would see these fakes.
    saved_ = commands::services();
    auto& s = commands::services();
    s.SetProfile = [this](const std::string& p) {
      calls_.push_back("profile:" + p);
      profile_ = p;
    };
    // The path follows the profile recorded by the SetProfile fake: an empty profile gives
    // dir_/config.yaml, and "work" gives dir_/profiles/work/config.yaml.
    s.DefaultConfigPath = [this] {
      return profile_.empty() ? (dir_ / "config.yaml").string() : (dir_ / "profiles" / profile_ / "config.yaml").string();
    };
    s.LoadForBootstrap = [this](const std::string& path) -> base::Status {
      calls_.push_back("load:" + path);
      return base::Ok();
    };
    s.MaybeBootstrapUserInstall = [this](const base::Context&, const std::string&, const std::string&) -> base::Status {
      calls_.push_back("bootstrap");
      return base::Ok();
    };
    saved_checker_ = mcpfront::CheckHubAuthAt();
    // The gate records the path it was given; since Called matches whole entries, Called("gate:")
    // holds only when the checker received an empty path.
    mcpfront::CheckHubAuthAt() = [this](const std::string& path, bool) {
      calls_.push_back("gate:" + path);
      return auth_;
    };
    s.DefaultHubURL = [] { return std::string("https://hub.example"); };
  }
  void TearDown() override {
    commands::services() = saved_;
    mcpfront::CheckHubAuthAt() = saved_checker_;
    home_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<cmdline::Command> Tree(bool require_signin) {
    // RequireSignIn accepts only the exact text "true", so an empty setting turns the gate off.
    BuildInfo info{.version = "1.2.3", .commit = "abc", .date = "d", .require_signin_setting = require_signin ? "true" : ""};
    auto root = NewRootCommand(info);
    root->SetOut([this](std::string_view s) { out_ += s; });
    root->SetErr([this](std::string_view s) { err_ += s; });
    auto ran = [this](std::string name) {
      return [this, name](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        calls_.push_back("run:" + name);
        return base::Ok();
      };
    };
    // The tree's own config and add are replaced by stand-ins that only
    // note that they ran.
    auto [config, config_rest] = root->Find({"config", "path"});
    EXPECT_NE(config, root.get());
    EXPECT_TRUE(config_rest.empty());
    config->SetRun(ran("config path"));
    auto [add, add_rest] = root->Find({"add"});
    // Checking Use confirms that this is the real add command before its run is swapped for the
    // recorder.
    EXPECT_EQ(add->Use(), "add <connector|url>");
    add->SetRun([this](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
      calls_.push_back("run:add");
      // Keeping the --config value lets a test compare what add saw with the path the bootstrap
      // step loaded.
      add_config_ = c.StringFlagValue("config").value_or("");
      return base::Ok();
    });
    return root;
  }

  bool Called(const std::string& what) const { return std::find(calls_.begin(), calls_.end(), what) != calls_.end(); }

  std::filesystem::path dir_;
  std::optional<testing_util::ScopedEnv> home_;
  commands::Services saved_;
  mcpfront::HubAuthChecker saved_checker_;
  std::vector<std::string> calls_;
  std::string profile_, out_, err_, add_config_;
  HubAuthCheck auth_{.outcome = HubAuthOutcome::kAuthRequired, .error = base::New("hub authentication required")};
};

// Even the bare root passes the profile step (with an empty profile), but it neither loads,
// bootstraps nor reaches the gate, although sign-in is required.
TEST_F(CliTest, NoArgumentsPrintsStyledHelpWithoutBootstrapOrGate) {
  auto root = Tree(true);
  ASSERT_TRUE(root->Execute({}));
  EXPECT_THAT(out_, HasSubstr("  Security proxy and firewall for Model Context Protocol\n\n"));
  // The column width follows the commands the tree has.
  EXPECT_THAT(out_, ::testing::ContainsRegex("\n    start +Start Orvik server\n"));
  EXPECT_EQ(calls_, std::vector<std::string>{"profile:"});
}

// With sign-in required and auth_ still failing, a gated command must record the gate and fail
// with the guidance, and an exempt one must succeed; help, --help and the self-check stay exempt,
// while shell completion is gated.
TEST_F(CliTest, GateTable) {
  struct Case {
    std::vector<std::string> args;
    bool gated;
  };
  const Case cases[] = {
      {{"servers", "list"}, true},
      {{"connectors", "list"}, true},
      {{"add", "x"}, true},
      {{"hub"}, true},
      {{"gateway-server"}, true},
      {{"__complete", "st"}, true},
      {{"version"}, false},
      {{"config", "path"}, false},
      {{"demo", "seed", "--clean"}, false},
      {{"help", "connectors"}, false},
      {{"connectors", "--help"}, false},
      // The real self-check: it must pass on a device that never signed
      // in, or every managed install would roll back there.
      {{"_selfcheck"}, false},
      {{"_selfcheck", "--source", "post-update"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // calls_ and the captured output accumulate across the loop, so each case starts from empty.
    calls_.clear();
    out_.clear();
    err_.clear();
    auto root = Tree(true);
    base::Status st = root->Execute(c.args);
    EXPECT_EQ(Called("gate:"), c.gated);
    EXPECT_EQ(st.has_value(), !c.gated);
    if (c.gated) {
      EXPECT_THAT(st.error().message(), HasSubstr("Get started by creating an account:"));
    }
  }
}

// The real uninstall passes neither the sign-in gate nor the bootstrap; run
// without --yes and without a terminal it stops at its confirmation.
TEST_F(CliTest, UninstallSkipsGateAndBootstrap) {
  // A terminal on both ends would let uninstall prompt and wait for an answer, so the test only
  // runs non-interactively.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) GTEST_SKIP() << "needs a non-interactive session";
  auto root = Tree(true);
  base::Status st = root->Execute({"uninstall"});
  EXPECT_FALSE(Called("gate:"));
  EXPECT_FALSE(Called("bootstrap"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "uninstall requires confirmation; re-run with --yes in a non-interactive session");
}

// With the setting empty nothing is gated, and the real `connectors list` runs against the empty
// temporary home.
TEST_F(CliTest, SwitchOffGatesNothing) {
  auto root = Tree(false);
  ASSERT_TRUE(root->Execute({"connectors", "list"}));
  EXPECT_FALSE(Called("gate:"));
  EXPECT_THAT(out_, HasSubstr("Configured Connectors"));
}

// The usage of the refused command goes to err before the guidance is returned, and the absence of
// the list heading shows that the command itself never ran.
TEST_F(CliTest, GuidanceFollowsUsageOfRefusedCommand) {
  auto root = Tree(true);
  base::Status st = root->Execute({"connectors", "list"});
  ASSERT_FALSE(st);
  EXPECT_THAT(err_, StartsWith("Usage:\n  orvik connectors list [flags]\n"));
  EXPECT_EQ(st.error().message(),
            "Authentication required\n\nGet started by creating an account:\n\n  orvik login\n\n"
            "New to Orvik? Sign up at https://hub.example/signup\n\n"
            "For CI/headless environments, set ORVIK_DEPLOY_KEY or configure hub.deploy_key.");
  EXPECT_THAT(out_, Not(HasSubstr("Configured Connectors")));
}

// Each failure kind maps to its own message: an expired session drops the sign-up line (hence the
// run of newlines), an invalid deploy key gives a fixed text regardless of the checker's error,
// and load_failed fails even with a kOk outcome, prefixed by "failed to load config: ".
TEST_F(CliTest, GuidanceByFailureKind) {
  struct Case {
    HubAuthCheck auth;
    std::string message;
  };
  auto check = [](HubAuthOutcome o, std::string err, bool load_failed = false) {
    HubAuthCheck c;
    c.outcome = o;
    c.error = base::New(std::move(err));
    c.load_failed = load_failed;
    return c;
  };
  const std::vector<Case> cases = {
      {check(HubAuthOutcome::kSessionExpired, "hub oauth session expired"),
       "Authentication required\n\nYour session has expired. Please sign in again:\n\n  orvik login\n\n\n"
       "For CI/headless environments, set ORVIK_DEPLOY_KEY or configure hub.deploy_key."},
      {check(HubAuthOutcome::kInvalidDeployKeyFormat, "x"),
       "invalid deploy key format (expected dk_ prefix)"},
      {check(HubAuthOutcome::kOk, "failed to parse config file: bad", true),
       "failed to load config: failed to parse config file: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auth_ = c.auth;
    auto root = Tree(true);
    base::Status st = root->Execute({"connectors", "list"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  // A default HubAuthCheck passes, so the same command then succeeds.
  auth_ = {};
  auto root = Tree(true);
  EXPECT_TRUE(root->Execute({"connectors", "list"}));
}

// Bootstrap loads the path given by --config, while the gate receives an empty path, and the add
// command still sees the flag unchanged.
TEST_F(CliTest, GateReadsDefaultConfigWhileBootstrapReadsFlag) {
  auth_ = {};
  auto root = Tree(true);
  ASSERT_TRUE(root->Execute({"add", "x", "--config", "/tmp/other.yaml"}));
  EXPECT_TRUE(Called("load:/tmp/other.yaml"));
  EXPECT_TRUE(Called("gate:"));
  EXPECT_EQ(add_config_, "/tmp/other.yaml");
}

// The gate is off here, so only the bootstrap exemption is tested: the self-check and help skip
// the hand-over, while ordinary commands such as version go through it.
TEST_F(CliTest, BootstrapExemptions) {
  struct Case {
    std::vector<std::string> args;
    bool bootstrap;
  };
  const Case cases[] = {
      {{"_selfcheck"}, false}, {{"help"}, false},
      {{"config", "path"}, true}, {{"version"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    calls_.clear();
    auto root = Tree(false);
    ASSERT_TRUE(root->Execute(c.args));
    EXPECT_EQ(Called("bootstrap"), c.bootstrap);
  }
}

TEST_F(CliTest, MissingProfileWarnsAndCommandRuns) {
  auto root = Tree(false);
  ::testing::internal::CaptureStderr();
  // The warning goes to the process's real stderr, not to the command's err writer, hence gtest's
  // capture; the command still runs and prints the short version.
  base::Status st = root->Execute({"--profile", "work", "version", "--short"});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st);
  EXPECT_EQ(err, "profile \"work\" not found; will be created on first save\n");
  EXPECT_EQ(out_, "1.2.3\n");
  EXPECT_TRUE(Called("profile:work"));

  // Creating the profile directory makes "home" an existing profile, so no warning is expected,
  // and --profile is accepted after the subcommand because it is persistent.
  std::filesystem::create_directories(dir_ / "profiles" / "home");
  auto again = Tree(false);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(again->Execute({"version", "--short", "--profile", "home"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// With the gate passing, gateway-server still fails with the build message, and its usage is
// printed before that error.
TEST_F(CliTest, GatewayServerFailsAfterUsage) {
  auth_ = {};
  auto root = Tree(true);
  base::Status st = root->Execute({"gateway-server"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gateway-server is not available in this build; rebuild with -tags gatewayserver");
  EXPECT_THAT(err_, StartsWith("Usage:\n  orvik gateway-server [flags]\n"));
}

// A first word that names no command yields the parser's error with a suggestion, and nothing is
// printed to err.
TEST_F(CliTest, UnknownCommandHasNoUsage) {
  auto root = Tree(false);
  base::Status st = root->Execute({"verison"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown command \"verison\" for \"orvik\"\n\nDid you mean this?\n\tversion\n");
  EXPECT_EQ(err_, "");
}

// The long help of hub embeds the URL from DefaultHubURL.
TEST_F(CliTest, HubCommandTexts) {
  auto root = Tree(false);
  ASSERT_TRUE(root->Execute({"help", "hub"}));
  EXPECT_THAT(out_, StartsWith("Open Orvik Hub (https://hub.example) in your default browser.\n\nUsage:\n  orvik hub [flags]\n"));
}

// An unknown help topic prints the root usage to err, including examples, while the hidden
// commands gateway-server, _selfcheck and demo are left out.
TEST_F(CliTest, RootUsageShownOnErrorsListsExamplesAndHidesHidden) {
  auto root = Tree(false);
  ASSERT_TRUE(root->Execute({"help", "nothing"}));
  EXPECT_THAT(err_, HasSubstr("Examples:\n  # Start Orvik as an MCP server\n  orvik start\n\n  # Run diagnostics\n"));
  EXPECT_THAT(err_, Not(HasSubstr("gateway-server")));
  EXPECT_THAT(err_, Not(HasSubstr("_selfcheck")));
  EXPECT_THAT(err_, Not(HasSubstr("  demo ")));
  EXPECT_THAT(err_, HasSubstr("  version     Show version information\n"));
}

// Without a root the page has its default layout; "search" is padded to 12 columns under
// Management but "doctor" only to 9 under Utility, so column widths are computed per group.
TEST(StyledHelp, Layout) {
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  std::string page = RenderStyledHelp();
  EXPECT_THAT(page, StartsWith("⠀"));
  EXPECT_THAT(page, HasSubstr("  orvik [command] [flags]\n\n"));
  EXPECT_THAT(page, HasSubstr("  Management\n    search      Search for connectors\n    add         Add a connector from registry\n"));
  EXPECT_THAT(page, HasSubstr("  Utility\n    doctor   Run diagnostics\n"));
  EXPECT_THAT(page, HasSubstr("  -h, --help   Show help for orvik\n  -v, --version   Show version\n  --profile   Isolated state tree (env: ORVIK_PROFILE)\n\n"));
  EXPECT_THAT(page, HasSubstr("  orvik search filesystem        # Search for connectors\n"));
  EXPECT_THAT(page, EndsWith("Use \"orvik [command] --help\" for more information about a command.\n\n"));
}

// A default BuildInfo leaves sign-in off; each row under Commands must resolve through Find to a
// real child with no words left, and "help" is allowed without that check.
TEST_F(CliTest, HelpPageListsOnlyCommandsTheTreeHas) {
  auto root = NewRootCommand({});
  root->SetOut([this](std::string_view s) { out_ += s; });
  ASSERT_TRUE(root->Execute({}));
  EXPECT_THAT(out_, HasSubstr("    search      Search for connectors\n"));
  EXPECT_THAT(out_, HasSubstr("    connectors  Manage configured connectors\n"));
  EXPECT_THAT(out_, HasSubstr("  orvik search filesystem        # Search for connectors\n"));
  // Every row under "Commands" names a command of the tree.
  size_t begin = out_.find("Commands"), end = out_.find("Flags", begin);
  ASSERT_NE(begin, std::string::npos);
  std::istringstream rows(out_.substr(begin, end - begin));
  for (std::string line; std::getline(rows, line);) {
    if (line.rfind("    ", 0) != 0) continue;
    // The command name runs from column 4 to the next space.
    std::string name = line.substr(4, line.find(' ', 4) - 4);
    SCOPED_TRACE(name);
    auto [found, rest] = root->Find({name});
    EXPECT_TRUE(name == "help" || (found != root.get() && rest.empty()));
  }
}

// The root itself is never gated, even though it is not in the exemption set.
TEST(RequiresSignIn, RootNever) {
  auto root = NewRootCommand({});
  EXPECT_FALSE(RequiresSignIn(*root));
}

}  // namespace
}  // namespace orvik::cli
