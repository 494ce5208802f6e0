// Hosted upstream OAuth: when the gateway runs as a hosted service, a
// per-user sign-in to a connector is proxied. This mints the signed state
// that comes back on the OAuth callback and records the pending flow; the
// callback side that checks the state and exchanges the code is not part of
// this program.
//
//   StateSigner signer(key);
//   Handler h({.StateSigner = &signer, .PendingStore = store, .CallbackURL = url, .FlowTTL = 10min});
//   auto minted = h.MintProxiedAuthorize(ctx, ws, up, user, auth_ep, token_ep, client_id, scopes);
//
// Signed state: base64url (no padding) of the compact JSON claims, ".", and
// base64url (no padding) of the HMAC-SHA-256 of those characters under the
// key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/client.h"

namespace orvik::upstreamoauth {

// `StateClaims` is the content of a signed state.
struct StateClaims {
  std::string V;          // "v"
  std::string Workspace;  // "ws"
  std::string Upstream;   // "up"
  std::string UserID;     // "uid", left out when empty
  std::string Nonce;      // "n"
  int64_t IssuedAt = 0;   // "iat", Unix seconds
  int64_t ExpiresAt = 0;  // "exp", Unix seconds

  // `Validate`: "upstream oauth: state version %q is not supported",
  // "upstream oauth: state is missing required fields", "upstream oauth:
  // state has no timestamps", "upstream oauth: state expiry precedes
  // issuance".
  base::Status Validate() const;
  bool IsPerUser() const { return !UserID.empty(); }
};

// `EncodeStateClaims` is the claims' compact JSON.
std::string EncodeStateClaims(const StateClaims& c);

// `NewNonce` is 16 secure random bytes as unpadded base64url (22
// characters). Errors: "upstream oauth: nonce: %w".
base::Result<std::string> NewNonce();

class StateSigner {
 public:
  explicit StateSigner(std::string key, base::NowFunc now = base::Now);

  // `NewStateClaims` makes "v1" claims with a new nonce, issued now and
  // expiring after ttl.
  base::Result<StateClaims> NewStateClaims(const std::string& workspace, const std::string& upstream,
                                           const std::string& user, std::chrono::nanoseconds ttl) const;
  // `Sign` validates the claims (an empty version becomes "v1") and signs
  // them. Errors: `Validate`'s, "upstream oauth: marshal state: %w".
  base::Result<std::string> Sign(StateClaims claims) const;

 private:
  std::string key_;
  base::NowFunc now_;
};

// `PendingState` is one pending flow.
struct PendingState {
  std::string Nonce;
  std::string WorkspaceID;
  std::string UpstreamID;
  std::string UserID;
  std::string CodeVerifier;
  std::string RedirectURI;
  std::string ClientID;
  std::string TokenEndpoint;
  std::string AuthorizationEndpoint;
  std::vector<std::string> Scopes;
  base::Time CreatedAt = base::kZeroTime;
  base::Time ExpiresAt = base::kZeroTime;
};

// `ValidatePending`: "upstream oauth: nonce is empty", "... workspace id is
// empty", "... upstream id is empty", "... redirect uri is empty", "... code
// verifier is empty", "... client id is empty", "... token endpoint is
// empty", "upstream oauth: expires_at is empty".
base::Status ValidatePending(const PendingState& p);

// `PendingStore` keeps pending flows by nonce; a hosting deployment supplies
// it.
class PendingStore {
 public:
  virtual ~PendingStore() = default;
  virtual base::Result<PendingState> Peek(const base::Context& ctx, const std::string& nonce) = 0;
  virtual base::Result<int> PurgeExpired(const base::Context& ctx) = 0;
  virtual base::Status Put(const base::Context& ctx, const PendingState& p) = 0;
  virtual base::Result<PendingState> Take(const base::Context& ctx, const std::string& nonce) = 0;
};

// The collaborators of the callback side, which a hosting deployment
// supplies; nothing here calls them.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
};
class ConnectorRegistry {
 public:
  virtual ~ConnectorRegistry() = default;
};
class WorkspaceAuthorizer {
 public:
  virtual ~WorkspaceAuthorizer() = default;
};
class CredentialNotifier {
 public:
  virtual ~CredentialNotifier() = default;
};

struct HandlerConfig {
  const ::orvik::upstreamoauth::StateSigner* StateSigner = nullptr;
  std::shared_ptr<::orvik::upstreamoauth::PendingStore> PendingStore;
  std::shared_ptr<CredentialStore> Credentials;
  std::shared_ptr<ConnectorRegistry> Registry;
  std::shared_ptr<WorkspaceAuthorizer> Authorizer;
  std::shared_ptr<CredentialNotifier> Notifier;
  std::shared_ptr<http::Client> HTTPClient;
  std::string CallbackURL;
  std::chrono::nanoseconds FlowTTL{0};
};

class Handler {
 public:
  explicit Handler(HandlerConfig cfg);

  // `MintProxiedAuthorize` gives the nonce and the signed state of a new
  // pending flow, stored in the pending store. Errors: "upstream oauth:
  // workspace_id and upstream_id are required", "upstream oauth: proxied flow
  // requires per-user identity", "upstream oauth: authorization endpoint is
  // required", "upstream oauth: token endpoint is required", "upstream
  // oauth: client id is required", `NewStateClaims`'s, "sign state: %w",
  // `ValidatePending`'s, "store pending: %w".
  base::Result<std::pair<std::string, std::string>> MintProxiedAuthorize(
      const base::Context& ctx, const std::string& workspace, const std::string& upstream, const std::string& user,
      const std::string& authorization_endpoint, const std::string& token_endpoint, const std::string& client_id,
      const std::vector<std::string>& scopes);

 private:
  HandlerConfig cfg_;
};

}  // namespace orvik::upstreamoauth
