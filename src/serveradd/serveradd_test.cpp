/*
 * Tests the serveradd pipeline against a FakeRegistry whose endpoints a ScopedEndpoints installs,
 * so lookups never reach a real registry and the fake's request log shows whether one was made at
 * all. ResolveTest covers URL input, registry outcomes and scheme suggestions. Refusals checks the
 * environment deny list, package-name refusal before any request, and the "--" separation,
 * including a real npx launch when the local test peers are present. ApplyTest runs Apply in a
 * temporary HOME with a scripted admission answer and a FakeRecorder. ErrorKinds checks that each
 * wrapping error keeps its cause.
 */
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/process.h"
#include "src/config/config.h"
#include "src/registry/endpoints.h"
#include "src/serveradd/serveradd.h"
#include "src/servers/manager.h"
#include "src/testing/fake_registry.h"
#include "src/testing/temp_dir.h"

namespace orvik::serveradd {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAreArray;
using testing_util::FakeRegistry;

base::Context Bg() { return base::Context::Background(); }

// A missing file and an empty file both give "", which is what the NoSave check relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ResolveTest : public ::testing::Test {
 protected:
  // Declared before at, so the fake exists when its endpoints are installed; members are built in
  // declaration order.
  FakeRegistry fake;
  registry::ScopedEndpoints at{fake.Endpoints()};
};

TEST_F(ResolveTest, URLInput) {
  struct Case {
    std::string server, custom, name, url, error;
  };
  for (const auto& c : {Case{"  https://linear.app/mcp  ", "", "linear", "https://linear.app/mcp", ""},
                        Case{"https://api.mcp.Notion.com/sse", "", "Notion", "https://api.mcp.Notion.com/sse", ""},
                        Case{"http://127.0.0.1:8080/mcp", "", "127", "http://127.0.0.1:8080/mcp", ""},
                        Case{"http://", "", "", "", "invalid URL"},
                        Case{"https://api.mcp", "", "", "", "server name required"},
                        Case{"https://api.mcp", "mine", "mine", "https://api.mcp", ""}}) {
    SCOPED_TRACE(c.server);
    auto r = Resolve(Bg(), {.Server = c.server, .CustomName = c.custom});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->FromURLInput);
    EXPECT_EQ(r->Entry.Name, c.name);
    EXPECT_EQ(r->Entry.URL, c.url);
  }
  // No URL input ever reached the registry.
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(base::As<InvalidURLError>(Resolve(Bg(), {.Server = "https://"}).error()));
}

TEST_F(ResolveTest, RegistryOutcomes) {
  // The search answers with one candidate for every query until the body is replaced further down.
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody(
                         {FakeRegistry::NPMObject("@acme/weather-mcp", "MCP server for weather", 0.5)})});
  // A short name never resolves by itself, even with one candidate.
  auto sel = Resolve(Bg(), {.Server = "weather"});
  ASSERT_FALSE(sel);
  const auto* s = base::As<SelectionRequiredError>(sel.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Query, "weather");
  ASSERT_EQ(s->Candidates.size(), 1u);
  EXPECT_EQ(sel.error().message(), R"(no exact match for "weather"; 1 candidate(s) require explicit selection)");

  // A qualified identifier resolves to its exact entry among the results.
  auto exact = Resolve(Bg(), {.Server = " @acme/weather-mcp "});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_FALSE(exact->FromURLInput);
  EXPECT_EQ(exact->Entry.Name, "@acme/weather-mcp");

  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({})});
  auto nf = Resolve(Bg(), {.Server = "  nothing "});
  ASSERT_FALSE(nf);
  ASSERT_NE(base::As<NotFoundError>(nf.error()), nullptr);
  EXPECT_EQ(nf.error().message(), R"(server "nothing" not found)");

  // The search is now empty, so the input falls through to the scheme suggestion; "localhost" gets
  // http.
  auto scheme = Resolve(Bg(), {.Server = "localhost:3000/mcp"});
  ASSERT_FALSE(scheme);
  const auto* sr = base::As<SchemeRequiredError>(scheme.error());
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->Suggested, "http://localhost:3000/mcp");
  EXPECT_EQ(scheme.error().message(),
            R"("localhost:3000/mcp" looks like a URL missing its scheme; retry with "http://localhost:3000/mcp")");
}

