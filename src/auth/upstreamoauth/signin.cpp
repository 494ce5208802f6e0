/*
 * Runs the OAuth sign-in of a remote connector, from a probe answer to a saved token, in two
 * forms: a terminal flow that blocks and a link flow that finishes in the background.
 * prepareAuthorization discovers the authorization server, picks a client and starts a loopback
 * callback server. buildDirectAuthFlow then makes the PKCE verifier, the state and the
 * authorization URL, and waitForDirectAuthToken waits for the callback and exchanges the code. The
 * callback server is told the flow's state before the link is shown, and it is shut down on
 * failure and after the flow ends. The globals openBrowser and tokenExchangeClient can be replaced
 * process-wide and are read at each call.
 */
#include "src/auth/upstreamoauth/signin.h"

#include <mutex>

#include "lib/base/crypto.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/http/header.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/probe.h"

namespace orvik::upstreamoauth {

const base::Error ErrConfidentialClientLink =
    base::Sentinel("confidential-client OAuth cannot be completed via a link");
const base::Error ErrReauthInProgress = base::Sentinel("re-authentication is already in progress");

std::function<base::Status(const std::string& url)> openBrowser = openBrowserDefault;
std::shared_ptr<http::Client> tokenExchangeClient;

namespace {

// BothCauses is "a: b" with a and b both found by Is.
base::Error BothCauses(const base::Error& a, const base::Error& b) {
  // Joins both errors so base::Is finds either one, but replaces the joined text. For example, "no
  // OAuth metadata" plus a discovery cause reads "no OAuth metadata: <cause>".
  return base::WrapWithText(base::Join({a, b}), a.message() + ": " + b.message());
}

base::Error Insecure(const base::Error& cause) { return base::Wrap(cause, "refusing insecure OAuth endpoint"); }

http::Client& ExchangeClient() {
  // Built once on first use and shared by every exchange while tokenExchangeClient is null.
  static http::Client fallback(NoRedirectTransport());
  return tokenExchangeClient ? *tokenExchangeClient : fallback;
}

// ScopeExit runs a function when the scope ends unless dismissed.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  // Clearing the function makes the destructor do nothing; this is how a successful path keeps
  // what the guard would otherwise release.
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace

// The client is chosen in this order: the stored client, unless its issuer differs or its stored
// redirect cannot be reopened; then the configured client_id; then dynamic registration. If none
// applies, the call fails.
base::Result<preparedUpstreamAuth> prepareAuthorization(const base::Context& ctx, const std::string& name,
                                                        ClientStore* clients, const std::string& client_id,
                                                        const std::string& client_secret,
                                                        const http::Request& probe_req,
                                                        const http::Response* probe_resp) {
  auto disc = discoverOAuthMetadata(ctx, probe_req.url, probe_resp, nullptr);
  if (!disc) return BothCauses(ErrNoOAuthMetadata, disc.error());
  AuthServerMetadata& m = disc->metadata;
  // Every discovered endpoint is checked before anything is sent to it.
  if (auto st = CheckEndpoints(m); !st) return Insecure(st.error());
  if (m.authorization_endpoint.empty() || m.token_endpoint.empty()) {
    return BothCauses(ErrNoOAuthMetadata,
                      base::New("authorization server metadata names no authorization or token endpoint"));
  }
  std::string server_url = probe_req.url;
  // The normalized form is used when the URL parses; otherwise the raw probe URL is kept.
  if (auto u = http::ParseURL(probe_req.url)) server_url = u->String();

  std::shared_ptr<CallbackServer> server;
  std::string redirect;
  // Shuts down whatever server holds on every return, until the guard is dismissed once the result
  // is ready.
  ScopeExit shut([&] { shutdownCallbackServer(server); });
  // Idempotent: it returns at once if a server already exists, for example one reopened on a
  // stored redirect. Port 0 lets the system pick a free port.
  auto start_server = [&]() -> base::Status {
    if (server) return base::Ok();
    auto s = newCallbackServerOnHostPort("127.0.0.1", 0);
    if (!s) return base::Wrap(s.error(), "failed to start callback server");
    server = *s;
    redirect = server->RedirectURI();
    return base::Ok();
  };

  std::optional<ClientCredentials> creds;
  if (clients) {
    auto stored = clients->GetClient(name);
    // A stored client counts only if the lookup succeeded, found an entry and that entry has a
    // non-empty ClientID.
    if (stored && stored->has_value() && !(*stored)->ClientID.empty()) creds = **stored;
    // Issuers are compared only when both are known, so a cached client with no issuer is kept.
    if (creds && !creds->Issuer.empty() && !m.issuer.empty() && creds->Issuer != m.issuer) {
      log::Info("cached client has mismatched issuer, re-registering",
                {{"server", name}, {"cached", creds->Issuer}, {"discovered", m.issuer}});
      creds.reset();
    }
    if (creds) {
      // A client with stored redirect URIs gets its callback server on one of them, so the
      // redirect sent matches the one saved with the client. If none can be reopened, the client
      // is dropped and the code re-registers.
      if (!creds->RedirectURIs.empty()) {
        auto reopened = newCallbackServerForStoredRedirect(creds->RedirectURIs);
        if (!reopened) {
          log::Info("cached client redirect URI unavailable, re-registering",
                    {{"server", name}, {"error", reopened.error()}});
          creds.reset();
        } else {
          server = reopened->first;
          redirect = reopened->second;
        }
      } else if (auto st = start_server(); !st) {
        return st.error();
      }
    }
    if (creds) {
      // Fills in a token endpoint missing from older stored clients; a failed save is only logged
      // and the sign-in goes on.
      if (creds->TokenEndpoint.empty() && !m.token_endpoint.empty()) {
        creds->TokenEndpoint = m.token_endpoint;
        if (auto st = clients->SaveClient(name, *creds); !st) {
          log::Warn("failed to update client token endpoint", {{"server", name}, {"error", st.error()}});
        }
      }
      if (applySlackMCPClientCompatibility(server_url, &m, &*creds)) {
        if (auto st = clients->SaveClient(name, *creds); !st) {
          log::Warn("failed to update Slack OAuth client compatibility fields",
                    {{"server", name}, {"error", st.error()}});
        }
      }
    }
  }

  // Configured credentials are used only when no stored client survived, so a stored client wins.
  // These credentials carry no redirect URIs.
  if (!creds && !client_id.empty()) {
    if (auto st = start_server(); !st) return st.error();
    creds = ClientCredentials{.ClientID = client_id,
                              .ClientSecret = client_secret,
                              .Issuer = m.issuer,
                              .TokenEndpoint = m.token_endpoint};
    // Configured credentials are persisted only for Slack metadata, after its compatibility fields
    // are applied.
    if (clients && isSlackMCPAuthMetadata(server_url, &m)) {
      applySlackMCPClientCompatibility(server_url, &m, &*creds);
      if (auto st = clients->SaveClient(name, *creds); !st) {
        log::Warn("failed to save Slack OAuth client credentials", {{"server", name}, {"error", st.error()}});
      }
    }
  }

  if (!creds && !m.registration_endpoint.empty()) {
    if (auto st = start_server(); !st) return st.error();
    // Registers a public client ("none") whose only redirect is this flow's callback server.
    ClientRegistration reg{.redirect_uris = {redirect},
                           .client_name = "Orvik MCP Proxy",
                           .response_types = {"code"},
                           .grant_types = {"authorization_code", "refresh_token"},
                           .token_endpoint_auth_method = "none"};
    // One registration client is shared by all calls in the process.
    static http::Client registration_client(NoRedirectTransport());
    auto got = RegisterClient(ctx, m.registration_endpoint, reg, registration_client);
    if (!got) return base::Wrap(got.error(), "client registration failed");
    creds = ClientCredentials{.ClientID = got->client_id,
                              .ClientSecret = got->client_secret,
                              .Issuer = m.issuer,
                              .RedirectURIs = {redirect},
                              .TokenEndpoint = m.token_endpoint};
    if (clients) {
      if (auto st = clients->SaveClient(name, *creds); !st) {
        log::Warn("failed to save client credentials after DCR", {{"server", name}, {"error", st.error()}});
      }
    }
  }

  if (!creds) {
    return base::New("no client credentials available and server does not support dynamic client registration");
  }
  // Ensures a server is running and redirect is set before the prepared sign-in is handed out.
  if (auto st = start_server(); !st) return st.error();
  if (redirect.empty()) return base::New("callback server started without redirect URI");
  // From here the caller owns the callback server and must shut it down.
  shut.Dismiss();
  return preparedUpstreamAuth{server, redirect, std::move(*creds), std::move(m), std::move(disc->scopes), server_url};
}

std::vector<std::string> SignInScopes(const preparedUpstreamAuth& p) {
  // Slack metadata overrides the discovered scopes and resource with fixed values.
  if (isSlackMCPAuthMetadata(p.serverURL, &p.asm_)) return SlackMCPScopes();
  return p.scopes;
}

std::string SignInResource(const preparedUpstreamAuth& p) {
  if (isSlackMCPAuthMetadata(p.serverURL, &p.asm_)) return std::string(kSlackMCPOrigin);
  return ResourceFor(p.serverURL, p.creds);
}

// 26 bytes give 26 characters of 5 bits each, 130 random bits in all.
std::string NewState() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = base::RandomBytes(26);
  std::string out;
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (unsigned char b : bytes) out += kAlphabet[b & 31];
  return out;
}

base::Result<std::pair<directAuthState, std::string>> buildDirectAuthFlow(const ClientCredentials& creds,
                                                                          const AuthServerMetadata& m,
                                                                          const std::vector<std::string>& scopes,
                                                                          const std::string& redirect_uri,
                                                                          const std::string& resource) {
  // Both endpoints are checked again here, since this function may be given metadata that
  // prepareAuthorization did not check.
  if (auto st = CheckSecureURL(m.authorization_endpoint); !st) return Insecure(st.error());
  if (auto st = CheckSecureURL(m.token_endpoint); !st) return Insecure(st.error());
  directAuthState st;
  st.cfg.client_id = creds.ClientID;
  st.cfg.auth_url = m.authorization_endpoint;
  st.cfg.token_url = m.token_endpoint;
  st.cfg.auth_style = AuthStyle::kInParams;
  st.cfg.redirect_url = redirect_uri;
  st.cfg.scopes = scopes;
  // The secret goes into the config only for Slack: the resource is the Slack MCP origin, the
  // issuer is Slack's, and both endpoints are exactly Slack's user endpoints. Otherwise the flow
  // starts as a public client, and AuthorizeUpstream may add a secret later.
  bool slack_issuer = m.issuer == kSlackOAuthIssuer || m.issuer == kSlackMCPOrigin;
  if (resource == kSlackMCPOrigin && slack_issuer && m.authorization_endpoint == kSlackUserAuthorizeEndpoint &&
      m.token_endpoint == kSlackUserAccessEndpoint) {
    st.cfg.client_secret = creds.ClientSecret;
  }
  st.resourceURL = resource;
  st.codeVerifier = GenerateVerifier();
  st.state = NewState();
  // The URL carries only the S256 challenge; the verifier stays in memory until the code exchange.
  std::vector<std::pair<std::string, std::string>> extra = {{"code_challenge", S256Challenge(st.codeVerifier)},
                                                            {"code_challenge_method", "S256"}};
  if (!resource.empty()) extra.emplace_back("resource", resource);
  std::string url = AuthCodeURL(st.cfg, st.state, extra);
  return std::make_pair(std::move(st), std::move(url));
}

base::Result<Token> waitForDirectAuthToken(const base::Context& ctx, const std::string& name,
                                           const directAuthState& st, CallbackServer& server) {
  constexpr auto kLimit = std::chrono::seconds(120);
  // The state is registered before waiting, so only a callback for this flow is accepted.
  server.ExpectState(st.state);
  // The 120 s limit is derived from ctx, so cancelling the caller's context also ends the wait.
  // cancel runs right after the wait to release the timer.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, kLimit);
  log::Info("waiting for authorization", {{"timeout", base::FormatDuration(kLimit)}});
  auto result = server.WaitForCallback(wait_ctx);
  cancel();
  if (!result) return base::Wrap(result.error(), "authorization timed out or was canceled");
  if (!result->Error.empty()) return base::Errorf("authorization failed: {}", result->Error);
  // A constant-time compare, made only after the provider's own error was checked.
  if (!base::ConstantTimeEqual(result->State, st.state)) return base::New("state mismatch: possible CSRF attack");
  FormValues extra{{"code_verifier", {st.codeVerifier}}};
  if (!st.resourceURL.empty()) extra["resource"] = {st.resourceURL};
  // The exchange runs under ctx, not wait_ctx, so it is not bounded by the 120 s wait. It sends
  // the verifier, and the resource only when the flow has one.
  auto tok = Exchange(ctx, ExchangeClient(), st.cfg, result->Code, extra);
  if (!tok) return base::Wrap(tok.error(), "token exchange failed");
  log::Info("successfully authenticated", {{"server", name}, {"flow", "direct"}});
  return tok;
}

base::Result<PKCEChallenge> GeneratePKCE() {
  PKCEChallenge p;
  p.Verifier = GenerateVerifier();
  p.Challenge = S256Challenge(p.Verifier);
  return p;
}

base::Result<std::vector<std::string>> browserCommand(std::string_view platform, const std::string& url) {
  if (platform == "linux") return std::vector<std::string>{"xdg-open", url};
  if (platform == "darwin") return std::vector<std::string>{"open", url};
  if (platform == "windows") return std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url};
  return base::Errorf("unsupported platform: {}", platform);
}

