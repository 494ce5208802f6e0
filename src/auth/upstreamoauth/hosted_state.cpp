/*
 * Builds and signs the OAuth state for a proxied per-user sign-in and records the matching pending
 * flow. NewStateClaims takes the injected clock and a fresh nonce, Sign checks the claims and
 * emits payload.signature, and MintProxiedAuthorize runs both, fills a PendingState with a new
 * code verifier, validates it and hands it to the configured store. The nonce is both inside the
 * signed state and the store key of the flow.
 */
#include "src/auth/upstreamoauth/hosted_state.h"

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/auth/upstreamoauth/oauth_client.h"

namespace orvik::upstreamoauth {

// Checks run in a fixed order and the first failure wins, so claims with a bad version and missing
// fields report only the version.
base::Status StateClaims::Validate() const {
  if (V != "v1") return base::Errorf("upstream oauth: state version {} is not supported", base::Quote(V));
  if (Workspace.empty() || Upstream.empty() || Nonce.empty()) {
    return base::New("upstream oauth: state is missing required fields");
  }
  if (IssuedAt == 0 || ExpiresAt == 0) return base::New("upstream oauth: state has no timestamps");
  // Equal times fail too: IssuedAt 100 with ExpiresAt 100 is refused, which is how a zero TTL
  // surfaces.
  if (IssuedAt >= ExpiresAt) return base::New("upstream oauth: state expiry precedes issuance");
  return base::Ok();
}

// Keys are written in this order as compact text, and that exact text is what gets
// base64url-encoded and signed.
std::string EncodeStateClaims(const StateClaims& c) {
  json::Object o;
  o.Set("v", c.V);
  o.Set("ws", c.Workspace);
  o.Set("up", c.Upstream);
  // An empty user leaves the key out rather than writing an empty string.
  if (!c.UserID.empty()) o.Set("uid", c.UserID);
  o.Set("n", c.Nonce);
  o.Set("iat", static_cast<long long>(c.IssuedAt));
  o.Set("exp", static_cast<long long>(c.ExpiresAt));
  return json::Write(json::Value(std::move(o)));
}

base::Result<std::string> NewNonce() {
  std::string bytes = base::RandomBytes(16);
  if (bytes.size() != 16) return base::Wrap(base::New("short read from the random source"), "upstream oauth: nonce");
  // Sixteen bytes in unpadded base64url give 22 characters; a short read fails rather than
  // yielding a shorter nonce.
  return base::Base64URLEncode(bytes, false);
}

StateSigner::StateSigner(std::string key, base::NowFunc now) : key_(std::move(key)), now_(std::move(now)) {}

base::Result<StateClaims> StateSigner::NewStateClaims(const std::string& workspace, const std::string& upstream,
                                                      const std::string& user, std::chrono::nanoseconds ttl) const {
  auto nonce = NewNonce();
  if (!nonce) return nonce.error();
  base::Time now = now_();
  StateClaims c;
  c.V = "v1";
  c.Workspace = workspace;
  c.Upstream = upstream;
  c.UserID = user;
  c.Nonce = *nonce;
  // Each time is floored to whole seconds on its own: with now at 1700000000.7 s and a 10 min TTL,
  // iat is 1700000000 and exp 1700000600.
  c.IssuedAt = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  c.ExpiresAt = std::chrono::floor<std::chrono::seconds>((now + ttl).time_since_epoch()).count();
  return c;
}

base::Result<std::string> StateSigner::Sign(StateClaims claims) const {
  // The claims arrive by value, so filling the version here leaves the caller's copy unchanged.
  if (claims.V.empty()) claims.V = "v1";
  if (auto st = claims.Validate(); !st) return st.error();
  // The MAC covers these base64url characters, not the raw JSON; its 32-byte output encodes to 43
  // characters.
  std::string payload = base::Base64URLEncode(EncodeStateClaims(claims), false);
  return payload + "." + base::Base64URLEncode(base::HMACSHA256(key_, payload), false);
}

base::Status ValidatePending(const PendingState& p) {
  if (p.Nonce.empty()) return base::New("upstream oauth: nonce is empty");
  if (p.WorkspaceID.empty()) return base::New("upstream oauth: workspace id is empty");
  if (p.UpstreamID.empty()) return base::New("upstream oauth: upstream id is empty");
  if (p.RedirectURI.empty()) return base::New("upstream oauth: redirect uri is empty");
  if (p.CodeVerifier.empty()) return base::New("upstream oauth: code verifier is empty");
  if (p.ClientID.empty()) return base::New("upstream oauth: client id is empty");
  if (p.TokenEndpoint.empty()) return base::New("upstream oauth: token endpoint is empty");
  if (base::IsZero(p.ExpiresAt)) return base::New("upstream oauth: expires_at is empty");
  return base::Ok();
}

Handler::Handler(HandlerConfig cfg) : cfg_(std::move(cfg)) {}

base::Result<std::pair<std::string, std::string>> Handler::MintProxiedAuthorize(
    const base::Context& ctx, const std::string& workspace, const std::string& upstream, const std::string& user,
    const std::string& authorization_endpoint, const std::string& token_endpoint, const std::string& client_id,
    const std::vector<std::string>& scopes) {
  if (workspace.empty() || upstream.empty()) {
    return base::New("upstream oauth: workspace_id and upstream_id are required");
  }
  if (user.empty()) return base::New("upstream oauth: proxied flow requires per-user identity");
  if (authorization_endpoint.empty()) return base::New("upstream oauth: authorization endpoint is required");
  if (token_endpoint.empty()) return base::New("upstream oauth: token endpoint is required");
  if (client_id.empty()) return base::New("upstream oauth: client id is required");
  if (!cfg_.StateSigner || !cfg_.PendingStore) return base::New("upstream oauth: handler is not configured");
  auto claims = cfg_.StateSigner->NewStateClaims(workspace, upstream, user, cfg_.FlowTTL);
  if (!claims) return claims.error();
  auto signed_state = cfg_.StateSigner->Sign(*claims);
  if (!signed_state) return base::Wrap(signed_state.error(), "sign state");
  PendingState p;
  p.Nonce = claims->Nonce;
  p.WorkspaceID = workspace;
  p.UpstreamID = upstream;
  p.UserID = user;
  // Each flow gets its own verifier, kept only in the pending record and never in the signed
  // state.
  p.CodeVerifier = GenerateVerifier();
  p.RedirectURI = cfg_.CallbackURL;
  p.ClientID = client_id;
  p.TokenEndpoint = token_endpoint;
  p.AuthorizationEndpoint = authorization_endpoint;
  p.Scopes = scopes;
  // Pending times reuse the whole-second claim times, so the stored flow and the signed state
  // agree to the second.
  p.CreatedAt = base::FromUnix(claims->IssuedAt);
  p.ExpiresAt = base::FromUnix(claims->ExpiresAt);
  // An empty CallbackURL is caught here, after signing but before anything is stored.
  if (auto st = ValidatePending(p); !st) return st.error();
  // The store write is the last step, so every earlier failure leaves the store untouched.
  if (auto st = cfg_.PendingStore->Put(ctx, p); !st) return base::Wrap(st.error(), "store pending");
  return std::make_pair(p.Nonce, *signed_state);
}

}  // namespace orvik::upstreamoauth
