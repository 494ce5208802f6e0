// The URL path of add, the sign-in after it, reconnect and config against
// a fake authorization server and its protected MCP endpoint, with a fake
// browser that follows the authorization to the loopback callback.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "lib/tui/renderer.h"
#include "src/auth/upstreamoauth/store.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/auth/upstreamoauth/testing/test_browser.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/modes/cli/commands/add.h"
#include "src/modes/cli/commands/config.h"
#include "src/modes/cli/commands/reconnect.h"
#include "src/serveradd/serveradd.h"
#include "src/registry/endpoints.h"
#include "src/testing/fake_registry.h"
#include "src/testing/temp_dir.h"
#include "src/tui/components/terminal_test_util.h"

namespace orvik::cli::commands {
namespace {

using testing::HasSubstr;
using testing::Not;
using upstreamoauth::oauthtest::FakeAuthServer;
using upstreamoauth::oauthtest::TestBrowser;

// Returns the whole file, or an empty string when it cannot be opened, so a missing file compares
// as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class RemoteAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    config::SetProfile("");
  }
  AddOutput Output() {
    // One queue feeds both the name prompt and the token prompt, in the order they are asked; once
    // drained, it returns empty lines.
    auto next = [this]() -> base::Result<std::string> {
      if (answers.empty()) return std::string();
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return AddOutput{
        .out = [this](std::string_view s) { out += s; },
        .readLine = next,
        .readSecret = next,
        .confirm = [](const std::string&) -> base::Result<bool> { return false; },
        .selectIndex = [](const std::string&, const std::vector<std::string>&) -> base::Result<int> { return -1; },
    };
  }
  // readLine is fed from the same answers queue, so a prompted token comes from there.
  ConfigOutput ConfigOut() {
    return ConfigOutput{
        .out = [this](std::string_view s) { out += s; },
        .err = [this](std::string_view s) { out += s; },
        .stdinIsTerminal = false,
        .readAll = []() -> base::Result<std::string> { return std::string(); },
        .readLine = [this]() -> base::Result<std::string> {
          std::string a = answers.empty() ? "" : answers.front();
          if (!answers.empty()) answers.erase(answers.begin());
          return a;
        },
    };
  }
  std::optional<http::Token> StoredToken(const std::string& name) {
    // Opens the token store in the configured token directory; gives nullopt when the store cannot
    // be opened or holds nothing for name.
    auto store = upstreamoauth::NewTokenStore(config::TokenDir());
    if (!store) return std::nullopt;
    auto tok = (*store)->GetToken(name);
    // GetToken gives a result that holds an optional, and both must be set for a token to be
    // returned.
    return tok && *tok ? std::optional<http::Token>(**tok) : std::nullopt;
  }
  std::string Cfg() const { return dir.Join("orvik.yaml"); }

  testing_util::TempDir dir;
  // HOME and XDG_CONFIG_HOME point inside the temp dir, so an empty config path resolves to
  // xdg/orvik/config.yaml there.
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
  FakeAuthServer as;
  std::string out;
  std::vector<std::string> answers;
};

TEST_F(RemoteAddTest, OAuthConnectorIsSignedInThroughTheBrowserAfterTheAdd) {
  // The fake server serves its discovery metadata, so the probe sees an OAuth endpoint.
  as.ServeDiscovery();
  // The browser has to exist before runAdd, which opens exactly one URL in it.
  TestBrowser browser;
  answers = {""};  // keep the offered name
  int code = runAdd(base::Context::Background(), as.URL("/mcp"), "", false, false, Cfg(), Output());
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("  Connector name (127-0-0-1): "));
  EXPECT_THAT(out, HasSubstr("ℹ This connector uses OAuth authentication"));
  EXPECT_THAT(out, HasSubstr("Open this URL in your browser:\n" + as.Base() + "/authorize?"));
  EXPECT_THAT(out, HasSubstr("Waiting for authentication... Press Ctrl+C to cancel."));
  EXPECT_THAT(out, HasSubstr("✓ Authenticated 127-0-0-1."));
  EXPECT_EQ(browser.opened().size(), 1u);
  auto tok = StoredToken("127-0-0-1");
  ASSERT_TRUE(tok);
  // The stored token is one that the fake server issued and still accepts.
  EXPECT_TRUE(as.AccessValid(tok->access_token));
  auto cfg = config::Load(Cfg());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->GetUpstream("127-0-0-1")->URL, as.URL("/mcp"));
  // The OAuth connector is saved without headers; its token lives only in the token store.
  EXPECT_TRUE(cfg->GetUpstream("127-0-0-1")->Headers.empty());
}

