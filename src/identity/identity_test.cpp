/*
 * Tests the identity checks against fixed expectations. It covers per-role permission counts and
 * the nesting of each role's rights inside the role above, scope-prefix checks, and effective-role
 * resolution over a mixed set of memberships. It also covers config-value name rules, the catalog
 * server's first-failing-field messages and the JSON shape of a membership. The helpers Org, Team
 * and Ws build the three membership kinds with only the organisation, the scope id and the role
 * set.
 */
#include "src/identity/identity.h"

#include <gtest/gtest.h>

#include <functional>

#include "src/identity/catalog.h"
#include "src/identity/config_value.h"

namespace orvik::identity {
namespace {

Membership Org(std::string org, std::string role) {
  return Membership{.OrganizationID = std::move(org), .Role = std::move(role)};
}
Membership Team(std::string org, std::string team, std::string role) {
  return Membership{.OrganizationID = std::move(org), .TeamID = std::move(team), .Role = std::move(role)};
}
Membership Ws(std::string org, std::string ws, std::string role) {
  return Membership{.OrganizationID = std::move(org), .WorkspaceID = std::move(ws), .Role = std::move(role)};
}

TEST(RolePermissions, CountsRanksAndLookups) {
  // These totals follow from the grant table. There are 32 grants, two of them owner-only
  // (org:delete, org:manage_billing), so admin has 30. Member has 14: 8 grants open to viewer and
  // above, 2 open to all roles and 4 open to owner, admin and member. Viewer has 10, beacon 2, and
  // an unknown role 0.
  const std::vector<std::pair<std::string, size_t>> counts = {
      {"owner", 32}, {"admin", 30}, {"member", 14}, {"viewer", 10}, {"beacon", 2}, {"superuser", 0}};
  for (const auto& [role, n] : counts) {
    SCOPED_TRACE(role);
    EXPECT_EQ(rolePermissions(role).size(), n);
  }
  // Each role's rights are a subset of the role above it.
  const auto& rank = roleRank();
  // Starting at 1 compares each role with its neighbour above; for example, both of beacon's
  // permissions must be in viewer's list.
  for (size_t i = 1; i < rank.size(); ++i) {
    for (const auto& p : rolePermissions(rank[i])) EXPECT_TRUE(HasPermission(rank[i - 1], p)) << rank[i] << " " << p;
  }
  EXPECT_TRUE(HasPermission("beacon", "workspace:link_gateway"));
  EXPECT_FALSE(HasPermission("beacon", "workspace:view_traces"));
  EXPECT_TRUE(HasPermission("owner", "org:manage_billing"));
  EXPECT_FALSE(HasPermission("admin", "org:manage_billing"));
  // Role lookup is case-sensitive.
  EXPECT_FALSE(HasPermission("Owner", "org:read"));

  EXPECT_TRUE(IsRoleAtLeast("admin", "admin"));
  EXPECT_TRUE(IsRoleAtLeast("owner", "viewer"));
  EXPECT_FALSE(IsRoleAtLeast("viewer", "member"));
  // An unknown role on either side fails, whatever the other role is.
  EXPECT_FALSE(IsRoleAtLeast("root", "beacon"));
  EXPECT_FALSE(IsRoleAtLeast("owner", "root"));
}

TEST(CheckPermissionPrefix, ScopeMustMatch) {
  EXPECT_TRUE(CheckPermissionPrefix("workspace", "workspace:view_traces"));
  EXPECT_TRUE(CheckPermissionPrefix("gateway", "gateway:sync"));
  auto st = CheckPermissionPrefix("workspace", "org:read");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errPermissionDenied));
  EXPECT_EQ(st.error().message(), "permission \"org:read\" invalid for workspace scope: permission denied");
  EXPECT_FALSE(CheckPermissionPrefix("system", "system:read"));
  EXPECT_FALSE(CheckPermissionPrefix("workspace", "workspaces:read"));
}

