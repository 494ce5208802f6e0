/*
 * Tests the callback server through real HTTP requests on the loopback interface: which requests
 * the state check refuses, that only the first valid callback is delivered, escaping on the
 * failure page, a wait ending with its context, and the reuse of stored redirect URIs. It also
 * checks the browser command chosen for each platform.
 */
#include "src/auth/upstreamoauth/callback_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/auth/upstreamoauth/testing/test_browser.h"

namespace orvik::upstreamoauth {
namespace {

using oauthtest::Get;
using ::testing::HasSubstr;

std::shared_ptr<CallbackServer> Start() {
  auto s = newCallbackServerOnHostPort("127.0.0.1", 0);
  EXPECT_TRUE(s) << s.error().message();
  return *s;
}

// Delivered reports whether a result is waiting, without waiting for one.
std::optional<CallbackResult> Delivered(CallbackServer& s) {
  // The context is canceled before the wait, so WaitForCallback returns at once. Because a stored
  // result counts as taken, Delivered also consumes it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = s.WaitForCallback(ctx);
  if (!r) return std::nullopt;
  return *r;
}

TEST(CallbackServer, OnlyTheFlowsStateCounts) {
  auto s = Start();
  std::string cb = s->RedirectURI();
  EXPECT_EQ(cb, "http://127.0.0.1:" + std::to_string(s->Port()) + "/callback");
  // Before the flow has a state, nothing is accepted.
  EXPECT_EQ(Get(cb + "?code=c&state=").status, 400);
  s->ExpectState("GOODSTATE");
  struct Case {
    const char* query;
    int status;
  } refused[] = {
      {"?code=c", 400},
      {"?code=c&state=BADSTATE", 400},
      {"?error=access_denied&state=BADSTATE", 400},
      {"?error=access_denied", 400},
      {"?code=c&state=GOODSTATEX", 400},
  };
  // Since Delivered would take any stored result, each false answer also shows the slot stayed
  // empty after the refused request.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    auto page = Get(cb + c.query);
    EXPECT_EQ(page.status, c.status);
    EXPECT_THAT(page.body, HasSubstr("invalid or missing state parameter"));
    EXPECT_FALSE(Delivered(*s)) << "a request without the flow's state changed something";
  }
  // A path other than /callback gets a 404 even with the right state.
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(s->Port()) + "/other?state=GOODSTATE").status, 404);
  auto ok = Get(cb + "?code=the-code&state=GOODSTATE");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr("Authorization Successful"));
  // A second callback gets a page and changes nothing.
  EXPECT_EQ(Get(cb + "?code=second&state=GOODSTATE").status, 200);
  auto got = s->WaitForCallback(base::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, "the-code");
  EXPECT_FALSE(Delivered(*s));
  s->Shutdown();
  // After Shutdown the test expects Get to report status 0, meaning no answer came.
  EXPECT_EQ(Get(cb).status, 0);
}

TEST(CallbackServer, ErrorAnswersTheFailurePage) {
  auto s = Start();
  s->ExpectState("S");
  // The percent-encoded error decodes to <script>&'". The page shows it escaped, while the
  // delivered Error keeps the raw text.
  auto page = Get(s->RedirectURI() + "?error=%3Cscript%3E%26%27%22&state=S");
  EXPECT_EQ(page.status, 400);
  EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;&amp;&#39;&#34;"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("<script>")));
  EXPECT_THAT(page.body, HasSubstr("Authorization Failed - Orvik"));
  auto got = Delivered(*s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error, "<script>&'\"");
}

TEST(CallbackServer, WaitEndsWithTheContext) {
  auto s = Start();
  // Named variables, not a structured binding: lambdas below capture them.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  // The other thread may cancel before or during the wait; either way the wait ends with
  // kErrCanceled. The jthread joins at the end of the scope.
  std::jthread canceller([&] { cancel(); });
  auto got = s->WaitForCallback(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
}

TEST(CallbackServer, StoredRedirectURIs) {
  // taken holds a port, so the URI that names it fails with "address already in use", the text
  // ListenError recovers by binding again.
  auto taken = Start();
  std::string busy = taken->RedirectURI();
  struct Case {
    std::vector<std::string> uris;
    std::string want_error;
  } cases[] = {
      {{}, "no reusable callback URI stored"},
      {{"https://127.0.0.1:5/callback"}, "unsupported callback URI \"https://127.0.0.1:5/callback\""},
      {{"http://127.0.0.1:5/cb"}, "unsupported callback URI \"http://127.0.0.1:5/cb\""},
      {{"http://localhost:5/callback"}, "unsupported callback host \"localhost\""},
      {{"http://127.0.0.1/callback"}, "invalid callback port in \"http://127.0.0.1/callback\""},
      {{"http://127.0.0.1:0/callback"}, "invalid callback port in \"http://127.0.0.1:0/callback\""},
      {{busy}, "failed to start callback server: listen tcp 127.0.0.1:" + std::to_string(taken->Port()) +
                   ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    auto got = newCallbackServerForStoredRedirect(c.uris);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
  }
  int port = taken->Port();
  taken->Shutdown();
  // The localhost URI is skipped, and the busy URI binds now that taken has shut down. The URI
  // returned is the stored string itself.
  auto reused = newCallbackServerForStoredRedirect({"http://localhost:1/callback", busy});
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->second, busy);
  EXPECT_EQ(reused->first->Port(), port);
}

TEST(BrowserCommand, Platforms) {
  EXPECT_EQ(*browserCommand("linux", "u"), (std::vector<std::string>{"xdg-open", "u"}));
  EXPECT_EQ(*browserCommand("darwin", "u"), (std::vector<std::string>{"open", "u"}));
  EXPECT_EQ(*browserCommand("windows", "u"), (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "u"}));
  // A platform name without a command is an error that names the platform.
  EXPECT_EQ(browserCommand("plan9", "u").error().message(), "unsupported platform: plan9");
}

}  // namespace
}  // namespace orvik::upstreamoauth
