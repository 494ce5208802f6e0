/*
 * Exercises upstream OAuth sign-in end to end against a FakeAuthServer, with a TestBrowser
 * standing in for the user's browser and answering the local callback. The terminal path,
 * AuthorizeUpstream, is checked for the authorization URL's PKCE, state and resource parameters,
 * the saved token and client files, and reuse or replacement of stored clients. Each failing step
 * is also checked for its exact error text. The link path, StartUpstreamAuthorization, replaces
 * the aggregator with LinkAuthHooks that record the pending link and run the completion flow on a
 * thread the test joins. Separate tests cover RetriggerOAuth's state handling and the PKCE and
 * state generators.
 */
#include "src/auth/upstreamoauth/signin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/strings.h"
#include "src/auth/upstreamoauth/probe.h"
#include "src/auth/upstreamoauth/reauth.h"
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/auth/upstreamoauth/testing/test_browser.h"
#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;
using oauthtest::Get;
using oauthtest::QueryParam;
using oauthtest::TestBrowser;
using ::orvik::testing_util::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixture with one enabled upstream named "fake" whose URL is the fake server's /mcp, plus token
// and client stores in a fresh temporary directory, so every test starts with nothing stored.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discovery documents must be served before any sign-in, since the flow reads the server's
    // metadata before registering or authorizing.
    as.ServeDiscovery();
    // The factories return results; dereferencing assumes directory creation in the temp dir
    // succeeds.
    stores.tokens = *NewTokenStore(tmp.Join("tokens"));
    stores.clients = *NewClientStore(tmp.Join("clients"));
    config::UpstreamServer entry;
    entry.URL = as.URL("/mcp");
    entry.Enabled = true;
    cfg.Upstream["fake"] = entry;
  }
  // Runs the terminal sign-in for "fake"; the optional callback receives the authorization URL the
  // flow hands out.
  base::Status SignIn(std::function<void(const std::string&)> link = nullptr) {
    return AuthorizeUpstream(bg, &cfg, "fake", stores, std::move(link));
  }
  std::optional<Token> Stored() {
    auto t = stores.tokens->GetToken("fake");
    // A read or parse error and a missing file both come back as nullopt, so tests only see
    // "stored" or "not stored".
    return t ? *t : std::nullopt;
  }
  std::optional<ClientCredentials> Client() {
    auto c = stores.clients->GetClient("fake");
    return c ? *c : std::nullopt;
  }

  // Declared first, so it is constructed before and destroyed after the stores and config that
  // hold its URLs.
  FakeAuthServer as;
  TempDir tmp;
  OAuthStores stores;
  config::Config cfg;
  // A context with no deadline; tests that need a timeout derive one from it.
  base::Context bg = base::Context::Background();
};

// A browser opened while this object lives receives the flow's URL; the printed link must be the
// same URL.
TEST_F(SignInTest, TerminalSignInRegistersExchangesAndSaves) {
  TestBrowser browser;
  std::string printed;
  auto st = SignIn([&](const std::string& url) { printed = url; });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(browser.opened().size(), 1u);
  EXPECT_EQ(browser.opened()[0], printed);
  std::string url = printed;
  EXPECT_EQ(QueryParam(url, "response_type"), "code");
  EXPECT_EQ(QueryParam(url, "code_challenge_method"), "S256");
  // 43 characters is the length of a SHA-256 digest in unpadded base64url, which S256 requires.
  EXPECT_EQ(QueryParam(url, "code_challenge").size(), 43u);
  // Matches the 26-character length NewState produces, checked in the PKCE test below.
  EXPECT_EQ(QueryParam(url, "state").size(), 26u);
  EXPECT_EQ(QueryParam(url, "resource"), as.URL("/mcp"));
  EXPECT_EQ(QueryParam(url, "scope"), "mcp:read");
  auto tok = Stored();
  ASSERT_TRUE(tok);
  EXPECT_TRUE(as.AccessValid(tok->access_token));
  // The token file must be readable by its owner only.
  EXPECT_EQ(testing_util::ModeOf(stores.tokens->Path("fake")), 0600u);
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ClientID, as.registered_client_id());
  EXPECT_EQ(client->Issuer, as.Base());
  EXPECT_EQ(client->TokenEndpoint, as.URL("/token"));
  ASSERT_EQ(client->RedirectURIs.size(), 1u);
  // The client is stored with the exact redirect URI used in the authorization request, which is
  // what lets a later sign-in reuse it on the same port.
  EXPECT_EQ(client->RedirectURIs[0], QueryParam(url, "redirect_uri"));
  auto exchange = as.Requests("/token");
  ASSERT_EQ(exchange.size(), 1u);
  // The exchange must prove possession of the verifier and repeat the resource indicator.
  EXPECT_THAT(exchange[0].body, HasSubstr("code_verifier="));
  EXPECT_THAT(exchange[0].body, HasSubstr("resource="));
}

