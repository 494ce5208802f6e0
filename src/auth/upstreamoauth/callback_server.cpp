/*
 * Runs the loopback listener for OAuth callbacks. A cpp-httplib server on its own thread sends
 * every request through one pre-routing handler into Handle, which checks the path and, under mu_,
 * the state, and stores at most one accepted result in slot_. WaitForCallback sleeps on cv_ until
 * slot_ is filled or the context ends, takes the result and sets delivered_ so that no later
 * request fills the slot again. The factory binds first and starts the accept loop afterwards, so
 * port_ is known before serving begins. Shutdown stops the server once and joins the thread.
 */
#include "src/auth/upstreamoauth/callback_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "embedded/auth_upstreamoauth_pages.h"
#include "lib/base/crypto.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/log/log.h"

namespace orvik::upstreamoauth {

namespace {

// ListenError explains a failed bind with the system's own words.
base::Error ListenError(const std::string& host, int port) {
  std::string addr = host + ":" + std::to_string(port);
  // The bind is repeated on a fresh socket only to read errno, and that socket is closed at once.
  // A host that is not a dotted IPv4 address counts as EADDRNOTAVAIL. If the repeat bind succeeds,
  // or socket() fails, the message says only "cannot listen".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int err = 0;
  if (fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      err = EADDRNOTAVAIL;
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = errno;
    }
    ::close(fd);
  }
  if (err) return base::Errorf("listen tcp {}: bind: {}", addr, base::ErrnoText(err));
  return base::Errorf("listen tcp {}: cannot listen", addr);
}

}  // namespace

// For example, <a&b> becomes &lt;a&amp;b&gt;. Every other byte, including non-ASCII bytes, is
// copied unchanged.
std::string HTMLEscape(std::string_view s) {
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

std::string SuccessPage() { return std::string(pages::Find("success.html")); }

std::string FailurePage(std::string_view message) {
  // The {{message}} placeholder in the embedded page receives the escaped text, so an error of
  // <script> is shown as &lt;script&gt;.
  return base::ReplaceAll(pages::Find("failure.html"), "{{message}}", HTMLEscape(message));
}

CallbackServer::CallbackServer() : server_(std::make_unique<httplib::Server>()) {}

// Shutdown runs its body only once, so after an explicit Shutdown this call does nothing.
CallbackServer::~CallbackServer() { Shutdown(); }

// port_ is the port actually bound, which with port 0 is the one the system picked.
std::string CallbackServer::RedirectURI() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

void CallbackServer::ExpectState(std::string state) {
  std::lock_guard<std::mutex> lock(mu_);
  expected_state_ = std::move(state);
}

void CallbackServer::Handle(const std::string& target, const std::string& code, bool has_state,
                            const std::string& state, const std::string& error, int* status, std::string* page) {
  // Only the part before '?' is compared: "/callback?code=x" matches, but "/callback/x" gets a
  // 404.
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (path != "/callback") {
    *status = 404;
    *page = "404 page not found\n";
    return;
  }
  {
    // The check rejects a request while expected_state_ is empty, that is, before ExpectState or
    // after ExpectState(""). It also rejects an absent state, and any state that differs even by a
    // suffix, such as "GOODSTATEX".
    std::lock_guard<std::mutex> lock(mu_);
    // The state is checked before anything else: a request without the
    // flow's state is not the authorization server's answer.
    if (expected_state_.empty() || !has_state || !base::ConstantTimeEqual(state, expected_state_)) {
      *status = 400;
      *page = FailurePage("invalid or missing state parameter");
      return;
    }
    // The first accepted result stays in slot_ until WaitForCallback takes it, and delivered_
    // blocks every result after that. A later request with the right state is answered but
    // dropped.
    if (!delivered_ && !slot_) {
      slot_ = CallbackResult{code, state, error};
      cv_.notify_all();
    }
  }
  // The page reflects this request's own error field, even when its result was dropped.
  if (!error.empty()) {
    *status = 400;
    *page = FailurePage(error);
  } else {
    *status = 200;
    *page = SuccessPage();
  }
}

base::Result<CallbackResult> CallbackServer::WaitForCallback(const base::Context& ctx) {
  // cv_.wait rechecks its predicate only when notified, so the end of ctx must notify as well.
  // Taking mu_ before notify_all keeps that notification from slipping in between the waiter's
  // check and its sleep.
  base::Registration reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || ctx.Done(); });
  // A stored result wins over an ended context when both hold. Taking it sets delivered_, so every
  // later wait can end only with its context.
  if (slot_) {
    CallbackResult r = std::move(*slot_);
    slot_.reset();
    delivered_ = true;
    return r;
  }
  // The wait ended through ctx, so its error, for example a cancellation, is returned.
  return *ctx.Err();
}

