/*
 * Mirrors connector capabilities onto the front end's MCP server. Each tool, resource and prompt
 * reported by the aggregator is registered on deps.Server with a handler that sends the request
 * back to the aggregator. Before that, the handler adds the session's client info and any request
 * meta to the context. Registration covers either every connector at once or one connector, whose
 * tool names are built as connector "__" tool with refused tools skipped, and
 * UnregisterSingleUpstream removes exactly those names. It also holds AggregatorAPI's default
 * management bodies, its lazily made config mutex, and the registrar list that RegisterTools runs.
 */
#include "src/modes/mcp/frontend.h"

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/core/aggregator.h"
#include "src/pipeline/request.h"

namespace orvik::mcpfront {
namespace {

json::Value DefaultInputSchema() {
  return json::Object{{"$schema", json::Value(kJSONSchemaDialect)}, {"type", json::Value("object")}};
}

// Used only for the bad-arguments error. Arrays, strings, numbers and bools are named; any other
// kind reads "value".
std::string JSONKind(const json::Value& v) {
  if (v.IsArray()) return "array";
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  return "value";
}

// With empty meta the context is returned as is, without a new layer.
base::Context WithMeta(const base::Context& ctx, const json::Object& meta) {
  if (meta.empty()) return ctx;
  return pipeline::ContextWithRequestMeta(ctx, meta);
}

}  // namespace

base::Result<std::shared_ptr<UpstreamClient>> AggregatorAPI::DisconnectUpstream(const base::Context&,
                                                                                const std::string&) {
  return core::ErrUpstreamNotConnected;
}

UpstreamResult AggregatorAPI::ConnectUpstream(const base::Context&, const std::string& name,
                                              const config::UpstreamServer&) {
  // The result still carries a record bearing the name alongside the error, as a failed connect
  // does.
  auto client = std::make_shared<UpstreamClient>();
  client->Name = name;
  return {.client = client,
          .error = base::New("adding upstream \"" + name + "\": no connectors can be added here")};
}

std::pair<std::string, base::Status> AggregatorAPI::RetriggerOAuth(const base::Context&, const std::string& name) {
  return {"", base::New("no server named " + base::Quote(name) + " is connected to Orvik")};
}

base::Result<std::string> AggregatorAPI::StartUpstreamAuthorization(const base::Context&, const std::string&,
                                                                    const config::UpstreamServer&) {
  return base::New("OAuth not enabled (no token store)");
}

// The lock makes concurrent first calls create one mutex and all receive the same shared pointer.
std::shared_ptr<std::shared_mutex> AggregatorAPI::ConfigMutex() {
  std::lock_guard lock(mu_);
  if (!config_mu_) config_mu_ = std::make_shared<std::shared_mutex>();
  return config_mu_;
}

const base::Error ErrCredentialsNotFound = base::Sentinel("credentials: not found");

// The message is captured by value; every question is answered with that error.
ServerAdmissionFunc UnavailableServerAdmission(std::string message) {
  return [message](const base::Context&, const ServerAdmissionTarget&) -> base::Result<ServerAdmission> {
    return base::New(message);
  };
}

// Built on first use, so callers get a constructed list whatever the initialisation order of
// static objects.
std::vector<ManagementToolRegistrar>& ManagementToolRegistrars() {
  static std::vector<ManagementToolRegistrar> registrars;
  return registrars;
}

void RegisterTools(const Dependencies& deps) {
  // Each registrar runs once, in insertion order, with the same dependencies.
  for (const auto& registrar : ManagementToolRegistrars()) registrar(deps);
}

// The context stays unchanged when the session is null, has no initialize params, or has both name
// and version empty. A client with only a name is still recorded.
base::Context InjectClientInfo(const base::Context& ctx, const mcp::ServerSession* session) {
  if (!session) return ctx;
  auto init = session->initialize_params();
  if (!init) return ctx;
  const mcp::Implementation& ci = init->client_info;
  if (ci.name.empty() && ci.version.empty()) return ctx;
  return pipeline::ContextWithClientInfo(ctx, pipeline::ClientInfo{.Name = ci.name, .Version = ci.version});
}

bool RegisterMirroredTool(const std::string& name, const mcp::Tool& tool, const Dependencies& deps) {
  // An over-long name is skipped and reported as not registered, so it is left out of the counts.
  if (name.size() > kMaxToolNameLength) {
    log::Warn("skipping tool registration: namespaced name exceeds the length limit; use a shorter server name in "
              "config to restore it",
              {{"tool", name}, {"length", name.size()}, {"limit", kMaxToolNameLength}});
    return false;
  }
  mcp::Tool mirror;
  mirror.name = name;
  mirror.title = tool.title;
  mirror.description = tool.description;
  // Schemas from a connector's listing are plain JSON and pass unchanged;
  // only a missing one gets the default object schema.
  mirror.input_schema = tool.input_schema.IsNull() ? DefaultInputSchema() : tool.input_schema;
  mirror.output_schema = tool.output_schema;
  mirror.annotations = tool.annotations;
  mirror.icons = tool.icons;
  mirror.meta = tool.meta;

  std::shared_ptr<AggregatorAPI> agg = deps.Aggregator;
  auto handler = [agg](const base::Context& ctx, mcp::ServerSession& session,
                       mcp::CallToolParams params) -> base::Result<mcp::CallToolResult> {
    base::Context call = InjectClientInfo(ctx, &session);
    // Null arguments are allowed and become an empty object below. An array such as [1,2] fails
    // with "cannot unmarshal array into an object of arguments".
    if (!params.arguments.IsNull() && !params.arguments.IsObject()) {
      return base::New("failed to unmarshal arguments: cannot unmarshal " + JSONKind(params.arguments) +
                       " into an object of arguments");
    }
    call = WithMeta(call, params.meta);
    // The arguments object is handed on as it is: a copy costs its size.
    if (params.arguments.IsObject()) return agg->CallTool(call, params.name, std::move(params.arguments));
    return agg->CallTool(call, params.name, json::Value(json::Object{}));
  };
  // On failure the error is logged and false is returned, so callers do not count the tool.
  if (auto st = deps.Server->AddTool(std::move(mirror), handler); !st) {
    log::Warn("could not register tool", {{"tool", name}, {"panic", st.error().message()}});
    return false;
  }
  return true;
}

void RegisterMirroredResource(const mcp::Resource& resource, const Dependencies& deps) {
  mcp::Resource mirror;
  mirror.uri = resource.uri;
  mirror.name = resource.name;
  mirror.title = resource.title;
  mirror.description = resource.description;
  mirror.mime_type = resource.mime_type;
  mirror.size = resource.size;
  mirror.annotations = resource.annotations;
  mirror.icons = resource.icons;
  mirror.meta = resource.meta;
  std::shared_ptr<AggregatorAPI> agg = deps.Aggregator;
  auto handler = [agg](const base::Context& ctx, mcp::ServerSession& session,
                       const mcp::ReadResourceParams& params) -> base::Result<mcp::ReadResourceResult> {
    base::Context call = WithMeta(InjectClientInfo(ctx, &session), params.meta);
    return agg->ReadResource(call, params.uri);
  };
  // A resource that fails to register is only logged at debug level, and callers still count it.
  if (auto st = deps.Server->AddResource(std::move(mirror), handler); !st) {
    log::Debug("could not register resource", {{"uri", resource.uri}, {"error", st.error()}});
  }
}

void RegisterMirroredPrompt(const mcp::Prompt& prompt, const Dependencies& deps) {
  mcp::Prompt mirror;
  mirror.name = prompt.name;
  mirror.title = prompt.title;
  mirror.description = prompt.description;
  mirror.arguments = prompt.arguments;
  mirror.icons = prompt.icons;
  mirror.meta = prompt.meta;
  std::shared_ptr<AggregatorAPI> agg = deps.Aggregator;
  // The result of AddPrompt is not checked, and prompts are not counted.
  deps.Server->AddPrompt(std::move(mirror), [agg](const base::Context& ctx, mcp::ServerSession& session,
                                                  const mcp::GetPromptParams& params)
                                                -> base::Result<mcp::GetPromptResult> {
    base::Context call = WithMeta(InjectClientInfo(ctx, &session), params.meta);
    return agg->GetPrompt(call, params.name, params.arguments);
  });
}

RegistrationCounts RegisterUpstreamCapabilities(const Dependencies& deps) {
  RegistrationCounts counts;
  // The name from GetAllTools is used as it stands, since those names already carry their
  // connector.
  for (const auto& tool : deps.Aggregator->GetAllTools()) {
    if (RegisterMirroredTool(tool.name, tool, deps)) ++counts.tools;
  }
  for (const auto& resource : deps.Aggregator->GetAllResources()) {
    RegisterMirroredResource(resource, deps);
    ++counts.resources;
  }
  for (const auto& prompt : deps.Aggregator->GetAllPrompts()) RegisterMirroredPrompt(prompt, deps);
  return counts;
}

RegistrationCounts RegisterSingleUpstreamCapabilities(const UpstreamClient* client,
                                                      const std::vector<mcp::Tool>& tools,
                                                      const std::vector<mcp::Resource>& resources,
                                                      const std::vector<mcp::Prompt>& prompts,
                                                      const Dependencies& deps) {
  RegistrationCounts counts;
  // A null client registers nothing and gives zero counts.
  if (!client) return counts;
  for (const auto& tool : tools) {
    if (client->RefusedTools.count(tool.name) != 0) continue;  // routed to another connector
    // For connector "fs" and tool "read", the mirrored name is "fs__read". The same form is used
    // at removal.
    if (RegisterMirroredTool(client->Name + "__" + tool.name, tool, deps)) ++counts.tools;
  }
  for (const auto& resource : resources) {
    RegisterMirroredResource(resource, deps);
    ++counts.resources;
  }
  for (const auto& prompt : prompts) RegisterMirroredPrompt(prompt, deps);
  return counts;
}

RegistrationCounts RegisterSingleUpstream(const UpstreamClient* client, const Dependencies& deps) {
  if (!client) return {};
  // The lists are copied first, so the registrations below run without holding the aggregator's
  // lock.
  UpstreamLists lists = deps.Aggregator->UpstreamCapabilities(client);
  return RegisterSingleUpstreamCapabilities(client, lists.Tools, lists.Resources, lists.Prompts, deps);
}

void UnregisterSingleUpstream(const UpstreamClient* client, const Dependencies& deps) {
  if (!client) return;
  // Reads the client's own lists rather than asking the aggregator. Resources and prompts are
  // removed by their plain uri or name, just as they were registered.
  std::vector<std::string> tools, uris, prompts;
  // Only what was mirrored for this connector: a tool that lost its
  // mirrored name to another connector was never registered for it, and
  // removing that name would take the other connector's tool away.
  for (const auto& t : client->Tools) {
    if (client->RefusedTools.count(t.name) == 0) tools.push_back(client->Name + "__" + t.name);
  }
  for (const auto& r : client->Resources) uris.push_back(r.uri);
  for (const auto& p : client->Prompts) prompts.push_back(p.name);
  // The server announces each kind once when its removal took anything.
  if (!tools.empty()) deps.Server->RemoveTools(tools);
  if (!uris.empty()) deps.Server->RemoveResources(uris);
  if (!prompts.empty()) deps.Server->RemovePrompts(prompts);
}

}  // namespace orvik::mcpfront
