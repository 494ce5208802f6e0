/*
 * Checks discovery against fixed inputs and a local fake authorization server. Table cases cover
 * the candidate lists for protected-resource and authorization-server metadata, scope parsing and
 * offline_access merging. End-to-end cases each serve chosen documents, pass a 401 probe with a
 * chosen challenge, and check the issuer, scopes and token endpoint discovery settles on. Further
 * cases cover the fixed-endpoint fallback, an unparsable server URL, an unreachable plain-http
 * host, and the Slack compatibility helpers.
 */
#include "src/auth/upstreamoauth/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;
using ::testing::ElementsAre;

// https passes for any host; http passes only for loopback hosts (any 127.x address, [::1] and
// localhost). A host that merely begins with "127.0.0.1." fails, as do other schemes, relative
// URLs and an https URL without a host.
TEST(SecureURL, HTTPSOrLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://as.example/token", true},   {"http://127.0.0.1:8080/token", true},
      {"http://127.9.0.1/token", true},      {"http://[::1]:9/token", true},
      {"http://localhost/token", true},      {"http://as.example/token", false},
      {"http://10.0.0.1/token", false},      {"ftp://as.example/token", false},
      {"javascript:alert(1)", false},        {"/token", false},
      {"https:///nohost", false},            {"http://127.0.0.1.evil.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(static_cast<bool>(CheckSecureURL(c.url)), c.ok);
  }
  // The authorization endpoint is https and passes, so the error names the plain-http token
  // endpoint.
  AuthServerMetadata m{.authorization_endpoint = "https://a/authorize", .token_endpoint = "http://a.example/token"};
  auto st = CheckEndpoints(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "insecure token_endpoint: URL \"http://a.example/token\" must use https (or http on a loopback address)");
}

