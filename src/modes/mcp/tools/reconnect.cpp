/*
 * Gives agents a tool that restarts browser sign-in for one named connector and turns the outcome
 * into both a message and a structured result. The handler trims the name, refuses empty names and
 * hosted requests, then asks the aggregator to retrigger OAuth; success yields a link, and each
 * known error kind maps to its own status and advice. The structured output always holds name and
 * status, plus authUrl when a link is present, as the declared output schema describes.
 */
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/signin.h"
#include "src/core/auth_errors.h"
#include "src/modes/mcp/tools/internal.h"

namespace orvik::mcptools {
namespace {

// The link sign-in's validity, as the agent is told.
constexpr int kLinkValidityMinutes = 2;

// is_error is passed in by each caller: only the error status sets it, so already_healthy and
// in_progress read as normal results rather than failures.
mcp::CallToolResult ReconnectResult(std::string text, const std::string& name, const std::string& status,
                                    const std::string& link, bool is_error) {
  json::Object out{{"name", json::Value(name)}, {"status", json::Value(status)}};
  // authUrl is omitted for an empty link, so it appears only when there is something to open.
  if (!link.empty()) out.Set("authUrl", json::Value(link));
  return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))},
                             .structured_content = json::Value(std::move(out)),
                             .is_error = is_error};
}

}  // namespace

// kLinkValidityMinutes is used only in this message text.
std::string reconnectLinkMessage(const std::string& name, const std::string& link) {
  return name + " needs you to sign in again. Open this URL to authorize (valid for " +
         std::to_string(kLinkValidityMinutes) + " minutes):\n\n" + link +
         "\n\nIts tools come back automatically as soon as you finish signing in. If they don't appear, restart your "
         "agent or start a new conversation.";
}

mcp::CallToolResult handleReconnect(const base::Context& ctx, const std::string& name, const Dependencies& deps) {
  // The tool handler trims first, so a name of only spaces lands here too; the structured name is
  // left empty.
  if (name.empty()) {
    return ReconnectResult("Error: 'name' is required. Pass the server name shown in orvik_servers (e.g. \"linear\").",
                           "", "error", "", true);
  }
  // Hosted requests are refused before any OAuth call is made.
  if (isHostedRequest(ctx, deps)) {
    return ReconnectResult("Reconnecting isn't available on the hosted device yet.", name, "error", "", true);
  }
  // link can be non-empty even when st is an error, which the in-progress branch relies on.
  auto [link, st] = deps.Aggregator->RetriggerOAuth(ctx, name);
  if (st) return ReconnectResult(reconnectLinkMessage(name, link), name, "needs_auth_link", link, false);
  const base::Error& err = st.error();
  // Errors are tested with base::Is in this order and the first match wins; anything unmatched
  // falls to the generic message at the end.
  if (base::Is(err, upstreamoauth::ErrUpstreamAlreadyConnected)) {
    return ReconnectResult("'" + name + "' is already connected — no sign-in needed.", name, "already_healthy", "",
                           false);
  }
  if (base::Is(err, upstreamoauth::ErrReauthInProgress)) {
    // With the link of an ongoing sign-in the agent can reopen it; without one it can only wait.
    if (!link.empty()) {
      return ReconnectResult("Sign-in for '" + name +
                                 "' is already in progress. Open this link to finish (or wait for it to complete):\n\n" +
                                 link,
                             name, "in_progress", link, false);
    }
    return ReconnectResult("Sign-in for '" + name +
                               "' is already in progress — wait for it to finish, or reopen the authorization link if "
                               "you still have it.",
                           name, "in_progress", "", false);
  }
  if (base::Is(err, upstreamoauth::ErrConfidentialClientLink)) {
    return ReconnectResult("'" + name +
                               "' can't be re-authorized from your assistant — it needs a one-time sign-in on the "
                               "computer running Orvik. Ask the account admin to restart it there and complete the "
                               "sign-in.",
                           name, "error", "", true);
  }
  if (base::Is(err, upstreamoauth::ErrNoOAuthMetadata)) {
    return ReconnectResult("'" + name +
                               "' doesn't appear to use browser sign-in — Orvik found no OAuth support for it. It "
                               "likely authenticates with an API key or token (check its configuration), or the "
                               "connector may be unreachable.",
                           name, "error", "", true);
  }
  // Fallback for every other error; the text passes through SanitizeUpstreamError before it
  // reaches the model.
  return ReconnectResult("Couldn't start sign-in for '" + name + "': " + core::SanitizeUpstreamError(err), name,
                         "error", "", true);
}

void registerReconnectTool(Dependencies deps) {
  mcp::Tool tool = Declare(
      deps, "orvik_reconnect", "Reconnect Connector",
      "Authenticate or re-authenticate a connector that needs sign-in (shows as \"needs auth\" or \"failed\" in "
      "orvik_servers). Returns a link to open in your browser; the connector's tools come back automatically once you "
      "finish — no restart or terminal needed. Use this when a connector was added but never signed in, stopped "
      "working, asks to sign in again, or lost its authorization.",
      ObjectSchema(
          {{"name", Prop("string", "Name of the connector to re-authenticate, as shown in orvik_servers (e.g. 'linear').")}},
          {"name"}),
      ObjectSchema({{"name", Prop("string", "The connector name that was targeted.")},
                    {"status", Prop("string", "needs_auth_link | already_healthy | in_progress | error.")},
                    {"authUrl", Prop("string", "Authorization URL to open in a browser (set only when status is "
                                               "needs_auth_link).")}},
                   {"name", "status"}),
      {});
  AddManagementTool(deps, std::move(tool),
                    [deps](const base::Context& ctx, mcp::ServerSession&,
                           const mcp::CallToolParams& params) -> base::Result<mcp::CallToolResult> {
                      std::string name;
                      if (auto st = DecodeArgs(params.arguments, {{.key = "name", .text = &name}}); !st) {
                        return st.error();
                      }
                      // Trimming here means " linear " targets "linear".
                      return handleReconnect(ctx, TrimSpace(name), deps);
                    });
}

}  // namespace orvik::mcptools
