// The connector list of orvik_servers, exposed for tests and the
// connector-manager page.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/json/value.h"
#include "src/modes/mcp/aggregator_api.h"
#include "src/modes/mcp/tools/tools.h"

namespace orvik::config {
// Declared only by name here; servers.cpp includes the config header that defines it.
struct UpstreamServer;
}

namespace orvik::mcptools {

// One row of the list. State is the raw state string and StateReason the note shown under it. Rows
// built from config alone leave Healthy, CanReconnect, Transport, AuthMethod, ToolCount and
// ProcessPID at their defaults.
struct ServerInfoDTO {
  std::string Name;
  std::string State;
  std::string StateReason;
  bool Healthy = false;
  bool CanReconnect = false;
  std::string Transport;
  std::string AuthMethod;
  int ToolCount = 0;
  bool Enabled = false;
  int ProcessPID = 0;
};

// After buildServersOutput, Count equals Servers.size() and Healthy counts live rows only. The
// caller sets CanManage.
struct ServersOutput {
  int Count = 0;
  int Healthy = 0;
  std::vector<ServerInfoDTO> Servers;
  bool CanManage = false;
};

ServersOutput buildServersOutput(const std::vector<mcpfront::UpstreamInfo>& live,
                                 const std::optional<std::map<std::string, config::UpstreamServer>>& configured);
std::string renderServersText(int count, int healthy, const std::vector<ServerInfoDTO>& rows, bool can_manage);
json::Value ServersOutputJSON(const ServersOutput& out);
json::Value serversOutputSchema();
std::string reconnectReason(const std::string& state, const std::string& auth, const std::string& name);
std::string connectFailureHint(const std::string& state, const std::string& auth, const std::string& reason);
bool stdioStartupFailure(const std::string& reason);

}  // namespace orvik::mcptools