TEST_F(SignInTest, StrayCallbacksChangeNothing) {
  TestBrowser browser;
  // Replaces the browser's default action: it authorizes to get the real callback URL, then sends
  // forged callbacks before the real one.
  browser.behave = [](TestBrowser& b, const std::string& url) {
    std::string cb = b.Authorize(url);
    // Strips the query, leaving the bare callback endpoint to send crafted queries to.
    std::string base = cb.substr(0, cb.find('?'));
    // A hostile page tries to abort the flow and to plant its own code.
    EXPECT_EQ(Get(base + "?error=access_denied").status, 400);
    EXPECT_EQ(Get(base + "?error=access_denied&state=AAAAAAAAAAAAAAAAAAAAAAAAAA").status, 400);
    EXPECT_EQ(Get(base + "?code=evil&state=AAAAAAAAAAAAAAAAAAAAAAAAAA").status, 400);
    // Only the callback carrying the real state and code completes the sign-in.
    EXPECT_EQ(Get(cb).status, 200);
    EXPECT_EQ(Get(cb).status, 200);  // a second callback: a page, nothing more
  };
  auto st = SignIn();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(as.AccessValid(Stored()->access_token));
  // The repeated callback must not trigger a second token exchange.
  EXPECT_EQ(as.TokenRequests(), 1);
}

TEST_F(SignInTest, ErrorCallbackFailsTheFlow) {
  TestBrowser browser;
  browser.behave = [](TestBrowser& b, const std::string& url) {
    std::string cb = b.Authorize(url);
    std::string state = QueryParam(cb, "state");
    // Sends an error with the correct state, so the callback is accepted as belonging to this flow
    // and ends it with a failure.
    auto page = Get(cb.substr(0, cb.find('?')) + "?error=access_denied&state=" + state);
    EXPECT_EQ(page.status, 400);
    EXPECT_THAT(page.body, HasSubstr("access_denied"));
  };
  auto st = SignIn();
  ASSERT_FALSE(st);
  // The OAuth error code is carried into the returned message; nothing is stored.
  EXPECT_EQ(st.error().message(), "complete OAuth authorization: authorization failed: access_denied");
  EXPECT_FALSE(Stored());
}

TEST_F(SignInTest, EmptyCodeIsRefusedByTheServer) {
  TestBrowser browser;
  browser.behave = [](TestBrowser& b, const std::string& url) {
    std::string cb = b.Authorize(url);
    // A callback with the right state but no code; the flow still goes on to the exchange, and the
    // server rejects the empty grant.
    Get(cb.substr(0, cb.find('?')) + "?state=" + QueryParam(cb, "state"));
  };
  auto st = SignIn();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("complete OAuth authorization: token exchange failed: oauth2: \"invalid_grant\""));
}

