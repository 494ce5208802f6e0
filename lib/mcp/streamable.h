// Streamable HTTP client transport.
//
//   mcp::StreamableClientTransport t({.endpoint = "https://example.com/mcp"});
//   auto session = client.Connect(ctx, t);
//
// Every message is one POST to the endpoint with Content-Type
// application/json and Accept "application/json, text/event-stream". The
// answer is 202 (nothing to read), a JSON body (one message or an array) or
// an event stream whose "message" events are read in the background until
// it ends. The session id the server gives in Mcp-Session-Id on the
// initialize answer is sent back on every later request, with
// MCP-Protocol-Version once the version is agreed. After initialize a GET
// opens the server's notification stream (a 405 answer means the server
// has none; a stream that ends is opened again after the server's "retry"
// time, with Last-Event-ID once the server gave event ids). Close sends
// DELETE with the session id.
//
// A status other than 2xx fails the request with "server returned 401
// Unauthorized" (plus the JSON-RPC error message of the body, if any).
// While a session id is held, 404 (or a 400 whose message speaks of the
// session, such as "No valid session ID provided") means the server lost
// the session, on a POST or on the GET stream: the connection ends, and the
// request fails with kErrConnectionClosed in its chain (the server did not
// act on it). A POST whose event stream ends before the answer is resumed
// with a GET carrying Last-Event-ID (after the server's "retry" time) when
// the stream gave event ids; otherwise, or when resuming fails, the request
// fails with an error answer (code -32603) that names why. OAuth: see
// auth.h.
//
// Thread safety: as for every Connection.
#pragma once

#include <memory>
#include <string>

#include "lib/http/client.h"
#include "lib/mcp/auth.h"
#include "lib/mcp/transport.h"

namespace orvik::mcp {

// StreamableClientOptions configures a StreamableClientTransport.
struct StreamableClientOptions {
  std::string endpoint;
  // http_transport sends the requests (DefaultTransport when null); put a
  // HeaderTransport in front for configured headers.
  std::shared_ptr<http::Transport> http_transport;
  // oauth, when set, supplies tokens and is told about refusals.
  std::shared_ptr<OAuthHandler> oauth;
  // notification_stream opens the GET stream after initialize.
  bool notification_stream = true;
  size_t max_message_size = kDefaultMaxMessageSize;
};

// StreamableClientTransport connects to one streamable HTTP endpoint.
class StreamableClientTransport : public Transport {
 public:
  explicit StreamableClientTransport(StreamableClientOptions opts);
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  StreamableClientOptions opts_;
};

}  // namespace orvik::mcp
