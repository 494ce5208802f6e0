/*
 * Runs the Hub account commands, the start-time sign-in and link, the profile seed pass and the
 * seeded sign-in sweep against a FakeHub and a temporary home directory. Most tests build a Home,
 * seed its configuration file, run one command with a Captured terminal and then check three
 * things: the printed text, the requests the FakeHub recorded and the file as read back. Browsers
 * are lambdas that play the user's part over real HTTP to the loopback servers, so state checks,
 * PKCE and refused forged requests are exercised end to end. upstreamoauth::openBrowser and
 * autoLinkEnv are saved and restored around their replacement, while onaCLIAvailable is set to
 * report no Ona CLI.
 */
#include "src/modes/cli/commands/hub_account.h"

#include "src/modes/cli/commands/auto_link.h"
#include "src/modes/cli/commands/profile_seed.h"
#include "src/modes/cli/commands/seed_auth_sweep.h"
#include "lib/base/filelock.h"
#include "lib/json/json.h"
#include "src/config/lock.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <thread>
#include <string>

#include "lib/base/crypto.h"
#include "lib/http/query.h"
#include "lib/http/url.h"
#include "src/auth/upstreamoauth/signin.h"
#include "src/config/config.h"
#include "src/modes/cli/commands/services.h"
#include "src/testing/fake_hub.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using testing_util::FakeHub;

// Captured terminal streams of one run.
struct Captured {
  // Buffers that open_memstream owns and grows; their pointer and length are brought up to date
  // only on fflush or fclose, so they must not be read between writes without a flush.
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  Terminal term;
  // Each stream writes into its own heap buffer, so the out and err texts stay apart until All
  // joins them.
  Captured() {
    term.out = open_memstream(&out_buf, &out_len);
    term.err = open_memstream(&err_buf, &err_len);
  }
  // Close must come before free, because fclose writes the final pointer and length into the
  // fields, and freeing first would leave the stream writing into freed memory.
  ~Captured() {
    Close();
    free(out_buf);
    free(err_buf);
  }
  // Nulling both streams makes a second Close, such as the one in the destructor, a no-op instead
  // of a double fclose.
  void Close() {
    if (term.out) std::fclose(term.out);
    if (term.err) std::fclose(term.err);
    term.out = term.err = nullptr;
  }
  // Flushing first makes out_len and err_len cover every write so far; all out text comes before
  // all err text, so the order of writes across the two streams is lost.
  std::string All() {
    std::fflush(term.out);
    std::fflush(term.err);
    return std::string(out_buf, out_len) + std::string(err_buf, err_len);
  }
};

// For its lifetime, HOME points at a fresh temp dir and the variables that could move the config
// or change the identity are unset, so LoadOrCreate("") resolves inside that dir. NO_COLOR=1 keeps
// the checked strings plain.
struct Home {
  testing_util::TempDir dir;
  testing_util::ScopedEnv env{{{"HOME", dir.path()},
                               {"XDG_CONFIG_HOME", std::nullopt},
                               {"ORVIK_DEPLOY_KEY", std::nullopt},
                               {"ORVIK_DEVICE_EMAIL", std::nullopt},
                               {"ORVIK_PROFILE", std::nullopt},
                               {"NO_COLOR", "1"}}};
  // The path is asked for afresh on each call; RefusesForgedCallbacks expects the file not to
  // exist after calling this, so asking for the path does not create the file.
  std::string ConfigPath() const { return config::LoadOrCreate("")->path; }
  // ASSERT_TRUE inside a helper only returns from the helper; the calling test carries on after a
  // failed save, with the failure recorded.
  void Write(const config::Config& c) const { ASSERT_TRUE(c.Save(ConfigPath())); }
  config::Config Read() const { return config::LoadOrCreate("")->config; }
};

// Sends a GET to an absolute URL and gives the status and Location.
std::pair<int, std::string> get(const std::string& url) {
  // Both failure paths give status 0 and an empty Location, so callers can compare the status
  // without checking for errors.
  auto u = http::ParseURL(url);
  if (!u) return {0, ""};
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  auto res = c.Get(u->RequestURI().c_str());
  if (!res) return {0, ""};
  return {res->status, res->get_header_value("Location")};
}

// A browser that follows the Hub's authorization redirect to the loopback
// callback, like a user approving the sign-in.
base::Status followAuthorization(const std::string& auth_url, std::string* callback_url) {
  // The Hub's authorize endpoint must redirect with 302; its Location is the loopback redirect_uri
  // carrying the code and the state.
  auto [status, location] = get(auth_url);
  if (status != 302) return base::Errorf("authorize answered {}", status);
  *callback_url = location;
  auto u = http::ParseURL(location);
  // An unknown path on the callback server is 404 and ends nothing.
  std::string other = "http://" + u->host + "/favicon.ico";
  // This runs before the real callback while the server is still waiting: a stray browser request
  // to another path must not end the sign-in.
  if (get(other).first != 404) return base::New("other path was not 404");
  // Only after this 200 does runLogin go on to the token exchange; the opener is called while the
  // callback server is already listening.
  if (get(location).first != 200) return base::New("callback was not 200");
  return base::Ok();
}

