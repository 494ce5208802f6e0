#include "src/modes/cli/commands/hub_account.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "lib/http/query.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/signin.h"
#include "src/modes/cli/commands/services.h"
#include "src/sync/client.h"
#include "src/tui/components/confirm.h"
#include "src/tui/components/select.h"
#include "src/tui/styles/styles.h"


namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// Sent both in the authorize URL and in the token request; the token endpoint matches the code
// against the client it was issued to.
constexpr const char* kClientID = "orvik-cli";
// offline_access is the OpenID Connect scope that asks for a refresh token, which runLogin saves
// next to the access token.
constexpr const char* kScope = "openid offline_access email profile";

// Flushes after each line so the text is on screen before a prompt blocks or the process exits
// through finish.
void put(FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}
void blank(FILE* f) { put(f, ""); }
void label(FILE* f, const std::string& name, const std::string& value) {
  put(f, styles::MutedStyle.Render(name) + " " + styles::TextStyle.Render(value));
}
void header(const Terminal& t, const std::string& title) {
  put(t.out, styles::LogoSmall());
  blank(t.out);
  put(t.out, styles::TitleStyle.Render(title));
  blank(t.out);
}
// Prints to the error stream and returns 1, so callers can write `return fail(...)` and hand back
// the exit code in one step.
int fail(const Terminal& t, const std::string& text) {
  put(t.err, styles::ErrorStyle.Render(text));
  return 1;
}

