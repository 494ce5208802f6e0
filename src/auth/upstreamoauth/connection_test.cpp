/*
 * Tests the connection helpers against a fake authorization server, with token and client stores
 * kept in a temporary directory. The fixture's Connect opens an MCP session for server "fake" over
 * a streamable transport with persistentOAuthHandler, optionally through a custom HTTP transport.
 * Valid issues an access and refresh pair from the fake server that expires in an hour. The tests
 * cover header parsing, token-source selection, refusals with and without a newer token on disk,
 * refresh configuration, the stored-token check and the SSE wrapper.
 */
#include "src/auth/upstreamoauth/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/mcp/client.h"
#include "lib/mcp/streamable.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;
using ::orvik::testing_util::TempDir;
using namespace std::chrono_literals;

TEST(Connection, ExtractBearerToken) {
  // The cases cover each case of the prefix, a bare "Bearer " that must give "", a non-bearer
  // scheme and a missing header.
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER x", "x"}, {"Bearer ", ""}, {"Basic abc", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    http::Request req;
    // An empty case string leaves the header unset rather than setting it to empty.
    if (*c.header) req.header.Set("Authorization", c.header);
    EXPECT_EQ(extractBearerToken(req), c.want);
  }
}

TEST(Connection, BearerChallengePresent) {
  // Each case lists header lines. The two-value case shows a bearer challenge is found after a
  // Basic one. The unterminated quote expects false because a parse failure counts as no
  // challenge.
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{"Bearer realm=\"x\""}, true},
      {{"BEARER"}, true},
      {{"Basic realm=\"x\"", "Bearer"}, true},
      {{"Basic realm=\"x\""}, false},
      {{"Bearer realm=\"unterminated"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "none" : c.values[0]);
    http::Response r;
    r.body = http::StringBody("");
    for (const auto& v : c.values) r.header.Add("WWW-Authenticate", v);
    EXPECT_EQ(bearerChallengePresent(&r), c.want);
  }
  // A null response is answered false, not dereferenced.
  EXPECT_FALSE(bearerChallengePresent(nullptr));
}

class ConnectionTest : public ::testing::Test {
 protected:
  // Each test gets fresh stores in its own directory. The handlers share these stores, so whatever
  // the test writes is exactly what they read.
  void SetUp() override {
    stores.tokens = *NewTokenStore(tmp.Join("tokens"));
    stores.clients = *NewClientStore(tmp.Join("clients"));
  }
  Token Valid() {
    // The tokens come from the fake server, so requests carrying them are accepted, unlike literal
    // strings such as "stale", which it refuses.
    auto p = as.IssueTokens();
    return Token{.access_token = p.access, .token_type = "Bearer", .refresh_token = p.refresh,
                 .expiry = base::Now() + 1h};
  }
  base::Result<std::shared_ptr<mcp::ClientSession>> Connect(std::shared_ptr<http::Transport> t = nullptr) {
    mcp::StreamableClientTransport transport(
        {.endpoint = as.URL("/mcp"),
         .http_transport = t,
         .oauth = std::make_shared<persistentOAuthHandler>("fake", as.URL("/mcp"), stores),
         .notification_stream = false});
    mcp::Client client({.name = "orvik", .version = "1.0.0"});
    // The connection attempt is bounded at 20 seconds, so a hung handshake fails the test instead
    // of blocking it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto s = client.Connect(ctx, transport);
    cancel();
    return s;
  }

  FakeAuthServer as;
  TempDir tmp;
  OAuthStores stores;
};

TEST_F(ConnectionTest, StoredTokenIsSentOnEveryRequest) {
  ASSERT_TRUE(stores.tokens->SaveToken("fake", Valid()));
  auto s = Connect();
  ASSERT_TRUE(s) << s.error().message();
  auto tools = (*s)->ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  // A token replaced on disk is used from the next request on.
  Token next = Valid();
  ASSERT_TRUE(stores.tokens->SaveToken("fake", next));
  ASSERT_TRUE((*s)->ListTools(base::Context::Background()));
  auto seen = as.Requests("/mcp");
  // The last /mcp request carries the new token. This shows TokenSource re-reads the store instead
  // of keeping the first token.
  EXPECT_EQ(seen.back().authorization, "Bearer " + next.access_token);
  base::IgnoreError((*s)->Close());
}

