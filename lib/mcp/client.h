// MCP client: connect to a server over any transport and use its tools,
// resources and prompts.
//
//   mcp::Client client({.name = "orvik", .version = "1.0.0"},
//                      {.tool_list_changed = [](mcp::ClientSession& s, const json::Value&) { ... },
//                       .keepalive = std::chrono::seconds(30)});
//   mcp::CommandTransport child({.argv = {"mcp-server-everything"}});
//   auto session = client.Connect(ctx, child);          // runs initialize
//   if (!session) return base::Wrap(session.error(), "failed to connect");
//   auto tools = (*session)->ListTools(ctx);
//   auto result = (*session)->CallTool(ctx, {.name = "echo", .arguments = json::Object{{"message", "hi"}}});
//   (*session)->Close();                                 // ends a child process too
//
// Errors of a call read "calling \"tools/call\": <cause>". An answer that is
// a JSON-RPC error keeps its WireError payload (AsWireError). A call whose
// context ends fails with the context's error (kErrCanceled or
// kErrDeadlineExceeded in its chain) and the server is told with
// notifications/cancelled. Once the connection has ended, every call fails
// with an error that has kErrConnectionClosed in its chain together with
// the reason, and kErrNotSent when the request was never delivered (so it
// may be repeated on a new session) (for a child that exited: kErrEOF; for a child that printed
// something other than JSON: the JSON reader's "invalid character ...
// looking for beginning of value").
//
// Thread safety: a ClientSession may be used from many threads at once;
// calls run concurrently. Handlers run one at a time on the session's
// notification thread and may call the session; they must not destroy it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/log/log.h"
#include "lib/mcp/jsonrpc.h"
#include "lib/mcp/protocol.h"
#include "lib/mcp/transport.h"

namespace orvik::mcp {

namespace internal {
class Endpoint;
}

class ClientSession;

// ClientOptions configures every session a Client opens.
struct ClientOptions {
  // Called for notifications/tools/list_changed, .../resources/list_changed
  // and .../prompts/list_changed, with the notification's params.
  std::function<void(ClientSession&, const json::Value&)> tool_list_changed;
  std::function<void(ClientSession&, const json::Value&)> resource_list_changed;
  std::function<void(ClientSession&, const json::Value&)> prompt_list_changed;
  // Called for notifications/message.
  std::function<void(ClientSession&, const LoggingMessageParams&)> logging_message;
  // Called for any other notification.
  std::function<void(ClientSession&, const std::string& method, const json::Value&)> notification;
  // keepalive > 0 pings the server at that interval; an unanswered ping
  // ends the session.
  std::chrono::nanoseconds keepalive{0};
  // protocol_version is the version asked for in initialize.
  std::string protocol_version = std::string(kLatestProtocolVersion);
  // capabilities sent in initialize.
  json::Value capabilities = json::Object{};
  // logger takes the library's own messages; unset, log::Default().
  std::optional<log::Logger> logger;
};

// Client opens sessions under one implementation name and version.
class Client {
 public:
  explicit Client(Implementation impl, ClientOptions opts = {});

  // Connect opens the transport and runs the initialize handshake, both
  // bounded by ctx; the session outlives ctx. A server answering with a
  // protocol version this library does not speak is refused with
  // "unsupported protocol version \"x\"".
  base::Result<std::shared_ptr<ClientSession>> Connect(const base::Context& ctx, Transport& transport);

  const Implementation& implementation() const { return impl_; }

 private:
  Implementation impl_;
  ClientOptions opts_;
};

// ClientSession is one initialized connection to a server; the methods
// named after protocol requests send them and decode the answers.
class ClientSession {
 public:
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // initialize_result is the server's answer to initialize.
  const InitializeResult& initialize_result() const { return init_; }
  // ID is the transport's session id (streamable HTTP), or "".
  std::string ID() const;
  // ProcessID is the child's process id for a command transport, else 0.
  int ProcessID() const;

  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const ListParams& params = {});
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& params);
  // CallTool of an rvalue sends the arguments without a copy of them.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, CallToolParams&& params);
  // CallToolWritten sends arguments_json, the arguments as JSON text that
  // is known to be valid (an object, or empty for none), as it is: no tree
  // of it is built and it is not copied into a second buffer.
  base::Result<CallToolResult> CallToolWritten(const base::Context& ctx, const std::string& name,
                                               std::string_view arguments_json);
  base::Result<ListResourcesResult> ListResources(const base::Context& ctx, const ListParams& params = {});
  base::Result<ListResourceTemplatesResult> ListResourceTemplates(const base::Context& ctx,
                                                                  const ListParams& params = {});
  base::Result<ReadResourceResult> ReadResource(const base::Context& ctx, const ReadResourceParams& params);
  base::Result<ListPromptsResult> ListPrompts(const base::Context& ctx, const ListParams& params = {});
  base::Result<GetPromptResult> GetPrompt(const base::Context& ctx, const GetPromptParams& params);
  base::Status Ping(const base::Context& ctx);
  base::Status SetLoggingLevel(const base::Context& ctx, LoggingLevel level);

  // Call sends any request and returns the raw result.
  base::Result<json::Value> Call(const base::Context& ctx, const std::string& method,
                                 std::optional<json::Value> params);
  base::Status Notify(const base::Context& ctx, const std::string& method, std::optional<json::Value> params);

  // Close ends the session and its connection; calls waiting for answers
  // fail. Calling it again does nothing.
  base::Status Close();
  // Wait blocks until the session has ended and returns why.
  base::Error Wait();
  // Ended reports whether the session is over.
  bool Ended() const;

 private:
  friend class Client;
  ClientSession(std::unique_ptr<Connection> conn, const ClientOptions& opts);
  void OnNotification(const std::string& method, const json::Value& params);

  ClientOptions opts_;
  InitializeResult init_;
  std::unique_ptr<internal::Endpoint> endpoint_;
};

}  // namespace orvik::mcp