// std::map iterates keys in sorted order, so the output order is fixed whatever order the caller
// lists them in; an empty map gives "". Example: {{"b","x y"},{"a","1"}} gives "a=1&b=x+y",
// assuming QueryEscape uses the usual form escaping.
std::string formEncode(const std::map<std::string, std::string>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// Local-zone RFC 3339 with whole seconds and the zone's offset.
std::string formatLocalRFC3339(base::Time t) {
  // Integer division drops the sub-second part, so the result has whole seconds as the header
  // comment says.
  std::time_t secs = static_cast<std::time_t>(base::ToUnixNano(t) / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is the zone's offset east of UTC in seconds. Example: -18000 gives sign '-',
  // 18000/3600 = 5 hours and 0 minutes, so "-05:00". 19800 gives "+05:30". An offset of 0 gives
  // "Z" instead of "+00:00".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Fields named after the discovery document's JSON keys, copied as the document gives them.
struct OIDCDiscovery {
  std::string issuer, authorization_endpoint, token_endpoint, userinfo_endpoint, jwks_uri;
};
struct TokenResponse {
  std::string access_token, refresh_token, token_type;
  int64_t expires_in = 0;
  // Set by exchangeCodeForTokens from the local clock at the moment the reply arrives, not from
  // any time the server sends.
  base::Time Expiry = base::kZeroTime;
};
struct UserInfo {
  std::string sub, email, name;
};

// Every Hub request goes through here: a 30-second client timeout on top of ctx, and a body capped
// at sync::kMaxReplyBytes. The status comes back with the body and is not judged here, so each
// caller decides what a non-200 means.
base::Result<std::pair<int, std::string>> send(const base::Context& ctx, http::Request req) {
  http::Client client(http::DefaultTransport(), std::chrono::seconds(30));
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  auto body = (*resp)->ReadBody(sync::kMaxReplyBytes);
  if (!body) return body.error();
  return std::make_pair((*resp)->status, std::move(*body));
}

base::Result<OIDCDiscovery> fetchOIDCDiscovery(const base::Context& ctx, const std::string& hub_url) {
  auto r = send(ctx, {.method = "GET", .url = hub_url + "/.well-known/openid-configuration"});
  if (!r) return base::Wrap(r.error(), "fetch discovery document");
  if (r->first != 200) return base::Errorf("discovery endpoint returned status {}", r->first);
  // Parsing comes after the status check, so a non-200 reply is reported by its status even when
  // its body is valid JSON.
  auto v = json::Parse(r->second);
  if (!v) return base::Wrap(v.error(), "decode discovery document");
  if (!v->IsObject()) return base::New("decode discovery document: not an object");
  OIDCDiscovery d{v->GetString("issuer"), v->GetString("authorization_endpoint"), v->GetString("token_endpoint"),
                  v->GetString("userinfo_endpoint"), v->GetString("jwks_uri")};
  // The code, its verifier and the new tokens travel to these two: never
  // over plain http to a host other than this machine.
  if (auto st = sync::CheckHubURL(d.token_endpoint, "token endpoint"); !st) return st.error();
  if (auto st = sync::CheckHubURL(d.userinfo_endpoint, "userinfo endpoint"); !st) return st.error();
  return d;
}

base::Result<TokenResponse> exchangeCodeForTokens(const base::Context& ctx, const std::string& token_endpoint,
                                                  const std::string& code, const std::string& verifier,
                                                  const std::string& redirect_uri) {
  http::Request req{.method = "POST", .url = token_endpoint};
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = formEncode({{"client_id", kClientID},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", redirect_uri}});
  auto r = send(ctx, std::move(req));
  if (!r) return base::Wrap(r.error(), "token request");
  auto v = json::Parse(r->second);
  // The body is parsed before the status check so that an error reply's error and
  // error_description can be reported. A non-200 body that is not a JSON object falls back to
  // reporting just the status.
  if (r->first != 200) {
    if (!v || !v->IsObject()) return base::Errorf("token exchange failed: status {}", r->first);
    return base::Errorf("token exchange failed: {} - {}", v->GetString("error"), v->GetString("error_description"));
  }
  if (!v) return base::Wrap(v.error(), "decode token response");
  if (!v->IsObject()) return base::New("decode token response: not an object");
  TokenResponse t{v->GetString("access_token"), v->GetString("refresh_token"), v->GetString("token_type"),
                  v->GetInt("expires_in").value_or(0)};
  // Example: expires_in 900 gives an expiry 15 minutes from now. A missing, zero or negative
  // expires_in gives one hour.
  t.Expiry = base::Now() + (t.expires_in > 0 ? std::chrono::seconds(t.expires_in) : std::chrono::seconds(3600));
  return t;
}

base::Result<UserInfo> fetchUserInfo(const base::Context& ctx, const std::string& endpoint,
                                     const std::string& access_token) {
  http::Request req{.method = "GET", .url = endpoint};
  req.header.Set("Authorization", "Bearer " + access_token);
  auto r = send(ctx, std::move(req));
  if (!r) return base::Wrap(r.error(), "userinfo request");
  if (r->first != 200) return base::Errorf("userinfo request failed: status {}", r->first);
  auto v = json::Parse(r->second);
  if (!v) return base::Wrap(v.error(), "decode userinfo");
  if (!v->IsObject()) return base::New("decode userinfo: not an object");
  // Missing keys come back as whatever GetString returns for them; only the HTTP status and the
  // object shape are checked.
  return UserInfo{v->GetString("sub"), v->GetString("email"), v->GetString("name")};
}

// Replaces the five characters that could end a tag or an attribute value. Every other byte,
// multi-byte UTF-8 included, passes through unchanged.
std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shared head of both browser pages, closed by page(); %TITLE% is the one placeholder page()
// fills.
constexpr const char* kPageHead = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>%TITLE%</title>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Inter:wght@400;600&display=swap">
<style>
body{margin:0;min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;
background:#090909 radial-gradient(ellipse at top,rgba(139,92,246,.15),transparent 60%);color:#fafafa;
font-family:Inter,-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,sans-serif}
.logo{margin-bottom:24px}.card{max-width:400px;width:calc(100% - 48px);background:#111113;border:1px solid #27272a;
border-radius:16px;padding:32px;text-align:center;box-shadow:0 20px 50px rgba(0,0,0,.5)}
.badge{width:56px;height:56px;border-radius:50%;display:flex;align-items:center;justify-content:center;margin:0 auto 16px}
h1{font-size:20px;margin:0 0 12px}p{color:#a1a1aa;font-size:14px;line-height:1.5;margin:8px 0}
.alert{border:1px solid #ef4444;background:rgba(239,68,68,.08);color:#fca5a5;border-radius:8px;padding:12px;
font-size:13px;margin:12px 0;word-break:break-word}a{color:#ED6C9D}
</style></head><body>
<div class="logo"><svg width="120" height="28" viewBox="0 0 120 28" xmlns="http://www.w3.org/2000/svg">
<path d="M14 2 L26 14 L14 26 L2 14 Z" fill="#ED6C9D"/><text x="34" y="20" fill="#ffffff" font-size="18"
font-family="Inter,sans-serif" font-weight="600">Orvik</text></svg></div>
<div class="card">)";

std::string page(const std::string& title, const std::string& body) {
  std::string head = kPageHead;
  // Only the first %TITLE% is replaced, 7 being its length. The title goes in as given, and both
  // callers pass fixed text.
  head.replace(head.find("%TITLE%"), 7, title);
  return head + body + "</div></body></html>\n";
}

// Shown in the browser when the callback carried a code and a matching state.
std::string successHTML() {
  return page("Login Successful - Orvik",
              R"html(<div class="badge" style="background:rgba(34,197,94,.12)"><svg width="28" height="28" viewBox="0 0 24 24" )html"
              R"html(fill="none" stroke="#22c55e" stroke-width="3"><path d="M5 13l4 4L19 7"/></svg></div>)html"
              "<h1>Login Successful</h1><p>You have been authenticated successfully.</p>"
              "<p>You can close this window and return to your terminal.</p>");
}

// A one-slot queue: the first value stays, later ones are dropped, so a
// handler never blocks.
struct Slot {
  // The server thread and runLogin's waiting block both touch code, error and error_first, always
  // under this mutex.
  std::mutex mu;
  std::condition_variable cv;
  // Each field keeps its first value. Later callbacks change neither field, so a stray second
  // request cannot replace the code being exchanged.
  std::optional<std::string> code, error;
  // Records whether an error arrived while no code was stored. Example: a good callback then a bad
  // one leaves error set but error_first false, and the code wins. A bad callback first sets
  // error_first, and the error wins even if a code comes later.
  bool error_first = false;
  void putCode(std::string c) {
    std::lock_guard l(mu);
    if (!code) code = std::move(c);
    cv.notify_all();
  }
  void putError(std::string e) {
    std::lock_guard l(mu);
    if (!error) error = std::move(e);
    if (!code) error_first = true;
    cv.notify_all();
  }
};

// Checks run in a fixed order and the first one that fails decides the page and the slot value: an
// error from the server, then a missing code, then a missing state, then a state that differs from
// the expected one. Only a callback that passes all four stores its code.
void handleOAuth2Callback(const httplib::Request& req, httplib::Response& res, const std::string& expected,
                          Slot& slot) {
  // Decoded as form values ("+" is a blank), first value of each key.
  std::string target = req.target;
  size_t qpos = target.find('?');
  // Only the query part of the target is read, so a POST callback is judged by its URL too, not by
  // its body.
  http::Values params = http::ParseQuery(qpos == std::string::npos ? "" : target.substr(qpos + 1));
  auto get = [&](const char* k) { return params.Get(k); };
  std::string err = get("error"), code = get("code"), state = get("state");
  auto answer = [&](const std::string& html) { res.set_content(html, "text/html"); };
  if (!err.empty()) {
    std::string desc = get("error_description");
    std::string msg = desc.empty() ? err : err + ": " + desc;
    answer(errorHTML(msg));
    slot.putError("oauth2 error: " + msg);
  } else if (code.empty()) {
    answer(errorHTML("No authorization code received"));
    slot.putError("no code in callback");
  } else if (state.empty()) {
    answer(errorHTML("No state parameter received"));
    slot.putError("no state in callback");
  } else if (!base::ConstantTimeEqual(state, expected)) {
    answer(errorHTML("State parameter mismatch (possible CSRF attack)"));
    // The expected state stays secret: it is what lets a callback in.
    slot.putError("state mismatch (possible CSRF attack)");
  } else {
    answer(successHTML());
    slot.putCode(code);
  }
  // 200 even on failure, so the browser shows the explanatory page rather than a bare error.
  res.status = 200;
}

// False both when the user declines and when the confirm component fails to run.
bool promptConfirm(const std::string& title, const std::string& description, const std::string& yes) {
  std::string message = title;
  if (!description.empty()) message += "\n" + description;
  (void)yes;
  auto r = tui::components::RunConfirm(message);
  return r && *r;
}

// The buffer is zeroed and gethostname gets one byte less than its size, so the name is always
// NUL-terminated. An empty or failed lookup falls back to the fixed name.
std::string defaultDeviceName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "orvik-device";
}

// Reads the device name from the terminal; nullopt when the user ends the
// input (an abort).
std::optional<std::string> promptDeviceName(const Terminal& t, const std::string& fallback) {
  // Without a terminal on stdin the fallback is used at once, so scripted runs never block on a
  // prompt.
  if (!isatty(STDIN_FILENO)) return fallback;
  put(t.out, styles::TitleStyle.Render("Device Name"));
  std::fputs((styles::FaintStyle.Render("A name to identify this device") + " [" + fallback + "]: ").c_str(), t.out);
  std::fflush(t.out);
  std::string answer;
  // getline fails on end of input (Ctrl+D), which is treated as a cancel rather than as "use the
  // default".
  if (!std::getline(std::cin, answer)) return std::nullopt;
  answer = std::string(base::TrimSpace(answer));
  return answer.empty() ? fallback : answer;
}

// An empty string with no error means there is nothing to link to, either because the list is
// empty or because the user left the picker; runLink takes it as a cancel. Otherwise the result is
// the chosen workspace's ID.
base::Result<std::string> selectWorkspace(const base::Context& ctx, sync::Client& client, const Terminal& t) {
  put(t.out, styles::FaintStyle.Render("Fetching workspaces..."));
  auto list = client.ListWorkspaces(ctx);
  if (!list) return list.error();
  if (list->Workspaces.empty()) {
    blank(t.out);
    put(t.out, styles::WarningStyle.Render("No workspaces found."));
    put(t.out, styles::FaintStyle.Render("Create a workspace at " + client.GetHubURL() + " first."));
    return std::string();
  }
  std::vector<std::string> labels;
  for (const auto& w : list->Workspaces) {
    std::string l = w.Name;
    // Labels are built outward. Example: org "Eng", team "Core", workspace "Prod" gives "Eng /
    // Core / Prod"; without a team it is "Eng / Prod".
    if (!w.TeamName.empty()) l = w.TeamName + " / " + l;
    if (!w.OrgName.empty()) l = w.OrgName + " / " + l;
    labels.push_back(l);
  }
  auto pick = tui::components::RunSelectIndex("Select Workspace\nChoose a workspace to link this device to", labels);
  if (!pick) return pick.error();
  // A negative index means the user closed the picker without choosing.
  if (*pick < 0) return std::string();
  // The index comes from the picker over labels, which was built one-to-one from Workspaces, so it
  // addresses the same entry.
  return list->Workspaces[static_cast<size_t>(*pick)].ID;
}

// Runs change on the reloaded file under the lock; prints the failure.
int updateConfig(const Terminal& t, const std::string& path, const std::function<void(config::Config&)>& change) {
  auto lock = config::LockConfigFile(path);
  if (!lock) return fail(t, "Failed to lock config: " + lock.error().message());
  auto fresh = config::LoadOrCreate(path);
  if (!fresh) return fail(t, "Failed to reload config: " + fresh.error().message());
  change(fresh->config);
  if (auto st = fresh->config.Save(path); !st) return fail(t, "Failed to save config: " + st.error().message());
  return 0;
}

// Without SO_REUSEPORT: a port another program listens on is refused
// instead of shared, so no other process can receive the callback.
void exclusivePort(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The environment variable is checked first; a valid key in either the environment or the config
// file counts.
bool hasDeployKey(const config::Config& cfg) {
  const char* env = std::getenv("ORVIK_DEPLOY_KEY");
  return (env && config::IsDeployKey(env)) || config::IsDeployKey(cfg.Hub.DeployKey);
}

}  // namespace

// 32 random bytes in unpadded base64url give 43 characters; runLogin compares the callback's state
// against this value.
std::string generateRandomState() { return base::Base64URLEncode(base::RandomBytes(32), false); }

// Any query already on the endpoint is replaced, not merged. A relative or host-less endpoint is
// rejected, so the browser is never sent to a path on some other base.
base::Result<std::string> buildOAuth2AuthorizeURL(const std::string& authorization_endpoint,
                                                  const std::string& code_challenge, const std::string& state,
                                                  const std::string& redirect_uri) {
  auto u = http::ParseURL(authorization_endpoint);
  if (!u) return u.error();
  if (!u->IsAbsolute() || u->host.empty())
    return base::Errorf("authorization endpoint {} is not an absolute URL", base::Quote(authorization_endpoint));
  u->raw_query = formEncode({{"client_id", kClientID},
                             {"code_challenge", code_challenge},
                             {"code_challenge_method", "S256"},
                             {"redirect_uri", redirect_uri},
                             {"response_type", "code"},
                             {"scope", kScope},
                             {"state", state}});
  // force_query false keeps a bare "?" from being written; the query is never empty here anyway.
  u->force_query = false;
  return u->String();
}

// The message is escaped because it can carry error text taken from the callback's query string.
std::string errorHTML(const std::string& message) {
  return page("Login Failed - Orvik",
              R"html(<div class="badge" style="background:rgba(239,68,68,.12)"><svg width="28" height="28" viewBox="0 0 24 24" )html"
              R"html(fill="none" stroke="#ef4444" stroke-width="3"><path d="M6 6l12 12M18 6L6 18"/></svg></div>)html"
              "<h1>Login Failed</h1><div class=\"alert\">" +
                  escapeHTML(message) + "</div><p>Please close this window and try again.</p>");
}

base::Status openBrowser(const std::string& url) { return upstreamoauth::openBrowser(url); }

void openHub(FILE* out) {
  // Always the default Hub: the configured URL may name a self-hosted API.
  std::string url = services().DefaultHubURL();
  put(out, styles::SuccessStyle.Render("Opening Orvik Hub in your browser..."));
  put(out, "  " + styles::AccentStyle.Render(url));
  blank(out);
  // A browser that fails to open is only logged at debug level; the user gets the hint and the URL
  // printed above it.
  if (auto st = openBrowser(url); !st) {
    log::Debug("failed to open browser", {{"error", st.error()}});
    put(out, styles::FaintStyle.Render("If the browser didn't open, visit the URL above."));
  }
}

// Returns 0 without a new login when a token is stored and not expired, and logs in again when the
// stored token has expired. Steps: discover endpoints, make the PKCE pair and state, start the
// callback server, send the user to the authorize URL, wait, stop the server, exchange the code,
// fetch user info, then save the tokens.
int runLogin(const LoginOptions& opts) {
  const Terminal& t = opts.term;
  put(t.out, styles::LogoSmall());
  blank(t.out);
  put(t.out, styles::TitleStyle.Render("Orvik Hub Login"));
  blank(t.out);

  auto loaded = config::LoadOrCreate("");
  if (!loaded) return fail(t, "Failed to load config: " + loaded.error().message());
  const config::HubConfig& hub = loaded->config.Hub;
  if (!hub.AccessToken.empty()) {
    if (!hub.IsTokenExpired()) {
      put(t.out, styles::WarningStyle.Render("You are already logged in."));
      put(t.out, styles::FaintStyle.Render("Use 'orvik logout' to sign out first, or 'orvik link' to link this device."));
      blank(t.out);
      return 0;
    }
    put(t.out, styles::WarningStyle.Render("Your session has expired."));
    put(t.out, styles::FaintStyle.Render("Proceeding with re-authentication..."));
    blank(t.out);
  }

  // An explicit --hub wins; otherwise the default Hub URL is used, and that URL is also what gets
  // saved.
  std::string hub_url = opts.hub_url.empty() ? services().DefaultHubURL() : opts.hub_url;
  label(t.out, "Hub:", hub_url);
  blank(t.out);

  put(t.out, styles::FaintStyle.Render("Discovering OAuth2 endpoints..."));
  OIDCDiscovery disc;
  {
    // Each network step gets its own 30-second deadline, released as soon as the call returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto d = fetchOIDCDiscovery(ctx, hub_url);
    cancel();
    if (!d) {
      fail(t, "Failed to discover OAuth2 endpoints: " + d.error().message());
      put(t.err, styles::FaintStyle.Render("Ensure the Hub is running and OAuth2 is configured."));
      return 1;
    }
    disc = *d;
  }

  struct {
    std::string Verifier, Challenge;
  } pkce_pair;
  // 32 bytes give a 43-character verifier, within the 43 to 128 characters PKCE allows. Any other
  // length means the random source returned nothing usable, so login stops.
  pkce_pair.Verifier = base::Base64URLEncode(base::RandomBytes(32), false);
  if (pkce_pair.Verifier.size() != 43) return fail(t, "Failed to generate PKCE challenge: no random bytes");
  // S256 challenge: unpadded base64url of the verifier's SHA-256. The server checks the verifier
  // sent at exchange against it.
  pkce_pair.Challenge = base::Base64URLEncode(base::SHA256(pkce_pair.Verifier), false);
  auto* pkce = &pkce_pair;
  std::string state = generateRandomState();

  httplib::Server srv;
  // Bounded connections so shutting the server down never waits on an idle
  // browser connection.
  srv.set_keep_alive_max_count(1);
  // Read and write timeouts of 5 seconds, with a single request per connection, bound how long
  // srv.stop() can wait on a browser connection.
  srv.set_read_timeout(5, 0);
  srv.set_write_timeout(5, 0);
  srv.set_socket_options(exclusivePort);
  int port = opts.port;
  // With port 0 the OS picks a free port, and port is overwritten with it so redirect_uri names
  // the real one. Example: the OS picks 54321, bind_to_any_port returns 54321 > 0, so bound is
  // true. With a fixed port, bound is the result of binding that port.
  bool bound = port == 0 ? (port = srv.bind_to_any_port("127.0.0.1")) > 0 : srv.bind_to_port("127.0.0.1", port);
  if (!bound) {
    fail(t, "Failed to start callback server: could not listen on 127.0.0.1:" + std::to_string(opts.port));
    put(t.err, styles::FaintStyle.Render("Port " + std::to_string(opts.port) + " may be in use."));
    return 1;
  }
  // The same string must be sent in the authorize URL and the token request; the server compares
  // the two.
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);
  Slot slot;
  // GET and POST share one handler. Both capture state and slot by reference, which stays valid
  // because stop() joins the serve thread before runLogin returns.
  srv.Get("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    handleOAuth2Callback(req, res, state, slot);
  });
  srv.Post("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    handleOAuth2Callback(req, res, state, slot);
  });
  // Only 404 replies get a body; other error statuses keep whatever the library set.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("404 page not found", "text/plain; charset=utf-8");
  });
  // If listening fails, the error goes into the slot so the wait below ends at once instead of
  // running into the timeout.
  std::thread serve([&] {
    if (!srv.listen_after_bind()) slot.putError("callback server error: serve failed");
  });
  // Must run before every return from here on: the serve thread and the handlers use locals of
  // this function.
  auto stop = [&] {
    srv.stop();
    if (serve.joinable()) serve.join();
  };

  auto url = buildOAuth2AuthorizeURL(disc.authorization_endpoint, pkce->Challenge, state, redirect_uri);
  if (!url) {
    stop();
    return fail(t, "Failed to build authorization URL: " + url.error().message());
  }
  // The authorize URL always has a query already, so the hint is appended with "&".
  std::string auth_url = *url + (opts.sso ? "&login_hint=google" : "");

  auto printURL = [&] {
    put(t.out, styles::MutedStyle.Render("Open this URL in your browser:"));
    put(t.out, styles::TextStyle.Render(auth_url));
    blank(t.out);
  };
  if (opts.no_browser) {
    printURL();
  } else {
    put(t.out, styles::InfoStyle.Render("Opening browser for authentication..."));
    blank(t.out);
    // A caller-supplied open_browser replaces the system opener.
    auto st = opts.open_browser ? opts.open_browser(auth_url) : openBrowser(auth_url);
    if (!st) {
      put(t.out, styles::WarningStyle.Render("Could not open browser automatically."));
      blank(t.out);
      printURL();
    }
  }
  put(t.out, styles::FaintStyle.Render("Waiting for authentication..."));
  put(t.out, styles::FaintStyle.Render("Press Ctrl+C to cancel"));
  blank(t.out);

  std::optional<std::string> code, error;
  bool timed_out = false;
  {
    std::unique_lock l(slot.mu);
    // wait_for with a predicate returns false only when the time ran out with neither code nor
    // error set.
    timed_out = !slot.cv.wait_for(l, opts.wait, [&] { return slot.code || slot.error; });
    // Trace: if the predicate held and error_first is false, a code was stored before any error,
    // so code is set. This is what makes *code safe to read below.
    if (slot.error_first) error = slot.error;
    else code = slot.code;
  }
  // Stopped before the exchange, so no further callback can reach the slot while the code is in
  // use.
  stop();
  if (timed_out) {
    fail(t, "Authentication timed out.");
    put(t.err, styles::FaintStyle.Render("Please try again."));
    return 1;
  }
  if (error) return fail(t, "Authentication failed: " + *error);

  put(t.out, styles::InfoStyle.Render("Exchanging authorization code for tokens..."));
  TokenResponse tokens;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    // The verifier sent here is the one whose hash went out as the challenge; the server refuses
    // the code if they differ.
    auto r = exchangeCodeForTokens(ctx, disc.token_endpoint, *code, pkce->Verifier, redirect_uri);
    cancel();
    if (!r) return fail(t, "Failed to exchange code for tokens: " + r.error().message());
    tokens = *r;
  }
  put(t.out, styles::InfoStyle.Render("Fetching user information..."));
  UserInfo user;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = fetchUserInfo(ctx, disc.userinfo_endpoint, tokens.access_token);
    cancel();
    if (!r) return fail(t, "Failed to fetch user info: " + r.error().message());
    user = *r;
  }

  // Only the login fields are set; a link already saved to the file, such as GatewayID, is kept by
  // the reload in updateConfig.
  int rc = updateConfig(t, loaded->path, [&](config::Config& c) {
    c.Hub.Enabled = true;
    c.Hub.URL = hub_url;
    c.Hub.AccessToken = tokens.access_token;
    c.Hub.RefreshToken = tokens.refresh_token;
    c.Hub.TokenEndpoint = disc.token_endpoint;
    // Stored as local-zone text with its offset, for example "2030-01-02T03:04:05+01:00".
    c.Hub.TokenExpiry = formatLocalRFC3339(tokens.Expiry);
  });
  if (rc != 0) return rc;

  blank(t.out);
  put(t.out, styles::SuccessStyle.Render("✓ Successfully logged in!"));
  blank(t.out);
  label(t.out, "Email:", user.email);
  if (!user.name.empty()) label(t.out, "Name:", user.name);
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("Your tokens will automatically refresh when they expire."));
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("Next step: Run 'orvik link' to link this device to a workspace."));
  blank(t.out);
  return 0;
}