TEST_F(ConnectionTest, RefusalWithoutNewerTokenFailsAndKeepsTheToken) {
  // Runs once with the fake server sending a bearer challenge and once without, to check that
  // hasChallenge follows the response.
  for (bool challenge : {true, false}) {
    SCOPED_TRACE(challenge);
    as.challenge = challenge;
    // The server refuses this unexpired token, and the disk holds nothing newer than what was
    // sent, so adoption cannot happen.
    Token stale{.access_token = "stale", .expiry = base::Now() + 1h};
    ASSERT_TRUE(stores.tokens->SaveToken("fake", stale));
    auto s = Connect();
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrOAuthFlowAttempted)) << s.error().message();
    const oauthFlowError* flow = AsOAuthFlowError(s.error());
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->hasChallenge, challenge);
    EXPECT_EQ(flow->detail.message(),
              "OAuth flow attempted: inline OAuth flow suppressed; preserved stored token — reconnect it with "
              "orvik_reconnect");
    // The refusal must not overwrite or delete the stored token.
    auto kept = stores.tokens->GetToken("fake");
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->access_token, "stale");
  }
}

TEST_F(ConnectionTest, RefusalAdoptsATokenAnotherProcessStored) {
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "stale", .expiry = base::Now() + 1h}));
  Token fresh = Valid();
  bool written = false;
  // Wraps the real transport. On the first 401 only, it writes a fresh token to disk, as another
  // process would, before the handler sees the refusal.
  auto t = std::make_shared<http::TransportFunc>([&](const base::Context& ctx, http::Request& req) {
    auto resp = http::DefaultTransport()->RoundTrip(ctx, req);
    if (resp && (*resp)->status == 401 && !written) {
      written = true;
      base::IgnoreError(stores.tokens->SaveToken("fake", fresh));
    }
    return resp;
  });
  auto s = Connect(t);
  ASSERT_TRUE(s) << s.error().message();
  // The retried request carries the fresh token, showing that Authorize's Ok leads to a retry that
  // reads the store again.
  EXPECT_EQ(as.Requests("/mcp").back().authorization, "Bearer " + fresh.access_token);
  base::IgnoreError((*s)->Close());
}

TEST_F(ConnectionTest, HandlerTokenSources) {
  persistentOAuthHandler h("fake", as.URL("/mcp"), stores);
  auto bg = base::Context::Background();
  auto none = h.TokenSource(bg);
  ASSERT_TRUE(none);
  // An empty store gives a null source, not an error.
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "old", .expiry = base::Now() - 1h}));
  // An expired token without a refresh token yields no source.
  EXPECT_EQ(*h.TokenSource(bg), nullptr) << "an expired token without refresh token is not sent";
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "a", .refresh_token = "r",
                                                .expiry = base::Now() + 1h}));
  auto fixed = h.TokenSource(bg);
  ASSERT_TRUE(fixed && *fixed);
  // A valid token with a refresh token but no stored client gets a fixed source of that same
  // token.
  EXPECT_EQ((*fixed)->GetToken(bg)->access_token, "a");
  // With a client that has a token endpoint, a due token is refreshed.
  auto p = as.IssueTokens();
  // The expiry is only a minute away; the assertions below show GetToken then fetches a new token
  // from /token.
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = p.access, .refresh_token = p.refresh,
                                                .expiry = base::Now() + 1min}));
  ASSERT_TRUE(stores.clients->SaveClient("fake", {.ClientID = "c", .TokenEndpoint = as.URL("/token")}));
  auto refreshing = h.TokenSource(bg);
  ASSERT_TRUE(refreshing && *refreshing);
  auto tok = (*refreshing)->GetToken(bg);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_NE(tok->access_token, p.access);
  // The refreshed token is written back to the store.
  EXPECT_EQ((*stores.tokens->GetToken("fake"))->access_token, tok->access_token);
  auto form = ParseForm(as.Requests("/token").back().body);
  // The refresh request names the connector URL as its resource, because the client stores none.
  EXPECT_EQ((*form)["resource"], std::vector<std::string>{as.URL("/mcp")});
  persistentOAuthHandler without("fake", as.URL("/mcp"), {});
  // Empty stores give a null source.
  EXPECT_EQ(*without.TokenSource(bg), nullptr);
}