TEST(HubLoginTest, SignsInThroughTheBrowserAndKeepsTheLink) {
  Home home;
  FakeHub hub;
  // These link fields are seeded before the sign-in; the checks at the end show that login leaves
  // GatewayID, WorkspaceID and DeployKey untouched.
  config::Config seed = config::DefaultConfig();
  seed.Hub.GatewayID = "gw-kept";
  seed.Hub.WorkspaceID = "ws-kept";
  seed.Hub.DeployKey = "dk_kept";
  home.Write(seed);

  std::string auth_url, callback_url;
  Captured cap;
  int rc = runLogin({.hub_url = hub.Base(),
                     .port = 0,
                     .open_browser =
                         [&](const std::string& url) {
                           auth_url = url;
                           return followAuthorization(url, &callback_url);
                         },
                     .term = cap.term});
  std::string text = cap.All();
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("✓ Successfully logged in!"), std::string::npos);
  EXPECT_NE(text.find("dev@example.com"), std::string::npos);
  // at-1 is the FakeHub's access token; it must be stored but never appear in either stream.
  EXPECT_EQ(text.find("at-1"), std::string::npos) << "token printed";

  // The authorization request carries PKCE; the exchange proves it.
  auto q = http::ParseQuery(http::ParseURL(auth_url)->raw_query);
  EXPECT_EQ(q.Get("client_id"), "orvik-cli");
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  // 32 random bytes in unpadded base64url take ceil(32 × 4 / 3) = 43 characters.
  EXPECT_EQ(q.Get("state").size(), 43u);
  auto token_reqs = hub.RequestsTo("token");
  ASSERT_EQ(token_reqs.size(), 1u);
  auto form = http::ParseQuery(token_reqs[0].body);
  EXPECT_EQ(form.Get("code"), "code-1");
  EXPECT_EQ(form.Get("grant_type"), "authorization_code");
  // S256 means the challenge is the unpadded base64url of SHA-256(verifier); the verifier sent to
  // the token endpoint must hash to the challenge sent earlier in the authorize URL.
  EXPECT_EQ(base::Base64URLEncode(base::SHA256(form.Get("code_verifier")), false), q.Get("code_challenge"));
  EXPECT_EQ(form.Get("redirect_uri"), q.Get("redirect_uri"));
  ASSERT_EQ(hub.RequestsTo("userinfo").size(), 1u);
  // The new access token is used once, on userinfo, which gives the e-mail printed above.
  EXPECT_EQ(hub.RequestsTo("userinfo")[0].Header("Authorization"), "Bearer at-1");

  config::Config c = home.Read();
  EXPECT_TRUE(c.Hub.Enabled);
  EXPECT_EQ(c.Hub.URL, hub.Base());
  EXPECT_EQ(c.Hub.AccessToken, "at-1");
  EXPECT_EQ(c.Hub.RefreshToken, "rt-1");
  EXPECT_EQ(c.Hub.TokenEndpoint, hub.Base() + "/oauth/token");
  // The expiry saved from the token response lies in the future.
  EXPECT_FALSE(c.Hub.IsTokenExpired());
  EXPECT_EQ(c.Hub.GatewayID, "gw-kept");
  EXPECT_EQ(c.Hub.WorkspaceID, "ws-kept");
  EXPECT_EQ(c.Hub.DeployKey, "dk_kept");
  // The file holds tokens, so it must be readable and writable by its owner only.
  EXPECT_EQ(testing_util::ModeOf(home.ConfigPath()), 0600);

  // Signed in now: a second login says so and asks nothing of the Hub.
  Captured again;
  EXPECT_EQ(runLogin({.hub_url = hub.Base(), .port = 0, .term = again.term}), 0);
  EXPECT_NE(again.All().find("You are already logged in."), std::string::npos);
  // Still one discovery request in total, the first login's: the second run returned before
  // contacting the Hub.
  EXPECT_EQ(hub.RequestsTo("discovery").size(), 1u);
}

TEST(HubLoginTest, RefusesForgedCallbacks) {
  struct Case {
    const char* name;
    std::string query;  // sent to /callback; "{state}" is the real state
    std::string want;
  };
  // The real state is placed only in the cases that must get past the state check; "wrong state"
  // carries a code yet fails on the state alone.
  const Case cases[] = {
      {"wrong state", "code=evil&state=forged", "state mismatch"},
      {"no state", "code=evil", "no state in callback"},
      {"no code", "state={state}", "no code in callback"},
      {"denied", "error=access_denied&error_description=User%20said%20no&state={state}",
       "oauth2 error: access_denied: User said no"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Home home;
    FakeHub hub;
    std::string state;
    Captured cap;
    int rc = runLogin({.hub_url = hub.Base(),
                       .port = 0,
                       .open_browser =
                           [&](const std::string& url) {
                             auto q = http::ParseQuery(http::ParseURL(url)->raw_query);
                             state = q.Get("state");
                             std::string query = tc.query;
                             // 7 is the length of "{state}"; the state is query-escaped, because
                             // base64url text could otherwise be altered in transit.
                             if (auto p = query.find("{state}"); p != std::string::npos)
                               query.replace(p, 7, http::QueryEscape(state));
                             auto [status, loc] = get(q.Get("redirect_uri") + "?" + query);
                             return status == 200 ? base::Ok() : base::Status(base::New("callback failed"));
                           },
                       .term = cap.term});
    std::string text = cap.All();
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find("Authentication failed: " + tc.want), std::string::npos) << text;
    // For "wrong state", state still holds the real value taken from the authorize URL, so the
    // check covers every case.
    EXPECT_EQ(text.find(state), std::string::npos) << "expected state shown";
    EXPECT_TRUE(hub.RequestsTo("token").empty());
    // No token exchange and no file written: a refused sign-in leaves the Home exactly as it
    // began, with no configuration.
    EXPECT_FALSE(testing_util::Exists(home.ConfigPath()));
  }
}

