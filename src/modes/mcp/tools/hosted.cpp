/*
 * Adds a connector by URL on the hosted gateway. handleHostedAdd checks the session identity and
 * the workspace, then resolves the caller's profile. It returns early when that profile already
 * lists the URL and a usable token is stored. Otherwise it discovers the upstream's OAuth
 * endpoints and gets a client id through getOrRegisterClient, which tries the stored client before
 * dynamic registration. It then mints a proxied authorize nonce, writes the connector into the
 * profile selection and replies with a sign-in link. Stored clients and tokens are keyed by
 * workspace, connector URL and user id.
 */
#include <cmath>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "src/auth/session.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/pipeline/request.h"

namespace orvik::mcptools {

bool tokenUsable(const std::optional<mcpfront::UpstreamToken>& token) {
  // The comparison is strict, so a token whose Expiry equals the current time already counts as
  // expired.
  if (!token || token->AccessToken.empty()) return false;
  return token->Expiry == base::kZeroTime || base::Now() < token->Expiry;
}

base::Result<std::string> getOrRegisterClient(const base::Context& ctx, mcpfront::DCRClient& dcr,
                                              mcpfront::UpstreamCredentialStore& creds,
                                              const mcpfront::DiscoveryResult& discovered,
                                              const std::string& callback_url, const std::string& workspace_id,
                                              const std::string& connector_url, const std::string& user_id) {
  // The key ties the stored client to one workspace, connector URL and end user, so each user gets
  // a separate client per connector.
  mcpfront::CredentialKey key{.WorkspaceID = workspace_id, .UpstreamID = connector_url, .EndUserID = user_id};
  auto cached = creds.GetClient(ctx, key);
  // A stored entry with an empty ClientID is not reused; it falls through to a fresh registration.
  if (cached && !cached->ClientID.empty()) return cached->ClientID;
  // Only "not found" is an ordinary miss; any other store error is returned wrapped and no
  // registration is attempted.
  if (!cached && !base::Is(cached.error(), mcpfront::ErrCredentialsNotFound)) {
    return base::Wrap(cached.error(), "load cached client");
  }
  // With no registration endpoint there is no way to obtain a client id, so the call fails before
  // contacting the upstream.
  if (discovered.RegistrationEndpoint.empty()) return base::New("upstream does not support dynamic client registration");
  auto reg = dcr.Register(ctx, discovered.RegistrationEndpoint, callback_url);
  if (!reg) return base::Wrap(reg.error(), "DCR");
  // Register can succeed yet yield no result or an empty id; both are errors and nothing is saved.
  if (!*reg || (*reg)->ClientID.empty()) return base::New("DCR returned an empty client id");
  // The discovered token endpoint is stored with the client, and the callback URL is the only
  // redirect URI recorded.
  mcpfront::UpstreamClientRegistration client{.ClientID = (*reg)->ClientID,
                                              .ClientSecret = (*reg)->ClientSecret,
                                              .RedirectURIs = {callback_url},
                                              .TokenEndpoint = discovered.TokenEndpoint};
  // When saving fails, the freshly registered id is not returned, so the next call registers
  // again.
  if (auto st = creds.SaveClient(ctx, key, client); !st) return base::Wrap(st.error(), "save client");
  return client.ClientID;
}

mcp::CallToolResult handleHostedAdd(const base::Context& ctx, const std::string& url, const std::string& name,
                                    const Dependencies& deps, const pipeline::TenantContext& tenant) {
  auto session = auth::SessionFromContext(ctx);
  // Sessions with no identity or an empty id are refused before any profile or credential lookup.
  if (!session || !session->Identity || session->Identity->ID.empty()) {
    return errResult("This command requires an authenticated session.");
  }
  const std::string user = session->Identity->ID;
  if (tenant.WorkspaceID.empty()) {
    return errResult("Missing workspace context. This command is only available on the hosted gateway.");
  }
  // tenant.ProfileID is passed through; a resolution failure's message is shown to the agent as
  // is.
  auto profile = deps.Profiles->ResolveProfile(ctx, tenant.WorkspaceID, user, tenant.ProfileID);
  if (!profile) return errResult("Could not resolve your profile: " + profile.error().message());

  mcpfront::CredentialKey key{.WorkspaceID = tenant.WorkspaceID, .UpstreamID = url, .EndUserID = user};
  // Only the first entry with this URL is checked. If its token is missing, expired or fails to
  // load, the loop stops and the full add and authorize flow runs again.
  for (const auto& e : profile->Selection.Entries) {
    if (e.URL != url) continue;
    auto token = deps.UpstreamCreds->GetToken(ctx, key);
    if (token && tokenUsable(*token)) {
      // The stored entry's name is preferred; the requested name is used only when that is empty.
      return mcp::CallToolResult{.content = {mcp::Content::Text(
                                     "Server " + base::Quote(e.Name.empty() ? name : e.Name) +
                                     " is already added and authorized.")}};
    }
    break;
  }

  auto discovered = deps.Discovery->Discover(ctx, url);
  if (!discovered) {
    return errResult("Could not discover OAuth metadata for " + url + ": " + discovered.error().message());
  }
  // Discovery may succeed with no result. Both the authorization and token endpoints are required,
  // because the proxied flow uses each of them.
  if (!*discovered || (*discovered)->AuthorizationEndpoint.empty() || (*discovered)->TokenEndpoint.empty()) {
    return errResult(url + " does not advertise a complete OAuth endpoint set.");
  }
  const mcpfront::DiscoveryResult& d = **discovered;
  auto client_id = getOrRegisterClient(ctx, *deps.DCR, *deps.UpstreamCreds, d, deps.UpstreamOAuth->CallbackURL(),
                                       tenant.WorkspaceID, url, user);
  if (!client_id) return errResult("Client registration failed: " + client_id.error().message());
  auto nonce = deps.UpstreamOAuth->MintProxiedAuthorize(ctx, tenant.WorkspaceID, url, user, d.AuthorizationEndpoint,
                                                        d.TokenEndpoint, *client_id, d.Scopes);
  if (!nonce) return errResult("Could not start authorization: " + nonce.error().message());

  // A selection version of 0 becomes 1; any other version is carried over unchanged.
  mcpfront::UpstreamSelection next{.Version = profile->Selection.Version == 0 ? 1 : profile->Selection.Version};
  mcpfront::ProfileSelectionEntry added{.Name = name, .URL = url, .Enabled = true};
  bool replaced = false;
  // The entries are rebuilt in order. Every entry with this URL is replaced in place by the new
  // enabled entry under the new name. The new entry is appended only when none matched.
  for (const auto& e : profile->Selection.Entries) {
    if (!e.URL.empty() && e.URL == url) {
      next.Entries.push_back(added);  // in its place
      replaced = true;
    } else {
      next.Entries.push_back(e);
    }
  }
  if (!replaced) next.Entries.push_back(added);
  if (auto st = deps.Profiles->UpdateProfileSelection(ctx, profile->ID, next); !st) {
    return errResult("Could not update your profile: " + st.error().message());
  }

  std::string link = deps.HubBaseURL + "/oauth/upstream/start?n=" + http::QueryEscape(*nonce);
  // FlowTTL is converted to fractional minutes and rounded to the nearest whole minute. For
  // example, 90 s gives 1.5, which rounds to 2; 20 s gives 0.33, which rounds to 0 and then falls
  // back to 10.
  auto ttl = std::chrono::duration<double, std::ratio<60>>(deps.UpstreamOAuth->FlowTTL()).count();
  int64_t minutes = static_cast<int64_t>(std::llround(ttl));
  if (minutes <= 0) minutes = 10;
  return mcp::CallToolResult{.content = {mcp::Content::Text(
                                 "Added " + base::Quote(name) + " to your profile. To finish, open this link in your "
                                 "browser within " + std::to_string(minutes) + " minutes:\n\n[Authorize " + name +
                                 "](" + link + ")")}};
}

}  // namespace orvik::mcptools
