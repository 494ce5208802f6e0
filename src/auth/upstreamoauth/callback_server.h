// The loopback HTTP server that receives the authorization code of a
// connector's sign-in on "http://127.0.0.1:<port>/callback".
//
//   auto cb = newCallbackServerOnHostPort("127.0.0.1", 0);
//   (*cb)->ExpectState(state);                // before the link is handed out
//   auto result = (*cb)->WaitForCallback(ctx);
//   shutdownCallbackServerAfterFlow(*cb);
//
// Only requests that carry the expected `state` count: any other request to
// /callback (a wrong or missing state, or one before `ExpectState`) is
// answered with the failure page and changes nothing, so a stray or hostile
// page cannot abort the flow or take its place. Of the requests with the
// right state only the first is delivered; later ones get a page and are
// dropped. Every other path is answered 404.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace httplib {
class Server;
}

namespace orvik::upstreamoauth {

// `CallbackResult` is what the authorization server sent back.
struct CallbackResult {
  std::string Code;
  std::string State;
  std::string Error;
};

class CallbackServer {
 public:
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // `RedirectURI` is "http://127.0.0.1:%d/callback" with the listening port.
  std::string RedirectURI() const;
  int Port() const { return port_; }

  // `ExpectState` sets the state the flow's callback must carry.
  void ExpectState(std::string state);

  // `WaitForCallback` gives the first accepted result, or ctx's error when
  // ctx ends first.
  base::Result<CallbackResult> WaitForCallback(const base::Context& ctx);

  // `Shutdown` stops serving; open requests finish first. Idempotent.
  void Shutdown();

 private:
  friend base::Result<std::shared_ptr<CallbackServer>> newCallbackServerOnHostPort(const std::string& host,
                                                                                   int port);
  CallbackServer();
  void Handle(const std::string& target, const std::string& code, bool has_state, const std::string& state,
              const std::string& error, int* status, std::string* page);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string expected_state_;
  std::optional<CallbackResult> slot_;
  bool delivered_ = false;
  std::once_flag shutdown_once_;
  std::atomic<bool> stopping_{false};
};

// `newCallbackServerOnHostPort` listens on host:port (0: a port the system
// picks). Errors: "failed to start callback server: %w".
base::Result<std::shared_ptr<CallbackServer>> newCallbackServerOnHostPort(const std::string& host, int port);

// `newCallbackServerForStoredRedirect` reopens the first stored redirect URI
// of the form http://127.0.0.1:<port>/callback whose port is free, and
// gives the server and that URI. Errors (the last one met): "no reusable
// callback URI stored", "unsupported callback URI %q", "unsupported
// callback host %q", "invalid callback port in %q", a listen error.
base::Result<std::pair<std::shared_ptr<CallbackServer>, std::string>> newCallbackServerForStoredRedirect(
    const std::vector<std::string>& redirect_uris);

// `shutdownCallbackServer` stops a server (nullptr: nothing);
// `shutdownCallbackServerAfterFlow` waits 500 ms first, so that the result
// page reaches the browser.
void shutdownCallbackServer(const std::shared_ptr<CallbackServer>& s);
void shutdownCallbackServerAfterFlow(const std::shared_ptr<CallbackServer>& s);

// `SuccessPage` and `FailurePage` are the result pages; the failure page
// shows message with HTML's special characters escaped.
std::string SuccessPage();
std::string FailurePage(std::string_view message);
// `HTMLEscape` escapes & ' < > ".
std::string HTMLEscape(std::string_view s);

}  // namespace orvik::upstreamoauth
