// Inbound HTTP: a router with groups and middleware, and a server that runs
// it on cpp-httplib's request parser.
//
//   http::Router r;
//   r.Use(MyAccessLog);                                  // every request
//   auto& api = r.AddGroup("/api", {NoCache});           // "/api/..." only
//   api.GET("/items/:id", [](http::ServerRequest& req, http::ResponseWriter& w) {
//     w.Header().Set("Content-Type", "application/json");
//     w.Write("{\"id\":\"" + req.Param("id") + "\"}");
//     return base::Ok();
//   });
//   http::Server srv(r);
//   if (auto st = srv.Listen("127.0.0.1", 0); !st) return st;   // srv.Port()
//   std::jthread t([&] { (void)srv.Serve(); });
//   srv.Shutdown();   // Serve returns kErrServerClosed once requests finish
//
// Routing works on the raw request target as sent, so an escaped "/"
// ("%2F") stays inside its segment. A pattern is made of "/"-separated
// segments: a fixed text, ":name" (exactly one segment, kept escaped) or a
// final "*" (any rest, also none). Fixed segments win over parameters, and
// parameters over "*", at the first place where two patterns differ.
// A path that matches a route only under another method is answered 405
// with an Allow header; one that matches nothing 404. HEAD is served by the
// GET route (the body is dropped). Pre-middleware runs before routing and
// may rewrite the path; Use-middleware wraps every request, routed or not;
// a group's middleware wraps its routes and the unrouted paths under its
// prefix; route middleware wraps one route.
//
// A handler returns an error to let the router's error handler answer
// (HTTPError carries a status; anything else is a 500). A C++ exception
// escaping a handler is not caught here: a recovery middleware decides.
//
// Responses are buffered until the handler returns, except a stream begun
// with ResponseWriter::Stream, whose bytes go out as they are written.
// The server never compresses and ignores Range requests, so the bytes a
// handler writes are the bytes sent.
//
// Thread safety: build the router before serving; then it is only read.
// Requests run concurrently, one thread per connection.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/header.h"
#include "lib/http/query.h"

namespace orvik::http {

// kErrServerClosed is what Serve returns after Shutdown.
extern const base::Error kErrServerClosed;  // "http: Server closed"

// HTTPError is the payload of an error that names its response status.
struct HTTPError {
  int code = 500;
  std::string message;
};
// NewHTTPError makes an error with the payload; its text is the message.
base::Error NewHTTPError(int code, std::string message);

class StreamSink;

// ServerRequest is one inbound request.
struct ServerRequest {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // raw path (escapes kept), without the query
  std::string raw_query;  // without "?"
  http::Header header;
  std::string host;       // the Host header
  std::string body;
  int64_t content_length = -1;  // declared Content-Length, -1 when absent
  std::string remote_addr;      // the connection's peer address
  int remote_port = 0;
  std::string pattern;                        // matched route, "" when unrouted
  std::map<std::string, std::string> params;  // raw (escaped) segments
  // ctx is not ended by Shutdown, which lets requests in progress finish;
  // streams learn of it through StreamSink::WaitFor.
  base::Context ctx = base::Context::Background();
  // values are per-request data set by middleware.
  std::map<std::string, std::any, std::less<>> values;

  const std::string& Param(std::string_view name) const;
  // Query parses raw_query (each call parses again).
  Values Query() const;
  template <class T>
  const T* Value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

class ResponseWriter {
 public:
  http::Header& Header() { return header_; }
  const http::Header& Header() const { return header_; }
  // WriteHeader fixes the status; only the first call counts.
  void WriteHeader(int status);
  // Write appends to the body, fixing the status at 200 if none was set.
  void Write(std::string_view bytes);
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Committed() const { return status_ != 0; }
  int64_t BytesWritten() const { return bytes_; }
  const std::string& Body() const { return body_; }

  // Stream sends the status and headers at once and then runs fn, whose
  // writes go out as they are made. fn runs after the handler returns, on
  // the connection's thread.
  void Stream(std::function<void(StreamSink&)> fn);
  bool Streaming() const { return static_cast<bool>(stream_); }

