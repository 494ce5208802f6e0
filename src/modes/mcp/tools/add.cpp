/*
 * Implements the orvik_add management tool, which turns a package identifier or URL into a saved
 * connector, and usually a live one. handleAdd resolves the request through serveradd and checks
 * the resulting name. URL input on a hosted request then goes to handleHostedAdd; otherwise the
 * entry is applied to the shared configuration under the aggregator's config lock. Once saved, the
 * upstream is connected outside the lock. If a URL connector fails to connect, a deferred sign-in
 * link is tried instead. Failures from resolution or application become agent-facing text through
 * renderAddError, and each success answer carries both text and the structured AddOutput JSON.
 */
#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/core/auth_errors.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/modes/mcp/tools/search.h"
#include "src/observability/events.h"
#include "src/pipeline/request.h"
#include "src/serveradd/serveradd.h"

namespace orvik::mcptools {
namespace {

// Upper bound on candidates listed and returned in a needs_selection answer; candidates beyond it
// are only counted.
constexpr size_t kMaxCandidates = 10;
// The link sign-in's validity, as the agent is told.
constexpr int kAuthLinkMinutes = 2;
// Byte cap for connector and environment variable names shown to the agent, applied by
// SanitizeForModel without splitting a UTF-8 character.
constexpr size_t kMaxNameBytes = 256;

const char kExampleURL[] = "https://mcp.example.com/mcp";

// AddOutput is the structured answer; empty texts and false flags are
// left out of the JSON.
struct AddOutput {
  std::string name, status, package, transport;
  bool connected = false;
  bool disabled = false;
  std::string configPath, authUrl, query;
  std::vector<SearchResultDTO> candidates;
};

// status and connected are always written, so a pending or failed add still reports connected
// false. Every other field appears only when non-empty or true, which keeps name, package and
// transport out of needs_selection answers.
json::Value AddOutputJSON(const AddOutput& o) {
  json::Object out;
  auto opt = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out.Set(key, json::Value(v));
  };
  opt("name", o.name);
  out.Set("status", json::Value(o.status));
  opt("package", o.package);
  opt("transport", o.transport);
  out.Set("connected", json::Value(o.connected));
  if (o.disabled) out.Set("disabled", json::Value(true));
  opt("configPath", o.configPath);
  opt("authUrl", o.authUrl);
  opt("query", o.query);
  if (!o.candidates.empty()) {
    json::Array arr;
    for (const auto& c : o.candidates) arr.push_back(SearchResultDTOJSON(c));
    out.Set("candidates", json::Value(std::move(arr)));
  }
  return json::Value(std::move(out));
}

// ValidConnectorName is the rule the terminal applies to a connector name:
// it becomes a tool-name prefix and the name of credential files.
bool ValidConnectorName(const std::string& name) {
  // A letter or digit followed by at most 63 letters, digits, dots, underscores or hyphens, so
  // names run from 1 to 64 characters: 'my.server-1' passes, while '-x' and '.hidden' fail. The
  // static pattern is compiled once per process.
  static const RE2 pattern(R"(^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$)");
  return RE2::FullMatch(name, pattern);
}

// ModelName is a connector name as the agent is shown it.
std::string ModelName(std::string_view name) { return SanitizeForModel(name, kMaxNameBytes); }

}  // namespace

// Builds the text for a registry entry that lacks required variables: one bullet per missing name,
// with its description when one exists, then a retry example. In the example each missing name is
// quoted by base::Quote and paired with the placeholder YOUR_VALUE. All registry-sourced text
// passes through sanitizeRegistryText first.
std::string missingEnvMessage(const std::string& server, const std::string& entry_name,
                              const std::vector<std::string>& missing,
                              const std::optional<std::map<std::string, std::string>>& descriptions) {
  std::string out = "Connector '" + sanitizeRegistryText(entry_name) +
                    "' requires the following environment variables:\n\n";
  for (const auto& name : missing) {
    std::string clean = sanitizeRegistryText(name);
    std::string desc;
    // The lookup uses the unsanitized name as the key; only the text that is shown gets sanitized.
    if (descriptions) {
      auto it = descriptions->find(name);
      if (it != descriptions->end()) desc = sanitizeRegistryText(it->second);
    }
    out += desc.empty() ? "- " + clean + "\n" : "- " + clean + ": " + desc + "\n";
  }
  out += "\nCall orvik_add again with the 'env' parameter set, e.g.:\n  server: " + base::Quote(server) + "\n  env: {";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) out += ", ";
    out += base::Quote(sanitizeRegistryText(missing[i])) + ": \"YOUR_VALUE\"";
  }
  out += "}";
  return out;
}

