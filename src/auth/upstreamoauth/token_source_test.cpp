/*
 * Tests PersistentTokenSource against FakeAuthServer with a TokenStore in a temporary directory.
 * Also tested are the two transports on their own and a race between two processes. Each fixture
 * test seeds a token for "gh", builds sources with Source, then checks the returned token, the
 * server's token request count, the file on disk and the events Recorder collected. The last test
 * starts two refresh_child processes and releases them together over pipes, so both try to refresh
 * the same stored token.
 */
#include "src/auth/upstreamoauth/token_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/process.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;
using ::orvik::testing_util::TempDir;
using namespace std::chrono_literals;

// Recorder keeps only token refresh events, as "upstream:source" strings such as "gh:auto"; mu
// guards them because several threads may report at once.
class Recorder : public AuthEventEmitter {
 public:
  base::Status RecordAuthFailure(const base::Context&, const std::string&, const std::string&, const std::string&,
                                 EventDetails) override {
    return base::Ok();
  }
  base::Status RecordAuthSuccess(const base::Context&, const std::string&, const std::string&,
                                 EventDetails) override {
    return base::Ok();
  }
  base::Status RecordTokenRefresh(const base::Context&, const std::string& upstream, EventDetails d) override {
    std::lock_guard<std::mutex> lock(mu);
    sources.push_back(upstream + ":" + d["refresh_source"].AsString());
    return base::Ok();
  }
  std::vector<std::string> Sources() {
    std::lock_guard<std::mutex> lock(mu);
    return sources;
  }
  std::mutex mu;
  std::vector<std::string> sources;
};

class TokenSourceTest : public ::testing::Test {
 protected:
  // The emitter is set on the store before any source is built, since the PersistentTokenSource
  // constructor reads store->emitter() only then.
  void SetUp() override {
    store = std::make_shared<TokenStore>(tmp.path());
    store->SetAuthEventEmitter(recorder);
    cfg.client_id = "fake-client";
    cfg.token_url = as.URL("/token");
    cfg.auth_style = AuthStyle::kInParams;
  }
  // Seed gives the connector a token pair from the server that expires in
  // `left` (within the 5-minute early refresh when short).
  Token Seed(std::chrono::seconds left) {
    // IssueTokens yields a pair the fake server accepts; the expiry is chosen locally, so left
    // alone decides whether a refresh is due.
    auto p = as.IssueTokens();
    Token t{.access_token = p.access, .token_type = "Bearer", .refresh_token = p.refresh,
            .expiry = base::Now() + left};
    EXPECT_TRUE(store->SaveToken("gh", t));
    return t;
  }
  std::shared_ptr<PersistentTokenSource> Source(const Token& start, std::string resource = "",
                                                PersistentTokenSourceOptions opts = {}) {
    // Only the default 2 s retry delay is shortened to 10 ms; any other retry_delay a test passes
    // is kept.
    if (opts.retry_delay == std::chrono::seconds(2)) opts.retry_delay = 10ms;
    return std::make_shared<PersistentTokenSource>(store, "gh", cfg, start, std::move(resource), opts);
  }
  // A missing token fails the expectation and yields an empty Token, so the test keeps running.
  Token OnDisk() {
    auto t = store->GetToken("gh");
    EXPECT_TRUE(t && t->has_value());
    return t && t->has_value() ? **t : Token{};
  }

  FakeAuthServer as;
  TempDir tmp;
  std::shared_ptr<TokenStore> store;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ClientConfig cfg;
  base::Context bg = base::Context::Background();
};

TEST_F(TokenSourceTest, FreshTokenIsReusedWithoutWriting) {
  Token start = Seed(1h);
  ASSERT_TRUE(store->SaveToken("gh", start));
  // The file's bytes are captured here to prove that a fresh token causes no write.
  std::string before = testing_util::ReadText(store->Path("gh"));
  // One hour left is outside the 5-minute window, so no token request is made.
  auto tok = Source(start)->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->access_token, start.access_token);
  EXPECT_EQ(as.TokenRequests(), 0);
  EXPECT_EQ(testing_util::ReadText(store->Path("gh")), before);
}

