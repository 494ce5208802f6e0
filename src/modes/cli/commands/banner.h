// The start banner: a header before connectors are contacted and a status
// block once they have been, both printed on stderr (stdout carries MCP).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"

namespace orvik::cli::commands {

// UpstreamInfo is the part of an aggregator connector summary the banner
// shows.
struct UpstreamInfo {
  std::string Name;
  std::string State;  // "healthy", "timed_out", "needs_auth", "failed", "auth_in_progress", ...
  std::string StateReason;
  std::string TransportType;  // "stdio", "streamable-http", "sse", ...
  std::string AuthMethod;     // "pat", "oauth", "env_credential", ...
  int ToolCount = 0;
};

std::string renderStartHeader(const std::string& version, const std::string& profile);

std::string renderStartStatus(int enabled_count, int tools_registered, int resources_seen,
                              const std::vector<UpstreamInfo>& infos, const std::string& log_dir, bool is_terminal,
                              const std::string& profile, const std::string& config_flag,
                              const std::vector<std::string>& configured_agents);

std::string renderUpstreamInfoRow(const std::string& profile, const std::string& config_flag, const UpstreamInfo& info);
std::string upstreamRowIcon(const std::string& state);
std::vector<std::string> upstreamRowDetails(const std::string& profile, const std::string& config_flag,
                                            const UpstreamInfo& info);
// recoveryFlagSuffix repeats --profile and the --config value as typed, so
// a recovery hint works when pasted.
std::string recoveryFlagSuffix(const std::string& profile, const std::string& config_flag);
std::string renderUpstreamStatusLine(const UpstreamInfo& info);
std::string summaryDetail(int tools, int resources);
std::string countLabel(int count, const std::string& singular, const std::string& plural);
// prettyPath writes the home directory as "~".
std::string prettyPath(const std::string& path);

// NamesQueue is a one-slot queue of agent name lists.
class NamesQueue {
 public:
  // TryPut stores names unless a list is already there; never blocks.
  void TryPut(std::vector<std::string> names);
  // Take waits up to limit for a list.
  std::optional<std::vector<std::string>> Take(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<std::string>> value_;
};

// detectOrvikConfiguredClients lists, sorted, the agents whose
// configuration launches the gateway; empty on any error or after 3 s.
std::vector<std::string> detectOrvikConfiguredClients(const base::Context& ctx);
// firstResultOrTimeout returns the queued list, or an empty list when none
// arrives within limit.
std::vector<std::string> firstResultOrTimeout(const std::shared_ptr<NamesQueue>& queue, std::chrono::nanoseconds limit);
// detectOrvikConfiguredClientsBounded runs the detection on a task of its
// own and waits for it at most 3 s.
std::vector<std::string> detectOrvikConfiguredClientsBounded(const base::Context& ctx);

// resolveVerbose is the flag, else ORVIK_VERBOSE read as a boolean.
bool resolveVerbose(bool verbose_flag);

}  // namespace orvik::cli::commands
