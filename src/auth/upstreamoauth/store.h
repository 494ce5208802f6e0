// Token and client files of connectors: one JSON file per connector under
// the profile's token and client directories, shared by every gateway
// process and the terminal commands.
//
//   auto tokens = NewTokenStore(config::TokenDir());
//   auto tok = (*tokens)->GetToken("github");        // nullopt: no file
//   (*tokens)->SaveToken("github", *fresh);           // 0600, atomic rename
//
// Files are named by `SafeSegment` of the connector name (without dot
// collapsing) and ".json"; two names with the same segment share a file.
// Writes replace a file with one rename (readers in other processes see the
// old or the new content) and create it with mode 0600 in a 0700
// directory.
//
// Beside each token file a lock file (".<segment>.lock") serialises, across
// processes, the writers of that connector's token: `SaveToken` and the
// refresh of a persistent token source (token_source.h) hold it, so a
// refresh never overwrites a token that another process saved meanwhile.
//
// Thread safety: a store may be used from many threads; within a process
// writers exclude readers of the same store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/filelock.h"
#include "lib/base/result.h"
#include "lib/http/auth.h"
#include "src/auth/upstreamoauth/auth_events.h"
#include "src/auth/upstreamoauth/oauth_client.h"

namespace orvik::upstreamoauth {

// `ClientCredentials` is a connector's OAuth client, as stored in its client
// file.
struct ClientCredentials {
  std::string ClientID;                 // "client_id"
  std::string ClientSecret;             // "client_secret"
  std::string Issuer;                   // "issuer"
  std::vector<std::string> RedirectURIs;  // "redirect_uris"
  std::string TokenEndpoint;            // "token_endpoint"
  std::string TokenEndpointAuthMethod;  // "token_endpoint_auth_method"
  std::string Resource;                 // "resource"
};

// `EncodeToken` / `DecodeToken` are the token file's text: two-space
// indented JSON with `access_token`, `token_type` and `refresh_token` when
// not empty, and `expiry` (the zero time for a token that does not expire),
// no trailing newline.
std::string EncodeToken(const Token& tok);
base::Result<Token> DecodeToken(std::string_view text);
// `EncodeClient` / `DecodeClient` are the client file's text; `issuer` is
// always written.
std::string EncodeClient(const ClientCredentials& c);
base::Result<ClientCredentials> DecodeClient(std::string_view text);

// `TerminalErrorFunc` decides whether a refresh failure can never succeed
// on a retry (a revoked grant, an unknown client).
using TerminalErrorFunc = std::function<bool(const base::Error&)>;

// `IsTerminalOAuthError` is the default: the error's OAuth code is one of
// "invalid_grant", "invalid_client", "unauthorized_client", "invalid_token",
// or its lower-cased text holds "invalid_grant", "expired_token",
// "invalid_client", "unauthorized_client", "token has been revoked" or
// "token revoked".
bool IsTerminalOAuthError(const base::Error& err);

class TokenStore : public std::enable_shared_from_this<TokenStore> {
 public:
  // `dir` is where the files live.
  explicit TokenStore(std::string dir);

  const std::string& dir() const { return dir_; }
  // `Path` is the token file of name.
  std::string Path(const std::string& name) const;

  // `GetToken` gives the stored token, or nullopt when there is no file.
  // Errors: "failed to read token: %w", "failed to parse token: %w".
  base::Result<std::optional<Token>> GetToken(const std::string& name) const;
  // `SaveToken` writes the token file under the connector's lock file.
  // Errors: the lock's or the atomic write's.
  base::Status SaveToken(const std::string& name, const Token& tok);
  // `DeleteToken` removes the file; a missing file is no error. Errors:
  // "failed to delete token: %w".
  base::Status DeleteToken(const std::string& name);
  // `HasToken` reports whether the file's status can be read.
  bool HasToken(const std::string& name) const;
  // `ListServers` names the ".json" files (not directories), without the
  // extension, in file-name order. Errors: "failed to list tokens: %w".
  base::Result<std::vector<std::string>> ListServers() const;

  // `LockToken` takes the connector's cross-process lock, waiting until ctx
  // ends.
  base::Result<base::FileLock> LockToken(const base::Context& ctx, const std::string& name) const;
  // `SaveTokenLocked` writes the file; the caller holds `LockToken`.
  base::Status SaveTokenLocked(const std::string& name, const Token& tok);

  // `NewPersistentTokenSource` is the refreshing, file-backed token source
  // of one connector (token_source.h). `start` may be absent; `resource`,
  // when not empty, is sent as the `resource` parameter of token requests.
  std::shared_ptr<http::TokenSource> NewPersistentTokenSource(const std::string& name, ClientConfig cfg,
                                                              std::optional<Token> start,
                                                              std::string resource);

  // `SetAuthEventEmitter` sets where token refreshes are reported (nullptr:
  // nowhere); sources made afterwards copy it.
  void SetAuthEventEmitter(std::shared_ptr<AuthEventEmitter> emitter);
  std::shared_ptr<AuthEventEmitter> emitter() const;
  // `SetTerminalErrorFunc` replaces `IsTerminalOAuthError` for sources made
  // afterwards.
  void SetTerminalErrorFunc(TerminalErrorFunc fn);
  TerminalErrorFunc terminal_error_func() const;

 private:
  std::string dir_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<AuthEventEmitter> emitter_;
  TerminalErrorFunc is_terminal_;
};

// `NewTokenStore` makes the store over dir (empty: ~/.config/orvik/tokens),
// creating it with its parents with mode 0700 and narrowing an existing
// directory of ours to 0700. Errors: "failed to get home directory: %w",
// "failed to create token directory: %w".
base::Result<std::shared_ptr<TokenStore>> NewTokenStore(const std::string& dir);

class ClientStore {
 public:
  explicit ClientStore(std::string dir);

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const;

  // `GetClient`: nullopt when there is no file. Errors: "failed to read
  // client: %w", "failed to parse client: %w".
  base::Result<std::optional<ClientCredentials>> GetClient(const std::string& name) const;
  // `SaveClient` writes the client file (0600, atomic).
  base::Status SaveClient(const std::string& name, const ClientCredentials& c);
  // `DeleteClient`: a missing file is no error; "failed to delete client: %w".
  base::Status DeleteClient(const std::string& name);
  bool HasClient(const std::string& name) const;

 private:
  std::string dir_;
  mutable std::shared_mutex mu_;
};

// `NewClientStore` is `NewTokenStore`'s twin over ~/.config/orvik/clients:
// "failed to get home directory: %w", "failed to create client directory: %w".
base::Result<std::shared_ptr<ClientStore>> NewClientStore(const std::string& dir);

}  // namespace orvik::upstreamoauth