TEST_F(TokenSourceTest, RefreshesNearExpiryAndWritesBack) {
  // Sixty seconds left is inside the 5-minute window, so the first GetToken refreshes.
  Token start = Seed(60s);
  auto tok = Source(start)->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_NE(tok->access_token, start.access_token);
  EXPECT_TRUE(as.AccessValid(tok->access_token));
  EXPECT_EQ(OnDisk().access_token, tok->access_token);
  EXPECT_TRUE(as.RefreshValid(OnDisk().refresh_token));
  // The written file must be readable by its owner only.
  EXPECT_EQ(testing_util::ModeOf(store->Path("gh")), 0600u);
  EXPECT_THAT(recorder->Sources(), ::testing::ElementsAre("gh:auto"));
}

TEST_F(TokenSourceTest, AdoptsANewerTokenFromAnotherProcess) {
  Token start = Seed(60s);
  auto src = Source(start);
  // Saved after the source is built, this valid token differs from the current one and is adopted
  // before any request.
  Token other{.access_token = "from-elsewhere", .refresh_token = "rt-x", .expiry = base::Now() + 1h};
  ASSERT_TRUE(store->SaveToken("gh", other));
  auto tok = src->GetToken(bg);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->access_token, "from-elsewhere");
  EXPECT_EQ(as.TokenRequests(), 0);
  EXPECT_THAT(recorder->Sources(), ::testing::ElementsAre("gh:disk_adopt_proactive"));
}

TEST_F(TokenSourceTest, DoesNotAdoptATokenAboutToExpire) {
  Token start = Seed(1h);
  auto src = Source(start);
  // A token 5 s from expiry is not adopted; the source keeps its hour-long token and reports
  // nothing.
  ASSERT_TRUE(store->SaveToken("gh", Token{.access_token = "dying", .expiry = base::Now() + 5s}));
  auto tok = src->GetToken(bg);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->access_token, start.access_token);
  EXPECT_TRUE(recorder->Sources().empty());
}

TEST_F(TokenSourceTest, PassingFailureFallsBackToTheCurrentToken) {
  Token start = Seed(60s);
  std::string before = testing_util::ReadText(store->Path("gh"));
  // Both attempts fail (2 requests). The start token still has 60 s, more than the 10 s margin, so
  // it is returned and the file stays as it was.
  as.token_mode = FakeAuthServer::TokenMode::kUnavailable;
  auto tok = Source(start)->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->access_token, start.access_token);
  EXPECT_EQ(as.TokenRequests(), 2);
  EXPECT_EQ(testing_util::ReadText(store->Path("gh")), before);
}

TEST_F(TokenSourceTest, TerminalFailureIsReturnedEvenWhileTheTokenLasts) {
  Token start = Seed(60s);
  // invalid_grant is terminal, so the error is returned although the current token has 60 s left.
  as.token_mode = FakeAuthServer::TokenMode::kInvalidGrant;
  auto tok = Source(start)->GetToken(bg);
  ASSERT_FALSE(tok);
  EXPECT_EQ(OAuthErrorCode(tok.error()), "invalid_grant");
  EXPECT_THAT(tok.error().message(), ::testing::HasSubstr("invalid_grant"));
  EXPECT_EQ(as.TokenRequests(), 2);
}

TEST_F(TokenSourceTest, ExpiredTokenWithoutRefreshFails) {
  // Already expired and without a refresh token, the refresh fails; being past expiry, the token
  // cannot serve as the fallback either.
  Token start{.access_token = "old", .expiry = base::Now() - 1h};
  as.token_mode = FakeAuthServer::TokenMode::kUnavailable;
  auto tok = Source(start)->GetToken(bg);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: token expired and refresh token is not set");
}

TEST_F(TokenSourceTest, AnswerWithoutRefreshTokenKeepsTheOldOne) {
  Token start = Seed(60s);
  // The answer omits refresh_token, so the stored pair must carry the seeded refresh token.
  as.Set("/token", 200, R"({"access_token":"new-at","token_type":"Bearer","expires_in":3600})");
  auto tok = Source(start)->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(OnDisk().access_token, "new-at");
  EXPECT_EQ(OnDisk().refresh_token, start.refresh_token);
}

