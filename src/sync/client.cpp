/*
 * Implements the Hub client's account endpoints and the request layer they share. Each endpoint
 * builds JSON, calls doRequest, which calls send, and then parses the reply. send checks every hop
 * with CheckHubURL, follows up to ten redirects itself and drops the bearer token once a hop
 * leaves the first URL's origin. Replies with status 400 or above become errors through
 * newHubError, which joins ErrUnauthorized or ErrEndpointNotFound for 401 and 404. gatewayID_ and
 * syncToken_ are read and written only under idMu_: Register and Link store the new id, and a
 * successful Unlink clears both.
 */
#include "src/sync/client.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "src/config/config.h"
#include "src/sync/wire.h"

namespace orvik::sync {

const base::Error ErrUnauthorized = base::Sentinel("unauthorized");
const base::Error ErrEndpointNotFound = base::Sentinel("endpoint not found");
const base::Error ErrTerminalAuth = base::Sentinel("terminal auth error");

// A missing error is never terminal. Otherwise a plain substring search for "invalid_grant"
// anywhere in the message also counts.
bool IsTerminalAuthError(const std::optional<base::Error>& err) {
  if (!err) return false;
  return base::Is(*err, ErrTerminalAuth) || err->message().find("invalid_grant") != std::string::npos;
}

namespace {

constexpr const char* kGatewayAgent = "orvik-gateway/1.0";
constexpr const char* kUserAgent = "orvik-cli/1.0";
constexpr int kMaxRedirects = 10;

// The client follows redirects itself, so that it decides where the token
// goes; the shared transport follows none.
std::shared_ptr<http::Transport> noRedirectTransport() {
  // The function-local static creates the transport once, on first use, and every client shares
  // it.
  static std::shared_ptr<http::Transport> t = http::NewCurlTransport({.max_redirects = 0});
  return t;
}

// The check is on text only: any host beginning "127." counts, as do the literal names localhost
// and ::1.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return base::HasPrefix(host, "127.");
}

// The origin is the scheme plus the lowercased host. send compares origins to decide whether the
// token may follow a redirect.
std::string origin(const http::URL& u) { return u.scheme + "://" + base::ToLowerASCII(u.host); }

// resolveLocation turns a Location header into an absolute URL.
base::Result<std::string> resolveLocation(const std::string& base_url, const std::string& loc) {
  auto b = http::ParseURL(base_url);
  if (!b) return b.error();
  if (base::HasPrefix(loc, "https://") || base::HasPrefix(loc, "http://")) return loc;
  if (base::HasPrefix(loc, "//")) return b->scheme + ":" + loc;
  if (base::HasPrefix(loc, "/")) return origin(*b) + loc;
  std::string dir = b->path;
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  return origin(*b) + dir + loc;
}

}  // namespace

// A URL that fails to parse, or that has no host, is rejected before the scheme is looked at. The
// https error quotes the redacted URL.
base::Status CheckHubURL(const std::string& url, const std::string& what) {
  auto u = http::ParseURL(url);
  if (!u || u->host.empty()) return base::Errorf("{} {} is not a valid URL", what, json::QuoteString(url));
  if (u->scheme == "https") return base::Ok();
  // Plain http passes only for a loopback host name, judged by Hostname() rather than the raw host
  // field.
  if (u->scheme == "http" && isLoopbackHost(u->Hostname())) return base::Ok();
  return base::Errorf("{} {} must use https", what, json::QuoteString(http::RedactURL(url)));
}

HostInfo CollectHostInfo() {
  // The values default to linux and amd64, and only an aarch64 build reports arm64. Hostname stays
  // empty if gethostname fails.
  HostInfo h{.OS = "linux", .Arch = "amd64", .Hostname = ""};
#if defined(__aarch64__)
  h.Arch = "arm64";
#endif
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so the copied name always ends in a terminator
  // even when it is cut short.
  if (gethostname(buf, sizeof(buf) - 1) == 0) h.Hostname = buf;
  return h;
}

