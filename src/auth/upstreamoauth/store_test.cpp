/*
 * Checks the token and client file formats, how the stores name, protect, list and delete files,
 * the default directories under HOME, and which refresh errors count as terminal. Each store test
 * works in its own TempDir.
 */
#include "src/auth/upstreamoauth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using testing_util::TempDir;

// Each case must encode to exactly the expected text and decode back to the same access token,
// refresh token and expiry. For example, FromUnix(1700000000, 120000000) is written with the
// fraction ".12", so trailing zero digits are dropped.
TEST(TokenFile, Format) {
  struct Case {
    const char* name;
    Token tok;
    const char* want;
  } cases[] = {
      {"only access and zero expiry", Token{.access_token = "a"},
       "{\n  \"access_token\": \"a\",\n  \"expiry\": \"0001-01-01T00:00:00Z\"\n}"},
      {"everything",
       Token{.access_token = "a", .token_type = "Bearer", .refresh_token = "r",
             .expiry = base::FromUnix(1700000000, 120000000)},
       "{\n  \"access_token\": \"a\",\n  \"token_type\": \"Bearer\",\n  \"refresh_token\": \"r\",\n  \"expiry\": "
       "\"2023-11-14T22:13:20.12Z\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeToken(c.tok), c.want);
    auto back = DecodeToken(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->access_token, c.tok.access_token);
    EXPECT_EQ(back->refresh_token, c.tok.refresh_token);
    EXPECT_EQ(back->expiry, c.tok.expiry);
  }
  // Unknown keys such as "extra" are ignored, and an explicit zero expiry still gives a token that
  // Valid() accepts, since zero means it does not expire.
  auto zero = DecodeToken(R"({"access_token":"a","expiry":"0001-01-01T00:00:00Z","extra":1})");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(base::IsZero(zero->expiry));
  EXPECT_TRUE(zero->Valid());
  // An empty object decodes to a token with zero expiry, while a top-level array or a non-string
  // access_token fails to decode.
  auto missing = DecodeToken(R"({})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(base::IsZero(missing->expiry));
  EXPECT_FALSE(DecodeToken("[]"));
  EXPECT_FALSE(DecodeToken(R"({"access_token":5})"));
}

// An empty issuer is still written, while the other empty fields are left out.
TEST(ClientFile, IssuerAlwaysWritten) {
  EXPECT_EQ(EncodeClient({.ClientID = "c"}), "{\n  \"client_id\": \"c\",\n  \"issuer\": \"\"\n}");
  ClientCredentials full{.ClientID = "c", .ClientSecret = "s", .Issuer = "https://as", .RedirectURIs = {"u1", "u2"},
                         .TokenEndpoint = "https://as/token", .TokenEndpointAuthMethod = "client_secret_post",
                         .Resource = "https://r"};
  auto back = DecodeClient(EncodeClient(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->RedirectURIs, full.RedirectURIs);
  EXPECT_EQ(back->Resource, "https://r");
  EXPECT_EQ(back->TokenEndpointAuthMethod, "client_secret_post");
}

// The name "my server/2" is stored as "my_server_2.json", and ListServers reports that segment
// rather than the name given.
TEST(TokenStore, FilesArePrivateAndNamedBySafeSegment) {
  TempDir tmp;
  std::string dir = tmp.Join("profiles/p/tokens");
  auto store = NewTokenStore(dir);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(testing_util::ModeOf(dir), 0700u);
  auto none = (*store)->GetToken("my server/2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Deleting a token that was never saved succeeds.
  EXPECT_TRUE((*store)->DeleteToken("my server/2"));

  ASSERT_TRUE((*store)->SaveToken("my server/2", Token{.access_token = "a"}));
  EXPECT_TRUE(testing_util::Exists(dir + "/my_server_2.json"));
  EXPECT_EQ(testing_util::ModeOf(dir + "/my_server_2.json"), 0600u);
  EXPECT_TRUE((*store)->HasToken("my server/2"));
  auto names = (*store)->ListServers();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"my_server_2"});
  ASSERT_TRUE((*store)->DeleteToken("my server/2"));
  EXPECT_FALSE((*store)->HasToken("my server/2"));
}

// Only lower-case ".json" regular files are listed. An upper-case extension, an extra suffix, a
// lock file and a directory named "dir.json" are all skipped, and the result is sorted even though
// b was written before a.
TEST(TokenStore, ListServersSkipsOtherFiles) {
  TempDir tmp;
  auto store = NewTokenStore(tmp.path());
  ASSERT_TRUE(store);
  for (const char* f : {"b.json", "a.json", "c.JSON", "d.json.bak", ".e.lock"}) {
    testing_util::WriteText(tmp.Join(f), "{}");
  }
  testing_util::MakeDirs(tmp.Join("dir.json"));
  auto names = (*store)->ListServers();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
}

// A directory that already exists with mode 0755 is narrowed to 0700. An unparsable file fails
// with a message that starts with "failed to parse token: ", which the rfind at position 0 checks.
TEST(TokenStore, NarrowsAnOpenDirectoryAndRejectsBadFiles) {
  TempDir tmp;
  std::string dir = tmp.Join("tokens");
  testing_util::MakeDirs(dir);
  ::chmod(dir.c_str(), 0755);
  auto store = NewTokenStore(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing_util::ModeOf(dir), 0700u);
  testing_util::WriteText(dir + "/x.json", "not json");
  auto bad = (*store)->GetToken("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to parse token: ", 0), 0u) << bad.error().message();
}

// A second DeleteClient of the same name still succeeds, because the file is already gone.
TEST(ClientStore, SaveGetDelete) {
  TempDir tmp;
  auto store = NewClientStore(tmp.Join("clients"));
  ASSERT_TRUE(store);
  auto none = (*store)->GetClient("x");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE((*store)->SaveClient("x", {.ClientID = "id", .ClientSecret = "sec"}));
  EXPECT_EQ(testing_util::ModeOf(tmp.Join("clients/x.json")), 0600u);
  auto got = (*store)->GetClient("x");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ClientSecret, "sec");
  ASSERT_TRUE((*store)->DeleteClient("x"));
  EXPECT_TRUE((*store)->DeleteClient("x"));
  EXPECT_FALSE((*store)->HasClient("x"));
}

// ScopedEnv points HOME at the temp directory for the inner block only. An empty dir then resolves
// to ".config/orvik/tokens" or ".config/orvik/clients" under it.
TEST(TokenStore, DefaultDirectoryNeedsAHome) {
  TempDir tmp;
  {
    testing_util::ScopedEnv env({{"HOME", tmp.path()}});
    auto store = NewTokenStore("");
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->dir(), tmp.path() + "/.config/orvik/tokens");
    auto clients = NewClientStore("");
    ASSERT_TRUE(clients);
    EXPECT_EQ((*clients)->dir(), tmp.path() + "/.config/orvik/clients");
  }
}

// A payload code counts even when the text holds no known phrase, and phrase matching ignores
// case. A 503 failure and the code "slow_down" are not terminal.
TEST(TerminalErrors, CodesAndPhrases) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::WithPayload(OAuthError{.code = "invalid_client"}, "oauth2: something"), true},
      {base::New("oauth2: \"invalid_grant\""), true},
      {base::New("The Token Has Been Revoked"), true},
      {base::New("oauth2: cannot fetch token: 503 Service Unavailable"), false},
      {base::WithPayload(OAuthError{.code = "slow_down"}, "oauth2: \"slow_down\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(IsTerminalOAuthError(c.err), c.want);
  }
}

}  // namespace
}  // namespace orvik::upstreamoauth
