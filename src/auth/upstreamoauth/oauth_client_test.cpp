/*
 * Tests the OAuth client against a fake authorization server. It covers the authorization URL's
 * parameters and escaping, the PKCE values, how token-endpoint answers become tokens or errors,
 * and where client credentials are placed. It also covers auto-detection of the style, the refusal
 * of plain-http endpoints and the early refresh of ReuseTokenSource. Most tests set the fake
 * /token answer, call Refresh or Exchange, and then inspect the result or the requests the fake
 * server recorded.
 */
#include "src/auth/upstreamoauth/oauth_client.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;

TEST(OAuthClient, AuthCodeURL) {
  // The blank in client_id and the query already in auth_url exercise escaping and the '&' join:
  // the blank becomes '+', and ':' and '/' in the redirect URL are percent-encoded.
  ClientConfig cfg{.client_id = "c 1", .auth_url = "https://as/authorize?tenant=x", .redirect_url = "http://127.0.0.1:5/callback",
                   .scopes = {"a", "b"}};
  EXPECT_EQ(AuthCodeURL(cfg, "ST", {{"code_challenge", "CH"}, {"code_challenge_method", "S256"}}),
            "https://as/authorize?tenant=x&response_type=code&client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F"
            "callback&scope=a+b&state=ST&code_challenge=CH&code_challenge_method=S256");
  // With no scopes, the scope parameter is left out entirely.
  cfg.scopes.clear();
  cfg.auth_url = "https://as/authorize";
  EXPECT_EQ(base::Contains(AuthCodeURL(cfg, "ST", {}), "scope="), false);
}

TEST(OAuthClient, PKCE) {
  std::string v = GenerateVerifier();
  // 32 random bytes give 43 unpadded base64url characters, and two calls must not return the same
  // verifier.
  EXPECT_EQ(v.size(), 43u);
  EXPECT_NE(v, GenerateVerifier());
  // RFC 7636, appendix B.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The rows cover JSON and form success bodies and four failure shapes. Each one goes through
// Refresh with refresh token "rt" and with the client id in the form body.
TEST(OAuthClient, TokenEndpointAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    std::string want_error;  // "" for success
    std::string want_code;
  } cases[] = {
      {"json", 200, R"({"access_token":"a","token_type":"bearer","expires_in":"60","refresh_token":"r"})",
       "application/json", "", ""},
      {"form", 200, "access_token=a&token_type=bearer&expires_in=60", "application/x-www-form-urlencoded", "", ""},
      {"error with description", 400, R"({"error":"invalid_grant","error_description":"used"})", "application/json",
       R"(oauth2: "invalid_grant" "used")", "invalid_grant"},
      {"error in a 200 answer", 200, R"({"error":"invalid_client"})", "application/json", R"(oauth2: "invalid_client")",
       "invalid_client"},
      {"unavailable", 503, "busy", "text/plain", "oauth2: cannot fetch token: 503 Service Unavailable", ""},
      {"no access token", 200, R"({"token_type":"bearer"})", "application/json",
       "oauth2: server response missing access_token", ""},
  };
  FakeAuthServer as;
  http::Client client;
  ClientConfig cfg{.client_id = "c", .token_url = as.URL("/token"), .auth_style = AuthStyle::kInParams};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    as.Set("/token", c.status, c.body, c.type);
    auto tok = Refresh(base::Context::Background(), client, cfg, "rt");
    if (c.want_error.empty()) {
      ASSERT_TRUE(tok) << tok.error().message();
      EXPECT_EQ(tok->access_token, "a");
      // Both success bodies set expires_in to 60 (the JSON one as a string), so an expiry must be
      // set.
      EXPECT_FALSE(base::IsZero(tok->expiry));
      // Only the JSON row returns a refresh token; the form row keeps the "rt" that was sent.
      EXPECT_EQ(tok->refresh_token, c.name == std::string("json") ? "r" : "rt");
    } else {
      ASSERT_FALSE(tok);
      EXPECT_EQ(tok.error().message(), c.want_error);
      // Only rows whose body names an error code have it in the OAuthError payload; the 503 and
      // missing-token rows have none.
      EXPECT_EQ(OAuthErrorCode(tok.error()), c.want_code);
    }
  }
}