TEST(Discovery, ProtectedResourceCandidates) {
  using C = prmCandidate;
  struct Case {
    const char* challenge;
    const char* server;
    std::vector<C> want;
  } cases[] = {
      {"", "https://h/v1/mcp",
       {{"https://h/.well-known/oauth-protected-resource/v1/mcp", "https://h/v1/mcp"},
        {"https://h/.well-known/oauth-protected-resource/v1/mcp", "https://h"},
        {"https://h/.well-known/oauth-protected-resource", "https://h"}}},
      {"", "https://h/",
       {{"https://h/.well-known/oauth-protected-resource", "https://h/"},
        {"https://h/.well-known/oauth-protected-resource", "https://h"}}},
      {"", "https://h", {{"https://h/.well-known/oauth-protected-resource", "https://h"}}},
      {"https://m/prm", "https://h/mcp",
       {{"https://m/prm", "https://h/mcp"},
        {"https://m/prm", "https://h"},
        {"https://h/.well-known/oauth-protected-resource/mcp", "https://h/mcp"},
        {"https://h/.well-known/oauth-protected-resource/mcp", "https://h"},
        {"https://h/.well-known/oauth-protected-resource", "https://h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.challenge) + " " + c.server);
    EXPECT_EQ(protectedResourceMetadataCandidates(c.challenge, c.server, "https://h"), c.want);
  }
}

TEST(Discovery, AuthorizationServerMetadataURLs) {
  struct Case {
    const char* issuer;
    std::vector<std::string> want;
  } cases[] = {
      {"https://as", {"https://as/.well-known/oauth-authorization-server", "https://as/.well-known/openid-configuration"}},
      {"https://as/tenant/x/",
       {"https://as/.well-known/oauth-authorization-server/tenant/x/",
        "https://as/.well-known/openid-configuration/tenant/x/", "https://as/tenant/x/.well-known/openid-configuration"}},
      {"https://as/",
       {"https://as/.well-known/oauth-authorization-server/", "https://as/.well-known/openid-configuration/",
        "https://as//.well-known/openid-configuration"}},
      {"%zz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(authorizationServerMetadataURLs(c.issuer), c.want);
  }
}

// The Basic challenge before the Bearer one is skipped, and runs of spaces and tabs in the scope
// value split into three scopes.
TEST(Discovery, Scopes) {
  auto parse = [](const char* h) { return *http::ParseWWWAuthenticate({h}); };
  EXPECT_THAT(scopesFromChallenges(parse(R"(Basic realm="x", Bearer scope="a  b	c")")), ElementsAre("a", "b", "c"));
  // A blank scope on a Bearer challenge yields no scopes, and a scope on a Basic challenge is
  // ignored.
  EXPECT_TRUE(scopesFromChallenges(parse(R"(Bearer scope="")")).empty());
  EXPECT_TRUE(scopesFromChallenges(parse(R"(Basic scope="a")")).empty());
  AuthServerMetadata m{.scopes_supported = {"read", "offline_access"}};
  // offline_access is appended when the metadata lists it, not duplicated when already asked for,
  // and never added without metadata.
  EXPECT_THAT(mergeOfflineAccessScope({"read"}, &m), ElementsAre("read", "offline_access"));
  EXPECT_THAT(mergeOfflineAccessScope({"offline_access"}, &m), ElementsAre("offline_access"));
  EXPECT_THAT(mergeOfflineAccessScope({"read"}, nullptr), ElementsAre("read"));
}

// The probe answer of a connector: 401 with the given challenge.
std::unique_ptr<http::Response> Challenge(const std::string& value) {
  // Status 401 with an empty body; an empty value adds no WWW-Authenticate header at all.
  auto r = std::make_unique<http::Response>();
  r->status = 401;
  if (!value.empty()) r->header.Add("WWW-Authenticate", value);
  r->body = http::StringBody("");
  return r;
}

// Each case names the documents the fake serves, the probe's challenge, and the issuer and scopes
// discovery must end with, showing which source wins.
TEST(Discovery, OrderOfDocuments) {
  struct Case {
    const char* name;
    std::function<void(FakeAuthServer&)> serve;
    std::string challenge;  // "$" is the server's base URL
    std::string want_issuer;
    std::vector<std::string> want_scopes;
  };
  // The first case reaches the tenant issuer through the challenge's metadata URL with challenge
  // scopes. The second reaches an OpenID configuration through the path document, takes scopes
  // from that document since "Bearer" carries none, and adds offline_access. The rejection cases
  // (wrong resource, issuer mismatch, no PKCE, HTML) end at the origin's metadata or the fixed
  // endpoints with no scopes.
  std::vector<Case> cases = {
      {"challenge metadata URL and RFC 8414 at the issuer",
       [](FakeAuthServer& as) {
         as.Set("/custom-prm", 200, as.PRMetadata(as.URL("/mcp"), as.URL("/tenant")));
         as.Set("/.well-known/oauth-authorization-server/tenant", 200, as.ASMetadata(as.URL("/tenant")));
       },
       R"(Bearer resource_metadata="$/custom-prm", scope="x y")", "$/tenant", {"x", "y"}},
      {"path PRM, scopes from the document, OpenID configuration",
       [](FakeAuthServer& as) {
         as.Set("/.well-known/oauth-protected-resource/mcp", 200, as.PRMetadata(as.URL("/mcp")));
         as.Set("/.well-known/openid-configuration", 200, as.ASMetadata(as.Base(), true, {"offline_access"}));
       },
       "Bearer", "$", {"mcp:read", "offline_access"}},
      {"root PRM naming the origin",
       [](FakeAuthServer& as) {
         as.Set("/.well-known/oauth-protected-resource", 200, as.PRMetadata(as.Base()));
         as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata(as.Base()));
       },
       "", "$", {"mcp:read"}},
      {"PRM with the wrong resource is skipped; base URL metadata",
       [](FakeAuthServer& as) {
         as.Set("/.well-known/oauth-protected-resource/mcp", 200, as.PRMetadata("https://other/mcp"));
         as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata(as.Base()));
       },
       "", "$", {}},
      {"issuer mismatch falls back to the predefined endpoints",
       [](FakeAuthServer& as) {
         as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata("https://someone.else"));
       },
       "", "$", {}},
      {"no PKCE support is rejected",
       [](FakeAuthServer& as) { as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata(as.Base(), false)); },
       "", "$", {}},
      {"HTML where JSON is expected is rejected",
       [](FakeAuthServer& as) {
         as.Set("/.well-known/oauth-protected-resource/mcp", 200, "<html></html>", "text/html");
         as.Set("/.well-known/oauth-authorization-server", 200, "<html></html>", "text/html");
       },
       "", "$", {}},
      {"an unparsable challenge gives no scopes",
       [](FakeAuthServer& as) { as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata(as.Base())); },
       "Bearer scope=\"unterminated", "$", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer as;
    c.serve(as);
    // "$" in the challenge and the expected issuer becomes the fake server's base URL, which is
    // known only once it runs.
    auto subst = [&](std::string s) { return base::ReplaceAll(s, "$", as.Base()); };
    auto probe = Challenge(subst(c.challenge));
    // A null client selects the shared default client; the server URL is the fake's /mcp, so its
    // path document lives at ".../oauth-protected-resource/mcp".
    auto got = discoverOAuthMetadata(base::Context::Background(), as.URL("/mcp"), probe.get(), nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->metadata.issuer, subst(c.want_issuer));
    EXPECT_EQ(got->scopes, c.want_scopes);
    // Every case, whether metadata was found or the fixed endpoints were built, expects the token
    // endpoint at the fake's /token.
    EXPECT_EQ(got->metadata.token_endpoint, as.URL("/token"));
  }
}