TEST_F(RemoteAddTest, RegistryRemoteEntryIsProbedAndSignedIn) {
  as.ServeDiscovery();
  testing_util::FakeRegistry fake;
  registry::ScopedEndpoints at{fake.Endpoints()};
  // The entry has a remote URL and no package, so add takes the remote path and probes that URL.
  fake.SetOfficial({.body = testing_util::FakeRegistry::OfficialBody({testing_util::FakeRegistry::OfficialServer(
                        R"("name":"io.github.acme/remote","description":"Remote tools","remotes":[)"
                        R"({"type":"streamable-http","url":")" + as.URL("/mcp") + R"("}])")})});
  TestBrowser browser;
  // The connector ends up named remote, as the output and the token store checks below show.
  int code = runAdd(base::Context::Background(), "io.github.acme/remote", "", false, false, Cfg(), Output());
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("✓ Selected io.github.acme/remote"));
  EXPECT_THAT(out, HasSubstr("ℹ This connector uses OAuth authentication"));
  EXPECT_THAT(out, HasSubstr("✓ Authenticated remote."));
  auto tok = StoredToken("remote");
  ASSERT_TRUE(tok);
  EXPECT_TRUE(as.AccessValid(tok->access_token));
  auto cfg = config::Load(Cfg());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GetUpstream("remote")->URL, as.URL("/mcp"));
}

TEST_F(RemoteAddTest, FailedSignInKeepsTheConnectorAndExitsOne) {
  as.ServeDiscovery();
  // The token endpoint refuses the code, so the browser step completes but the exchange fails.
  as.token_mode = FakeAuthServer::TokenMode::kInvalidGrant;
  TestBrowser browser;
  answers = {"remote"};
  int code = runAdd(base::Context::Background(), as.URL("/mcp"), "", false, false, Cfg(), Output());
  EXPECT_EQ(code, 1) << out;
  EXPECT_THAT(out, HasSubstr("⚠ Authentication failed: "));
  // The add is kept and exit 1 only reports the failed sign-in; the message repeats the -c path so
  // the rerun uses the same file.
  EXPECT_THAT(out, HasSubstr("The connector was added but is not signed in. Run 'orvik reconnect remote -c " +
                             Cfg() + "' to try again."));
  auto cfg = config::Load(Cfg());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->HasUpstream("remote"));
  // Nothing was stored for the failed exchange.
  EXPECT_FALSE(StoredToken("remote"));
}

TEST_F(RemoteAddTest, TokenEndpointStoresTheTypedTokenTrimmed) {
  as.challenge = false;  // a bare 401 and no authorization server metadata: a token
  // The token is typed with blanks around it; the stored header holds it trimmed.
  answers = {"", "  tok-123  "};
  // An empty config path falls back to the default file under XDG_CONFIG_HOME, which is read
  // below.
  int code = runAdd(base::Context::Background(), as.URL("/mcp"), "pat", false, false, "", Output());
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("⚠ Authentication required\n\n  This server requires authentication.\n"));
  EXPECT_THAT(out, HasSubstr("Enter token (or press Enter to skip): ✓ Token configured"));
  // The typed token never reaches the output.
  EXPECT_THAT(out, Not(HasSubstr("tok-123")));
  auto cfg = config::Load(dir.Join("xdg/orvik/config.yaml"));
  ASSERT_TRUE(cfg) << cfg.error().message() << out;
  // The token is saved as a Bearer Authorization header on the connector.
  EXPECT_EQ(cfg->GetUpstream("pat")->Headers.at("Authorization"), "Bearer tok-123");
}