TEST_F(TokenSourceTest, SameAccessTokenIsWrittenButNotReported) {
  Token start = Seed(60s);
  // The server returns the same access token with 7200 s, so the file gets the later expiry but no
  // "auto" event is recorded.
  as.Set("/token", 200, "{\"access_token\":\"" + start.access_token + "\",\"expires_in\":7200}");
  auto tok = Source(start)->GetToken(bg);
  ASSERT_TRUE(tok);
  EXPECT_GT(OnDisk().expiry, base::Now() + 1h);
  EXPECT_TRUE(recorder->Sources().empty());
}

TEST_F(TokenSourceTest, AdoptsReactivelyWhenTheRefreshLostTheRace) {
  Token start = Seed(60s);
  // Another process saves its refreshed token while ours is refused.
  auto base = std::make_shared<http::TransportFunc>([&](const base::Context& ctx, http::Request& req) {
    base::IgnoreError(store->SaveTokenLocked(
        "gh", Token{.access_token = "winner", .refresh_token = "rt-w", .expiry = base::Now() + 1h}));
    return http::DefaultTransport()->RoundTrip(ctx, req);
  });
  as.token_mode = FakeAuthServer::TokenMode::kInvalidGrant;
  auto tok = Source(start, "", {.base_transport = base})->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->access_token, "winner");
  EXPECT_THAT(recorder->Sources(), ::testing::ElementsAre("gh:disk_adopt_reactive"));
}

TEST_F(TokenSourceTest, HTMLTokenEndpointGivesAClearError) {
  // Expired with a refresh token, the source goes straight to the token endpoint, which answers
  // with HTML.
  Token start{.access_token = "old", .refresh_token = "r", .expiry = base::Now() - 1h};
  as.token_mode = FakeAuthServer::TokenMode::kHTML;
  auto tok = Source(start)->GetToken(bg);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), kErrTokenEndpointHTML)) << tok.error().message();
}

TEST_F(TokenSourceTest, RedirectedTokenEndpointIsNotFollowed) {
  Token start{.access_token = "old", .refresh_token = "r", .expiry = base::Now() - 1h};
  // A 307 must surface as an error, and /elsewhere must never receive the request.
  as.SetRedirect("/token", 307, as.URL("/elsewhere"));
  auto tok = Source(start)->GetToken(bg);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "oauth2: cannot fetch token: 307 Temporary Redirect");
  EXPECT_TRUE(as.Requests("/elsewhere").empty()) << "the refresh token was sent on";
}

TEST_F(TokenSourceTest, ResourceIsSentWithRefreshes) {
  Token start = Seed(60s);
  // With a resource given, the single refresh request must carry it as a form parameter.
  ASSERT_TRUE(Source(start, "https://mcp.example/mcp")->GetToken(bg));
  auto seen = as.Requests("/token");
  ASSERT_EQ(seen.size(), 1u);
  auto form = ParseForm(seen[0].body);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["resource"], std::vector<std::string>{"https://mcp.example/mcp"});
}

TEST_F(TokenSourceTest, ConcurrentRefreshesSpendTheRefreshTokenOnce) {
  Token start = Seed(60s);
  // The 200 ms delay keeps the first refresh in flight while the other two sources wait on the
  // store's file lock.
  as.token_delay_ms = 200;
  std::vector<std::shared_ptr<PersistentTokenSource>> sources = {Source(start), Source(start), Source(start)};
  std::vector<std::string> got(sources.size());
  {
    // The jthreads join when this block ends, so every got entry is set before the checks.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < sources.size(); ++i) {
      threads.emplace_back([&, i] {
        auto tok = sources[i]->GetToken(bg);
        got[i] = tok ? tok->access_token : tok.error().message();
      });
    }
  }
  EXPECT_EQ(as.TokenRequests(), 1);
  // All three sources must end up with the one access token that the single request produced.
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_TRUE(as.AccessValid(got[0]));
  EXPECT_TRUE(as.RefreshValid(OnDisk().refresh_token));
}

