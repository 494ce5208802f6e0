/*
 * Builds the connector list that the orvik_servers tool returns by merging live aggregator state
 * with a fresh read of the config file. buildServersOutput turns each live connector into a row.
 * The row's reason comes from the disabled note, reconnectReason or connectFailureHint. It then
 * adds config-only rows for disabled or profile-seeded entries and sorts all rows by name. The one
 * ServersOutput feeds renderServersText for the model-facing text and ServersOutputJSON for
 * structured content, whose shape serversOutputSchema declares. registerServersTool runs these on
 * every call and attaches the page URI as UI metadata to both the tool and its result.
 */
#include <algorithm>
#include <cctype>
#include <optional>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/core/auth_errors.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/modes/mcp/tools/servers.h"

namespace orvik::mcptools {
namespace {

// The URI the UI metadata points hosts at; the app tests list the connector-manager resource under
// this same URI.
constexpr const char* kServersUI = "ui://orvik/servers";

// Nests the URI one level down, as {"ui": {"resourceUri": kServersUI}}, and is used both for the
// tool declaration and for each call result.
json::Object UIMeta() { return json::Object{{"ui", json::Value(json::Object{{"resourceUri", json::Value(kServersUI)}})}}; }

// Lowers ASCII byte by byte. The unsigned char cast keeps bytes above 0x7F from reaching
// std::tolower as negative values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Quote wraps the name in double quotes, so alpha gives name="alpha" in the text, as the list test
// expects.
std::string DisabledReason(const std::string& name) {
  return "Disabled — run orvik_enable with name=" + base::Quote(name) + " to resume it, or orvik_remove to delete it.";
}

// Enabled is checked first, so a disabled live connector reads "disabled" whatever its State is,
// even when that State is failed.
std::string StateLabel(const ServerInfoDTO& row) {
  if (!row.Enabled) return "disabled";
  static const std::map<std::string, std::string> labels = {
      {"healthy", "healthy"},     {"needs_auth", "needs auth"},       {"auth_in_progress", "auth in progress"},
      {"timed_out", "timed out"}, {"failed", "failed"},               {"disabled", "disabled"},
      {"pending_restart", "pending restart"}};
  // States missing from the table are shown raw rather than dropped.
  auto it = labels.find(row.State);
  return it == labels.end() ? row.State : it->second;
}

// Only three methods get friendlier words. oauth and any other method pass through unchanged.
std::string AuthLabel(const std::string& method) {
  if (method == "pat") return "token";
  if (method == "none") return "no auth";
  if (method == "env_credential") return "env credential";
  return method;
}

}  // namespace

// Both checks are substring tests on the lowercased reason. So "Initialize: EXIT STATUS 1" matches
// through "initialize" plus "exit status". A reason without "initialize" never counts, even if it
// mentions an exit.
bool stdioStartupFailure(const std::string& reason) {
  std::string r = Lower(reason);
  if (r.find("initialize") == std::string::npos) return false;
  for (const char* w : {"eof", "broken pipe", "file already closed", "connection reset", "exited", "exit status", "signal"}) {
    if (r.find(w) != std::string::npos) return true;
  }
  return false;
}

// Returns empty unless the connector uses OAuth and is failed, timed_out or needs_auth.
// auth_in_progress is not among these, so such a row keeps its own reason.
std::string reconnectReason(const std::string& state, const std::string& auth, const std::string& name) {
  if (auth != "oauth") return "";
  if (state != "failed" && state != "timed_out" && state != "needs_auth") return "";
  return "Needs sign-in. Run orvik_reconnect with name=" + base::Quote(name) + " to reconnect it — no restart needed.";
}

// The checks run in order. An empty reason gives empty. A failed connector whose reason looks like
// a startup exit gets the startup hint whatever its auth. After that, only pat or env_credential
// auth can get the token hint, and every other case returns the reason unchanged.
std::string connectFailureHint(const std::string& state, const std::string& auth, const std::string& reason) {
  if (reason.empty()) return "";
  if (state == "failed" && stdioStartupFailure(reason)) {
    return "The connector exited on startup — it likely needs credentials or config. (" + reason + ")";
  }
  if (auth != "pat" && auth != "env_credential") return reason;
  // The reason is rewrapped as an error so the shared auth-required check can inspect it. The list
  // test shows "401 Unauthorized" on a pat connector taking this branch.
  if (core::IsAuthRequiredError(base::New(reason))) {
    return "Its token may be invalid or expired — update the token in its config. (" + reason + ")";
  }
  return reason;
}

ServersOutput buildServersOutput(const std::vector<mcpfront::UpstreamInfo>& live,
                                 const std::optional<std::map<std::string, config::UpstreamServer>>& configured) {
  ServersOutput out;
  // Names seen live; a config entry with the same exact name is skipped later, so the live row
  // wins.
  std::set<std::string> live_names;
  for (const auto& info : live) {
    live_names.insert(info.Name);
    ServerInfoDTO row{.Name = info.Name,
                      .State = info.State,
                      .Transport = info.TransportType,
                      .AuthMethod = info.AuthMethod,
                      .ToolCount = info.ToolCount,
                      .Enabled = info.Enabled,
                      .ProcessPID = info.ProcessPID};
    // Needs both the enabled flag and the healthy state; only rows that pass add to out.Healthy.
    row.Healthy = info.State == "healthy" && info.Enabled;
    // Disabled rows always get the enable/remove note. Unhealthy enabled rows try the OAuth
    // sign-in note first and fall back to the failure hint. Healthy rows keep an empty reason, so
    // a live StateReason on a healthy connector is dropped.
    if (!info.Enabled) {
      row.StateReason = DisabledReason(info.Name);
    } else if (!row.Healthy) {
      row.StateReason = reconnectReason(info.State, info.AuthMethod, info.Name);
      if (row.StateReason.empty()) row.StateReason = connectFailureHint(info.State, info.AuthMethod, info.StateReason);
    }
    // Unlike reconnectReason, this set includes auth_in_progress, so a sign-in under way still
    // reports CanReconnect true.
    static const std::set<std::string> degraded = {"failed", "timed_out", "needs_auth", "auth_in_progress"};
    row.CanReconnect = info.Enabled && info.AuthMethod == "oauth" && degraded.count(info.State) != 0;
    if (row.Healthy) ++out.Healthy;
    out.Servers.push_back(std::move(row));
  }
  // Without a snapshot only live rows appear. A disabled config entry becomes a disabled row. An
  // enabled entry counts only when ManagedBy starts with the exact, case-sensitive "profile:", and
  // it then becomes a pending_restart row. Any other enabled entry that is not live is left out.
  if (configured) {
    for (const auto& [name, entry] : *configured) {
      if (live_names.count(name) != 0) continue;
      if (!entry.Enabled) {
        // The designated initializers leave Enabled, Healthy and ToolCount at their defaults, so
        // these rows read as disabled with zero tools.
        out.Servers.push_back({.Name = name, .State = "disabled", .StateReason = DisabledReason(name)});
      } else if (entry.ManagedBy.rfind("profile:", 0) == 0) {
        out.Servers.push_back({.Name = name,
                               .State = "pending_restart",
                               .StateReason = "Seeded from your workspace profile — restart your agent to activate " +
                                              base::Quote(name) + ".",
                               .Enabled = true});
      }
    }
  }
  // stable_sort keeps the insertion order of names the comparator treats as equal; the list test
  // shows "Alpha" ordered before "alpha".
  std::stable_sort(out.Servers.begin(), out.Servers.end(),
                   [](const ServerInfoDTO& a, const ServerInfoDTO& b) { return config::LessUpstreamName(a.Name, b.Name); });
  // Count includes config-only rows, while Healthy counts live rows only.
  out.Count = static_cast<int>(out.Servers.size());
  return out;
}

// The empty message depends on count, not on rows, so callers must pass the row count they built.
std::string renderServersText(int count, int healthy, const std::vector<ServerInfoDTO>& rows, bool can_manage) {
  if (count == 0) {
    return "Orvik isn't managing any connectors yet.\n\nUse orvik_search to find connectors and orvik_add to connect one.";
  }
  std::string out = "Orvik is managing " + std::to_string(count) + " connector(s) (" + std::to_string(healthy) +
                    " healthy):\n\n";
  for (const auto& row : rows) {
    // Each line is label · transport · auth · N tools, skipping an empty transport or auth. For
    // example: "• beta — healthy · stdio · no auth · 3 tools".
    std::vector<std::string> parts{StateLabel(row)};
    if (!row.Transport.empty()) parts.push_back(row.Transport);
    if (!row.AuthMethod.empty()) parts.push_back(AuthLabel(row.AuthMethod));
    parts.push_back(std::to_string(row.ToolCount) + " tools");
    out += "• " + row.Name + " — " + base::JoinStrings(parts, " · ") + "\n";
    // The reason, when there is one, goes on an indented second line.
    if (!row.StateReason.empty()) out += "    ↳ " + row.StateReason + "\n";
  }
  out += "\nUse orvik_search to find more connectors and orvik_add to connect one.";
  // The lifecycle hint appears only when the caller may manage connectors; otherwise the text ends
  // with the search hint.
  if (can_manage) {
    out += "\nManage servers with orvik_disable (pause — keeps config and credentials), orvik_enable (resume), and "
           "orvik_remove (permanent — requires confirm:true and deletes the server's stored credentials).";
  }
  return out;
}

// Keys keep insertion order. name, state, healthy, toolCount and enabled are always written. The
// rest are written only when non-empty, true or non-zero, which is why the item schema requires
// just those five.
json::Value ServersOutputJSON(const ServersOutput& o) {
  json::Array rows;
  for (const auto& r : o.Servers) {
    json::Object row{{"name", json::Value(r.Name)}, {"state", json::Value(r.State)}};
    if (!r.StateReason.empty()) row.Set("stateReason", json::Value(r.StateReason));
    row.Set("healthy", json::Value(r.Healthy));
    if (r.CanReconnect) row.Set("canReconnect", json::Value(true));
    if (!r.Transport.empty()) row.Set("transport", json::Value(r.Transport));
    if (!r.AuthMethod.empty()) row.Set("authMethod", json::Value(r.AuthMethod));
    row.Set("toolCount", json::Value(r.ToolCount));
    row.Set("enabled", json::Value(r.Enabled));
    // A pid of 0 means none and is omitted.
    if (r.ProcessPID != 0) row.Set("pid", json::Value(r.ProcessPID));
    rows.push_back(json::Value(std::move(row)));
  }
  // canManage is always written, though the schema's top-level required list names only count,
  // healthy and servers.
  return json::Value(json::Object{{"count", json::Value(o.Count)},
                                  {"healthy", json::Value(o.Healthy)},
                                  {"servers", json::Value(std::move(rows))},
                                  {"canManage", json::Value(o.CanManage)}});
}

json::Value serversOutputSchema() {
  json::Object item_props{
      {"name", Prop("string", "Connector name.")},
      {"state", Prop("string", "healthy | needs_auth | auth_in_progress | timed_out | failed | disabled (configured but "
                               "not running) | pending_restart (profile-seeded; activates when the agent restarts).")},
      {"stateReason", Prop("string", "Human-readable detail for non-healthy states.")},
      {"healthy", Prop("boolean", "Whether the connector is currently serving traffic.")},
      {"canReconnect",
       Prop("boolean", "Whether orvik_reconnect can re-authenticate this connector (degraded OAuth upstream).")},
      {"transport", Prop("string", "stdio | streamable-http | sse.")},
      {"authMethod", Prop("string", "oauth | pat | env_credential | none.")},
      {"toolCount", Prop("integer", "Number of tools the connector currently exposes.")},
      {"enabled", Prop("boolean", "Whether the connector is enabled in config.")},
      {"pid", Prop("integer", "OS process id (stdio only).")},
  };
  json::Array item_required;
  // These five match the keys ServersOutputJSON writes on every row.
  for (const char* k : {"name", "state", "healthy", "toolCount", "enabled"}) item_required.push_back(json::Value(k));
  json::Object items{{"type", json::Value("object")},
                     {"properties", json::Value(std::move(item_props))},
                     {"required", json::Value(std::move(item_required))}};
  json::Object servers{{"type", json::Value("array")},
                       {"description", json::Value("The connected connectors and their live status.")},
                       {"items", json::Value(std::move(items))}};
  return ObjectSchema(
      {{"count", Prop("integer", "Total number of managed connectors, including configured-but-disabled ones.")},
       {"healthy", Prop("integer", "Number of connectors in the healthy state.")},
       {"canManage", Prop("boolean", "Whether lifecycle tools (orvik_reconnect / orvik_disable / orvik_enable / "
                                     "orvik_remove) are available for this device (false on hosted).")},
       {"servers", json::Value(std::move(servers))}},
      {"count", "healthy", "servers"});
}

// Returns nullopt both when no config path is set and when loading fails, and buildServersOutput
// then lists live connectors only. On success, the upstream map is moved out of the freshly loaded
// config.
std::optional<std::map<std::string, config::UpstreamServer>> configuredSnapshot(const Dependencies& deps) {
  if (deps.ConfigPath.empty()) return std::nullopt;
  // A fresh read: another process may have parked a connector meanwhile.
  auto cfg = config::Load(deps.ConfigPath);
  if (!cfg) {
    // A load failure is only logged, so the list still answers with live rows.
    log::Warn("orvik_servers: could not load config for parked-row merge; disabled servers may be omitted",
              {{"path", deps.ConfigPath}, {"error", cfg.error().message()}});
    return std::nullopt;
  }
  return std::move(cfg->Upstream);
}

// deps is captured by value in the handler, so changes the caller makes to its Dependencies later
// do not reach a registered tool.
void registerServersTool(Dependencies deps) {
  mcp::Tool tool = Declare(
      deps, "orvik_servers", "Orvik Connectors",
      "List the connectors Orvik is connected to, with live status, transport, auth method, and tool counts. In agents "
      "that support MCP Apps this opens an interactive connector manager to view status, discover/add new connectors, "
      "and manage existing ones (disable, enable, remove); use orvik_search to find connectors and orvik_add to "
      "connect one.",
      ObjectSchema({}), serversOutputSchema(), {.read_only = true});
  // Meta is set on the declaration here and again on every result.
  tool.meta = UIMeta();
  AddManagementTool(deps, std::move(tool),
                    [deps](const base::Context& ctx, mcp::ServerSession&,
                           const mcp::CallToolParams&) -> base::Result<mcp::CallToolResult> {
                      // Live infos and the config snapshot are read on every call, not at
                      // registration.
                      ServersOutput out = buildServersOutput(deps.Aggregator->ConnectorInfos(), configuredSnapshot(deps));
                      // Management is offered only off the hosted path and when there is a config
                      // file to write. The builder leaves CanManage false, so it must be set here,
                      // before rendering and serializing.
                      out.CanManage = !isHostedRequest(ctx, deps) && !deps.ConfigPath.empty();
                      return mcp::CallToolResult{
                          .content = {mcp::Content::Text(renderServersText(out.Count, out.Healthy, out.Servers, out.CanManage))},
                          .structured_content = ServersOutputJSON(out),
                          .meta = UIMeta()};
                    });
}

}  // namespace orvik::mcptools