TEST(MissingScheme, Suggestions) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  for (const auto& c : {Case{"localhost:8080/mcp", "http://localhost:8080/mcp"},
                        Case{"LocalHost/x", "http://LocalHost/x"},
                        Case{"127.0.0.1:3000", "http://127.0.0.1:3000"},
                        Case{"10.0.0.5:9000/mcp", "https://10.0.0.5:9000/mcp"},
                        Case{"mcp.example.com/a%20b?x=1#frag", "https://mcp.example.com/a b?x=1"},
                        Case{"example.co.uk", "https://example.co.uk"},
                        Case{"filesystem", std::nullopt},
                        Case{"@scope/pkg", std::nullopt},
                        Case{"npm:foo", std::nullopt},
                        Case{"user@example.com", std::nullopt},
                        Case{"me.github.io", std::nullopt},
                        Case{"co.uk", std::nullopt},
                        Case{"host.unknowntld", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(missingSchemeSuggestion(c.input), c.want);
  }
}

// The package name is not checked here, so tests can build entries with hostile names; Args is
// {"-y", pkg} and the source is "npm:" + pkg.
registry::ServerEntry NpxEntry(std::string pkg, std::vector<std::string> required = {}) {
  registry::ServerEntry e;
  e.Name = pkg;
  e.Description = "Acme tools";
  e.Command = "npx";
  e.Args = {"-y", pkg};
  e.SourceCoordinate = "npm:" + pkg;
  e.RequiredEnv = std::move(required);
  return e;
}

// Every refusal of untrusted input on the way into a stored connector.
TEST(Refusals, EnvironmentAndPackages) {
  const auto plain = NpxEntry("@acme/tools");
  const auto declaring = NpxEntry("@acme/tools", {"API_KEY", "LD_PRELOAD"});
  struct EnvCase {
    const char* name;
    const registry::ServerEntry* entry;
    bool refused;
  };
  // Names are compared in upper case, so "path", "ld_audit" and "Node_Options" are refused.
  // Declaring LD_PRELOAD does not permit it. For a declaring entry, "api_key" is refused as
  // undeclared, because the declared name has another case. The test expects "ENVIRONMENT" to pass
  // although "ENV" is denied.
  for (const auto& c : {EnvCase{"path", &plain, true}, EnvCase{"LD_PRELOAD", &declaring, true},
                        EnvCase{"ld_audit", &plain, true}, EnvCase{"Node_Options", &plain, true},
                        EnvCase{"NODE_PATH", &plain, true}, EnvCase{"PYTHONHOME", &plain, true},
                        EnvCase{"PERL5LIB", &plain, true}, EnvCase{"RUBYLIB", &plain, true},
                        EnvCase{"CLASSPATH", &plain, true}, EnvCase{"GIT_SSH_COMMAND", &plain, true},
                        EnvCase{"ENV", &plain, true}, EnvCase{"BASH_ENV", &declaring, true},
                        EnvCase{"npm_config_script_shell", &plain, true}, EnvCase{"NPM_CONFIG_REGISTRY", &declaring, true},
                        EnvCase{"api_key", &declaring, true}, EnvCase{"API_KEY", &declaring, false},
                        EnvCase{"GITHUB_TOKEN", &plain, false}, EnvCase{"ENVIRONMENT", &plain, false}}) {
    SCOPED_TRACE(c.name);
    auto refused = ValidateEnvVars({{c.name, "x"}}, *c.entry);
    EXPECT_EQ(refused.empty(), !c.refused);
    if (c.refused) {
      // The refused list holds the name as given, not its upper-case form.
      EXPECT_THAT(refused, ElementsAre(c.name));
    }
  }

  struct PkgCase {
    std::string input;
    bool refused;
  };
  // Each package fails ValidPackageName. A fresh fake per case, with an empty request log, shows
  // that the refusal happens before any lookup.
  for (const auto& c : {PkgCase{"npm:-y", true}, PkgCase{"npm:--registry=http://evil", true},
                        PkgCase{"npm:a b", true}, PkgCase{"npm:x;rm", true}, PkgCase{"pypi:-e", true},
                        PkgCase{"npm:@scope/-x", true}}) {
    SCOPED_TRACE(c.input);
    FakeRegistry fake;
    registry::ScopedEndpoints at(fake.Endpoints());
    auto r = Resolve(Bg(), {.Server = c.input});
    ASSERT_FALSE(r);
    EXPECT_NE(base::As<InvalidPackageError>(r.error()), nullptr) << r.error().message();
    EXPECT_TRUE(fake.Requests().empty());
  }
  // BuildUpstreamServer checks the stored package too, so an entry that came from the registry
  // with a bad name is refused, and so is an empty one.
  for (const char* pkg : {"-c", "--call=sh", "x`id`", ""}) {
    SCOPED_TRACE(pkg);
    auto built = BuildUpstreamServer(NpxEntry(pkg), {});
    ASSERT_FALSE(built);
    EXPECT_NE(base::As<InvalidPackageError>(built.error()), nullptr);
  }
  // A version suffix is accepted, "--" goes after "-y", and Source keeps the coordinate unchanged.
  auto ok = BuildUpstreamServer(NpxEntry("@acme/tools@1.2.0"), {});
  ASSERT_TRUE(ok);
  EXPECT_THAT(ok->Args, ElementsAre("-y", "--", "@acme/tools@1.2.0"));
  EXPECT_EQ(ok->Source, "npm:@acme/tools@1.2.0");
}

// The separated command line a registry entry is stored with still starts a
// real MCP server through npx (the locally installed test peer, no download).
TEST(Refusals, SeparatedLaunchStartsARealServer) {
  // ORVIK_SOURCE_DIR comes from the build; without the installed peers or an npx on PATH the test
  // is skipped rather than failed.
  const std::string peers = std::string(ORVIK_SOURCE_DIR) + "/tests/peers";
  if (!std::ifstream(peers + "/node_modules/@modelcontextprotocol/server-filesystem/package.json").good() ||
      !base::LookPath("npx")) {
    GTEST_SKIP() << "npm test peers not installed (run scripts/deps.sh)";
  }
  testing_util::TempDir root;
  auto entry = NpxEntry("@modelcontextprotocol/server-filesystem");
  // An argument after the package stays after it once "--" is inserted.
  entry.Args.push_back(root.path());
  auto built = BuildUpstreamServer(entry, {});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_THAT(built->Args, ElementsAre("-y", "--", "@modelcontextprotocol/server-filesystem", root.path()));

  base::ProcessOptions opts;
  opts.argv = {built->Command};
  opts.argv.insert(opts.argv.end(), built->Args.begin(), built->Args.end());
  // Running in the peers directory lets npx find the locally installed package. One initialize
  // request is written to stdin, and a "serverInfo" in the reply shows the server started and
  // answered.
  opts.dir = peers;
  auto run = base::Run(Bg(), opts, std::chrono::seconds(60),
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                       "\n");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_THAT(run->stdout_data, testing::HasSubstr(R"("serverInfo")")) << run->stderr_data;
}

TEST(RouteConfigValues, RefusesAllOrAppliesAll) {
  AddRequest req;
  req.Env = {{"KEEP", "1"}};
  // Expected refusals: "9bad" (the test expects an env name starting with a digit to be refused),
  // "url" (a config key the test expects refused) and "abc" (the unknown kind "other").
  req.ConfigValues = {{"env", "9bad", "x"}, {"config", "url", "x"}, {"env", "GOOD", "1"}, {"other", "abc", "x"}};
  auto bad = RouteConfigValues(req);
  ASSERT_FALSE(bad);
  // The rejected names are expected in sorted order ("9bad", "abc", "url"), not in input order.
  EXPECT_THAT(base::As<ConfigValueError>(bad.error())->Rejected, ElementsAre("9bad", "abc", "url"));
  EXPECT_EQ(bad.error().message(), "config values are not allowed: 9bad, abc, url");
  // RouteConfigValues takes its request by value, so the caller's Env keeps its single entry after
  // a refusal.
  EXPECT_EQ(req.Env.size(), 1u);

  // client_id appears twice and the later value "b" wins; "region" has no field of its own and
  // lands in Extra.
  req.ConfigValues = {{"config", "client_id", "a"}, {"env", "TOKEN", "t"}, {"config", "region", "eu"},
                      {"config", "client_id", "b"}, {"config", "client_secret", "s"}};
  auto good = RouteConfigValues(req);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->ClientID, "b");
  EXPECT_EQ(good->ClientSecret, "s");
  EXPECT_EQ(good->Env.at("TOKEN"), "t");
  EXPECT_EQ(good->Extra.at("region"), "eu");
  EXPECT_TRUE(good->ConfigValues.empty());
}