std::optional<EnvironmentInfo> buildEnvironmentInfo() {
  const char* cs = std::getenv("CODESPACES");
  // Environment info is produced only when CODESPACES is exactly "true". Unset repository or ref
  // variables become empty strings.
  if (!cs || std::string(cs) != "true") return std::nullopt;
  auto env = [](const char* k) { const char* v = std::getenv(k); return std::string(v ? v : ""); };
  return EnvironmentInfo{.Type = "codespaces", .Repository = env("GITHUB_REPOSITORY"), .Ref = env("GITHUB_REF")};
}

// A non-positive timeout becomes 30 s. lastConfigUpdate_ starts at construction time, so the
// staleness clock runs from when the client is made.
Client::Client(std::string hub_url, std::string gateway_id, std::string token, base::Duration timeout,
               std::shared_ptr<storage::Storage> store)
    : hubURL_(std::move(hub_url)),
      gatewayID_(std::move(gateway_id)),
      syncToken_(std::move(token)),
      http_(std::make_shared<http::Client>(noRedirectTransport(),
                                           timeout.count() > 0 ? timeout : std::chrono::seconds(30))),
      storage_(std::move(store)),
      lastConfigUpdate_(base::Now()) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::NewClientFromConfig(const config::Config& cfg,
                                                    std::shared_ptr<storage::Storage> store) {
  // The token is taken from the first non-empty of these, in order: the config's access token,
  // then the ORVIK_DEPLOY_KEY variable, then the config's deploy key. A timeout of zero selects
  // the 30 s default.
  std::string token = cfg.Hub.AccessToken;
  if (token.empty()) {
    const char* env = std::getenv("ORVIK_DEPLOY_KEY");
    token = env ? env : "";
  }
  if (token.empty()) token = cfg.Hub.DeployKey;
  return std::make_shared<Client>(cfg.Hub.URL, cfg.Hub.GatewayID, token, base::Duration(0), std::move(store));
}

bool Client::IsConfigured() const {
  std::lock_guard lock(idMu_);
  // A client counts as configured only when the URL, the gateway id and the token are all
  // non-empty. A successful Unlink clears two of these, so it makes the client unconfigured.
  return !hubURL_.empty() && !gatewayID_.empty() && !syncToken_.empty();
}
std::string Client::GetGatewayID() const {
  std::lock_guard lock(idMu_);
  return gatewayID_;
}
std::string Client::GetSyncToken() const {
  std::lock_guard lock(idMu_);
  return syncToken_;
}
void Client::SetAPIToken(std::string token) {
  std::lock_guard lock(idMu_);
  syncToken_ = std::move(token);
}
void Client::SetDeviceIdentity(std::string email, std::string ext_id) {
  deviceUserEmail_ = std::move(email);
  deviceUserExtID_ = std::move(ext_id);
}

base::Result<Client::Reply> Client::send(const base::Context& ctx, const std::string& method, const std::string& url,
                                         std::string body, const std::string& content_type, const std::string& token,
                                         bool send_empty_bearer, const std::string& user_agent) {
  std::string current = url;
  std::string current_method = method;
  auto first = http::ParseURL(url);
  // An unparseable first URL leaves token_origin empty, so no redirect target can match it and the
  // token is dropped on the first redirect.
  std::string token_origin = first ? origin(*first) : "";
  bool with_token = true;
  for (int hop = 0;; ++hop) {
    if (auto st = CheckHubURL(current, "hub request URL"); !st) return st.error();
    http::Request req{.method = current_method, .url = current, .header = {}, .body = body};
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    // send_empty_bearer sends a literal "Bearer " header even when there is no token. Once
    // with_token turns false, it stays false for the rest of the chain, even if a later hop
    // returns to the first origin.
    if (with_token && (!token.empty() || send_empty_bearer)) req.header.Set("Authorization", "Bearer " + token);
    if (!user_agent.empty()) req.header.Set("User-Agent", user_agent);
    auto resp = http_->Do(ctx, std::move(req));
    if (!resp) return resp.error();
    int status = (*resp)->status;
    std::string location = (*resp)->header.Get("Location");
    // A redirect status with no Location header is treated as the final reply and returned to the
    // caller.
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                    !location.empty();
    if (!redirect) {
      // The body is read only up to kMaxReplyBytes. The html flag is set when the Content-Type
      // contains text/html.
      auto data = (*resp)->ReadBody(kMaxReplyBytes);
      if (!data) return data.error();
      bool html = (*resp)->header.Get("Content-Type").find("text/html") != std::string::npos;
      return Reply{status, std::move(*data), html};
    }
    (*resp)->body->Abort();
    // hop 0 is the first request, so this stop is reached on the eleventh redirect response, after
    // ten redirects have been followed.
    if (hop >= kMaxRedirects) return base::New("stopped after 10 redirects");
    auto next = resolveLocation(current, location);
    if (!next) return base::Wrap(next.error(), "bad redirect location");
    auto nu = http::ParseURL(*next);
    if (!nu || origin(*nu) != token_origin) with_token = false;  // never hand the token to another host
    // A 303 always becomes a GET with no body. A 301 or 302 does so only for a POST. A 307 or 308
    // keeps the method and the body.
    if (status == 301 || status == 302 || status == 303) {
      if (current_method == "POST" || status == 303) {
        current_method = "GET";
        body.clear();
      }
    }
    current = *next;
  }
}