TEST(ResourceTransport, ReplacesOnlyTheFormsResource) {
  std::vector<http::Request> sent;
  auto sink = std::make_shared<http::TransportFunc>([&](const base::Context&, http::Request& req) {
    sent.push_back(req);
    auto r = std::make_unique<http::Response>();
    r->status = 200;
    r->body = http::StringBody("");
    return base::Result<std::unique_ptr<http::Response>>(std::move(r));
  });
  ResourceTransport t("https://r.example", sink);
  // Cases: an existing resource is replaced and the form rewritten with sorted keys; a missing one
  // is added; an unparsable body and a GET pass untouched.
  struct Case {
    const char* method;
    const char* body;
    const char* want;
  } cases[] = {
      {"POST", "grant_type=refresh_token&resource=https%3A%2F%2Fold&refresh_token=x",
       "grant_type=refresh_token&refresh_token=x&resource=https%3A%2F%2Fr.example"},
      {"POST", "a=1", "a=1&resource=https%3A%2F%2Fr.example"},
      {"POST", "a=%zz", "a=%zz"},
      {"GET", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Request req{.method = c.method, .url = "https://as/token", .body = c.body};
    ASSERT_TRUE(t.RoundTrip(base::Context::Background(), req));
    EXPECT_EQ(sent.back().body, c.want);
  }
}

TEST(HTMLDetectTransport, RefusesHTMLAnswers) {
  for (const char* type : {"text/html", "text/html; charset=utf-8", "application/json"}) {
    SCOPED_TRACE(type);
    auto sink = std::make_shared<http::TransportFunc>([&](const base::Context&, http::Request&) {
      auto r = std::make_unique<http::Response>();
      r->status = 200;
      r->header.Set("Content-Type", type);
      r->body = http::StringBody("{}");
      return base::Result<std::unique_ptr<http::Response>>(std::move(r));
    });
    HTMLDetectTransport t(sink);
    http::Request req{.method = "POST", .url = "https://as/token"};
    auto resp = t.RoundTrip(base::Context::Background(), req);
    // Only the two HTML content types must fail; application/json passes through.
    EXPECT_EQ(!resp, std::string(type).find("html") != std::string::npos);
    if (!resp) {
      EXPECT_TRUE(base::Is(resp.error(), kErrTokenEndpointHTML));
    }
  }
}

// Two gateway processes whose shared token is due for a refresh at the same
// moment, against a server that rotates refresh tokens and revokes the
// grant when a spent one comes back.
TEST(TokenSourceProcesses, TwoProcessesRefreshingAtOnceKeepOneValidPair) {
  // The 300 ms delay keeps the first child's refresh in flight while the second waits on the lock.
  FakeAuthServer as;
  as.token_delay_ms = 300;
  TempDir tmp;
  auto store = std::make_shared<TokenStore>(tmp.path());
  auto p = as.IssueTokens();
  ASSERT_TRUE(store->SaveToken("gh", {.access_token = p.access, .refresh_token = p.refresh,
                                      .expiry = base::Now() + 60s}));
  std::vector<base::Process> children;
  for (int i = 0; i < 2; ++i) {
    base::ProcessOptions opts;
    opts.argv = {std::string(ORVIK_REFRESH_CHILD), tmp.path(), std::string("gh"), as.URL("/token")};
    opts.stdin_mode = base::Stdio::kPipe;
    opts.stdout_mode = base::Stdio::kPipe;
    auto child = base::Process::Start(opts);
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  // Both children have loaded the same token; let them go together.
  for (auto& c : children) {
    char ready[6] = {};
    // Each child writes "ready\n" after loading the stored token; both are read before either is
    // released.
    ASSERT_EQ(::read(c.stdout_fd(), ready, 6), 6);
    ASSERT_EQ(std::string(ready, 6), "ready\n");
  }
  // "go" is written to both children before any output is read, so their GetToken calls overlap.
  for (auto& c : children) ASSERT_EQ(::write(c.stdin_fd(), "go\n", 3), 3);
  std::vector<std::string> outputs;
  for (auto& c : children) {
    // stdin is closed and stdout read to EOF before Wait, so a child's whole output is collected.
    c.CloseStdin();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c.stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    auto st = c.Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << out;
    outputs.push_back(out);
  }
  auto disk = store->GetToken("gh");
  ASSERT_TRUE(disk && disk->has_value());
  EXPECT_TRUE(as.AccessValid((*disk)->access_token));
  EXPECT_TRUE(as.RefreshValid((*disk)->refresh_token));
  // One token request means the second child adopted what the first wrote; both printed that same
  // access token, which is also the one on disk.
  EXPECT_EQ(as.TokenRequests(), 1);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], (*disk)->access_token + "\n");
}

}  // namespace
}  // namespace orvik::upstreamoauth