struct Recorded {
  std::string server, identity, operation, action, rule;
};
// Each call is recorded before fail is checked, so a failing recorder still shows that Apply tried
// to record.
class FakeRecorder : public GovernanceRecorder {
 public:
  base::Status RecordGovernanceAdmission(const base::Context&, const std::string& server, const std::string& identity,
                                         const std::string& operation, const std::string&, const std::string& action,
                                         const std::string&, const std::string& rule, const std::string&) override {
    calls.push_back({server, identity, operation, action, rule});
    if (fail) return base::New("disk full");
    return base::Ok();
  }
  std::vector<Recorded> calls;
  bool fail = false;
};

class ApplyTest : public ::testing::Test {
 protected:
  testing_util::TempDir home;
  // HOME and both XDG directories point into the temporary directory, so anything Apply writes
  // stays there.
  testing_util::ScopedEnv env{{{"HOME", home.path()}, {"XDG_CONFIG_HOME", home.Join(".config")},
                               {"XDG_STATE_HOME", home.Join(".state")}}};
  std::string path = home.Join("orvik.yaml");
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::vector<clients::ServerAdmissionTarget> asked;

  // Each admission question is appended to asked; a failure is returned when given, otherwise the
  // answer, which must then be set because it is dereferenced.
  ApplyOptions Opts(AddRequest req, std::optional<clients::ServerAdmission> answer,
                    std::optional<base::Error> failure = std::nullopt) {
    ApplyOptions o{.Request = std::move(req), .Config = cfg, .ConfigPath = path, .Recorder = recorder};
    o.Admission = [this, answer, failure](const base::Context&,
                                          const clients::ServerAdmissionTarget& t) -> base::Result<clients::ServerAdmission> {
      asked.push_back(t);
      if (failure) return *failure;
      return *answer;
    };
    return o;
  }
};

