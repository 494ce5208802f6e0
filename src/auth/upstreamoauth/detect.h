// What a new connector needs before it is added: whether a remote one wants
// a sign-in and of which kind, and whether a local command speaks MCP over
// stdio (and which extra arguments make it do so).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/config/config.h"

namespace orvik::upstreamoauth {

// `AuthRequirement` is what a remote connector asks for.
struct AuthRequirement {
  std::string ServerName;
  std::string Type;        // "oauth" or "pat"
  std::string Message;
  std::string HeaderName;  // for "pat": "Authorization"
  std::string HeaderHint;  // for "pat": "Bearer YOUR_TOKEN"
  std::string EnvVar;      // never set here
};

// `DetectAuthRequirement`: nothing for a command; for a URL the probe's
// answer within 10 s: 401 or 403 give a requirement ("oauth" when the
// challenge names resource_metadata or the origin serves RFC 8414 metadata,
// else "pat"), another status of 400 or more "server returned status %d",
// below 400 nothing. Errors: "no command or URL specified", "server
// unreachable: %w" (refused, unknown host, time-out), other probe errors.
base::Result<std::optional<AuthRequirement>> DetectAuthRequirement(const base::Context& ctx,
                                                                   const std::string& name,
                                                                   const config::UpstreamServer& server);

// `ProbeStdioServer` starts the command and runs the MCP handshake with it.
// Errors: "MCP handshake failed: %w".
base::Status ProbeStdioServer(const base::Context& ctx, const std::string& command,
                              const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// `StdioProbeResult` is the outcome of `ProbeStdioServerWithFix`.
struct StdioProbeResult {
  bool Success = false;
  std::optional<base::Error> OriginalErr;
  std::vector<std::string> FixedArgs;
};

// `kStdioFixSuffixes` are the argument suffixes tried, best first.
extern const std::vector<std::vector<std::string>> kStdioFixSuffixes;

// StdioProbeLimits are the time limits of `ProbeStdioServerWithFix`: the
// first probe, all the suffix probes together, and each suffix probe.
struct StdioProbeLimits {
  base::Duration first = std::chrono::seconds(3);
  base::Duration all = std::chrono::seconds(5);
  base::Duration each = std::chrono::seconds(3);
};
// stdioProbeLimits is what the probes use; tests under sanitizers, where a
// child takes seconds to start, give them more room.
extern StdioProbeLimits stdioProbeLimits;

// `ProbeStdioServerWithFix` probes the command (3 s); when it printed
// something that is not MCP, it tries every suffix at once (3 s each, 5 s
// in all) and keeps the best one that works.
StdioProbeResult ProbeStdioServerWithFix(const base::Context& ctx, const std::string& command,
                                         const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env);

// `IsStdioProtocolError`: the text holds "invalid character" and "looking
// for beginning of value" (a child that printed plain text).
bool IsStdioProtocolError(const base::Error& err);

}  // namespace orvik::upstreamoauth
