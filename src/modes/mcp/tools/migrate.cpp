/*
 * Moves MCP servers that agents configure on their own into the gateway's connector set, behind
 * one management tool with discover and execute actions. Both actions start from Discover, which
 * collects servers from agent configs and renames any whose name clashes with a live connector.
 * Execute filters by the caller's names, runs each candidate through the optional admission check,
 * stores the admitted ones in the in-memory config under the aggregator's exclusive lock and in
 * the config file, connects the enabled ones, registers their tools, then removes them from the
 * agent configs. Names, commands and URLs from agent files pass through Shown before they reach
 * the model.
 */
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/clients/migrator.h"
#include "src/config/config.h"
#include "src/core/auth_errors.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/observability/events.h"
#include "src/serveradd/serveradd.h"
#include "src/serveridentity/serveridentity.h"

namespace orvik::mcptools {
namespace {

// Byte cap handed to SanitizeForModel for each shown string; a command and its joined arguments
// are capped separately, so one command line can show up to twice this.
constexpr size_t kMaxShownBytes = 1024;

// Wraps text as a single-item tool result; failures go through errResult instead.
mcp::CallToolResult TextResult(std::string text) {
  return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))}};
}

// Shown is an agent-file text (a name, a command) as the model sees it.
std::string Shown(std::string_view s) { return SanitizeForModel(s, kMaxShownBytes); }

// Copies the configured upstream map under a shared lock on the aggregator's config mutex, so
// callers can test names without holding the lock; with no config loaded it returns an empty map,
// which lets every discovered name through.
std::map<std::string, config::UpstreamServer> LiveConnectors(const Dependencies& deps) {
  if (!deps.Config) return {};
  std::shared_lock lock(*deps.Aggregator->ConfigMutex());
  return deps.Config->Upstream;
}

// Discover lists the agents' servers not yet behind the gateway, named so
// none collides with a configured connector.
base::Result<std::vector<clients::MigrationServer>> Discover(const base::Context& ctx, const Dependencies& deps) {
  clients::Migrator migrator(clients::NewDetector());
  auto found = migrator.DiscoverServers(ctx);
  if (!found) return found.error();
  // Passing the live connectors lets the migrator pick names that avoid them; both handlers treat
  // a non-empty OriginalName as the name the server had before that renaming.
  return migrator.DeduplicateServersAssignNames(*found, LiveConnectors(deps));
}

}  // namespace

mcp::CallToolResult handleMigrateDiscover(const base::Context& ctx, const Dependencies& deps) {
  auto found = Discover(ctx, deps);
  // A discovery failure ends the call with nothing listed.
  if (!found) return errResult("Error discovering connectors: " + found.error().message());
  // An empty list is a normal outcome, reported as text rather than as an error.
  if (found->empty()) {
    return TextResult("No new connectors found to migrate. All discovered connectors are already configured in Orvik.");
  }
  std::string text = "Found " + std::to_string(found->size()) + " connector(s) available for migration:\n\n";
  for (const auto& s : *found) {
    text += "- **" + Shown(s.Name) + "** (from " + clients::String(s.Source) + ")\n";
    if (!s.OriginalName.empty()) {
      text += "  Renamed from '" + Shown(s.OriginalName) + "' to avoid a name collision with a different connector.\n";
    }
    // Arguments are redacted before they are joined, so values of credential-like flags are
    // masked; each present command or URL gets its own line, and an entry may have either, both or
    // neither.
    if (!s.Config.Command.empty()) {
      text += "  Command: " + Shown(s.Config.Command) + " " +
              Shown(base::JoinStrings(RedactArgsForModel(s.Config.Args), " ")) + "\n";
    }
    // The URL is shown only after RedactURLForModel.
    if (!s.Config.URL.empty()) text += "  URL: " + Shown(RedactURLForModel(s.Config.URL)) + "\n";
  }
  text += "\nUse the 'execute' action to migrate these connectors. You can specify connector names to migrate "
          "selectively.";
  return TextResult(std::move(text));
}