// Answers a query that matched no exact registry name; nothing is installed. At most
// kMaxCandidates are listed and returned, but the count in the text is the full size. With 14
// candidates the text says 'matched 14', lists 10 and adds '...and 4 more not shown'. With no
// candidates it only says that no entry has that name.
mcp::CallToolResult renderSelectionRequired(const std::string& query,
                                            const std::vector<registry::SearchResult>& candidates) {
  AddOutput o{.status = "needs_selection", .query = query};
  size_t kept = std::min(candidates.size(), kMaxCandidates);
  for (size_t i = 0; i < kept; ++i) o.candidates.push_back(toSearchDTO(candidates[i]));
  std::string text;
  if (kept == 0) {
    text = "Nothing was installed: no registry entry is named " + base::Quote(query) + ".";
  } else {
    text = "Nothing was installed. " + base::Quote(query) + " matched " + std::to_string(candidates.size()) +
           " candidate(s) but none was an exact name — orvik_add never auto-installs a search result:\n\n";
    for (size_t i = 0; i < kept; ++i) {
      const auto& hit = candidates[i];
      const auto& e = hit.Entry;
      std::string install = sanitizeRegistryText(registry::InstallIdentifier(e));
      std::string name = sanitizeRegistryText(e.Name);
      // Candidates are numbered from 1, and the source label is left blank when a hit has no
      // Source.
      text += std::to_string(i + 1) + ". " + install + " [" + (hit.Source ? hit.Source->DisplayName() : "") + "]\n";
      // The package line is added only when the name differs from the install identifier, so the
      // same string is not printed twice.
      if (name != install) text += "   Package: " + name + "\n";
      if (!e.Description.empty()) text += "   " + sanitizeRegistryText(e.Description) + "\n";
      if (!e.Repository.empty()) text += "   Repository: " + sanitizeRegistryText(e.Repository) + "\n";
      if (!e.RequiredEnv.empty()) {
        std::vector<std::string> env;
        for (const auto& v : e.RequiredEnv) env.push_back(sanitizeRegistryText(v));
        text += "   Requires: " + base::JoinStrings(env, ", ") + "\n";
      }
    }
    if (candidates.size() > kMaxCandidates) {
      text += "\n...and " + std::to_string(candidates.size() - kMaxCandidates) +
              " more not shown. Use orvik_search for the full list.\n";
    }
    text +=
        "\nThese are search results, not verified matches: a registry name resembling a vendor's does not mean the "
        "vendor published it. Check a candidate's repository against the vendor's own documentation. If one is "
        "clearly the connector the user asked for, call orvik_add again with 'server' set to that candidate's "
        "identifier exactly as listed (its 'installName'). Otherwise do not install anything: report these "
        "candidates to the user and ask which one to use.";
  }
  return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))},
                             .structured_content = AddOutputJSON(o)};
}