TEST_F(RemoteAddTest, ReconnectSignsInAgainWhenTheTokenExpired) {
  as.ServeDiscovery();
  config::Config cfg;
  cfg.Upstream["expired"].URL = as.URL("/mcp");
  cfg.Upstream["expired"].Enabled = true;
  cfg.Upstream["static"].URL = as.URL("/mcp");
  cfg.Upstream["static"].Enabled = true;
  // The header name is upper case, and static is still left out, so the Authorization check
  // ignores case.
  cfg.Upstream["static"].Headers = {{"AUTHORIZATION", "Bearer fixed"}};
  ASSERT_TRUE(cfg.Save(Cfg()));
  auto store = upstreamoauth::NewTokenStore(config::TokenDir());
  ASSERT_TRUE(store);
  http::Token old;
  old.access_token = "stale";
  // The token expired an hour ago, so reconnect treats the connector as needing a new sign-in.
  old.expiry = base::Now() - std::chrono::hours(1);
  ASSERT_TRUE((*store)->SaveToken("expired", old));

  TestBrowser browser;
  Writer w = [this](std::string_view s) { out += s; };
  EXPECT_EQ(runReconnectAll(base::Context::Background(), Cfg(), w), 0) << out;
  EXPECT_THAT(out, HasSubstr("⟳ Re-authenticating expired..."));
  EXPECT_THAT(out, HasSubstr("Press Ctrl+C to skip this connector; press Ctrl+C again quickly to stop."));
  EXPECT_THAT(out, HasSubstr("✓ Re-authenticated expired."));
  // A connector with its own Authorization header is never a candidate.
  EXPECT_THAT(out, Not(HasSubstr("static")));
  auto fresh = StoredToken("expired");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(as.AccessValid(fresh->access_token));

  out.clear();
  // On the second run the fresh token is valid, so no connector is left to reconnect.
  EXPECT_EQ(runReconnectAll(base::Context::Background(), Cfg(), w), 0);
  EXPECT_THAT(out, HasSubstr("Nothing to reconnect."));
}

TEST(ReconnectBatch, OneInterruptSkipsTwoQuickOnesStop) {
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  // The sign-in of "b" raises interrupts one at a time, each once the
  // watcher has handled the one before (it is back waiting: handling runs
  // between two waits), then waits until it is cancelled.
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0, handled = 0;
  bool consumed = false;
  auto wait_interrupt = [&](const base::Context& done) {
    std::unique_lock<std::mutex> lock(mu);
    // Coming back to wait means the interrupt returned last time has been handled, so it is
    // counted and the raiser is woken.
    if (consumed) {
      consumed = false;
      ++handled;
      cv.notify_all();
    }
    while (pending == 0 && !done.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
    // false means the context finished with no interrupt pending.
    if (pending == 0) return false;
    --pending;
    consumed = true;
    return true;
  };
  auto interrupt = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    for (int i = 0; i < n; ++i) {
      // Each interrupt waits to be handled before the next one is raised, so two interrupts arrive
      // as two separate, quick ones in order.
      const int target = handled + 1;
      ++pending;
      cv.notify_all();
      cv.wait(lock, [&] { return handled >= target; });
    }
  };
  std::string out;
  Writer w = [&](std::string_view s) { out += s; };
  auto sign_in = [&](int interrupts) {
    return [&, interrupts](const base::Context& ctx, const std::string& name)
               -> std::pair<reconnectOutcome, std::optional<base::Error>> {
      // Only b blocks; a and c reconnect at once.
      if (name != "b") return {reconnectOutcome::kReconnected, std::nullopt};
      interrupt(interrupts);
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return classifyAuthErr(ctx, name, base::kErrCanceled);
    };
  };
  // One interrupt skips b and the batch goes on to c, so 2 connectors are reconnected.
  EXPECT_TRUE(runReconnectBatch(base::Context::Background(), {"a", "b", "c"}, wait_interrupt, sign_in(1), w));
  EXPECT_THAT(out, HasSubstr("Reconnected: 2\nSkipped: b\n"));
  EXPECT_THAT(out, Not(HasSubstr("not attempted")));

  out.clear();
  // Two quick interrupts stop the batch: a is reconnected, b is skipped and c is not attempted.
  EXPECT_TRUE(runReconnectBatch(base::Context::Background(), {"a", "b", "c"}, wait_interrupt, sign_in(2), w));
  EXPECT_THAT(out, HasSubstr("⚠ Stopped; 1 connector(s) not attempted."));
  EXPECT_THAT(out, HasSubstr("Reconnected: 1\nSkipped: b\nNot attempted: 1\n"));
}

