// MCP server: tools, resources and prompts with handlers, served to any
// number of sessions.
//
//   mcp::Server server({.name = "orvik", .version = "1.2.3"}, {.instructions = "..."});
//   mcp::Tool echo{.name = "echo", .input_schema = json::Object{{"type", "object"}}};
//   base::Status st = server.AddTool(echo, [](const base::Context& ctx, mcp::ServerSession& s,
//                                             const mcp::CallToolParams& p) -> base::Result<mcp::CallToolResult> {
//     return mcp::CallToolResult{.content = {mcp::Content::Text(json::Write(p.arguments))}};
//   });
//   mcp::StdioTransport stdio;
//   base::Status end = server.Run(ctx, stdio);   // until the agent goes away or ctx ends
//
// Registration and removal may happen at any time, also while handlers run;
// a later registration under the same name (URI) replaces the earlier one in
// its place. Every change is announced to the initialized sessions with
// notifications/{tools,resources,prompts}/list_changed (a change made while
// no session is initialized is not announced: later sessions list the new
// state); changes of one kind that follow each other within
// list_changed_delay (10 ms) are announced once. AddTool refuses a tool whose input schema is missing or not of type
// "object", or whose output schema is present and not of type "object";
// AddResource refuses a URI that is not a URI reference.
//
// Answers the server gives itself: "unknown tool \"x\"" and
// "unknown prompt \"x\"" (code -32602), "Resource not found" (code -32002,
// data {"uri": ...}), "method not found" (-32601). An error returned by a
// handler is answered with the error's text as message and the code of a
// WireError in its chain (NewWireError), else 0. A resources/read answer
// gets the requested URI on contents without one and the resource's MIME
// type on contents without one.
//
// Receiving middleware wraps the handling of every request a session
// receives (initialize included); the first one added runs outermost. It
// may answer instead of calling next.
//
// Run ends when the session ends and tells why: kErrEOF (the client closed
// its side, e.g. stdin ended), kErrBrokenPipe (writing found the client
// gone), ctx's error (the context ended), or another read error.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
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

class Server;
class ServerSession;

// ToolHandler, ResourceHandler and PromptHandler answer tools/call,
// resources/read and prompts/get of one registered entry. They run on a
// worker thread of the session; the context ends when the client cancels
// the request or the session ends. A tool handler owns its params (a
// handler taking `const CallToolParams&` fits too), so big arguments can be
// handed on without a copy.
using ToolHandler = std::function<base::Result<CallToolResult>(const base::Context&, ServerSession&, CallToolParams)>;
using ResourceHandler =
    std::function<base::Result<ReadResourceResult>(const base::Context&, ServerSession&, const ReadResourceParams&)>;
using PromptHandler =
    std::function<base::Result<GetPromptResult>(const base::Context&, ServerSession&, const GetPromptParams&)>;

// MethodHandler handles one request: method name and params (null when
// absent) in, result out. It owns params; a middleware hands them on with
// std::move rather than copying them.
using MethodHandler = std::function<base::Result<json::Value>(const base::Context&, ServerSession&,
                                                              const std::string& method, json::Value params)>;
// Middleware wraps the handling of requests (see the header comment).
using Middleware = std::function<MethodHandler(MethodHandler next)>;

// ServerOptions configures a Server and every session it serves.
struct ServerOptions {
  std::string instructions;
  // keepalive > 0 pings each session at that interval.
  std::chrono::nanoseconds keepalive{0};
  // page_size bounds one page of a list answer.
  size_t page_size = 1000;
  std::chrono::nanoseconds list_changed_delay = std::chrono::milliseconds(10);
  // initialized runs when a session's client sends notifications/initialized.
  std::function<void(ServerSession&)> initialized;
  // notification sees the client's other notifications.
  std::function<void(ServerSession&, const std::string& method, const json::Value& params)> notification;
  // logger takes the library's own messages; unset, log::Default().
  std::optional<log::Logger> logger;
};

// ServerSession is one client connected to a Server.
class ServerSession {
 public:
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // ID is a random id, unique per session.
  const std::string& ID() const { return id_; }
  // initialize_params is what the client sent in initialize, once it has.
  std::optional<InitializeParams> initialize_params() const;
  // logging_level is the level the client set with logging/setLevel.
  std::optional<LoggingLevel> logging_level() const;

  // Log sends notifications/message when the client has set a level and
  // params.level is at least that level; otherwise it does nothing.
  base::Status Log(const base::Context& ctx, const LoggingMessageParams& params);