TEST(AuthContext, EffectiveRoleAndWorkspaceAccess) {
  AuthContext a;
  // This membership names both team T and workspace Z. It applies only when workspace Z is asked
  // for, and never through team T alone.
  Membership narrow = Team("o1", "T", "owner");
  narrow.WorkspaceID = "Z";
  // With team "" and workspace W, the organisation-wide viewer and the W member both apply, and
  // member ranks higher. With T and W the team admin also applies and wins. With T and Z the
  // narrow owner applies and outranks the admin.
  a.Memberships = {Org("o1", "viewer"), Ws("o1", "W", "member"), Team("o1", "T", "admin"), narrow,
                   Org("o2", "owner")};
  struct Case {
    const char* name;
    std::string team, ws;
    std::string role;  // "" for no membership
  } cases[] = {
      {"workspace membership outranks the organisation's", "", "W", "member"},
      {"other workspace falls back to the organisation", "", "X", "viewer"},
      {"team membership for a workspace of that team", "T", "Y", "admin"},
      {"the higher of two applicable memberships", "T", "W", "admin"},
      {"a membership naming another workspace does not apply", "T", "Q", "admin"},
      {"a membership naming that workspace applies", "T", "Z", "owner"},
      {"another team", "U", "Y", "viewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto role = a.GetEffectiveRole("o1", c.team, c.ws);
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, c.role);
  }
  // o3 has no membership at all, so even a workspace query finds nothing.
  auto none = a.GetEffectiveRole("o3", "", "W");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), errNoMembershipFound));

  // An unlisted role met first stays, and grants nothing.
  AuthContext odd;
  // auditor is not in roleRank, so IsRoleAtLeast("owner", "auditor") is false and the later owner
  // never replaces it.
  odd.Memberships = {Org("o1", "auditor"), Org("o1", "owner")};
  EXPECT_EQ(*odd.GetEffectiveRole("o1", "", ""), "auditor");
  EXPECT_TRUE(base::Is(odd.CanAccessWorkspace("o1", "", "W", "workspace:read").error(), errPermissionDenied));

  EXPECT_TRUE(a.CanAccessWorkspace("o1", "", "W", "workspace:update"));
  // Workspace X has only the organisation-wide viewer, which lacks workspace:update.
  EXPECT_TRUE(base::Is(a.CanAccessWorkspace("o1", "", "X", "workspace:update").error(), errPermissionDenied));
  // The scope check comes before any role.
  auto wrong = a.CanAccessWorkspace("o2", "", "W", "org:read");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("invalid for workspace scope"), std::string::npos);
  // o9 has no membership, and the not-found error comes through CanAccessWorkspace unchanged.
  EXPECT_TRUE(base::Is(a.CanAccessWorkspace("o9", "", "W", "workspace:read").error(), errNoMembershipFound));

  EXPECT_TRUE(a.HasPermissionInOrg("o1", "team:update"));  // through the team membership
  EXPECT_TRUE(a.HasPermissionInOrg("o1", "org:manage_billing"));  // whatever the membership is narrowed to
  EXPECT_FALSE(a.HasPermissionInOrg("o3", "org:read"));
  EXPECT_TRUE(a.HasPermissionInOrg("o2", "org:manage_billing"));
  // Removing the o2 membership and then index 3, the narrow owner, leaves o1 with no role holding
  // org:manage_billing.
  a.Memberships.pop_back();
  a.Memberships.erase(a.Memberships.begin() + 3);
  EXPECT_FALSE(a.HasPermissionInOrg("o1", "org:manage_billing"));
}

// "url" passes as an env name but is refused as a config name, so the protected names apply only
// to type "config". An empty type is reported like any unknown one.
TEST(ValidateConfigValue, NamesByType) {
  struct Case {
    const char* type;
    const char* name;
    const char* error;  // "" passes
  } cases[] = {
      {"env", "_My_Var2", ""},
      {"env", "url", ""},
      {"env", "2FA", "invalid env var name \"2FA\""},
      {"env", "A-B", "invalid env var name \"A-B\""},
      {"config", "api_base", ""},
      {"config", "url", "config name \"url\" is protected"},
      {"config", "env", "config name \"env\" is protected"},
      {"config", "managed_by", "config name \"managed_by\" is protected"},
      {"config", "ApiBase", "invalid config name \"ApiBase\""},
      {"config", "1st", "invalid config name \"1st\""},
      {"secret", "token", "invalid config value type \"secret\""},
      {"", "token", "invalid config value type \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    auto st = ValidateConfigValue(c.type, c.name);
    // An empty expected message marks a case that must pass.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// The first case breaks both config_label and transport but expects only the config_label message,
// so only the first failing field in check order is reported.
TEST(GatewayCatalogServer, ValidateNamesTheFirstGap) {
  GatewayCatalogServer s{.ConfigLabel = "fs", .IdentityValue = "npm:fs", .Transport = "stdio", .ContentHash = "h"};
  EXPECT_TRUE(s.Validate());
  struct Case {
    std::function<void(GatewayCatalogServer&)> change;
    const char* error;
  } cases[] = {
      {[](auto& x) { x.ConfigLabel.clear(); x.Transport.clear(); }, "gateway catalog server: config_label is required"},
      {[](auto& x) { x.IdentityValue.clear(); }, "gateway catalog server: server_identity is required"},
      {[](auto& x) { x.IdentityValue = std::string(1025, 'a'); }, "gateway catalog server: server_identity exceeds 1024 bytes"},
      {[](auto& x) { x.Transport.clear(); }, "gateway catalog server: transport is required"},
      {[](auto& x) { x.ContentHash.clear(); }, "gateway catalog server: content_hash is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case starts from a copy of the valid server s, so the changes do not pile up.
    GatewayCatalogServer t = s;
    c.change(t);
    auto st = t.Validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  // 1024 bytes passes while the 1025-byte case above fails, so the limit is inclusive.
  s.IdentityValue = std::string(1024, 'a');
  EXPECT_TRUE(s.Validate());
}

TEST(Membership, JSONLeavesOutTheAbsentScope) {
  Membership m = Team("o1", "t1", "admin");
  m.ID = "m1";
  m.UserID = "u1";
  // Fixed times keep the formatted timestamps deterministic.
  m.CreatedAt = m.UpdatedAt = base::Time(std::chrono::seconds(0));
  json::Value v = ToJSON(m);
  EXPECT_EQ(v.Find("team_id")->AsString(), "t1");
  // Find gives nullptr for an absent key; here the workspace key is left out.
  EXPECT_EQ(v.Find("workspace_id"), nullptr);
  EXPECT_EQ(v.Find("role")->AsString(), "admin");
}

}  // namespace
}  // namespace orvik::identity
