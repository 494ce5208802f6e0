/*
 * Tests the metadata fetchers and client registration against a fake authorization server. Before
 * each call, Set fixes the status, body and content type the fake server gives for one path. Each
 * table row then calls the function under test and checks whether it returns a document, an empty
 * success or an error. The registration test also reads back the requests the fake server
 * recorded, so it can pin the exact JSON body that goes over the wire.
 */
#include "src/auth/upstreamoauth/metadata.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"

#include "src/auth/upstreamoauth/testing/fake_auth_server.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;

// Each row is one rule for the authorization-server document. A wrong content type must fail, and
// so must an issuer that differs from the expected base, missing PKCE support, a plain-http
// endpoint and a javascript: documentation link. A 404 means the server publishes no document,
// which is not an error.
TEST(Metadata, AuthServerDocumentRules) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    bool doc;     // a document comes back
    bool error;   // an error comes back
  };
  FakeAuthServer as;
  // good is the fake server's own valid document, and several rows build their bodies from it. One
  // swaps the token URL for a plain-http one, and another splices an extra member in just before
  // the closing brace.
  std::string good = as.ASMetadata(as.Base());
  std::vector<Case> cases = {
      {"accepted", 200, good, "application/json", true, false},
      {"json with parameters", 200, good, "application/json; charset=utf-8", true, false},
      {"404 is no document and no error", 404, "", "text/plain", false, false},
      {"500 is an error", 500, "", "text/plain", false, true},
      {"HTML", 200, "<html/>", "text/html", false, true},
      {"issuer mismatch", 200, as.ASMetadata("https://x"), "application/json", false, true},
      {"no PKCE", 200, as.ASMetadata(as.Base(), false), "application/json", false, true},
      {"insecure endpoint", 200,
       base::ReplaceAll(good, as.URL("/token"), "http://as.example/token"), "application/json", false, true},
      {"javascript documentation", 200,
       good.substr(0, good.size() - 1) + R"x(,"service_documentation":"javascript:alert(1)"})x", "application/json",
       false, true},
      {"wrong member type", 200, R"({"issuer":5})", "application/json", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    as.Set("/asm", c.status, c.body, c.type);
    http::Client client;
    auto got = GetAuthServerMetadata(base::Context::Background(), as.URL("/asm"), as.Base(), client);
    // The result is either an error or a success that may hold no document; the error text is
    // printed only when there is an error to read.
    EXPECT_EQ(!got, c.error) << (got ? "" : got.error().message());
    if (got) {
      // This check runs only on success, where doc says whether a real document is expected inside
      // the result.
      EXPECT_EQ(got->has_value(), c.doc);
    }
  }
}

TEST(Metadata, ProtectedResourceRules) {
  FakeAuthServer as;
  http::Client client;
  as.Set("/prm", 200, as.PRMetadata(as.URL("/mcp")));
  // This call passes because the document names exactly the resource that is asked for.
  EXPECT_TRUE(GetProtectedResourceMetadata(base::Context::Background(), as.URL("/prm"), as.URL("/mcp"), client));
  // The same document fails when the expected resource is the server base, so the resource must
  // match exactly.
  EXPECT_FALSE(GetProtectedResourceMetadata(base::Context::Background(), as.URL("/prm"), as.Base(), client));
  // The document also fails if the authorization server it lists is plain http on a non-loopback
  // host or is a data: URL.
  as.Set("/prm", 200, as.PRMetadata(as.URL("/mcp"), "http://as.example"));
  EXPECT_FALSE(GetProtectedResourceMetadata(base::Context::Background(), as.URL("/prm"), as.URL("/mcp"), client));
  as.Set("/prm", 200, as.PRMetadata(as.URL("/mcp"), "data:text/plain,x"));
  EXPECT_FALSE(GetProtectedResourceMetadata(base::Context::Background(), as.URL("/prm"), as.URL("/mcp"), client));
}

TEST(Metadata, Registration) {
  FakeAuthServer as;
  http::Client client;
  ClientRegistration reg{.redirect_uris = {"http://127.0.0.1:1/callback"}, .client_name = "Orvik MCP Proxy",
                         .response_types = {"code"}, .grant_types = {"authorization_code", "refresh_token"},
                         .token_endpoint_auth_method = "none"};
  // Each registration mode of the fake server maps either to an exact error text or to success,
  // with or without a client secret.
  struct Case {
    FakeAuthServer::RegisterMode mode;
    const char* want_error;  // "" for success
    bool secret;
  } cases[] = {
      {FakeAuthServer::RegisterMode::kCreated, "", false},
      {FakeAuthServer::RegisterMode::kCreatedWithSecret, "", true},
      {FakeAuthServer::RegisterMode::kCreatedNoID, "registration response is missing client_id", false},
      {FakeAuthServer::RegisterMode::kRefused, "registration refused: invalid_redirect_uri: not allowed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    // register_mode only changes how the fake server answers; the path stays the same, so the same
    // client and registration are reused.
    as.register_mode = c.mode;
    auto got = RegisterClient(base::Context::Background(), as.URL("/register"), reg, client);
    if (*c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->client_id.empty());
    EXPECT_EQ(got->client_secret.empty(), !c.secret);
  }
  // The first recorded request pins the wire form: the members appear in this order, with the
  // registration's values as given.
  auto sent = as.Requests("/register");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body,
            R"({"redirect_uris":["http://127.0.0.1:1/callback"],"client_name":"Orvik MCP Proxy",)"
            R"("response_types":["code"],"grant_types":["authorization_code","refresh_token"],)"
            R"("token_endpoint_auth_method":"none"})");
  // A 500 answer with a non-JSON body puts the status line in the error, not a parsed reason.
  as.Set("/register", 500, "oops", "text/plain");
  auto failed = RegisterClient(base::Context::Background(), as.URL("/register"), reg, client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "registration failed: 500 Internal Server Error");
  // A plain-http registration endpoint on a non-loopback host is refused.
  EXPECT_FALSE(RegisterClient(base::Context::Background(), "http://as.example/register", reg, client));
}

}  // namespace
}  // namespace orvik::upstreamoauth
