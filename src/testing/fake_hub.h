// A fake Hub on 127.0.0.1 (a port the system picks) that speaks the whole
// Hub API of the gateway: account endpoints (register, link, me,
// workspaces, unlink, logs, diagnostics), sync, heartbeat, tool catalogue,
// guardrail configuration, OpenID discovery, the token endpoint and the
// browser sign-in page "/auth/cli". Every route answers a sensible default;
// a test scripts one-shot answers or a handler per route, and reads the log
// of requests afterwards.
//
//   testing_util::FakeHub hub;
//   hub.Push("sync", {.status = 401, .body = R"({"error":"expired"})"});   // next sync answer only
//   hub.SetHandler("token", [](const FakeHub::Request& r) { ... });        // every token request
//   ... run the client against hub.Base() ...
//   hub.RequestsTo("heartbeat");   // what the gateway sent there
//   hub.SyncedTraceIDs();          // every trace id received by sync, in order
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvik::testing_util {

class FakeHub {
 public:
  struct Request {
    std::string route;  // the route name below
    std::string method;
    std::string path;   // without the query
    std::map<std::string, std::string> query;  // first value of each parameter
    std::string body;
    std::vector<std::string> file_names;  // a multipart form's file names, in order
    std::map<std::string, std::string> headers;  // lower-cased names
    std::string Header(const std::string& name) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::map<std::string, std::string> headers;
  };
  using Handler = std::function<Reply(const Request&)>;

  // Route names: "register", "link", "me", "workspaces", "unlink", "logs",
  // "diagnostics", "sync", "heartbeat", "tool-catalog", "guardrails",
  // "discovery", "token", "auth-cli", "authorize", "userinfo". The default
  // "authorize" answer redirects to redirect_uri with code "code-1" and the
  // request's state, as a browser sign-in that the user approved.
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Push queues one answer for the route's next request.
  void Push(const std::string& route, Reply reply);
  // SetHandler answers every request of the route (after queued answers).
  void SetHandler(const std::string& route, Handler handler);

  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(const std::string& route) const;

  // What sync received, row ids in arrival order (re-sends included).
  std::vector<std::string> SyncedTraceIDs() const;
  std::vector<std::string> SyncedAuditIDs() const;
  // Sizes of the sync request bodies' row lists: sum of row JSON lengths
  // plus one per row, per request.
  std::vector<int64_t> SyncRowBytes() const;

  // Token endpoint defaults: it issues "at-<n>"/"rt-<n>" for n = 1, 2, ...
  // with expires_in 3600 for any refresh token.
  int TokenRequests() const;

 private:
  Reply Dispatch(Request& req);
  Reply Default(const Request& req);

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> log_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> traceIDs_, auditIDs_;
  std::vector<int64_t> rowBytes_;
  int tokens_ = 0;
};

}  // namespace orvik::testing_util
