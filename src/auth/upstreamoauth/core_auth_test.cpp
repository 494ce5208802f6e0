// The aggregator connecting a remote connector behind the fake
// authorization server, with this package installed as its OAuth support.
#include "src/auth/upstreamoauth/core_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <type_traits>

#include "lib/base/strings.h"

#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/auth/upstreamoauth/testing/test_browser.h"
#include "src/config/paths.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;
using ::orvik::testing_util::ScopedEnv;
using ::orvik::testing_util::TempDir;
using namespace std::chrono_literals;

// Emitter that ignores auth failures and successes and records each token refresh, under mu, as
// "<upstream>:<refresh_source>"; a refresh started by the aggregator on its own shows up as
// "fake:auto".
class Refreshes : public core::AuthEventEmitter {
 public:
  base::Status RecordAuthFailure(const base::Context&, const std::string&, const std::string&, const std::string&,
                                 const core::AuthDetails&) override {
    return base::Ok();
  }
  base::Status RecordAuthSuccess(const base::Context&, const std::string&, const std::string&,
                                 const core::AuthDetails&) override {
    return base::Ok();
  }
  base::Status RecordTokenRefresh(const base::Context&, const std::string& upstream,
                                  const core::AuthDetails& d) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(upstream + ":" + d.at("refresh_source").AsString());
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Fixture with one enabled upstream "fake" that points at the fake server's /mcp. It installs this
// package's hooks into core before each test and clears all five hook pointers afterwards, so no
// test inherits OAuth support from another.
class CoreAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCoreUpstreamAuth();
    cfg = std::make_shared<config::Config>();
    cfg->Upstream["fake"].URL = as.URL("/mcp");
    cfg->Upstream["fake"].Enabled = true;
    tokens = std::make_shared<TokenStore>(config::TokenDir());
  }
  void TearDown() override {
    core::newUpstreamAuthFn = nullptr;
    core::canRefreshUpstreamTokenFn = nullptr;
    core::startUpstreamAuthorizationFn = nullptr;
    core::authorizeUpstreamFn = nullptr;
    core::retriggerOAuthFn = nullptr;
  }
  // Builds a fresh aggregator from cfg, starts it, snapshots the connector info and stops it
  // again, so each call is an independent connection attempt that sees whatever the token and
  // client stores hold at that moment. Returns an empty UpstreamInfo when nothing is listed, so a
  // failed size expectation is reported without indexing past the end.
  core::UpstreamInfo Connect(std::shared_ptr<core::AuthEventEmitter> emitter = nullptr) {
    auto agg = core::NewAggregator(cfg);
    if (emitter) agg->SetAuthEventEmitter(emitter);
    base::IgnoreError(agg->Start(base::Context::Background()));  // Start never fails
    auto infos = agg->UpstreamInfos();
    base::IgnoreError(agg->Stop());
    EXPECT_EQ(infos.size(), 1u);
    return infos.empty() ? core::UpstreamInfo{} : infos[0];
  }

  // home is declared before env because env's initializer reads home.path(); members are built in
  // declaration order, so both variables point into the temporary directory before SetUp resolves
  // config::TokenDir().
  TempDir home;
  ScopedEnv env{{{"XDG_CONFIG_HOME", home.path()}, {"HOME", home.path()}}};
  FakeAuthServer as;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<TokenStore> tokens;
};