// Each case breaks one step on a fresh server and fresh stores and checks the start of the error
// text, which names the failing step (probe, prepare or complete).
TEST_F(SignInTest, FailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(FakeAuthServer&)> setup;
    std::string want;  // a prefix of the error
  };
  std::vector<Case> cases = {
      {"registration refused",
       [](FakeAuthServer& as) { as.register_mode = FakeAuthServer::RegisterMode::kRefused; },
       "prepare OAuth authorization: client registration failed: registration refused: invalid_redirect_uri: not "
       "allowed"},
      {"registration without client id",
       [](FakeAuthServer& as) { as.register_mode = FakeAuthServer::RegisterMode::kCreatedNoID; },
       "prepare OAuth authorization: client registration failed: registration response is missing client_id"},
      {"no registration endpoint and no client",
       [](FakeAuthServer& as) {
         // Drops the registration_endpoint member, leading comma included, so the metadata no
         // longer offers dynamic registration.
         std::string doc = base::ReplaceAll(as.ASMetadata(as.Base()), ",\"registration_endpoint\":\"" + as.URL("/register") + "\"", "");
         as.Set("/.well-known/oauth-authorization-server", 200, doc);
       },
       "prepare OAuth authorization: no client credentials available and server does not support dynamic client "
       "registration"},
      {"no Bearer challenge", [](FakeAuthServer& as) { as.challenge = false; },
       "no OAuth metadata: no Bearer challenge: server \"fake\" did not return a Bearer authentication challenge"},
      {"unavailable", [](FakeAuthServer& as) { as.Set("/mcp", 503, "busy", "text/plain"); },
       "probe server \"fake\" for OAuth: upstream returned 503 Service Unavailable"},
      {"too many requests", [](FakeAuthServer& as) { as.Set("/mcp", 429, "slow down", "text/plain"); },
       "probe server \"fake\" for OAuth: upstream returned 429 Too Many Requests"},
      {"invalid_grant at the exchange",
       [](FakeAuthServer& as) { as.token_mode = FakeAuthServer::TokenMode::kInvalidGrant; },
       "complete OAuth authorization: token exchange failed: oauth2: \"invalid_grant\" \"grant revoked\""},
      {"HTML at the exchange", [](FakeAuthServer& as) { as.token_mode = FakeAuthServer::TokenMode::kHTML; },
       "complete OAuth authorization: token exchange failed: oauth2: cannot parse json"},
      {"503 at the exchange", [](FakeAuthServer& as) { as.token_mode = FakeAuthServer::TokenMode::kUnavailable; },
       "complete OAuth authorization: token exchange failed: oauth2: cannot fetch token: 503 Service Unavailable"},
  };
  // The loop uses its own server, stores and config; the fixture's are used only by the three
  // checks after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer as;
    as.ServeDiscovery();
    c.setup(as);
    TempDir tmp;
    OAuthStores stores{*NewTokenStore(tmp.Join("t")), *NewClientStore(tmp.Join("c"))};
    config::Config cfg;
    cfg.Upstream["fake"].URL = as.URL("/mcp");
    TestBrowser browser;
    auto st = AuthorizeUpstream(bg, &cfg, "fake", stores, nullptr);
    ASSERT_FALSE(st);
    // Only a prefix is compared, since later parts of some messages may vary.
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want) << st.error().message();
    // No failing step may leave a token behind.
    EXPECT_FALSE(stores.tokens->HasToken("fake"));
  }
  // "absent" has no entry in the config, so it has no HTTP URL.
  auto none = AuthorizeUpstream(bg, &cfg, "absent", stores, nullptr);
  EXPECT_EQ(none.error().message(), "OAuth authorization requires an HTTP upstream URL");
  EXPECT_EQ(AuthorizeUpstream(bg, nullptr, "fake", stores, nullptr).error().message(), "no configuration loaded");
  // Empty stores mean OAuth is off, and that is reported before any network work.
  EXPECT_EQ(AuthorizeUpstream(bg, &cfg, "fake", {}, nullptr).error().message(), "OAuth not enabled (no token store)");
}

TEST_F(SignInTest, NoBearerChallengeIsFoundByIdentity) {
  as.challenge = false;
  auto st = SignIn();
  ASSERT_FALSE(st);
  // Both sentinel errors are reachable through the error chain, so callers can test with base::Is
  // instead of comparing messages.
  EXPECT_TRUE(base::Is(st.error(), ErrNoBearerChallenge));
  EXPECT_TRUE(base::Is(st.error(), ErrNoOAuthMetadata));
}

TEST_F(SignInTest, SlowTokenEndpointEndsWithTheContext) {
  // The token endpoint answers after 3 s, but the context ends after 1 s, so the exchange is cut
  // off and nothing is saved.
  as.token_delay_ms = 3000;
  TestBrowser browser;
  auto [ctx, cancel] = base::WithTimeout(bg, 1s);
  auto st = AuthorizeUpstream(ctx, &cfg, "fake", stores, nullptr);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("token exchange failed"));
  EXPECT_FALSE(Stored());
}

