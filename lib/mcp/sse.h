// Legacy SSE client transport (protocol version 2024-11-05 servers).
//
//   auto base = http::DefaultTransport();
//   auto authed = std::make_shared<http::AuthenticatingTransport>(base, flow);   // optional
//   mcp::SSEClientTransport t({.endpoint = "https://example.com/sse", .http_transport = authed});
//   auto session = client.Connect(ctx, t);
//
// Connect opens a GET event stream on the endpoint and waits (bounded by
// ctx) for its first "endpoint" event, whose data is the URL, relative to
// the endpoint, that messages are POSTed to; it must have the endpoint's
// scheme, host and port. The server's messages arrive as "message" events
// on the stream, which stays open until Close; the stream ending ends the
// connection with kErrEOF (or the read error). A POST answered with a
// status other than 2xx fails with "server returned 401 Unauthorized".
//
// Thread safety: as for every Connection.
#pragma once

#include <memory>
#include <string>

#include "lib/http/client.h"
#include "lib/mcp/transport.h"

namespace orvik::mcp {

// SSEClientOptions configures an SSEClientTransport.
struct SSEClientOptions {
  std::string endpoint;
  std::shared_ptr<http::Transport> http_transport;  // DefaultTransport when null
  size_t max_message_size = kDefaultMaxMessageSize;
};

// SSEClientTransport connects to one legacy SSE endpoint.
class SSEClientTransport : public Transport {
 public:
  explicit SSEClientTransport(SSEClientOptions opts);
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  SSEClientOptions opts_;
};

}  // namespace orvik::mcp