// Maps each typed serveradd error to agent-facing text. The checks run in order, and the first
// type that base::As matches decides the message. A selection error becomes a normal
// needs_selection result rather than an error result. Anything unmatched falls back to a generic
// message passed through core::SanitizeUpstreamError.
mcp::CallToolResult renderAddError(const std::string& server, const base::Error& err) {
  using namespace serveradd;
  if (auto* e = base::As<SelectionRequiredError>(err)) return renderSelectionRequired(e->Query, e->Candidates);
  if (auto* e = base::As<SchemeRequiredError>(err)) {
    return errResult("Error: " + base::Quote(e->Input) +
                     " looks like a URL missing its scheme.\n\nRetry with an explicit scheme, e.g.:\n  server: " +
                     base::Quote(e->Suggested));
  }
  if (base::As<InvalidURLError>(err)) {
    return errResult(std::string("Error: invalid URL. Must include a host (e.g., ") + kExampleURL + ").");
  }
  if (base::As<NameRequiredError>(err)) {
    return errResult("Error: could not derive a connector name from the URL. Please provide a 'name' parameter.");
  }
  if (auto* e = base::As<RegistryLookupError>(err)) {
    return errResult("Error looking up connector: " + core::SanitizeUpstreamError(e->Err));
  }
  if (auto* e = base::As<RegistrySearchError>(err)) {
    return errResult("Error searching for connector: " + core::SanitizeUpstreamError(e->Err));
  }
  if (base::As<NotFoundError>(err)) {
    return errResult("Connector '" + server +
                     "' not found in any registry.\n\nTry:\n- orvik_search to find available connectors\n- Providing "
                     "a full package name (e.g., '@modelcontextprotocol/server-filesystem')\n- Providing a direct URL "
                     "(e.g., '" +
                     kExampleURL + "')");
  }
  // Each rejected name is stripped of control characters and capped at kMaxNameBytes before it is
  // echoed back.
  if (auto* e = base::As<EnvValidationError>(err)) {
    std::vector<std::string> names;
    for (const auto& n : e->Rejected) names.push_back(SanitizeForModel(n, kMaxNameBytes));
    return errResult("Error: the following environment variable(s) are not allowed: " + base::JoinStrings(names, ", ") +
                     "\n\nAllowed variables are those declared by the connector's registry entry (RequiredEnv / "
                     "OptionalEnv). For URL-based connectors, certain dangerous variable names are blocked.");
  }
  if (auto* e = base::As<AdmissionCheckError>(err)) return errResult("Governance check failed: " + e->Err.message());
  if (auto* e = base::As<AdmissionBlockedError>(err)) return errResult(e->Decision.BlockMessage());
  if (auto* e = base::As<MissingEnvError>(err)) {
    return errResult(missingEnvMessage(server, e->EntryName, e->Missing, e->OptionalEnv));
  }
  if (auto* e = base::As<SaveError>(err)) return errResult("Error saving config: " + e->Err.message());
  return errResult("Error: " + core::SanitizeUpstreamError(err));
}

// Registers the newly connected client's tools and resources with the front, then reports both
// counts as the closing line of a connected answer.
std::string addHotReloadMessage(const mcpfront::UpstreamClient* client, const Dependencies& deps) {
  auto counts = mcpfront::RegisterSingleUpstream(client, deps);
  return "\n" + std::to_string(counts.tools) + " new tool(s) and " + std::to_string(counts.resources) +
         " resource(s) are now available.";
}

// Only URL connectors can sign in, so an entry without a URL returns an empty DeferredAuth at
// once. Otherwise the aggregator starts authorization and returns the link. A failure is logged
// with a sanitized error and also yields an empty result, which the caller reports as
// connect_failed. On success issued is set, and the message tells the agent the link lasts
// kAuthLinkMinutes.
DeferredAuth tryDeferredAuthLink(const base::Context& ctx, const std::string& name, const Dependencies& deps,
                                 const config::UpstreamServer& entry) {
  if (entry.URL.empty()) return {};
  auto link = deps.Aggregator->StartUpstreamAuthorization(ctx, name, entry);
  if (!link) {
    log::Warn("could not start deferred authorization for added server",
              {{"server", name}, {"error", core::SanitizeUpstreamError(link.error())}});
    return {};
  }
  std::string message = "\n\n" + ModelName(name) +
                        " requires sign-in to finish setup. Open this URL to authorize (valid for " +
                        std::to_string(kAuthLinkMinutes) + " minutes):\n\n" + *link +
                        "\n\nIts tools become available as soon as you finish signing in. If they don't appear "
                        "automatically, restart your app to keep working in this thread, or start a new thread.";
  return {.message = std::move(message), .link = *link, .issued = true};
}