TEST_F(ConnectionTest, RefreshConfigFollowsTheStoredMethod) {
  struct Case {
    const char* method;
    AuthStyle want;
  } cases[] = {{"client_secret_post", AuthStyle::kInParams},
               {"client_secret_basic", AuthStyle::kInHeader},
               {"none", AuthStyle::kAutoDetect},
               {"", AuthStyle::kAutoDetect}};
  // Only the two named methods pick a fixed style; "none" and "" fall to detection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto cfg = refreshOAuthConfig("https://x/mcp", {.ClientID = "c", .ClientSecret = "s",
                                                    .TokenEndpoint = "https://x/token",
                                                    .TokenEndpointAuthMethod = c.method});
    EXPECT_EQ(cfg.auth_style, c.want);
    EXPECT_EQ(cfg.token_url, "https://x/token");
    // Refresh needs no authorization URL, so it stays empty.
    EXPECT_TRUE(cfg.auth_url.empty());
  }
  EXPECT_EQ(ResourceFor("https://x/mcp", {.Resource = "https://r"}), "https://r");
  EXPECT_EQ(ResourceFor("https://x/mcp", {}), "https://x/mcp");
}

TEST_F(ConnectionTest, HasStoredToken) {
  auto bg = base::Context::Background();
  // Walks the decision step by step: no token, expired without refresh, expired with refresh but
  // no client, then with a client that has a token endpoint.
  EXPECT_FALSE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), stores));
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "a", .expiry = base::Now() - 1h}));
  EXPECT_FALSE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), stores));
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "a", .refresh_token = "r",
                                                .expiry = base::Now() - 1h}));
  EXPECT_FALSE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), stores));
  ASSERT_TRUE(stores.clients->SaveClient("fake", {.ClientID = "c", .TokenEndpoint = as.URL("/token")}));
  EXPECT_TRUE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), stores));
  ASSERT_TRUE(stores.tokens->SaveToken("fake", {.access_token = "a"}));
  // This token has no refresh token, so refreshing is impossible; the true result shows a token
  // without expiry counts as valid.
  EXPECT_TRUE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), stores));
  // Empty stores always give false.
  EXPECT_FALSE(hasStoredTokenForUpstream(bg, "fake", as.URL("/mcp"), {}));
}

TEST_F(ConnectionTest, SSEWrapper) {
  auto bg = base::Context::Background();
  http::Client probe_client;
  auto get = [&](std::shared_ptr<http::Transport> t) {
    http::Client c(t);
    return c.Get(bg, as.URL("/mcp"));
  };
  // Without a token: the first 401 consults the flow function, which refuses.
  auto bare = wrapWithOAuth("fake", as.URL("/mcp"), nullptr, stores);
  ASSERT_TRUE(bare);
  auto refused = get(*bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrOAuthFlowAttempted));
  // A token that appears on disk is adopted at the next refusal.
  Token fresh = Valid();
  ASSERT_TRUE(stores.tokens->SaveToken("fake", fresh));
  // The same wrapped transport is reused. handleOAuthFlow finds the token just saved, which
  // differs from the request's empty bearer.
  auto adopted = get(*bare);
  ASSERT_TRUE(adopted) << adopted.error().message();
  // A 405 instead of a refusal shows the retry passed authentication.
  EXPECT_EQ((*adopted)->status, 405);
  EXPECT_EQ(as.Requests("/mcp").back().authorization, "Bearer " + fresh.access_token);
  // With a valid stored token from the start, every request carries it.
  auto wrapped = wrapWithOAuth("fake", as.URL("/mcp"), nullptr, stores);
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(get(*wrapped));
  EXPECT_EQ(as.Requests("/mcp").back().authorization, "Bearer " + fresh.access_token);
  // Without a token store the transport is left as it is.
  auto base_t = http::DefaultTransport();
  // The identical shared pointer comes back, not a wrapper around it.
  EXPECT_EQ(*wrapWithOAuth("fake", as.URL("/mcp"), base_t, {}), base_t);
}

}  // namespace
}  // namespace orvik::upstreamoauth