TEST(HubLoginTest, TakenCallbackPortFailsBeforeTheBrowserOpens) {
  Home home;
  FakeHub hub;
  httplib::Server taken;
  // The server binds the port and holds it for the whole test, so runLogin's own bind to it fails.
  int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  bool opened = false;
  Captured cap;
  int rc = runLogin({.hub_url = hub.Base(),
                     .port = port,
                     .open_browser = [&](const std::string&) { return opened = true, base::Ok(); },
                     .term = cap.term});
  std::string text = cap.All();
  EXPECT_EQ(rc, 1);
  // The callback server is started before the opener is called, so a bind failure never sends the
  // user to a sign-in whose callback could not arrive.
  EXPECT_FALSE(opened);
  EXPECT_NE(text.find("Failed to start callback server: "), std::string::npos) << text;
  EXPECT_NE(text.find("Port " + std::to_string(port) + " may be in use."), std::string::npos) << text;
}

TEST(HubAccountTest, LinkUnlinkLogoutRoundTrip) {
  Home home;
  FakeHub hub;
  config::Config seed = config::DefaultConfig();
  seed.Hub.URL = hub.Base();
  seed.Hub.AccessToken = "at-user";
  seed.Hub.RefreshToken = "rt-user";
  seed.Hub.TokenEndpoint = hub.Base() + "/oauth/token";
  home.Write(seed);

  auto link = [&] {
    Captured cap;
    int rc = runLink({.workspace_id = "ws-1", .device_name = "laptop", .term = cap.term});
    std::string text = cap.All();
    EXPECT_EQ(rc, 0) << text;
    EXPECT_NE(text.find("✓ Device linked successfully!"), std::string::npos) << text;
  };
  link();
  auto links = hub.RequestsTo("link");
  ASSERT_EQ(links.size(), 1u);
  // A user-token device links with its access token as the bearer.
  EXPECT_EQ(links[0].Header("Authorization"), "Bearer at-user");
  EXPECT_NE(links[0].body.find("\"workspace_id\":\"ws-1\""), std::string::npos);
  EXPECT_NE(links[0].body.find("\"gateway_name\":\"laptop\""), std::string::npos);
  // An explicit workspace skips the workspace list entirely.
  EXPECT_TRUE(hub.RequestsTo("workspaces").empty());
  config::Config c = home.Read();
  // gw-fake is the gateway id that the FakeHub's link reply gives when no other reply was queued.
  EXPECT_EQ(c.Hub.GatewayID, "gw-fake");
  EXPECT_EQ(c.Hub.WorkspaceID, "ws-1");
  EXPECT_TRUE(c.Hub.Enabled);

  {
    Captured cap;  // already linked: nothing sent
    EXPECT_EQ(runLink({.workspace_id = "ws-2", .device_name = "x", .term = cap.term}), 0);
    EXPECT_NE(cap.All().find("This device is already linked."), std::string::npos);
    EXPECT_EQ(hub.RequestsTo("link").size(), 1u);
  }
  {
    Captured cap;  // no terminal, no --force: nothing changes
    // A canceled unlink still exits with 0.
    EXPECT_EQ(runUnlink(false, cap.term), 0);
    EXPECT_NE(cap.All().find("Canceled."), std::string::npos);
    EXPECT_EQ(home.Read().Hub.GatewayID, "gw-fake");
  }

  struct UnlinkCase {
    const char* name;
    std::optional<FakeHub::Reply> reply;
    std::string want;
  };
  // A refusal in the body and a 401 both end in a warning only; in every case the local link is
  // still cleared.
  const UnlinkCase unlinks[] = {
      {"confirmed", std::nullopt, "✓ Device unlinked successfully!"},
      {"refused", FakeHub::Reply{.body = R"({"success":false,"message":"gateway is locked"})"},
       "Warning: Could not notify hub: gateway is locked"},
      {"rejected", FakeHub::Reply{.status = 401, .body = R"({"error":"revoked"})"}, "Warning: Could not notify hub: "},
  };
  for (const auto& tc : unlinks) {
    SCOPED_TRACE(tc.name);
    // Each case needs a linked device; the first case starts linked, and the later ones relink
    // because the previous case cleared the link.
    if (home.Read().Hub.GatewayID.empty()) link();
    // Cases without a reply use the FakeHub's default unlink answer.
    if (tc.reply) hub.Push("unlink", *tc.reply);
    Captured cap;
    EXPECT_EQ(runUnlink(true, cap.term), 0);
    std::string text = cap.All();
    EXPECT_NE(text.find(tc.want), std::string::npos) << text;
    if (tc.reply) {
      // A warning case must not also report success.
      EXPECT_EQ(text.find("unlinked successfully"), std::string::npos) << text;
    }
    c = home.Read();
    EXPECT_TRUE(c.Hub.GatewayID.empty());
    EXPECT_TRUE(c.Hub.WorkspaceID.empty());
    // Unlinking drops only the link; the user's access token stays.
    EXPECT_EQ(c.Hub.AccessToken, "at-user");
  }
  // The gateway id saved by link is part of the unlink path.
  EXPECT_EQ(hub.RequestsTo("unlink").back().path, "/api/v1/gateways/gw-fake/unlink");

  link();
  size_t unlinks_before = hub.RequestsTo("unlink").size();
  Captured cap;
  EXPECT_EQ(runLogout(true, cap.term), 0);
  EXPECT_NE(cap.All().find("✓ Logged out successfully!"), std::string::npos);
  // Logout also unlinks a linked device, adding exactly one unlink request.
  EXPECT_EQ(hub.RequestsTo("unlink").size(), unlinks_before + 1);
  c = home.Read();
  EXPECT_FALSE(c.Hub.Enabled);
  EXPECT_TRUE(c.Hub.GatewayID.empty() && c.Hub.WorkspaceID.empty() && c.Hub.AccessToken.empty() &&
              c.Hub.RefreshToken.empty() && c.Hub.TokenExpiry.empty() && c.Hub.SyncToken.empty());
  // Logout clears credentials and link but keeps where the Hub is.
  EXPECT_EQ(c.Hub.URL, hub.Base());
  EXPECT_EQ(c.Hub.TokenEndpoint, hub.Base() + "/oauth/token");
}

