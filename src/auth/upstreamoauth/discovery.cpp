/*
 * Finds the OAuth authorization server for a connector URL in a fixed order. discoverOAuthMetadata
 * reads scopes and a metadata URL from the probe's WWW-Authenticate header. It tries each
 * protected-resource metadata candidate until one is accepted, then walks the metadata URLs of the
 * first authorization server that document names, then those of the server's origin, and at last
 * builds fixed endpoints under the origin. Scopes come from the Bearer challenge, else from the
 * accepted resource document, and gain offline_access when the chosen metadata lists it. The Slack
 * helpers match Slack's MCP server by exact URL and supply the fixed metadata and client settings
 * it needs.
 */
#include "src/auth/upstreamoauth/discovery.h"

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/log/log.h"

namespace orvik::upstreamoauth {


// Built once on first call and returned by reference. It holds no "offline_access", so merging
// with Slack's fallback metadata (whose scopes_supported is this same list) adds nothing and keeps
// 25 entries.
const std::vector<std::string>& SlackMCPScopes() {
  static const std::vector<std::string> kScopes = {
      "search:read.public", "search:read.private", "search:read.mpim", "search:read.im",  "search:read.files",
      "files:read",         "emoji:read",          "search:read.users", "chat:write",      "channels:history",
      "groups:history",     "mpim:history",        "im:history",       "channels:write",  "groups:write",
      "im:write",           "mpim:write",          "reactions:write",  "canvases:read",   "canvases:write",
      "users:read",         "users:read.email",    "channels:read",    "groups:read",     "mpim:read",
  };
  return kScopes;
}

namespace {

// Function-local static, so the client is built on first use and shared by every discovery that
// passes a null client.
http::Client& DefaultClient() {
  static http::Client client;
  return client;
}

// Splits on the six ASCII whitespace characters and drops empty runs, so "a  b\tc" gives
// {"a","b","c"} and "" or all-blank input gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                            s[i] == '\f'))
      ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                             s[i] == '\f'))
      ++i;
    // Only a non-empty run is kept; the outer loop can end right after skipping trailing blanks,
    // with start == i.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// "/v1/mcp" becomes "v1/mcp"; trailing slashes stay, so "/tenant/x/" becomes "tenant/x/".
std::string TrimLeftSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

// Strips both ends: "/tenant/x/" becomes "tenant/x" and "/" becomes "".
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Accepts both Slack's OAuth issuer and the MCP origin as the issuer of Slack metadata or
// credentials.
bool SlackIssuer(std::string_view issuer) { return issuer == kSlackOAuthIssuer || issuer == kSlackMCPOrigin; }

}  // namespace

std::string BaseURL(const http::URL& u) { return u.scheme + "://" + u.host; }

std::vector<prmCandidate> protectedResourceMetadataCandidates(std::string_view challenge_metadata_url,
                                                              std::string_view server_url,
                                                              std::string_view base_url) {
  std::vector<prmCandidate> out;
  auto add = [&](std::string url, std::string resource) {
    prmCandidate c{std::move(url), std::move(resource)};
    for (const auto& have : out) {
      if (have == c) return;
    }
    out.push_back(std::move(c));
  };
  // An empty challenge URL adds nothing here.
  if (!challenge_metadata_url.empty()) {
    add(std::string(challenge_metadata_url), std::string(server_url));
    add(std::string(challenge_metadata_url), std::string(base_url));
  }
  std::string well_known = std::string(base_url) + "/.well-known/oauth-protected-resource";
  std::string path_url = well_known;
  if (auto u = http::ParseURL(server_url)) {
    std::string rest = TrimLeftSlashes(u->path);
    if (!rest.empty()) path_url += "/" + rest;
  }
  add(path_url, std::string(server_url));
  add(path_url, std::string(base_url));
  // Pairs the root document only with the origin, never with the full server URL.
  add(well_known, std::string(base_url));
  return out;
}

// Returns the RFC 8414 URL, the OpenID URL with the issuer's path appended, and, when the issuer
// has a path, the OpenID URL under that path. An issuer that does not parse gives an empty list,
// so the caller tries nothing for it.
std::vector<std::string> authorizationServerMetadataURLs(std::string_view issuer) {
  auto u = http::ParseURL(issuer);
  if (!u) return {};
  // Copies the parsed issuer and replaces only its path, keeping scheme, host and any other parts.
  auto with_path = [&](std::string path) {
    http::URL copy = *u;
    copy.path = std::move(path);
    return copy.String();
  };
  if (!u->path.empty()) {
    std::string t = TrimLeftSlashes(u->path);
    std::string trimmed = TrimSlashes(u->path);
    return {with_path("/.well-known/oauth-authorization-server/" + t),
            with_path("/.well-known/openid-configuration/" + t),
            with_path("/" + trimmed + "/.well-known/openid-configuration")};
  }
  // An issuer without a path gets only the two root well-known URLs.
  return {with_path("/.well-known/oauth-authorization-server"), with_path("/.well-known/openid-configuration")};
}