base::Status openBrowserDefault(const std::string& url) {
  // Started openers are kept until they exit: destroying a Process would
  // kill it. They stay in our process group so the browser they start
  // outlives them.
  static std::mutex mu;
  static std::vector<base::Process> running;
  // The argv is always the linux one (xdg-open URL), whatever platform this runs on.
  auto argv = browserCommand("linux", url);
  if (!argv) return argv.error();
  base::ProcessOptions opts;
  opts.argv = *argv;
  opts.new_process_group = false;
  auto proc = base::Process::Start(opts);
  if (!proc) return proc.error();
  std::lock_guard<std::mutex> lock(mu);
  // Removes openers that have exited or whose TryWait failed, keeping only those still running.
  // This stops the list from growing with every call.
  std::erase_if(running, [](base::Process& p) {
    auto done = p.TryWait();
    return !done || done->has_value();
  });
  running.push_back(std::move(*proc));
  return base::Ok();
}

base::Status AuthorizeUpstream(const base::Context& ctx, const config::Config* cfg, const std::string& name,
                               const OAuthStores& stores, std::function<void(const std::string&)> link_cb) {
  // Checks run before any network traffic: a token store, a configuration, and an entry with a
  // URL.
  if (!stores.tokens) return base::New("OAuth not enabled (no token store)");
  if (!cfg) return base::New("no configuration loaded");
  auto it = cfg->Upstream.find(name);
  if (it == cfg->Upstream.end() || it->second.URL.empty()) {
    return base::New("OAuth authorization requires an HTTP upstream URL");
  }
  const config::UpstreamServer& entry = it->second;
  auto probe = probeForBearerChallenge(ctx, entry.URL, entry.Headers, nullptr);
  if (!probe) return probe.error();
  // A probe answer without a Bearer challenge ends the sign-in. For example, a 503 gives "probe
  // server \"x\" for OAuth: upstream returned 503 Service Unavailable", while a 404 gives
  // ErrNoBearerChallenge.
  if (!bearerChallengePresent(probe->response.get())) {
    int status = probe->response->status;
    if (status >= 500 || status == 429) {
      return base::Errorf("probe server {} for OAuth: upstream returned {} {}", base::Quote(name), status,
                          http::StatusText(status));
    }
    return base::WrapWithText(ErrNoBearerChallenge, ErrNoBearerChallenge.message() + ": server " +
                                                        base::Quote(name) +
                                                        " did not return a Bearer authentication challenge");
  }
  auto prepared = prepareAuthorization(ctx, name, stores.clients.get(), entry.ClientID, entry.ClientSecret,
                                       probe->request, probe->response.get());
  if (!prepared) return base::Wrap(prepared.error(), "prepare OAuth authorization");
  // The probe answer is released only after prepareAuthorization, which reads it during discovery.
  probe->response.reset();
  // From here the callback server is shut down when this function returns, on success or on error.
  ScopeExit shut([&] { shutdownCallbackServerAfterFlow(prepared->callbackServer); });

  auto flow = buildDirectAuthFlow(prepared->creds, prepared->asm_, SignInScopes(*prepared), prepared->redirectURI,
                                  SignInResource(*prepared));
  if (!flow) return flow.error();
  auto& [state, url] = *flow;
  // A confidential client outside Slack gets its secret and an auth method. The stored method
  // wins; otherwise client_secret_post is preferred over client_secret_basic among the methods the
  // server supports, and basic is the fallback. For example, support for
  // ["client_secret_basic","client_secret_post"] picks post, because the outer loop walks the
  // preference order.
  if (!prepared->creds.ClientSecret.empty() && !isSlackMCPAuthMetadata(prepared->serverURL, &prepared->asm_)) {
    state.cfg.client_secret = prepared->creds.ClientSecret;
    std::string method = prepared->creds.TokenEndpointAuthMethod;
    if (method.empty()) {
      for (const char* preferred : {"client_secret_post", "client_secret_basic"}) {
        for (const auto& m : prepared->asm_.token_endpoint_auth_methods_supported) {
          if (method.empty() && m == preferred) method = preferred;
        }
      }
      if (method.empty()) method = "client_secret_basic";
      prepared->creds.TokenEndpointAuthMethod = method;
    }
    // Only client_secret_post puts the credentials in the request parameters; every other method
    // uses the header.
    state.cfg.auth_style = method == "client_secret_post" ? AuthStyle::kInParams : AuthStyle::kInHeader;
    if (stores.clients) {
      // Unlike the saves in prepareAuthorization, a failed save here ends the sign-in.
      if (auto st = stores.clients->SaveClient(name, prepared->creds); !st) {
        return base::Wrap(st.error(), "save OAuth client credentials");
      }
    }
  }
  // The callback accepts only this flow's state, from before anyone sees
  // the link.
  prepared->callbackServer->ExpectState(state.state);
  // The link is handed out before the browser is tried, so a user can still open it by hand if the
  // browser fails.
  if (link_cb) link_cb(url);
  if (auto st = openBrowser(url); !st) {
    log::Warn("failed to open authorize link locally; URL was printed", {{"server", name}, {"error", st.error()}});
  }
  auto tok = waitForDirectAuthToken(ctx, name, state, *prepared->callbackServer);
  if (!tok) return base::Wrap(tok.error(), "complete OAuth authorization");
  if (tok->access_token.empty()) return base::New("authorization completed without a token");
  if (auto st = stores.tokens->SaveToken(name, *tok); !st) return base::Wrap(st.error(), "save OAuth token");
  return base::Ok();
}