  // Internal to the server: taking the parts apart.
  std::string TakeBody() { return std::move(body_); }
  std::function<void(StreamSink&)> TakeStream() { return std::move(stream_); }
  void AddStreamBytes(int64_t n) { bytes_ += n; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
  int64_t bytes_ = 0;
  std::function<void(StreamSink&)> stream_;
};

// StreamSink is the writing end of a streamed response.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Write sends bytes now; false once the client is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // WaitFor blocks for d; false as soon as the client went away or the
  // server is stopping (the stream should end then), true after d.
  virtual bool WaitFor(std::chrono::nanoseconds d) = 0;
  // Abort marks the stream as failed: the connection is closed without the
  // final chunk, so the client sees a cut-off body rather than a complete
  // one. Bytes already written stay sent.
  virtual void Abort() {}
};

using Handler = std::function<base::Status(ServerRequest&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;
// ErrorHandler answers an error returned by a handler (the response is not
// committed yet when it is called).
using ErrorHandler = std::function<void(const base::Error&, ServerRequest&, ResponseWriter&)>;

// DefaultErrorHandler writes {"message": <text>} with the error's status
// (HTTPError) or 500 "Internal Server Error"; a HEAD request gets no body.
void DefaultErrorHandler(const base::Error& err, ServerRequest& req, ResponseWriter& w);

class Router;

class Group {
 public:
  Group& GET(const std::string& path, Handler h, std::vector<Middleware> mw = {});
  Group& POST(const std::string& path, Handler h, std::vector<Middleware> mw = {});
  Group& Add(const std::string& method, const std::string& path, Handler h, std::vector<Middleware> mw = {});
  // AddGroup makes a sub-group: its prefix extends this one's, and its
  // middleware runs after this group's.
  Group& AddGroup(const std::string& prefix, std::vector<Middleware> mw = {});
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router* r, Group* parent, std::string prefix, std::vector<Middleware> mw)
      : router_(r), parent_(parent), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
  std::vector<Middleware> Chain() const;
  Router* router_;
  Group* parent_;
  std::string prefix_;
  std::vector<Middleware> mw_;
};

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Pre(Middleware m) { pre_.push_back(std::move(m)); }
  void Use(Middleware m) { use_.push_back(std::move(m)); }
  void SetErrorHandler(ErrorHandler h) { on_error_ = std::move(h); }
  const ErrorHandler& GetErrorHandler() const { return on_error_; }

  Router& GET(const std::string& path, Handler h, std::vector<Middleware> mw = {});
  Router& Add(const std::string& method, const std::string& path, Handler h, std::vector<Middleware> mw = {});
  Group& AddGroup(const std::string& prefix, std::vector<Middleware> mw = {});

  // Serve routes one request and runs its chain; an error left over at the
  // end goes to the error handler.
  void Serve(ServerRequest& req, ResponseWriter& w) const;

 private:
  friend class Group;
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;  // with group and route middleware applied
  };
  void AddRoute(const std::string& method, const std::string& pattern, Handler h, std::vector<Middleware> chain);
  Handler Dispatch() const;

  std::vector<Middleware> pre_, use_;
  std::vector<Route> routes_;
  std::vector<std::unique_ptr<Group>> groups_;
  ErrorHandler on_error_;
  // The Pre and Use chains around dispatch, built on the first request.
  mutable std::once_flag built_;
  mutable Handler built_chain_;
};

// Server serves a router over HTTP/1.1.
class Server {
 public:
  struct Options {
    // max_connections bounds the connection threads; long-lived streams
    // each hold one, so it is sized well above the expected clients.
    size_t max_connections = 1024;
    std::chrono::seconds keep_alive_timeout{5};
    size_t keep_alive_max_requests = 10000;
    std::chrono::seconds read_timeout{30};
    std::chrono::seconds write_timeout{30};
  };
  explicit Server(const Router& router);
  Server(const Router& router, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds host:port ("" or "0.0.0.0" for all IPv4 interfaces, an
  // IPv6 literal without brackets, port 0 for any). Errors read like
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Status Listen(const std::string& host, int port);
  // Port is the bound port (after Listen).
  int Port() const { return port_; }
  // Serve accepts connections until Shutdown, then waits for the requests
  // in progress and returns kErrServerClosed.
  base::Status Serve();
  // Shutdown stops accepting, closes idle connections and ends open
  // streams; Serve returns once the requests in progress have finished.
  // Safe to call from any thread, more than once, and before Serve.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace orvik::http