TEST_F(CoreAuthTest, WithoutATokenTheConnectorNeedsSignIn) {
  struct Case {
    bool challenge;
    std::string reason;
    std::string method;
  } cases[] = {
      {true, "sign-in required; reconnect it (orvik_reconnect) from a connected MCP client — no restart needed",
       "oauth"},
      {false, "authentication rejected; check the server's API key or credentials", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // The same fake server is reused across cases with only its challenge toggled: with a bearer
    // challenge the connector is expected to report "oauth" and a reconnect hint, without one
    // "none" and a credentials hint, but it needs auth both times.
    as.challenge = c.challenge;
    auto info = Connect();
    EXPECT_EQ(info.State, core::kStateNeedsAuth);
    EXPECT_EQ(info.StateReason, c.reason);
    EXPECT_EQ(info.AuthMethod, c.method);
  }
}

TEST_F(CoreAuthTest, StoredTokenMakesItHealthy) {
  auto p = as.IssueTokens();
  // Expiry an hour away, with no refresh token, so the connection uses the stored access token as
  // it is.
  ASSERT_TRUE(tokens->SaveToken("fake", {.access_token = p.access, .expiry = base::Now() + 1h}));
  auto info = Connect();
  EXPECT_EQ(info.State, core::kStateHealthy) << info.StateReason;
  EXPECT_EQ(info.AuthMethod, "oauth");
  EXPECT_EQ(info.ToolCount, 1);
}

TEST_F(CoreAuthTest, DueTokenIsRefreshedAndReported) {
  auto p = as.IssueTokens();
  // Expiry only one minute away, together with a refresh token; the test relies on this counting
  // as due, so the aggregator refreshes it while connecting.
  ASSERT_TRUE(tokens->SaveToken("fake", {.access_token = p.access, .refresh_token = p.refresh,
                                         .expiry = base::Now() + 1min}));
  ClientStore clients(config::ClientDir());
  // The client record supplies the token endpoint; without it CanRefreshUpstreamToken would have
  // nothing to refresh against.
  ASSERT_TRUE(clients.SaveClient("fake", {.ClientID = "c", .Issuer = as.Base(), .TokenEndpoint = as.URL("/token")}));
  EXPECT_TRUE(core::CanRefreshUpstreamToken(config::ClientDir(), "fake"));
  auto refreshes = std::make_shared<Refreshes>();
  auto info = Connect(refreshes);
  EXPECT_EQ(info.State, core::kStateHealthy) << info.StateReason;
  auto stored = tokens->GetToken("fake");
  ASSERT_TRUE(stored && stored->has_value());
  // The stored token must have been replaced by a new one that the server accepts, proving that
  // the refreshed token was written back to the store.
  EXPECT_NE((*stored)->access_token, p.access);
  EXPECT_TRUE(as.AccessValid((*stored)->access_token));
  EXPECT_THAT(refreshes->seen, ::testing::Contains("fake:auto"));
}

TEST_F(CoreAuthTest, RefusedTokenIsKept) {
  // "revoked" was never issued by the fake server, so the server refuses it; the test then checks
  // that a refused token is left in the store rather than deleted.
  ASSERT_TRUE(tokens->SaveToken("fake", {.access_token = "revoked", .expiry = base::Now() + 1h}));
  auto info = Connect();
  EXPECT_EQ(info.State, core::kStateNeedsAuth);
  auto stored = tokens->GetToken("fake");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->access_token, "revoked");
}

TEST_F(CoreAuthTest, TerminalSignInThenConnect) {
  as.ServeDiscovery();
  EXPECT_EQ(Connect().State, core::kStateNeedsAuth);
  oauthtest::TestBrowser browser;
  auto agg = core::NewAggregator(cfg);
  // Sign-in on an aggregator that was never started: the token and client record it writes are
  // picked up by the separate aggregator that Connect builds afterwards.
  auto st = AuthorizeUpstreamFor(*agg, base::Context::Background(), cfg.get(), "fake", nullptr);
  ASSERT_TRUE(st) << st.error().message();
  base::IgnoreError(agg->Stop());  // it was never started
  EXPECT_EQ(Connect().State, core::kStateHealthy);
  ClientStore clients(config::ClientDir());
  auto client = clients.GetClient("fake");
  ASSERT_TRUE(client && client->has_value());
  EXPECT_EQ((*client)->Issuer, as.Base());
  // Without the new-auth hook a new aggregator has no token store, and the same call is refused
  // with a fixed message instead of starting a sign-in.
  core::newUpstreamAuthFn = nullptr;
  auto bare = core::NewAggregator(cfg);
  EXPECT_EQ(AuthorizeUpstreamFor(*bare, base::Context::Background(), cfg.get(), "fake", nullptr).error().message(),
            "OAuth not enabled (no token store)");
}

