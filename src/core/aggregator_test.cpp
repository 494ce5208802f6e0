// The aggregator's connectors and states, start-up, refresh, disconnect,
// stop and deferred sign-in, with connectors served in process.
#include "src/core/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "lib/base/strings.h"
#include "src/auth/session.h"
#include "src/core/auth_errors.h"
#include "src/core/core_test_util.h"
#include "src/testing/temp_dir.h"

namespace orvik::core {
namespace {

using namespace std::chrono_literals;
using coretest::CaptureLog;
using coretest::DetailText;
using coretest::HealthyRecord;
using coretest::InProcessServer;
using coretest::MakeTool;
using coretest::RecordingEmitter;
using ::testing::HasSubstr;

// Eventually polls cond until it holds; the bound only stops a broken test
// from hanging, it is not what is tested.
template <class F>
bool Eventually(F cond) {
  // Each pass checks once and then sleeps 5ms, so 4000 passes give roughly twenty seconds before
  // giving up.
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the loop, so a condition that turns true during the final sleep still
  // counts as success.
  return cond();
}

// Builds an entry with a command and no URL, which the label table below treats as stdio; it is
// enabled unless the caller says otherwise.
config::UpstreamServer CommandEntry(std::string cmd = "fake-server", bool enabled = true) {
  config::UpstreamServer e;
  e.Command = std::move(cmd);
  e.Enabled = enabled;
  return e;
}

// Builds an enabled entry with only a URL; its transport label then depends on the URL's path, as
// the label table shows.
config::UpstreamServer URLEntry(std::string url) {
  config::UpstreamServer e;
  e.URL = std::move(url);
  e.Enabled = true;
  return e;
}

// Harness: an aggregator whose connectors are in-process servers.
struct Harness {
  // Shared with the aggregator through NewAggregator; Add writes entries here, so it must run
  // before Make for Start to see them.
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  // Keyed by connector name; the connect hook looks names up here at connect time, so a configured
  // name with no server fails with "no such test server".
  std::map<std::string, std::unique_ptr<InProcessServer>> servers;
  std::shared_ptr<Aggregator> agg;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();

  // Registers a config entry and an in-process server with one echo tool per name. The returned
  // reference points into the map entry; adding the same name again replaces that server.
  InProcessServer& Add(const std::string& name, std::vector<std::string> tools, config::UpstreamServer e = CommandEntry()) {
    cfg->Upstream[name] = e;
    auto s = std::make_unique<InProcessServer>(name);
    for (const auto& t : tools) s->AddEcho(t);
    auto& ref = *s;
    servers[name] = std::move(s);
    return ref;
  }

  // Make replaces connectAndInitFn so that every connect, from Start, AddUpstream or deferred
  // sign-in, reaches the in-process server of that name. The emitter is set first so that connect
  // events are recorded.
  Aggregator& Make() {
    agg = NewAggregator(cfg);
    agg->SetAuthEventEmitter(events);
    // Capturing the raw pointer keeps the hook, which the aggregator itself stores, from holding a
    // reference that would keep the aggregator alive.
    Aggregator* a = agg.get();
    agg->connectAndInitFn = [this, a](const base::Context& ctx, const std::string& name,
                                      const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
      auto it = servers.find(name);
      if (it == servers.end()) return base::New("no such test server");
      mcp::ClientOptions opts;
      // Forwards each tools/list_changed notice to onUpstreamToolListChanged under the connector's
      // name; the refresh tests depend on this path.
      opts.tool_list_changed = [a, name](mcp::ClientSession&, const json::Value& p) {
        a->onUpstreamToolListChanged(name, p);
      };
      return it->second->Connect(ctx, opts);
    };
    return *agg;
  }

