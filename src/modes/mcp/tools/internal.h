// Building blocks the management tools share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/server.h"
#include "src/modes/mcp/frontend.h"
#include "src/modes/mcp/tools/tools.h"
#include "src/pipeline/request.h"

namespace orvik::config {
struct UpstreamServer;
}

namespace orvik::serveradd {
class GovernanceRecorder;
}

namespace orvik::mcptools {

struct Hints {
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

// ArgField binds one argument key to where its value goes: a string, a
// bool, an integer, an object of strings or a list of strings.
struct ArgField {
  std::string key;
  std::string* text = nullptr;
  bool* flag = nullptr;
  int64_t* integer = nullptr;
  std::map<std::string, std::string>* strings = nullptr;
  std::vector<std::string>* list = nullptr;
};

// DecodeArgs fills the targets from a tools/call's arguments; unknown keys
// are ignored, a value of the wrong type fails with "invalid arguments: ".
base::Status DecodeArgs(const json::Value& arguments, const std::vector<ArgField>& fields);

json::Value ObjectSchema(json::Object properties, std::vector<std::string> required = {});
json::Value Prop(const char* type, const char* description);

mcp::Tool Declare(const Dependencies& deps, std::string name, std::string title, std::string description,
                  json::Value input, std::optional<json::Value> output, Hints hints);
void AddManagementTool(const Dependencies& deps, mcp::Tool tool, mcp::ToolHandler handler);

std::string TrimSpace(std::string_view s);

// The connector-manager page, served as an MCP Apps resource.
inline constexpr const char* kServersAppURI = "ui://orvik/servers";
inline constexpr const char* kServersAppMimeType = "text/html;profile=mcp-app";
std::string_view ServersAppPage();

// GovernanceRecorderFor records admission decisions through the gateway's
// audit recorder; null without one.
std::shared_ptr<serveradd::GovernanceRecorder> GovernanceRecorderFor(const Dependencies& deps);

// handleAdd resolves, admits, saves and hot-loads one connector.
mcp::CallToolResult handleAdd(const base::Context& ctx, const std::string& server, const std::string& name,
                              const std::map<std::string, std::string>& env, bool disabled, const Dependencies& deps);

// The hosted branch of adding by URL: the connector goes into the calling
// user's Hub profile and a Hub-proxied sign-in is started.
mcp::CallToolResult handleHostedAdd(const base::Context& ctx, const std::string& url, const std::string& name,
                                    const Dependencies& deps, const pipeline::TenantContext& tenant);
// getOrRegisterClient reuses the user's stored client for the connector or
// registers (and stores) a new one.
base::Result<std::string> getOrRegisterClient(const base::Context& ctx, mcpfront::DCRClient& dcr,
                                              mcpfront::UpstreamCredentialStore& creds,
                                              const mcpfront::DiscoveryResult& discovered,
                                              const std::string& callback_url, const std::string& workspace_id,
                                              const std::string& connector_url, const std::string& user_id);
// tokenUsable: present, not empty, and not expired (no expiry counts as
// valid).
bool tokenUsable(const std::optional<mcpfront::UpstreamToken>& token);

// What the agent is shown of a connector's command line or URL: the
// values of credential-named options and a URL's user information and
// query values replaced by "[REDACTED]".
std::vector<std::string> RedactArgsForModel(std::vector<std::string> args);
std::string RedactURLForModel(std::string_view url);

// The link sign-in started for a remote connector that could not connect.
struct DeferredAuth {
  std::string message;  // the paragraph for the agent, with the link
  std::string link;
  bool issued = false;
};

// addHotReloadMessage mirrors a newly connected connector and says how many
// tools and resources it brought.
std::string addHotReloadMessage(const mcpfront::UpstreamClient* client, const Dependencies& deps);
// tryDeferredAuthLink starts the link sign-in of a URL connector; nothing
// for a local command or when it could not be started (logged).
DeferredAuth tryDeferredAuthLink(const base::Context& ctx, const std::string& name, const Dependencies& deps,
                                 const config::UpstreamServer& entry);

}  // namespace orvik::mcptools