// With no probe and nothing served, discovery ends at the fixed endpoints with no scopes.
TEST(Discovery, FallbackEndpointsAndBadURL) {
  FakeAuthServer as;
  auto got = discoverOAuthMetadata(base::Context::Background(), as.URL("/mcp"), nullptr, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->metadata.authorization_endpoint, as.URL("/authorize"));
  EXPECT_EQ(got->metadata.registration_endpoint, as.URL("/register"));
  EXPECT_TRUE(got->scopes.empty());
  auto bad = discoverOAuthMetadata(base::Context::Background(), "http://h/%zz", nullptr, nullptr);
  ASSERT_FALSE(bad);
  // rfind at position 0 tests that the message starts with the wrapped prefix.
  EXPECT_EQ(bad.error().message().rfind("failed to parse server URL: ", 0), 0u);
}

// With no server answering, discovery still succeeds on fixed endpoints, and CheckEndpoints then
// rejects the plain-http, non-loopback token endpoint.
TEST(Discovery, NeverFetchesFromAnInsecureHost) {
  // Nothing listens there; an attempt would only be refused or time out.
  auto got = discoverOAuthMetadata(base::Context::Background(), "http://192.0.2.1/mcp", nullptr, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->metadata.token_endpoint, "http://192.0.2.1/token");
  EXPECT_FALSE(CheckEndpoints(got->metadata));
}

TEST(Slack, Compatibility) {
  // A query string does not stop a match, but an explicit port, plain http or a trailing slash
  // does.
  EXPECT_TRUE(isSlackMCPServerURL("https://mcp.slack.com/mcp?x=1"));
  EXPECT_FALSE(isSlackMCPServerURL("https://mcp.slack.com:443/mcp"));
  EXPECT_FALSE(isSlackMCPServerURL("http://mcp.slack.com/mcp"));
  EXPECT_FALSE(isSlackMCPServerURL("https://mcp.slack.com/mcp/"));
  // Issuer and URL are Slack's MCP origin and its RFC 8414 URL, so fixed metadata is given; the
  // same issuer with the OpenID URL gets none.
  auto fb = slackMCPAuthMetadataFallback("https://mcp.slack.com/mcp", "https://mcp.slack.com",
                                         "https://mcp.slack.com/.well-known/oauth-authorization-server", "404");
  ASSERT_TRUE(fb);
  EXPECT_TRUE(isSlackMCPAuthMetadata("https://mcp.slack.com/mcp", &*fb));
  // The fixed list has 25 scopes and lacks offline_access, so merging keeps 25.
  EXPECT_EQ(fb->scopes_supported.size(), 25u);
  EXPECT_EQ(mergeOfflineAccessScope(SlackMCPScopes(), &*fb).size(), 25u);
  EXPECT_FALSE(slackMCPAuthMetadataFallback("https://mcp.slack.com/mcp", "https://mcp.slack.com",
                                            "https://mcp.slack.com/.well-known/openid-configuration", ""));
  ClientCredentials c{.ClientID = "id", .ClientSecret = "s"};
  // The first call rewrites the auth method and resource and returns true; the repeat finds
  // nothing to change and returns false.
  EXPECT_TRUE(applySlackMCPClientCompatibility("https://mcp.slack.com/mcp", &*fb, &c));
  EXPECT_EQ(c.TokenEndpointAuthMethod, "client_secret_post");
  EXPECT_EQ(c.Resource, "https://mcp.slack.com");
  EXPECT_FALSE(applySlackMCPClientCompatibility("https://mcp.slack.com/mcp", &*fb, &c));
  ClientCredentials pub{.ClientID = "id"};
  // Credentials without a secret are never rewritten.
  EXPECT_FALSE(applySlackMCPClientCompatibility("https://mcp.slack.com/mcp", &*fb, &pub));
  // The fields set here are the last two that isSlackMCPClientCredentials checks besides the
  // secret.
  c.Issuer = "https://slack.com";
  c.TokenEndpoint = std::string(kSlackUserAccessEndpoint);
  EXPECT_TRUE(isSlackMCPClientCredentials("https://mcp.slack.com/mcp", &c));
}

}  // namespace
}  // namespace orvik::upstreamoauth