  // Stops the aggregator even when a test already did; the Stop test shows that a second Stop
  // still succeeds. Members are destroyed in reverse order of declaration, so agg is released
  // before the servers it talks to.
  ~Harness() {
    if (agg) base::IgnoreError(agg->Stop());
  }
};

// Reduces a call result to one string: the error message prefixed with "error: ", "" when there is
// no content, or else the first content's text. Echo tools answer "name:args", for example
// "x:null" for null arguments.
std::string FirstText(const base::Result<mcp::CallToolResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->content.empty()) return "";
  return r->content[0].text();
}

// ---- Labels and small functions ----

TEST(Labels, AuthMethodAndTransport) {
  struct Case {
    std::string name;
    config::UpstreamServer e;
    std::string auth, transport;
  };
  // Applies a setter lambda to a default entry and returns the result, so each case fits in a
  // single initializer.
  auto with = [](auto f) {
    config::UpstreamServer e;
    f(e);
    return e;
  };
  // A ClientID outranks an Authorization header (oauth). The header name matches in any case
  // (pat). Env names with an auth or API-key word give env_credential. A command outranks a URL
  // for the transport. An uppercase "/SSE" path is labelled streamable-http. An empty entry gives
  // "none" and an empty transport.
  const Case cases[] = {
      {"client id wins", with([](auto& e) {
         e.URL = "https://x/mcp";
         e.ClientID = "cid";
         e.Headers = {{"Authorization", "Bearer x"}};
       }),
       "oauth", "streamable-http"},
      {"authorization header", with([](auto& e) {
         e.URL = "https://x/sse";
         e.Headers = {{"AUTHORIZATION", "Bearer x"}};
       }),
       "pat", "sse"},
      {"env with auth", with([](auto& e) {
         e.Command = "srv";
         e.Env = {{"MY_OAUTH_CLIENT", "1"}};
       }),
       "env_credential", "stdio"},
      {"env api key", with([](auto& e) {
         e.Command = "srv";
         e.Env = {{"Service_ApiKey", "1"}};
       }),
       "env_credential", "stdio"},
      {"plain env", with([](auto& e) {
         e.Command = "srv";
         e.Env = {{"HOME", "/x"}};
       }),
       "none", "stdio"},
      {"command wins over url for the label", with([](auto& e) {
         e.Command = "srv";
         e.URL = "https://x/sse";
       }),
       "none", "stdio"},
      {"upper SSE is streamable", with([](auto& e) { e.URL = "https://x/SSE"; }), "none", "streamable-http"},
      {"bare /sse", with([](auto& e) { e.URL = "/sse"; }), "none", "sse"},
      {"nothing", config::UpstreamServer{}, "none", ""},
  };
  for (const auto& c : cases) {
    // Names the failing case in the assertion output, because all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectAuthMethod(c.e), c.auth);
    EXPECT_EQ(TransportLabel(c.e), c.transport);
  }
}

TEST(ConnectFailureFor, ErrorToStateTable) {
  // The sentinel wrapped with text; it serves as the inner error of the OAuth-flow cases and
  // stands alone in one case.
  const auto flow = base::Wrap(ErrOAuthFlowAttempted, "authorizing");
  struct Case {
    std::string name;
    config::UpstreamServer e;
    base::Error err;
    std::string state, reason, word;
    bool oauth;
  };
  // Both deadline cases give timed_out, even with 401 text in the message. An OAuth-flow error
  // gives needs_auth, and OAuth is true only when the challenge flag is set. Plain 401 text gives
  // needs_auth only on a URL connector, with a hint naming "gh". The command connector and the
  // "i/o timeout" text stay failed.
  const Case cases[] = {
      {"deadline", URLEntry("https://x/mcp"), base::Wrap(base::kErrDeadlineExceeded, "failed to connect"),
       "timed_out", "failed to connect: context deadline exceeded", "connect_timeout", false},
      {"deadline wins over auth text", URLEntry("https://x/mcp"),
       base::Wrap(base::kErrDeadlineExceeded, "401 unauthorized"), "timed_out",
       "401 unauthorized: context deadline exceeded", "connect_timeout", false},
      {"refused sign-in with challenge", URLEntry("https://x/mcp"),
       base::Wrap(NewOAuthFlowError(flow, true), "failed to connect"), "needs_auth",
       "sign-in required; reconnect it (orvik_reconnect) from a connected MCP client \u2014 no restart needed",
       "oauth_flow_failed", true},
      {"refused sign-in without challenge", URLEntry("https://x/mcp"),
       base::Wrap(NewOAuthFlowError(flow, false), "failed to connect"), "needs_auth",
       "authentication rejected; check the server's API key or credentials", "oauth_flow_failed", false},
      {"flow sentinel alone", URLEntry("https://x/mcp"), flow, "needs_auth",
       "authentication rejected; check the server's API key or credentials", "oauth_flow_failed", false},
      {"401 on a URL connector", URLEntry("https://x/mcp"),
       base::New("failed to connect: calling \"initialize\": server returned 401 Unauthorized"), "needs_auth",
       "authentication required; set a static token via 'orvik config set-token gh', or reconnect it "
       "(orvik_reconnect) from a connected MCP client if it uses OAuth sign-in",
       "needs_auth", false},
      {"401 on a command connector", CommandEntry(), base::New("failed to connect: 401 unauthorized"), "failed",
       "failed to connect: 401 unauthorized", "connect_failed", false},
      {"transient 401", URLEntry("https://x/mcp"), base::New("i/o timeout then 401 unauthorized"), "failed",
       "i/o timeout then 401 unauthorized", "connect_failed", false},
      {"no command or url", config::UpstreamServer{}, base::New("either command or url is required"), "failed",
       "either command or url is required", "connect_failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connector name "gh" appears in the set-token hint of the 401 URL case.
    ConnectFailure f = ConnectFailureFor("gh", c.e, c.err);
    EXPECT_EQ(f.State, c.state);
    EXPECT_EQ(f.Reason, c.reason);
    EXPECT_EQ(f.ReasonWord, c.word);
    EXPECT_EQ(f.OAuth, c.oauth);
  }
}

TEST(ChildEnvironment, DropsGatewaySecretsAndAppliesConfiguredVariables) {
  ::setenv("ORVIK_DEPLOY_KEY", "dk_secret", 1);
  ::setenv("ORVIK_HUB_ACCESS_TOKEN", "t", 1);
  ::setenv("ORVIK_PROFILE", "work", 1);
  ::setenv("CORE_TEST_INHERITED", "from-parent", 1);
  // Returns "NAME=value" strings; the variables set just before are unset right after, so later
  // tests do not inherit them from the process environment.
  auto env = ChildEnvironment({{"CORE_TEST_INHERITED", "configured"}, {"ORVIK_DEPLOY_KEY", "explicit"}});
  ::unsetenv("ORVIK_DEPLOY_KEY");
  ::unsetenv("ORVIK_HUB_ACCESS_TOKEN");
  ::unsetenv("ORVIK_PROFILE");
  ::unsetenv("CORE_TEST_INHERITED");
  // Counts exact "NAME=value" matches, so a dropped variable and one with a different value are
  // told apart.
  auto count = [&](const std::string& item) { return std::count(env.begin(), env.end(), item); };
  // The two inherited gateway secrets are dropped, while ORVIK_PROFILE, inherited from the same
  // prefix, passes through.
  EXPECT_EQ(count("ORVIK_DEPLOY_KEY=dk_secret"), 0);
  EXPECT_EQ(count("ORVIK_HUB_ACCESS_TOKEN=t"), 0);
  EXPECT_EQ(count("ORVIK_PROFILE=work"), 1);
  // A variable the user configured for the connector is theirs to give.
  EXPECT_EQ(count("ORVIK_DEPLOY_KEY=explicit"), 1);
  // The configured value comes after the inherited one, so it wins.
  auto inherited = std::find(env.begin(), env.end(), "CORE_TEST_INHERITED=from-parent");
  // Both the inherited and the configured value of one name are present; only their order decides
  // which one the child sees.
  auto configured = std::find(env.begin(), env.end(), "CORE_TEST_INHERITED=configured");
  ASSERT_NE(inherited, env.end());
  ASSERT_NE(configured, env.end());
  // Compares iterator positions: the inherited entry must come earlier in the vector than the
  // configured one.
  EXPECT_LT(inherited, configured);
}

// An empty DISPLAY or WAYLAND_DISPLAY counts as unset; a non-empty value in either one is enough.
TEST(DisplayAvailable, EmptyValuesDoNotCount) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool want;
  };
  // Each pair gives DISPLAY and WAYLAND_DISPLAY; nullopt means the variable is unset for that
  // case.
  const Case cases[] = {
      {"", std::nullopt, false}, {std::nullopt, std::nullopt, false}, {":0", std::nullopt, true},
      {std::nullopt, "wayland-0", true}, {"", "", false},
  };
  for (const auto& c : cases) {
    // Unset values show as "<unset>" so that an empty string and a missing variable can be told
    // apart in the trace.
    SCOPED_TRACE(c.display.value_or("<unset>") + " " + c.wayland.value_or("<unset>"));
    ::orvik::testing_util::ScopedEnv env({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}});
    // The environment changes for each case and the expectation changes with it, so
    // displayAvailable must read the variables at call time.
    EXPECT_EQ(displayAvailable(), c.want);
  }
}

TEST(ChildEnvironmentEnv, ScopedEnvRestores) {
  ::orvik::testing_util::ScopedEnv env({{"ORVIK_DEPLOY_KEY", std::optional<std::string>("dk_x")}});
  // The deploy key is dropped even with no configured variables; the filter goes by name, whatever
  // the inherited value is.
  auto e = ChildEnvironment({});
  EXPECT_EQ(std::count(e.begin(), e.end(), "ORVIK_DEPLOY_KEY=dk_x"), 0);
}

// ---- Start ----

