/*
 * Runs an HTTP server on a loopback port in its own thread and answers every GET and POST through
 * one lambda. The lambda turns the httplib request into a Request, names its route and picks the
 * reply. Dispatch chooses in a fixed order: a queued one-shot reply for the route, then the
 * route's handler, then 404 for unknown paths, then Default's canned answer. The log, queues,
 * handlers, sync ids, byte sizes and token count all sit under mu_, and handlers run outside it.
 * The destructor stops the server and joins its thread.
 */
#include "src/testing/fake_hub.h"

#include <httplib.h>

#include <algorithm>

#include "lib/json/json.h"

namespace orvik::testing_util {
namespace {

// One row of the routing table: an HTTP method, a path pattern and the route name that tests use.
struct RouteRule {
  const char* method;
  const char* pattern;  // '*' matches one path segment
  const char* name;
};

const RouteRule kRoutes[] = {
    {"POST", "/api/v1/gateways/register", "register"},
    {"POST", "/api/v1/gateways/link", "link"},
    {"GET", "/api/v1/me", "me"},
    {"GET", "/api/v1/workspaces", "workspaces"},
    {"POST", "/api/v1/gateways/*/unlink", "unlink"},
    {"POST", "/api/v1/gateways/*/logs", "logs"},
    {"POST", "/api/v1/diagnostics", "diagnostics"},
    {"POST", "/api/v1/gateways/*/sync", "sync"},
    {"POST", "/api/v1/gateways/*/heartbeat", "heartbeat"},
    {"POST", "/api/v1/gateways/*/tool-catalog", "tool-catalog"},
    {"GET", "/api/v1/gateways/*/guardrails", "guardrails"},
    {"GET", "/.well-known/openid-configuration", "discovery"},
    {"POST", "/oauth/token", "token"},
    {"GET", "/auth/cli", "auth-cli"},
    {"GET", "/oauth/authorize", "authorize"},
    {"GET", "/oauth/userinfo", "userinfo"},
};

bool matches(const std::string& pattern, const std::string& path) {
  size_t p = 0, q = 0;
  while (p < pattern.size() && q <= path.size()) {
    if (pattern[p] == '*') {
      size_t end = path.find('/', q);
      if (end == std::string::npos) end = path.size();
      if (end == q) return false;
      q = end;
      ++p;
      continue;
    }
    if (q >= path.size() || pattern[p] != path[q]) return false;
    ++p;
    ++q;
  }
  return p == pattern.size() && q == path.size();
}

}  // namespace

std::string FakeHub::Request::Header(const std::string& name) const {
  std::string k = name;
  // Stored names are lower-cased, so the lookup folds the argument too; a missing header gives "".
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = headers.find(k);
  return it == headers.end() ? "" : it->second;
}

FakeHub::FakeHub() : srv_(std::make_unique<httplib::Server>()) {
  // Limits each connection to one request, so no pooled client connection stays open between
  // requests.
  srv_->set_keep_alive_max_count(1);
  // Accepts bodies up to 64 << 20 = 67,108,864 bytes, so large sync batches are not refused.
  srv_->set_payload_max_length(64u << 20);
  auto serve = [this](const httplib::Request& hr, httplib::Response& res) {
    Request req;
    req.method = hr.method;
    req.path = hr.path;
    req.body = hr.body;
    // Only the file names of multipart parts are kept, not their contents.
    for (const auto& [name, part] : hr.files) req.file_names.push_back(part.filename);
    // emplace does not overwrite, so a repeated query parameter keeps its first value.
    for (const auto& [k, v] : hr.params) req.query.emplace(k, v);
    for (const auto& [k, v] : hr.headers) {
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
      // Lower-casing the names lets Header match without regard to case; when two headers differ
      // only in case, the later one wins.
      req.headers[lk] = v;
    }
    Reply r = Dispatch(req);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.content_type);
  };
  // Both verbs go through the catch-all pattern to the same lambda, so routing happens in Dispatch
  // and not in httplib.
  srv_->Get(".*", serve);
  srv_->Post(".*", serve);
  // The system picks a free port, which Base() and port() then report.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  // The constructor returns only after the listening thread reports running, so a test can connect
  // at once.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
  // stop() ends listen_after_bind, which lets the join below return.
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeHub::Push(const std::string& route, Reply reply) {
  std::lock_guard lock(mu_);
  queued_[route].push_back(std::move(reply));
}

void FakeHub::SetHandler(const std::string& route, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[route] = std::move(handler);
}

std::vector<FakeHub::Request> FakeHub::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<FakeHub::Request> FakeHub::RequestsTo(const std::string& route) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.route == route) out.push_back(r);
  return out;
}

std::vector<std::string> FakeHub::SyncedTraceIDs() const {
  std::lock_guard lock(mu_);
  return traceIDs_;
}
std::vector<std::string> FakeHub::SyncedAuditIDs() const {
  std::lock_guard lock(mu_);
  return auditIDs_;
}
std::vector<int64_t> FakeHub::SyncRowBytes() const {
  std::lock_guard lock(mu_);
  return rowBytes_;
}
int FakeHub::TokenRequests() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

