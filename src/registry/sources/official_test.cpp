/*
 * Exercises the official registry source against a FakeRegistry. The fixture points the registry
 * endpoints at the fake for its whole lifetime. Each test loads a canned reply with SetOfficial,
 * calls Search or Get on a fresh source from NewOfficialSource, and checks the entries or the
 * error that come back. The cases pin down the request query and headers, how versions of one name
 * collapse into one entry, how package arguments and variables become a command line, which URL is
 * chosen, the error texts and how Get matches.
 */
#include "src/registry/sources/official.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/registry/endpoints.h"
#include "src/testing/fake_registry.h"

namespace orvik::registry::sources {
namespace {

using testing_util::FakeRegistry;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

class OfficialSourceTest : public ::testing::Test {
 protected:
  // Replaces the fake's reply with a body listing servers, then searches; the default query "q"
  // serves tests that only care about the parsed entries.
  base::Result<std::vector<ServerEntry>> SearchWith(const std::vector<std::string>& servers,
                                                     const std::string& query = "q") {
    fake.SetOfficial({.body = FakeRegistry::OfficialBody(servers)});
    return NewOfficialSource()->Search(ctx, query);
  }
  FakeRegistry fake;
  // Declared after fake because its initializer reads fake.Endpoints(), and members are built in
  // declaration order.
  ScopedEndpoints at{fake.Endpoints()};
  base::Context ctx = base::Context::Background();
};

TEST_F(OfficialSourceTest, QueryParameters) {
  // An empty query is expected to add no search parameter at all, while a blank inside the query
  // is sent as "+"; both requests carry limit=20.
  ASSERT_TRUE(SearchWith({}, ""));
  ASSERT_TRUE(SearchWith({}, "file system"));
  EXPECT_THAT(fake.RequestsTo("/v0/servers"),
              ElementsAre("/v0/servers?limit=20", "/v0/servers?limit=20&search=file+system"));
  auto headers = fake.LastHeaders("/v0/servers");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "Orvik/1.0");
}

TEST_F(OfficialSourceTest, KeepsLatestAndMarksOfficial) {
  // Two servers share the name acme/weather and only the 2.0.0 one is expected back, so three
  // servers give two entries.
  auto r = SearchWith({
      FakeRegistry::OfficialServer(R"("name":"acme/weather","version":"1.0.0")", true, false),
      FakeRegistry::OfficialServer(R"("name":"acme/weather","version":"2.0.0","description":"Weather",
          "repository":{"url":"https://github.com/acme/weather","source":"github"}, "$schema":"s")"),
      FakeRegistry::OfficialServer(R"("name":"other/x")", false),
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const ServerEntry& w = (*r)[0];
  EXPECT_EQ(w.Version, "2.0.0");
  // The first letter of the name is upper-cased for display; the rest is kept as it is.
  EXPECT_EQ(w.DisplayName, "Acme/weather");
  EXPECT_EQ(w.Source, "official");
  EXPECT_EQ(w.Repository, "https://github.com/acme/weather");
  EXPECT_TRUE(w.Official);
  EXPECT_TRUE(w.Verified);
  // The server built with false still comes back Verified but not Official.
  EXPECT_FALSE((*r)[1].Official);
  EXPECT_TRUE((*r)[1].Verified);
}

TEST_F(OfficialSourceTest, PackageEnvironmentAndArguments) {
  auto r = SearchWith({FakeRegistry::OfficialServer(R"("name":"acme/db","packages":[{
      "registryType":"npm","identifier":"@acme/db-mcp","version":"1.2.0","runtimeHint":"npx",
      "transport":{"type":"stdio"},
      "environmentVariables":[
        {"name":"API_KEY","description":"Key","isRequired":true,"isSecret":true},
        {"name":"REGION","description":"Region to use"},
        {"name":"TOKEN","isRequired":true}],
      "packageArguments":[
        {"type":"named","name":"--port","value":"8080"},
        {"type":"positional","valueHint":"data_dir","default":"/data"},
        {"type":"named","name":"--timeout","default":30,"format":"number"},
        {"type":"positional","name":"database_url","isRequired":true},
        {"type":"named","name":"--verbose"}]}])")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const ServerEntry& e = (*r)[0];
  EXPECT_EQ(e.Command, "npx");
  // Expected order: "-y" and the identifier without its version for the npx hint, then each
  // argument that has a value or default, in listed order. The numeric default 30 becomes "30" and
  // a valueHint is not used as a value. "database_url" and "--verbose" have neither, so they are
  // left out.
  EXPECT_THAT(e.Args, ElementsAre("-y", "@acme/db-mcp", "--port", "8080", "/data", "--timeout", "30"));
  EXPECT_EQ(e.SourceCoordinate, "npm:@acme/db-mcp");
  // Only variables marked isRequired are required, in listed order, secret or not; the others map
  // their name to their description.
  EXPECT_THAT(e.RequiredEnv, ElementsAre("API_KEY", "TOKEN"));
  ASSERT_TRUE(e.OptionalEnv.has_value());
  EXPECT_THAT(*e.OptionalEnv, ElementsAre(Pair("REGION", "Region to use")));
  // Arguments never become environment variables.
  EXPECT_THAT(e.RequiredArgs, ElementsAre("database_url"));
  EXPECT_TRUE(e.URL.empty());
}

TEST_F(OfficialSourceTest, URLAndCommandSelection) {
  auto r = SearchWith({
      // An earlier package's transport URL, then an npm stdio package: both.
      FakeRegistry::OfficialServer(R"("name":"a/both","packages":[
          {"registryType":"npm","identifier":"@a/sse","transport":{"type":"sse","url":"https://a.example/sse"}},
          {"registryType":"npm","identifier":"@a/stdio","transport":{"type":"stdio"}}])"),
      // Remotes: the sse one is preferred.
      FakeRegistry::OfficialServer(R"("name":"b/remote","remotes":[
          {"type":"streamable-http","url":"https://b.example/mcp"},{"type":"sse","url":"https://b.example/sse"}])"),
      // Without an sse remote, the first one that has a URL.
      FakeRegistry::OfficialServer(R"("name":"c/remote","remotes":[
          {"type":"streamable-http","url":""},{"type":"streamable-http","url":"https://c.example/mcp"}])"),
      // A pypi package gives no command.
      FakeRegistry::OfficialServer(R"("name":"d/none","packages":[
          {"registryType":"pypi","identifier":"d","transport":{"type":"stdio"}}])"),
  });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  // For a/both the URL of the earlier sse package and the command of the later stdio package are
  // both kept.
  EXPECT_EQ((*r)[0].URL, "https://a.example/sse");
  EXPECT_THAT((*r)[0].Args, ElementsAre("-y", "@a/stdio"));
  EXPECT_EQ((*r)[1].URL, "https://b.example/sse");
  EXPECT_TRUE((*r)[1].Command.empty());
  // The first remote has an empty URL, so the second one is taken.
  EXPECT_EQ((*r)[2].URL, "https://c.example/mcp");
  EXPECT_TRUE((*r)[3].URL.empty());
  EXPECT_TRUE((*r)[3].Command.empty());
  // An entry whose package declares no variables has no OptionalEnv map at all, rather than an
  // empty one.
  EXPECT_FALSE((*r)[3].OptionalEnv.has_value());
}

