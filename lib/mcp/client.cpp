/*
 * Opens and runs the client side of a session over one Connection, through an internal Endpoint
 * that each ClientSession owns. Client::Connect opens the connection, starts the endpoint and
 * sends initialize. It then checks the server's protocol version, tells the connection that
 * version, sends notifications/initialized and only then starts keepalive; any failure after the
 * session exists closes it. The typed methods encode their parameters, call through Call, and
 * decode the reply with DecodeResult. The server's requests get an answer only for ping, and its
 * notifications are routed to callbacks in ClientOptions.
 */
#include "lib/mcp/client.h"

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/internal/endpoint.h"

namespace orvik::mcp {

namespace {

base::Error CallError(const std::string& method, const base::Error& cause) {
  // Wraps cause with the quoted method name, e.g. calling "tools/list".
  return base::Wrapf(cause, "calling {}", base::Quote(method));
}

template <class T>
base::Result<T> DecodeResult(const std::string& method, base::Result<json::Value> raw) {
  if (!raw) return raw.error();
  T out;
  if (auto st = Decode(*raw, &out); !st) return CallError(method, st.error());
  return out;
}

}  // namespace

Client::Client(Implementation impl, ClientOptions opts) : impl_(std::move(impl)), opts_(std::move(opts)) {}

ClientSession::ClientSession(std::unique_ptr<Connection> conn, const ClientOptions& opts) : opts_(opts) {
  internal::EndpointOptions eo;
  eo.fatal_decode_errors = true;
  // A server speaks mostly when asked: between calls that follow each
  // other closely, its reading loop stays parked.
  eo.loop_read_delay = std::chrono::milliseconds(10);
  eo.logger = opts.logger;
  // Requests from the server: ping is answered with an empty object, and every other method gets
  // kMethodNotFound.
  eo.on_request = [](const base::Context&, const std::string& method, json::Value) -> base::Result<json::Value> {
    if (method == "ping") return json::Value(json::Object{});
    return NewWireError(kMethodNotFound, "method not found");
  };
  // Captures this; the endpoint is owned by the session and closed in its destructor.
  eo.on_notification = [this](const std::string& method, const json::Value& params) { OnNotification(method, params); };
  endpoint_ = std::make_unique<internal::Endpoint>(std::move(conn), std::move(eo));
}

// Errors from closing are discarded, since a destructor cannot return them.
ClientSession::~ClientSession() { base::IgnoreError(Close()); }

// A known list_changed or message notification with no callback set is dropped rather than passed
// to the generic callback, and a notifications/message whose params fail to decode is dropped
// silently.
void ClientSession::OnNotification(const std::string& method, const json::Value& params) {
  if (method == "notifications/tools/list_changed") {
    if (opts_.tool_list_changed) opts_.tool_list_changed(*this, params);
  } else if (method == "notifications/resources/list_changed") {
    if (opts_.resource_list_changed) opts_.resource_list_changed(*this, params);
  } else if (method == "notifications/prompts/list_changed") {
    if (opts_.prompt_list_changed) opts_.prompt_list_changed(*this, params);
  } else if (method == "notifications/message") {
    LoggingMessageParams p;
    if (opts_.logging_message && Decode(params, &p)) opts_.logging_message(*this, p);
  } else if (opts_.notification) {
    opts_.notification(*this, method, params);
  }
}

base::Result<std::shared_ptr<ClientSession>> Client::Connect(const base::Context& ctx, Transport& transport) {
  auto conn = transport.Connect(ctx);
  if (!conn) return conn.error();
  // Kept before the move so the negotiated protocol version can be set on the connection later.
  Connection* raw_conn = conn->get();
  std::shared_ptr<ClientSession> session(new ClientSession(std::move(*conn), opts_));
  // The endpoint is started before the first Call on it.
  session->endpoint_->Start();

  InitializeParams params;
  params.protocol_version = opts_.protocol_version;
  params.capabilities = opts_.capabilities;
  params.client_info = impl_;
  auto raw = session->endpoint_->Call(ctx, "initialize", Encode(params));
  if (!raw) {
    base::IgnoreError(session->Close());
    return CallError("initialize", raw.error());
  }
  if (auto st = Decode(*raw, &session->init_); !st) {
    base::IgnoreError(session->Close());
    return CallError("initialize", st.error());
  }
  // A reply that decodes but names an unsupported version still fails the connect, and the session
  // is closed.
  if (!IsSupportedProtocolVersion(session->init_.protocol_version)) {
    base::IgnoreError(session->Close());
    return base::Errorf("unsupported protocol version {}", base::Quote(session->init_.protocol_version));
  }
  // Set only after initialize succeeds, and before the initialized notification is sent.
  raw_conn->SetProtocolVersion(session->init_.protocol_version);
  if (auto st = session->endpoint_->Notify(ctx, "notifications/initialized", json::Value(json::Object{})); !st) {
    base::IgnoreError(session->Close());
    return base::Wrap(st.error(), "sending \"notifications/initialized\"");
  }
  // Keepalive starts only once the handshake has fully succeeded.
  session->endpoint_->StartKeepalive(opts_.keepalive);
  return session;
}

std::string ClientSession::ID() const { return endpoint_->connection().SessionID(); }
int ClientSession::ProcessID() const { return endpoint_->connection().ProcessID(); }

base::Result<json::Value> ClientSession::Call(const base::Context& ctx, const std::string& method,
                                              std::optional<json::Value> params) {
  auto r = endpoint_->Call(ctx, method, std::move(params));
  // Transport and server errors are wrapped with the method name; successful replies pass through
  // untouched.
  if (!r) return CallError(method, r.error());
  return r;
}

base::Status ClientSession::Notify(const base::Context& ctx, const std::string& method,
                                   std::optional<json::Value> params) {
  return endpoint_->Notify(ctx, method, std::move(params));
}

base::Result<ListToolsResult> ClientSession::ListTools(const base::Context& ctx, const ListParams& params) {
  return DecodeResult<ListToolsResult>("tools/list", Call(ctx, "tools/list", Encode(params)));
}

base::Result<CallToolResult> ClientSession::CallTool(const base::Context& ctx, const CallToolParams& params) {
  return DecodeResult<CallToolResult>("tools/call", Call(ctx, "tools/call", Encode(params)));
}
base::Result<CallToolResult> ClientSession::CallTool(const base::Context& ctx, CallToolParams&& params) {
  return DecodeResult<CallToolResult>("tools/call", Call(ctx, "tools/call", Encode(std::move(params))));
}
// The params object is written directly rather than encoded. arguments_json is inserted verbatim,
// so it must already be valid JSON, and an empty string omits "arguments". Example: name "echo"
// with {"x":1} gives {"name":"echo","arguments":{"x":1}}. The size passed is the combined length
// of the two inputs.
base::Result<CallToolResult> ClientSession::CallToolWritten(const base::Context& ctx, const std::string& name,
                                                            std::string_view arguments_json) {
  const std::string method = "tools/call";
  auto r = endpoint_->CallWritten(ctx, method, arguments_json.size() + name.size(), [&](std::string& out) {
    out += R"({"name":)";
    json::WriteString(out, name);
    if (!arguments_json.empty()) {
      out += R"(,"arguments":)";
      out += arguments_json;
    }
    out += '}';
  });
  if (!r) return CallError(method, r.error());
  return DecodeResult<CallToolResult>(method, std::move(r));
}

base::Result<ListResourcesResult> ClientSession::ListResources(const base::Context& ctx, const ListParams& params) {
  return DecodeResult<ListResourcesResult>("resources/list", Call(ctx, "resources/list", Encode(params)));
}

base::Result<ListResourceTemplatesResult> ClientSession::ListResourceTemplates(const base::Context& ctx,
                                                                               const ListParams& params) {
  return DecodeResult<ListResourceTemplatesResult>("resources/templates/list",
                                                   Call(ctx, "resources/templates/list", Encode(params)));
}

base::Result<ReadResourceResult> ClientSession::ReadResource(const base::Context& ctx,
                                                             const ReadResourceParams& params) {
  return DecodeResult<ReadResourceResult>("resources/read", Call(ctx, "resources/read", Encode(params)));
}

base::Result<ListPromptsResult> ClientSession::ListPrompts(const base::Context& ctx, const ListParams& params) {
  return DecodeResult<ListPromptsResult>("prompts/list", Call(ctx, "prompts/list", Encode(params)));
}

base::Result<GetPromptResult> ClientSession::GetPrompt(const base::Context& ctx, const GetPromptParams& params) {
  return DecodeResult<GetPromptResult>("prompts/get", Call(ctx, "prompts/get", Encode(params)));
}

base::Status ClientSession::Ping(const base::Context& ctx) {
  // The reply's content is discarded; only success or the wrapped error counts.
  auto r = Call(ctx, "ping", json::Value(json::Object{}));
  if (!r) return r.error();
  return base::Ok();
}

base::Status ClientSession::SetLoggingLevel(const base::Context& ctx, LoggingLevel level) {
  // The level is sent under "level" as the text from LoggingLevelName.
  auto r = Call(ctx, "logging/setLevel", json::Value(json::Object{{"level", std::string(LoggingLevelName(level))}}));
  if (!r) return r.error();
  return base::Ok();
}

// Close, Wait and Ended all delegate to the endpoint.
base::Status ClientSession::Close() { return endpoint_->Close(); }
base::Error ClientSession::Wait() { return endpoint_->Wait(); }
bool ClientSession::Ended() const { return endpoint_->Ended(); }

}  // namespace orvik::mcp