// The aggregator's own sign-in flows: a started aggregator whose connector
// needs sign-in, the link sign-in through the test browser, the background
// completion and re-authentication.
class AggregatorSignInTest : public CoreAuthTest {
 protected:
  // Starts a real aggregator whose connector has no token, so it begins in needs-auth. The display
  // is faked as available so a sign-in opens its link in the test browser, and the previous
  // display hook is saved for TearDown.
  void SetUp() override {
    CoreAuthTest::SetUp();
    as.ServeDiscovery();
    saved_display_ = core::displayAvailableFn;
    core::displayAvailableFn = [] { return true; };
    // The test delivers the callback itself, when it wants.
    browser.behave = [](oauthtest::TestBrowser&, const std::string&) {};
    agg = core::NewAggregator(cfg);
    base::IgnoreError(agg->Start(base::Context::Background()));  // Start never fails
  }
  // The aggregator is stopped before the display hook is restored and the base fixture clears the
  // core hooks, so any background completion ends while the package hooks are still installed.
  void TearDown() override {
    base::IgnoreError(agg->Stop());
    agg.reset();
    core::displayAvailableFn = saved_display_;
    CoreAuthTest::TearDown();
  }
  // Returns "absent" when the aggregator no longer lists the upstream, for example after
  // DisconnectUpstream.
  core::UpstreamState State() {
    auto states = agg->UpstreamStates();
    auto it = states.find("fake");
    return it == states.end() ? "absent" : it->second;
  }
  // AwaitCompletion waits (as long as it takes) until the background
  // completion has moved the connector out of "auth_in_progress".
  core::UpstreamState AwaitCompletion() {
    for (;;) {
      auto s = State();
      if (s != core::kStateAuthInProgress) return s;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Tool names as the aggregator exposes them, prefixed with the upstream name, for example
  // "fake__echo".
  std::vector<std::string> ToolNames() {
    std::vector<std::string> names;
    for (const auto& t : agg->GetAllTools()) names.push_back(t.name);
    return names;
  }

  oauthtest::TestBrowser browser;
  std::shared_ptr<core::Aggregator> agg;

 private:
  std::function<bool()> saved_display_;
};

TEST_F(AggregatorSignInTest, LinkSignInMakesTheConnectorHealthy) {
  ASSERT_EQ(State(), core::kStateNeedsAuth);
  EXPECT_THAT(ToolNames(), ::testing::IsEmpty());

  // With a display available, starting a sign-in both returns the fake server's authorize link and
  // opens it once in the test browser.
  auto url = agg->StartUpstreamAuthorization(base::Context::Background(), "fake", cfg->Upstream["fake"]);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(base::HasPrefix(*url, as.URL("/authorize"))) << *url;
  EXPECT_THAT(browser.opened(), ::testing::ElementsAre(*url));
  auto infos = agg->UpstreamInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].State, core::kStateAuthInProgress);
  EXPECT_EQ(infos[0].StateReason, "waiting for OAuth authorization link");
  EXPECT_EQ(infos[0].AuthMethod, "oauth");

  // A second re-authentication does not start another sign-in: it hands
  // back the pending link and opens it again.
  auto [again, st] = agg->RetriggerOAuth(base::Context::Background(), "fake");
  // RetriggerOAuth returns a link together with a status. Here the status fails with
  // ErrReauthInProgress, yet the link is still the pending one, and the browser shows the same URL
  // opened twice.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrReauthInProgress));
  EXPECT_EQ(st.error().message(), "re-authentication is already in progress: \"fake\"");
  EXPECT_EQ(again, *url);
  EXPECT_THAT(browser.opened(), ::testing::ElementsAre(*url, *url));

  // Following the link delivers the callback to the fake server. The token exchange and reconnect
  // then happen in the background, which is why the state is polled with AwaitCompletion instead
  // of being read directly.
  auto page = browser.Follow(*url);
  EXPECT_EQ(page.status, 200);
  ASSERT_EQ(AwaitCompletion(), core::kStateHealthy);
  EXPECT_THAT(ToolNames(), ::testing::ElementsAre("fake__echo"));
  auto stored = tokens->GetToken("fake");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE(as.AccessValid((*stored)->access_token));
  auto healthy = agg->UpstreamInfos();
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_EQ(healthy[0].StateReason, "");
  // A tool call through the new connection proves that the stored token is actually in use, not
  // only saved.
  auto tool = agg->CallTool(base::Context::Background(), "fake__echo", json::Value());
  EXPECT_TRUE(tool) << tool.error().message();
}

