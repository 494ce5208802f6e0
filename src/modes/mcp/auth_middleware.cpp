/*
 * Implements the management-tool sign-in gate as a receiving middleware that every incoming
 * request passes through. Only tools/call requests naming a tool in kGatedManagementTools are
 * checked, and each such call runs the current CheckHubAuthAt checker against the captured config
 * path. A failed check becomes an ordinary tool result with isError set rather than a protocol
 * error. localAuthErrorMessage picks the text from the outcome.
 */
#include "src/modes/mcp/auth_middleware.h"

#include "lib/log/log.h"

namespace orvik::mcpfront {
namespace {

// Appended to every refusal. Two messages end with its last sentence; the generic one adds a CI
// hint after it.
const char* kAgentHint =
    "If you are an AI agent: run `orvik login --no-browser` in the background, read the authorize URL from its "
    "output, and share that URL with the user to open in their browser. Login completes automatically once they "
    "finish \u2014 retry this tool after they confirm.";

}  // namespace

const std::set<std::string> kGatedManagementTools = {
    "orvik_add", "orvik_enable", "orvik_disable", "orvik_remove", "orvik_reconnect", "orvik_search", "orvik_servers",
};

mcp::CallToolResult errResult(std::string text) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::Content::Text(std::move(text)));
  r.is_error = true;
  return r;
}

// Any outcome without its own case falls to the generic text, kAuthRequired included. The gate
// never passes kOk here.
std::string localAuthErrorMessage(HubAuthOutcome failure) {
  switch (failure) {
    case HubAuthOutcome::kInvalidDeployKeyFormat:
      return "Orvik Hub authentication required: the configured deploy key has an invalid format (expected a " +
             DeployKeyPrefix() +
             " prefix). Fix ORVIK_DEPLOY_KEY / hub.deploy_key, or run `orvik login` instead. " + kAgentHint;
    case HubAuthOutcome::kSessionExpired:
      return std::string("Orvik Hub authentication required: your session has expired. ") + kAgentHint;
    default:
      return std::string("Orvik Hub authentication required. ") + kAgentHint +
             " For CI/headless environments, set ORVIK_DEPLOY_KEY or configure hub.deploy_key instead.";
  }
}

void RegisterLocalAuthMiddleware(mcp::Server& server, bool signin_required, std::string config_path) {
  // With sign-in not required, no middleware is added at all, so calls pay nothing.
  if (!signin_required) return;
  server.AddReceivingMiddleware([config_path](mcp::MethodHandler next) -> mcp::MethodHandler {
    return [next, config_path](const base::Context& ctx, mcp::ServerSession& session, const std::string& method,
                               json::Value params) -> base::Result<json::Value> {
      // Other methods, and params that are not an object, go on unchanged. The params value is
      // moved, not copied.
      if (method != "tools/call" || !params.IsObject()) return next(ctx, session, method, std::move(params));
      std::string tool = params.GetString("name");
      if (!kGatedManagementTools.count(tool)) return next(ctx, session, method, std::move(params));
      // The false argument makes a missing file a load failure rather than something created.
      HubAuthCheck check = CheckHubAuthAt()(config_path, false);
      if (check.load_failed) {
        log::Default().WarnContext(ctx, "local auth middleware: could not load config, denying call",
                                   {{"tool", tool}, {"path", config_path}, {"error", *check.error}});
        // Encoded as a successful response whose tool result is an error, so the agent reads the
        // text instead of getting a transport failure.
        return mcp::Encode(errResult(
            "Could not verify Orvik Hub authentication (config unreadable). Run `orvik login` and try again."));
      }
      if (check.outcome != HubAuthOutcome::kOk) return mcp::Encode(errResult(localAuthErrorMessage(check.outcome)));
      return next(ctx, session, method, std::move(params));
    };
  });
}

}  // namespace orvik::mcpfront
