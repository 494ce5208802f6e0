// Hub sign-in against a fake identity server and a fake OAuth server on
// loopback, and the workspace permissions of the signed-in user.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

using testing::Running;

// FakeOry answers the identity server's whoami and the OAuth server's
// introspection from fixed tables.
class FakeOry {
 public:
  // Serves two routes from fixed tables. The constructor returns only after the listening thread
  // reports running, so a test can connect at once.
  FakeOry() {
    srv_.Get("/sessions/whoami", [](const httplib::Request& req, httplib::Response& res) {
      std::string token = req.get_header_value("X-Session-Token");
      // Only this exact Cookie header maps to the good session. It has no ory_kratos_session
      // cookie, so success proves the whole-header check ran.
      if (token.empty() && req.get_header_value("Cookie") == "theme=dark; sid=cookie-session") token = "good";
      // The four sessions cover whoami's outcomes: valid with a far-future expiry, expired, no
      // expires_at at all, and inactive.
      const std::map<std::string, std::string> sessions = {
          {"good", R"({"id":"s1","active":true,"expires_at":"2200-01-01T00:00:00Z",
                       "identity":{"id":"u1","traits":{"email":"ann@example.com","name":{"first":"Ann","last":"Lee"}}}})"},
          {"expired", R"({"id":"s2","active":true,"expires_at":"2001-01-01T00:00:00Z","identity":{"id":"u1"}})"},
          {"no-expiry", R"({"id":"s3","active":true,"identity":{"id":"u1"}})"},
          {"inactive", R"({"id":"s4","active":false,"expires_at":"2200-01-01T00:00:00Z","identity":{"id":"u1"}})"},
      };
      auto it = sessions.find(token);
      // Any other token, the empty one included, answers 401, which whoami turns into the
      // no-session error.
      if (it == sessions.end()) {
        res.status = 401;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    srv_.Post("/admin/oauth2/introspect", [](const httplib::Request& req, httplib::Response& res) {
      // Each token meets one TokenAcceptable rule against Hub's HydraClient lists. ours matches by
      // client id and takes its e-mail from ext. by-audience matches only through aud, and
      // other-app matches neither. no-scope lacks dashboard:read, expired has exp 1000, and
      // inactive is inactive.
      const std::map<std::string, std::string> tokens = {
          {"ours", R"({"active":true,"client_id":"dashboard","scope":"openid dashboard:read","sub":"u2",
                       "username":"","ext":{"email":"bo@example.com"}})"},
          {"by-audience", R"({"active":true,"client_id":"cli","aud":["orvik-dashboard"],"scope":"dashboard:read",
                              "sub":"u3","username":"cy@example.com"})"},
          {"ext-number", R"({"active":true,"client_id":"dashboard","scope":"dashboard:read","sub":"u4","ext":{"email":5}})"},
          {"other-app", R"({"active":true,"client_id":"billing","aud":["billing-api"],"scope":"dashboard:read","sub":"u5"})"},
          {"no-scope", R"({"active":true,"client_id":"dashboard","scope":"openid","sub":"u6"})"},
          {"expired", R"({"active":true,"client_id":"dashboard","scope":"dashboard:read","sub":"u7","exp":1000})"},
          {"inactive", R"({"active":false})"},
      };
      // Answers 400 unless the request is form-encoded and carries a token, so IntrospectToken
      // must send both.
      if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" || !req.has_param("token")) {
        res.status = 400;
        return;
      }
      auto it = tokens.find(req.get_param_value("token"));
      // An unknown token gets a 500 with a text body, so the middleware sees an introspection
      // error rather than an inactive token.
      if (it == tokens.end()) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      res.set_content(it->second, "application/json");
    });
    // Each connection serves at most one request.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // stop comes before join because listen_after_bind returns only once the server is stopped.
  ~FakeOry() {
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// FakeWorkspaces: u1 is in w1 and w2 of org-1 and in w3 of org-2; org-1 also
// has w4, which u1 is not in.
class FakeWorkspaces : public WorkspaceProvider {
 public:
  // Returns every workspace of org whether or not the user is in it, and never fails; only
  // ListWorkspacesByUser honours fail.
  base::Result<std::vector<HubWorkspace>> ListWorkspacesByOrganization(const base::Context&,
                                                                       const std::string& org) override {
    std::vector<HubWorkspace> out;
    for (const auto& w : all) {
      if (w.OrganizationID == org) out.push_back(w);
    }
    return out;
  }
  // With fail set this call errors. u1 gets w1, w2 and w3, and any other user gets an empty list.
  base::Result<std::vector<HubWorkspace>> ListWorkspacesByUser(const base::Context&, const std::string& user) override {
    if (fail) return base::New("database is down");
    std::vector<HubWorkspace> out;
    if (user == "u1") out = {all[0], all[1], all[2]};
    return out;
  }
  static HubWorkspace Make(const char* id, const char* team, const char* org) {
    HubWorkspace w;
    w.ID = id;
    w.TeamID = team;
    w.OrganizationID = org;
    return w;
  }
  std::vector<HubWorkspace> all = {Make("w1", "t1", "org-1"), Make("w2", "t1", "org-1"), Make("w3", "t9", "org-2"),
                                   Make("w4", "t2", "org-1")};
  bool fail = false;
};

// Starts a dashboard server whose identity and OAuth clients both point at one FakeOry and share
// one HTTP client with a ten-second timeout.
struct Hub {
  FakeOry ory;
  KratosClient kratos;
  HydraClient hydra;
  FakeWorkspaces workspaces;
  std::unique_ptr<Running> server;

  // with_provider attaches FakeWorkspaces as the workspace provider; only
  // WorkspacePermissionsOfTheUser passes true.
  explicit Hub(bool with_provider = false) {
    auto client = std::make_shared<http::Client>(http::DefaultTransport(), std::chrono::seconds(10));
    kratos = {.PublicURL = ory.URL(), .AdminURL = ory.URL(), .BrowserURL = ory.URL(), .HTTP = client};
    // Accepts client id dashboard or audience orvik-dashboard and requires dashboard:read, which
    // the fake tokens are built against.
    hydra = {.PublicURL = ory.URL(), .AdminURL = ory.URL(), .BrowserURL = ory.URL(), .HTTP = client,
             .Audiences = {"orvik-dashboard"}, .ClientIDs = {"dashboard"}, .RequiredScopes = {"dashboard:read"}};
    Config cfg;
    cfg.AuthEnabled = true;
    cfg.KratosClient = &kratos;
    cfg.HydraClient = &hydra;
    if (with_provider) cfg.WorkspaceProvider = &workspaces;
    // Echoes workspace_slug as the X-Slug response header. An AuthContext is built only when X-Org
    // is present: X-Org none gives an empty active organisation, and X-Support adds a support
    // session.
    cfg.AuthContextLoader = [](http::Handler next) -> http::Handler {
      return [next](http::ServerRequest& req, http::ResponseWriter& w) {
        if (const auto* slug = req.Value<std::string>("workspace_slug")) w.Header().Set("X-Slug", *slug);
        if (std::string org = req.header.Get("X-Org"); !org.empty()) {
          AuthContext a;
          // user_id is read without a null check, so this loader needs the sign-in middleware to
          // have run first.
          a.UserID = *req.Value<std::string>("user_id");
          a.ActiveOrgID = org == "none" ? "" : org;
          if (req.header.Has("X-Support")) a.SupportSession = identity::SupportSessionInfo{};
          // Admin of org-1; in org-2 a beacon, whose role reads nothing here.
          a.Memberships = {identity::Membership{.OrganizationID = "org-1", .Role = "admin"},
                           identity::Membership{.OrganizationID = "org-2", .Role = "beacon"}};
          req.values["auth_context"] = a;
        }
        return next(req, w);
      };
    };
    server = std::make_unique<Running>(cfg);
  }
};

// Each case sends its headers to a data route and, when signed in, checks the e-mail that
// /api/auth/me reports for the resulting session.
TEST(SignIn, SessionsAndBearerTokens) {
  Hub hub;
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string email;  // of /api/auth/me when signed in
  } cases[] = {
      {"no credentials", {}, 401, ""},
      {"session token", {{"X-Session-Token", "good"}}, 200, "ann@example.com"},
      {"session cookie", {{"Cookie", "theme=dark; ory_kratos_session=good"}}, 200, "ann@example.com"},
      {"whole cookie header", {{"Cookie", "theme=dark; sid=cookie-session"}}, 200, "ann@example.com"},
      {"expired session", {{"X-Session-Token", "expired"}}, 401, ""},
      {"session without expiry", {{"X-Session-Token", "no-expiry"}}, 401, ""},
      {"inactive session", {{"X-Session-Token", "inactive"}}, 401, ""},
      {"token for our client, e-mail from ext", {{"Authorization", "Bearer ours"}}, 200, "bo@example.com"},
      {"token for our audience", {{"Authorization", "Bearer by-audience"}}, 200, "cy@example.com"},
      {"ext e-mail that is no string", {{"Authorization", "Bearer ext-number"}}, 200, ""},
      // Active is not enough: the token must be meant for this API.
      {"token of another application", {{"Authorization", "Bearer other-app"}}, 401, ""},
      {"token without the scope", {{"Authorization", "Bearer no-scope"}}, 401, ""},
      {"token past its expiry", {{"Authorization", "Bearer expired"}}, 401, ""},
      {"inactive token", {{"Authorization", "Bearer inactive"}}, 401, ""},
      {"introspection failing", {{"Authorization", "Bearer unknown"}}, 401, ""},
      {"lower-case bearer", {{"Authorization", "bearer ours"}}, 401, ""},
  };
  auto c = hub.server->Client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = c.Get("/api/traces", tc.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << res->body;
    if (tc.status == 401) {
      // Every refusal carries the same DefaultOnError body, whatever the cause.
      EXPECT_EQ(res->body, "{\"error\":\"unauthorized\"}\n");
      continue;
    }
    // The workspace_id query value is expected back unchanged in the answer.
    auto me = c.Get("/api/auth/me?workspace_id=w9", tc.headers);
    ASSERT_TRUE(me);
    auto v = json::Parse(me->body);
    ASSERT_TRUE(v) << me->body;
    EXPECT_EQ(v->GetBool("authenticated"), true);
    EXPECT_EQ(v->At("user").GetString("email"), tc.email);
    EXPECT_EQ(v->GetString("workspace_id"), "w9");
  }
  // Checks the name joined from first and last name and the identity id of the good session.
  auto me = json::Parse(c.Get("/api/auth/me", {{"X-Session-Token", "good"}})->body);
  EXPECT_EQ(me->At("user").GetString("name"), "Ann Lee");
  EXPECT_EQ(me->At("user").GetString("id"), "u1");

  // The event stream needs no sign-in; its first event arrives at once.
  int status = 0;
  // The response handler records the status. Returning false from the content receiver stops
  // reading after the first chunk, so the call does not wait for the stream to end.
  c.Get(
      "/api/stream", [&](const httplib::Response& r) { status = r.status; return true; },
      [](const char*, size_t) { return false; });
  EXPECT_EQ(status, 200);
  // The workspace slug comes from the query's `workspace`, never from `ws`.
  auto res = c.Get("/api/traces?workspace=acme", {{"X-Session-Token", "good"}});
  EXPECT_EQ(res->get_header_value("X-Slug"), "acme");
  // X-Slug comes from Hub's loader reading workspace_slug, so its absence here shows ws was not
  // read from the query.
  res = c.Get("/api/traces?ws=acme", {{"X-Session-Token", "good"}});
  EXPECT_FALSE(res->has_header("X-Slug"));
}

// Calls resolvePermissionMap directly for one user with memberships in org-1 twice and org-2 once.
// It covers each active organisation and support setting, then a provider failure.
TEST(SignIn, PermissionMapOfTheActiveOrganisation) {
  FakeWorkspaces ws;
  auto member = [](const char* org, const char* role) {
    return identity::Membership{.OrganizationID = org, .Role = role};
  };
  AuthContext a;
  a.UserID = "u1";
  a.Memberships = {member("org-1", "viewer"), member("org-1", "admin"), member("org-2", "beacon")};
  // Each workspace's permissions are those of the highest role held there.
  const auto admin = authz::permissionSet(identity::kRoleAdmin);
  const auto beacon = authz::permissionSet("beacon");
  // Without a support session the map holds the user's own workspaces in the active organisation,
  // or all of them when none is active. With one it lists every workspace of the active
  // organisation, w4 included, and nothing when there is no active organisation.
  struct Case {
    const char* name;
    const char* org;
    bool support;
    WorkspacePermissions want;
  } cases[] = {
      {"own workspaces of the active organisation", "org-1", false, {{"w1", admin}, {"w2", admin}}},
      {"a role without the read permissions", "org-2", false, {{"w3", beacon}}},
      {"an organisation without the user", "org-3", false, {}},
      {"no active organisation: every own workspace with a role", "", false,
       {{"w1", admin}, {"w2", admin}, {"w3", beacon}}},
      {"support session: every workspace of the organisation", "org-1", true,
       {{"w1", admin}, {"w2", admin}, {"w4", admin}}},
      {"support session without an organisation", "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.ActiveOrgID = c.org;
    // The same AuthContext is reused across cases, so the support session is cleared before each
    // case sets it again.
    a.SupportSession.reset();
    if (c.support) a.SupportSession = identity::SupportSessionInfo{};
    auto m = resolvePermissionMap(base::Context::Background(), ws, a);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.want);
  }
  // Clearing the support session sends the call through ListWorkspacesByUser, the only fake method
  // that honours fail.
  ws.fail = true;
  a.SupportSession.reset();
  EXPECT_FALSE(resolvePermissionMap(base::Context::Background(), ws, a));
}

// Runs the permission checks end to end through the server, with the active organisation chosen
// per request by the X-Org header.
TEST(SignIn, WorkspacePermissionsOfTheUser) {
  Hub hub(/*with_provider=*/true);
  auto c = hub.server->Client();
  httplib::Headers h = {{"X-Session-Token", "good"}};
  auto with = [&](const char* org) {
    httplib::Headers out = h;
    out.insert({"X-Org", org});
    return out;
  };
  auto res = c.Get("/api/traces", h);  // signed in, but the host loaded no auth context
  // Signed in but without an auth context, the request gets 403 rather than 401.
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "{\"error\":\"access denied\"}\n");
  // The user's workspaces lie in another organisation than the active one,
  // or the role held there reads nothing: every data route is refused.
  const char* data_routes[] = {"/api/traces",       "/api/traces/export", "/api/audit",       "/api/audit/export",
                               "/api/stats",        "/api/servers",       "/api/servers/x",   "/api/servers/export",
                               "/api/tools",        "/api/tools/export",  "/api/models",      "/api/models/export",
                               "/api/clients",      "/api/clients/x",     "/api/clients/export",
                               "/api/gateways/g1/servers", "/api/stats/timeseries"};
  // In org-3 u1 has no workspaces, and in org-2 only w3 with the beacon role, so every route is
  // refused in both.
  for (const char* org : {"org-3", "org-2"}) {
    for (const char* path : data_routes) {
      SCOPED_TRACE(std::string(org) + " " + path);
      res = c.Get(path, with(org));
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, "{\"error\":\"access denied\"}\n");
    }
  }
  // In org-1 u1 holds w1 and w2 as admin, so the route without a workspace filter succeeds.
  res = c.Get("/api/traces", with("org-1"));
  EXPECT_EQ(res->status, 200) << res->body;
  // Another organisation's workspace, or one of the organisation that is
  // not the user's, is refused by name.
  for (const char* ws : {"w3", "w4"}) {
    for (const char* path : {"/api/traces", "/api/stats", "/api/servers", "/api/clients/export"}) {
      SCOPED_TRACE(std::string(ws) + " " + path);
      // w3 belongs to org-2 and w4 is an org-1 workspace u1 is not in; both get the
      // workspace-specific error.
      res = c.Get(std::string(path) + "?workspace_id=" + ws, with("org-1"));
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(json::Parse(res->body)->GetString("error"), "access denied to workspace");
    }
  }
  auto support = with("org-1");
  support.insert({"X-Support", "1"});
  // A support session widens org-1 to all its workspaces, so w4 passes while w3 of org-2 stays
  // refused.
  EXPECT_EQ(c.Get("/api/traces?workspace_id=w4", support)->status, 200);
  EXPECT_EQ(c.Get("/api/traces?workspace_id=w3", support)->status, 403);
  // With the provider failing, the route answers 500 instead of refusing access.
  hub.workspaces.fail = true;
  res = c.Get("/api/traces", with("org-1"));
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"message\":\"failed to load workspaces\"}\n");
}

}  // namespace
}  // namespace orvik::dashboard