TEST_F(ApplyTest, AddsUnderAdmissionWithTheServerIdentity) {
  ResolveResult r{NpxEntry("@acme/mcp-server-tools"), false};
  auto added = Apply(Bg(), &r, Opts({.Env = {{"TOKEN", "t"}}, .DescriptionNote = "(from profile)"},
                                    clients::ServerAdmission{.Allowed = true, .Action = "allow", .RuleName = "ok-rule"}));
  ASSERT_TRUE(added) << added.error().message();
  // The test expects the connector name "tools" to come from the package "@acme/mcp-server-tools",
  // while the admission identity stays the full source coordinate.
  EXPECT_EQ(added->ServerName, "tools");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Operation, "server_add");
  EXPECT_EQ(asked[0].ServerName, "tools");
  EXPECT_EQ(asked[0].ServerIdentity, "npm:@acme/mcp-server-tools");
  ASSERT_EQ(recorder->calls.size(), 1u);
  EXPECT_EQ(recorder->calls[0].identity, "npm:@acme/mcp-server-tools");

  // Reloading from disk shows the entry was saved with the separated args, and that the
  // description and the note are joined with a space.
  auto reloaded = config::LoadOrCreate(path);
  ASSERT_TRUE(reloaded);
  auto stored = reloaded->config.GetUpstream("tools");
  ASSERT_TRUE(stored);
  EXPECT_THAT(stored->Args, ElementsAre("-y", "--", "@acme/mcp-server-tools"));
  EXPECT_EQ(stored->Description, "Acme tools (from profile)");
  EXPECT_EQ(stored->Env.at("TOKEN"), "t");
  EXPECT_TRUE(stored->Enabled);

  // The same name again is skipped before admission is asked.
  auto again = Apply(Bg(), &r, Opts({}, clients::ServerAdmission{.Allowed = false}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Skipped);
  // The skip reason is the existing connector's detail, " (command: npx)".
  EXPECT_EQ(again->SkipReason, " (command: npx)");
  EXPECT_EQ(asked.size(), 1u);
  // A refused variable is refused even when the name exists.
  auto bad_env = Apply(Bg(), &r, Opts({.Env = {{"LD_PRELOAD", "/tmp/x.so"}}}, clients::ServerAdmission{.Allowed = true}));
  ASSERT_FALSE(bad_env);
  EXPECT_EQ(bad_env.error().message(), "environment variables are not allowed: LD_PRELOAD");
}

