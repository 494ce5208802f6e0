/*
 * Runs an httplib server on a background thread with one dispatcher that logs every request. The
 * dispatcher answers first from documents that tests set, then falls through to built-in
 * authorize, token, register and MCP handlers. One mutex guards the documents, issued codes, token
 * sets, request log and client id, while the settings are atomics read once per request. The
 * authorize handler stores a code with its PKCE challenge and redirect URI, and the token handler
 * consumes that code or a refresh token and adds the new pair to the live sets. The MCP handler
 * accepts only access tokens still in those sets, so RevokeAll or reuse detection makes later MCP
 * calls get 401.
 */
#include "src/auth/upstreamoauth/testing/fake_auth_server.h"

#include <httplib.h>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/auth/upstreamoauth/form.h"

namespace orvik::upstreamoauth::oauthtest {

namespace {

// Builds JSON array text from quoted strings: {"a","b"} gives ["a","b"], and an empty vector gives
// [].
std::string Quoted(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + json::QuoteString(v[i]);
  return out + "]";
}

// Gives the first value of key, or "" when the key is absent or has no values, so checks like
// empty() cover both cases.
std::string First(const FormValues& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

FakeAuthServer::FakeAuthServer() : srv_(std::make_unique<httplib::Server>()) {
  // Limits keep-alive to one request per connection.
  srv_->set_keep_alive_max_count(1);
  // Ordinary routes, not a pre-routing handler: only they see the body.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(&req, &res); };
  // The catch-all pattern on each method sends every path to Handle.
  srv_->Get(".*", handler);
  srv_->Post(".*", handler);
  srv_->Delete(".*", handler);
  srv_->Put(".*", handler);
  // Binds a free loopback port before listening starts, so port_ and URL() are valid once the
  // constructor returns. The wait loop below makes sure requests are accepted before any test
  // sends one.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAuthServer::~FakeAuthServer() {
  // stop() makes listen_after_bind return, so the join below does not block.
  srv_->stop();
  thread_.join();
}

// Replaces any existing document for path, with no Location header.
void FakeAuthServer::Set(const std::string& path, int status, const std::string& body,
                         const std::string& content_type) {
  std::lock_guard<std::mutex> lock(mu_);
  docs_[path] = Doc{status, body, content_type};
}

void FakeAuthServer::SetRedirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard<std::mutex> lock(mu_);
  // A redirect document has an empty body, and its Location header is set in Handle.
  docs_[path] = Doc{status, "", "text/plain", location};
}

void FakeAuthServer::Unset(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  docs_.erase(path);
}

std::string FakeAuthServer::ASMetadata(const std::string& issuer, bool pkce,
                                       const std::vector<std::string>& scopes) const {
  std::string doc = "{\"issuer\":" + json::QuoteString(issuer) +
                    ",\"authorization_endpoint\":" + json::QuoteString(URL("/authorize")) +
                    ",\"token_endpoint\":" + json::QuoteString(URL("/token")) +
                    ",\"registration_endpoint\":" + json::QuoteString(URL("/register")) +
                    ",\"response_types_supported\":[\"code\"]" +
                    ",\"token_endpoint_auth_methods_supported\":[\"none\",\"client_secret_post\"]";
  if (pkce) doc += ",\"code_challenge_methods_supported\":[\"S256\"]";
  if (!scopes.empty()) doc += ",\"scopes_supported\":" + Quoted(scopes);
  return doc + "}";
}

std::string FakeAuthServer::PRMetadata(const std::string& resource, const std::string& auth_server) const {
  return "{\"resource\":" + json::QuoteString(resource) + ",\"authorization_servers\":[" +
         json::QuoteString(auth_server.empty() ? Base() : auth_server) + "],\"scopes_supported\":[\"mcp:read\"]}";
}

void FakeAuthServer::ServeDiscovery() {
  Set("/.well-known/oauth-protected-resource/mcp", 200, PRMetadata(URL("/mcp")));
  Set("/.well-known/oauth-authorization-server", 200, ASMetadata(Base()));
}

// The caller must hold mu_, because counter_ is a plain int. Each call gives prefix, the next
// count, "-", then 12 hex digits from 6 random bytes, for example "at-1-" followed by those
// digits.
std::string FakeAuthServer::NewToken(const char* prefix) {
  return std::string(prefix) + std::to_string(++counter_) + "-" + base::HexEncode(base::RandomBytes(6));
}

FakeAuthServer::Pair FakeAuthServer::IssueTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  Pair p{NewToken("at-"), NewToken("rt-")};
  access_.insert(p.access);
  refresh_.insert(p.refresh);
  return p;
}

bool FakeAuthServer::AccessValid(const std::string& access) {
  std::lock_guard<std::mutex> lock(mu_);
  return access_.count(access) > 0;
}

bool FakeAuthServer::RefreshValid(const std::string& refresh) {
  std::lock_guard<std::mutex> lock(mu_);
  return refresh_.count(refresh) > 0;
}

void FakeAuthServer::RevokeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Refresh tokens move to retired_, so presenting one later takes the reuse branch in
  // HandleToken. Access tokens are simply dropped.
  for (const auto& r : refresh_) retired_.insert(r);
  access_.clear();
  refresh_.clear();
}