// A second sign-in finds the stored client, keeps its ID, does not register again, and listens on
// the port from its saved redirect URI.
TEST_F(SignInTest, StoredClientIsReusedOnItsPort) {
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  auto first = *Client();
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(Client()->ClientID, first.ClientID);
  EXPECT_EQ(as.Requests("/register").size(), 1u);
  EXPECT_EQ(QueryParam(browser.opened()[1], "redirect_uri"), first.RedirectURIs[0]);
}

TEST_F(SignInTest, StoredClientWhosePortIsTakenIsReplaced) {
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  auto first = *Client();
  auto u = http::ParseURL(first.RedirectURIs[0]);
  // Holds the stored client's redirect port for the rest of the test, so the next sign-in cannot
  // listen there.
  auto squatter = newCallbackServerOnHostPort("127.0.0.1", std::stoi(u->Port()));
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(SignIn());
  // A client tied to a taken port is replaced by a new registration with a new redirect URI.
  EXPECT_NE(Client()->ClientID, first.ClientID);
  EXPECT_NE(Client()->RedirectURIs[0], first.RedirectURIs[0]);
}

TEST_F(SignInTest, StoredClientOfAnotherIssuerIsReplaced) {
  // A stored client from a different issuer must not be used with this server.
  ASSERT_TRUE(stores.clients->SaveClient("fake", {.ClientID = "old", .Issuer = "https://elsewhere.example"}));
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  EXPECT_NE(Client()->ClientID, "old");
  EXPECT_EQ(Client()->Issuer, as.Base());
  // A client stored without issuer is kept and gets the token endpoint.
  ASSERT_TRUE(stores.clients->SaveClient("fake", {.ClientID = "kept"}));
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(Client()->ClientID, "kept");
  // The kept client is given the token endpoint discovered for this server.
  EXPECT_EQ(Client()->TokenEndpoint, as.URL("/token"));
}

TEST_F(SignInTest, ConfiguredClientIsUsedAndNotStored) {
  // A client ID from the config takes precedence: no registration happens and nothing is written
  // to the client store.
  cfg.Upstream["fake"].ClientID = "configured";
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(QueryParam(browser.opened()[0], "client_id"), "configured");
  EXPECT_TRUE(as.Requests("/register").empty());
  EXPECT_FALSE(Client());
}

TEST_F(SignInTest, ConfidentialClientSendsItsSecretOnTheTerminal) {
  // Registration returns a secret, making this a confidential client.
  as.register_mode = FakeAuthServer::RegisterMode::kCreatedWithSecret;
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->ClientSecret, "s3cret-value");
  EXPECT_EQ(client->TokenEndpointAuthMethod, "client_secret_post");
  auto exchange = as.Requests("/token");
  ASSERT_EQ(exchange.size(), 1u);
  // The secret travels in the token request body, matching client_secret_post.
  EXPECT_THAT(exchange[0].body, HasSubstr("client_secret=s3cret-value"));
}

// First checks prepareAuthorization directly with a plain-http remote URL: it must fail before any
// request carrying codes or tokens.
TEST_F(SignInTest, InsecureEndpointsAreRefusedBeforeAnythingIsSent) {
  // A connector on a plain-http remote host: discovery finds nothing and the
  // fallback endpoints would carry codes and tokens in the clear.
  http::Request probe{.method = "GET", .url = "http://192.0.2.1/mcp"};
  auto p = prepareAuthorization(bg, "remote", stores.clients.get(), "", "", probe, nullptr);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("refusing insecure OAuth endpoint: insecure authorization_endpoint"));
  // Discovered metadata that names a plain-http token endpoint is rejected
  // too, so the sign-in falls back to the origin's endpoints.
  as.Set("/.well-known/oauth-authorization-server", 200,
         base::ReplaceAll(as.ASMetadata(as.Base()), as.URL("/token"), "http://as.example/token"));
  TestBrowser browser;
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(Client()->TokenEndpoint, as.URL("/token"));
}