// Every refusal of add, config and the add pipeline, each leaving the
// configuration file as it was.
TEST_F(RemoteAddTest, Refusals) {
  // An existing connector with a header, saved at the default path; every case must leave this
  // file byte for byte as it was.
  config::Config cfg;
  cfg.Upstream["api"].URL = "https://api.example.com/mcp";
  cfg.Upstream["api"].Enabled = true;
  cfg.Upstream["api"].Headers = {{"X-Keep", "1"}};
  ASSERT_TRUE(cfg.Save(dir.Join("xdg/orvik/config.yaml")));
  const std::string before = ReadFile(dir.Join("xdg/orvik/config.yaml"));
  // Each case runs one command, expects exit code 1 and expects a phrase in the output.
  struct Case {
    std::string name;
    std::function<int()> run;
    std::string says;
  } cases[] = {
      {"token with a line break", [&] { return runConfigSetToken("api", "t\r\nX-Evil: 1", false, "", ConfigOut()); },
       "Error: token must not contain line breaks or other control characters"},
      {"token of blanks", [&] { return runConfigSetToken("api", "   ", false, "", ConfigOut()); },
       "Error: token cannot be empty"},
      {"prompted token of blanks",
       [&] {
         // The prompt is answered with blanks only; the trimmed token is empty and is refused.
         answers = {"   "};
         return runConfigSetToken("api", "", true, "", ConfigOut());
       },
       "Error: token cannot be empty"},
      {"header name with a blank", [&] { return runConfigSetHeader("api", "X Bad", "v", ConfigOut()); },
       "Error: invalid header name \"X Bad\""},
      {"header value with a line feed", [&] { return runConfigSetHeader("api", "X-Id", "v\nInjected: 1", ConfigOut()); },
       "Error: header value must not contain line breaks"},
      {"header value with NUL",
       [&] { return runConfigSetHeader("api", "X-Id", std::string("v\0w", 3), ConfigOut()); },
       "Error: header value must not contain line breaks"},
      {"unknown connector", [&] { return runConfigSetToken("nope", "t", false, "", ConfigOut()); },
       "Error: Connector nope not found"},
      {"drift mode in other case", [&] { return runConfigSet("drift-enforcement", "OFF", ConfigOut()); },
       "Error: drift-enforcement must be one of default, enforce_all, auto_install, detect_only, off, got \"OFF\""},
      {"deploy key without prefix", [&] { return runConfigSet("deploy-key", "xx_123", ConfigOut()); },
       "Error: deploy key must start with dk_"},
      {"device email with a display name",
       [&] { return runConfigSet("device-email", "Jane <jane@example.com>", ConfigOut()); },
       "Error: device email must be a valid email address"},
      {"URL connector name starting with a dash",
       [&] {
         // No answers are queued and yes is set, so the run must not depend on a prompt.
         answers = {};
         // A name starting with a dash is refused even when it is given explicitly.
         return runAdd(base::Context::Background(), "https://x.example.com/mcp", "-x", false, true, "", Output());
       },
       "Error: Invalid connector name -x"},
      {"URL connector name of 65 characters",
       [&] {
         return runAdd(base::Context::Background(), "https://x.example.com/mcp", std::string(65, 'a'), false, true, "",
                       Output());
       },
       "Error: Invalid connector name"},
      {"URL without a host", [&] { return runAdd(base::Context::Background(), "https://", "", false, true, "", Output()); },
       "Error: URL must include a host"},
      {"existing name",
       [&] { return runAdd(base::Context::Background(), "https://api.example.com/mcp", "api", false, true, "", Output()); },
       "Warning: Connector api already exists"},
      {"package read as an option",
       [&] { return runAdd(base::Context::Background(), "npm:--help", "", false, true, "", Output()); },
       "Error: invalid package name \"--help\""},
      {"injection variables, declared or not",
       [&] {
         // Calls the validator directly; NODE_OPTIONS is declared as required and is still
         // refused.
         registry::ServerEntry declaring;
         declaring.RequiredEnv = {"NODE_OPTIONS", "API_KEY"};
         auto refused = serveradd::ValidateEnvVars(
             {{"NODE_OPTIONS", "x"}, {"ld_preload", "x"}, {"npm_config_script_shell", "x"}, {"API_KEY", "k"}},
             declaring);
         // The refused names are joined with commas: API_KEY passes, and lower-case ld_preload is
         // caught as well.
         out += base::JoinStrings(refused, ",");
         // Returns 1 only for exactly three refusals, matching the exit code the loop expects.
         return refused.size() == 3 ? 1 : 0;
       },
       "NODE_OPTIONS,ld_preload,npm_config_script_shell"},
  };
  // SCOPED_TRACE tags each failure with the case name, and out is cleared so that each case's
  // phrase is searched only in its own output.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    EXPECT_EQ(c.run(), 1) << out;
    EXPECT_THAT(out, HasSubstr(c.says));
    // The file must be unchanged after every refusal.
    EXPECT_EQ(ReadFile(dir.Join("xdg/orvik/config.yaml")), before);
  }
}

