#include "src/modes/cli/commands/auto_link.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/filelock.h"
#include "lib/base/time.h"
#include "lib/http/query.h"
#include "lib/log/log.h"
#include "lib/http/url.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/modes/cli/commands/diagnostics_report.h"
#include "src/modes/cli/commands/gateway_aggregator.h"
#include "src/modes/cli/commands/profile_seed.h"
#include "src/modes/cli/commands/seed_auth_sweep.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/start.h"
#include "src/sync/client.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// Progress and warnings go to stderr, one line per call. The flush makes each line appear at once,
// even while the caller is blocked waiting for the browser.
void say(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Escapes the five characters that are special in HTML text and quoted attributes, so any value
// passed through it can go inside either. For example, a<b"c becomes a&lt;b&#34;c.
std::string esc(const std::string& s) {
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

// Only the title is escaped here. heading_colour and body are inserted as they are, so callers
// must pass markup that is already escaped.
std::string pageHTML(const std::string& title, const std::string& heading_colour, const std::string& body) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Orvik - " +
         esc(title) +
         "</title><link rel=\"stylesheet\" href=\"https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600"
         "&display=swap\"><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:"
         "center;background:#090909 radial-gradient(ellipse at top,rgba(139,92,246,.15),transparent 60%);color:"
         "#8b949e;font-family:Inter,-apple-system,\"Segoe UI\",sans-serif}main{max-width:480px;width:100%;padding:"
         "24px}.card{background:#111113;border:1px solid #27272a;border-radius:16px;padding:32px;box-shadow:0 20px "
         "50px rgba(0,0,0,.5);text-align:center}h1{font-size:1.5rem;font-weight:600;color:" +
         heading_colour +
         "}.icon{width:72px;height:72px;border-radius:50%;margin:0 auto 16px;display:flex;align-items:center;"
         "justify-content:center;font-size:36px}.err{border-radius:10px;background:rgba(239,68,68,.08);border:1px "
         "solid #ef4444;padding:12px}.tile{display:block;border:1px solid #27272a;border-radius:10px;padding:12px;"
         "margin:8px 0;color:#e6edf3;text-decoration:none}.tile:hover{background:rgba(237,108,157,.08)}code{font-"
         "family:monospace;background:#27272a;padding:1px 4px;border-radius:4px}.ws-card{width:100%;background:"
         "#111113;border:1px solid #27272a;border-radius:10px;padding:12px;margin:6px 0;color:#e6edf3;text-align:"
         "left;cursor:pointer}</style></head><body><main>" +
         body + "</main></body></html>\n";
}

// body_html is inserted unescaped: callers pass the output of nextStepsHTML, which escapes its own
// text.
std::string successHTML(const std::string& title, const std::string& body_html) {
  return pageHTML(title, "#e6edf3",
                  "<div class=\"card\"><div class=\"icon\" style=\"background:rgba(34,197,94,.12);color:#22c55e\">"
                  "&#10003;</div><h1>" +
                      esc(title) + "</h1><p>" + body_html + "</p></div>");
}

// message_html goes into the page unescaped, so text that comes from a request must be passed
// through esc first, as the /callback error path does.
std::string errorPageHTML(const std::string& title, const std::string& message_html) {
  return pageHTML(title, "#ef4444",
                  "<div class=\"card\"><div class=\"icon\" style=\"background:rgba(239,68,68,.12);color:#ef4444\">"
                  "&#10007;</div><h1>" +
                      esc(title) + "</h1><div class=\"err\">" + message_html +
                      "</div><p>Please close this window and try again.</p></div>");
}

// When linked is false, an extra tile tells the user to run the link command, because that page is
// shown after a sign-in that linked nothing.
std::string nextStepsHTML(const std::string& text, const std::string& hub_url, bool linked) {
  std::string out = esc(text) + "<a class=\"tile\" href=\"" + esc(hub_url) +
                    "\" target=\"_blank\" rel=\"noopener noreferrer\"><b>Open Orvik Hub</b><br>Manage orgs, "
                    "workspaces, and devices</a><a class=\"tile\" href=\"https://docs.orvik.dev\" target=\"_blank\" "
                    "rel=\"noopener noreferrer\"><b>Read the docs</b><br>Setup guides and best practices</a>";
  if (!linked) out += "<div class=\"tile\"><b>Next: link this device</b><br>Run <code>orvik link</code> in your terminal</div>";
  return out;
}

// Builds one POST form per workspace. Each form carries the workspace ID and the state in the
// query, and the state lets serveSelectWorkspace accept the submission.
std::string pickerHTML(const std::vector<sync::WorkspaceDetail>& ws, const std::string& state) {
  std::string body = "<h1>Select Workspace</h1><p>Choose a workspace to link this device to.</p>";
  for (const auto& w : ws) {
    // A workspace with TeamName "Ops" and Name "prod" is shown as "Ops / prod". Without a team
    // name, only the name is shown.
    std::string name = w.TeamName.empty() ? w.Name : w.TeamName + " / " + w.Name;
    // Each value is first query-escaped for the URL and then HTML-escaped for the attribute, which
    // is also why the separator is written as &amp;.
    body += "<form method=\"POST\" action=\"/select-workspace?id=" + esc(http::QueryEscape(w.ID)) + "&amp;state=" +
            esc(http::QueryEscape(state)) + "\"><button class=\"ws-card\" type=\"submit\"><div>" + esc(name) +
            "</div><div>" + esc(w.OrgName) + "</div></button></form>";
  }
  return pageHTML("Select Workspace", "#ED6C9D", body);
}

// Fields filled from the /callback query. ExpiresAt stays at kZeroTime when expires_at is missing
// or does not parse.
struct LoginResponse {
  std::string UserID, Email, Name, Token;
  base::Time ExpiresAt = base::kZeroTime;
};
// An empty gatewayID means signed in but not linked. saveAutoLinkResult and the callers test that
// to decide what to save and print.
struct AutoLinkResult {
  LoginResponse login;
  std::string gatewayID, workspaceID;
};

// Outcome of one sign-in: the first result or error wins; later ones are
// dropped so no handler ever waits.
struct Outcome {
  // Guards every field below. The waiting caller also locks it directly to read result after the
  // wait.
  std::mutex mu;
  std::condition_variable cv;
  // login does not count toward done(), so storing it does not wake the caller: the flow carries
  // on to /setup.
  std::optional<LoginResponse> login;  // the cell filled by /callback
  std::optional<AutoLinkResult> result;
  std::optional<std::string> error;
  bool done() const { return result || error; }
  // Notifies even when a result is dropped, so a waiter always rechecks its condition.
  void Result(AutoLinkResult r) {
    std::lock_guard l(mu);
    if (!done()) result = std::move(r);
    cv.notify_all();
  }
  void Error(std::string e) {
    std::lock_guard l(mu);
    if (!done()) error = std::move(e);
    cv.notify_all();
  }
  std::optional<LoginResponse> Login() {
    std::lock_guard l(mu);
    return login;
  }
};

// An empty hub URL in the configuration falls back to the service default.
std::string hubURLOf(const config::Config& cfg) {
  return cfg.Hub.URL.empty() ? services().DefaultHubURL() : cfg.Hub.URL;
}

// On failure it prints the error and returns the login with empty IDs, instead of failing. Callers
// tell success from failure by an empty gatewayID.
AutoLinkResult performLink(const base::Context& ctx, sync::Client& client, const std::string& workspace,
                           const LoginResponse& login) {
  sync::LinkRequest req;
  req.WorkspaceID = workspace;
  req.GatewayName = gatewayHostname();
  req.Host = sync::CollectHostInfo();
  auto r = client.Link(ctx, req);
  if (!r) {
    say(styles::FaintStyle.Render("Link error: " + r.error().message()));
    return {login, "", ""};
  }
  return {login, r->GatewayID, workspace};
}

// Returns 0 unless there is exactly one organisation; then 3 for no workspaces, 1 for exactly one,
// 2 for several. For example, orgs=1 and workspaces=4 gives 2 (show the picker), while orgs=2
// gives 0 whatever the workspace count.
int decide(size_t orgs, size_t workspaces) {
  if (orgs != 1) return 0;
  if (workspaces == 0) return 3;
  return workspaces == 1 ? 1 : 2;
}

// Takes the config lock, reloads the file and changes only the hub fields. Settings written by
// another process since this one loaded its copy are kept.
void saveAutoLinkResult(const AutoLinkResult& r, const std::string& hub_url, const std::string& path) {
  auto lock = config::LockConfigFile(path);
  if (!lock) {
    say(styles::FaintStyle.Render("Warning: could not lock config: " + lock.error().message()));
    return;
  }
  auto fresh = config::LoadOrCreate(path);
  if (!fresh) {
    // Saving over a file that did not load would replace the user's
    // settings with defaults.
    say(styles::FaintStyle.Render("Warning: could not load config for saving auth: " + fresh.error().message()));
    return;
  }
  config::Config& c = fresh->config;
  c.Hub.Enabled = true;
  c.Hub.URL = hub_url;
  c.Hub.SetLoginToken(r.login.Token, r.login.ExpiresAt);
  // An auth-only result leaves any stored gateway and workspace IDs as they were, and replaces
  // only the token.
  if (!r.gatewayID.empty()) {
    c.Hub.GatewayID = r.gatewayID;
    c.Hub.WorkspaceID = r.workspaceID;
  }
  if (auto st = c.Save(path); !st) {
    say(styles::FaintStyle.Render("Warning: could not save config: " + st.error().message()));
    return;
  }
  say(styles::SuccessStyle.Render(r.gatewayID.empty() ? "Authenticated!" : "Authenticated and linked!"));
}

// Returns the raw query after the first '?'. For example, /setup?state=x gives state=x, and a
// target with no '?' gives an empty string.
std::string queryOf(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// The loopback server of one sign-in or picker.
class LoopbackServer {
 public:
  // Each connection serves a single request, and reads and writes time out after 5 s, so a stalled
  // browser connection cannot hold the server thread for long.
  LoopbackServer() {
    srv_.set_keep_alive_max_count(1);
    srv_.set_read_timeout(5, 0);
    srv_.set_write_timeout(5, 0);
    // No SO_REUSEPORT: no other process may share the callback's port.
    srv_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  ~LoopbackServer() { Stop(); }
  // Binds an ephemeral port on loopback only. A port of zero or less means the bind failed, and
  // then no thread is started.
  bool Listen() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    return true;
  }
  // Stops the accept loop and joins the thread. The destructor calls this too, so the handlers,
  // which capture the caller's locals by reference, are not running once the caller's frame
  // unwinds.
  void Stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  httplib::Server& srv() { return srv_; }
  std::string Origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

// sameOrigin: a browser form of our own page sends our origin (or none, for
// older browsers); a page of another site shows its own and is refused.
bool sameOrigin(const httplib::Request& req, const std::string& origin) {
  // A missing Origin header is accepted. The state check in serveSelectWorkspace still applies to
  // such requests.
  std::string o = req.get_header_value("Origin");
  return o.empty() || o == origin;
}

void serveSelectWorkspace(const httplib::Request& req, httplib::Response& res, const std::string& state,
                          const std::string& origin, Outcome& out, const std::optional<LoginResponse>& fixed_login,
                          const std::string& hub_url) {
  auto html = [&](const std::string& page) { res.set_content(page, "text/html"); };
  http::Values q = http::ParseQuery(queryOf(req));
  // The method check means the GET routes registered for this path always answer 403. A form is
  // only accepted by POST, with a matching origin and the exact state.
  if (req.method != "POST" || !sameOrigin(req, origin) ||
      !base::ConstantTimeEqual(q.Get("state"), state)) {
    // Only our own picker page may link the device.
    res.status = 403;
    html(errorPageHTML("Error", "This request did not come from the sign-in page."));
    return;
  }
  // The picker flow passes a fixed login built from the stored token. The browser sign-in flow
  // passes nullopt and uses whatever /callback stored.
  std::optional<LoginResponse> login = fixed_login ? fixed_login : out.Login();
  if (!login) {
    html(errorPageHTML("Error", "No authentication data."));
    // Recording an error ends the caller's wait in autoLoginAndLink, so a picker reached without a
    // login does not leave the process waiting until timeout.
    out.Error("select-workspace called without login");
    return;
  }
  std::string id = q.Get("id");
  // The ID is read from the query first, and then from a form-encoded body.
  if (id.empty()) id = http::ParseQuery(req.body).Get("id");
  if (id.empty()) {
    html(errorPageHTML("Error", "No workspace selected."));
    // A missing ID only shows a page. The Outcome is unchanged, so the user can still pick a
    // workspace before the wait expires.
    return;
  }
  sync::Client client(hub_url, "", login->Token, base::Duration(0), nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  AutoLinkResult r = performLink(ctx, client, id, *login);
  cancel();
  // The page is set before Result is recorded, so the response is ready before the waiting caller
  // wakes and starts its shutdown delay.
  html(r.gatewayID.empty() ? errorPageHTML("Link Failed", "Run <code>orvik link</code> to try again.")
                           : successHTML("Linked!", nextStepsHTML("You're ready to go.", hub_url, true)));
  // A failed link is still recorded as a result, with an empty gatewayID, which the saver treats
  // as auth-only.
  out.Result(std::move(r));
}

// The per-configuration lock that lets one process run the browser step.
std::optional<base::FileLock> takeSignInLock(const std::string& path, bool* waited) {
  // The lock file sits next to the configuration file, so each configuration path has its own
  // lock.
  auto lock = base::FileLock::Open(path + ".hub-signin.lock");
  if (!lock) return std::nullopt;
  auto got = lock->TryLock();
  // A try-lock that fails, or that reports an error, falls through to a blocking Lock, and waited
  // records that another process held the browser step. When opening or locking fails, nullopt is
  // returned and callers go on without the lock.
  if (got && *got) return std::move(*lock);
  *waited = true;
  if (!lock->Lock()) return std::nullopt;
  return std::move(*lock);
}

// The reports started after links. They outlive the caller's stack but not
// the process: at exit they are cancelled and joined, so none is still
// running while the process's globals are torn down.
class BackgroundReports {
 public:
  BackgroundReports() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root_ = ctx;
    cancel_ = cancel;
  }
  // Cancels the shared root context, then moves the threads out under the mutex. Each jthread is
  // joined when the local vector goes out of scope, after the mutex is released.
  ~BackgroundReports() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      cancel_();
      threads.swap(threads_);
    }
  }
  // Each thread gets a copy of the root context, so cancelling it in the destructor reaches every
  // running report.
  void Start(std::function<void(const base::Context&)> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back([fn = std::move(fn), ctx = root_] { fn(ctx); });
  }

 private:
  std::mutex mu_;
  base::Context root_ = base::Context::Background();
  std::function<void()> cancel_;
  std::vector<std::jthread> threads_;
};

// A function-local static: it is built on first use and destroyed during static teardown, which is
// when its threads are cancelled and joined.
BackgroundReports& backgroundReports() {
  static BackgroundReports reports;
  return reports;
}

// After a link: one diagnostics report in the background, from a fresh
// copy of the configuration, bounded to 30 s; its outcome never reaches
// the gateway.
void reportDiagnosticsAfterAutoLink(const std::string& path, const std::string& version) {
  // A report_diagnostics hook in the environment replaces the background report entirely.
  if (autoLinkEnv().report_diagnostics) return autoLinkEnv().report_diagnostics(path, version);
  backgroundReports().Start([path, version](const base::Context& root) {
    try {
      auto loaded = config::LoadOrCreate(path);
      // The report runs only if the freshly loaded configuration holds a gateway ID. A failed load
      // or an unlinked configuration skips it.
      if (!loaded || loaded->config.Hub.GatewayID.empty()) return;
      // The 30 s timeout derives from root, so cancellation at exit also stops a report that is
      // still running.
      auto [ctx, cancel] = base::WithTimeout(root, std::chrono::seconds(30));
      (void)reportDiagnostics(ctx, &loaded->config, loaded->path, version, "auto_link");
      cancel();
    } catch (const std::exception& e) {
      log::Error("auto-link diagnostics panic", {{"panic", std::string(e.what())}});
    } catch (...) {
      log::Error("auto-link diagnostics panic", {{"panic", std::string("unknown exception")}});
    }
  });
}

void tryAutoLinkWithPicker(sync::Client& client, const std::string& hub_url, const std::string& path,
                           const std::string& token, const std::string& version,
                           const std::vector<sync::WorkspaceDetail>& workspaces) {
  LoopbackServer server;
  std::string state = generateRandomState();
  Outcome out;
  // Only the token is known on this path, so the other login fields stay empty.
  LoginResponse fixed{.Token = token};
  (void)client;
  server.srv().Get("/setup", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pickerHTML(workspaces, state), "text/html");
  });
  // Handlers capture origin by reference. It is filled in after Listen picks the port, and before
  // the browser is opened.
  std::string origin;
  server.srv().Post("/select-workspace", [&](const httplib::Request& req, httplib::Response& res) {
    serveSelectWorkspace(req, res, state, origin, out, fixed, hub_url);
  });
  server.srv().Get("/select-workspace", [&](const httplib::Request& req, httplib::Response& res) {
    serveSelectWorkspace(req, res, state, origin, out, fixed, hub_url);
  });
  if (!server.Listen()) return;
  origin = server.Origin();
  std::string url = fmt::format("http://127.0.0.1:{}/setup", server.port());
  say(styles::FaintStyle.Render("Opening browser for workspace selection..."));
  auto& env = autoLinkEnv();
  auto st = env.open_browser ? env.open_browser(url) : openBrowser(url);
  if (!st) say(styles::FaintStyle.Render("Select workspace at: " + url));
  std::optional<AutoLinkResult> result;
  {
    std::unique_lock l(out.mu);
    // Only a result ends this wait: errors recorded by serveSelectWorkspace do not. On timeout the
    // function returns, and the server destructor stops the listener.
    out.cv.wait_for(l, env.wait, [&] { return out.result.has_value(); });
    result = out.result;
  }
  if (!result) return;
  // The short sleep gives the final page time to reach the browser before the server stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last page reaches the browser
  server.Stop();
  // A failed link in the picker still produces a result; saving it then only rewrites the hub URL
  // and token.
  saveAutoLinkResult(*result, hub_url, path);
  if (!result->gatewayID.empty()) {
    reportDiagnosticsAfterAutoLink(path, version);
    say(styles::SuccessStyle.Render("Linked to workspace!"));
  }
}

}  // namespace

