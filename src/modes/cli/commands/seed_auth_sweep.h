// Once per gateway start: begin the OAuth sign-in of connectors seeded from
// the workspace profile that still need one, at most once a day per
// connector across all gateway processes of the profile (a marker file of
// attempts, guarded by a non-blocking lock so one process sweeps at a time).
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/modes/cli/commands/banner.h"

namespace orvik::cli::commands {

// The sign-in surface of the aggregator the sweep uses.
class seedAuthAggregator {
 public:
  virtual ~seedAuthAggregator() = default;
  virtual std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name) = 0;
  virtual std::vector<UpstreamInfo> UpstreamInfos() = 0;
};

struct seedAuthSweeper {
  seedAuthAggregator* aggregator = nullptr;
  std::set<std::string> seeded;   // connectors managed by the profile
  std::set<std::string> enabled;  // connectors enabled in the configuration
  std::string stateDir;
  std::chrono::hours cooldown{24};
  base::NowFunc now = base::Now;

  void run(const base::Context& ctx);
};

std::map<std::string, base::Time> readAttempts(const base::Context& ctx, const std::string& path);
void writeAttempts(const base::Context& ctx, const std::string& path, const std::map<std::string, base::Time>& m);

}  // namespace orvik::cli::commands