// Without a stored access token, the only way forward is a deploy key. Otherwise the session must
// be unexpired and the device not yet linked. The workspace and device name come from the flags or
// from prompts, the Hub issues a gateway id, and the id and workspace are saved.
int runLink(const LinkOptions& opts) {
  const Terminal& t = opts.term;
  header(t, "Link Device to Workspace");
  auto loaded = config::LoadOrCreate("");
  if (!loaded) return fail(t, "Failed to load config: " + loaded.error().message());
  const config::HubConfig& hub = loaded->config.Hub;

  if (hub.AccessToken.empty()) {
    // A deploy key names its workspace itself: link through it.
    if (hasDeployKey(loaded->config)) {
      if (!hub.GatewayID.empty()) {
        put(t.out, styles::WarningStyle.Render("This device is already linked."));
        label(t.out, "Device ID:", hub.GatewayID);
        if (!hub.WorkspaceID.empty()) label(t.out, "Workspace:", hub.WorkspaceID);
        blank(t.out);
        return 0;
      }
      put(t.out, styles::FaintStyle.Render("Linking device with its deploy key..."));
      // The results and reply fields are those that performDeployKeyLink returns; on success it
      // reports the new gateway id and, when present, the workspace and organization.
      auto r = performDeployKeyLink(base::Context::Background(), loaded->config, loaded->path, t.err);
      if (!r.ok) {
        // Another process may have linked it meanwhile: that is a link too.
        auto again = config::LoadOrCreate(loaded->path);
        if (again && !again->config.Hub.GatewayID.empty()) return 0;
        return fail(t, "Failed to link device with its deploy key.");
      }
      blank(t.out);
      put(t.out, styles::SuccessStyle.Render("✓ Device linked successfully!"));
      blank(t.out);
      label(t.out, "Device ID:", r.reply->GatewayID);
      if (r.reply->Workspace) label(t.out, "Workspace:", r.reply->Workspace->Name);
      if (r.reply->Organization) label(t.out, "Organization:", r.reply->Organization->Name);
      blank(t.out);
      return 0;
    }
    fail(t, "You are not logged in.");
    put(t.err, styles::FaintStyle.Render("Run 'orvik login' first."));
    return 1;
  }
  if (hub.IsTokenExpired()) {
    fail(t, "Your session has expired.");
    put(t.err, styles::FaintStyle.Render("Run 'orvik login' to re-authenticate."));
    return 1;
  }
  if (!hub.GatewayID.empty()) {
    put(t.out, styles::WarningStyle.Render("This device is already linked."));
    label(t.out, "Device ID:", hub.GatewayID);
    if (!hub.WorkspaceID.empty()) label(t.out, "Workspace:", hub.WorkspaceID);
    blank(t.out);
    put(t.out, styles::FaintStyle.Render("Use 'orvik unlink' to unlink first."));
    blank(t.out);
    return 0;
  }

  // Built without a gateway id, since linking is what creates one.
  sync::Client client(hub.URL, "", hub.GetAuthToken(), base::Duration(0), nullptr);
  std::string workspace = opts.workspace_id;
  if (workspace.empty()) {
    auto w = selectWorkspace(base::Context::Background(), client, t);
    if (!w) return fail(t, "Failed to select workspace: " + w.error().message());
    if (w->empty()) {
      put(t.out, styles::FaintStyle.Render("No workspace selected. Canceled."));
      return 0;
    }
    workspace = *w;
  }
  std::string name = opts.device_name;
  if (name.empty()) {
    auto n = promptDeviceName(t, defaultDeviceName());
    if (!n) {
      put(t.out, styles::FaintStyle.Render("Canceled."));
      return 0;
    }
    name = *n;
  }
  blank(t.out);
  label(t.out, "Workspace:", workspace);
  label(t.out, "Device:", name);
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("Linking device..."));

  sync::LinkRequest req;
  req.WorkspaceID = workspace;
  req.GatewayName = name;
  req.Host = sync::CollectHostInfo();
  auto reply = client.Link(base::Context::Background(), req);
  if (!reply) return fail(t, "Failed to link device: " + reply.error().message());
  // A reply with no gateway id is refused before anything is saved, so the config never records a
  // link without an id.
  if (reply->GatewayID.empty()) return fail(t, "Failed to link device: the Hub returned no gateway id");

  // Enabled is set as well, so linking also turns on Hub sync when an earlier logout turned it
  // off.
  int rc = updateConfig(t, loaded->path, [&](config::Config& c) {
    c.Hub.GatewayID = reply->GatewayID;
    c.Hub.WorkspaceID = workspace;
    c.Hub.Enabled = true;
  });
  if (rc != 0) return rc;

  blank(t.out);
  put(t.out, styles::SuccessStyle.Render("✓ Device linked successfully!"));
  blank(t.out);
  label(t.out, "Device ID:", reply->GatewayID);
  if (reply->Workspace) label(t.out, "Workspace:", reply->Workspace->Name);
  if (reply->Organization) label(t.out, "Organization:", reply->Organization->Name);
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("This device will now sync with Orvik Hub."));
  put(t.out, styles::FaintStyle.Render("Run 'orvik start' to begin proxying MCP traffic."));
  blank(t.out);
  return 0;
}