// A process-wide static holding the browser-open and diagnostics hooks and the wait duration that
// the flows here read.
AutoLinkEnv& autoLinkEnv() {
  static AutoLinkEnv env;
  return env;
}

namespace {

// tryAutoLinkLocked links a signed-in device; the caller holds the sign-in
// lock, so no other gateway of this configuration links at the same time.
void tryAutoLinkLocked(const config::Config& cfg, const std::string& path, const std::string& version,
                       bool verbose) {
  // One 15 s context covers GetMe, ListWorkspaces and a single-workspace link.
  std::string hub_url = hubURLOf(cfg);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  std::string token = cfg.Hub.GetAuthToken();
  // A deploy-key token skips the user lookup and links through performDeployKeyLink. It then
  // applies the profile seed hook whether or not that link succeeded.
  if (config::IsDeployKey(token)) {
    if (performDeployKeyLink(ctx, cfg, path).ok) reportDiagnosticsAfterAutoLink(path, version);
    cancel();
    if (auto& seed = startHooks().applyProfileSeedBounded; seed) {
      if (auto st = seed(path); !st)
        say(styles::WarningStyle.Render("Warning: could not seed profile connectors: " + st.error().message()));
    }
    return;
  }
  sync::Client client(hub_url, "", token, base::Duration(0), nullptr);
  auto me = client.GetMe(ctx);
  if (!me) {
    cancel();
    say(styles::FaintStyle.Render("Auto-link: could not get user profile: " + me.error().message()));
    return;
  }
  auto ws = client.ListWorkspaces(ctx);
  if (!ws) {
    cancel();
    say(styles::FaintStyle.Render("Auto-link: could not list workspaces: " + ws.error().message()));
    return;
  }
  // Decisions 0 (not exactly one organisation) and 3 (no workspaces) fall through to the end and
  // do nothing.
  int d = decide(me->Organizations.size(), ws->Workspaces.size());
  if (verbose)
    say(styles::FaintStyle.Render(fmt::format("Auto-link: role={}, orgs={}, workspaces={}, decision={}",
                                              me->PrimaryOrgRole, me->Organizations.size(),
                                              ws->Workspaces.size(), d)));
  if (d == 1) {
    LoginResponse login{.Token = token};
    AutoLinkResult r = performLink(ctx, client, ws->Workspaces[0].ID, login);
    cancel();
    if (r.gatewayID.empty()) {
      say(styles::FaintStyle.Render("Auto-link failed. Run 'orvik link' to link manually."));
      return;
    }
    // Keep the stored expiry: only the link is new here.
    auto lock = config::LockConfigFile(path);
    if (!lock) {
      say(styles::FaintStyle.Render("Warning: could not lock config: " + lock.error().message()));
      return;
    }
    auto fresh = config::LoadOrCreate(path);
    if (!fresh) {
      say(styles::FaintStyle.Render("Warning: could not load config for saving auth: " + fresh.error().message()));
      return;
    }
    fresh->config.Hub.Enabled = true;
    fresh->config.Hub.URL = hub_url;
    fresh->config.Hub.GatewayID = r.gatewayID;
    fresh->config.Hub.WorkspaceID = r.workspaceID;
    if (auto st = fresh->config.Save(path); !st) {
      say(styles::FaintStyle.Render("Warning: could not save config: " + st.error().message()));
      return;
    }
    reportDiagnosticsAfterAutoLink(path, version);
    say(styles::SuccessStyle.Render("Auto-linked to workspace!"));
    return;
  }
  // The shared context is cancelled before the picker, whose link request uses its own 15 s
  // timeout.
  cancel();
  if (d == 2) tryAutoLinkWithPicker(client, hub_url, path, token, version, ws->Workspaces);
}

}  // namespace

