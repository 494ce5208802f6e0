// Sign-in for dashboards inside a Hub deployment: sessions of the identity
// server (by cookie or session token), bearer tokens checked by the OAuth
// server's introspection, and the workspace permissions of the signed-in
// user. The local dashboard installs none of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "lib/json/value.h"
#include "src/dashboard/hub.h"

namespace orvik::dashboard {

// WorkspacePermissions maps a workspace id to the permissions held there;
// a request carrying it under "workspace_permissions" is restricted.
using authz::WorkspacePermissions;

// KratosClient reaches the identity server; the host builds it.
struct KratosClient {
  std::string PublicURL;
  std::string AdminURL;
  std::string BrowserURL;
  std::shared_ptr<http::Client> HTTP;
};

// HydraClient reaches the OAuth 2.0 server. An active token is taken only
// when it was issued for one of Audiences or to one of ClientIDs and holds
// every scope of RequiredScopes: a token another application obtained from
// the same server must not open this API. With neither list set no token
// is taken.
struct HydraClient {
  std::string PublicURL;
  std::string AdminURL;
  std::string BrowserURL;
  std::shared_ptr<http::Client> HTTP;
  std::vector<std::string> Audiences;
  std::vector<std::string> ClientIDs;
  std::vector<std::string> RequiredScopes;
};

struct IdentityName {
  std::string First;
  std::string Last;
};
struct IdentityTraits {
  std::string Email;
  IdentityName Name;
  std::string Picture;
  // FullName: first and last name, the one present, else the e-mail.
  std::string FullName() const;
};
struct Identity {
  std::string ID;
  std::string SchemaID;
  std::string State;
  IdentityTraits Traits;
};
struct Session {
  std::string ID;
  bool Active = false;
  base::Time ExpiresAt = base::kZeroTime;
  base::Time AuthenticatedAt = base::kZeroTime;
  base::Time IssuedAt = base::kZeroTime;
  dashboard::Identity Identity;
  std::string SessionToken;
  // IsExpired: now is after ExpiresAt; a session without one counts as expired.
  bool IsExpired() const;
};

struct TokenIntrospection {
  bool Active = false;
  std::string Scope;
  std::string ClientID;
  std::string Sub;
  std::vector<std::string> Aud;
  std::string Iss;
  int64_t Iat = 0, Exp = 0, Nbf = 0;
  std::string Username;
  std::string TokenType;
  std::string TokenUse;
  json::Value Ext;
};

base::Result<Session> ValidateSession(const base::Context& ctx, const KratosClient& k, const std::string& cookie);
base::Result<Session> ValidateSessionToken(const base::Context& ctx, const KratosClient& k, const std::string& token);
// IntrospectToken asks the OAuth server about token; an inactive token is
// not an error here.
base::Result<TokenIntrospection> IntrospectToken(const base::Context& ctx, const HydraClient& h,
                                                 const std::string& token, const std::vector<std::string>& scopes);
// TokenAcceptable applies HydraClient's audience, client and scope rules
// (and the token's own time window) to an introspection answer.
bool TokenAcceptable(const HydraClient& h, const TokenIntrospection& t, base::Time now);
std::string HashAPIToken(const std::string& token);
// WithSession keeps the session in a context, for code that has no request.
base::Context WithSession(const base::Context& ctx, Session s);

struct MiddlewareConfig {
  const KratosClient* Kratos = nullptr;
  const HydraClient* Hydra = nullptr;
  std::function<bool(const http::ServerRequest&)> Skipper;
  std::function<base::Status(http::ServerRequest&, http::ResponseWriter&, const base::Error&)> OnError;
};
// DefaultOnError answers 401 {"error":"unauthorized"}; the cause is not shown.
base::Status DefaultOnError(http::ServerRequest& req, http::ResponseWriter& w, const base::Error& err);
http::Middleware RequireAuthWithConfig(MiddlewareConfig cfg);
// ExtractWorkspace stores org_slug, team_slug and workspace_slug.
http::Middleware ExtractWorkspace();

// WorkspaceProvider lists the Hub's workspaces; the data routes resolve
// each signed-in user's permissions from it.
using authz::WorkspaceProvider;
using authz::ResolveWorkspacePermissions;

}  // namespace orvik::dashboard