TEST_F(AggregatorSignInTest, ReauthenticationRefusals) {
  ASSERT_EQ(State(), core::kStateNeedsAuth);
  auto url = agg->StartUpstreamAuthorization(base::Context::Background(), "fake", cfg->Upstream["fake"]);
  ASSERT_TRUE(url) << url.error().message();
  browser.Follow(*url);
  ASSERT_EQ(AwaitCompletion(), core::kStateHealthy);

  // Each refusal case has an expected message and optionally a sentinel. For the unknown name
  // "nope" only the message is checked, because no sentinel is given (nullptr).
  struct Case {
    std::string name;
    std::string message;
    const base::Error* sentinel;
  } cases[] = {
      {"fake", "upstream is already connected: \"fake\"", &ErrUpstreamAlreadyConnected},
      {"nope", "no server named \"nope\" is connected to Orvik", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [link, st] = agg->RetriggerOAuth(base::Context::Background(), c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(st.error(), *c.sentinel));
    }
    // Refusals never hand back a link.
    EXPECT_EQ(link, "");
  }
  // A healthy connector is not replaced by a pending sign-in either.
  auto pending = agg->StartUpstreamAuthorization(base::Context::Background(), "fake", cfg->Upstream["fake"]);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(base::Is(pending.error(), core::ErrUpstreamAlreadyConnected));
  EXPECT_EQ(State(), core::kStateHealthy);
}

TEST_F(AggregatorSignInTest, ReauthenticationStartsTheLinkSignIn) {
  ASSERT_EQ(State(), core::kStateNeedsAuth);
  // From needs-auth, re-authentication itself starts the link sign-in and succeeds, returning the
  // authorize URL and moving the connector to auth_in_progress.
  auto [url, st] = agg->RetriggerOAuth(base::Context::Background(), "fake");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(base::HasPrefix(url, as.URL("/authorize"))) << url;
  EXPECT_EQ(State(), core::kStateAuthInProgress);
  EXPECT_EQ(browser.Follow(url).status, 200);
  ASSERT_EQ(AwaitCompletion(), core::kStateHealthy);
  EXPECT_THAT(ToolNames(), ::testing::ElementsAre("fake__echo"));
}

TEST_F(AggregatorSignInTest, WithoutTheOAuthSupportSignInIsRefused) {
  // The new-auth hook is left installed, so the token store still exists; only the three sign-in
  // entry points lose their implementation. All three then refuse with the same message and leave
  // the state unchanged.
  core::startUpstreamAuthorizationFn = nullptr;
  core::authorizeUpstreamFn = nullptr;
  core::retriggerOAuthFn = nullptr;
  auto url = agg->StartUpstreamAuthorization(base::Context::Background(), "fake", cfg->Upstream["fake"]);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "OAuth not enabled (no token store)");
  auto st = agg->AuthorizeUpstream(base::Context::Background(), "fake", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "OAuth not enabled (no token store)");
  auto [link, re] = agg->RetriggerOAuth(base::Context::Background(), "fake");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "OAuth not enabled (no token store)");
  EXPECT_EQ(State(), core::kStateNeedsAuth);
}

TEST_F(AggregatorSignInTest, TerminalSignInOverTheAggregatorsConfiguration) {
  std::vector<std::string> links;
  // This browser follows each link as soon as it is opened, so AuthorizeUpstream can finish
  // synchronously within the call.
  browser.behave = [](oauthtest::TestBrowser& b, const std::string& url) { b.Follow(url); };
  auto st = agg->AuthorizeUpstream(base::Context::Background(), "fake",
                              [&](const std::string& url) { links.push_back(url); });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(browser.opened().back(), links[0]);
  // The connection is not touched; the stored token serves the next one.
  EXPECT_EQ(State(), core::kStateNeedsAuth);
  auto stored = tokens->GetToken("fake");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE(as.AccessValid((*stored)->access_token));
}

