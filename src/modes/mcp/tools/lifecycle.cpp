/*
 * Implements the disable, enable and remove management tools for configured connectors. Each tool
 * is registered with a LifecycleHandler, which decodes the arguments through Decode and then runs
 * handleDisable, handleEnable or handleRemove. Every handler first passes Common's checks. Disable
 * and remove take the live connector down through TakeDown before editing the file through
 * ChangeConfig; enable edits the file first and then connects. In this file, config reads hold the
 * aggregator's config mutex shared and edits hold it exclusively. Every outcome is returned as
 * text plus a structured name, status and connected object.
 */
#include <mutex>
#include <shared_mutex>

#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/core/auth_errors.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/servers/manager.h"

namespace orvik::mcptools {
namespace {

// The three fields become the structured output that LifecycleOutputSchema requires; connected
// stays false unless a handler sets it.
struct Outcome {
  std::string name;
  std::string status;
  bool connected = false;
};

// is_error is set independently of status, so a result such as needs_confirmation is still a
// normal, non-error result.
mcp::CallToolResult LifecycleResult(std::string text, const Outcome& o, bool is_error) {
  return mcp::CallToolResult{
      .content = {mcp::Content::Text(std::move(text))},
      .structured_content = json::Value(json::Object{{"name", json::Value(o.name)},
                                                     {"status", json::Value(o.status)},
                                                     {"connected", json::Value(o.connected)}}),
      .is_error = is_error};
}

// Error results always carry status "error" and connected false; name is empty when the name
// argument itself was missing.
mcp::CallToolResult LifecycleError(std::string text, const std::string& name) {
  return LifecycleResult(std::move(text), {.name = name, .status = "error"}, true);
}

// All three fields are declared required, which every LifecycleResult satisfies because it always
// fills all three.
json::Value LifecycleOutputSchema(const char* status_description) {
  return ObjectSchema(
      {{"name", Prop("string", "The connector name that was targeted.")},
       {"status", Prop("string", status_description)},
       {"connected", Prop("boolean", "True if the connector is live and serving after the operation (orvik_enable "
                                     "success / already_healthy); false for remove/disable and for an enable that "
                                     "saved config but couldn't connect.")}},
      {"name", "status", "connected"});
}

bool IsConfigured(const Dependencies& deps, const std::string& name) {
  // With no loaded config, no name counts as configured, so Common refuses every call.
  if (!deps.Config) return false;
  std::shared_lock lock(*deps.Aggregator->ConfigMutex());
  return deps.Config->Upstream.count(name) != 0;
}

// ChangeConfig runs one locked change of the file through the manager; the
// in-process lock keeps readers of the shared configuration from seeing
// the map while the manager writes the changed entry into it.
template <class Fn>
base::Status ChangeConfig(const Dependencies& deps, Fn&& fn) {
  // The exclusive lock is held across the whole manager call. The Manager is built per call over
  // the shared Config object and the config path, and fn's Status is returned unchanged.
  std::unique_lock lock(*deps.Aggregator->ConfigMutex());
  servers::Manager m(deps.Config, deps.ConfigPath);
  return fn(m);
}

// Common decides what every lifecycle call checks first; it returns a
// result when the call ends there.
std::optional<mcp::CallToolResult> Common(const base::Context& ctx, const std::string& name, const Dependencies& deps,
                                          const char* hosted_refusal) {
  // Checks run in order: empty name, then hosted request or no config path, then unknown
  // connector. The first failure ends the call.
  if (name.empty()) {
    return LifecycleError(
        "Error: 'name' is required. Pass the server name shown in orvik_servers (e.g. \"linear\").", "");
  }
  // A missing config path gets the same refusal as a hosted request, since there is no file to
  // change.
  if (isHostedRequest(ctx, deps) || deps.ConfigPath.empty()) return LifecycleError(hosted_refusal, name);
  if (!IsConfigured(deps, name)) {
    return LifecycleError("Connector '" + name + "' not found. Run orvik_servers to see configured connectors.", name);
  }
  return std::nullopt;
}

struct Call {
  // The Background default is only a placeholder; Decode and the handlers always set ctx.
  base::Context ctx = base::Context::Background();
  std::string name;
  bool confirm = false;
};

// Decode reads name (and confirm), places the agent's identity on the
// context and trims the name.
base::Result<Call> Decode(const base::Context& ctx, mcp::ServerSession& session, const mcp::CallToolParams& params,
                          bool with_confirm) {
  Call c;
  // name is always decoded, but confirm is decoded only when with_confirm is set, so disable and
  // enable ignore a stray confirm key.
  std::vector<ArgField> fields{{.key = "name", .text = &c.name}};
  if (with_confirm) fields.push_back({.key = "confirm", .flag = &c.confirm});
  if (auto st = DecodeArgs(params.arguments, fields); !st) return st.error();
  // The client identity is attached before the handler runs, so audit records made through c.ctx
  // carry it.
  c.ctx = mcpfront::InjectClientInfo(ctx, &session);
  // The name is trimmed after decoding. "  linear " targets "linear", and a name of only spaces
  // becomes empty, which Common rejects.
  c.name = TrimSpace(c.name);
  return c;
}

// TakeDown disconnects a live connector and unmirrors it; false (with the
// failure logged) when the aggregator refuses because it is changing.
base::Result<bool> TakeDown(const Call& c, const Dependencies& deps, const char* tool, const char* warning) {
  // An error means the aggregator refused the disconnect; a success holding a null client means
  // the connector was not live.
  auto client = disconnectLive(c.ctx, c.name, *deps.Aggregator);
  if (!client) {
    log::Warn(warning, {{"server", c.name}, {"error", client.error().message()}});
    return client.error();
  }
  // A connector that was not live still lets the config change proceed; the caller logs
  // was_connected as false.
  if (!*client) return false;
  // UnregisterSingleUpstream and the disconnect record run only for a client that was actually
  // taken down, and the reason names the tool.
  mcpfront::UnregisterSingleUpstream(client->get(), deps);
  recordLifecycleDisconnect(c.ctx, c.name, std::string("disconnected by MCP client (") + tool + ")", deps);
  return true;
}

}  // namespace

mcp::CallToolResult handleDisable(const base::Context& ctx, const std::string& name, const Dependencies& deps) {
  // c is built from the untrimmed arguments the handler received, not from Decode's result.
  Call c{.ctx = ctx, .name = name};
  if (auto r = Common(ctx, name, deps, "Disabling connectors isn't available on the hosted device yet.")) return *r;
  // The live disconnect happens before the file edit. If the aggregator refuses, the config is
  // untouched and the agent is asked to retry.
  auto was = TakeDown(c, deps, "orvik_disable", "live disconnect failed during disable");
  if (!was) return LifecycleError("'" + name + "' is changing state right now — try orvik_disable again in a moment.", name);
  // By this point the live connector is already down; a failure here is reported as an error
  // without reconnecting it.
  if (auto st = ChangeConfig(deps, [&](servers::Manager& m) { return m.Disable(name); }); !st) {
    return LifecycleError("Couldn't disable '" + name + "': " + st.error().message(), name);
  }
  recordLifecycleConfigChange(ctx, "orvik_disable", name, "MCP server disabled: config entry and credentials kept",
                              {{"enabled", json::Value(false)}, {"connected", json::Value(false)},
                               {"status", json::Value("disabled")}},
                              deps);
  log::Info("disabled MCP server", {{"server", name}, {"was_connected", *was}});
  return LifecycleResult("Disabled '" + name +
                             "'. Its tools are disconnected; its config and credentials are kept. Use orvik_enable to "
                             "turn it back on.",
                         {.name = name, .status = "disabled"}, false);
}

mcp::CallToolResult handleEnable(const base::Context& ctx, const std::string& name, const Dependencies& deps) {
  if (auto r = Common(ctx, name, deps, "Enabling connectors isn't available on the hosted device yet.")) return *r;
  // The disabled flag is cleared in the file first, and every later path reports success, even
  // when connecting fails.
  if (auto st = ChangeConfig(deps, [&](servers::Manager& m) { return m.Enable(name); }); !st) {
    return LifecycleError("Couldn't enable '" + name + "': " + st.error().message(), name);
  }
  // Each enable call that gets past the file edit writes exactly one audit record, with the final
  // connected state and status.
  auto record = [&](bool connected, const char* status) {
    recordLifecycleConfigChange(ctx, "orvik_enable", name, "MCP server enabled",
                                {{"enabled", json::Value(true)}, {"connected", json::Value(connected)},
                                 {"status", json::Value(status)}},
                                deps);
  };
  // A connector that is already healthy is not reconnected; the call only records and reports it.
  if (deps.Aggregator->HasHealthyUpstream(name)) {
    record(true, "already_healthy");
    return LifecycleResult("'" + name + "' is already enabled and connected — nothing to do.",
                           {.name = name, .status = "already_healthy", .connected = true}, false);
  }
  std::optional<config::UpstreamServer> entry;
  {
    // The copy is taken under a shared lock that is released before ConnectUpstream, so connecting
    // does not hold the config mutex.
    std::shared_lock lock(*deps.Aggregator->ConfigMutex());
    auto it = deps.Config->Upstream.find(name);
    if (it != deps.Config->Upstream.end()) entry = it->second;  // a copy: connecting takes time
  }
  // If the entry cannot be read after the edit, the call still reports enabled, with connected
  // false.
  if (!entry) {
    record(false, "enabled");
    return LifecycleResult("Enabled '" + name +
                               "' in config, but couldn't read its settings to connect. Restart Orvik to bring it up.",
                           {.name = name, .status = "enabled"}, false);
  }
  std::string note;
  auto added = deps.Aggregator->ConnectUpstream(ctx, name, *entry);
  // Success is judged only by the absence of an error in the result.
  bool connected = !added.error.has_value();
  if (connected) {
    note = addHotReloadMessage(added.client.get(), deps);
  } else {
    // The same sanitized reason goes to both the log and the agent's note.
    std::string reason = core::SanitizeUpstreamError(added.error);
    log::Warn("hot reload failed for enabled server", {{"server", name}, {"error", reason}});
    DeferredAuth auth = tryDeferredAuthLink(ctx, name, deps, *entry);
    // An issued sign-in link replaces the generic note, so the agent gets the link instead of
    // being told to retry.
    note = auth.issued ? auth.message
                       : "\nNote: enabled but couldn't connect: " + reason +
                             "\nUse orvik_reconnect to sign in, or restart Orvik to retry.";
  }
  record(connected, "enabled");
  return LifecycleResult("Enabled '" + name + "'." + note, {.name = name, .status = "enabled", .connected = connected},
                         false);
}

mcp::CallToolResult handleRemove(const base::Context& ctx, const std::string& name, bool confirm,
                                 const Dependencies& deps) {
  Call c{.ctx = ctx, .name = name};
  if (auto r = Common(ctx, name, deps, "Removing connectors isn't available on the hosted device yet.")) return *r;
  // Without confirm nothing changes: there is no disconnect, no file edit and no audit record,
  // only a needs_confirmation preview.
  if (!confirm) {
    return LifecycleResult(
        "Removing '" + name +
            "' will permanently delete its config entry and any stored sign-in credentials (OAuth token and "
            "registered client). Its tools will disconnect immediately. This can't be undone — re-adding requires "
            "orvik_add and signing in again.\n\nTo proceed, call orvik_remove again with confirm:true. To keep the "
            "server but stop using it, use orvik_disable instead.",
        {.name = name, .status = "needs_confirmation"}, false);
  }
  // As with disable, the live connector is taken down first, and a refusal leaves the file
  // untouched.
  auto was = TakeDown(c, deps, "orvik_remove", "live disconnect failed during remove");
  if (!was) return LifecycleError("'" + name + "' is changing state right now — try orvik_remove again in a moment.", name);
  // Remove reports credential-deletion failure through this out-parameter, separately from its
  // Status, so the entry can be removed while deletion fails.
  std::optional<base::Error> credentials_error;
  if (auto st = ChangeConfig(deps, [&](servers::Manager& m) { return m.Remove(ctx, name, &credentials_error); }); !st) {
    return LifecycleError("Couldn't remove '" + name + "': " + st.error().message(), name);
  }
  // The audit scope always lists the same three items; credentials_deleted records whether
  // deleting the stored credentials actually worked.
  json::Array scope{json::Value("config_entry"), json::Value("oauth_token"), json::Value("dcr_client_secret")};
  recordLifecycleConfigChange(
      ctx, "orvik_remove", name, "MCP server removed: config entry deleted; stored credential deletion is best-effort",
      {{"deletion_scope", json::Value(std::move(scope))},
       {"status", json::Value("removed")},
       {"credentials_deleted", json::Value(!credentials_error.has_value())}},
      deps);
  log::Info("removed MCP server",
            {{"server", name}, {"was_connected", *was}, {"deletion_scope", "config_entry,oauth_token,dcr_client_secret"}});
  // The status stays "removed" and is_error stays false, because the config entry is gone either
  // way; only the text differs.
  if (credentials_error) {
    // The entry is gone, but the agent must not be told the credentials
    // are when they are still on disk.
    return LifecycleResult("Removed '" + name +
                               "' from the config and disconnected its tools, but its stored credentials could not "
                               "be deleted: " +
                               credentials_error->message() + "\nDelete those files by hand.",
                           {.name = name, .status = "removed"}, false);
  }
  return LifecycleResult(
      "Removed '" + name + "'. Its config entry and stored credentials are deleted and its tools are disconnected.",
      {.name = name, .status = "removed"}, false);
}

namespace {

mcp::ToolHandler LifecycleHandler(Dependencies deps, bool with_confirm,
                                  std::function<mcp::CallToolResult(const Call&, const Dependencies&)> run) {
  // deps and run are captured by value, so the handler outlives the registering call.
  return [deps, with_confirm, run](const base::Context& ctx, mcp::ServerSession& session,
                                   const mcp::CallToolParams& params) -> base::Result<mcp::CallToolResult> {
    auto call = Decode(ctx, session, params, with_confirm);
    // A decode failure is returned as a call error, not as a LifecycleError result with structured
    // output.
    if (!call) return call.error();
    return run(*call, deps);
  };
}

}  // namespace

void registerDisableTool(Dependencies deps) {
  // The disable tool is declared with empty hints, so none of read_only, destructive or open_world
  // is set.
  mcp::Tool tool = Declare(
      deps, "orvik_disable", "Disable Connector",
      "Disable a connector by disconnecting it right away: its tools stop working immediately and disappear without a "
      "restart in agents that refresh their tool list live (some only update on reconnect). Orvik keeps its config "
      "entry and sign-in credentials so you can turn it back on with orvik_enable later, no re-adding or "
      "re-authenticating. Use this to temporarily stop a connector. To delete it permanently, use orvik_remove.",
      ObjectSchema({{"name", Prop("string", "Name of the connector to disable, as shown in orvik_servers (e.g. 'linear').")}},
                   {"name"}),
      LifecycleOutputSchema("disabled | error."), {});
  AddManagementTool(deps, std::move(tool), LifecycleHandler(deps, false, [](const Call& c, const Dependencies& d) {
                      return handleDisable(c.ctx, c.name, d);
                    }));
}

void registerEnableTool(Dependencies deps) {
  mcp::Tool tool = Declare(
      deps, "orvik_enable", "Enable Connector",
      "Enable a previously disabled connector: clears its disabled flag and reconnects it right away; its tools come "
      "back and appear without a restart in agents that refresh their tool list live (some only update on reconnect). "
      "Use this to turn a connector back on after orvik_disable. If the connector needs sign-in, this returns a link "
      "(or use orvik_reconnect).",
      ObjectSchema({{"name", Prop("string", "Name of the connector to enable, as shown in orvik_servers (e.g. 'linear').")}},
                   {"name"}),
      LifecycleOutputSchema("enabled | already_healthy | error."), {});
  AddManagementTool(deps, std::move(tool), LifecycleHandler(deps, false, [](const Call& c, const Dependencies& d) {
                      return handleEnable(c.ctx, c.name, d);
                    }));
}

void registerRemoveTool(Dependencies deps) {
  mcp::Tool tool = Declare(
      deps, "orvik_remove", "Remove Connector",
      "Permanently remove a connector: deletes its config entry and any stored sign-in credentials, and disconnects it "
      "right away. Its tools stop working immediately and disappear without a restart in agents that refresh their "
      "tool list live (some only update on reconnect). This is irreversible; re-adding requires orvik_add and signing "
      "in again. Call once without 'confirm' to see exactly what will be deleted, then again with confirm:true to "
      "apply. To keep the connector but stop using it for now, use orvik_disable instead.",
      ObjectSchema(
          {{"name", Prop("string", "Name of the connector to remove, as shown in orvik_servers (e.g. 'linear').")},
           {"confirm", Prop("boolean",
                            "Must be true to actually remove. Omit or set false to preview what will be deleted "
                            "(default: false).")}},
          {"name"}),
      LifecycleOutputSchema("removed | needs_confirmation | error."), {.destructive = true});
  // Only the remove tool decodes confirm and is declared destructive.
  AddManagementTool(deps, std::move(tool), LifecycleHandler(deps, true, [](const Call& c, const Dependencies& d) {
                      return handleRemove(c.ctx, c.name, c.confirm, d);
                    }));
}

}  // namespace orvik::mcptools
