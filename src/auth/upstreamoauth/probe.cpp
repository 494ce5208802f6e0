/*
 * Probes a server URL to learn whether it asks for bearer authentication. A GET is sent first and
 * returned as it is if WWW-Authenticate offers Bearer or the status is 5xx or 429. Otherwise an
 * initialize POST is sent. If that POST opened a session, the session is closed with a DELETE
 * carrying the session id and the protocol version read from the initialize response. Each
 * BearerProbe keeps the request as it was built alongside the response.
 */
#include "src/auth/upstreamoauth/probe.h"

#include <re2/re2.h>

#include "lib/base/strings.h"
#include "lib/http/url.h"

namespace orvik::upstreamoauth {

// The JSON-RPC initialize body that POST probes send.
const std::string_view kProbeInitializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"orvik","version":"probe"}}})";

namespace {

const RE2& BearerPattern() {
  // Case-insensitive; matches "bearer" as a whole scheme at the start of the value or after a
  // comma. For example, "Basic realm=x, Bearer" matches and "Bearerx" does not.
  static const RE2 re(R"((?i)(^|,)\s*bearer(\s|,|$))");
  return re;
}

const RE2& VersionPattern() {
  // Captures the quoted value of the first protocolVersion member in the text read so far.
  static const RE2 re(R"re("protocolVersion"\s*:\s*"([^"]*)")re");
  return re;
}

http::Client& DefaultProbeClient() {
  static http::Client client;
  return client;
}

void SetHeaders(http::Request& req, const HeaderMap& headers) {
  for (const auto& [k, v] : headers) req.header.Set(k, v);
}

}  // namespace

// Only http and https URLs are probed. The caller's headers are set first, so a POST's
// Content-Type and Accept override any the caller gave.
base::Result<BearerProbe> sendProbe(const base::Context& ctx, http::Client& client, std::string_view method,
                                    std::string_view url, const HeaderMap& headers) {
  auto parsed = http::ParseURL(url);
  if (!parsed) return base::Wrap(parsed.error(), "create OAuth probe request");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Wrap(base::Errorf("unsupported protocol scheme {}", base::Quote(parsed->scheme)),
                      "create OAuth probe request");
  }
  BearerProbe out;
  out.request.method = std::string(method);
  out.request.url = std::string(url);
  SetHeaders(out.request, headers);
  if (method == "POST") {
    out.request.body = std::string(kProbeInitializeBody);
    out.request.header.Set("Content-Type", "application/json");
    out.request.header.Set("Accept", "application/json, text/event-stream");
  }
  // A copy is sent so that out.request still holds the request as it was built.
  http::Request sent = out.request;
  auto resp = client.Do(ctx, std::move(sent));
  if (!resp) return base::Wrap(resp.error(), "probe server for OAuth");
  out.response = std::move(*resp);
  return out;
}

bool respAdvertisesBearerChallenge(const http::Response* resp) {
  if (!resp) return false;
  for (const auto& v : resp->header.Values("WWW-Authenticate")) {
    if (RE2::PartialMatch(v, BearerPattern())) return true;
  }
  return false;
}

std::string negotiatedProbeProtocolVersion(const base::Context& ctx, http::Response& init_resp) {
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kPiece = 8 << 10;
  // Reads up to 1 MiB in 8 KiB pieces and stops at the first match, end of body or read error, all
  // within a 3-second wait.
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  // A body that stalls is aborted when the wait ends, which wakes the read.
  http::Body* body = init_resp.body.get();
  base::Registration reg = wait_ctx.OnDone([body] { body->Abort(); });
  std::string seen;
  std::string version;
  char buf[kPiece];
  while (seen.size() < kLimit) {
    auto n = body->Read(buf, std::min(kPiece, kLimit - seen.size()));
    if (!n || *n == 0) break;
    seen.append(buf, *n);
    if (RE2::PartialMatch(seen, VersionPattern(), &version)) break;
  }
  // in_time is read before cancel(), since the check is meant to see whether the 3-second wait ran
  // out.
  bool in_time = !wait_ctx.Done();
  reg.Reset();
  cancel();
  // The default version is returned when none was found, and also when the wait ended, even if a
  // version was read.
  if (version.empty() || !in_time) return std::string(kDefaultProbeProtocolVersion);
  return version;
}

void terminateProbeSession(const base::Context& ctx, http::Client& client, std::string_view url,
                           const HeaderMap& headers, http::Response& init_resp) {
  // Without a session id there is nothing to close, and the initialize body is left unread.
  std::string session = init_resp.header.Get("Mcp-Session-Id");
  if (session.empty()) return;
  http::Request req{.method = "DELETE", .url = std::string(url)};
  SetHeaders(req, headers);
  req.header.Set("Mcp-Session-Id", session);
  req.header.Set("Mcp-Protocol-Version", negotiatedProbeProtocolVersion(ctx, init_resp));
  auto resp = client.Do(ctx, std::move(req));
  // The session is the server's to forget; a failed DELETE changes nothing
  // for the caller.
  base::IgnoreError(resp);
}

base::Result<BearerProbe> probeForBearerChallenge(const base::Context& ctx, std::string_view url,
                                                  const HeaderMap& headers, http::Client* client) {
  http::Client& c = client ? *client : DefaultProbeClient();
  auto get = sendProbe(ctx, c, "GET", url, headers);
  if (!get) return get.error();
  int status = get->response->status;
  if (respAdvertisesBearerChallenge(get->response.get()) || status >= 500 || status == 429) return get;
  // The GET response is dropped before the POST is sent.
  get->response.reset();
  auto post = sendProbe(ctx, c, "POST", url, headers);
  if (!post) return post.error();
  terminateProbeSession(ctx, c, url, headers, *post->response);
  return post;
}

}  // namespace orvik::upstreamoauth