// The link sign-in, with the aggregator replaced by plain hooks.
class LinkSignInTest : public SignInTest {
 protected:
  // Builds hooks that stand in for the aggregator and record what the link flow asks of it.
  LinkAuthHooks Hooks() {
    LinkAuthHooks h;
    // Records the name and link the flow registers as pending.
    h.register_pending = [this](const std::string& name, const std::string& url, const config::UpstreamServer&) {
      pending_name = name;
      pending_url = url;
      return base::Status(base::Ok());
    };
    // Reported during completion; setting registered to false simulates the connector being
    // removed mid-flow.
    h.has_upstream = [this](const std::string&) { return registered.load(); };
    h.start_completion = [this](const std::string&, std::function<base::Status(const base::Context&)> flow,
                                const config::UpstreamServer&, std::function<void()> after) {
      // Runs the completion flow on its own thread with a 30 s limit, records the outcome and
      // whether it ended with ErrUpstreamRemovedDuringAuthorization, then calls the flow's after
      // callback.
      completion = std::jthread([this, flow, after] {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
        auto st = flow(ctx);
        cancel();
        outcome = st ? "ok" : st.error().message();
        removed = !st && base::Is(st.error(), ErrUpstreamRemovedDuringAuthorization);
        after();
      });
    };
    // With no display the link is only returned, never opened in the browser.
    h.display_available = [] { return false; };
    return h;
  }
  std::string pending_name, pending_url, outcome;
  bool removed = false;
  // Atomic because the completion thread reads it while the test thread may have written it.
  std::atomic<bool> registered{true};
  // Tests join this before reading outcome or removed, which the completion thread writes.
  std::jthread completion;
};

TEST_F(LinkSignInTest, ReturnsTheLinkAndCompletesInTheBackground) {
  TestBrowser browser;
  auto url = StartUpstreamAuthorization(bg, "fake", cfg.Upstream["fake"], "", "", stores, Hooks());
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(pending_name, "fake");
  EXPECT_EQ(pending_url, *url);
  EXPECT_TRUE(browser.opened().empty()) << "no display: the link is only returned";
  // Following the link completes the authorization, which the background flow picks up.
  EXPECT_EQ(browser.Follow(*url).status, 200);
  completion.join();
  EXPECT_EQ(outcome, "ok");
  ASSERT_TRUE(Stored());
  EXPECT_TRUE(as.AccessValid(Stored()->access_token));
}

TEST_F(LinkSignInTest, RemovedConnectorDiscardsTheToken) {
  // The completion flow finds no registered upstream once it has a token.
  registered = false;
  TestBrowser browser;
  auto url = StartUpstreamAuthorization(bg, "fake", cfg.Upstream["fake"], "", "", stores, Hooks());
  ASSERT_TRUE(url);
  browser.Follow(*url);
  completion.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(outcome, "upstream removed during authorization; token discarded (\"fake\")");
  // The token obtained is discarded rather than saved.
  EXPECT_FALSE(Stored());
}

TEST_F(LinkSignInTest, ConfidentialClientIsRefusedAndStaysRegistered) {
  as.register_mode = FakeAuthServer::RegisterMode::kCreatedWithSecret;
  // No browser is set up: the link path refuses a client with a secret before any link is handed
  // out.
  auto url = StartUpstreamAuthorization(bg, "fake", cfg.Upstream["fake"], "", "", stores, Hooks());
  ASSERT_FALSE(url);
  EXPECT_TRUE(base::Is(url.error(), ErrConfidentialClientLink));
  // The refusal comes before register_pending is called.
  EXPECT_TRUE(pending_name.empty());
  ASSERT_TRUE(Client());
  EXPECT_EQ(Client()->ClientSecret, "s3cret-value");
  // The terminal sign-in completes for the same client.
  TestBrowser browser;
  // The stored confidential client is reused by the terminal sign-in, which can send its secret.
  ASSERT_TRUE(SignIn());
}