namespace {

// Tells the Hub the device leaves; an empty result means the Hub confirmed.
std::optional<std::string> notifyUnlink(const config::HubConfig& hub) {
  // Carries the gateway id being unlinked and the current auth token.
  sync::Client client(hub.URL, hub.GatewayID, hub.GetAuthToken(), base::Duration(0), nullptr);
  auto r = client.Unlink(base::Context::Background());
  if (!r) return r.error().message();
  // A reply without Success counts as a problem; its own message is used when it gives one.
  if (!r->Success) return r->Message.empty() ? std::string("the Hub did not confirm the unlink") : r->Message;
  return std::nullopt;
}

}  // namespace

// The Hub is told first, but its answer does not stop the local unlink. The gateway id, workspace
// and sync token are cleared in any case, and the warning is printed before and after the save.
int runUnlink(bool force, Terminal t) {
  header(t, "Unlink Device");
  auto loaded = config::LoadOrCreate("");
  if (!loaded) return fail(t, "Failed to load config: " + loaded.error().message());
  const config::HubConfig& hub = loaded->config.Hub;
  if (hub.GatewayID.empty()) {
    put(t.out, styles::WarningStyle.Render("This device is not linked to any workspace."));
    blank(t.out);
    return 0;
  }
  label(t.out, "Device ID:", hub.GatewayID);
  if (!hub.WorkspaceID.empty()) label(t.out, "Workspace:", hub.WorkspaceID);
  blank(t.out);
  if (!force && !promptConfirm("Unlink this device?", "This device will stop syncing with Orvik Hub.", "Unlink")) {
    put(t.out, styles::FaintStyle.Render("Canceled."));
    return 0;
  }
  auto problem = notifyUnlink(hub);
  if (problem) put(t.out, styles::WarningStyle.Render("Warning: Could not notify hub: " + *problem));

  int rc = updateConfig(t, loaded->path, [](config::Config& c) {
    c.Hub.GatewayID.clear();
    c.Hub.WorkspaceID.clear();
    c.Hub.SyncToken.clear();
  });
  if (rc != 0) return rc;
  if (problem) {
    // The local link is gone either way; say plainly that the Hub may
    // still list the device.
    put(t.out, styles::WarningStyle.Render("Device unlinked locally; the Hub may still list it."));
  } else {
    put(t.out, styles::SuccessStyle.Render("✓ Device unlinked successfully!"));
  }
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("Use 'orvik link' to link to a workspace again."));
  blank(t.out);
  return 0;
}