TEST_F(AggregatorSignInTest, RemovalDuringAuthorizationDiscardsTheToken) {
  ASSERT_EQ(State(), core::kStateNeedsAuth);
  // The aggregator's own hooks, watched: the completion step's outcome is
  // only logged by the aggregator.
  std::promise<base::Status> outcome;
  // Takes the aggregator's own hooks and wraps only start_completion. The name, entry and after
  // callback are passed through unchanged, while the flow is wrapped so its status reaches the
  // promise before being returned as usual.
  LinkAuthHooks hooks = LinkAuthHooksFor(*agg);
  auto start = hooks.start_completion;
  hooks.start_completion = [&](const std::string& name, std::function<base::Status(const base::Context&)> flow,
                               const config::UpstreamServer& entry, std::function<void()> after) {
    start(
        name,
        [&outcome, flow](const base::Context& ctx) {
          auto st = flow(ctx);
          outcome.set_value(st);
          return st;
        },
        entry, std::move(after));
  };
  // Calls the package-level StartUpstreamAuthorization directly with the aggregator's stores and
  // the watched hooks, because going through the aggregator would not expose the completion's
  // outcome.
  auto url = StartUpstreamAuthorization(base::Context::Background(), "fake", cfg->Upstream["fake"], "", "",
                                        CoreStores(agg->auth().get()), hooks);
  ASSERT_TRUE(url) << url.error().message();
  ASSERT_EQ(State(), core::kStateAuthInProgress);

  // The upstream is removed before the link is followed, so the completion finds it gone when the
  // token arrives.
  ASSERT_TRUE(agg->DisconnectUpstream(base::Context::Background(), "fake"));
  EXPECT_EQ(browser.Follow(*url).status, 200);
  // Blocks until the completion flow has run and returned its status.
  base::Status st = outcome.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), core::ErrUpstreamRemovedDuringAuthorization));
  EXPECT_EQ(st.error().message(), "upstream removed during authorization; token discarded (\"fake\")");
  base::IgnoreError(agg->Stop());  // waits for the completion
  EXPECT_EQ(State(), "absent");
  auto stored = tokens->GetToken("fake");
  // The lookup itself succeeds, but it holds no value: the token obtained after the removal was
  // not saved.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

// Errors built by this package must be recognized by core's classifiers. An OAuthError payload
// with access_denied counts as auth-required, and a flow error made with true carries
// hasChallenge, matches both sentinel names and maps a remote connector to needs-auth.
TEST(CoreErrors, ClassifiersSeeThisPackagesErrors) {
  base::Error grant = base::WithPayload(OAuthError{.code = "access_denied"}, "oauth2: \"access_denied\"");
  EXPECT_TRUE(core::IsAuthRequiredError(grant));
  base::Error flow = NewOAuthFlowError(true);
  EXPECT_TRUE(base::Is(flow, core::ErrOAuthFlowAttempted));
  EXPECT_TRUE(base::Is(flow, ErrOAuthFlowAttempted));
  ASSERT_NE(base::As<core::OAuthFlowError>(flow), nullptr);
  EXPECT_TRUE(base::As<core::OAuthFlowError>(flow)->hasChallenge);
  EXPECT_EQ(flow.message(), NewOAuthFlowError(true).message());
  config::UpstreamServer remote;
  remote.URL = "http://127.0.0.1/mcp";
  EXPECT_EQ(core::ConnectFailureFor("fake", remote, flow).State, core::kStateNeedsAuth);
}

// Each package sentinel must be the same object as core's: the addresses are compared, and
// wrapping with extra context must keep the identity visible to base::Is.
TEST(CoreErrors, SharedSentinelsAreTheSameObjects) {
  struct Case {
    const base::Error& core;
    const base::Error& package;
  } cases[] = {
      {core::ErrOAuthFlowAttempted, ErrOAuthFlowAttempted},
      {core::ErrNoOAuthMetadata, ErrNoOAuthMetadata},
      {core::ErrNoBearerChallenge, ErrNoBearerChallenge},
      {core::ErrUpstreamAlreadyConnected, ErrUpstreamAlreadyConnected},
      {core::ErrUpstreamRemovedDuringAuthorization, ErrUpstreamRemovedDuringAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package.message());
    EXPECT_EQ(&c.core, &c.package);
    EXPECT_TRUE(base::Is(base::Wrap(c.package, "context"), c.core));
  }
  // ErrNoBearerChallenge is expected to match ErrNoOAuthMetadata as well, so checks against the
  // broader sentinel also catch the narrower one.
  EXPECT_TRUE(base::Is(core::ErrNoBearerChallenge, core::ErrNoOAuthMetadata));
  static_assert(std::is_same_v<core::OAuthErrorCode, OAuthError>);
  static_assert(std::is_same_v<core::OAuthFlowError, oauthFlowError>);
}

}  // namespace
}  // namespace orvik::upstreamoauth