// Runs one add in this order: resolve, name check, hosted branch, apply under the lock, then
// connect. The lock covers only Apply, so connecting, hot reload and sign-in happen after the
// config mutex is released.
mcp::CallToolResult handleAdd(const base::Context& ctx, const std::string& server, const std::string& name,
                              const std::map<std::string, std::string>& env, bool disabled,
                              const Dependencies& deps) {
  serveradd::AddRequest req{.Server = server, .CustomName = name, .Env = env, .Disabled = disabled};
  auto resolved = serveradd::Resolve(ctx, req);
  if (!resolved) return renderAddError(server, resolved.error());
  std::string connector = serveradd::ServerName(&*resolved, name);
  // The name is checked before any configuration write, so a rejected name never reaches the saved
  // file.
  if (!ValidConnectorName(connector)) {
    return errResult("Error: invalid connector name " + base::Quote(ModelName(connector)) +
                     ". Names must start with a letter or digit and contain only letters, digits, hyphens, "
                     "underscores, or dots (at most 64 characters); pass a different 'name' parameter.");
  }
  // isHostedRequest has already confirmed that the context carries a tenant, which makes the
  // dereference of TenantFromContext valid here.
  if (resolved->FromURLInput && isHostedRequest(ctx, deps)) {
    return handleHostedAdd(ctx, resolved->Entry.URL, connector, deps, *pipeline::TenantFromContext(ctx));
  }
  // The local path needs a loaded configuration to write into.
  if (!deps.Config) return errResult("Error: no configuration is loaded.");

  // Result needs an initial value; this placeholder error is always replaced by Apply's result
  // inside the locked block.
  base::Result<serveradd::AddResult> applied = base::New("not applied");
  {
    // The live connector map is shared with every other tool and the
    // aggregator; Apply writes into it.
    std::unique_lock lock(*deps.Aggregator->ConfigMutex());
    // The recorder is null when no event recorder is configured, and Apply receives it as is.
    auto recorder = GovernanceRecorderFor(deps);
    applied = serveradd::Apply(ctx, &*resolved,
                               {.Request = req,
                                .Config = deps.Config,
                                .ConfigPath = deps.ConfigPath,
                                .Admission = deps.ServerAdmission,
                                .Recorder = recorder});
  }
  // Errors from Apply go through the same renderer as errors from Resolve.
  if (!applied) return renderAddError(server, applied.error());
  if (applied->Skipped) {
    // The detail names the existing entry's command or URL; a URL may
    // carry a credential.
    std::string detail = applied->SkipReason;
    // The reason is expected in the form ' (url: ...)'. The 7-character prefix and the final
    // character are cut off, the middle is redacted, and the wrapper is put back; a size above 8
    // ensures something lies between them. Any other reason is only sanitized below, capped at
    // 2048 bytes.
    if (detail.rfind(" (url: ", 0) == 0 && detail.size() > 8) {
      detail = " (url: " + RedactURLForModel(detail.substr(7, detail.size() - 8)) + ")";
    }
    return errResult("Connector '" + ModelName(connector) + "' already exists" + SanitizeForModel(detail, 2048) +
                     ".\n\nUse a different 'name' parameter to add it under a different name.");
  }
  // Apply reports the name actually saved, and everything after this point uses that name rather
  // than the one checked earlier.
  connector = applied->ServerName;
  const config::UpstreamServer& saved = applied->Upstream;
  AddOutput out{.name = ModelName(connector),
                .transport = saved.URL.empty() ? "stdio" : "http",
                .disabled = disabled,
                .configPath = deps.ConfigPath};
  // URL input shows the saved URL in redacted form; registry input shows the sanitized package
  // name.
  out.package = resolved->FromURLInput ? RedactURLForModel(saved.URL) : sanitizeRegistryText(applied->Entry.Name);
  std::string closing;
  if (disabled) {
    out.status = "disabled";
    closing = "\nConnector added in disabled state. Enable it and restart Orvik to use it.";
  } else {
    // A connection is attempted only for enabled connectors; a disabled one is saved but stays
    // offline.
    auto added = deps.Aggregator->ConnectUpstream(ctx, connector, saved);
    if (!added.error) {
      out.status = "connected";
      out.connected = true;
      closing = addHotReloadMessage(added.client.get(), deps);
    } else {
      std::string reason = core::SanitizeUpstreamError(added.error);
      log::Warn("hot reload failed for added server", {{"server", connector}, {"error", reason}});
      // A failed connect of a URL connector may only need sign-in, so a link is tried before
      // reporting connect_failed.
      DeferredAuth auth = tryDeferredAuthLink(ctx, connector, deps, saved);
      if (auth.issued) {
        out.status = "auth_in_progress";
        out.authUrl = auth.link;
        closing = auth.message;
      } else {
        out.status = "connect_failed";
        closing = "\nNote: Connector saved to config but failed to connect: " + reason +
                  "\nRestart Orvik to retry the connection.";
      }
    }
  }
  // The same text frame serves every outcome; closing carries the tail that depends on the status.
  std::string text = "Successfully added connector '" + out.name + "'.\n\nPackage: " + out.package +
                     "\nTransport: " + out.transport + "\nConfig: " + deps.ConfigPath + closing;
  return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))},
                             .structured_content = AddOutputJSON(out)};
}