// Migrates the servers in found, limited to selected when it is non-empty. Returns a success text
// whenever at least one server is admitted, even if others were blocked or failed to connect; it
// returns errResult only when governance blocked everything, no config is loaded, or the save
// failed.
mcp::CallToolResult migrateDiscovered(const base::Context& ctx, const std::vector<clients::MigrationServer>& found,
                                      const std::vector<std::string>& selected, const Dependencies& deps) {
  // Selection: by the gateway-side name, else by the agent-side name.
  std::set<std::string> wanted(selected.begin(), selected.end());
  std::map<std::string, config::UpstreamServer> live = LiveConnectors(deps);
  std::vector<clients::MigrationServer> candidates;
  for (const auto& s : found) {
    // An empty selection takes every server; otherwise a server matches on either its gateway-side
    // or agent-side name, so a server renamed during discovery can still be picked by the name the
    // agent used. Names that match nothing are ignored.
    if (!wanted.empty() && !wanted.count(s.Name) && !wanted.count(s.SourceName())) continue;
    // Checked against a fresh snapshot because the config may have gained this name since
    // discovery; such servers are dropped, never overwritten.
    if (live.count(s.Name)) continue;
    candidates.push_back(s);
  }

  std::vector<clients::MigrationServer> admitted;
  std::vector<std::string> blocked;
  auto recorder = GovernanceRecorderFor(deps);
  for (const auto& s : candidates) {
    // Without an admission hook every candidate is admitted and nothing is recorded.
    if (!deps.ServerAdmission) {
      admitted.push_back(s);
      continue;
    }
    // The identity is computed from the server as it would be stored upstream, while admission is
    // asked by its agent-side name and source client.
    std::string identity = serveridentity::CatalogValue(clients::MigrationServerToUpstream(s), "");
    auto decision = deps.ServerAdmission(
        ctx, {.Operation = clients::kManualMigration, .ServerName = s.SourceName(), .ClientType = s.Source,
              .ServerIdentity = identity});
    // A failing check blocks the server instead of letting it through, and it is not recorded.
    if (!decision) {
      blocked.push_back(Shown(s.SourceName()) + " (governance check failed: " + decision.error().message() + ")");
      continue;
    }
    if (decision->Allowed) {
      // Allowed decisions are recorded only when a named rule matched; denials below are always
      // recorded.
      if (!decision->RuleName.empty()) {
        serveradd::RecordGovernanceAdmission(ctx, recorder.get(), s.SourceName(), identity, clients::kManualMigration,
                                             s.Source, *decision);
      }
      admitted.push_back(s);
      continue;
    }
    serveradd::RecordGovernanceAdmission(ctx, recorder.get(), s.SourceName(), identity, clients::kManualMigration,
                                         s.Source, *decision);
    blocked.push_back(Shown(s.SourceName()) + " (" + decision->BlockMessage() + ")");
  }

  // If everything was blocked, the call is an error; with nothing blocked either, the selection
  // simply matched nothing new.
  if (admitted.empty()) {
    if (!blocked.empty()) {
      return errResult("No connectors migrated. The following were blocked by Orvik governance:\n\n- " +
                       base::JoinStrings(blocked, "\n- "));
    }
    return TextResult("No new connectors to migrate. All specified connectors are already configured in Orvik.");
  }
  // Checked only after admission, so a run with no config still reports blocked servers first.
  if (!deps.Config) return errResult("Error saving config: no configuration is loaded");

  std::vector<std::pair<std::string, config::UpstreamServer>> entries;
  {
    // The exclusive lock covers only the in-memory update; entries keeps its own copies, so the
    // connect loop below runs without the lock.
    std::unique_lock lock(*deps.Aggregator->ConfigMutex());
    for (const auto& s : admitted) {
      config::UpstreamServer up = clients::MigrationServerToUpstream(s);
      deps.Config->Upstream[s.Name] = up;
      entries.emplace_back(s.Name, std::move(up));
    }
  }
  // The file is reloaded under its lock, so connectors another process
  // wrote meanwhile are kept.
  clients::Migrator writer(clients::NewDetector());
  // Writes all admitted servers to the file at ConfigPath; if this fails, nothing is connected or
  // removed from agent configs.
  if (auto wrote = writer.MigrateSelectedServers(admitted, deps.ConfigPath); !wrote) {
    return errResult("Error saving config: " + wrote.error().message());
  }

  // tools sums the tools registered per connected server; enabled counts connection attempts so
  // failures can be compared with it below.
  int tools = 0, enabled = 0;
  std::vector<std::string> failures, disabled;
  for (const auto& [name, up] : entries) {
    // Disabled servers are saved but never connected.
    if (!up.Enabled) {
      disabled.push_back(Shown(name));
      continue;
    }
    ++enabled;
    auto added = deps.Aggregator->ConnectUpstream(ctx, name, up);
    // A connection failure is not fatal: the server stays saved and is listed for the model with a
    // sanitized reason.
    if (added.error) {
      std::string reason = core::SanitizeUpstreamError(added.error);
      log::Warn("hot reload failed for migrated server", {{"server", name}, {"error", reason}});
      failures.push_back(Shown(name) + ": " + reason);
      continue;
    }
    tools += mcpfront::RegisterSingleUpstream(added.client.get(), deps).tools;
  }

  clients::Migrator remover(clients::NewDetector());
  std::optional<base::Error> removal;
  // Removal from agent configs runs last, after the save; a failure here only adds a warning line
  // to an otherwise successful result.
  if (auto removed = remover.RemoveServersFromOrvikClients(ctx, admitted); !removed) {
    log::Warn("failed to remove migrated servers from client configs", {{"error", removed.error().message()}});
    removal = removed.error();
  }

  std::string text = "Successfully migrated " + std::to_string(admitted.size()) + " connector(s) to Orvik:\n\n";
  for (const auto& s : admitted) {
    if (!s.OriginalName.empty()) {
      text += "- " + Shown(s.Name) + " (renamed from '" + Shown(s.OriginalName) +
              "' — a different connector already uses that name)\n";
    } else {
      text += "- " + Shown(s.Name) + "\n";
    }
  }
  text += "\nConfig saved to: " + deps.ConfigPath + "\n";
  std::string count_line = "\n" + std::to_string(tools) + " new tools are now available.";
  // Worked cases: 3 enabled with 1 failure shows the tool count plus the failure; 2 enabled with 2
  // failures replaces the count with a restart note; 0 enabled has no failures, so it shows a
  // count of 0.
  if (failures.empty()) {
    text += count_line;
  } else if (static_cast<int>(failures.size()) < enabled) {
    text += count_line + "\nSome connectors failed to connect (restart may be needed): " +
            base::JoinStrings(failures, "; ");
  } else {
    text += "\nNote: Restart Orvik to connect to the newly migrated connectors.";
  }
  if (!disabled.empty()) {
    text += "\nMigrated as disabled (not connected; use orvik_enable to activate): " + base::JoinStrings(disabled, ", ");
  }
  if (removal) text += "\nWarning: could not remove migrated connector(s) from some agent configs: " + removal->message();
  // Blocked servers are listed even when others succeeded.
  if (!blocked.empty()) {
    text += "\n\nBlocked by Orvik governance (" + std::to_string(blocked.size()) + "):\n";
    for (const auto& b : blocked) text += "- " + b + "\n";
  }
  return TextResult(std::move(text));
}

