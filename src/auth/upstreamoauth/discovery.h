// Finding a connector's authorization server: from its Bearer challenge to
// protected-resource metadata, then authorization-server metadata (or
// OpenID Connect discovery), then fixed endpoints under the connector's
// origin; choosing the scopes; and the compatibility path for Slack's
// hosted MCP server, whose set-up the generic discovery does not find.
//
// Thread safety: plain functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/auth.h"
#include "lib/http/client.h"
#include "lib/http/url.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/metadata.h"
#include "src/auth/upstreamoauth/store.h"

namespace orvik::upstreamoauth {

// `ErrNoOAuthMetadata` and `ErrNoBearerChallenge` are in errors.h.

// Slack's hosted MCP server and its OAuth endpoints.
inline constexpr std::string_view kSlackMCPHost = "mcp.slack.com";
inline constexpr std::string_view kSlackMCPServerURL = "https://mcp.slack.com/mcp";
inline constexpr std::string_view kSlackMCPOrigin = "https://mcp.slack.com";
inline constexpr std::string_view kSlackOAuthIssuer = "https://slack.com";
inline constexpr std::string_view kSlackUserAuthorizeEndpoint = "https://slack.com/oauth/v2_user/authorize";
inline constexpr std::string_view kSlackUserAccessEndpoint = "https://slack.com/api/oauth.v2.user.access";
// `SlackMCPScopes` is the fixed list of 25 scopes asked of Slack.
const std::vector<std::string>& SlackMCPScopes();

// `prmCandidate` is one place to look for protected-resource metadata and
// the resource the document must name.
struct prmCandidate {
  std::string url;
  std::string resource;
  bool operator==(const prmCandidate&) const = default;
};

struct DiscoveryResult {
  AuthServerMetadata metadata;
  std::vector<std::string> scopes;
};

// `BaseURL` is scheme "://" host of u (with port; no user information,
// path, query or fragment).
std::string BaseURL(const http::URL& u);

// `discoverOAuthMetadata` runs the discovery for server_url with the probe's
// answer (may be null). It fails only on a server URL that does not parse:
// "failed to parse server URL: %w". A null client uses a plain client
// without time limit (ctx bounds every request).
base::Result<DiscoveryResult> discoverOAuthMetadata(const base::Context& ctx, std::string_view server_url,
                                                    const http::Response* probe, http::Client* client);

std::vector<prmCandidate> protectedResourceMetadataCandidates(std::string_view challenge_metadata_url,
                                                              std::string_view server_url,
                                                              std::string_view base_url);
std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer);
std::vector<std::string> scopesFromChallenges(const std::vector<http::Challenge>& challenges);
std::vector<std::string> mergeOfflineAccessScope(std::vector<std::string> scopes, const AuthServerMetadata* m);

bool isSlackMCPServerURL(std::string_view url);
bool isSlackMCPAuthMetadata(std::string_view server_url, const AuthServerMetadata* m);
bool isSlackMCPClientCredentials(std::string_view server_url, const ClientCredentials* c);
// `applySlackMCPClientCompatibility` sets "client_secret_post" and Slack's
// MCP origin as resource on a Slack client with a secret; true when
// anything changed.
bool applySlackMCPClientCompatibility(std::string_view server_url, const AuthServerMetadata* m,
                                      ClientCredentials* c);
// `slackMCPAuthMetadataFallback` gives Slack's fixed metadata when the
// failed try was Slack's MCP origin's RFC 8414 URL.
std::optional<AuthServerMetadata> slackMCPAuthMetadataFallback(std::string_view server_url, std::string_view issuer,
                                                               std::string_view metadata_url,
                                                               const std::string& error);

}  // namespace orvik::upstreamoauth