base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                     const config::UpstreamServer& entry,
                                                     const std::string& client_id,
                                                     const std::string& client_secret, const OAuthStores& stores,
                                                     const LinkAuthHooks& hooks) {
  if (!stores.tokens) return base::New("OAuth not enabled (no token store)");
  if (entry.URL.empty()) return base::New("OAuth authorization requires an HTTP upstream URL");
  // Unlike AuthorizeUpstream, there is no check for a Bearer challenge; the probe answer goes
  // straight to discovery.
  auto probe = probeForBearerChallenge(ctx, entry.URL, entry.Headers, nullptr);
  if (!probe) return probe.error();
  auto prepared = prepareAuthorization(ctx, name, stores.clients.get(), client_id, client_secret, probe->request,
                                       probe->response.get());
  // Released before prepared is checked, so the probe body is closed on both outcomes.
  probe->response.reset();
  if (!prepared) return prepared.error();
  std::shared_ptr<CallbackServer> server = prepared->callbackServer;
  // The link flow refuses confidential clients outside Slack. No ScopeExit guards this function,
  // so each early return shuts the server down itself.
  if (!prepared->creds.ClientSecret.empty() && !isSlackMCPAuthMetadata(prepared->serverURL, &prepared->asm_)) {
    shutdownCallbackServer(server);
    return ErrConfidentialClientLink;
  }
  auto flow = buildDirectAuthFlow(prepared->creds, prepared->asm_, SignInScopes(*prepared), prepared->redirectURI,
                                  SignInResource(*prepared));
  if (!flow) {
    shutdownCallbackServer(server);
    return flow.error();
  }
  // Shared, so the background completion keeps the state alive after this function returns.
  auto state = std::make_shared<directAuthState>(std::move(flow->first));
  std::string url = std::move(flow->second);
  // The state is set before register_pending makes the link visible.
  server->ExpectState(state->state);
  if (auto st = hooks.register_pending(name, url, entry); !st) {
    shutdownCallbackServer(server);
    return st.error();
  }
  std::shared_ptr<TokenStore> tokens = stores.tokens;
  auto has_upstream = hooks.has_upstream;
  // Captures by value, since the completion runs after this call has returned. The token is saved
  // only if the connector is still registered when the code arrives; otherwise the removal error
  // names it.
  auto completion = [name, state, server, tokens, has_upstream](const base::Context& cctx) -> base::Status {
    auto tok = waitForDirectAuthToken(cctx, name, *state, *server);
    if (!tok) return tok.error();
    if (tok->access_token.empty()) return base::New("authorization completed without a token");
    if (has_upstream && has_upstream(name)) {
      if (auto st = tokens->SaveToken(name, *tok); !st) {
        return base::Wrap(st.error(), "failed to save token after authorization");
      }
      return base::Ok();
    }
    return base::WrapWithText(ErrUpstreamRemovedDuringAuthorization,
                              ErrUpstreamRemovedDuringAuthorization.message() + " (" + base::Quote(name) + ")");
  };
  // after shuts the callback server down once the completion has returned, whatever its outcome.
  hooks.start_completion(name, completion, entry, [server] { shutdownCallbackServerAfterFlow(server); });
  // With no display_available hook, the link is not opened here and is only returned.
  if (hooks.display_available && hooks.display_available()) {
    if (auto st = openBrowser(url); !st) {
      log::Warn("failed to open authorize link locally; returning URL only", {{"server", name}, {"error", st.error()}});
    }
  } else {
    log::Info("no display detected; returning authorize link only", {{"server", name}});
  }
  // The URL is returned whether or not the browser opened; the sign-in goes on in the background.
  return url;
}

}  // namespace orvik::upstreamoauth
