// Transports: how MCP messages travel between two peers.
//
//   mcp::CommandTransport t({.argv = {"node", "server.js"}});   // stdio.h
//   auto conn = t.Connect(ctx);                 // Result<unique_ptr<Connection>>
//   (*conn)->Write(ctx, R"({"jsonrpc":"2.0","method":"ping","id":1})");
//   auto text = (*conn)->Read(ctx);            // the next whole message
//
// A Connection carries whole JSON-RPC message texts; framing (lines, SSE
// events, HTTP bodies) is its business. Client and Server sessions
// (client.h, server.h) run on any Connection.
//
// How a connection ends is told by the error that Read returns:
//   kErrEOF               the peer closed its side cleanly (stdin ended,
//                         the child closed its stdout, the stream ended);
//   kErrConnectionClosed  Close was called on this side;
//   kErrBrokenPipe        a write found the peer gone;
//   anything else         a transport failure, wrapped with what was done.
// A Write that fails with kErrConnectionClosed or kErrBrokenPipe in its
// chain has delivered nothing of the message (for HTTP: the server refused
// it because the session is gone), so the message may be sent again
// elsewhere; any other Write failure may have delivered it.
//
// Thread safety: Read is called by one thread at a time; Write may be called
// from many threads at once and each call writes one whole message; Close
// may be called from any thread, also while Read or Write blocks, and wakes
// them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace orvik::mcp {

// kErrConnectionClosed ("connection closed") is found in the chain of every
// error caused by a session or connection that has ended: calls waiting for
// an answer fail with it, wrapped with the reason the connection ended.
extern const base::Error kErrConnectionClosed;
// kErrBrokenPipe ("broken pipe"): a write found the reading side gone.
extern const base::Error kErrBrokenPipe;
// kErrMessageTooLarge ("message too large"): a message exceeded the
// connection's size limit.
extern const base::Error kErrMessageTooLarge;
// kErrNotSent is in the chain of a call's error when the request provably
// never reached the peer: the connection had ended before it was written,
// or writing it failed in a way that delivers nothing. Such a call is safe
// to repeat on a new connection; a call whose connection ended after the
// request went out may have run at the peer. It adds nothing to the text.
extern const base::Error kErrNotSent;

// NotSent marks err as a request that never reached the peer (kErrNotSent),
// keeping its text.
base::Error NotSent(const base::Error& err);

// kDefaultMaxMessageSize bounds one incoming message (32 MiB).
inline constexpr size_t kDefaultMaxMessageSize = 32u << 20;

// Connection carries whole messages between two peers (see above).
class Connection {
 public:
  virtual ~Connection() = default;

  // Read returns the next message text. It fails with ctx's error when ctx
  // ends first; see the header comment for how a connection's end reads.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;

  // Write sends one message. Over HTTP this is one POST, and answers that
  // arrive on its response are handed to Read.
  virtual base::Status Write(const base::Context& ctx, std::string_view message) = 0;

  // Close ends the connection and releases what it holds (for a child
  // process: ends it). Calling it again does nothing.
  virtual base::Status Close() = 0;

  // SessionID is the transport-level session id (streamable HTTP), or "".
  virtual std::string SessionID() const { return ""; }

  // ProcessID is the child process id of a command connection, else 0.
  virtual int ProcessID() const { return 0; }

  // SetProtocolVersion is told the protocol version once initialize is
  // done; HTTP transports send it as a header on later requests.
  virtual void SetProtocolVersion(const std::string& version) { (void)version; }
};

// Transport opens Connections.
class Transport {
 public:
  virtual ~Transport() = default;
  // Connect opens a connection. ctx bounds only the opening: the connection
  // stays open after ctx ends.
  virtual base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) = 0;
};

// NewInMemoryTransports returns two transports whose connections talk to
// each other, for tests and benchmarks: connect one side with a Client and
// the other with a Server. Each side connects once.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewInMemoryTransports();

}  // namespace orvik::mcp