// Logout clears the Hub fields in the config file. With no access token it only explains the
// state, with one message for deploy-key devices and another for the rest. A linked device is
// unlinked with the Hub first.
int runLogout(bool force, Terminal t) {
  header(t, "Logout from Orvik Hub");
  auto loaded = config::LoadOrCreate("");
  if (!loaded) return fail(t, "Failed to load config: " + loaded.error().message());
  const config::HubConfig& hub = loaded->config.Hub;
  if (hub.AccessToken.empty()) {
    if (hasDeployKey(loaded->config)) {
      put(t.out, styles::WarningStyle.Render("This device signs in with a deploy key; there is no login to end."));
      put(t.out, styles::FaintStyle.Render(
                     "Remove hub.deploy_key (or ORVIK_DEPLOY_KEY) to disconnect it, or run 'orvik unlink'."));
    } else {
      put(t.out, styles::WarningStyle.Render("You are not logged in."));
    }
    blank(t.out);
    return 0;
  }
  if (!force && !promptConfirm(hub.GatewayID.empty() ? "Log out from Orvik Hub?" : "Log out and unlink this device?",
                               "", "Logout")) {
    put(t.out, styles::FaintStyle.Render("Canceled."));
    return 0;
  }
  // The Hub's answer is ignored here: logout proceeds and clears the link either way, with no
  // warning.
  if (!hub.GatewayID.empty()) (void)notifyUnlink(hub);
  // Clears the session and the link together, and turns Hub sync off.
  int rc = updateConfig(t, loaded->path, [](config::Config& c) {
    c.Hub.Enabled = false;
    c.Hub.GatewayID.clear();
    c.Hub.WorkspaceID.clear();
    c.Hub.AccessToken.clear();
    c.Hub.RefreshToken.clear();
    c.Hub.TokenExpiry.clear();
    c.Hub.SyncToken.clear();
  });
  if (rc != 0) return rc;
  put(t.out, styles::SuccessStyle.Render("✓ Logged out successfully!"));
  blank(t.out);
  put(t.out, styles::FaintStyle.Render("Use 'orvik login' to sign in again."));
  blank(t.out);
  return 0;
}