// Without --workspace the Hub's list is asked for; an empty one ends the
// command as a cancel. A logout that cannot ask (no terminal) changes nothing.
TEST(HubAccountTest, LinkWithoutWorkspacesAndLogoutWithoutATerminal) {
  Home home;
  FakeHub hub;
  config::Config seed = config::DefaultConfig();
  seed.Hub.URL = hub.Base();
  seed.Hub.AccessToken = "at-user";
  // An empty GatewayID marks the device as not linked, so link goes ahead and asks for the
  // workspace list.
  seed.Hub.GatewayID = "";
  home.Write(seed);
  {
    Captured cap;
    EXPECT_EQ(runLink({.device_name = "laptop", .term = cap.term}), 0);
    std::string text = cap.All();
    size_t a = text.find("Fetching workspaces..."), b = text.find("No workspaces found."),
           c = text.find("Create a workspace at " + hub.Base() + " first."),
           d = text.find("No workspace selected. Canceled.");
    // npos is the largest size_t, so if any of a, b or c were missing, a later `<` would be false;
    // with d checked against npos, this one line proves all four messages appear, in order.
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c < d && d != std::string::npos) << text;
    EXPECT_EQ(hub.RequestsTo("workspaces").size(), 1u);
    EXPECT_TRUE(hub.RequestsTo("link").empty());
  }
  seed.Hub.GatewayID = "gw-1";
  home.Write(seed);
  // A byte-for-byte comparison shows the file was not even rewritten with the same content.
  std::string before = testing_util::ReadText(home.ConfigPath());
  Captured cap;
  EXPECT_EQ(runLogout(false, cap.term), 0);
  EXPECT_NE(cap.All().find("Canceled."), std::string::npos);
  EXPECT_EQ(testing_util::ReadText(home.ConfigPath()), before);
  EXPECT_TRUE(hub.RequestsTo("unlink").empty());
}