// The wrapping kinds keep their cause reachable: a caller that tests the
// chain for another kind walks through it.
TEST_F(ApplyTest, AdmissionOutcomes) {
  // The stored URL keeps the original case and the ":443" port, while the identity that is asked
  // about and recorded is expected with a lower-case host and no default port.
  ResolveResult url{{.Name = "remote", .URL = "https://MCP.Example.com:443/v1/"}, true};
  auto blocked = Apply(Bg(), &url, Opts({}, clients::ServerAdmission{.Allowed = false, .Action = "block",
                                                                     .Reason = "deny by default"}));
  ASSERT_FALSE(blocked);
  ASSERT_NE(base::As<AdmissionBlockedError>(blocked.error()), nullptr);
  EXPECT_EQ(blocked.error().message(), "Blocked by Orvik governance posture: deny by default");
  ASSERT_EQ(recorder->calls.size(), 1u);
  EXPECT_EQ(recorder->calls[0].identity, "https://mcp.example.com/v1/");
  EXPECT_EQ(asked.at(0).ServerIdentity, "https://mcp.example.com/v1/");

  // When the admission check itself fails, the error is AdmissionCheckError and nothing is
  // recorded, so the call count stays at 1.
  auto failed = Apply(Bg(), &url, Opts({}, std::nullopt, base::New("store locked")));
  ASSERT_FALSE(failed);
  EXPECT_NE(base::As<AdmissionCheckError>(failed.error()), nullptr);
  EXPECT_EQ(recorder->calls.size(), 1u);

  recorder->fail = true;  // a recorder failure does not change the outcome
  auto added = Apply(Bg(), &url, Opts({.Headers = {{"X-Key", "k"}}},
                                      clients::ServerAdmission{.Allowed = true}));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(recorder->calls.size(), 1u);  // allow without a rule: nothing recorded
  EXPECT_EQ(added->Upstream.URL, "https://MCP.Example.com:443/v1/");
  EXPECT_TRUE(added->Upstream.Command.empty());
  EXPECT_TRUE(added->Upstream.Source.empty());
  EXPECT_FALSE(ReadFile(path).empty());
}

