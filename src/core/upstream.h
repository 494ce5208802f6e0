// Records of the upstream aggregator: one connector's live record and its
// state, the summaries status views read, and the interface through which
// connector authentication events are recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/client.h"
#include "lib/mcp/protocol.h"
#include "src/config/config.h"

namespace orvik::observability {
class EventRecorder;
}

namespace orvik::core {

// `UpstreamState` says whether a connector can be used and, if not, why. The
// empty state counts as healthy in every test of health.
using UpstreamState = std::string;
inline constexpr std::string_view kStateHealthy = "healthy";
inline constexpr std::string_view kStateTimedOut = "timed_out";
inline constexpr std::string_view kStateNeedsAuth = "needs_auth";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateAuthInProgress = "auth_in_progress";

// AuthDetails are the details of an authentication event.
using AuthDetails = std::map<std::string, json::Value>;

// `AuthEventEmitter` receives connector authentication events. The
// aggregator always passes the principal "orvik". Implementations must be
// safe for concurrent use.
class AuthEventEmitter {
 public:
  virtual ~AuthEventEmitter() = default;
  virtual base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream,
                                         const std::string& principal, const std::string& reason,
                                         const AuthDetails& details) = 0;
  virtual base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream,
                                         const std::string& principal, const AuthDetails& details) = 0;
  virtual base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                          const AuthDetails& details) = 0;
};

// NewEventRecorderEmitter makes the audit-event recorder an emitter.
std::shared_ptr<AuthEventEmitter> NewEventRecorderEmitter(std::shared_ptr<observability::EventRecorder> recorder);

// UpstreamLists are a connector's tools, resources and prompts as it
// reported them (names not prefixed).
struct UpstreamLists {
  std::vector<mcp::Tool> Tools;
  std::vector<mcp::Resource> Resources;
  std::vector<mcp::Prompt> Prompts;
};

// `UpstreamClient` is one connector's record. The aggregator's lock guards
// every field below `Config` once the record is registered; a record that a
// connect attempt is building belongs to that attempt alone.
struct UpstreamClient {
  std::string Name;
  config::UpstreamServer Config;
  std::shared_ptr<mcp::Client> Client;
  // Session is present for a healthy connector and, as a rule, absent in
  // the other states.
  std::shared_ptr<mcp::ClientSession> Session;
  std::vector<mcp::Tool> Tools;
  std::vector<mcp::Resource> Resources;
  std::vector<mcp::Prompt> Prompts;
  UpstreamState State;
  // StateReason is empty for a healthy connector unless some of its tools
  // could not be offered because another connector already uses their
  // mirrored names; then it says which.
  std::string StateReason;
  std::string AuthLinkURL;
  bool Initialized = false;
  int ProcessPID = 0;
  std::string TransportType;  // "stdio", "sse", "streamable-http" or ""
  std::string AuthMethod;     // "oauth", "pat", "env_credential" or "none"
  std::string BinaryPath;
  // RefusedTools names the tools left out of the tool index because their
  // mirrored name was already routed to another connector; they are not
  // listed or mirrored either.
  std::set<std::string> RefusedTools;

  // reconnectMu serialises the operations that replace or drop this
  // connector's session; it is always taken before the aggregator's lock.
  std::mutex reconnectMu;
  // refreshMu guards the two flags of the tool-list refresh; a leaf lock.
  std::mutex refreshMu;
  bool refreshing = false;
  bool refreshPending = false;

  // `IsHealthy`: State is empty or "healthy".
  bool IsHealthy() const { return State.empty() || State == kStateHealthy; }
};

// `UpstreamStatus` is a connector's state and reason as stored.
struct UpstreamStatus {
  UpstreamState State;
  std::string StateReason;
};

// `UpstreamInfo` summarises a connector for status views.
struct UpstreamInfo {
  std::string Name;
  UpstreamState State;
  std::string StateReason;
  std::string TransportType;
  std::string AuthMethod;
  int ToolCount = 0;
  bool Enabled = false;
  int ProcessPID = 0;
};

// `UpstreamResult` is a connect's outcome: the record, never absent, and the
// error when connecting failed.
struct UpstreamResult {
  std::shared_ptr<UpstreamClient> client;
  std::optional<base::Error> error;
};

}  // namespace orvik::core
