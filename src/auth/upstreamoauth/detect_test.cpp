/*
 * Tests the connector inspection. DetectAuthRequirement is driven against a fake authorization
 * server configured per case and against a port with no listener. The stdio probes run a fake MCP
 * server binary directly or through /bin/sh scripts, which decide from their arguments and
 * environment whether to answer the handshake or print a banner first.
 */
#include "src/auth/upstreamoauth/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "src/auth/upstreamoauth/testing/fake_auth_server.h"
#include "src/testing/temp_dir.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::FakeAuthServer;

// Lets the kernel pick a free loopback port, then closes the socket, so a connection to that port
// is expected to be refused.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(DetectAuthRequirement, RemoteAnswers) {
  auto bg = base::Context::Background();
  struct Case {
    const char* name;
    std::function<void(FakeAuthServer&)> setup;
    std::string want_type;  // "" for none
    std::string want_message;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"401 naming resource_metadata", [](FakeAuthServer&) {}, "oauth", "This server uses OAuth authentication.", ""},
      {"401 and metadata at the origin",
       [](FakeAuthServer& as) {
         // Without the challenge, OAuth can only be recognized through the metadata served at the
         // origin.
         as.challenge = false;
         as.Set("/.well-known/oauth-authorization-server", 200, as.ASMetadata(as.Base()));
       },
       "oauth", "This server uses OAuth authentication.", ""},
      {"401 without OAuth", [](FakeAuthServer& as) { as.challenge = false; }, "pat",
       "This server requires authentication.", ""},
      {"403", [](FakeAuthServer& as) { as.Set("/mcp", 403, "no", "text/plain"); }, "pat",
       "Access denied. A valid authentication token is required.", ""},
      {"500", [](FakeAuthServer& as) { as.Set("/mcp", 500, "boom", "text/plain"); }, "", "",
       "server returned status 500"},
      {"200", [](FakeAuthServer& as) { as.Set("/mcp", 200, "{}"); }, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthServer as;
    c.setup(as);
    config::UpstreamServer entry;
    entry.URL = as.URL("/mcp");
    auto got = DetectAuthRequirement(bg, "svc", entry);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (c.want_type.empty()) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ServerName, "svc");
    EXPECT_EQ((*got)->Type, c.want_type);
    EXPECT_EQ((*got)->Message, c.want_message);
    EXPECT_EQ((*got)->HeaderName, c.want_type == "pat" ? "Authorization" : "");
    EXPECT_EQ((*got)->HeaderHint, c.want_type == "pat" ? "Bearer YOUR_TOKEN" : "");
    // A challenge naming resource_metadata must be enough on its own, so no request for the
    // origin's metadata may be made.
    if (std::string(c.name) == "401 naming resource_metadata") {
      EXPECT_TRUE(as.Requests("/.well-known/oauth-authorization-server").empty());
    }
  }
}

TEST(DetectAuthRequirement, LocalAndUnreachable) {
  auto bg = base::Context::Background();
  config::UpstreamServer local;
  // A command with no URL gives no requirement at all, while an entry with neither command nor URL
  // is an error.
  local.Command = "npx";
  auto none = DetectAuthRequirement(bg, "l", local);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(DetectAuthRequirement(bg, "x", {}).error().message(), "no command or URL specified");
  config::UpstreamServer gone;
  gone.URL = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/mcp";
  auto down = DetectAuthRequirement(bg, "g", gone);
  ASSERT_FALSE(down);
  // The probe error is wrapped, so the message begins with "server unreachable: " followed by the
  // probe's own prefix.
  EXPECT_THAT(down.error().message(), ::testing::StartsWith("server unreachable: probe server for OAuth: "));
}

std::string FakeServer() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

TEST(ProbeStdioServer, HandshakeAndProtocolErrors) {
  auto bg = base::Context::Background();
  EXPECT_TRUE(ProbeStdioServer(bg, FakeServer(), {}, {}));
  // --banner makes the fake server print plain text before speaking MCP, which must be seen as a
  // protocol error.
  auto banner = ProbeStdioServer(bg, FakeServer(), {"--banner"}, {});
  ASSERT_FALSE(banner);
  EXPECT_THAT(banner.error().message(), ::testing::StartsWith("MCP handshake failed: "));
  EXPECT_TRUE(IsStdioProtocolError(banner.error())) << banner.error().message();
}

