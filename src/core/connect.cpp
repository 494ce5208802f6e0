// Connecting one connector: the MCP connection over stdio, streamable HTTP
// or SSE, the catalogue fetch, and how a failed connect becomes a state.
#include <memory>

#include "lib/base/process.h"
#include "lib/http/header.h"
#include "lib/log/log.h"
#include "lib/mcp/sse.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/streamable.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/core/internal/notify_hook.h"

namespace orvik::core {


namespace {

constexpr std::chrono::seconds kCapabilityFetchTimeout(15);

bool IsSSE(const std::string& url) { return url.size() >= 4 && url.compare(url.size() - 4, 4, "/sse") == 0; }

// ListingContext keeps ctx's values but not its cancellation and ends 15 s
// from now.
std::pair<base::Context, base::CancelFunc> ListingContext(const base::Context& ctx) {
  return base::WithTimeout(base::WithoutCancel(ctx), kCapabilityFetchTimeout);
}

UpstreamLists ListRest(const base::Context& ctx, mcp::ClientSession& session, std::vector<mcp::Tool> tools) {
  UpstreamLists out;
  out.Tools = std::move(tools);
  if (auto r = session.ListResources(ctx)) out.Resources = std::move(r->resources);
  if (auto p = session.ListPrompts(ctx)) out.Prompts = std::move(p->prompts);
  return out;
}

}  // namespace

ToolListing listAllTools(const base::Context& ctx, mcp::ClientSession& session) {
  ToolListing out;
  mcp::ListParams params;
  for (;;) {
    auto page = session.ListTools(ctx, params);
    if (!page) {
      out.error = page.error();
      return out;
    }
    for (auto& t : page->tools) out.tools.push_back(std::move(t));
    if (page->next_cursor.empty()) return out;
    params.cursor = page->next_cursor;
  }
}

UpstreamLists fetchCapabilities(const base::Context& ctx, mcp::ClientSession& session) {
  auto [lctx, cancel] = ListingContext(ctx);
  ToolListing tools = listAllTools(lctx, session);
  if (tools.error) {
    log::Default().Warn("ListTools failed during capability fetch",
                        {{"error", RedactAuthError(tools.error)}, {"tools_collected", tools.tools.size()}});
  }
  UpstreamLists out = ListRest(lctx, session, std::move(tools.tools));
  cancel();
  return out;
}

base::Result<UpstreamLists> refreshCapabilities(const base::Context& ctx, mcp::ClientSession& session) {
  auto [lctx, cancel] = ListingContext(ctx);
  ToolListing tools = listAllTools(lctx, session);
  if (tools.error) {
    cancel();
    return *tools.error;
  }
  UpstreamLists out = ListRest(lctx, session, std::move(tools.tools));
  cancel();
  return out;
}

UpstreamResult Aggregator::connectUpstreamClient(const base::Context& ctx, const std::string& name,
                                                 const std::function<void()>& ready,
                                                 const config::UpstreamServer& entry) {
  auto rec = std::make_shared<UpstreamClient>();
  rec->Name = name;
  rec->Config = entry;
  rec->TransportType = TransportLabel(entry);
  rec->AuthMethod = detectAuthMethod(entry);
  if (!entry.Command.empty()) {
    if (auto path = base::LookPath(entry.Command)) rec->BinaryPath = *path;
  }

  auto conn = connectAndInitFn(ctx, name, entry);
  if (!conn) {
    ConnectFailure f = ConnectFailureFor(name, entry, conn.error());
    rec->State = f.State;
    rec->StateReason = f.Reason;
    if (f.OAuth && rec->AuthMethod == "none") rec->AuthMethod = "oauth";
    auto [ectx, cancel] = eventContext(ctx);
    recordDegradedAuthEvent(ectx, name, rec->AuthMethod, f.ReasonWord, conn.error());
    cancel();
    return {rec, conn.error()};
  }

  if (ready) ready();
  rec->Client = conn->client;
  rec->Session = conn->session;
  rec->ProcessPID = conn->pid;
  rec->Initialized = true;
  rec->State = std::string(kStateHealthy);
  if (rec->AuthMethod == "none" && !entry.URL.empty() && !entry.HTTPClient && auth_ && auth_->HasStoredToken(name)) {
    rec->AuthMethod = "oauth";
  }
  if (auto e = emitter()) {
    auto [ectx, cancel] = eventContext(ctx);
    if (auto st = e->RecordAuthSuccess(ectx, name, "orvik", {{"auth_method", rec->AuthMethod}}); !st) {
      log::Default().Warn("failed to record auth success event", {{"upstream", name}, {"error", st.error()}});
    }
    cancel();
  }
  UpstreamLists lists = fetchCapabilitiesFn(ctx, *conn->session);
  rec->Tools = std::move(lists.Tools);
  rec->Resources = std::move(lists.Resources);
  rec->Prompts = std::move(lists.Prompts);
  return {rec, std::nullopt};
}

base::Result<Aggregator::Connection> Aggregator::connectAndInit(const base::Context& ctx, const std::string& name,
                                                               const config::UpstreamServer& entry) {
  mcp::ClientOptions opts;
  std::shared_ptr<internal::NotifyHook> hook = hook_;
  opts.tool_list_changed = [hook, name](mcp::ClientSession&, const json::Value& params) {
    hook->ToolListChanged(name, params);
  };
  opts.keepalive = limits_.keepalive;
  auto client = std::make_shared<mcp::Client>(mcp::Implementation{.name = "orvik", .version = "1.0.0"}, opts);

  std::unique_ptr<mcp::Transport> transport;
  if (!entry.URL.empty()) {
    transport = createHTTPTransport(ctx, name, entry);
  } else if (entry.Command.empty()) {
    return base::New("either command or url is required");
  } else {
    mcp::CommandOptions co;
    co.argv.push_back(entry.Command);
    co.argv.insert(co.argv.end(), entry.Args.begin(), entry.Args.end());
    co.env = ChildEnvironment(entry.Env);
    co.close_grace = limits_.child_close_grace;
    transport = std::make_unique<mcp::CommandTransport>(std::move(co));
  }

  auto session = client->Connect(ctx, *transport);
  if (!session && !entry.URL.empty() && IsTransientAuthError(session.error())) {
    log::Default().Info("transient error connecting to upstream, retrying",
                        {{"server", name}, {"error", RedactAuthError(session.error())}});
    session = client->Connect(ctx, *transport);
  }
  if (!session) return base::Wrap(session.error(), "failed to connect");
  return Connection{client, *session, (*session)->ProcessID()};
}

std::unique_ptr<mcp::Transport> Aggregator::createHTTPTransport(const base::Context&, const std::string& name,
                                                                const config::UpstreamServer& entry) {
  bool sse = IsSSE(entry.URL);
  std::shared_ptr<http::Transport> transport;
  bool plain = false;
  if (entry.HTTPClient) {
    // A caller-supplied client is used as it is: no headers, no OAuth.
    transport = entry.HTTPClient->transport();
    plain = true;
  } else {
    transport = http::DefaultTransport();
    if (!entry.Headers.empty()) {
      http::Header headers;
      for (const auto& [k, v] : entry.Headers) headers.Set(k, v);
      transport = std::make_shared<http::HeaderTransport>(std::move(headers), transport);
    }
  }

  if (sse) {
    if (!plain && auth_) {
      auto wrapped = auth_->WrapSSE(name, entry.URL, transport);
      if (!wrapped) {
        log::Default().Warn("OAuth setup failed", {{"server", name}, {"error", RedactAuthError(wrapped.error())}});
      } else {
        transport = *wrapped;
      }
    }
    return std::make_unique<mcp::SSEClientTransport>(
        mcp::SSEClientOptions{.endpoint = entry.URL, .http_transport = transport});
  }

  std::shared_ptr<mcp::OAuthHandler> oauth;
  if (!plain && auth_) {
    std::string client_id, client_secret;
    {
      std::shared_lock<std::shared_mutex> cl(*configMu_);
      if (config_) {
        auto it = config_->Upstream.find(name);
        if (it != config_->Upstream.end()) {
          client_id = it->second.ClientID;
          client_secret = it->second.ClientSecret;
        }
      }
    }
    oauth = auth_->StreamableHandler(name, entry.URL, client_id, client_secret);
  }
  return std::make_unique<mcp::StreamableClientTransport>(
      mcp::StreamableClientOptions{.endpoint = entry.URL, .http_transport = transport, .oauth = oauth});
}

}  // namespace orvik::core