std::vector<FakeAuthServer::Seen> FakeAuthServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers can inspect it while handlers keep appending.
  return seen_;
}

std::vector<FakeAuthServer::Seen> FakeAuthServer::Requests(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Seen> out;
  for (const auto& s : seen_) {
    if (s.path == path) out.push_back(s);
  }
  return out;
}

int FakeAuthServer::TokenRequests() { return static_cast<int>(Requests("/token").size()); }

std::string FakeAuthServer::registered_client_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_id_;
}

void FakeAuthServer::Handle(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  // The path excludes the query, so documents and built-in routes match the path alone.
  std::string target = req.target;
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is logged before dispatch, so set documents and 404s also appear in Requests().
    seen_.push_back(Seen{req.method, path, query, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("Mcp-Session-Id"),
                         req.get_header_value("Mcp-Protocol-Version")});
    // Set documents take precedence over built-in routes, so Set("/token", ...) replaces
    // HandleToken.
    auto it = docs_.find(path);
    if (it != docs_.end()) {
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, it->second.type);
      return;
    }
  }
  // The built-in handlers run after the lock is released, because they lock mu_ themselves and
  // std::mutex is not recursive.
  if (path == "/authorize") return HandleAuthorize(rq, rs);
  if (path == "/token") return HandleToken(rq, rs);
  if (path == "/register") return HandleRegister(rq, rs);
  if (path == "/mcp") return HandleMCP(rq, rs);
  res.status = 404;
  res.set_content("not found", "text/plain");
}

void FakeAuthServer::HandleAuthorize(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  std::string target = req.target;
  size_t q = target.find('?');
  auto form = ParseForm(q == std::string::npos ? "" : target.substr(q + 1));
  // Rejects the request unless it has response_type code, method S256, a challenge and a redirect
  // URI. client_id is stored but not checked.
  if (!form || First(*form, "response_type") != "code" || First(*form, "code_challenge_method") != "S256" ||
      First(*form, "code_challenge").empty() || First(*form, "redirect_uri").empty()) {
    res.status = 400;
    res.set_content("bad authorization request", "text/plain");
    return;
  }
  std::string code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    code = NewToken("code-");
    codes_[code] = Code{First(*form, "client_id"), First(*form, "redirect_uri"), First(*form, "code_challenge"),
                        First(*form, "resource")};
  }
  std::string redirect = First(*form, "redirect_uri");
  // Joins with "&" when the redirect URI already has a query. The state is echoed as received, or
  // empty when absent.
  redirect += redirect.find('?') == std::string::npos ? "?" : "&";
  redirect += "code=" + code + "&state=" + First(*form, "state");
  res.status = 302;
  res.set_header("Location", redirect);
}