// Returns the scopes of the first Bearer challenge that has a scope parameter; challenges of other
// schemes are passed over.
std::vector<std::string> scopesFromChallenges(const std::vector<http::Challenge>& challenges) {
  for (const auto& c : challenges) {
    if (c.scheme != "bearer") continue;
    auto it = c.params.find("scope");
    if (it == c.params.end()) continue;
    // Returns even when the scope value is blank, so Bearer scope="" yields no scopes and later
    // challenges are not read.
    return Fields(it->second);
  }
  return {};
}

// Takes the list by value and returns it, appending "offline_access" at the end only when the
// metadata lists it as supported and the list lacks it. A null metadata pointer returns the list
// unchanged. An empty list whose metadata supports it becomes {"offline_access"}.
std::vector<std::string> mergeOfflineAccessScope(std::vector<std::string> scopes, const AuthServerMetadata* m) {
  if (!m) return scopes;
  bool supported = false;
  for (const auto& s : m->scopes_supported) supported = supported || s == "offline_access";
  if (!supported) return scopes;
  for (const auto& s : scopes) {
    if (s == "offline_access") return scopes;
  }
  scopes.push_back("offline_access");
  return scopes;
}

bool isSlackMCPServerURL(std::string_view url) {
  auto u = http::ParseURL(url);
  // Exact matches: the host must be the bare host (so an explicit ":443" fails) and the path
  // exactly "/mcp" (so "/mcp/" fails); a query string is ignored.
  return u && u->scheme == "https" && u->host == kSlackMCPHost && u->path == "/mcp";
}

// True only for Slack's MCP server whose metadata names a Slack issuer and exactly Slack's user
// authorize and user access endpoints.
bool isSlackMCPAuthMetadata(std::string_view server_url, const AuthServerMetadata* m) {
  return isSlackMCPServerURL(server_url) && m && SlackIssuer(m->issuer) &&
         m->authorization_endpoint == kSlackUserAuthorizeEndpoint && m->token_endpoint == kSlackUserAccessEndpoint;
}

// Requires a client secret, a Slack issuer and Slack's user access endpoint on the credentials
// themselves.
bool isSlackMCPClientCredentials(std::string_view server_url, const ClientCredentials* c) {
  return isSlackMCPServerURL(server_url) && c && !c->ClientSecret.empty() && SlackIssuer(c->Issuer) &&
         c->TokenEndpoint == kSlackUserAccessEndpoint;
}

bool applySlackMCPClientCompatibility(std::string_view server_url, const AuthServerMetadata* m,
                                      ClientCredentials* c) {
  // A client without a secret is left untouched and false returned.
  if (!c || !isSlackMCPAuthMetadata(server_url, m) || c->ClientSecret.empty()) return false;
  bool changed = false;
  if (c->TokenEndpointAuthMethod != "client_secret_post") {
    c->TokenEndpointAuthMethod = "client_secret_post";
    changed = true;
  }
  if (c->Resource != kSlackMCPOrigin) {
    c->Resource = std::string(kSlackMCPOrigin);
    changed = true;
  }
  // True only when a field was rewritten, so a second call on the same credentials returns false.
  return changed;
}

// Matches only the first URL that authorizationServerMetadataURLs gives for Slack's MCP origin, so
// the fixed metadata replaces the RFC 8414 try and the OpenID URL is never reached for that
// issuer. The error text is only logged.
std::optional<AuthServerMetadata> slackMCPAuthMetadataFallback(std::string_view server_url, std::string_view issuer,
                                                               std::string_view metadata_url,
                                                               const std::string& error) {
  if (!isSlackMCPServerURL(server_url) || issuer != kSlackMCPOrigin ||
      metadata_url != std::string(kSlackMCPOrigin) + "/.well-known/oauth-authorization-server") {
    return std::nullopt;
  }
  log::Info("using Slack MCP OAuth metadata compatibility fallback",
            {{"metadata_url", std::string(metadata_url)}, {"error", error}});
  // Fixed metadata: Slack's OAuth issuer and user endpoints, code flow, client_secret_post and
  // S256.
  AuthServerMetadata m;
  m.issuer = std::string(kSlackOAuthIssuer);
  m.authorization_endpoint = std::string(kSlackUserAuthorizeEndpoint);
  m.token_endpoint = std::string(kSlackUserAccessEndpoint);
  m.response_types_supported = {"code"};
  m.token_endpoint_auth_methods_supported = {"client_secret_post"};
  m.code_challenge_methods_supported = {"S256"};
  m.scopes_supported = SlackMCPScopes();
  return m;
}