TEST_F(ApplyTest, RequiredEnvAndNoSave) {
  ResolveResult r{NpxEntry("db-mcp", {"API_KEY"}), false};
  // An empty value counts as missing, just as an absent one does.
  auto missing = Apply(Bg(), &r, Opts({.Env = {{"API_KEY", ""}}}, clients::ServerAdmission{.Allowed = true}));
  ASSERT_FALSE(missing);
  const auto* m = base::As<MissingEnvError>(missing.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->EntryName, "db-mcp");
  EXPECT_THAT(m->Missing, ElementsAre("API_KEY"));

  // AllowMissingRequiredEnv lets the entry through and Disabled stores it as not enabled. NoSave
  // leaves the file empty, but the in-memory Config still holds the entry.
  ApplyOptions o = Opts({.Disabled = true, .AllowMissingRequiredEnv = true}, clients::ServerAdmission{.Allowed = true});
  o.NoSave = true;
  auto added = Apply(Bg(), &r, o);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->ServerName, "db-mcp");
  EXPECT_TRUE(cfg->HasUpstream("db-mcp"));
  EXPECT_FALSE(cfg->GetUpstream("db-mcp")->Enabled);
  EXPECT_TRUE(ReadFile(path).empty());  // nothing written

  // A null resolved entry and a null Config are both refused with plain messages.
  EXPECT_EQ(Apply(Bg(), nullptr, o).error().message(), "server entry is required");
  o.Config = nullptr;
  EXPECT_EQ(Apply(Bg(), &r, o).error().message(), "config is required");
}

// The error kinds that wrap a cause keep it: its text, its identity and
// the kind's own payload with the cause inside are all found on the result.
// Each wrapping kind reads as its cause, matches it, and carries it in its
// own payload (and is no other kind); plain and sentinel causes alike.
TEST(ErrorKinds, WrappingKindsKeepTheirCause) {
  // The payload of the given kind only: the cause's text, or "" when the
  // error is not of that kind.
  using Payload = std::string (*)(const base::Error&);
  // A template lambda is picked by the pointer type passed in; the inner lambda captures nothing,
  // so it converts to the plain function pointer Payload.
  auto of = []<typename T>(T*) -> Payload {
    return [](const base::Error& err) -> std::string {
      const auto* p = base::As<T>(err);
      return p ? p->Err.message() : "";
    };
  };
  struct Kind {
    const char* name;
    base::Error (*make)(base::Error);
    Payload payload;
  } kinds[] = {
      {"registry lookup", [](base::Error c) { return MakeError(RegistryLookupError{c}); },
       of(static_cast<RegistryLookupError*>(nullptr))},
      {"registry search", [](base::Error c) { return MakeError(RegistrySearchError{c}); },
       of(static_cast<RegistrySearchError*>(nullptr))},
      {"admission check", [](base::Error c) { return MakeError(AdmissionCheckError{c}); },
       of(static_cast<AdmissionCheckError*>(nullptr))},
      {"save", [](base::Error c) { return MakeError(SaveError{c}); }, of(static_cast<SaveError*>(nullptr))},
  };
  // One plain cause and one sentinel cause, so the chain checks hold for both kinds of error.
  const base::Error causes[] = {base::New("store locked"), base::Sentinel("database is locked")};
  for (const auto& cause : causes) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " / " + cause.message());
      base::Error err = k.make(cause);
      EXPECT_EQ(err.message(), cause.message());
      // base::Is finds the cause inside the wrapper's chain, while As for an unrelated kind finds
      // nothing.
      EXPECT_TRUE(base::Is(err, cause));
      EXPECT_EQ(base::As<SelectionRequiredError>(err), nullptr);
      for (const auto& other : kinds) {
        // Each error carries only its own kind's payload; all the other wrapping kinds read "".
        EXPECT_EQ(other.payload(err), &other == &k ? cause.message() : "") << other.name;
      }
    }
  }
}

}  // namespace
}  // namespace orvik::serveradd