// Output schema for orvik_add. status and connected are required, matching the two fields that
// AddOutputJSON always writes.
json::Value addOutputSchema() {
  json::Object candidates{
      {"type", json::Value("array")},
      {"description",
       json::Value("Ranked search candidates for the query, none an exact match and none vetted. Set only when status "
                   "is needs_selection. Pass one candidate's 'installName' back to orvik_add to install it, or ask the "
                   "user if none is clearly right.")},
      {"items", searchResultItemSchema()}};
  return ObjectSchema(
      {{"name", Prop("string", "The configured connector name. Absent when status is needs_selection.")},
       {"status",
        Prop("string",
             "connected | auth_in_progress | disabled | connect_failed | needs_selection. auth_in_progress: a sign-in "
             "link was already issued and authorization is running in the background — do NOT call orvik_reconnect "
             "for this connector; its tools will appear automatically once sign-in completes. needs_selection: only "
             "discovery candidates matched and nothing was installed — retry with one candidate's exact "
             "'installName'.")},
       {"package", Prop("string", "The resolved package or URL that was added.")},
       {"transport", Prop("string", "stdio | http.")},
       {"connected", Prop("boolean", "True only when status is connected; false if saved to config but not yet serving "
                                     "(including auth_in_progress and needs_selection).")},
       {"disabled", Prop("boolean", "True if added in disabled state.")},
       {"configPath", Prop("string", "Path to the config file the connector was written to.")},
       {"authUrl", Prop("string", "Authorization URL to open in a browser. Set only when status is auth_in_progress; "
                                  "the sign-in flow is already running, so do not call orvik_reconnect while this is "
                                  "outstanding.")},
       {"query", Prop("string", "The original query. Set only when status is needs_selection.")},
       {"candidates", json::Value(std::move(candidates))}},
      {"status", "connected"});
}

// Declares orvik_add with its input schema and the destructive hint, and registers a handler that
// captures deps by value.
void registerAddTool(Dependencies deps) {
  // env accepts an object whose values must all be strings.
  json::Object env{{"type", json::Value("object")},
                   {"description", json::Value("Environment variables for the connector (e.g., {\"GITHUB_TOKEN\": "
                                               "\"ghp_...\"})")},
                   {"additionalProperties", json::Value(json::Object{{"type", json::Value("string")}})}};
  mcp::Tool tool = Declare(
      deps, "orvik_add", "Add Connector",
      "Add an MCP server from a registry or URL as a connector. The connector is saved to config and hot-loaded so its "
      "tools are available immediately without restart. Pass the connector's exact canonical identifier "
      "('io.github.owner/repo', '@scope/pkg', 'npm:pkg') or a full URL; a short vendor name like 'github' is ambiguous "
      "and returns candidates to choose from instead of installing.",
      ObjectSchema(
          {{"server", Prop("string", "Exact package identifier (e.g., '@modelcontextprotocol/server-filesystem', "
                                     "'io.github.owner/repo') or URL (e.g., 'https://mcp.example.com/mcp'). A short "
                                     "vendor name returns candidates rather than installing one.")},
           {"name", Prop("string", "Custom name for the connector (default: derived from package name or URL)")},
           {"env", json::Value(std::move(env))},
           {"disabled", Prop("boolean", "Add the connector in disabled state (default: false). Disabled connectors are "
                                        "saved to config but not connected.")}},
          {"server"}),
      addOutputSchema(), {.destructive = true});
  AddManagementTool(
      deps, std::move(tool),
      [deps](const base::Context& ctx, mcp::ServerSession&,
             const mcp::CallToolParams& params) -> base::Result<mcp::CallToolResult> {
        std::string server, name;
        bool disabled = false;
        std::map<std::string, std::string> env;
        // A decoding failure is returned as the call's error, not as an error result. Absent or
        // null arguments leave the defaults set above.
        if (auto st = DecodeArgs(params.arguments, {{.key = "server", .text = &server},
                                                    {.key = "name", .text = &name},
                                                    {.key = "env", .strings = &env},
                                                    {.key = "disabled", .flag = &disabled}});
            !st) {
          return st.error();
        }
        // server is the only required input, and an empty string is treated the same as a missing
        // one.
        if (server.empty()) {
          return errResult(std::string("Error: 'server' parameter is required. Provide a package name (e.g., "
                                       "'@modelcontextprotocol/server-filesystem') or URL (e.g., '") +
                           kExampleURL + "').");
        }
        return handleAdd(ctx, server, name, env, disabled, deps);
      });
}

}  // namespace orvik::mcptools
