/*
 * Runs the dashboard's HTTP server. Server::New builds the server and registers every route, Start
 * binds the listener and blocks in Serve, and Stop shuts it down and waits for Serve to return.
 * Each request first has a trailing slash trimmed, then passes the recover, request ID, access log
 * and host check middleware, and then any group middleware of the /api and data routes. The host
 * check reads port_, allowed_hosts_ and any_ip_host_, which Start fills under mu_ before serving
 * begins. serve_done_ and done_cv_ tell a waiting Stop that Serve has ended.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "embedded/dashboard_dist.h"
#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/api/middleware/export_audit.h"
#include "src/dashboard/internal.h"
#include "src/guardrails/registry.h"

namespace orvik::dashboard {
namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

// SplitHostPort reads "host:port", "[v6]:port" or ":port".
base::Result<HostPort> SplitHostPort(const std::string& address) {
  // The last colon splits host from port, so an IPv6 host must be bracketed: "[::1]:8080" gives
  // host "::1" and port 8080, while "::1:80" leaves colons in the host and fails.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen tcp: address {}: missing port in address", address);
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return base::Errorf("listen tcp: address {}: too many colons in address", address);
  }
  std::string port = address.substr(colon + 1);
  // One to five decimal digits keep stoi from throwing or overflowing; "70000" passes the digit
  // test but fails the 65535 bound, and an empty port as in "host:" is refused.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return base::Errorf("listen tcp: address {}: invalid port", address);
  }
  hp.port = std::stoi(port);
  return hp;
}

// True for any host that parses as an IPv4 or IPv6 address; buf only receives the parsed bytes and
// is then dropped.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Only the two unspecified addresses count; a bracketed "[::]" has already been unwrapped by
// SplitHostPort.
bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// SplitHostHeader reads a Host header (or an Origin's authority) into its
// name, without IPv6 brackets, and port (0 when none).
bool SplitHostHeader(std::string_view h, std::string* name, int* port) {
  *port = 0;
  if (h.empty()) return false;
  std::string_view rest;
  // A bracketed name runs to the first ']' and what follows must be empty or a port, so "[::1]:80"
  // gives "::1" and 80.
  if (h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return false;
    *name = std::string(h.substr(1, end - 1));
    rest = h.substr(end + 1);
  } else {
    // Without brackets the first colon ends the name, so an unbracketed IPv6 literal leaves colons
    // in the port part and fails the digit check.
    size_t colon = h.find(':');
    *name = std::string(h.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : h.substr(colon);
  }
  if (!rest.empty()) {
    // The port part is ':' plus one to five digits, so p never exceeds 99999 and cannot overflow;
    // "host:" is rejected.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    int p = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + (c - '0');
    }
    *port = p;
  }
  // An empty name, as in ":80", is refused.
  return !name->empty();
}

// Maps each of 32 random bytes onto the 62 letters and digits, giving a 32-character ID.
std::string RandomID() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = base::RandomBytes(32);
  std::string out;
  for (unsigned char c : raw) out += kChars[c % kChars.size()];
  return out;
}

constexpr const char* kPagePaths[] = {
    "/", "/traffic", "/audit", "/catalog", "/connectors", "/connectors/*", "/servers", "/servers/*", "/tools",
    "/tools/*", "/agents", "/agents/*", "/clients", "/clients/*", "/models", "/anomalies", "/alerts",
    "/alerts/config", "/guardrails", "/admin-log", "/login",
};

}  // namespace

bool ServesOnlyLoopback(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return true;  // not served at all
  const std::string& h = hp->host;
  if (h.empty() || base::EqualFold(h, "localhost") || h == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

// The guardrail registry is built only when a guardrail config store or name lookup is configured,
// and its failure fails New. Routes runs here, so the router is complete before Start serves it.
base::Result<std::unique_ptr<Server>> Server::New(storage::Storage* store, Config cfg) {
  std::unique_ptr<Server> s(new Server(store, std::move(cfg)));
  if (s->cfg_.GuardrailConfigStore || s->cfg_.GuardrailNameLookup) {
    auto reg = guardrails::DefaultRegistry();
    if (!reg) return base::Wrap(reg.error(), "initialize guardrail registry");
    s->registry_ = *reg;
  }
  s->name_lookup_ = s->cfg_.GuardrailNameLookup;
  // has_pages_ records whether the embedded bundle holds index.html; it decides which static
  // routes exist and whether pages answer 503.
  s->has_pages_ = !dist::Find("index.html").empty();
  s->Routes();
  return s;
}

// Each access line is written to stdout and flushed at once, so lines are not held in the stdio
// buffer.
Server::Server(storage::Storage* store, Config cfg)
    : cfg_(std::move(cfg)),
      store_(store),
      collapser_(std::make_unique<responseCollapser>(std::chrono::seconds(4), 2048, cfg_.Meter.get())),
      access_log_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }) {}

// Stop returns Ok at once for a server that never started, so destroying one does not block.
Server::~Server() { (void)Stop(base::Context::Background()); }

// ---- Middleware ----

http::Middleware Server::recoverMiddleware() {
  // Outermost router middleware: an exception thrown anywhere inside, including one the access log
  // rethrows, is logged and turned into a 500 error for the router to write.
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      try {
        return next(req, w);
      } catch (const std::exception& e) {
        log::Error("[PANIC RECOVER] " + std::string(e.what()), {{"error", std::string(e.what())}, {"uri", req.target}});
      } catch (...) {
        log::Error("[PANIC RECOVER] unknown exception", {{"uri", req.target}});
      }
      // A committed response cannot change its status, so the request is only reported as handled.
      if (w.Committed()) return base::Ok();
      return http::NewHTTPError(500, "Internal Server Error");
    };
  };
}

http::Middleware Server::requestIDMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      // An incoming X-Request-Id is kept as is, else a random one is made. It is set on the
      // response before next runs, so the access log reads it back from the response headers.
      std::string id = req.header.Get("X-Request-Id");
      if (id.empty()) id = RandomID();
      w.Header().Set("X-Request-Id", id);
      return next(req, w);
    };
  };
}

http::Middleware Server::accessLogMiddleware() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      const base::Time start = base::Now();
      const auto t0 = std::chrono::steady_clock::now();
      std::string error_text;
      std::exception_ptr panic;
      bool panicked = false;
      try {
        base::Status st = next(req, w);
        // An error status is written here through the router's error handler when nothing has been
        // written, so w.Status() in the line is what the client got; outer layers then see Ok and
        // write nothing more.
        if (!st) {
          error_text = st.error().message();
          if (!w.Committed()) router_.GetErrorHandler()(st.error(), req, w);
        }
      } catch (const std::exception& e) {
        // The exception is held and rethrown after the line is written, so recoverMiddleware still
        // answers 500; the line records 500 because the response is not written yet.
        panicked = true;
        panic = std::current_exception();
        error_text = e.what();
      } catch (...) {
        panicked = true;
        panic = std::current_exception();
        error_text = "unknown exception";
      }
      const auto latency = std::chrono::steady_clock::now() - t0;
      std::string remote = req.remote_addr;
      if (std::string xff = req.header.Get("X-Forwarded-For"); !xff.empty()) {
        remote = std::string(base::TrimSpace(xff.substr(0, xff.find(','))));
      } else if (std::string real = req.header.Get("X-Real-Ip"); !real.empty()) {
        remote = real;
      }
      json::Object o;
      o.Set("time", base::FormatRFC3339NanoLocal(start));
      o.Set("id", w.Header().Get("X-Request-Id"));
      o.Set("remote_ip", remote);
      // The forwarding headers are the client's to write; the connection's
      // own peer is logged beside them.
      o.Set("peer_ip", req.remote_addr);
      o.Set("host", req.host);
      o.Set("method", req.method);
      o.Set("uri", req.target);
      o.Set("user_agent", req.header.Get("User-Agent"));
      o.Set("status", panicked ? 500 : w.Status());
      o.Set("error", error_text);
      // latency is logged in nanoseconds and latency_human as a formatted duration of the same
      // span.
      o.Set("latency", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count()));
      o.Set("latency_human", base::FormatDuration(std::chrono::duration_cast<base::Duration>(latency)));
      o.Set("bytes_in", req.content_length);
      o.Set("bytes_out", w.BytesWritten());
      access_log_(json::Write(o) + "\n");
      if (panicked) std::rethrow_exception(panic);
      return base::Ok();
    };
  };
}

// Innermost of the four router middleware, so a refused request still gets a request ID and an
// access line.
http::Middleware Server::hostCheckMiddleware() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      // An authority passes when its port, 80 if none is given, equals the bound port and its
      // lower-cased name is in allowed_hosts_, or, after a wildcard bind, when it is any IP
      // literal. "localhost" without a port is therefore refused unless the server listens on 80.
      auto allowed = [this](std::string_view authority, int default_port) {
        std::string name;
        int port = 0;
        if (!SplitHostHeader(authority, &name, &port)) return false;
        if (port == 0) port = default_port;
        if (port != port_.load()) return false;
        std::string lower = base::ToLowerASCII(name);
        for (const auto& h : allowed_hosts_) {
          if (lower == h) return true;
        }
        return any_ip_host_ && IsIPLiteral(name);
      };
      bool ok = allowed(req.host, 80);
      if (ok && req.header.Has("Origin")) {
        std::string origin = req.header.Get("Origin");
        ok = base::HasPrefix(origin, "http://") && allowed(std::string_view(origin).substr(7), 80);
      }
      if (!ok) return http::NewHTTPError(403, "Forbidden");
      return next(req, w);
    };
  };
}

// Route middleware from the shared responseCollapser, given the permission the route needs.
http::Middleware Server::collapseGET(std::string permission) { return collapser_->middleware(std::move(permission)); }

// ---- Routes ----

void Server::Routes() {
  // Runs before routing, so "/traffic/" matches "/traffic"; only one trailing slash is removed and
  // "/" stays as is.
  router_.Pre([](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) {
      if (req.path.size() > 1 && req.path.back() == '/') req.path.pop_back();
      return next(req, w);
    };
  });
  // Registration order sets the nesting: recover wraps request ID, which wraps the access log,
  // which wraps the host check.
  router_.Use(recoverMiddleware());
  router_.Use(requestIDMiddleware());
  router_.Use(accessLogMiddleware());
  router_.Use(hostCheckMiddleware());

  // Wraps a member handler so that the route calls it on this server.
  auto bind = [this](base::Status (Server::*fn)(http::ServerRequest&, http::ResponseWriter&)) -> http::Handler {
    return [this, fn](http::ServerRequest& req, http::ResponseWriter& w) { return (this->*fn)(req, w); };
  };
  const http::Middleware export_audit = api::middleware::ExportAudit(cfg_.SecurityEventEmitter);

  // Registered on the root router, outside the /api group, so these get neither its no-cache
  // header nor its sign-in check.
  router_.GET("/health", bind(&Server::handleHealth));
  router_.GET("/api/config", bind(&Server::handleConfig));

  std::vector<http::Middleware> api_mw;
  // Marks every response handled by the /api group as not to be cached.
  api_mw.push_back([](http::Handler next) -> http::Handler {  // noCacheMiddleware
    return [next](http::ServerRequest& req, http::ResponseWriter& w) {
      w.Header().Set("Cache-Control", "no-store, no-cache");
      return next(req, w);
    };
  });
  // Sign-in and workspace extraction are added only with auth enabled and an identity client; the
  // event stream route is skipped by the sign-in check.
  if (cfg_.AuthEnabled && cfg_.KratosClient) {
    MiddlewareConfig auth;
    auth.Kratos = cfg_.KratosClient;
    auth.Hydra = cfg_.HydraClient;
    auth.Skipper = [](const http::ServerRequest& req) { return req.pattern == "/api/stream"; };
    auth.OnError = DefaultOnError;
    api_mw.push_back(RequireAuthWithConfig(std::move(auth)));
    api_mw.push_back(ExtractWorkspace());
  }
  if (cfg_.AuthContextLoader) api_mw.push_back(cfg_.AuthContextLoader);
  http::Group& api = router_.AddGroup("/api", std::move(api_mw));
  api.GET("/auth/me", bind(&Server::handleAuthMe));
  api.GET("/extensions", bind(&Server::handleExtensions));
  api.GET("/stream", bind(&Server::handleStream));
  if (cfg_.SecurityEventStore) {
    api.GET("/admin-log", bind(&Server::handleListSecurityEvents));
    api.GET("/admin-log/export", bind(&Server::handleExportSecurityEvents), {export_audit});
    api.POST("/admin-log/export", bind(&Server::handleExportSecurityEventsSelection), {export_audit});
  }

  // The data group nests inside /api with no extra prefix, so its routes also pass the /api
  // middleware and then the workspace permissions and route guard, when configured.
  std::vector<http::Middleware> data_mw;
  if (cfg_.WorkspaceProvider) data_mw.push_back(ResolveWorkspacePermissions(cfg_.WorkspaceProvider));
  if (cfg_.DataRouteGuard) data_mw.push_back(cfg_.DataRouteGuard);
  http::Group& data = api.AddGroup("", std::move(data_mw));
  data.GET("/traces", bind(&Server::handleListTraces));
  data.GET("/traces/:id", bind(&Server::handleGetTrace));
  data.GET("/traces/export", bind(&Server::handleExportTraces), {export_audit});
  data.POST("/traces/export", bind(&Server::handleExportTracesSelection), {export_audit});
  data.GET("/audit/export", bind(&Server::handleExportAudit), {export_audit});
  data.POST("/audit/export", bind(&Server::handleExportAuditSelection), {export_audit});
  // List and stats reads go through collapseGET with the permission they need; exports carry
  // export_audit instead.
  data.GET("/audit", bind(&Server::handleListAudit), {collapseGET("workspace:view_audit")});
  data.GET("/audit/:id", bind(&Server::handleGetAuditEvent));
  data.GET("/stats", bind(&Server::handleStats), {collapseGET("workspace:view_traces")});
  data.GET("/stats/timeseries", bind(&Server::handleStatsTimeSeries), {collapseGET("workspace:view_traces")});
  data.GET("/servers", bind(&Server::handleListServers), {collapseGET("workspace:view_traces")});
  // Catalog routes are registered only when a catalog store is configured.
  if (cfg_.ServerCatalogStore) {
    data.GET("/servers/catalog", bind(&Server::handleListServerCatalog));
    data.GET("/servers/catalog/export", bind(&Server::handleExportServerCatalog), {export_audit});
    data.POST("/servers/catalog/export", bind(&Server::handleExportServerCatalogSelection), {export_audit});
    data.GET("/servers/:name/catalog", bind(&Server::handleGetServerCatalog));
  }
  data.GET("/servers/export", bind(&Server::handleExportServers), {export_audit});
  data.POST("/servers/export", bind(&Server::handleExportServersSelection), {export_audit});
  data.GET("/servers/:name", bind(&Server::handleGetServer));
  data.GET("/gateways/:id/servers", bind(&Server::handleGatewayServers));
  data.GET("/tools", bind(&Server::handleListTools), {collapseGET("workspace:view_traces")});
  data.GET("/tools/export", bind(&Server::handleExportTools), {export_audit});
  data.POST("/tools/export", bind(&Server::handleExportToolsSelection), {export_audit});
  data.GET("/tools/:server/:name", bind(&Server::handleGetTool));
  data.GET("/models", bind(&Server::handleListModels), {collapseGET("workspace:view_traces")});
  data.GET("/models/export", bind(&Server::handleExportModels), {export_audit});
  data.POST("/models/export", bind(&Server::handleExportModelsSelection), {export_audit});
  data.GET("/clients", bind(&Server::handleListClients), {collapseGET("workspace:view_traces")});
  data.GET("/clients/export", bind(&Server::handleExportClients), {export_audit});
  data.POST("/clients/export", bind(&Server::handleExportClientsSelection), {export_audit});
  data.GET("/clients/:name", bind(&Server::handleGetClient));
  data.GET("/gateways/:id/clients", bind(&Server::handleGatewayClients));
  if (cfg_.GuardrailConfigStore) data.GET("/guardrails/catalog", bind(&Server::handleGetGuardrailCatalog));

  // Asset routes need the bundle, while page routes are always registered and answer 503 without
  // it.
  if (has_pages_) {
    router_.GET("/assets/*", bind(&Server::handleStatic));
    router_.GET("/favicon.png", bind(&Server::handleStatic));
    router_.GET("/apple-touch-icon.png", bind(&Server::handleStatic));
  }
  for (const char* p : kPagePaths) router_.GET(p, bind(&Server::handleDashboard));
}

// ---- Plain endpoints ----

base::Status Server::handleHealth(http::ServerRequest& req, http::ResponseWriter& w) {
  json::Object o;
  o.Set("status", "healthy");
  o.Set("timestamp", base::FormatRFC3339(base::Now()));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleConfig(http::ServerRequest& req, http::ResponseWriter& w) {
  json::Object o;
  o.Set("apiBasePath", cfg_.APIBasePath);
  o.Set("authEnabled", cfg_.AuthEnabled);
  o.Set("hubMode", cfg_.HubMode);
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleAuthMe(http::ServerRequest& req, http::ResponseWriter& w) {
  // Only the sign-in middleware stores a session, so without an identity
  // client no request is signed in.
  json::Object o;
  o.Set("auth_enabled", cfg_.AuthEnabled);
  // The user and workspace ID are reported only for an authenticated session.
  const Session* s = req.Value<Session>("session");
  o.Set("authenticated", cfg_.AuthEnabled && s != nullptr);
  if (cfg_.AuthEnabled && s) {
    json::Object user;
    user.Set("email", s->Identity.Traits.Email);
    user.Set("id", s->Identity.ID);
    user.Set("name", s->Identity.Traits.FullName());
    o.Set("user", std::move(user));
    o.Set("workspace_id", getWorkspaceID(req));
  }
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleExtensions(http::ServerRequest& req, http::ResponseWriter& w) {
  json::Array nav;
  if (cfg_.Extensions) {
    auto ext = cfg_.Extensions(req);
    // A provider error is logged and the answer is still 200 with an empty nav; a thrown exception
    // goes to recoverMiddleware instead.
    if (!ext) {
      log::Warn("dashboard extensions unavailable", {{"error", ext.error()}});
    } else {
      for (const auto& n : ext->nav) {
        json::Object e;
        e.Set("id", n.id);
        e.Set("label", n.label);
        e.Set("href", n.href);
        e.Set("section", n.section);
        // An empty icon is left out of the entry.
        if (!n.icon.empty()) e.Set("icon", n.icon);
        nav.push_back(std::move(e));
      }
    }
  }
  json::Object o;
  o.Set("nav", std::move(nav));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleStream(http::ServerRequest&, http::ResponseWriter& w) {
  // Headers are set before WriteHeader, since the stream body follows it.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  w.Stream([](http::StreamSink& sink) {
    // The connected event goes first, then a ping after each 15-second wait; a failed write means
    // the client has gone and ends the stream.
    if (!sink.Write("event: connected\ndata: {\"status\":\"connected\"}\n\n")) return;
    // Ends when the client leaves or the server stops, so shutdown never
    // waits for an open tab.
    while (sink.WaitFor(std::chrono::seconds(15))) {
      json::Object o;
      o.Set("time", base::FormatRFC3339(base::Now()));
      if (!sink.Write("event: ping\ndata: " + json::Write(o) + "\n\n")) return;
    }
  });
  return base::Ok();
}

base::Status Server::handleDashboard(http::ServerRequest&, http::ResponseWriter& w) {
  // Every page path answers with the same index.html, marked no-cache.
  if (!has_pages_) return http::NewHTTPError(503, "dashboard frontend not available");
  std::string_view page = dist::Find("index.html");
  if (page.empty()) return http::NewHTTPError(500, "index.html not found");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
  return base::Ok();
}

base::Status Server::handleStatic(http::ServerRequest& req, http::ResponseWriter& w) {
  std::string path = req.path.substr(1);
  // The path without its leading slash is looked up in the embedded bundle; any path containing
  // ".." is answered 404 without a lookup.
  std::string_view file = base::Contains(path, "..") ? std::string_view() : dist::Find(path);
  if (file.empty()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return base::Ok();
  }
  // The type comes from the suffix; anything but .js, .css or .png is sent as
  // application/octet-stream.
  std::string type = "application/octet-stream";
  if (base::HasSuffix(path, ".js")) type = "text/javascript; charset=utf-8";
  if (base::HasSuffix(path, ".css")) type = "text/css; charset=utf-8";
  if (base::HasSuffix(path, ".png")) type = "image/png";
  w.Header().Set("Content-Type", type);
  w.WriteHeader(200);
  w.Write(file);
  return base::Ok();
}

// ---- Lifecycle ----

base::Status Server::Start() {
  http::Server* srv = nullptr;
  {
    // mu_ is held exclusively while the listener and host list are set up and released before
    // Serve, so Stop can take it while Serve blocks.
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (started_) return base::New("server already started");
    // A stopped server cannot be started again.
    if (stopped_) return http::kErrServerClosed;
    auto hp = SplitHostPort(cfg_.Address);
    if (!hp) return hp.error();
    // No host named: the loopback interface only.
    std::string bind_host = hp->host.empty() ? "127.0.0.1" : hp->host;
    http::Server::Options opts;
    opts.max_connections = 2048;
    http_ = std::make_unique<http::Server>(router_, opts);
    // On a listen failure http_ is dropped and the error returned at once, leaving started_ false
    // so Stop and the destructor do nothing.
    if (auto st = http_->Listen(bind_host, hp->port); !st) {
      http_.reset();
      return st.error();
    }
    // port_ comes from the listener, so the host check compares against the port actually bound.
    port_ = http_->Port();
    // The loopback names are always accepted, plus the configured host lower-cased.
    allowed_hosts_ = {"localhost", "127.0.0.1", "::1"};
    if (!hp->host.empty()) allowed_hosts_.push_back(base::ToLowerASCII(hp->host));
    if (IsWildcard(hp->host)) {
      // Reached by the machine's addresses or name; IP literals cannot be
      // re-pointed by a hostile DNS name, so they stay safe to accept.
      any_ip_host_ = true;
      char name[256] = {0};
      if (gethostname(name, sizeof name - 1) == 0 && name[0]) allowed_hosts_.push_back(base::ToLowerASCII(name));
    }
    started_ = true;
    serve_done_ = false;
    srv = http_.get();
  }
  // on_listen_ gets the bound port after mu_ is released and before Serve blocks.
  if (on_listen_) on_listen_(port_);
  base::Status st = srv->Serve();
  {
    // serve_done_ is set under done_mu_ before the notify, so a Stop waiting on done_cv_ sees it.
    std::lock_guard<std::mutex> lock(done_mu_);
    serve_done_ = true;
  }
  done_cv_.notify_all();
  return st;
}

base::Status Server::Stop(const base::Context& ctx) {
  // Start does not hold mu_ while serving, so this lock does not wait on Serve.
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!started_) return base::Ok();
  started_ = false;
  // stopped_ makes any later Start return kErrServerClosed.
  stopped_ = true;
  http_->Shutdown();
  // The context's done callback wakes the wait below, so a cancelled or expired context ends Stop
  // even when Serve has not returned.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(done_mu_);
    done_cv_.notify_all();
  });
  std::unique_lock<std::mutex> done(done_mu_);
  done_cv_.wait(done, [&] { return serve_done_ || ctx.Done(); });
  // The context ended first; its error is returned while Serve may still be finishing.
  if (!serve_done_) return *ctx.Err();
  return base::Ok();
}

}  // namespace orvik::dashboard
