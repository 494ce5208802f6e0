// The persistent token source of a connector and the two transports its
// token requests go through.
//
// `PersistentTokenSource::GetToken`, under the source's mutex:
//  1. a valid token in the file that differs from the current one (another
//     process refreshed or signed in) is adopted at once ("disk_adopt_proactive");
//  2. a current token that is not within 5 minutes of its expiry is
//     returned as it is, and nothing is written;
//  3. otherwise the connector's cross-process lock is taken, the file is
//     read again (a token another process saved meanwhile is adopted), and
//     the token is refreshed, a second time after 2 s when the first fails,
//     then written back before the lock is released; so two processes never
//     spend the same rotating refresh token and no refresh overwrites a newer
//     token;
//  4. when both attempts fail: a token another process saved is adopted
//     ("disk_adopt_reactive"); a terminal error is returned; a current
//     token still valid more than 10 s is returned; else the error.
// Token refreshes (the access token changed) and adoptions are reported to
// the store's emitter as "auto", "disk_adopt_proactive" or
// "disk_adopt_reactive".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/time.h"
#include "lib/http/auth.h"
#include "lib/http/client.h"
#include "src/auth/upstreamoauth/oauth_client.h"
#include "src/auth/upstreamoauth/store.h"

namespace orvik::upstreamoauth {

// `ResourceTransport` sets the form parameter `resource` of every POST
// with a body (token requests) to its resource, replacing any value there;
// other requests, and bodies that are not forms, pass unchanged. The form
// is written again with its keys sorted.
class ResourceTransport : public http::Transport {
 public:
  ResourceTransport(std::string resource, std::shared_ptr<http::Transport> base);
  base::Result<std::unique_ptr<http::Response>> RoundTrip(const base::Context& ctx, http::Request& req) override;

 private:
  std::string resource_;
  std::shared_ptr<http::Transport> base_;
};

// `kErrTokenEndpointHTML`: "token endpoint returned HTML instead of JSON —
// check if OAuth server requires browser login".
extern const base::Error kErrTokenEndpointHTML;

// `HTMLDetectTransport` fails an answer whose Content-Type contains
// "text/html" with `kErrTokenEndpointHTML` (closing its body).
class HTMLDetectTransport : public http::Transport {
 public:
  explicit HTMLDetectTransport(std::shared_ptr<http::Transport> base);
  base::Result<std::unique_ptr<http::Response>> RoundTrip(const base::Context& ctx, http::Request& req) override;

 private:
  std::shared_ptr<http::Transport> base_;
};

struct PersistentTokenSourceOptions {
  // base_transport sends the token requests (NoRedirectTransport when null).
  std::shared_ptr<http::Transport> base_transport;
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // lock_wait bounds the wait for another process's refresh; past it the
  // source refreshes anyway and compares the file before writing.
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(45);
  base::NowFunc now = base::Now;
};

class PersistentTokenSource : public http::TokenSource {
 public:
  PersistentTokenSource(std::shared_ptr<TokenStore> store, std::string name, ClientConfig cfg,
                        std::optional<Token> start, std::string resource, PersistentTokenSourceOptions opts = {});
  base::Result<Token> GetToken(const base::Context& ctx) override;

 private:
  std::optional<Token> AdoptableLocked();
  void AdoptLocked(const Token& tok, const char* source, const char* message);
  void RebuildLocked(const Token& tok);
  void Emit(const char* source);
  base::Result<Token> RefreshLocked(const base::Context& ctx);

  std::shared_ptr<TokenStore> store_;
  std::string name_;
  ClientConfig cfg_;
  std::string resource_;
  PersistentTokenSourceOptions opts_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<AuthEventEmitter> emitter_;
  TerminalErrorFunc is_terminal_;
  std::mutex mu_;
  std::optional<Token> current_;
  std::shared_ptr<ReuseTokenSource> inner_;
};

}  // namespace orvik::upstreamoauth