void CallbackServer::Shutdown() {
  // stopping_ is set before stop(), so the serving thread can tell a requested stop apart from a
  // failed accept loop.
  std::call_once(shutdown_once_, [this] {
    stopping_.store(true);
    server_->stop();
    if (thread_.joinable()) thread_.join();
  });
}

base::Result<std::shared_ptr<CallbackServer>> newCallbackServerOnHostPort(const std::string& host, int port) {
  std::shared_ptr<CallbackServer> s(new CallbackServer());
  httplib::Server& srv = *s->server_;
  // Read and write each time out after 10 s, and each connection serves one request.
  srv.set_read_timeout(10, 0);
  srv.set_write_timeout(10, 0);
  srv.set_keep_alive_max_count(1);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // listener (another gateway reusing a stored redirect URI, or any program
  // of the user) share the port and receive the browser's callback.
  srv.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A raw pointer is captured rather than the shared_ptr: a shared_ptr held by the handler inside
  // server_, which s owns, would keep s alive for good.
  CallbackServer* raw = s.get();
  srv.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    std::string page;
    // Absent parameters become empty strings. Whether state is present is passed separately.
    auto first = [&](const char* key) { return req.has_param(key) ? req.get_param_value(key) : std::string(); };
    raw->Handle(req.target, first("code"), req.has_param("state"), first("state"), first("error"), &status, &page);
    res.status = status;
    // The 404 answer is plain text; the state failure and the result pages are HTML.
    if (status == 404) {
      res.set_content(page, "text/plain; charset=utf-8");
    } else {
      res.set_content(page, "text/html; charset=utf-8");
    }
    // Every request is answered here, so the server needs no routes.
    return httplib::Server::HandlerResponse::Handled;
  });
  int bound = port;
  // bind_to_any_port returns the chosen port, or a value of 0 or less on failure.
  if (port == 0) {
    bound = srv.bind_to_any_port(host);
    if (bound <= 0) return base::Wrap(ListenError(host, 0), "failed to start callback server");
  } else if (!srv.bind_to_port(host, port)) {
    return base::Wrap(ListenError(host, port), "failed to start callback server");
  }
  s->port_ = bound;
  // ended lets the wait below stop even when listen_after_bind returns at once. It is shared
  // because the thread captures it by value.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([raw, ended] {
    bool ok = raw->server_->listen_after_bind();
    bool stopping = raw->stopping_.load();
    ended->store(true);
    // A failure is logged only when the loop ended without Shutdown asking for it.
    if (!ok && !stopping) log::Error("OAuth callback server stopped serving", {{"error", "accept loop failed"}});
  });
  // stop() before the accept loop runs would leave the loop running.
  while (!srv.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s;
}

base::Result<std::pair<std::shared_ptr<CallbackServer>, std::string>> newCallbackServerForStoredRedirect(
    const std::vector<std::string>& redirect_uris) {
  // With an empty list this default error is returned. Otherwise the error returned is the one
  // from the last URI tried.
  base::Error last = base::New("no reusable callback URI stored");
  for (const auto& uri : redirect_uris) {
    auto u = http::ParseURL(uri);
    if (!u) {
      last = u.error();
      continue;
    }
    if (u->scheme != "http" || u->path != "/callback") {
      last = base::Errorf("unsupported callback URI {}", base::Quote(uri));
      continue;
    }
    if (u->Hostname() != "127.0.0.1") {
      last = base::Errorf("unsupported callback host {}", base::Quote(u->Hostname()));
      continue;
    }
    int port = 0;
    std::string p = u->Port();
    // The port must have one to five digits, which also keeps stoi from overflowing, and lie in
    // 1..65535. A URI without a port gives "" and is refused, as is ":0". ":8080" gives 8080.
    bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
    if (digits) port = std::stoi(p);
    if (!digits || port <= 0 || port > 65535) {
      last = base::Errorf("invalid callback port in {}", base::Quote(uri));
      continue;
    }
    // A busy port records the listen error and the loop moves on. The first server that binds is
    // returned together with the URI exactly as stored.
    auto s = newCallbackServerOnHostPort("127.0.0.1", port);
    if (!s) {
      last = s.error();
      continue;
    }
    return std::make_pair(*s, uri);
  }
  return last;
}

void shutdownCallbackServer(const std::shared_ptr<CallbackServer>& s) {
  if (s) s->Shutdown();
}

void shutdownCallbackServerAfterFlow(const std::shared_ptr<CallbackServer>& s) {
  if (!s) return;
  // The sleep blocks the calling thread for the whole 500 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s->Shutdown();
}

}  // namespace orvik::upstreamoauth
