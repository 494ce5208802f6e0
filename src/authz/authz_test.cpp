#include "src/authz/authz.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvik::authz {
namespace {

using identity::AuthContext;
using identity::Membership;
using identity::Workspace;

Workspace W(std::string id, std::string team, std::string org) {
  Workspace w;
  w.ID = std::move(id);
  w.TeamID = std::move(team);
  w.OrganizationID = std::move(org);
  return w;
}

class Provider : public WorkspaceProvider {
 public:
  base::Result<std::vector<Workspace>> ListWorkspacesByOrganization(const base::Context&,
                                                                    const std::string& org) override {
    by_org_calls.push_back(org);
    if (fail) return base::New("database is down");
    std::vector<Workspace> out;
    for (const auto& w : all) {
      if (w.OrganizationID == org) out.push_back(w);
    }
    return out;
  }
  base::Result<std::vector<Workspace>> ListWorkspacesByUser(const base::Context&, const std::string&) override {
    if (fail) return base::New("database is down");
    return all;
  }
  std::vector<Workspace> all = {W("w1", "t1", "o1"), W("w2", "t2", "o1"), W("w3", "t3", "o2"), W("w4", "t4", "o1")};
  std::vector<std::string> by_org_calls;
  bool fail = false;
};

TEST(ResolvePermissionMap, RolesPerWorkspace) {
  Provider p;
  AuthContext a;
  a.UserID = "u1";
  a.ActiveOrgID = "o1";
  a.Memberships = {Membership{.OrganizationID = "o1", .TeamID = "t1", .Role = "admin"},
                   Membership{.OrganizationID = "o1", .WorkspaceID = "w2", .Role = "auditor"},
                   Membership{.OrganizationID = "o2", .Role = "owner"}};
  auto m = resolvePermissionMap(base::Context::Background(), p, a);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 2u);  // w3 is in another organisation, w4 has no role
  EXPECT_EQ(m->at("w1"), permissionSet("admin"));
  EXPECT_TRUE(m->at("w2").empty());  // an unlisted role is entered with nothing

  // No active organisation: every organisation's workspaces.
  a.ActiveOrgID.clear();
  m = resolvePermissionMap(base::Context::Background(), p, a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("w3"), permissionSet("owner"));

  // A support session: admin on every workspace of the active organisation.
  AuthContext support;
  support.ActiveOrgID = "o1";
  support.SupportSession = identity::SupportSessionInfo{.ID = "ss"};
  m = resolvePermissionMap(base::Context::Background(), p, support);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 3u);
  for (const char* ws : {"w1", "w2", "w4"}) EXPECT_EQ(m->at(ws), permissionSet("admin")) << ws;
  EXPECT_EQ(p.by_org_calls, std::vector<std::string>{"o1"});

  p.fail = true;
  m = resolvePermissionMap(base::Context::Background(), p, a);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "database is down");
}

struct Answer {
  int status;
  std::string body;
  WorkspaceAccess access;
};

Answer Serve(WorkspaceProvider* provider, const AuthContext* auth) {
  http::Router r;
  Answer out{};
  r.GET("/api/traces",
        [&](http::ServerRequest& req, http::ResponseWriter& w) {
          out.access = GetWorkspaceAccess(req, "workspace:view_traces");
          w.WriteHeader(200);
          return base::Ok();
        },
        {ResolveWorkspacePermissions(provider)});
  http::ServerRequest req;
  req.method = "GET";
  req.target = req.path = "/api/traces";
  if (auth) req.values[kAuthContextKey] = *auth;
  http::ResponseWriter w;
  r.Serve(req, w);
  out.status = w.Status();
  out.body = w.Body();
  return out;
}

TEST(ResolveWorkspacePermissions, RefusalsAndTheRestrictedAnswer) {
  Provider p;
  AuthContext viewer;
  viewer.UserID = "u1";
  viewer.ActiveOrgID = "o1";
  viewer.Memberships = {Membership{.OrganizationID = "o1", .TeamID = "t1", .Role = "viewer"},
                        Membership{.OrganizationID = "o1", .WorkspaceID = "w2", .Role = "beacon"}};

  Answer a = Serve(&p, nullptr);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"access denied\"}\n");

  a = Serve(&p, &viewer);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.access.restricted);
  EXPECT_EQ(a.access.workspaces, std::vector<std::string>{"w1"});  // beacon may not view traces in w2

  AuthContext elsewhere = viewer;
  elsewhere.ActiveOrgID = "o3";
  a = Serve(&p, &elsewhere);
  EXPECT_EQ(a.status, 403);

  // Only a beacon: restricted, and an empty list rather than no answer.
  AuthContext beacon = viewer;
  beacon.Memberships = {Membership{.OrganizationID = "o1", .WorkspaceID = "w2", .Role = "beacon"}};
  a = Serve(&p, &beacon);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.access.restricted);
  EXPECT_TRUE(a.access.workspaces.empty());

  p.fail = true;
  a = Serve(&p, &viewer);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"message\":\"failed to load workspaces\"}\n");
}

TEST(GetWorkspaceAccess, UnrestrictedWithoutPermissions) {
  http::ServerRequest req;
  WorkspaceAccess a = GetWorkspaceAccess(req, "workspace:view_audit");
  EXPECT_FALSE(a.restricted);
  req.values[kAuthContextKey] = std::string("not an auth context");
  EXPECT_EQ(getAuthContext(req), nullptr);
}

}  // namespace
}  // namespace orvik::authz
