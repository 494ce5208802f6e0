/*
 * Inspects a connector before it is added. For a URL it probes once for a bearer challenge and
 * classifies the answer by status and challenge, making a second request to the origin's
 * authorization-server metadata only when no challenge names resource_metadata. For a command it
 * runs the MCP handshake with the connector's environment. When that handshake fails because the
 * child printed plain text, ProbeStdioServerWithFix retries every argument suffix on its own
 * thread at once. Reports are gathered under a mutex and condition variable until the
 * lowest-indexed working suffix is certain, and then the rest are cancelled. The shared
 * stdioProbeLimits global bounds every probe.
 */
#include "src/auth/upstreamoauth/detect.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/mcp/client.h"
#include "lib/mcp/stdio.h"
#include "src/auth/upstreamoauth/child_env.h"
#include "src/auth/upstreamoauth/probe.h"

namespace orvik::upstreamoauth {

// The order is the preference: when several suffixes work, the one with the lowest index wins.
const std::vector<std::vector<std::string>> kStdioFixSuffixes = {
    {"--stdio"}, {"server"}, {"serve"}, {"server", "--stdio"}, {"server", "--mcp-only"}, {"start", "--stdio"}, {"--mcp"},
};

bool IsStdioProtocolError(const base::Error& err) {
  const std::string& t = err.message();
  return base::Contains(t, "invalid character") && base::Contains(t, "looking for beginning of value");
}

namespace {

// Only the scheme and host of the URL are kept, so a path such as /mcp is dropped before the
// well-known path is appended. A parse failure, missing host, transport error or any status other
// than 200 all yield false.
bool ServesAuthServerMetadata(const base::Context& ctx, const std::string& url) {
  auto u = http::ParseURL(url);
  if (!u || u->host.empty()) return false;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  http::Client client(http::DefaultTransport(), std::chrono::seconds(5));
  auto resp = client.Get(c, u->scheme + "://" + u->host + "/.well-known/oauth-authorization-server");
  cancel();
  return resp && (*resp)->status == 200;
}

}  // namespace

base::Result<std::optional<AuthRequirement>> DetectAuthRequirement(const base::Context& ctx,
                                                                   const std::string& name,
                                                                   const config::UpstreamServer& server) {
  // A configured command wins over a URL and is never treated as needing auth here.
  if (!server.Command.empty()) return std::optional<AuthRequirement>();
  if (server.URL.empty()) return base::New("no command or URL specified");
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  http::Client client(http::DefaultTransport(), std::chrono::seconds(10));
  auto probe = probeForBearerChallenge(c, server.URL, server.Headers, &client);
  if (!probe) {
    cancel();
    const std::string& t = probe.error().message();
    // Transport failures are told apart by their message text; only refused connections, unknown
    // hosts and time-outs are labelled as unreachable.
    if (base::Contains(t, "connection refused") || base::Contains(t, "no such host") || base::Contains(t, "timeout")) {
      return base::Wrap(probe.error(), "server unreachable");
    }
    return probe.error();
  }
  int status = probe->response->status;
  auto challenges = probe->response->header.Values("WWW-Authenticate");
  // The status and challenge values are copied out first, then the response is released and the 10
  // s context ended.
  probe->response.reset();
  cancel();
  // For example, 200 or 302 give no requirement and 500 gives "server returned status 500"; only
  // 401 and 403 go on.
  if (status != 401 && status != 403) {
    if (status >= 400) return base::Errorf("server returned status {}", status);
    return std::optional<AuthRequirement>();
  }
  std::string message = status == 401 ? "This server requires authentication."
                                      : "Access denied. A valid authentication token is required.";
  bool oauth = false;
  for (const auto& v : challenges) oauth = oauth || base::Contains(v, "resource_metadata");
  // The fallback request uses ctx, not c, because c was already cancelled above;
  // ServesAuthServerMetadata sets its own 5 s limit.
  if (!oauth) oauth = ServesAuthServerMetadata(ctx, server.URL);
  AuthRequirement req{.ServerName = name};
  if (oauth) {
    req.Type = "oauth";
    req.Message = "This server uses OAuth authentication.";
  } else {
    req.Type = "pat";
    req.Message = message;
    req.HeaderName = "Authorization";
    req.HeaderHint = "Bearer YOUR_TOKEN";
  }
  return std::optional<AuthRequirement>(req);
}

base::Status ProbeStdioServer(const base::Context& ctx, const std::string& command,
                              const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // The argv is the command followed by the given args unchanged.
  mcp::CommandOptions opts;
  opts.argv.push_back(command);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The probed package gets what a connector child gets: never the
  // gateway's own Hub credentials.
  opts.env = ConnectorEnvironment(env);
  opts.close_grace = std::chrono::seconds(1);
  mcp::CommandTransport transport(std::move(opts));
  mcp::Client client({.name = "orvik-probe", .version = "1.0.0"});
  auto session = client.Connect(ctx, transport);
  if (!session) return base::Wrap(session.error(), "MCP handshake failed");
  // A failure while closing is ignored, because success means only that the handshake completed.
  base::IgnoreError((*session)->Close());  // the probe only needed the handshake
  return base::Ok();
}

StdioProbeLimits stdioProbeLimits;

StdioProbeResult ProbeStdioServerWithFix(const base::Context& ctx, const std::string& command,
                                         const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env) {
  StdioProbeResult out;
  {
    // The first probe, with the arguments as given, is bounded by the first limit alone.
    auto [c, cancel] = base::WithTimeout(ctx, stdioProbeLimits.first);
    auto st = ProbeStdioServer(c, command, args, env);
    cancel();
    if (st) {
      out.Success = true;
      return out;
    }
    out.OriginalErr = st.error();
    // Only a plain-text protocol error leads to the suffix search; any other failure, such as a
    // missing command, returns with just OriginalErr set.
    if (!IsStdioProtocolError(st.error())) return out;
  }

  struct Report {
    size_t index;
    bool ok;
  };
  const size_t n = kStdioFixSuffixes.size();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> reports;
  // The all context bounds the suffix probes together; each task further limits itself to each,
  // derived from all.
  auto [all, cancel_all] = base::WithTimeout(ctx, stdioProbeLimits.all);
  std::vector<std::vector<std::string>> candidates;
  // Each candidate is the original args plus one suffix, for example {"-c", s} followed by
  // "server", "--stdio".
  for (const auto& suffix : kStdioFixSuffixes) {
    std::vector<std::string> a = args;
    a.insert(a.end(), suffix.begin(), suffix.end());
    candidates.push_back(std::move(a));
  }
  std::optional<size_t> best;
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < n; ++i) {
      tasks.emplace_back([&, i, all = all] {
        auto [c, cancel] = base::WithTimeout(all, stdioProbeLimits.each);
        bool ok = static_cast<bool>(ProbeStdioServer(c, command, candidates[i], env));
        cancel();
        // Tasks append reports in the order they finish, not in index order.
        std::lock_guard<std::mutex> lock(mu);
        reports.push_back({i, ok});
        cv.notify_all();
      });
    }
    std::vector<bool> reported(n, false);
    size_t seen = 0;
    std::unique_lock<std::mutex> lock(mu);
    // The waiter consumes new reports and keeps best as the lowest working index. It may stop once
    // every lower index has reported, since those can only have failed. For example, if index 4
    // reports success first, it waits for 0 to 3; if index 2 then succeeds, it waits only for 0
    // and 1. When nothing works, the loop ends after all n reports.
    while (seen < n) {
      cv.wait(lock, [&] { return reports.size() > seen; });
      for (; seen < reports.size(); ++seen) {
        reported[reports[seen].index] = true;
        if (reports[seen].ok && (!best || reports[seen].index < *best)) best = reports[seen].index;
      }
      if (best) {
        bool lower_done = true;
        for (size_t j = 0; j < *best; ++j) lower_done = lower_done && reported[j];
        if (lower_done) break;
      }
    }
    // The lock is released before cancelling so that tasks still running can take mu to record
    // their report and finish; reports arriving after the break are ignored.
    lock.unlock();
    // The answer is known: end the remaining probes; the tasks are joined
    // when they have stopped their children.
    cancel_all();
  }
  // Without a working suffix Success stays false and only OriginalErr describes the failure.
  if (best) {
    out.Success = true;
    out.FixedArgs = candidates[*best];
  }
  return out;
}

}  // namespace orvik::upstreamoauth