base::Result<std::string> Client::doRequest(const base::Context& ctx, const std::string& method,
                                            const std::string& path, const std::optional<json::Value>& body,
                                            bool user_path) {
  // Without a body, an empty string is sent. User paths send the CLI agent and no empty bearer
  // header, while gateway paths send the gateway agent and always an Authorization header.
  std::string data = body ? json::Write(*body) : "";
  auto reply = send(ctx, method, hubURL_ + path, data, "application/json", GetSyncToken(), !user_path,
                    user_path ? kUserAgent : kGatewayAgent);
  if (!reply) return base::Wrap(reply.error(), "request failed");
  // Any status below 400 counts as success, including a 3xx reply that send returned because it
  // had no Location.
  if (reply->status < 400) return std::move(reply->body);
  return newHubError(reply->status, reply->body);
}

base::Result<RegisterResponse> Client::Register(const base::Context& ctx, const RegisterRequest& req) {
  if (hubURL_.empty()) return base::New("hub URL not configured");
  auto data = doRequest(ctx, "POST", "/api/v1/gateways/register", wire::ToJSON(req), true);
  if (!data) return base::Wrap(data.error(), "register request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse register response");
  // Missing fields become empty strings, and a missing sync_interval becomes 0. The gateway id is
  // stored even when empty, and only after the reply has parsed.
  RegisterResponse r{.GatewayID = v->GetString("gateway_id"), .HubURL = v->GetString("hub_url"),
                     .SyncInterval = v->GetInt("sync_interval").value_or(0)};
  std::lock_guard lock(idMu_);
  gatewayID_ = r.GatewayID;
  return r;
}

base::Result<LinkResponse> Client::Link(const base::Context& ctx, const LinkRequest& req) {
  if (hubURL_.empty()) return base::New("hub URL not configured");
  auto data = doRequest(ctx, "POST", "/api/v1/gateways/link", wire::ToJSON(req), true);
  if (!data) return base::Wrap(data.error(), "link request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse link response");
  // As in Register, the gateway id from the reply replaces the stored id under idMu_.
  LinkResponse r = wire::LinkResponseFromJSON(*v);
  std::lock_guard lock(idMu_);
  gatewayID_ = r.GatewayID;
  return r;
}

base::Result<MeResponse> Client::GetMe(const base::Context& ctx) {
  if (hubURL_.empty()) return base::New("hub URL not configured");
  auto data = doRequest(ctx, "GET", "/api/v1/me", std::nullopt, true);
  if (!data) return base::Wrap(data.error(), "get me request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse me response");
  return wire::MeResponseFromJSON(*v);
}

base::Result<WorkspaceListResponse> Client::ListWorkspaces(const base::Context& ctx) {
  if (hubURL_.empty()) return base::New("hub URL not configured");
  auto data = doRequest(ctx, "GET", "/api/v1/workspaces", std::nullopt, true);
  if (!data) return base::Wrap(data.error(), "list workspaces request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse workspaces response");
  return wire::WorkspaceListFromJSON(*v);
}

