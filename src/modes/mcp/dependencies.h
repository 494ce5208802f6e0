// `Dependencies`: what the start command hands to the front end's and the
// management tools' registration functions, by value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/mcp/protocol.h"
#include "lib/mcp/server.h"
#include "src/clients/server_admission.h"
#include "src/modes/mcp/aggregator_api.h"
#include "src/modes/mcp/hosted.h"

namespace orvik::config {
struct Config;
}
namespace orvik::observability {
class EventRecorder;
}

namespace orvik::mcpfront {

// The governance question about a connector, its answer and the function
// that answers: the agent-integration contract the management tools share
// with migration and the drift watcher.
using ServerAdmissionTarget = clients::ServerAdmissionTarget;
using ServerAdmission = clients::ServerAdmission;
using ServerAdmissionFunc = clients::ServerAdmissionFunc;

// UnavailableServerAdmission answers every question with an error carrying
// message.
ServerAdmissionFunc UnavailableServerAdmission(std::string message);

struct Dependencies {
  std::shared_ptr<AggregatorAPI> Aggregator;
  mcp::Server* Server = nullptr;
  std::shared_ptr<config::Config> Config;
  std::string ConfigPath;
  std::string Version;
  std::vector<mcp::Icon> Icons;
  ServerAdmissionFunc ServerAdmission;
  // EventRecorder is absent when the gateway runs without a store.
  std::shared_ptr<observability::EventRecorder> EventRecorder;
  // Filled only by a hosted gateway, which serves many workspaces through
  // one process; the stdio gateway leaves them empty.
  std::shared_ptr<ProxiedSignIn> UpstreamOAuth;
  std::shared_ptr<UpstreamCredentialStore> UpstreamCreds;
  std::shared_ptr<ProfileStore> Profiles;
  std::shared_ptr<OAuthDiscovery> Discovery;
  std::shared_ptr<DCRClient> DCR;
  std::string HubBaseURL;
};

}  // namespace orvik::mcpfront