TEST_F(OfficialSourceTest, Failures) {
  struct Case {
    std::string name;
    FakeRegistry::Reply reply;
    std::string want;
  };
  // Replies with an error status surface the status and the body, and malformed JSON surfaces the
  // decoder's message; StartsWith allows the decoder text to go on past the expected prefix.
  for (const Case& c : {
           Case{"503", {.status = 503, .body = "maintenance"}, "registry returned status 503: maintenance"},
           Case{"404", {.status = 404, .body = "no"}, "registry returned status 404: no"},
           Case{"truncated", {.body = R"({"servers":[{"server":{"name":"a)"},
                "failed to decode response: unexpected end of JSON input"},
           Case{"wrong type", {.body = R"({"servers":[{"server":{"name":7}}]})"},
                "failed to decode response: json: cannot unmarshal number"},
       }) {
    SCOPED_TRACE(c.name);
    fake.SetOfficial(c.reply);
    auto r = NewOfficialSource()->Search(ctx, "x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST_F(OfficialSourceTest, GetMatchesNameOrPackageOnTheFirstPage) {
  // Get should match a server's name or one of its package identifiers, so "@acme/fs-mcp" finds
  // acme/pkg even though acme/fs is listed first.
  fake.SetOfficial({.body = FakeRegistry::OfficialBody({
                        FakeRegistry::OfficialServer(R"("name":"acme/fs")"),
                        FakeRegistry::OfficialServer(R"("name":"acme/pkg","packages":[
                            {"registryType":"npm","identifier":"@acme/fs-mcp","transport":{"type":"stdio"}}])"),
                    })});
  auto by_name = NewOfficialSource()->Get(ctx, "acme/fs");
  ASSERT_TRUE(by_name && by_name->has_value());
  EXPECT_EQ((*by_name)->Name, "acme/fs");
  auto by_pkg = NewOfficialSource()->Get(ctx, "@acme/fs-mcp");
  ASSERT_TRUE(by_pkg && by_pkg->has_value());
  EXPECT_EQ((*by_pkg)->Name, "acme/pkg");
  auto none = NewOfficialSource()->Get(ctx, "acme/other");
  // No match is a success holding an empty optional, unlike the 500 reply below, which is a
  // failure.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  fake.SetOfficial({.status = 500, .body = "x"});
  EXPECT_FALSE(NewOfficialSource()->Get(ctx, "acme/fs"));
}

}  // namespace
}  // namespace orvik::registry::sources
