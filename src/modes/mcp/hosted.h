// What a hosted gateway (many users reaching one gateway through the Hub)
// supplies to the management tools: the users' connector profiles, OAuth
// discovery and dynamic client registration, the per-user upstream
// credential store and the proxied sign-in. The stdio gateway supplies none
// of them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::mcpfront {

// ProfileSelectionEntry is one connector of a user's profile.
struct ProfileSelectionEntry {
  std::string Name;
  std::string URL;
  bool Enabled = false;
  std::string Source;
  std::string ClientID;
  std::string ServerIdentityID;
  std::string Origin;
  std::string CredentialMode;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> ConfigValues;
};

struct UpstreamSelection {
  int64_t Version = 0;
  std::vector<ProfileSelectionEntry> Entries;
};

struct Profile {
  std::string ID;
  UpstreamSelection Selection;
};

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  virtual base::Result<Profile> ResolveProfile(const base::Context& ctx, const std::string& workspace_id,
                                               const std::string& user_id, const std::string& profile_id) = 0;
  virtual base::Status UpdateProfileSelection(const base::Context& ctx, const std::string& profile_id,
                                              const UpstreamSelection& selection) = 0;
};

struct DiscoveryResult {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::vector<std::string> Scopes;
};

class OAuthDiscovery {
 public:
  virtual ~OAuthDiscovery() = default;
  // Discover finds the OAuth endpoints of a remote MCP server; none when
  // it advertises nothing.
  virtual base::Result<std::optional<DiscoveryResult>> Discover(const base::Context& ctx,
                                                                const std::string& server_url) = 0;
};

struct DCRResult {
  std::string ClientID;
  std::string ClientSecret;
};

class DCRClient {
 public:
  virtual ~DCRClient() = default;
  virtual base::Result<std::optional<DCRResult>> Register(const base::Context& ctx,
                                                          const std::string& registration_endpoint,
                                                          const std::string& redirect_uri) = 0;
};

// CredentialKey names one user's credentials for one connector of a
// workspace.
struct CredentialKey {
  std::string WorkspaceID;
  std::string UpstreamID;  // the connector's URL
  std::string EndUserID;
};

struct UpstreamToken {
  std::string AccessToken;
  base::Time Expiry = base::kZeroTime;  // zero: none
};

struct UpstreamClientRegistration {
  std::string ClientID;
  std::string ClientSecret;
  std::vector<std::string> RedirectURIs;
  std::string TokenEndpoint;
};

// ErrCredentialsNotFound ("credentials: not found") is what a store
// answers for a key it holds nothing under.
extern const base::Error ErrCredentialsNotFound;

class UpstreamCredentialStore {
 public:
  virtual ~UpstreamCredentialStore() = default;
  virtual base::Result<UpstreamToken> GetToken(const base::Context& ctx, const CredentialKey& key) = 0;
  virtual base::Result<UpstreamClientRegistration> GetClient(const base::Context& ctx, const CredentialKey& key) = 0;
  virtual base::Status SaveClient(const base::Context& ctx, const CredentialKey& key,
                                  const UpstreamClientRegistration& client) = 0;
};

// ProxiedSignIn is the Hub-proxied sign-in: it records a pending flow and
// gives the nonce the Hub's start page is opened with.
class ProxiedSignIn {
 public:
  virtual ~ProxiedSignIn() = default;
  virtual std::string CallbackURL() const = 0;
  virtual std::chrono::nanoseconds FlowTTL() const = 0;
  virtual base::Result<std::string> MintProxiedAuthorize(const base::Context& ctx, const std::string& workspace_id,
                                                         const std::string& upstream_url, const std::string& user_id,
                                                         const std::string& authorization_endpoint,
                                                         const std::string& token_endpoint,
                                                         const std::string& client_id,
                                                         const std::vector<std::string>& scopes) = 0;
};

}  // namespace orvik::mcpfront
