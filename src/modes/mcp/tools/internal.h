// Building blocks the management tools share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/server.h"
#include "src/modes/mcp/frontend.h"
#include "src/modes/mcp/tools/tools.h"

namespace orvik::mcptools {

struct Hints {
  bool read_only = false;
  bool destructive = false;
  bool open_world = false;
};

// ArgField binds one argument key to where its value goes: a string or a
// bool target.
struct ArgField {
  std::string key;
  std::string* text = nullptr;
  bool* flag = nullptr;
  int64_t* integer = nullptr;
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

}  // namespace orvik::mcptools
