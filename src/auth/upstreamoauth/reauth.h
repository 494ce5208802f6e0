// Re-authentication of a connector (the agent's reconnect tool): start a new
// link sign-in, or hand back the link of one that is under way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/config/config.h"

namespace orvik::upstreamoauth {

// `ReauthEntry` is what re-authentication reads of a registered connector.
struct ReauthEntry {
  // record identifies the registered record (and keeps it alive), so that a
  // record replaced between two look-ups is told apart.
  std::shared_ptr<const void> record;
  // reconnect_mu is the record's reconnect lock.
  std::mutex* reconnect_mu = nullptr;
  std::string state;
  std::string auth_link_url;
  config::UpstreamServer config;
};

struct ReauthHooks {
  // lookup reads the registered record under the aggregator's read lock.
  std::function<std::optional<ReauthEntry>(const std::string& name)> lookup;
  // start_authorization is the link sign-in.
  std::function<base::Result<std::string>(const base::Context&, const std::string& name,
                                          const config::UpstreamServer&)>
      start_authorization;
};

// `RetriggerOAuth` gives the authorization URL and the outcome. Errors: "no
// server named %q is connected to Orvik", "server %q is changing state; try
// again", `ErrUpstreamAlreadyConnected` ("upstream is already connected:
// \"name\""), `ErrReauthInProgress` (with the pending link, reopened in the
// browser), or the link sign-in's.
std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name,
                                                    const ReauthHooks& hooks);

}  // namespace orvik::upstreamoauth