  base::Result<json::Value> Call(const base::Context& ctx, const std::string& method,
                                 std::optional<json::Value> params);
  base::Status Notify(const base::Context& ctx, const std::string& method, std::optional<json::Value> params);
  base::Status Ping(const base::Context& ctx);

  // Close ends the session. Wait blocks until it has ended and gives why.
  base::Status Close();
  base::Error Wait();
  bool Ended() const;

 private:
  friend class Server;
  ServerSession(Server* server, std::unique_ptr<Connection> conn, const base::Context& values);
  base::Result<json::Value> HandleRequest(const base::Context& ctx, const std::string& method, json::Value params);
  void OnNotification(const std::string& method, const json::Value& params);
  bool initialized() const;

  Server* server_;
  std::string id_;
  mutable std::mutex mu_;
  std::optional<InitializeParams> init_;
  bool initialized_ = false;
  std::optional<LoggingLevel> level_;
  std::unique_ptr<internal::Endpoint> endpoint_;
};

// Server holds the registry and serves it to its sessions. It must
// outlive them; destroying it closes those still open.
class Server {
 public:
  Server(Implementation impl, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status AddTool(Tool tool, ToolHandler handler);
  // RemoveTools removes the named tools in one change and returns how many
  // were there; names that are not registered are ignored.
  size_t RemoveTools(const std::vector<std::string>& names);
  base::Status AddResource(Resource resource, ResourceHandler handler);
  size_t RemoveResources(const std::vector<std::string>& uris);
  // AddResourceTemplate serves resources/read of URIs that match the
  // template (simple "{name}" expressions, each matching one path segment).
  base::Status AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler);
  size_t RemoveResourceTemplates(const std::vector<std::string>& uri_templates);
  void AddPrompt(Prompt prompt, PromptHandler handler);
  size_t RemovePrompts(const std::vector<std::string>& names);

  void AddReceivingMiddleware(Middleware m);

  // Connect starts serving one session over the transport; the caller owns
  // it. Run connects, waits until the session ends or ctx ends, closes it
  // and returns why (see the header comment).
  base::Result<std::shared_ptr<ServerSession>> Connect(const base::Context& ctx, Transport& transport);
  base::Status Run(const base::Context& ctx, Transport& transport);

  // Sessions lists the sessions that are still open.
  std::vector<std::shared_ptr<ServerSession>> Sessions() const;

  // Tools, Resources, ResourceTemplates and Prompts list what is registered,
  // in registration order.
  std::vector<Tool> Tools() const;
  std::vector<Resource> Resources() const;
  std::vector<ResourceTemplate> ResourceTemplates() const;
  std::vector<Prompt> Prompts() const;

  const Implementation& implementation() const { return impl_; }

 private:
  friend class ServerSession;
  template <class T, class H>
  struct Feature {
    T item;
    H handler;
  };
  template <class T, class H>
  struct Registry {
    std::vector<std::string> order;
    std::vector<T> Items() const;
    std::unordered_map<std::string, std::shared_ptr<const Feature<T, H>>> byKey;
    void Put(const std::string& key, std::shared_ptr<const Feature<T, H>> f);
    size_t Remove(const std::vector<std::string>& keys);
    std::shared_ptr<const Feature<T, H>> Find(const std::string& key) const;
  };
  enum Kind { kTools = 1, kResources = 2, kPrompts = 4 };

  base::Result<json::Value> Dispatch(const base::Context& ctx, ServerSession& s, const std::string& method,
                                     json::Value params);
  base::Result<json::Value> ReadResource(const base::Context& ctx, ServerSession& s, const json::Value& params);
  void Changed(int kinds);
  void NotifyLoop(std::stop_token st);
  std::shared_ptr<const MethodHandler> Chain() const;

  Implementation impl_;
  ServerOptions opts_;

  mutable std::mutex mu_;
  Registry<Tool, ToolHandler> tools_;
  Registry<Resource, ResourceHandler> resources_;
  Registry<ResourceTemplate, ResourceHandler> templates_;
  Registry<Prompt, PromptHandler> prompts_;
  std::vector<Middleware> middleware_;
  std::shared_ptr<const MethodHandler> chain_;
  std::vector<std::weak_ptr<ServerSession>> sessions_;

  std::mutex notify_mu_;
  std::condition_variable_any notify_cv_;
  int pending_kinds_ = 0;
  std::jthread notifier_;
};

}  // namespace orvik::mcp