TEST(HubAccountTest, DeployKeyDeviceLinksThroughItsKeyAndLogoutSaysWhy) {
  Home home;
  FakeHub hub;
  // Padded, mixed case and different from the saved DeviceEmail: the request below shows the
  // environment value wins and is trimmed and lowercased.
  testing_util::ScopedEnv email{{{"ORVIK_DEVICE_EMAIL", "  Dev@Example.COM "}}};
  // With the Ona probe off, the identity comes only from the environment and the configuration.
  onaCLIAvailable = [] { return false; };
  config::Config seed = config::DefaultConfig();
  seed.Hub.URL = hub.Base();
  seed.Hub.DeployKey = "dk_workspace";
  seed.Hub.DeviceEmail = "other@example.com";
  home.Write(seed);
  std::string before = testing_util::ReadText(home.ConfigPath());

  {
    Captured cap;
    // Even with force, a deploy-key device with no user token is not logged out: the message names
    // the deploy key and the file stays as it was.
    EXPECT_EQ(runLogout(true, cap.term), 0);
    std::string text = cap.All();
    EXPECT_EQ(text.find("You are not logged in."), std::string::npos) << text;
    EXPECT_NE(text.find("deploy key"), std::string::npos) << text;
    EXPECT_EQ(testing_util::ReadText(home.ConfigPath()), before);
  }
  // The link reply carries a profile; its entries are what the profile seed pass later works
  // through.
  hub.Push("link", {.body = R"({"gateway_id":"gw-dk","workspace":{"id":"ws-dk","name":"Team"},)"
                            R"("profile_id":"p1","profile_version":3,)"
                            R"("profile_entries":[{"name":"docs","url":"https://docs.example.com/mcp","enabled":true}]})"});
  Captured cap;
  // No workspace and no device name: with a deploy key and no user token, the link goes through
  // the key.
  int rc = runLink({.term = cap.term});
  std::string text = cap.All();
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("Linked device gw-dk"), std::string::npos) << text;
  auto links = hub.RequestsTo("link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Header("Authorization"), "Bearer dk_workspace");
  // The workspace is sent empty; the one saved comes from the reply (ws-dk), so the key decides
  // the workspace.
  EXPECT_NE(links[0].body.find("\"workspace_id\":\"\""), std::string::npos) << links[0].body;
  EXPECT_NE(links[0].body.find("\"device_user_email\":\"dev@example.com\""), std::string::npos) << links[0].body;
  config::Config c = home.Read();
  EXPECT_EQ(c.Hub.GatewayID, "gw-dk");
  EXPECT_EQ(c.Hub.WorkspaceID, "ws-dk");
  EXPECT_EQ(c.Hub.DeployKey, "dk_workspace");
  ASSERT_TRUE(c.Hub.Profile.has_value());
  EXPECT_EQ(c.Hub.Profile->ID, "p1");
  ASSERT_EQ(c.Hub.Profile->Entries.size(), 1u);
  // Entries from the Hub are saved as "pending" for the seed pass to settle.
  EXPECT_EQ(c.Hub.Profile->Entries[0].Status, "pending");

  // A second link through the key finds the saved id and sends nothing.
  auto again = performDeployKeyLink(base::Context::Background(), c, home.ConfigPath(), cap.term.err);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(hub.RequestsTo("link").size(), 1u);
  // Sets the global probe once more; it is not restored to its value from before the test.
  onaCLIAvailable = [] { return false; };
}

// `hub` opens the default Hub whatever the configuration names, and a
// browser that cannot start is only a hint.
TEST(HubCommandTest, OpensTheDefaultHub) {
  Home home;
  config::Config seed = config::DefaultConfig();
  // A self-hosted URL in the configuration must play no part: neither the opened URL nor the text
  // may mention it.
  seed.Hub.URL = "https://hub.self-hosted.example";
  home.Write(seed);
  // The opener is process-wide; it is restored at the end, which only EXPECTs stand before, so the
  // restore always runs.
  auto saved = upstreamoauth::openBrowser;
  for (bool works : {true, false}) {
    SCOPED_TRACE(works ? "browser opens" : "no browser");
    std::vector<std::string> opened;
    upstreamoauth::openBrowser = [&](const std::string& url) -> base::Status {
      opened.push_back(url);
      if (works) return base::Ok();
      // An error like a failed exec of xdg-open, the case where the hint must appear.
      return base::New("exec: \"xdg-open\": executable file not found in $PATH");
    };
    Captured cap;
    openHub(cap.term.out);
    std::string text = cap.All();
    const std::string def = services().DefaultHubURL();
    EXPECT_EQ(opened, std::vector<std::string>{def});
    // rfind(prefix, 0) == 0 is a starts-with test: the output must begin with this banner and the
    // default URL.
    EXPECT_EQ(text.rfind("Opening Orvik Hub in your browser...\n  " + def + "\n\n", 0), 0u) << text;
    // The hint appears exactly when the opener failed.
    EXPECT_EQ(text.find("If the browser didn't open, visit the URL above.") != std::string::npos, !works) << text;
    EXPECT_EQ(text.find("self-hosted"), std::string::npos);
  }
  upstreamoauth::openBrowser = saved;
}

TEST(DeviceIdentityTest, OnaGatewayNames) {
  struct Case {
    std::string email, env, want;
  };
  // Worked cases: the prefix is the e-mail's part before '@' (builder); an empty environment id
  // adds only "-ona"; "abc-def" loses its dash; the 13-character "0123456789abc" is cut to its
  // first 8 characters; an empty local part keeps the whole address.
  const Case cases[] = {
      {"builder@example.com", "01234567-89ab-cdef-0123-456789abcdef", "builder-ona-cdef0123"},
      {"builder@example.com", "abc-def", "builder-ona-abcdef"},
      {"builder@example.com", "", "builder-ona"},
      {"@example.com", "", "@example.com-ona"},
      {"builder@example.com", "0123456789abc", "builder-ona-01234567"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.email + " " + tc.env);
    EXPECT_EQ(formatOnaGatewayName(tc.email, tc.env), tc.want);
  }
  // Whitespace, including the newline, is trimmed and the text is lowercased.
  EXPECT_EQ(normalizeDeviceEmail("  A@B.C \n"), "a@b.c");
  // A blank environment variable counts as unset, so the saved DeviceEmail is used, normalised.
  testing_util::ScopedEnv blanks{{{"ORVIK_DEVICE_EMAIL", "   "}}};
  config::Config c = config::DefaultConfig();
  c.Hub.DeviceEmail = "Saved@Example.com";
  EXPECT_EQ(resolveDeviceIdentity(&c).email, "saved@example.com");
}


// What a browser on this machine (or a page of another site) can send to the
// start-time sign-in's loopback server.
struct Sent {
  int status = 0;
  std::string location, body;
};
// The Origin header is sent only when one is given, the way a same-machine tool would send it; a
// POST sends an empty form body.
Sent send(const std::string& method, const std::string& url, const std::string& origin = "") {
  auto u = http::ParseURL(url);
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  httplib::Headers h;
  if (!origin.empty()) h.emplace("Origin", origin);
  auto res = method == "POST" ? c.Post(u->RequestURI().c_str(), h, "", "application/x-www-form-urlencoded")
                              : c.Get(u->RequestURI().c_str(), h);
  // A transport failure gives status 0 with empty fields.
  if (!res) return {};
  return {res->status, res->get_header_value("Location"), res->body};
}

// saved is copied at construction, before SetUp, and put back in TearDown, so replacing
// open_browser, wait or report_diagnostics never leaks into another test.
struct AutoLinkFixture : ::testing::Test {
  Home home;
  FakeHub hub;
  AutoLinkEnv saved = autoLinkEnv();
  // Counts diagnostics reports; atomic because the sign-in's server threads may report.
  std::atomic<int> reports{0};
  void SetUp() override {
    autoLinkEnv().report_diagnostics = [this](const std::string&, const std::string&) { ++reports; };
    config::Config seed = config::DefaultConfig();
    seed.Hub.URL = hub.Base();
    home.Write(seed);
    // The "me" answer supplies the user and organisation that the start-time sign-in needs before
    // it lists workspaces.
    hub.SetHandler("me", [](const FakeHub::Request&) {
      return FakeHub::Reply{.body = R"({"user":{"id":"u1","email":"dev@example.com"},"organizations":[{"id":"o1","name":"Org"}]})"};
    });
  }
  void TearDown() override { autoLinkEnv() = saved; }
  void Workspaces(const std::string& list) {
    hub.SetHandler("workspaces", [list](const FakeHub::Request&) {
      return FakeHub::Reply{.body = "{\"workspaces\":[" + list + "]}"};
    });
  }
  // Rereads the file each time, so Run sees what earlier steps saved.
  void Run() { autoLoginAndLink(home.Read(), home.ConfigPath(), "1.0.0", false); }
};

// Where the Hub's page sends the browser back: the callback it was given.
std::string callbackOf(const std::string& signin_url) {
  // The loopback callback URL handed to the Hub, with its state already in the query, which is why
  // the tests append "&token=..." to it.
  return http::ParseQuery(http::ParseURL(signin_url)->raw_query).Get("callback");
}
std::string base(const std::string& url) {
  // Scheme plus host and port of the callback, used both as the URL base and as the same-site
  // Origin.
  auto u = http::ParseURL(url);
  return "http://" + u->host;
}

TEST_F(AutoLinkFixture, ForgedRequestsAreRefusedAndTheRealSignInLinks) {
  Workspaces(R"({"id":"ws-1","name":"R&D","org_name":"Org"},{"id":"ws-2","name":"Ops","org_name":"Org"})");
  std::vector<std::string> problems;
  autoLinkEnv().open_browser = [&](const std::string& url) -> base::Status {
    std::string cb = callbackOf(url);
    std::string origin = base(cb);
    struct Forged {
      const char* name;
      std::string method, url, origin;
    };
    // Each request lacks the state or uses the wrong method, and each must get 403.
    const Forged forged[] = {
        {"callback without state", "GET", origin + "/callback?token=planted", ""},
        {"callback with a guessed state", "GET", origin + "/callback?state=guess&token=planted", ""},
        {"select-workspace by GET", "GET", origin + "/select-workspace?id=ws-evil", ""},
        {"select-workspace by POST without state", "POST", origin + "/select-workspace?id=ws-evil", ""},
    };
    for (const auto& f : forged) {
      Sent r = send(f.method, f.url, f.origin);
      if (r.status != 403) problems.push_back(std::string(f.name) + ": " + std::to_string(r.status));
    }
    // The genuine callback (cb holds the real state) answers 302 to the workspace picker; the
    // Location is a path on the same server.
    Sent cbr = send("GET", cb + "&token=tok-1&email=dev%40example.com&expires_at=2099-01-01T00:00:00Z");
    if (cbr.status != 302) problems.push_back("callback " + std::to_string(cbr.status));
    Sent setup = send("GET", origin + cbr.location);
    if (setup.body.find("Select Workspace") == std::string::npos) problems.push_back("no picker");
    // The picker's own form target, as its page gives it.
    size_t at = setup.body.find("/select-workspace?id=ws-2");
    std::string action = setup.body.substr(at, setup.body.find('"', at) - at);
    // The page HTML-escapes '&' in the action, so it is turned back before being used as a URL.
    for (size_t p; (p = action.find("&amp;")) != std::string::npos;) action.replace(p, 5, "&");
    // Even the real action with its state is refused by GET or with another site's Origin.
    const Forged wrong[] = {
        {"picker form by GET", "GET", origin + action, ""},
        {"picker form from another site", "POST", origin + action, "https://evil.example"},
    };
    for (const auto& f : wrong) {
      Sent r = send(f.method, f.url, f.origin);
      if (r.status != 403) problems.push_back(std::string(f.name) + ": " + std::to_string(r.status));
    }
    // A POST of the real action from the loopback's own origin is the one accepted request.
    Sent picked = send("POST", origin + action, origin);
    if (picked.body.find("Linked!") == std::string::npos) problems.push_back("not linked: " + picked.body);
    return base::Ok();
  };
  Run();
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  config::Config c = home.Read();
  EXPECT_EQ(c.Hub.AccessToken, "tok-1");
  EXPECT_EQ(c.Hub.GatewayID, "gw-fake");
  EXPECT_EQ(c.Hub.WorkspaceID, "ws-2");
  auto links = hub.RequestsTo("link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Header("Authorization"), "Bearer tok-1");
  // Exactly one diagnostics report for the whole successful sign-in.
  EXPECT_EQ(reports.load(), 1);
}

TEST_F(AutoLinkFixture, ParallelFirstStartsOpenOneSignIn) {
  Workspaces(R"({"id":"ws-1","name":"Only","org_name":"Org"})");
  std::atomic<int> opened{0};
  autoLinkEnv().open_browser = [&](const std::string& url) -> base::Status {
    ++opened;
    std::string cb = callbackOf(url);
    // Only the token is sent; no e-mail or expiry is needed for the link to complete.
    Sent r = send("GET", cb + "&token=tok-1");
    send("GET", base(cb) + r.location);
    return base::Ok();
  };
  config::Config cfg = home.Read();
  std::string path = home.ConfigPath();
  std::vector<std::thread> starts;
  // Four threads start at once on the same read-only config; only one browser may open and only
  // one link request may reach the Hub.
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { autoLoginAndLink(cfg, path, "1.0.0", false); });
  for (auto& t : starts) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(hub.RequestsTo("link").size(), 1u);
  config::Config c = home.Read();
  EXPECT_EQ(c.Hub.AccessToken, "tok-1");
  EXPECT_EQ(c.Hub.GatewayID, "gw-fake");
  EXPECT_EQ(c.Hub.WorkspaceID, "ws-1");
}


// Gateways started together on a signed-in (or deploy-key) device that is
// not linked yet send one link request between them.
TEST_F(AutoLinkFixture, ParallelStartsOfAnUnlinkedDeviceLinkOnce) {
  Workspaces(R"({"id":"ws-1","name":"Only","org_name":"Org"})");
  onaCLIAvailable = [] { return false; };
  struct Case {
    const char* name;
    std::function<void(config::Config&)> credentials;
  } cases[] = {
      {"user token", [](config::Config& c) { c.Hub.SetLoginToken("tok-1", base::Now() + std::chrono::hours(1)); }},
      {"deploy key", [](config::Config& c) { c.Hub.DeployKey = "dk_team"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::Config cfg = config::DefaultConfig();
    cfg.Hub.URL = hub.Base();
    tc.credentials(cfg);
    home.Write(cfg);
    // The FakeHub persists across cases, so the count is taken relative to the previous case.
    size_t before = hub.RequestsTo("link").size();
    std::string path = home.ConfigPath();
    std::vector<std::thread> starts;
    for (int i = 0; i < 4; ++i) starts.emplace_back([&] { tryAutoLink(cfg, path, "1.0.0", false); });
    for (auto& t : starts) t.join();
    EXPECT_EQ(hub.RequestsTo("link").size(), before + 1);
    EXPECT_EQ(home.Read().Hub.GatewayID, "gw-fake");
  }
}

// A sign-in whose configuration file stops loading meanwhile saves nothing:
// writing the defaults over it would lose the user's settings.
TEST_F(AutoLinkFixture, AFileThatNoLongerLoadsIsNotOverwritten) {
  Workspaces(R"({"id":"ws-1","name":"Only","org_name":"Org"})");
  // Text that no longer loads, written while the sign-in waits for the browser.
  const std::string broken = "hub: [this is not\n";
  autoLinkEnv().open_browser = [&](const std::string& url) -> base::Status {
    // Written between the start of the sign-in and its save, so the save meets a file that fails
    // to load.
    testing_util::WriteText(home.ConfigPath(), broken, 0600);
    std::string cb = callbackOf(url);
    Sent r = send("GET", cb + "&token=tok-1");
    send("GET", base(cb) + r.location);
    return base::Ok();
  };
  std::string path = home.ConfigPath();
  autoLoginAndLink(home.Read(), path, "1.0.0", false);
  EXPECT_EQ(testing_util::ReadText(path), broken);
}

// Callbacks that do not carry the sign-in's state change nothing, even when
// nothing else ever arrives; a browser connection left open does not hold
// up the end of the sign-in.
TEST_F(AutoLinkFixture, ForgedCallbacksAloneChangeNothing) {
  // No real callback ever arrives, so a 1-second wait bounds how long Run takes.
  autoLinkEnv().wait = std::chrono::seconds(1);
  int idle = -1;
  std::vector<int> statuses;
  autoLinkEnv().open_browser = [&](const std::string& url) -> base::Status {
    std::string origin = base(callbackOf(url));
    for (const char* q : {"/callback?token=planted", "/callback?state=guess&token=planted",
                          "/callback?token=planted&expires_at=2099-01-01T00:00:00Z"}) {
      statuses.push_back(send("GET", origin + q).status);
    }
    statuses.push_back(send("POST", origin + "/select-workspace?id=ws-evil").status);
    auto u = http::ParseURL(origin);
    // A raw connection that sends nothing and stays open until after Run; Run returning shows it
    // does not hold up the end of the sign-in.
    idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(u->Port())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::New("connect failed");
    return base::Ok();
  };
  std::string before = testing_util::ReadText(home.ConfigPath());
  Run();
  if (idle >= 0) ::close(idle);
  // The three forged callbacks and the forged select-workspace POST, all refused.
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403}));
  EXPECT_EQ(testing_util::ReadText(home.ConfigPath()), before);
  EXPECT_TRUE(hub.RequestsTo("link").empty());
  EXPECT_EQ(reports.load(), 0);
}

// Every test entry starts enabled and "pending", the state a link saves entries in.
config::ProfileEntry entry(std::string name, std::string url, std::string source, std::string mode = "") {
  config::ProfileEntry e;
  e.Name = std::move(name);
  e.URL = std::move(url);
  e.Source = std::move(source);
  e.Enabled = true;
  e.CredentialMode = std::move(mode);
  e.Status = "pending";
  return e;
}

TEST(ProfileSeedTest, StatusesWithoutGovernanceStoreAndABoundedLockWait) {
  Home home;
  config::Config seed = config::DefaultConfig();
  seed.Hub.Profile = config::ProfileConfig{.ID = "p1", .Version = 1};
  seed.Hub.Profile->Entries = {
      entry("both", "https://a.example.com/mcp", "npm:a"),
      entry("team", "https://b.example.com/mcp", "", "team"),
      entry("docs", "https://docs.example.com/mcp", "", " none "),
  };
  home.Write(seed);
  std::string path = home.ConfigPath();

  {
    // A holder that never lets go: the pass ends at its limit, file as it was.
    auto held = config::LockConfigFile(path);
    ASSERT_TRUE(held);
    std::string before = testing_util::ReadText(path);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    auto st = applyProfileSeed(ctx, path);
    cancel();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("lock config for profile seed: "), std::string::npos) << st.error().message();
    EXPECT_EQ(testing_util::ReadText(path), before);
  }

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(applyProfileSeed(base::Context::Background(), path));
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("allowing add"), std::string::npos) << said;
  config::Config c = home.Read();
  ASSERT_EQ(c.Hub.Profile->Entries.size(), 3u);
  // The first two entries are judged invalid: the first has both a URL and a Source, the second
  // has mode "team".
  EXPECT_EQ(c.Hub.Profile->Entries[0].Status, "invalid");
  EXPECT_EQ(c.Hub.Profile->Entries[1].Status, "invalid");
  // No governance store on this device: the entry is kept out and retried.
  EXPECT_EQ(c.Hub.Profile->Entries[2].Status, "failed");
  EXPECT_EQ(c.Hub.Profile->Entries[2].Attempts, 1);
  EXPECT_TRUE(c.Upstream.empty());

  // A store that cannot answer refuses as well: the check's own failure
  // never lets a pushed connector in.
  std::filesystem::create_directories(config::StateDir());
  // A file that is not a database stands in the governance store's place, so the check itself
  // fails.
  testing_util::WriteText(config::StateDir() + "/orvik.db", "not a database");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(applyProfileSeed(base::Context::Background(), path));
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find("allowing add"), std::string::npos) << said;
  c = home.Read();
  EXPECT_EQ(c.Hub.Profile->Entries[2].Status, "failed");
  // Each failing pass adds one attempt, so 1 becomes 2.
  EXPECT_EQ(c.Hub.Profile->Entries[2].Attempts, 2);
  EXPECT_TRUE(c.Upstream.empty());

  // Settled entries only: the pass needs no lock at all.
  for (auto& e : c.Hub.Profile->Entries) {
    // Attempts at 10 counts as settled: with the lock held and a 60-second limit, the pass
    // succeeding shows it returned without waiting for the lock.
    if (e.Status == "failed") e.Attempts = 10;
  }
  home.Write(c);
  auto held = config::LockConfigFile(path);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  EXPECT_TRUE(applyProfileSeed(ctx, path));
  cancel();
}