base::Result<UnlinkResponse> Client::Unlink(const base::Context& ctx) {
  if (!IsConfigured()) return base::New("sync client not configured");
  // The id is read once under the lock, so the path and the body carry the same value.
  std::string id = GetGatewayID();
  json::Object body;
  body.Set("gateway_id", id);
  auto data = doRequest(ctx, "POST", "/api/v1/gateways/" + id + "/unlink", json::Value(std::move(body)), false);
  if (!data) return base::Wrap(data.error(), "unlink request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse unlink response");
  UnlinkResponse r{.Success = v->GetBool("success").value_or(false), .Message = v->GetString("message")};
  // A reply with success false is returned unchanged, and the id and token are kept.
  if (r.Success) {
    std::lock_guard lock(idMu_);
    gatewayID_.clear();
    syncToken_.clear();
  }
  return r;
}

base::Status Client::UploadLogs(const base::Context& ctx, const std::vector<LogFile>& files) {
  if (!IsConfigured()) return base::New("sync client not configured");
  // The boundary is 16 random bytes in hex, which gives 32 characters. Every file becomes a form
  // part named "file", its filename has quotes escaped, and its bytes are copied raw.
  std::string boundary = base::HexEncode(base::RandomBytes(16));
  std::string form;
  for (const auto& f : files) {
    form += "--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"file\"; filename=\"" + wire::EscapeQuotes(f.Filename) + "\"\r\n";
    form += "Content-Type: application/octet-stream\r\n\r\n";
    form += f.Body;
    form += "\r\n";
  }
  // With no files, the form holds only the closing boundary.
  form += "--" + boundary + "--\r\n";
  std::string url = hubURL_ + "/api/v1/gateways/" + GetGatewayID() + "/logs";
  // The request goes straight to send because the multipart content type differs from doRequest's
  // JSON. It always sends a bearer header, as gateway paths do.
  auto reply = send(ctx, "POST", url, std::move(form), "multipart/form-data; boundary=" + boundary, GetSyncToken(),
                    true, kGatewayAgent);
  if (!reply) return base::Wrap(reply.error(), "upload request failed");
  if (reply->status < 400) return base::Ok();
  return newHubError(reply->status, reply->body);
}

base::Status Client::UploadDiagnostics(const base::Context& ctx, const DiagnosticsReportRequest& req) {
  // This call checks only the hub URL, not the full configuration that Unlink and UploadLogs
  // require.
  if (hubURL_.empty()) return base::New("sync client not configured");
  auto data = doRequest(ctx, "POST", "/api/v1/diagnostics", wire::ToJSON(req), false);
  if (!data) return base::Wrap(data.error(), "diagnostics request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse diagnostics response");
  std::string status = v->GetString("status");
  // Any status other than "stored" fails, including a missing status field, which reads as empty.
  if (status != "stored") return base::Errorf("unexpected diagnostics status: {}", json::QuoteString(status));
  return base::Ok();
}

base::Error newHubError(int status, const std::string& body) {
  std::string text;
  auto v = json::Parse(body);
  // A JSON "error" field is preferred and cut to kErrorBodyPrefix bytes by truncateUTF8. Otherwise
  // the raw body is quoted, and "…" is added only when the body was actually shortened.
  if (v && v->IsObject() && !v->GetString("error").empty()) {
    text = "hub error: " + truncateUTF8(v->GetString("error"), static_cast<int64_t>(kErrorBodyPrefix));
  } else {
    std::string shown = truncateUTF8(body, static_cast<int64_t>(kErrorBodyPrefix));
    if (shown.size() < body.size()) shown += "…";
    text = fmt::format("hub returned status {}: {}", status, shown);
  }
  base::Error inner = base::New(text);
  // Joining the sentinel lets callers test for it with base::Is while the text keeps the detail.
  // For example, a 401 with {"error":"x"} reads "unauthorized: hub error: x".
  if (status == 401) return base::WrapWithText(base::Join({ErrUnauthorized, inner}), "unauthorized: " + text);
  if (status == 404) return base::WrapWithText(base::Join({ErrEndpointNotFound, inner}), "endpoint not found: " + text);
  return inner;
}

base::Error parseError(const base::Result<json::Value>& v) {
  // A parse failure is passed through as it is. Valid JSON of the wrong type, such as an array,
  // becomes "unexpected JSON type".
  if (!v) return v.error();
  return base::New("unexpected JSON type");
}

}  // namespace orvik::sync
