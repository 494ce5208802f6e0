// The diagnostics report: one installation described for remote debugging
// (build, platform, the configuration with every secret masked, detected
// agents, install state, log tails, Hub link), printed or uploaded to the
// Hub. Every free text in it passes `sanitizeDiagnosticText`.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/clients/detector.h"
#include "src/config/config.h"

namespace orvik::cli::commands {

// `dryRunDiagnostics` assembles the payload and writes it as indented JSON
// and a newline to out; nothing is sent.
base::Status dryRunDiagnostics(const base::Context& ctx, const config::Config& cfg, const std::string& config_path,
                               const std::string& version, const std::function<void(std::string_view)>& out);

// `reportDiagnostics` uploads the payload to the Hub under trigger
// ("doctor", "auto_link") through the Hub client, which first refreshes an
// access token that is about to expire (the refreshed token is written to
// cfg and, with a path, to the configuration file). Errors: "config is
// required", "device is not authenticated with Orvik Hub", "refreshing hub
// auth: %w", "collecting diagnostics payload: %w", "uploading diagnostics
// report: %w".
base::Status reportDiagnostics(const base::Context& ctx, config::Config* cfg, const std::string& config_path,
                               const std::string& version, const std::string& trigger);

// `collectDiagnosticsPayload` is the assembly; it only reads.
base::Result<json::Value> collectDiagnosticsPayload(const base::Context& ctx, const config::Config& cfg,
                                                    const std::string& config_path, const std::string& version);

// `buildRedactedConfigSnapshot` is the configuration as YAML with tokens,
// the system prompt, profile values, connector env, headers, secrets,
// URL credentials and query values, secret-bearing arguments and the
// secret-looking values of guardrail configurations masked; cfg is not
// changed. Error: "marshal redacted config: %w".
base::Result<std::string> buildRedactedConfigSnapshot(const config::Config& cfg);

// `readDiagnosticsArtifact` reads the last 16 KiB of one log file. Links
// are not followed and only regular files owned by this user are read (a
// shared directory like /tmp lets anyone place a file or link there).
json::Value readDiagnosticsArtifact(const std::string& path);

// `sanitizeDiagnosticText` replaces the home directory with "~" and the
// host name with "[REDACTED_HOSTNAME]", then masks credential-shaped text,
// URL credentials and query values, values after secret-named flags and
// e-mail addresses.
std::string sanitizeDiagnosticText(std::string_view text);

// `RedactUpstreamSecretsForDisplay` is a copy of server whose env and
// headers values, non-empty client_secret and extra inline values are
// "[REDACTED]" (keys kept).
config::UpstreamServer RedactUpstreamSecretsForDisplay(const config::UpstreamServer& server);

// Replaceable seams: agent detection and the host name.
extern std::function<clients::DetectAllResult(const base::Context&)> diagnosticsDetectClients;
extern std::function<std::string()> diagnosticsHostname;

// kDiagnosticsArtifactLimit is how much of each log file is read.
inline constexpr int64_t kDiagnosticsArtifactLimit = 16384;

}  // namespace orvik::cli::commands