TEST(Start, NoEnabledConnectorRegistersNothing) {
  Harness h;
  // The only entry is disabled, so Start has nothing to connect.
  h.cfg->Upstream["off"] = CommandEntry("x", /*enabled=*/false);
  auto& agg = h.Make();
  std::atomic<int> calls{0};
  // Replacing the hook after Make counts every connect attempt; none may happen for a disabled
  // entry.
  agg.connectAndInitFn = [&](const base::Context&, const std::string&, const config::UpstreamServer&)
      -> base::Result<Aggregator::Connection> {
    ++calls;
    return base::New("not reached");
  };
  // Start still succeeds with zero connectors and registers no record for the disabled name.
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(agg.UpstreamCount(), 0u);
  EXPECT_FALSE(agg.HasUpstream("off"));
}

// Every connector fails in a different way; Start still returns true, and each record keeps its
// own state, reason and event.
TEST(Start, EveryConnectorFailsEachWithItsState) {
  CaptureLog logs;
  Harness h;
  h.cfg->Upstream["dead"] = CommandEntry();
  h.cfg->Upstream["remote"] = URLEntry("https://api.github.com/mcp");
  h.cfg->Upstream["oauthy"] = URLEntry("https://oauth.example.com/mcp");
  h.cfg->Upstream["plain"] = CommandEntry("printer");
  h.cfg->Upstream["plain"].Args = {"--flag"};
  auto& agg = h.Make();
  agg.connectAndInitFn = [](const base::Context&, const std::string& name,
                            const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
    if (name == "dead") return base::New("failed to connect: exec: \"fake-server\": executable file not found in $PATH");
    if (name == "remote") {
      // The token in this error text must show up as [REDACTED] in the event details and must
      // never reach the captured log.
      return base::New("failed to connect: calling \"initialize\": server returned 401 Unauthorized access_token=zzz");
    }
    if (name == "oauthy") {
      // An OAuth-flow error with the challenge flag set, which the failure table maps to
      // needs_auth and oauth_flow_failed.
      return base::Wrap(NewOAuthFlowError(base::Wrap(ErrOAuthFlowAttempted, "inline flow suppressed"), true),
                        "failed to connect");
    }
    // Used for "plain"; this text is what yields the "not speaking valid MCP protocol" log with
    // that connector's command.
    return base::New("failed to connect: invalid character 'H' looking for beginning of value");
  };
  EXPECT_TRUE(agg.Start(base::Context::Background()));

  auto states = agg.UpstreamStatusSnapshots();
  // Failed connectors stay registered, so all four have snapshots.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states["dead"].State, "failed");
  EXPECT_EQ(states["dead"].StateReason, "failed to connect: exec: \"fake-server\": executable file not found in $PATH");
  EXPECT_EQ(states["remote"].State, "needs_auth");
  EXPECT_THAT(states["remote"].StateReason, HasSubstr("orvik config set-token remote"));
  EXPECT_EQ(states["oauthy"].State, "needs_auth");
  EXPECT_EQ(states["plain"].State, "failed");
  EXPECT_TRUE(agg.GetAllTools().empty());

  auto infos = agg.UpstreamInfos();
  auto oauthy = std::find_if(infos.begin(), infos.end(), [](auto& i) { return i.Name == "oauthy"; });
  ASSERT_NE(oauthy, infos.end());
  // Here the label comes from the failure: per the label table, detectAuthMethod on a bare URL
  // entry gives "none".
  EXPECT_EQ(oauthy->AuthMethod, "oauth");

  // One authentication-failure event per connector, with the reason word
  // and the redacted error.
  std::map<std::string, RecordingEmitter::Event> by_name;
  for (auto& e : h.events->Events()) {
    // Keeps the last failure event per connector; the size check that follows shows that each of
    // the four produced one.
    if (e.kind == "failure") by_name[e.upstream] = e;
  }
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["dead"].reason, "connect_failed");
  EXPECT_EQ(by_name["remote"].reason, "needs_auth");
  EXPECT_EQ(by_name["oauthy"].reason, "oauth_flow_failed");
  EXPECT_EQ(DetailText(by_name["oauthy"].details, "auth_method"), "oauth");
  // Failure events carry the principal "orvik".
  EXPECT_EQ(by_name["remote"].principal, "orvik");
  EXPECT_THAT(DetailText(by_name["remote"].details, "error"), HasSubstr("access_token=[REDACTED]"));
  // Scans every captured log line for the raw token, not only the authentication log.
  EXPECT_EQ(logs.All().find("zzz"), std::string::npos) << "credentials never reach the log";

  auto auth_log = logs.With("server requires authentication");
  // Only "remote" gets the authentication log; "oauthy", though also needs_auth, does not.
  ASSERT_EQ(auth_log.size(), 1u);
  EXPECT_EQ(auth_log[0].GetString("server"), "remote");
  EXPECT_EQ(auth_log[0].GetString("hint"), "run: orvik config set-token remote YOUR_TOKEN");
  EXPECT_THAT(auth_log[0].GetString("server_hint"), HasSubstr("GitHub Personal Access Token"));
  auto proto = logs.With("server not speaking valid MCP protocol");
  ASSERT_EQ(proto.size(), 1u);
  // The logged command is the command and its arguments joined by spaces.
  EXPECT_EQ(proto[0].GetString("command"), "printer --flag");
  EXPECT_THAT(proto[0].GetString("hint"), HasSubstr("--stdio or --mcp-only; check docs and update config: "));
  EXPECT_EQ(logs.With("failed to connect to upstream").size(), 2u);
}

TEST(Start, StdioEntryWithoutArgumentsLogsCommandAndOneBlank) {
  CaptureLog logs;
  Harness h;
  h.cfg->Upstream["p"] = CommandEntry("printer");
  auto& agg = h.Make();
  agg.connectAndInitFn = [](const base::Context&, const std::string&,
                            const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
    return base::New("invalid character 'H' looking for beginning of value");
  };
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  auto proto = logs.With("server not speaking valid MCP protocol");
  ASSERT_EQ(proto.size(), 1u);
  // With no arguments the command is still followed by one space, "printer ".
  EXPECT_EQ(proto[0].GetString("command"), "printer ");
}

TEST(Start, ConnectDeadlineGivesTimedOut) {
  Harness h;
  h.Add("slow", {"x"});
  auto& agg = h.Make();
  // Only the connect limit is short here; the catalogue wait is long enough never to fire.
  agg.SetLimitsForTest({.connect = 100ms, .capability_wait = 5s});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agg.connectAndInitFn = [released](const base::Context& ctx, const std::string&,
                                    const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
    // Waits until the connect context expires, then blocks further, so this attempt outlives the
    // deadline.
    ctx.Wait();
    released.wait();  // the handshake never completes in time
    return base::Wrap(*ctx.Err(), "failed to connect");
  };
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  // Released only after Start has returned, which shows that Start does not wait for an attempt
  // stuck past its deadline.
  release.set_value();
  auto s = agg.UpstreamStatusSnapshots()["slow"];
  EXPECT_EQ(s.State, "timed_out");
  // The state and reason come from the aggregator's own deadline; the wrapped error the attempt
  // returns later does not replace them.
  EXPECT_EQ(s.StateReason, "connect deadline exceeded after 100ms");
  // The attempt's own failure arrives later and is dropped; its event is
  // still recorded, on a context of its own.
  ASSERT_TRUE(Eventually([&] { return !h.events->Events().empty(); }));
  // The event arrives asynchronously, after release lets the attempt return, hence the polling
  // first.
  auto e = h.events->Events()[0];
  EXPECT_EQ(e.reason, "connect_timeout");
  EXPECT_FALSE(e.ctx_done) << "the event context outlives the expired connect";
}