namespace {

// A non-zero code ends the process right here, after flushing both streams, so the command
// framework never sees an error status. Zero returns Ok.
base::Status finish(int code) {
  if (code != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
  }
  return base::Ok();
}

}  // namespace

// Flag values live in a shared Flags that the run lambda owns, so they outlive this function.
// Fields not set here (the port, the wait and open_browser) keep their LoginOptions defaults.
std::unique_ptr<cmdline::Command> LoginCmd() {
  struct Flags {
    std::string hub;
    bool no_browser = false, sso = false;
  };
  auto f = std::make_shared<Flags>();
  // Read once when the command is built and shown as the --hub default.
  std::string def = services().DefaultHubURL();
  auto cmd = cmdline::NewCommand({
      .use = "login",
      .short_help = "Authenticate with Orvik Hub using OAuth2",
      .long_help =
          "Authenticate with Orvik Hub to enable cloud features.\n\n"
          "This command uses the OAuth2 authorization code flow with PKCE (Proof Key for Code Exchange).\n"
          "Your browser opens automatically to complete the login flow through Ory Kratos.\n\n"
          "After a successful login, the access and refresh tokens are saved to ~/.config/orvik/config.yaml.\n"
          "Tokens are refreshed automatically before they expire; the file has owner-only permissions (0600).\n\n"
          "Use 'orvik link' to connect your device to a workspace after login.",
      .example = "  # Login to the default Hub\n  orvik login\n\n"
                 "  # Login to a self-hosted Hub\n  orvik login --hub https://hub.example.com\n\n"
                 "  # Login and link in one go\n  orvik login && orvik link",
      .run = [f](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        // Colour is switched off before any output when stdout is not a terminal.
        return finish(runLogin({.hub_url = f->hub, .no_browser = f->no_browser, .sso = f->sso}));
      },
  });
  cmd->StringFlag(&f->hub, "hub", "", def, "Orvik Hub URL");
  cmd->BoolFlag(&f->no_browser, "no-browser", "", false, "Print auth URL instead of opening browser");
  cmd->BoolFlag(&f->sso, "sso", "", false, "Skip email login and use SSO directly");
  return cmd;
}