// The real program in a terminal: the name prompt echoes what is typed,
// the token prompt does not.
TEST_F(RemoteAddTest, InteractiveAddInATerminal) {
  if (!tui::components::testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  // With no challenge, the program asks for a plain token after the name.
  as.challenge = false;
  tui::components::testing::Tmux tmux;
  // Runs the real binary in a shell, prints its exit code and then sleeps so the pane stays on
  // screen for reading.
  const std::string script = "export HOME='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.Join("xdg") +
                             "'\nunset ORVIK_PROFILE\n'" + ORVIK_BIN + "' add '" + as.URL("/mcp") + "' -c '" + Cfg() +
                             "'\necho \"exit=$?\"\nsleep 600\n";
  ASSERT_TRUE(tmux.Start(script, 120, 40));
  std::string screen = tmux.WaitForText("Connector name (127-0-0-1):");
  ASSERT_THAT(screen, HasSubstr("Connector name (127-0-0-1):")) << screen;
  tmux.SendKeys({"mine", "Enter"});
  screen = tmux.WaitForText("Enter token (or press Enter to skip):");
  // The typed name appears on screen because the name prompt echoes.
  ASSERT_THAT(screen, HasSubstr("Connector name (127-0-0-1): mine")) << screen;
  tmux.SendKeys({"sekret-42", "Enter"});
  screen = tmux.WaitForText("exit=");
  EXPECT_THAT(screen, HasSubstr("✓ Token configured")) << screen;
  EXPECT_THAT(screen, HasSubstr("✓ Added connector mine (enabled)")) << screen;
  EXPECT_THAT(screen, HasSubstr("exit=0")) << screen;
  // The token never appears on screen because it is read without echo.
  EXPECT_THAT(screen, Not(HasSubstr("sekret-42"))) << screen;
  auto cfg = config::Load(Cfg());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->GetUpstream("mine")->Headers.at("Authorization"), "Bearer sekret-42");
}

}  // namespace
}  // namespace orvik::cli::commands

namespace orvik::cli::commands {
namespace {

// The writes of config in a fresh home, where not even the configuration
// directory exists yet.
TEST_F(RemoteAddTest, ConfigWritesInAFreshHome) {
  // Neither xdg/orvik nor the file exists yet, so the first set has to create them.
  const std::string path = dir.Join("xdg/orvik/config.yaml");
  // Blanks around the value are trimmed before it is checked and saved.
  EXPECT_EQ(runConfigSet("drift-enforcement", " auto_install ", ConfigOut()), 0) << out;
  out.clear();
  EXPECT_EQ(runConfigGet("drift-enforcement", ConfigOut()), 0);
  EXPECT_EQ(out, "auto_install\n");
  // The email is trimmed and lower-cased, as the loaded value shows.
  EXPECT_EQ(runConfigSet("device-email", "  Jane.Doe@Example.COM ", ConfigOut()), 0) << out;
  // The bare prefix is accepted as a deploy key.
  EXPECT_EQ(runConfigSet("deploy-key", "dk_", ConfigOut()), 0) << out;
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DriftDetection.Enforcement, "auto_install");
  EXPECT_EQ(cfg->Hub.DeviceEmail, "jane.doe@example.com");
  EXPECT_EQ(cfg->Hub.DeployKey, "dk_");

  cfg->Upstream["api"].URL = "https://api.example.com/mcp";
  cfg->Upstream["api"].Enabled = true;
  cfg->Upstream["api"].Headers = {{"X-Keep", "1"}};
  // The config is saved again with a connector so that the header and token commands have
  // something to change.
  ASSERT_TRUE(cfg->Save(path));
  // Setting a header adds to the existing ones and keeps X-Keep.
  EXPECT_EQ(runConfigSetHeader("api", "X-Id", "7", ConfigOut()), 0) << out;
  EXPECT_EQ(config::Load(path)->GetUpstream("api")->Headers,
            (std::map<std::string, std::string>{{"X-Id", "7"}, {"X-Keep", "1"}}));
  // With an empty token argument, the token is read through readLine; the blanks around it are
  // trimmed.
  answers = {"  typed  "};
  EXPECT_EQ(runConfigSetToken("api", "", false, "", ConfigOut()), 0) << out;
  // Setting a token replaces every header, X-Keep included, with a single Bearer Authorization
  // header.
  EXPECT_EQ(config::Load(path)->GetUpstream("api")->Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer typed"}}));
}

}  // namespace
}  // namespace orvik::cli::commands