TEST(Start, CancellingStartSaysTheConnectWasCancelled) {
  Harness h;
  h.Add("a", {"x"});
  h.Add("b", {"y"});
  auto& agg = h.Make();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agg.connectAndInitFn = [released](const base::Context& ctx, const std::string&,
                                    const config::UpstreamServer&) -> base::Result<Aggregator::Connection> {
    ctx.Wait();
    released.wait();
    return base::Wrap(*ctx.Err(), "failed to connect");
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before Start is called, so every connect sees a finished context.
  cancel();
  EXPECT_TRUE(agg.Start(ctx));
  release.set_value();
  // Both connectors are registered despite the cancellation, each as failed.
  EXPECT_EQ(agg.UpstreamCount(), 2u);
  for (auto& [name, s] : agg.UpstreamStatusSnapshots()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.State, "failed");
    EXPECT_EQ(s.StateReason, "connect cancelled");
  }
}

TEST(Start, CatalogueWaitGivesTimedOutAndClosesTheLateSession) {
  Harness h;
  h.Add("lazy", {"x"});
  auto& agg = h.Make();
  // The connect limit is generous and the catalogue wait is short, so the handshake succeeds and
  // the catalogue fetch times out.
  agg.SetLimitsForTest({.connect = 5s, .capability_wait = 100ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Carries the session from the real connect out to the test, so the late session can be watched
  // after the timeout.
  std::promise<std::shared_ptr<mcp::ClientSession>> fetched;
  agg.fetchCapabilitiesFn = [&, released](const base::Context&, mcp::ClientSession&) {
    released.wait();
    return UpstreamLists{};
  };
  // Keeps the harness hook so that the wrapper still reaches the in-process server; it is called
  // once here, so set_value runs once.
  auto real_connect = agg.connectAndInitFn;
  agg.connectAndInitFn = [&](const base::Context& ctx, const std::string& name,
                             const config::UpstreamServer& e) -> base::Result<Aggregator::Connection> {
    auto c = real_connect(ctx, name, e);
    if (c) fetched.set_value(c->session);
    return c;
  };
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  auto s = agg.UpstreamStatusSnapshots()["lazy"];
  EXPECT_EQ(s.State, "timed_out");
  EXPECT_EQ(s.StateReason, "capability fetch exceeded 100ms");
  // A connector that timed out during the catalogue fetch exposes no tools.
  EXPECT_EQ(agg.CallTool(base::Context::Background(), "lazy__x", nullptr).error().message(),
            "tool not found: lazy__x");
  release.set_value();
  auto late = fetched.get_future().get();
  // Releasing the fetch lets the late catalogue return; the aggregator must then close that
  // session rather than register it.
  late->Wait();  // returns once the late session has been closed
  EXPECT_TRUE(late->Ended());
}

TEST(Start, AfterTheHandshakeOnlyTheCatalogueWaitApplies) {
  Harness h;
  h.Add("steady", {"x"});
  auto& agg = h.Make();
  agg.SetLimitsForTest({.connect = 200ms, .capability_wait = 20s});
  // The catalogue arrives only after the connect limit has passed.
  agg.fetchCapabilitiesFn = [](const base::Context& ctx, mcp::ClientSession& s) {
    ctx.Wait();
    return fetchCapabilities(base::Context::Background(), s);
  };
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  // Healthy despite the delay: only the 20s catalogue wait bounds this phase.
  EXPECT_TRUE(agg.HasHealthyUpstream("steady"));
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "steady__x", nullptr)), "x:null");
}

TEST(Start, ReadersDoNotWaitForTheSlowestConnector) {
  Harness h;
  h.Add("fast", {"f"});
  h.Add("slow", {"s"});
  auto& agg = h.Make();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto real = agg.connectAndInitFn;
  agg.connectAndInitFn = [&, released](const base::Context& ctx, const std::string& name,
                                       const config::UpstreamServer& e) -> base::Result<Aggregator::Connection> {
    // Only "slow" blocks, so "fast" completes while Start is still running.
    if (name == "slow") released.wait();
    return real(ctx, name, e);
  };
  // Start runs on its own thread because it returns only after "slow" finishes; it is joined after
  // the release.
  std::thread start([&] { EXPECT_TRUE(agg.Start(base::Context::Background())); });
  // While "slow" is still connecting, "fast" is registered and routable and
  // status views answer.
  EXPECT_TRUE(Eventually([&] { return agg.HasHealthyUpstream("fast"); }));
  // Only "fast" is listed: a connector still connecting has no info entry yet.
  EXPECT_EQ(agg.UpstreamInfos().size(), 1u);
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "fast__f", nullptr)), "f:null");
  // A tools/list_changed of the fast connector is handled meanwhile.
  h.servers["fast"]->AddEcho("f2");
  // Polls because the refresh runs asynchronously after the notice.
  EXPECT_TRUE(Eventually([&] { return agg.CallTool(base::Context::Background(), "fast__f2", nullptr).has_value(); }));
  release.set_value();
  start.join();
  // Once released, the slow connector also ends up healthy.
  EXPECT_TRUE(agg.HasHealthyUpstream("slow"));
}

TEST(Start, HealthyConnectorsAreIndexedAndListed) {
  Harness h;
  h.Add("alpha", {"echo", "other"});
  // Mirrored names are "<connector>__<tool>", and the connector's case is kept, as "Beta__echo"
  // shows.
  h.Add("Beta", {"echo"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  std::vector<std::string> names;
  for (const auto& t : agg.GetAllTools()) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("alpha__echo", "alpha__other", "Beta__echo"));
  // Arguments are passed through to the tool; the echo writes them back as compact JSON.
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "Beta__echo", json::Object{{"m", 1}})),
            "echo:{\"m\":1}");
  auto events = h.events->Events();
  auto success = std::count_if(events.begin(), events.end(), [](auto& e) {
    return e.kind == "success" && DetailText(e.details, "auth_method") == "none";
  });
  // One success event per healthy connector, both with auth_method "none".
  EXPECT_EQ(success, 2);
}

// ---- Mirrored-name collisions ----

