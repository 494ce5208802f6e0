// The aggregator connecting a remote connector behind the fake
// authorization server, with this package installed as its OAuth support.
#include "src/auth/upstreamoauth/core_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  }
  core::UpstreamInfo Connect(std::shared_ptr<core::AuthEventEmitter> emitter = nullptr) {
    auto agg = core::NewAggregator(cfg);
    if (emitter) agg->SetAuthEventEmitter(emitter);
    base::IgnoreError(agg->Start(base::Context::Background()));  // Start never fails
    auto infos = agg->UpstreamInfos();
    base::IgnoreError(agg->Stop());
    EXPECT_EQ(infos.size(), 1u);
    return infos.empty() ? core::UpstreamInfo{} : infos[0];
  }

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
    as.challenge = c.challenge;
    auto info = Connect();
    EXPECT_EQ(info.State, core::kStateNeedsAuth);
    EXPECT_EQ(info.StateReason, c.reason);
    EXPECT_EQ(info.AuthMethod, c.method);
  }
}

TEST_F(CoreAuthTest, StoredTokenMakesItHealthy) {
  auto p = as.IssueTokens();
  ASSERT_TRUE(tokens->SaveToken("fake", {.access_token = p.access, .expiry = base::Now() + 1h}));
  auto info = Connect();
  EXPECT_EQ(info.State, core::kStateHealthy) << info.StateReason;
  EXPECT_EQ(info.AuthMethod, "oauth");
  EXPECT_EQ(info.ToolCount, 1);
}

TEST_F(CoreAuthTest, DueTokenIsRefreshedAndReported) {
  auto p = as.IssueTokens();
  ASSERT_TRUE(tokens->SaveToken("fake", {.access_token = p.access, .refresh_token = p.refresh,
                                         .expiry = base::Now() + 1min}));
  ClientStore clients(config::ClientDir());
  ASSERT_TRUE(clients.SaveClient("fake", {.ClientID = "c", .Issuer = as.Base(), .TokenEndpoint = as.URL("/token")}));
  EXPECT_TRUE(core::CanRefreshUpstreamToken(config::ClientDir(), "fake"));
  auto refreshes = std::make_shared<Refreshes>();
  auto info = Connect(refreshes);
  EXPECT_EQ(info.State, core::kStateHealthy) << info.StateReason;
  auto stored = tokens->GetToken("fake");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_NE((*stored)->access_token, p.access);
  EXPECT_TRUE(as.AccessValid((*stored)->access_token));
  EXPECT_THAT(refreshes->seen, ::testing::Contains("fake:auto"));
}

TEST_F(CoreAuthTest, RefusedTokenIsKept) {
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
  auto st = AuthorizeUpstreamFor(*agg, base::Context::Background(), cfg.get(), "fake", nullptr);
  ASSERT_TRUE(st) << st.error().message();
  base::IgnoreError(agg->Stop());  // it was never started
  EXPECT_EQ(Connect().State, core::kStateHealthy);
  ClientStore clients(config::ClientDir());
  auto client = clients.GetClient("fake");
  ASSERT_TRUE(client && client->has_value());
  EXPECT_EQ((*client)->Issuer, as.Base());
  core::newUpstreamAuthFn = nullptr;
  auto bare = core::NewAggregator(cfg);
  EXPECT_EQ(AuthorizeUpstreamFor(*bare, base::Context::Background(), cfg.get(), "fake", nullptr).error().message(),
            "OAuth not enabled (no token store)");
}

TEST(CoreErrors, ClassifiersSeeThisPackagesErrors) {
  base::Error grant = base::WithPayload(OAuthError{.code = "access_denied"}, "oauth2: \"access_denied\"");
  EXPECT_TRUE(core::IsAuthRequiredError(ToCoreError(grant)));
  base::Error flow = ToCoreError(NewOAuthFlowError(true));
  EXPECT_TRUE(base::Is(flow, core::ErrOAuthFlowAttempted));
  EXPECT_TRUE(base::Is(flow, ErrOAuthFlowAttempted));
  ASSERT_NE(base::As<core::OAuthFlowError>(flow), nullptr);
  EXPECT_TRUE(base::As<core::OAuthFlowError>(flow)->hasChallenge);
  EXPECT_EQ(flow.message(), NewOAuthFlowError(true).message());
}

}  // namespace
}  // namespace orvik::upstreamoauth