TEST(ProbeStdioServer, TheProbedCommandNeverSeesTheGatewaysCredentials) {
  // The probed package answers the handshake only when the gateway's deploy
  // key is absent and the configured variable is present.
  const char* old = std::getenv("ORVIK_DEPLOY_KEY");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("ORVIK_DEPLOY_KEY", "orvik_dk_secret-of-the-gateway", 1);
  // Under sh -c the word after the script becomes $0, so $0 is the fake server. It starts normally
  // only when the deploy key is absent and PROBE_CONFIGURED is set; otherwise it starts with
  // --banner and the handshake fails.
  std::string script = "[ -z \"$ORVIK_DEPLOY_KEY\" ] && [ \"$PROBE_CONFIGURED\" = yes ] && exec \"$0\"; exec \"$0\" --banner";
  auto st = ProbeStdioServer(base::Context::Background(), "/bin/sh", {"-c", script, FakeServer()},
                             {{"PROBE_CONFIGURED", "yes"}});
  // The previous value of the variable is restored, or the variable removed, before checking the
  // result, so a failed expectation cannot leak it.
  if (saved) {
    ::setenv("ORVIK_DEPLOY_KEY", saved->c_str(), 1);
  } else {
    ::unsetenv("ORVIK_DEPLOY_KEY");
  }
  EXPECT_TRUE(st) << st.error().message();
}

TEST(ProbeStdioServer, FixPrefersTheLowestWorkingSuffix) {
  // A command that prints a banner unless started as "serve" or as
  // "start --stdio". The "serve" child answers only after the "start
  // --stdio" child has finished its handshake and ended, so the less
  // preferred suffix always succeeds first and the probe must still wait
  // for the better one.
  testing_util::TempDir dir;
  const std::string marker = dir.Join("quick.pid");
  // For "serve", the script waits until the marker holds a pid and that process has ended, then
  // starts the server. For "start --stdio", it writes its own pid through a temporary file and a
  // rename, so the waiter never reads a partial pid, then starts the server. Any other arguments
  // get the banner.
  std::string script =
      "f=\"$0\"; m='" + marker + "'; prev=; for a in \"$@\"; do "
      "if [ \"$a\" = serve ]; then "
      "while [ ! -s \"$m\" ]; do sleep 0.01; done; "
      "while kill -0 \"$(cat \"$m\")\" 2>/dev/null; do sleep 0.01; done; exec \"$f\"; fi; "
      "[ \"$prev\" = start ] && [ \"$a\" = --stdio ] && { echo $$ > \"$m.tmp\"; mv \"$m.tmp\" \"$m\"; exec \"$f\"; }; "
      "prev=$a; done; exec \"$f\" --banner";
  // Two children start one after the other within one suffix's limit;
  // under a sanitizer on a busy machine that takes longer than the
  // production limits allow, and the order is what this test is about.
  const StdioProbeLimits saved = stdioProbeLimits;
  // Generous limits for the two children started one after the other; the previous values are
  // restored right after the call.
  stdioProbeLimits = {std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(30)};
  auto got = ProbeStdioServerWithFix(base::Context::Background(), "/bin/sh", {"-c", script, FakeServer()}, {});
  stdioProbeLimits = saved;
  EXPECT_TRUE(got.Success);
  ASSERT_TRUE(got.OriginalErr);
  EXPECT_TRUE(IsStdioProtocolError(*got.OriginalErr));
  // "serve" has a lower index than "start --stdio", so it must win even though it finished last.
  EXPECT_EQ(got.FixedArgs, (std::vector<std::string>{"-c", script, FakeServer(), "serve"}));
}

TEST(ProbeStdioServer, MissingCommandTriesNoSuffix) {
  // A missing command is not a protocol error, so no suffix is tried and FixedArgs stays empty.
  auto got = ProbeStdioServerWithFix(base::Context::Background(), "/nonexistent/orvik-probe-me", {}, {});
  EXPECT_FALSE(got.Success);
  ASSERT_TRUE(got.OriginalErr);
  EXPECT_FALSE(IsStdioProtocolError(*got.OriginalErr));
  EXPECT_TRUE(got.FixedArgs.empty());
  // A command that works as given succeeds on the first probe, with no OriginalErr.
  auto fine = ProbeStdioServerWithFix(base::Context::Background(), FakeServer(), {}, {});
  EXPECT_TRUE(fine.Success);
  EXPECT_FALSE(fine.OriginalErr);
}

}  // namespace
}  // namespace orvik::upstreamoauth