TEST(Collisions, TheFirstConnectorKeepsTheNameAndTheLaterIsRefused) {
  CaptureLog logs;
  Harness h;
  h.Add("a__b", {"c"});
  // "a__b" with tool "c" and "a" with tool "b__c" both mirror to "a__b__c".
  h.Add("a", {"b__c", "own"});
  auto& agg = h.Make();
  // Added one at a time in a fixed order, so "a__b" holds the name first; an empty error means
  // success.
  ASSERT_FALSE(agg.AddUpstream(base::Context::Background(), "a__b", h.cfg->Upstream["a__b"]).error);
  ASSERT_FALSE(agg.AddUpstream(base::Context::Background(), "a", h.cfg->Upstream["a"]).error);

  // The call goes to the connector that had the name first.
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "a__b__c", nullptr)), "c:null");
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "a__own", nullptr)), "own:null");

  // The refused tool is neither listed nor offered by the connector's lists.
  std::vector<std::string> names;
  for (const auto& t : agg.GetAllTools()) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a__b__c", "a__own"));
  // DisconnectUpstream returns the removed record. Its capabilities list only the tools it
  // actually offered, so the refused "b__c" is missing.
  auto caps = agg.UpstreamCapabilities(agg.DisconnectUpstream(base::Context::Background(), "a").value().get());
  ASSERT_EQ(caps.Tools.size(), 1u);
  EXPECT_EQ(caps.Tools[0].name, "own");

  // A single warning names the refused connector, the holder and the contested name.
  auto warn = logs.With("mirrored tool name already used by another upstream; tool not offered");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].GetString("upstream"), "a");
  EXPECT_EQ(warn[0].GetString("holder"), "a__b");
  EXPECT_EQ(warn[0].GetString("mirrored_name"), "a__b__c");
}

TEST(Collisions, TheRefusalIsShownInTheStatus) {
  Harness h;
  h.Add("a__b", {"c"});
  h.Add("a", {"b__c"});
  auto& agg = h.Make();
  ASSERT_FALSE(agg.AddUpstream(base::Context::Background(), "a__b", h.cfg->Upstream["a__b"]).error);
  ASSERT_FALSE(agg.AddUpstream(base::Context::Background(), "a", h.cfg->Upstream["a"]).error);
  auto infos = agg.UpstreamInfos();
  ASSERT_EQ(infos.size(), 2u);
  // Infos are sorted by name, so "a" comes before "a__b".
  EXPECT_EQ(infos[0].Name, "a");
  // The refused connector stays healthy; only its reason and tool count show the refusal.
  EXPECT_EQ(infos[0].State, "healthy");
  EXPECT_EQ(infos[0].StateReason,
            "tool \"b__c\" not offered: mirrored name \"a__b__c\" is already used by connector \"a__b\"");
  EXPECT_EQ(infos[0].ToolCount, 0);
  // The holder's reason stays empty.
  EXPECT_EQ(infos[1].StateReason, "");
}

TEST(Collisions, StartNeverRoutesToTheWrongConnector) {
  Harness h;
  h.Add("a__b", {"c"});
  h.Add("a", {"b__c"});
  auto& agg = h.Make();
  // Start connects both connectors concurrently, so either one may claim the name first.
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  auto tools = agg.GetAllTools();
  ASSERT_EQ(tools.size(), 1u);
  // Whichever arrived first holds the name; the call reaches that one and
  // the other says why its tool is missing.
  std::string text = FirstText(agg.CallTool(base::Context::Background(), "a__b__c", nullptr));
  auto states = agg.UpstreamStatusSnapshots();
  // Whichever outcome happened, the call must reach the holder and the other connector's reason
  // must name the holder.
  if (text == "c:null") {
    EXPECT_THAT(states["a"].StateReason, HasSubstr("already used by connector \"a__b\""));
    EXPECT_EQ(states["a__b"].StateReason, "");
  } else {
    EXPECT_EQ(text, "b__c:null");
    EXPECT_THAT(states["a__b"].StateReason, HasSubstr("already used by connector \"a\""));
    EXPECT_EQ(states["a"].StateReason, "");
  }
}

// ---- Views ----

TEST(UpstreamInfos, StatesCountsAndOrder) {
  // No config; the records are inserted directly, with no connection behind them.
  auto agg = NewAggregator(nullptr);
  // "zeta__" plus 59 bytes is 65 bytes, over the limit, so of its two tools only "ok" is counted.
  auto empty = HealthyRecord("zeta", {MakeTool("ok"), MakeTool(std::string(65 - 6, 'x'))});  // "zeta__" + 59 = 65
  // An empty state is reported as healthy with an empty reason in infos, while the raw views below
  // still return "" and "left over".
  empty->State = "";
  empty->StateReason = "left over";
  empty->Config.Enabled = true;
  empty->ProcessPID = 42;
  agg->InsertUpstreamForTest("zeta", empty);
  auto failed = HealthyRecord("Alpha", {});
  failed->State = "failed";
  failed->StateReason = "Post \"https://u:p@h.example/mcp?api_key=K\": EOF";
  agg->InsertUpstreamForTest("Alpha", failed);
  // "alpha__" plus 57 bytes is exactly 64 bytes, which still counts.
  agg->InsertUpstreamForTest("alpha", HealthyRecord("alpha", {MakeTool(std::string(64 - 7, 'y'))}));
  auto infos = agg->UpstreamInfos();
  ASSERT_EQ(infos.size(), 3u);
  // Byte order puts uppercase "Alpha" before "alpha".
  EXPECT_EQ(infos[0].Name, "Alpha");
  EXPECT_EQ(infos[1].Name, "alpha");
  EXPECT_EQ(infos[2].Name, "zeta");
  EXPECT_EQ(infos[0].StateReason, "Post \"https://h.example/mcp\": EOF");
  EXPECT_EQ(infos[1].ToolCount, 1) << "a mirrored name of exactly 64 bytes counts";
  EXPECT_EQ(infos[2].State, "healthy");
  EXPECT_EQ(infos[2].StateReason, "");
  EXPECT_EQ(infos[2].ToolCount, 1) << "a mirrored name of 65 bytes does not";
  EXPECT_TRUE(infos[2].Enabled);
  EXPECT_EQ(infos[2].ProcessPID, 42);
  // Raw views keep what is stored.
  EXPECT_EQ(agg->UpstreamStates()["zeta"], "");
  EXPECT_EQ(agg->UpstreamStatusSnapshots()["zeta"].StateReason, "left over");
  // A null record gives empty capability lists.
  EXPECT_TRUE(agg->UpstreamCapabilities(nullptr).Tools.empty());
}

TEST(UpstreamSummary, ConfiguredConnectors) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Upstream["b-sse"] = URLEntry("https://x.example/sse");
  // An uppercase "SSE" path gives streamable-http, as in the label table.
  cfg->Upstream["a-upper"] = URLEntry("https://x.example/SSE");
  cfg->Upstream["c-cmd"] = CommandEntry("srv", /*enabled=*/false);
  // ManagedBy "profile:p1" becomes origin "Profile"; "user" produces no origin field at all.
  cfg->Upstream["c-cmd"].ManagedBy = "profile:p1";
  // An empty entry has no transport field, and its default Enabled value shows as false.
  cfg->Upstream["d-none"] = config::UpstreamServer{};
  cfg->Upstream["D-managed"] = CommandEntry();
  cfg->Upstream["D-managed"].ManagedBy = "user";
  auto agg = NewAggregator(cfg);
  std::string out;
  // One JSON line per summary, so names, order and the fields left out are all compared in one
  // string.
  for (const auto& s : agg->UpstreamSummary()) out += json::Write(sync::ToJSON(s)) + "\n";
  EXPECT_EQ(out,
            "{\"name\":\"D-managed\",\"transport\":\"stdio\",\"enabled\":true}\n"
            "{\"name\":\"a-upper\",\"transport\":\"streamable-http\",\"enabled\":true}\n"
            "{\"name\":\"b-sse\",\"transport\":\"sse\",\"enabled\":true}\n"
            "{\"name\":\"c-cmd\",\"transport\":\"stdio\",\"enabled\":false,\"origin\":\"Profile\"}\n"
            "{\"name\":\"d-none\",\"enabled\":false}\n");
  // A null config gives an empty summary.
  EXPECT_TRUE(NewAggregator(nullptr)->UpstreamSummary().empty());
}