mcp::CallToolResult handleMigrateExecute(const base::Context& ctx, const std::vector<std::string>& selected,
                                         const Dependencies& deps) {
  // Discovery is rerun on every execute, so the selection applies to a fresh list with current
  // collision renames.
  auto found = Discover(ctx, deps);
  if (!found) return errResult("Error discovering connectors: " + found.error().message());
  return migrateDiscovered(ctx, *found, selected, deps);
}

void registerMigrateTool(Dependencies deps) {
  json::Object action{{"type", json::Value("string")},
                      {"enum", json::Value(json::Array{json::Value("discover"), json::Value("execute")})},
                      {"description", json::Value("discover: list available connectors. execute: migrate selected "
                                                  "connectors.")}};
  json::Object servers{{"type", json::Value("array")},
                       {"items", json::Value(json::Object{{"type", json::Value("string")}})},
                       {"description", json::Value("Connector names to migrate (execute only). Omit for all.")}};
  // Only action is required, so servers may be omitted from the call.
  mcp::Tool tool = Declare(deps, "orvik_migrate", "Migrate Connectors",
                           "Discover and migrate existing connectors through Orvik. Use action 'discover' to list "
                           "available connectors, or 'execute' to migrate them.",
                           ObjectSchema({{"action", json::Value(std::move(action))},
                                         {"servers", json::Value(std::move(servers))}},
                                        {"action"}),
                           std::nullopt, {});
  AddManagementTool(deps, std::move(tool),
                    [deps](const base::Context& ctx, mcp::ServerSession&,
                           const mcp::CallToolParams& params) -> base::Result<mcp::CallToolResult> {
                      std::string action;
                      // servers starts empty; if it stays empty, execute migrates every discovered
                      // server.
                      std::vector<std::string> servers;
                      if (auto st = DecodeArgs(params.arguments, {{.key = "action", .text = &action},
                                                                  {.key = "servers", .list = &servers}});
                          !st) {
                        return st.error();
                      }
                      if (action == "execute") return handleMigrateExecute(ctx, servers, deps);
                      if (action == "discover") return handleMigrateDiscover(ctx, deps);
                      // Any other action, including an empty one, gets an error result rather than
                      // a failed call.
                      return errResult(
                          "Invalid action. Use 'discover' to list available servers or 'execute' to migrate them.");
                    });
}

}  // namespace orvik::mcptools
