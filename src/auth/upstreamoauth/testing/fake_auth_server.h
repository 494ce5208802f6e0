// A fake OAuth authorization server and protected MCP resource on
// 127.0.0.1 (a port the system picks), for the sign-in, refresh and
// connection tests. Everything it answers can be changed while it runs.
//
//   FakeAuthServer as;
//   as.ServeDiscovery();                          // PRM at the path URL, RFC 8414 metadata
//   as.token_mode = FakeAuthServer::TokenMode::kInvalidGrant;
//   ... as.URL("/mcp") ...
//
// Built-in endpoints: /authorize (checks the request and redirects to the
// redirect URI with a code and the state), /token (authorization-code and
// refresh grants with PKCE checks and refresh-token rotation), /register
// (dynamic registration), /mcp (a tiny streamable MCP server that wants a
// valid access token). Documents set with `Set` answer their exact path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvik::upstreamoauth::oauthtest {

class FakeAuthServer {
 public:
  FakeAuthServer();
  ~FakeAuthServer();

  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& path) const { return Base() + path; }

  // Set makes path answer status with body and content type.
  void Set(const std::string& path, int status, const std::string& body,
           const std::string& content_type = "application/json");
  void Unset(const std::string& path);
  // SetRedirect makes path answer status with a Location header.
  void SetRedirect(const std::string& path, int status, const std::string& location);

  // ASMetadata is an RFC 8414 document for this server: issuer, the four
  // endpoints, PKCE when pkce, and the scopes.
  std::string ASMetadata(const std::string& issuer, bool pkce = true,
                         const std::vector<std::string>& scopes = {}) const;
  // PRMetadata names resource and this server as authorization server.
  std::string PRMetadata(const std::string& resource, const std::string& auth_server = "") const;
  // ServeDiscovery serves PRM at the path URL of /mcp and RFC 8414 metadata
  // at the origin.
  void ServeDiscovery();

  enum class TokenMode { kNormal, kInvalidGrant, kUnavailable, kHTML };
  enum class RegisterMode { kCreated, kCreatedWithSecret, kCreatedNoID, kRefused };

  // Settings; change them between requests.
  std::atomic<TokenMode> token_mode{TokenMode::kNormal};
  std::atomic<RegisterMode> register_mode{RegisterMode::kCreated};
  std::atomic<int> token_delay_ms{0};
  std::atomic<int> expires_in{3600};
  // rotate: every refresh issues a new refresh token and retires the old
  // one; reuse of a retired one revokes every token (reuse detection).
  std::atomic<bool> rotate{true};
  // challenge: /mcp's 401 carries a Bearer challenge with resource_metadata.
  std::atomic<bool> challenge{true};
  // get_405: /mcp answers GET with 405 (so the probe goes on to POST).
  std::atomic<bool> get_405{false};

  // Minted tokens. IssueTokens makes a valid pair as if a grant happened.
  struct Pair {
    std::string access, refresh;
  };
  Pair IssueTokens();
  bool AccessValid(const std::string& access);
  bool RefreshValid(const std::string& refresh);
  void RevokeAll();

  // What was seen.
  struct Seen {
    std::string method, path, query, body, authorization, content_type, mcp_session, mcp_version;
  };
  std::vector<Seen> Requests();
  std::vector<Seen> Requests(const std::string& path);
  int TokenRequests();
  std::string registered_client_id() const;

 private:
  void Handle(const void* req, void* res);
  void HandleAuthorize(const void* req, void* res);
  void HandleToken(const void* req, void* res);
  void HandleRegister(const void* req, void* res);
  void HandleMCP(const void* req, void* res);
  std::string NewToken(const char* prefix);

  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  struct Doc {
    int status;
    std::string body, type, location;
  };
  std::map<std::string, Doc> docs_;
  struct Code {
    std::string client_id, redirect_uri, challenge, resource;
  };
  std::map<std::string, Code> codes_;
  std::set<std::string> access_;
  std::set<std::string> refresh_;
  std::set<std::string> retired_;
  std::vector<Seen> seen_;
  std::string client_id_ = "fake-client";
  int counter_ = 0;
};

}  // namespace orvik::upstreamoauth::oauthtest