// Fails only when server_url does not parse; every later failure moves discovery to the next
// source, ending in fixed endpoints.
base::Result<DiscoveryResult> discoverOAuthMetadata(const base::Context& ctx, std::string_view server_url,
                                                    const http::Response* probe, http::Client* client) {
  auto parsed = http::ParseURL(server_url);
  if (!parsed) return base::Wrap(parsed.error(), "failed to parse server URL");
  // A caller's client is borrowed, not owned; a null one selects the shared default.
  http::Client& c = client ? *client : DefaultClient();
  // The parsed, re-serialised URL is what candidates and the Slack checks compare against, not the
  // caller's string.
  std::string server = parsed->String();
  std::string base_url = BaseURL(*parsed);

  std::vector<std::string> scopes;
  std::string challenge_url;
  // With no probe, or no WWW-Authenticate header, scopes and challenge URL stay empty and
  // discovery starts from the well-known candidates.
  if (probe) {
    auto values = probe->header.Values("WWW-Authenticate");
    if (!values.empty()) {
      // A header that does not parse yields neither scopes nor a metadata URL.
      if (auto challenges = http::ParseWWWAuthenticate(values)) {
        scopes = scopesFromChallenges(*challenges);
        // Takes resource_metadata from the first challenge of any scheme whose value is non-empty.
        for (const auto& ch : *challenges) {
          auto it = ch.params.find("resource_metadata");
          if (it != ch.params.end() && !it->second.empty()) {
            challenge_url = it->second;
            break;
          }
        }
      }
    }
  }

  std::optional<ProtectedResourceMetadata> prm;
  // The first candidate whose document is accepted wins; each rejection is logged at debug with
  // its error.
  for (const auto& cand : protectedResourceMetadataCandidates(challenge_url, server, base_url)) {
    auto doc = GetProtectedResourceMetadata(ctx, cand.url, cand.resource, c);
    if (doc) {
      prm = std::move(*doc);
      break;
    }
    log::Debug("oauth discovery: prm candidate rejected",
               {{"metadata_url", cand.url}, {"expected_resource", cand.resource}, {"error", doc.error()}});
  }
  // Challenge scopes take precedence; the document's scopes_supported are used only when the
  // challenge gave none.
  if (scopes.empty() && prm && !prm->scopes_supported.empty()) scopes = prm->scopes_supported;

  // try_issuer walks the metadata URLs of one issuer; a result ends the
  // discovery.
  auto try_issuer = [&](const std::string& issuer, const char* rejected_msg,
                        const char* issuer_key) -> std::optional<DiscoveryResult> {
    // GetAuthServerMetadata answers with a result holding an optional: a value is a found
    // document, an empty optional is "not found", and an error is a failed fetch.
    for (const auto& url : authorizationServerMetadataURLs(issuer)) {
      auto doc = GetAuthServerMetadata(ctx, url, issuer, c);
      if (doc && doc->has_value()) {
        auto merged = mergeOfflineAccessScope(scopes, &**doc);
        return DiscoveryResult{std::move(**doc), std::move(merged)};
      }
      // Both "not found" and a fetch error are given to the Slack check, which then decides
      // whether fixed metadata replaces this URL.
      std::string err = doc ? "authorization server metadata not found" : doc.error().message();
      // The Slack fallback ignores scopes found earlier and asks for the fixed Slack list.
      if (auto slack = slackMCPAuthMetadataFallback(server, issuer, url, err)) {
        auto merged = mergeOfflineAccessScope(SlackMCPScopes(), &*slack);
        return DiscoveryResult{std::move(*slack), std::move(merged)};
      }
      log::Debug(rejected_msg, {{"metadata_url", url}, {issuer_key, issuer}, {"error", err}});
    }
    return std::nullopt;
  };

  // Only the first authorization server the resource document names is tried; others in its list
  // are not.
  if (prm && !prm->authorization_servers.empty()) {
    if (auto r = try_issuer(prm->authorization_servers.front(), "oauth discovery: prm-derived asm candidate rejected",
                            "auth_server_url")) {
      return *r;
    }
  }
  // The origin is tried as an issuer whether or not a resource document was found.
  if (auto r = try_issuer(base_url, "oauth discovery: base-url asm candidate rejected", "base_url")) return *r;

  log::Debug("oauth discovery: falling back to predefined endpoints",
             {{"server_url", server}, {"base_url", base_url}, {"prm_found", prm.has_value()}});
  // Last resort with no fetch: /authorize, /token and /register under the origin, issuer set to
  // the origin. It sets no scopes_supported, so scopes stay as found.
  AuthServerMetadata fallback;
  fallback.issuer = base_url;
  fallback.authorization_endpoint = base_url + "/authorize";
  fallback.token_endpoint = base_url + "/token";
  fallback.registration_endpoint = base_url + "/register";
  auto merged = mergeOfflineAccessScope(scopes, &fallback);
  return DiscoveryResult{std::move(fallback), std::move(merged)};
}

}  // namespace orvik::upstreamoauth