// Records every connector it is asked to sign in; "beta" fails to start, and every other name gets
// a sign-in URL.
struct FakeSignIns : seedAuthAggregator {
  std::vector<UpstreamInfo> infos;
  std::vector<std::string> tried;
  std::pair<std::string, base::Status> RetriggerOAuth(const base::Context&, const std::string& name) override {
    tried.push_back(name);
    if (name == "beta") return {"", base::New("authorization server unreachable")};
    return {"https://auth.example.com/" + name, base::Ok()};
  }
  std::vector<UpstreamInfo> UpstreamInfos() override { return infos; }
};

TEST(SeedAuthSweepTest, TriesEachSeededConnectorOnceADayAndOneProcessAtATime) {
  testing_util::TempDir state;
  testing_util::ScopedEnv env{{{"ORVIK_NO_SEED_AUTH", std::nullopt}}};
  FakeSignIns agg;
  // Only needs_auth connectors with the oauth method that are seeded are candidates; healthy, pat
  // and own, which is enabled but not seeded, are never tried.
  agg.infos = {{.Name = "zeta", .State = "needs_auth", .AuthMethod = "oauth"},
               {.Name = "alpha", .State = "needs_auth", .AuthMethod = "oauth"},
               {.Name = "beta", .State = "needs_auth", .AuthMethod = "oauth"},
               {.Name = "recent", .State = "needs_auth", .AuthMethod = "oauth"},
               {.Name = "healthy", .State = "healthy", .AuthMethod = "oauth"},
               {.Name = "pat", .State = "needs_auth", .AuthMethod = "pat"},
               {.Name = "own", .State = "needs_auth", .AuthMethod = "oauth"}};
  base::Time now = base::Now();
  // now is fixed, so the stored attempt times compare exactly.
  seedAuthSweeper sweeper{.aggregator = &agg,
                          .seeded = {"zeta", "alpha", "beta", "recent", "healthy", "pat"},
                          .enabled = {"zeta", "alpha", "beta", "recent", "healthy", "pat", "own"},
                          .stateDir = state.path(),
                          .now = [&] { return now; }};
  std::string marker = state.Join("profile-seed-auth.json");
  // recent was tried 23 hours ago, under a day, so it is skipped; zeta was tried 25 hours ago, so
  // it is due again.
  writeAttempts(base::Context::Background(), marker,
                {{"recent", now - std::chrono::hours(23)}, {"zeta", now - std::chrono::hours(25)}});

  {
    // Another gateway process is sweeping: this one leaves it alone.
    auto other = base::FileLock::Open(marker + ".lock");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Lock());
    sweeper.run(base::Context::Background());
    EXPECT_TRUE(agg.tried.empty());
  }
  sweeper.run(base::Context::Background());
  // The candidates are tried in name order, not in the order of infos.
  EXPECT_EQ(agg.tried, (std::vector<std::string>{"alpha", "beta", "zeta"}));
  auto attempts = readAttempts(base::Context::Background(), marker);
  EXPECT_EQ(attempts.count("beta"), 0u) << "a sign-in that did not start is retried next time";
  EXPECT_EQ(attempts.at("alpha"), now);
  EXPECT_EQ(attempts.at("zeta"), now);
  // A skipped connector keeps its old time.
  EXPECT_EQ(attempts.at("recent"), now - std::chrono::hours(23));
  EXPECT_EQ(testing_util::ModeOf(marker), 0600);

  // A marker that is no object of times is ignored and rewritten whole.
  testing_util::WriteText(marker, R"({"alpha":"yesterday"})");
  agg.tried.clear();
  sweeper.run(base::Context::Background());
  EXPECT_EQ(agg.tried, (std::vector<std::string>{"alpha", "beta", "recent", "zeta"}));
  EXPECT_TRUE(json::Parse(testing_util::ReadText(marker))->IsObject());
  // The rewritten marker stores the new attempt times.
  EXPECT_EQ(readAttempts(base::Context::Background(), marker).at("alpha"), now);
}

}  // namespace
}  // namespace orvik::cli::commands
