// The bearer-challenge probe: ask a remote connector whether it wants OAuth
// and hand back the answer that carries its challenge.
//
//   auto probe = probeForBearerChallenge(ctx, url, entry.Headers, nullptr);
//   if (!probe) return probe.error();           // "probe server for OAuth: ..."
//   bool oauth = respAdvertisesBearerChallenge(probe->response.get());
//
// A GET comes first; when its answer has no Bearer challenge and is neither
// 429 nor 500 and above, an MCP initialize POST follows, and a session that
// POST opened is ended with a DELETE.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/client.h"

namespace orvik::upstreamoauth {

// `kProbeInitializeBody` is the probe's compact JSON-RPC initialize request.
extern const std::string_view kProbeInitializeBody;
// `kDefaultProbeProtocolVersion`: "2025-06-18".
inline constexpr std::string_view kDefaultProbeProtocolVersion = "2025-06-18";

using HeaderMap = std::map<std::string, std::string>;

// `BearerProbe` is the request sent last and its answer; the caller owns
// the answer (destroying it closes the body).
struct BearerProbe {
  http::Request request;
  std::unique_ptr<http::Response> response;
};

// `probeForBearerChallenge` runs the probe. A null client is the platform's
// default client (no time limit of its own: ctx bounds the probe). Errors
// are `sendProbe`'s.
base::Result<BearerProbe> probeForBearerChallenge(const base::Context& ctx, std::string_view url,
                                                  const HeaderMap& headers, http::Client* client);

// `sendProbe` sends one request: a POST carries the initialize body with
// Content-Type "application/json" and Accept "application/json,
// text/event-stream" (over configured headers of those names). Errors:
// "create OAuth probe request: %w", "probe server for OAuth: %w".
base::Result<BearerProbe> sendProbe(const base::Context& ctx, http::Client& client, std::string_view method,
                                    std::string_view url, const HeaderMap& headers);

// `respAdvertisesBearerChallenge`: some WWW-Authenticate value has the
// scheme bearer (any case) at its start or after a comma.
bool respAdvertisesBearerChallenge(const http::Response* resp);

// `terminateProbeSession` sends DELETE with the session id of the
// initialize answer, if it has one; failures are ignored.
void terminateProbeSession(const base::Context& ctx, http::Client& client, std::string_view url,
                           const HeaderMap& headers, http::Response& init_resp);

// `negotiatedProbeProtocolVersion` reads up to 1 MiB of the initialize
// answer for its protocol version, for at most 3 s; "2025-06-18" when none
// is found in time. It consumes the body.
std::string negotiatedProbeProtocolVersion(const base::Context& ctx, http::Response& init_resp);

}  // namespace orvik::upstreamoauth
