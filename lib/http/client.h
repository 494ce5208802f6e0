// Outbound HTTP: requests bound to a Context, streaming response bodies and
// a chain of transports.
//
//   http::Client client(http::DefaultTransport(), std::chrono::seconds(10));
//   http::Request req{.method = "POST", .url = "https://example.com/mcp", .body = R"({"x":1})"};
//   req.header.Set("Content-Type", "application/json");
//   auto resp = client.Do(ctx, std::move(req));
//   if (!resp) return resp.error();        // `Post "https://example.com/mcp": dial tcp ...: connection refused`
//   if ((*resp)->status != 200) return base::Errorf("unexpected status {}", (*resp)->Status());
//   auto body = (*resp)->ReadBody(1 << 20);  // at most 1 MiB
//
// A Transport sends one request and returns the response as soon as its
// header has arrived; the body is read afterwards, piece by piece, and is
// bound to the same context: cancelling the context (from any thread) ends
// a blocked read too. Transports wrap each other: HeaderTransport sets fixed
// headers, BearerTransport and AuthenticatingTransport (auth.h) add tokens,
// and at the bottom the libcurl transport does the I/O.
//
// Errors read like the network errors that callers classify:
//   Post "URL": dial tcp 127.0.0.1:9: connect: connection refused
//   Get "URL": dial tcp: lookup nowhere.invalid: no such host
//   Get "URL": dial tcp 10.0.0.1:443: i/o timeout
//   Post "URL": read tcp 127.0.0.1:8080: connection reset by peer
//   Post "URL": write tcp 127.0.0.1:8080: broken pipe
//   Post "URL": EOF                      (kErrEOF: the server closed without answering)
//   Get "URL": unexpected EOF            (kErrUnexpectedEOF: the body ended early)
//   Post "URL": context canceled         (the context's error in the chain)
//   Post "URL": i/o timeout (Client.Timeout of 10s exceeded)   (kErrDeadlineExceeded in the chain)
// HTTP statuses are not errors; Response::Status() gives "503 Service
// Unavailable" for callers that make one.
//
// Thread safety: transports and clients may be used from many threads at
// once. A Response belongs to one thread, except that Body::Abort may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/header.h"

namespace orvik::http {

// kErrUnexpectedEOF ("unexpected EOF"): a body ended before its length.
extern const base::Error kErrUnexpectedEOF;
// kErrBodyTooLarge ("http: response body too large").
extern const base::Error kErrBodyTooLarge;
// kErrBodyClosed ("http: read on closed response body").
extern const base::Error kErrBodyClosed;

// Request is one HTTP request; transports may add headers to it.
struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
};

// Body is a response body being received.
class Body {
 public:
  virtual ~Body() = default;
  // Read fills up to n bytes and returns how many; 0 means the body ended.
  // It blocks until data arrives, the body ends, Abort is called or the
  // request's context ends.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Abort stops the transfer; a blocked or later Read fails with
  // kErrBodyClosed. Safe from any thread; calling it again does nothing.
  virtual void Abort() = 0;
};

// StringBody serves a body held in memory.
std::unique_ptr<Body> StringBody(std::string data);

// Response is an answer whose header has arrived; body streams the rest.
struct Response {
  int status = 0;
  std::string reason;  // as the server sent it, or the standard text
  Header header;
  std::unique_ptr<Body> body;  // never null

  ~Response();
  // Status is "200 OK": the code, a blank and the standard text (the
  // server's own reason when the code has none).
  std::string Status() const;
  // ReadBody reads the rest of the body; more than limit bytes fail with
  // kErrBodyTooLarge.
  base::Result<std::string> ReadBody(size_t limit);
};

// Transport sends requests; implementations wrap each other.
class Transport {
 public:
  virtual ~Transport() = default;
  // RoundTrip sends req (which it may change, for example to add headers)
  // and returns once the response header has arrived.
  virtual base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) = 0;
};

// TransportFunc adapts a function (tests, small wrappers).
class TransportFunc : public Transport {
 public:
  using Fn = std::function<base::Result<std::unique_ptr<Response>>(const base::Context&, Request&)>;
  explicit TransportFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) override {
    return fn_(ctx, req);
  }

 private:
  Fn fn_;
};

// CurlOptions configures a libcurl transport.
struct CurlOptions {
  // connect_timeout bounds name lookup plus TCP and TLS set-up.
  std::chrono::milliseconds connect_timeout{30000};
  // max_redirects: redirects followed (301/302/303 turn a POST into a GET,
  // 307/308 keep it); 0 follows none.
  long max_redirects = 10;
  // ca_file replaces the system's trusted certificates when set.
  std::string ca_file;
};

// NewCurlTransport makes a libcurl transport with its own connection pool
// and one I/O thread. Proxies come from the usual environment variables
// (http_proxy, HTTPS_PROXY, NO_PROXY); only http and https are allowed, on
// redirects too.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts = {});

// DefaultTransport is the process's shared libcurl transport.
std::shared_ptr<Transport> DefaultTransport();

// HeaderTransport sets each of its headers on every request (replacing a
// value already there) and hands the request to base.
class HeaderTransport : public Transport {
 public:
  HeaderTransport(Header headers, std::shared_ptr<Transport> base);
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) override;

 private:
  Header headers_;
  std::shared_ptr<Transport> base_;
};

// Client sends requests through a transport with an optional time limit
// that covers the whole exchange, body reading included.
class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport = DefaultTransport(),
                  std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

  base::Result<std::unique_ptr<Response>> Do(const base::Context& ctx, Request req);
  base::Result<std::unique_ptr<Response>> Get(const base::Context& ctx, std::string url);

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
};

// MethodTitle gives "Post" for "POST": the form used in error texts.
std::string MethodTitle(std::string_view method);

}  // namespace orvik::http