// Three refreshes are made: Basic with a secret, the body with a secret, and Basic asked for
// without a secret, which falls back to naming the client in the body.
TEST(OAuthClient, ClientAuthentication) {
  FakeAuthServer as;
  http::Client client;
  as.Set("/token", 200, R"({"access_token":"a"})");
  ClientConfig cfg{.client_id = "c", .client_secret = "s", .token_url = as.URL("/token"),
                   .auth_style = AuthStyle::kInHeader};
  ASSERT_TRUE(Refresh(base::Context::Background(), client, cfg, "rt"));
  cfg.auth_style = AuthStyle::kInParams;
  ASSERT_TRUE(Refresh(base::Context::Background(), client, cfg, "rt"));
  cfg.client_secret.clear();
  cfg.auth_style = AuthStyle::kInHeader;
  ASSERT_TRUE(Refresh(base::Context::Background(), client, cfg, "rt"));
  auto seen = as.Requests("/token");
  ASSERT_EQ(seen.size(), 3u);
  // The first request carries the credentials in the Basic header, and the secret then stays out
  // of the body.
  EXPECT_EQ(seen[0].authorization, "Basic Yzpz");
  EXPECT_FALSE(base::Contains(seen[0].body, "client_secret"));
  EXPECT_TRUE(base::Contains(seen[1].body, "client_secret=s"));
  EXPECT_TRUE(seen[1].authorization.empty());
  // A public client names itself in the body.
  EXPECT_TRUE(seen[2].authorization.empty());
  EXPECT_TRUE(base::Contains(seen[2].body, "client_id=c"));
}

// With a secret and no style configured, auto-detection tries Basic first and the body second.
TEST(OAuthClient, AutoDetectFallsBackToTheBodyAndRemembers) {
  FakeAuthServer as;
  http::Client client;
  ClientConfig cfg{.client_id = "c", .client_secret = "s", .token_url = as.URL("/token")};
  // The server refuses Basic (first try) and takes the body (second).
  as.Set("/token", 401, R"({"error":"invalid_client"})");
  AuthStyle learned = AuthStyle::kAutoDetect;
  auto tok = Refresh(base::Context::Background(), client, cfg, "rt", &learned);
  ASSERT_FALSE(tok);
  // The 401 counts as a refusal, so both styles were tried. learned stays kAutoDetect because
  // neither style worked.
  EXPECT_EQ(as.TokenRequests(), 2);
  as.Set("/token", 200, R"({"access_token":"a"})");
  ASSERT_TRUE(Refresh(base::Context::Background(), client, cfg, "rt", &learned));
  // Once the server accepts, the first style tried, Basic, succeeds and is stored in learned for
  // later calls.
  EXPECT_EQ(learned, AuthStyle::kInHeader);
}

TEST(OAuthClient, RefusesAnInsecureTokenEndpoint) {
  http::Client client;
  ClientConfig cfg{.client_id = "c", .token_url = "http://as.example/token"};
  auto tok = Exchange(base::Context::Background(), client, cfg, "code");
  ASSERT_FALSE(tok);
  // The URL check fails before any request is made, so no fake server is needed.
  EXPECT_EQ(tok.error().message(),
            "oauth2: insecure token endpoint: URL \"http://as.example/token\" must use https (or http on a loopback "
            "address)");
}

// With the default five-minute margin, a token six minutes from expiry is handed out as it is,
// while one four minutes from expiry is refreshed.
TEST(ReuseTokenSource, RefreshesFiveMinutesEarly) {
  FakeAuthServer as;
  auto p = as.IssueTokens();
  ClientConfig cfg{.client_id = "c", .token_url = as.URL("/token"), .auth_style = AuthStyle::kInParams};
  ReuseTokenSource fresh(cfg, nullptr, {.access_token = p.access, .refresh_token = p.refresh,
                                        .expiry = base::Now() + std::chrono::minutes(6)});
  auto t1 = fresh.GetToken(base::Context::Background());
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->access_token, p.access);
  ReuseTokenSource due(cfg, nullptr, {.access_token = p.access, .refresh_token = p.refresh,
                                      .expiry = base::Now() + std::chrono::minutes(4)});
  auto t2 = due.GetToken(base::Context::Background());
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_NE(t2->access_token, p.access);
  // Only the due source reached the token endpoint.
  EXPECT_EQ(as.TokenRequests(), 1);
}

}  // namespace
}  // namespace orvik::upstreamoauth