// ---- Filling requests from the context ----

TEST(Populate, ClientInfo) {
  struct Case {
    std::string name, version, principal, client_id, version_out, type;
  };
  // Surrounding whitespace is trimmed; the principal is "name/version", or the name alone when
  // there is no version. Known names set ClientType, for example "claude_code" from a hyphenated
  // name, and other names leave "keep". The control-byte name empties the principal and ID but
  // keeps the version.
  const Case cases[] = {
      {"Cursor", "", "Cursor", "Cursor", "", "cursor"},
      {"claude-code", "1.2.3", "claude-code/1.2.3", "claude-code", "1.2.3", "claude_code"},
      {"\x01\xe2\x80\x8b", "9", "", "", "9", "keep"},
      {"  Zed\t", " 0.1 ", "Zed/0.1", "Zed", "0.1", "zed"},
      {"mystery", "2", "mystery/2", "mystery", "2", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::Request req;
    req.Principal = "mcp-client";
    req.ClientType = "keep";
    auto ctx = pipeline::ContextWithClientInfo(base::Context::Background(), {c.name, c.version});
    Aggregator::populateClientInfo(ctx, req);
    EXPECT_EQ(req.Principal, c.principal);
    EXPECT_EQ(req.ClientID, c.client_id);
    EXPECT_EQ(req.ClientVersion, c.version_out);
    EXPECT_EQ(req.ClientType, c.type);
  }
  pipeline::Request untouched;
  untouched.Principal = "mcp-client";
  // With no client info in the context, the request keeps its principal.
  Aggregator::populateClientInfo(base::Context::Background(), untouched);
  EXPECT_EQ(untouched.Principal, "mcp-client");
}

TEST(Populate, UserTenantAndRole) {
  struct Case {
    std::optional<auth::Name> name;
    std::string want;
  };
  // Given and family names are joined by one space, either one is used alone, and with no name the
  // email is used.
  const Case cases[] = {
      {auth::Name{"Ada", "Lovelace"}, "Ada Lovelace"},
      {auth::Name{"Ada", ""}, "Ada"},
      {auth::Name{"", "Lovelace"}, "Lovelace"},
      {std::nullopt, "ada@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto session = std::make_shared<auth::Session>();
    session->Identity = auth::Identity{.ID = "u1", .Traits = {.Email = "ada@example.com", .Name = c.name}};
    pipeline::Request req;
    Aggregator::populateUserInfo(auth::WithSession(base::Context::Background(), session), req);
    EXPECT_EQ(req.UserID, "u1");
    EXPECT_EQ(req.UserEmail, "ada@example.com");
    EXPECT_EQ(req.UserName, c.want);
  }
  pipeline::Request req;
  // The tenant's UserID is not copied into the request.
  auto ctx = pipeline::ContextWithTenant(base::Context::Background(),
                                         {.OrganizationID = "o", .WorkspaceID = "w", .GatewayID = "g",
                                          .ProfileID = "p", .UserID = "not-copied"});
  ctx = pipeline::ContextWithPrincipal(ctx, {.Role = "admin"});
  Aggregator::populateTenantInfo(ctx, req);
  Aggregator::populateRoleInfo(ctx, req);
  // With no session in this context, populateUserInfo leaves UserID empty.
  Aggregator::populateUserInfo(ctx, req);
  // Concatenation checks all four tenant fields with a single assertion.
  EXPECT_EQ(req.OrganizationID + req.WorkspaceID + req.GatewayID + req.ProfileID, "owgp");
  EXPECT_EQ(req.UserRole, "admin");
  EXPECT_EQ(req.UserID, "");
}

// ---- Tool-list refresh ----

TEST(Refresh, AnAddedToolIsRoutedButNotOfferedAnew) {
  CaptureLog logs;
  Harness h;
  auto& srv = h.Add("live", {"one"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  // Adding a tool to the running server sends tools/list_changed; the refresh then runs
  // asynchronously, hence the wait for its log.
  srv.AddEcho("two");
  ASSERT_TRUE(Eventually([&] { return logs.Has("upstream tool list changed; refreshed catalog"); }));
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "live__two", nullptr)), "two:null");
  auto rec = logs.With("upstream tool list changed; refreshed catalog")[0];
  EXPECT_EQ(rec.GetString("upstream"), "live");
  // The log reports the count of the refreshed catalogue, here two tools.
  EXPECT_EQ(rec.At("tools").NumberText(), "2");
  // A dropped tool is no longer routed.
  srv.server().RemoveTools({"one"});
  // Removing a tool triggers another refresh; polling ends once the call is refused.
  ASSERT_TRUE(Eventually([&] {
    auto r = agg.CallTool(base::Context::Background(), "live__one", nullptr);
    return !r && r.error().message() == "tool not found: live__one";
  }));
  EXPECT_EQ(agg.CallTool(base::Context::Background(), "live__one", nullptr).error().message(),
            "tool not found: live__one");
}

TEST(Refresh, NotificationsDuringARefreshFoldIntoOneMorePass) {
  Harness h;
  h.Add("n", {"t"});
  auto& agg = h.Make();
  auto added = agg.AddUpstream(base::Context::Background(), "n", h.cfg->Upstream["n"]);
  ASSERT_FALSE(added.error);
  // The record whose refresh flag is watched below.
  auto rec = added.client;
  std::atomic<int> passes{0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  agg.refreshCapabilitiesFn = [&, released](const base::Context& ctx,
                                            mcp::ClientSession& s) -> base::Result<UpstreamLists> {
    // fetch_add returns the count before the increment, so only the first pass blocks.
    if (passes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return refreshCapabilities(ctx, s);
  };
  agg.onUpstreamToolListChanged("n", json::Object{});
  // Waiting for entry makes the next five notices land while the first pass is still running.
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) agg.onUpstreamToolListChanged("n", json::Object{});
  release.set_value();
  ASSERT_TRUE(Eventually([&] {
    // refreshing is guarded by refreshMu, so it is read under that lock.
    std::lock_guard<std::mutex> l(rec->refreshMu);
    return !rec->refreshing;
  }));
  // Five notices during a pass fold into exactly one more pass, two in all.
  EXPECT_EQ(passes.load(), 2);
}

TEST(Refresh, ACatalogueFromAReplacedRecordIsDropped) {
  CaptureLog logs;
  Harness h;
  h.Add("r", {"old"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  auto replacement = HealthyRecord("r", {MakeTool("kept")});
  // Replaces the record in the middle of the fetch; the catalogue it returns belongs to the old
  // record.
  agg.refreshCapabilitiesFn = [&](const base::Context&, mcp::ClientSession&) -> base::Result<UpstreamLists> {
    agg.InsertUpstreamForTest("r", replacement);
    return UpstreamLists{.Tools = {MakeTool("fresh")}};
  };
  // Runs one pass on this thread, so its effects are in place for the checks that follow.
  agg.refreshUpstreamToolsOnce("r");
  ASSERT_EQ(replacement->Tools.size(), 1u);
  // The replacement keeps its own tool and the fetched "fresh" is discarded, so no refreshed log
  // is written.
  EXPECT_EQ(replacement->Tools[0].name, "kept");
  EXPECT_FALSE(logs.Has("upstream tool list changed; refreshed catalog"));
}

TEST(Refresh, AFailedListingKeepsThePreviousCatalogue) {
  CaptureLog logs;
  Harness h;
  h.Add("f", {"t"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  agg.refreshCapabilitiesFn = [](const base::Context&, mcp::ClientSession&) -> base::Result<UpstreamLists> {
    return base::New("calling \"tools/list\": boom password=hunter2");
  };
  agg.refreshUpstreamToolsOnce("f");
  // After the failed listing the old tool is still routed.
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "f__t", nullptr)), "t:null");
  auto w = logs.With("re-fetch after tools/list_changed failed; keeping previous catalog");
  ASSERT_EQ(w.size(), 1u);
  // The error is logged with its password value redacted.
  EXPECT_EQ(w[0].GetString("error"), "calling \"tools/list\": boom password=[REDACTED]");
}

TEST(Refresh, RecordWithoutSessionOrUnhealthy) {
  CaptureLog logs;
  auto agg = NewAggregator(nullptr);
  // The inserted record has no session, so the pass only logs a skip.
  agg->InsertUpstreamForTest("nosession", HealthyRecord("nosession", {MakeTool("t")}));
  agg->refreshUpstreamToolsOnce("nosession");
  EXPECT_TRUE(logs.Has("tools/list_changed refresh skipped; upstream has no live session"));

  Harness h;
  h.Add("sick", {"t"});
  auto& a = h.Make();
  EXPECT_TRUE(a.Start(base::Context::Background()));
  // Marks the connector failed; a later refresh reads its catalogue but must not apply it.
  a.markUpstreamFailed("sick", "broken");
  std::atomic<int> reads{0};
  a.refreshCapabilitiesFn = [&](const base::Context& ctx, mcp::ClientSession& s) {
    ++reads;
    return refreshCapabilities(ctx, s);
  };
  h.servers["sick"]->AddEcho("t2");
  a.refreshUpstreamToolsOnce("sick");
  // The server announces its new tool too, and that notice may start a
  // refresh of its own: at least this one read.
  EXPECT_GE(reads.load(), 1) << "the catalogue is read";
  // After the disconnect the record still lists one tool: "t2" was read but not applied to the
  // failed connector.
  EXPECT_EQ(a.UpstreamCapabilities(a.DisconnectUpstream(base::Context::Background(), "sick")->get()).Tools.size(), 1u)
      << "and dropped";
}

// ---- Disconnect and stop ----

TEST(Disconnect, UnknownNameAndSuccess) {
  CaptureLog logs;
  Harness h;
  h.Add("d", {"t1", "t2"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  auto missing = agg.DisconnectUpstream(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  // An unknown name yields ErrUpstreamNotConnected with the name quoted in the message.
  EXPECT_TRUE(base::Is(missing.error(), ErrUpstreamNotConnected));
  EXPECT_EQ(missing.error().message(), "upstream is not connected: \"nope\"");

  auto session = agg.UpstreamStatusSnapshots().count("d") ? h.agg : nullptr;
  auto removed = agg.DisconnectUpstream(base::Context::Background(), "d");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ((*removed)->Name, "d");
  // Disconnecting closes the record's session as well as removing it.
  EXPECT_TRUE((*removed)->Session->Ended());
  EXPECT_FALSE(agg.HasUpstream("d"));
  EXPECT_EQ(agg.CallTool(base::Context::Background(), "d__t1", nullptr).error().message(), "tool not found: d__t1");
  auto rec = logs.With("disconnected upstream");
  ASSERT_EQ(rec.size(), 1u);
  // The disconnect log counts the tools the record offered, here two.
  EXPECT_EQ(rec[0].At("tools").NumberText(), "2");
}

TEST(Stop, TwiceAndThenEverythingIsGone) {
  Harness h;
  h.Add("s", {"t"});
  auto& agg = h.Make();
  EXPECT_TRUE(agg.Start(base::Context::Background()));
  ASSERT_TRUE(agg.HasHealthyUpstream("s"));
  EXPECT_TRUE(agg.Stop());
  // Stop can be called again and still succeeds.
  EXPECT_TRUE(agg.Stop());
  EXPECT_EQ(agg.UpstreamCount(), 0u);
  EXPECT_TRUE(agg.GetAllTools().empty());
  EXPECT_EQ(agg.CallTool(base::Context::Background(), "s__t", nullptr).error().message(), "tool not found: s__t");
  // After Stop, tools, resources and prompts all report not found.
  EXPECT_EQ(agg.ReadResource(base::Context::Background(), "mem://x").error().message(), "resource not found: mem://x");
  EXPECT_EQ(agg.GetPrompt(base::Context::Background(), "p", std::nullopt).error().message(), "prompt not found: p");
  auto added = agg.AddUpstream(base::Context::Background(), "s", h.cfg->Upstream["s"]);
  // AddUpstream after Stop fails, yet still returns its client record, whose session has already
  // been closed.
  ASSERT_TRUE(added.error);
  EXPECT_TRUE(added.client->Session->Ended()) << "nothing is registered after stop, so nothing may leak";
}

// ---- Deferred sign-in ----

struct ReadyCalls {
  // Guards the two fields below, which the ready callback writes.
  std::mutex mu;
  // Connector names in the order the callback ran.
  std::vector<std::string> names;
  // Tool count from the most recent callback.
  size_t tools = 0;
};

TEST(DeferredSignIn, SuccessMakesTheRecordHealthyAndCallsBack) {
  CaptureLog logs;
  Harness h;
  h.Add("remote", {"a", "b"}, URLEntry("https://remote.example/mcp"));
  auto& agg = h.Make();
  // A record waiting for sign-in, inserted directly, with a pending link that success must clear.
  auto waiting = HealthyRecord("remote", {}, URLEntry("https://remote.example/mcp"));
  waiting->State = "auth_in_progress";
  waiting->StateReason = "waiting for OAuth authorization link";
  waiting->AuthLinkURL = "https://auth.example/authorize?x";
  agg.InsertUpstreamForTest("remote", waiting);
  ReadyCalls ready;
  agg.SetOnUpstreamReady([&](const std::shared_ptr<UpstreamClient>& c, const std::vector<mcp::Tool>& tools,
                             const std::vector<mcp::Resource>&, const std::vector<mcp::Prompt>&) {
    std::lock_guard<std::mutex> l(ready.mu);
    ready.names.push_back(c->Name);
    ready.tools = tools.size();
  });
  // The second argument is stored as BinaryPath (the replacement test passes "/bin/x"). The flow
  // function returns Ok, after which the harness hook reconnects to the in-process server.
  agg.completeAsyncOAuthWith("remote", "", [](const base::Context&) { return base::Ok(); },
                             URLEntry("https://remote.example/mcp"));
  // The waiting record itself is updated in place, not a new one.
  EXPECT_EQ(waiting->State, "healthy");
  EXPECT_EQ(waiting->StateReason, "");
  EXPECT_EQ(waiting->AuthLinkURL, "");
  EXPECT_EQ(waiting->AuthMethod, "oauth");
  EXPECT_TRUE(waiting->Initialized);
  ASSERT_EQ(ready.names, std::vector<std::string>{"remote"});
  // The callback runs once and gets the reconnected server's two tools.
  EXPECT_EQ(ready.tools, 2u);
  EXPECT_EQ(FirstText(agg.CallTool(base::Context::Background(), "remote__b", nullptr)), "b:null");
  auto events = h.events->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "success");
  // The success event marks background OAuth as its source.
  EXPECT_EQ(DetailText(events.back().details, "refresh_source"), "background_oauth");
  EXPECT_TRUE(logs.Has("upstream became available after background OAuth"));
}

TEST(DeferredSignIn, FailuresMarkTheConnectorFailed) {
  struct Case {
    std::string name;
    bool flow_fails;
    std::string reason_prefix, word, log;
  };
  // A failing flow and a failing reconnect each give their own reason prefix, event reason word
  // and log line.
  const Case cases[] = {
      {"flow", true, "background OAuth failed (reconnect it with orvik_reconnect to retry): ",
       "background_oauth_failed", "background OAuth flow failed; upstream marked failed"},
      {"connect", false, "post-OAuth reconnect failed (reconnect it with orvik_reconnect to retry): ",
       "post_oauth_reconnect_failed", "post-OAuth reconnect failed; upstream marked failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog logs;
    Harness h;
    h.cfg->Upstream["r"] = URLEntry("https://r.example/mcp");
    auto& agg = h.Make();  // no server named "r": connecting fails
    auto waiting = HealthyRecord("r", {});
    waiting->State = "auth_in_progress";
    waiting->AuthLinkURL = "https://auth.example/x";
    agg.InsertUpstreamForTest("r", waiting);
    agg.completeAsyncOAuthWith(
        "r", "",
        [&](const base::Context&) { return c.flow_fails ? base::Status(base::New("user closed the tab")) : base::Ok(); },
        h.cfg->Upstream["r"]);
    auto s = agg.UpstreamStatusSnapshots()["r"];
    EXPECT_EQ(s.State, "failed");
    // rfind with position 0 returns 0 only when the reason starts with the prefix.
    EXPECT_EQ(s.StateReason.rfind(c.reason_prefix, 0), 0u) << s.StateReason;
    // The link is cleared on failure as well.
    EXPECT_EQ(waiting->AuthLinkURL, "");
    ASSERT_FALSE(h.events->Events().empty());
    EXPECT_EQ(h.events->Events().back().reason, c.word);
    EXPECT_EQ(DetailText(h.events->Events().back().details, "auth_method"), "oauth");
    EXPECT_TRUE(logs.Has(c.log));
  }
}

TEST(DeferredSignIn, RemovedDuringAuthorizationChangesNothing) {
  CaptureLog logs;
  Harness h;
  auto& agg = h.Make();
  // No record named "gone" exists, and the flow reports the removal sentinel.
  agg.completeAsyncOAuthWith("gone", "",
                             [](const base::Context&) {
                               return base::Status(base::Wrap(ErrUpstreamRemovedDuringAuthorization, "store"));
                             },
                             URLEntry("https://x/mcp"));
  EXPECT_EQ(agg.UpstreamCount(), 0u);
  EXPECT_TRUE(logs.Has("discarded token for upstream removed during authorization"));
  // A discarded token registers nothing and emits no event.
  EXPECT_TRUE(h.events->Events().empty());
}

TEST(DeferredSignIn, AfterStopTheNewSessionIsClosedAndNoCallbackRuns) {
  Harness h;
  h.Add("late", {"t"}, URLEntry("https://late.example/mcp"));
  auto& agg = h.Make();
  bool called = false;
  agg.SetOnUpstreamReady([&](auto&&...) { called = true; });
  std::shared_ptr<mcp::ClientSession> made;
  auto real = agg.connectAndInitFn;
  agg.connectAndInitFn = [&](const base::Context& ctx, const std::string& n,
                             const config::UpstreamServer& e) -> base::Result<Aggregator::Connection> {
    auto c = real(ctx, n, e);
    if (c) made = c->session;
    return c;
  };
  agg.InsertUpstreamForTest("late", HealthyRecord("late", {}));
  // Stopped before sign-in completes, so completion must neither register the connector nor call
  // the ready callback.
  EXPECT_TRUE(agg.Stop());
  agg.completeAsyncOAuthWith("late", "", [](const base::Context&) { return base::Ok(); },
                             URLEntry("https://late.example/mcp"));
  EXPECT_FALSE(called);
  EXPECT_EQ(agg.UpstreamCount(), 0u);
  // Checked only if a connect actually ran; any session it made must already be closed.
  if (made) {
    EXPECT_TRUE(made->Ended());
  }
}

TEST(DeferredSignIn, ARecordReplacedMeanwhileIsTheOneUpdated) {
  Harness h;
  h.Add("re", {"t"}, URLEntry("https://re.example/mcp"));
  auto& agg = h.Make();
  auto first = HealthyRecord("re", {});
  first->State = "auth_in_progress";
  agg.InsertUpstreamForTest("re", first);
  auto second = HealthyRecord("re", {});
  second->State = "auth_in_progress";
  agg.completeAsyncOAuthWith("re", "/bin/x",
                             [&](const base::Context&) {
                               // Swaps in a new record under the same name while the flow runs.
                               agg.InsertUpstreamForTest("re", second);  // removed and added again meanwhile
                               return base::Ok();
                             },
                             URLEntry("https://re.example/mcp"));
  // The first record stays in auth_in_progress: completion updates the record present when it
  // finishes.
  EXPECT_EQ(first->State, "auth_in_progress");
  EXPECT_EQ(second->State, "healthy");
  // The second argument lands in BinaryPath on the record that was updated.
  EXPECT_EQ(second->BinaryPath, "/bin/x");
}

}  // namespace
}  // namespace orvik::core