void FakeAuthServer::HandleToken(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  // The delay applies before the mode check, so failure modes are slowed as well. Those modes
  // return before the body is parsed, so no code or token is consumed.
  if (int d = token_delay_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  switch (token_mode.load()) {
    case TokenMode::kInvalidGrant:
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"grant revoked"})", "application/json");
      return;
    case TokenMode::kUnavailable:
      res.status = 503;
      res.set_content("try later", "text/plain");
      return;
    case TokenMode::kHTML:
      res.status = 200;
      res.set_content("<html><body>Please log in</body></html>", "text/html; charset=utf-8");
      return;
    case TokenMode::kNormal:
      break;
  }
  auto form = ParseForm(req.body);
  auto fail = [&](const char* code) {
    res.status = 400;
    res.set_content(std::string(R"({"error":")") + code + "\"}", "application/json");
  };
  if (!form) return fail("invalid_request");
  std::string grant = First(*form, "grant_type");
  // Held for the rest of the function, which covers the code lookup, NewToken and the token-set
  // updates.
  std::lock_guard<std::mutex> lock(mu_);
  Pair p;
  if (grant == "authorization_code") {
    auto it = codes_.find(First(*form, "code"));
    if (it == codes_.end()) return fail("invalid_grant");
    Code c = it->second;
    // The code is erased before the verifier and redirect checks, so a failed exchange still uses
    // it up and each code works at most once.
    codes_.erase(it);
    // The S256 check: the unpadded base64url of the verifier's SHA-256 must equal the stored
    // challenge.
    if (base::Base64URLEncode(base::SHA256(First(*form, "code_verifier")), false) != c.challenge) {
      return fail("invalid_grant");
    }
    if (First(*form, "redirect_uri") != c.redirect_uri) return fail("invalid_grant");
    p = Pair{NewToken("at-"), NewToken("rt-")};
  } else if (grant == "refresh_token") {
    std::string rt = First(*form, "refresh_token");
    // When a retired token is reused, every live refresh token is retired and every access token
    // is cleared, so later refreshes and MCP calls fail.
    if (retired_.count(rt)) {
      // Reuse of a spent refresh token: the whole grant is revoked.
      for (const auto& r : refresh_) retired_.insert(r);
      refresh_.clear();
      access_.clear();
      return fail("invalid_grant");
    }
    if (!refresh_.count(rt)) return fail("invalid_grant");
    p.access = NewToken("at-");
    // With rotation on, the old refresh token is retired and a new one is issued. With rotation
    // off, the same token comes back and stays valid.
    if (rotate.load()) {
      refresh_.erase(rt);
      retired_.insert(rt);
      p.refresh = NewToken("rt-");
    } else {
      p.refresh = rt;
    }
  } else {
    return fail("unsupported_grant_type");
  }
  // Earlier access tokens stay in access_, because expires_in only appears in the response and
  // nothing here expires them.
  access_.insert(p.access);
  refresh_.insert(p.refresh);
  res.status = 200;
  res.set_content("{\"access_token\":" + json::QuoteString(p.access) + ",\"token_type\":\"Bearer\",\"expires_in\":" +
                      std::to_string(expires_in.load()) + ",\"refresh_token\":" + json::QuoteString(p.refresh) + "}",
                  "application/json");
}

void FakeAuthServer::HandleRegister(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  auto body = json::Parse(req.body);
  // The body is parsed before the mode check. kRefused and kCreatedNoID return without recording a
  // client id.
  switch (register_mode.load()) {
    case RegisterMode::kRefused:
      res.status = 400;
      res.set_content(R"({"error":"invalid_redirect_uri","error_description":"not allowed"})", "application/json");
      return;
    case RegisterMode::kCreatedNoID:
      res.status = 201;
      res.set_content(R"({"client_name":"x"})", "application/json");
      return;
    default:
      break;
  }
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = NewToken("client-");
    client_id_ = id;
  }
  std::string out = "{\"client_id\":" + json::QuoteString(id);
  if (register_mode.load() == RegisterMode::kCreatedWithSecret) out += ",\"client_secret\":\"s3cret-value\"";
  // The request's redirect_uris are echoed back when the body parses.
  if (body) out += ",\"redirect_uris\":" + json::Write(body->At("redirect_uris"));
  res.status = 201;
  res.set_content(out + "}", "application/json");
}

void FakeAuthServer::HandleMCP(const void* rq, void* rs) {
  const auto& req = *static_cast<const httplib::Request*>(rq);
  auto& res = *static_cast<httplib::Response*>(rs);
  std::string auth = req.get_header_value("Authorization");
  // substr(7) drops the seven characters of "Bearer ".
  bool ok = base::HasPrefix(auth, "Bearer ") && AccessValid(auth.substr(7));
  // This check comes before authentication, so a GET probe without a token still gets 405 when
  // get_405 is set.
  if (req.method == "GET" && get_405.load()) {
    res.status = 405;
    return;
  }
  if (!ok) {
    res.status = 401;
    if (challenge.load()) {
      res.set_header("WWW-Authenticate", "Bearer resource_metadata=\"" +
                                             URL("/.well-known/oauth-protected-resource/mcp") + "\"");
    }
    res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized"}})",
                    "application/json");
    return;
  }
  // An authenticated GET always gets 405, and DELETE always succeeds.
  if (req.method == "GET") {
    res.status = 405;
    return;
  }
  if (req.method == "DELETE") {
    res.status = 200;
    return;
  }
  auto msg = json::Parse(req.body);
  // A body without both id and method, such as a notification, gets 202 with no content.
  if (!msg || !msg->Find("id") || !msg->Find("method")) {
    res.status = 202;
    return;
  }
  // The id is re-serialised as JSON, so a number or string id echoes back in its own type.
  std::string id = json::Write(*msg->Find("id"));
  std::string method = msg->GetString("method");
  std::string result = "{}";
  // Only initialize sets the session header. Methods other than initialize and tools/list get an
  // empty result object.
  if (method == "initialize") {
    res.set_header("Mcp-Session-Id", "sess-1");
    result = R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";
  } else if (method == "tools/list") {
    result = R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})";
  }
  res.set_content("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}", "application/json");
}

}  // namespace orvik::upstreamoauth::oauthtest