std::unique_ptr<cmdline::Command> LinkCmd() {
  // A LinkOptions doubles as flag storage; only the workspace and name are copied into a fresh
  // LinkOptions at run time.
  auto f = std::make_shared<LinkOptions>();
  auto cmd = cmdline::NewCommand({
      .use = "link",
      .short_help = "Link this device to a workspace",
      .long_help = "Link this device to a workspace in Orvik Hub.\n\n"
                   "Once linked, the device syncs traces and audit events to the Hub and receives\n"
                   "policy updates from the workspace.\n\n"
                   "You must be logged in first (use 'orvik login').",
      .example = "  orvik link\n  orvik link --workspace ws_123\n  orvik link --name \"My Laptop\"",
      .run = [f](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return finish(runLink({.workspace_id = f->workspace_id, .device_name = f->device_name}));
      },
  });
  cmd->StringFlag(&f->workspace_id, "workspace", "w", "", "Workspace ID to link to");
  cmd->StringFlag(&f->device_name, "name", "n", "", "Name for this device");
  return cmd;
}

std::unique_ptr<cmdline::Command> UnlinkCmd() {
  // Shared so the flag still points at live storage when run executes.
  auto force = std::make_shared<bool>(false);
  auto cmd = cmdline::NewCommand({
      .use = "unlink",
      .short_help = "Unlink this device from its workspace",
      .long_help = "Unlink this device from its workspace in Orvik Hub.\n\n"
                   "After unlinking, this device no longer syncs with Orvik Hub.\n"
                   "Local data and configuration will be preserved.",
      .example = "  # Unlink with confirmation\n  orvik unlink\n\n  # Unlink without confirmation\n  orvik unlink --force",
      .run = [force](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return finish(runUnlink(*force));
      },
  });
  cmd->BoolFlag(force.get(), "force", "f", false, "Skip confirmation");
  return cmd;
}

std::unique_ptr<cmdline::Command> LogoutCmd() {
  auto force = std::make_shared<bool>(false);
  auto cmd = cmdline::NewCommand({
      .use = "logout",
      .short_help = "Log out from Orvik Hub",
      .long_help = "Log out from Orvik Hub and clear stored credentials.\n"
                   "This will also unlink this device if it is currently linked.",
      .run = [force](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return finish(runLogout(*force));
      },
  });
  cmd->BoolFlag(force.get(), "force", "f", false, "Skip confirmation");
  return cmd;
}

}  // namespace orvik::cli::commands