// Unlike the terminal path, the link path still prepares a sign-in when the server sends no Bearer
// challenge.
TEST_F(LinkSignInTest, NoChallengeStillPreparesASignIn) {
  as.challenge = false;
  auto url = StartUpstreamAuthorization(bg, "fake", cfg.Upstream["fake"], "", "", stores, Hooks());
  ASSERT_TRUE(url) << url.error().message();
  TestBrowser browser;
  browser.Follow(*url);
  completion.join();
  EXPECT_EQ(outcome, "ok");
}

// Drives RetriggerOAuth through each state an entry can be in, using a lookup hook over a local
// map and a start hook that counts its calls.
TEST(Reauth, States) {
  struct Record {
    // Only the address of this mutex and the record's identity matter; entries carry both.
    std::mutex mu;
  };
  auto a = std::make_shared<Record>();
  auto b = std::make_shared<Record>();
  std::map<std::string, ReauthEntry> entries;
  int lookups = 0;
  bool swap = false;
  int started = 0;
  ReauthHooks hooks;
  hooks.lookup = [&](const std::string& name) -> std::optional<ReauthEntry> {
    ++lookups;
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    ReauthEntry e = it->second;
    // When swap is on, every second lookup returns record b instead of a, so consecutive lookups
    // within one call disagree.
    if (swap && lookups % 2 == 0) e.record = b;
    return e;
  };
  hooks.start_authorization = [&](const base::Context&, const std::string&, const config::UpstreamServer&) {
    ++started;
    return base::Result<std::string>(std::string("https://as/authorize?x"));
  };
  TestBrowser browser;
  // Opening a URL does nothing, so the test can see which URLs were opened without any callback
  // being sent.
  browser.behave = [](TestBrowser&, const std::string&) {};
  auto bg = base::Context::Background();

  auto [u0, e0] = RetriggerOAuth(bg, "gone", hooks);
  // A name with no entry is reported as not connected.
  EXPECT_EQ(e0.error().message(), "no server named \"gone\" is connected to Orvik");

  entries["h"] = ReauthEntry{a, &a->mu, "healthy", "", {}};
  auto [u1, e1] = RetriggerOAuth(bg, "h", hooks);
  EXPECT_TRUE(base::Is(e1.error(), ErrUpstreamAlreadyConnected));
  EXPECT_EQ(e1.error().message(), "upstream is already connected: \"h\"");
  EXPECT_TRUE(u1.empty());

  // A sign-in already in progress returns its pending URL, opens it again and starts nothing new.
  entries["p"] = ReauthEntry{a, &a->mu, "auth_in_progress", "https://as/authorize?pending", {}};
  auto [u2, e2] = RetriggerOAuth(bg, "p", hooks);
  EXPECT_TRUE(base::Is(e2.error(), ErrReauthInProgress));
  EXPECT_EQ(u2, "https://as/authorize?pending");
  EXPECT_EQ(browser.opened(), std::vector<std::string>{"https://as/authorize?pending"});
  EXPECT_EQ(started, 0);

  // Only needs_auth starts a new authorization, and the URL it returns is passed back.
  entries["n"] = ReauthEntry{a, &a->mu, "needs_auth", "", {}};
  auto [u3, e3] = RetriggerOAuth(bg, "n", hooks);
  EXPECT_TRUE(e3);
  EXPECT_EQ(u3, "https://as/authorize?x");
  EXPECT_EQ(started, 1);

  // With lookups reset, the second lookup in the call sees a different record, which is reported
  // as the server changing state.
  swap = true;
  lookups = 0;
  auto [u4, e4] = RetriggerOAuth(bg, "n", hooks);
  EXPECT_EQ(e4.error().message(), "server \"n\" is changing state; try again");
}

TEST(PKCE, GeneratePKCE) {
  auto p = GeneratePKCE();
  ASSERT_TRUE(p);
  // 43 characters is the shortest verifier PKCE allows.
  EXPECT_EQ(p->Verifier.size(), 43u);
  EXPECT_EQ(p->Challenge, S256Challenge(p->Verifier));
  EXPECT_EQ(p->Method, "S256");
  std::string s = NewState();
  EXPECT_EQ(s.size(), 26u);
  // The state uses only the uppercase letters and the digits 2 to 7.
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

}  // namespace
}  // namespace orvik::upstreamoauth