void tryAutoLink(const config::Config& cfg, const std::string& path, const std::string& version, bool verbose) {
  // Gateways started together on an unlinked device link it once: the
  // others wait here for the first one and then find its link.
  bool waited = false;
  // The lock is held until this function returns, covering the reload and any link.
  auto signin_lock = takeSignInLock(path, &waited);
  auto fresh = config::LoadOrCreate(path);
  // If the reload fails, the caller's configuration is used instead.
  const config::Config& now = fresh ? fresh->config : cfg;
  // A gateway ID here may have been saved by the process that held the lock first. In that case no
  // new link is made, and only a deploy-key device reapplies its profile seed.
  if (!now.Hub.GatewayID.empty()) {
    if (config::IsDeployKey(now.Hub.GetAuthToken())) {
      if (auto& seed = startHooks().applyProfileSeedBounded; seed) {
        if (auto st = seed(path); !st)
          say(styles::WarningStyle.Render("Warning: could not seed profile connectors: " + st.error().message()));
      }
    }
    return;
  }
  tryAutoLinkLocked(now, path, version, verbose);
}

void autoLoginAndLink(const config::Config& cfg, const std::string& path, const std::string& version,
                      bool verbose) {
  // One sign-in per configuration file: a second gateway started at the
  // same time waits for the first and then uses what it saved.
  bool waited = false;
  auto signin_lock = takeSignInLock(path, &waited);
  // The check runs after the lock, so a process that waited sees credentials saved by the one that
  // signed in, and only links if that one did not.
  if (auto fresh = config::LoadOrCreate(path); fresh && fresh->config.Hub.IsAuthenticated()) {
    if (fresh->config.Hub.GatewayID.empty()) tryAutoLinkLocked(fresh->config, path, version, verbose);
    return;
  }
  if (waited) {
    // The other process's sign-in ended without credentials: do not open a
    // second browser page for the same user right away.
    say(styles::FaintStyle.Render("Run 'orvik login' to sign in later"));
    return;
  }

  std::string hub_url = hubURLOf(cfg);
  LoopbackServer server;
  std::string state = generateRandomState();
  Outcome out;
  std::string origin;

  // The hub redirects the browser here after sign-in, with state, token and user fields in the
  // query.
  server.srv().Get("/callback", [&](const httplib::Request& req, httplib::Response& res) {
    auto html = [&](const std::string& page) { res.set_content(page, "text/html"); };
    http::Values q = http::ParseQuery(queryOf(req));
    // A mismatched state does not touch the Outcome, so the real callback can still arrive and be
    // accepted.
    if (!base::ConstantTimeEqual(q.Get("state"), state)) {
      // Not the sign-in this process started: refuse, and keep waiting for
      // the real one.
      res.status = 403;
      html(errorPageHTML("Authentication Failed", "This sign-in was not started here."));
      return;
    }
    std::string err = q.Get("error");
    if (!err.empty()) {
      std::string desc = q.Get("error_description");
      std::string text = desc.empty() ? err : err + ": " + desc;
      html(errorPageHTML("Authentication Failed", esc(text)));
      // The error text is HTML-escaped for the page but recorded raw, and recording it ends the
      // caller's wait as a failure.
      out.Error(text);
      return;
    }
    if (q.Get("token").empty()) {
      html(errorPageHTML("Authentication Failed", "no token in callback"));
      out.Error("no token in callback");
      return;
    }
    LoginResponse login{q.Get("user_id"), q.Get("email"), q.Get("name"), q.Get("token")};
    if (auto t = base::ParseRFC3339(q.Get("expires_at")); t) login.ExpiresAt = *t;
    {
      std::lock_guard l(out.mu);
      // The first login stored wins; a repeated callback keeps the earlier one.
      if (!out.login) out.login = login;
    }
    // The redirect carries the state on to /setup, which checks it again before using the stored
    // login.
    res.set_redirect("/setup?state=" + http::QueryEscape(state), 302);
  });
  server.srv().Get("/setup", [&](const httplib::Request& req, httplib::Response& res) {
    auto html = [&](const std::string& page) { res.set_content(page, "text/html"); };
    std::optional<LoginResponse> login = out.Login();
    // Without a stored login this records an error and ends the sign-in, before the state is even
    // checked.
    if (!login) {
      html(errorPageHTML("Setup Error", "No authentication data. Please try again."));
      out.Error("setup called without login");
      return;
    }
    if (!base::ConstantTimeEqual(http::ParseQuery(queryOf(req)).Get("state"), state)) {
      res.status = 403;
      html(errorPageHTML("Setup Error", "This request did not come from the sign-in page."));
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    sync::Client client(hub_url, "", login->Token, base::Duration(0), nullptr);
    // Used when the profile or workspace lookup fails, or when there is not exactly one
    // organisation: the sign-in is kept and nothing is linked.
    auto authOnly = [&] {
      html(successHTML("Authenticated!", nextStepsHTML("You're signed in.", hub_url, false)));
      out.Result({*login, "", ""});
    };
    auto me = client.GetMe(ctx);
    if (!me) {
      say(styles::FaintStyle.Render("Auto-link: could not get user profile: " + me.error().message()));
      cancel();
      return authOnly();
    }
    auto ws = client.ListWorkspaces(ctx);
    if (!ws) {
      say(styles::FaintStyle.Render("Auto-link: could not list workspaces: " + ws.error().message()));
      cancel();
      return authOnly();
    }
    int d = decide(me->Organizations.size(), ws->Workspaces.size());
    if (verbose)
      say(styles::FaintStyle.Render(fmt::format("Auto-link: role={}, orgs={}, workspaces={}, decision={}",
                                                me->PrimaryOrgRole, me->Organizations.size(),
                                                ws->Workspaces.size(), d)));
    if (d == 0) {
      cancel();
      return authOnly();
    }
    // Signed in but no workspace exists, so the result carries only the login.
    if (d == 3) {
      cancel();
      html(successHTML("Authenticated!", nextStepsHTML("No workspaces found.", hub_url, false)));
      out.Result({*login, "", ""});
      return;
    }
    if (d == 1) {
      AutoLinkResult r = performLink(ctx, client, ws->Workspaces[0].ID, *login);
      cancel();
      html(r.gatewayID.empty()
               ? successHTML("Authenticated!", nextStepsHTML("Could not auto-link.", hub_url, false))
               : successHTML("Linked to " + ws->Workspaces[0].Name + "!",
                             nextStepsHTML("You're ready to go.", hub_url, true)));
      out.Result(std::move(r));
      return;
    }
    // Several workspaces: the picker page is returned and the Outcome stays open until
    // /select-workspace records a result.
    cancel();
    html(pickerHTML(ws->Workspaces, state));
  });
  auto select = [&](const httplib::Request& req, httplib::Response& res) {
    serveSelectWorkspace(req, res, state, origin, out, std::nullopt, hub_url);
  };
  server.srv().Post("/select-workspace", select);
  server.srv().Get("/select-workspace", select);
  if (!server.Listen()) return;
  origin = server.Origin();

  // The state appears in the callback URL and again as its own parameter, both from one random
  // value; /callback accepts only that exact value.
  std::string callback = fmt::format("http://127.0.0.1:{}/callback?state={}", server.port(), state);
  std::string url = hub_url + "/auth/cli?callback=" + http::QueryEscape(callback) + "&state=" + state;
  say(styles::FaintStyle.Render("Opening browser for authentication..."));
  auto& env = autoLinkEnv();
  auto st = env.open_browser ? env.open_browser(url) : openBrowser(url);
  if (!st) say(styles::FaintStyle.Render("Sign in at: " + url));

  std::optional<AutoLinkResult> result;
  bool failed = false;
  {
    std::unique_lock l(out.mu);
    // failed is true when the wait times out or when any error was recorded. An auth-only result
    // is still a success here.
    failed = !out.cv.wait_for(l, env.wait, [&] { return out.done(); }) || out.error.has_value();
    result = out.result;
  }
  // The delay runs even on timeout or failure, before the server is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last page reaches the browser
  server.Stop();
  if (failed || !result) {
    say(styles::FaintStyle.Render("Run 'orvik login' to sign in later"));
    return;
  }
  saveAutoLinkResult(*result, hub_url, path);
  // Runs after every successful sign-in. The default report then reloads the configuration and
  // skips it when no gateway was linked.
  reportDiagnosticsAfterAutoLink(path, version);
}

// Fills the start hooks with this file's sign-in, link and seed functions, so the start command
// reaches them only through the hooks.
void InstallHubAccountStartHooks(StartHooks& hooks) {
  hooks.autoLoginAndLink = autoLoginAndLink;
  hooks.tryAutoLink = tryAutoLink;
  hooks.applyProfileSeedBounded = applyProfileSeedBounded;
  hooks.seedAuthSweep = [](WorkerEnv& env) {
    // Adapts the gateway's aggregator to the interface the sweeper takes, by forwarding both
    // calls. The adapter lives only for this call, and the sweeper points to it.
    struct Surface : seedAuthAggregator {
      std::shared_ptr<GatewayAggregator> a;
      std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name) override {
        return a->RetriggerOAuth(ctx, name);
      }
      std::vector<UpstreamInfo> UpstreamInfos() override { return a->UpstreamInfos(); }
    } surface;
    surface.a = env.aggregator;
    // The sweep is skipped when the environment has no aggregator or no configuration.
    if (!surface.a || !env.config) return;
    seedAuthSweeper sweeper;
    sweeper.aggregator = &surface;
    sweeper.stateDir = env.state_dir;
    for (const auto& [name, up] : env.config->Upstream) {
      // rfind at position 0 is a prefix test: an upstream counts as seeded when ManagedBy starts
      // with "profile:".
      if (up.ManagedBy.rfind("profile:", 0) == 0) sweeper.seeded.insert(name);
      if (up.Enabled) sweeper.enabled.insert(name);
    }
    sweeper.run(env.gateway_ctx);
  };
}

}  // namespace orvik::cli::commands