FakeHub::Reply FakeHub::Dispatch(Request& req) {
  for (const auto& rule : kRoutes)
    if (req.method == rule.method && matches(rule.pattern, req.path)) req.route = rule.name;
  Handler handler;
  std::optional<Reply> queued;
  {
    std::lock_guard lock(mu_);
    // The request is logged before its reply is chosen, so Requests() includes requests whose
    // handler has not returned yet.
    log_.push_back(req);
    // The count rises before Default runs, so the first token request sees 1 and gets at-1 and
    // rt-1.
    if (req.route == "token") ++tokens_;
    auto q = queued_.find(req.route);
    // Queued replies are used first in, first out and take precedence over a handler; once the
    // queue is empty, the handler applies again.
    if (q != queued_.end() && !q->second.empty()) {
      queued = q->second.front();
      q->second.erase(q->second.begin());
    } else if (auto h = handlers_.find(req.route); h != handlers_.end()) {
      // The handler is copied out and runs after the lock is released, so it may call Requests()
      // or Push() without deadlocking on the non-recursive mutex.
      handler = h->second;
    }
  }
  if (queued) return *queued;
  if (handler) return handler(req);
  // Replies queued or handlers set under route "" still apply to unmatched paths; otherwise those
  // paths get 404.
  if (req.route.empty()) return {.status = 404, .body = R"({"error":"not found"})"};
  return Default(req);
}

FakeHub::Reply FakeHub::Default(const Request& req) {
  const std::string& r = req.route;
  if (r == "sync") {
    // The body is parsed before the lock is taken; an unparsable body still records a size of 0
    // for this request.
    auto v = json::Parse(req.body);
    int64_t traces = 0, events = 0, bytes = 0;
    std::lock_guard lock(mu_);
    if (v && v->IsObject()) {
      // anomaly_events rows add to the byte count, but their ids are not recorded.
      for (const char* key : {"traces", "audit_events", "anomaly_events"}) {
        const json::Value* rows = v->Find(key);
        if (!rows || !rows->IsArray()) continue;
        for (const auto& row : rows->AsArray()) {
          // Each row counts its compact JSON length plus one: the row {"id":"t1"} writes 11
          // characters and adds 12.
          bytes += static_cast<int64_t>(json::Write(row).size()) + 1;
          std::string id = row.GetString("id");
          if (std::string(key) == "traces") {
            traceIDs_.push_back(id);
            ++traces;
          } else if (std::string(key) == "audit_events") {
            auditIDs_.push_back(id);
            ++events;
          }
        }
      }
    }
    rowBytes_.push_back(bytes);
    json::Object o;
    o.Set("success", true);
    o.Set("next_sync_at", "2026-01-01T00:00:00Z");
    // The synced counts are left out when they are zero.
    if (traces) o.Set("synced_traces", static_cast<long long>(traces));
    if (events) o.Set("synced_events", static_cast<long long>(events));
    return {.body = json::Write(o)};
  }
  if (r == "heartbeat") return {.body = R"({"status":"ok","last_seen_at":"2026-01-01T00:00:00Z"})"};
  if (r == "tool-catalog" || r == "logs") return {.body = "{}"};
  if (r == "guardrails") return {.body = R"({"config_versions":{"org":0,"workspace":0,"gateway":0},"guardrails":[]})"};
  if (r == "diagnostics") return {.body = R"({"status":"stored"})"};
  if (r == "register" || r == "link") return {.body = R"({"gateway_id":"gw-fake","profile_id":""})"};
  if (r == "unlink") return {.body = R"({"success":true})"};
  if (r == "me") return {.body = R"({"user":{"id":"u1","email":"dev@example.com","name":"Dev"},"organizations":[]})"};
  if (r == "workspaces") return {.body = R"({"workspaces":[]})"};
  if (r == "discovery") {
    json::Object o;
    o.Set("issuer", Base());
    o.Set("authorization_endpoint", Base() + "/oauth/authorize");
    o.Set("token_endpoint", Base() + "/oauth/token");
    o.Set("userinfo_endpoint", Base() + "/oauth/userinfo");
    return {.body = json::Write(o)};
  }
  if (r == "token") {
    // Reads tokens_ under the lock. Dispatch calls Default only after releasing mu_, so the lock
    // can be taken again here.
    int n;
    {
      std::lock_guard lock(mu_);
      n = tokens_;
    }
    return {.body = "{\"access_token\":\"at-" + std::to_string(n) + "\",\"refresh_token\":\"rt-" + std::to_string(n) +
                    "\",\"token_type\":\"Bearer\",\"expires_in\":3600}"};
  }
  if (r == "authorize") {
    auto q = [&](const char* k) {
      auto it = req.query.find(k);
      return it == req.query.end() ? std::string() : it->second;
    };
    // state is percent-encoded while redirect_uri is used as given, so a missing redirect_uri
    // yields a location that starts with "?".
    std::string loc = q("redirect_uri") + "?code=code-1&state=" + httplib::detail::encode_query_param(q("state"));
    return {.status = 302, .body = "", .content_type = "text/plain", .headers = {{"Location", loc}}};
  }
  if (r == "userinfo") return {.body = R"({"sub":"u1","email":"dev@example.com","name":"Dev"})"};
  if (r == "auth-cli") return {.body = "<html><body>sign in</body></html>", .content_type = "text/html"};
  return {.status = 404, .body = R"({"error":"not found"})"};
}

}  // namespace orvik::testing_util
