// Package core: the upstream aggregator.
//
// `Aggregator` keeps one MCP client connection per enabled connector, tracks
// each connector's state, offers the healthy connectors' tools (renamed to
// connector "__" tool), resources and prompts, and routes every tool call,
// resource read and prompt get through the request pipeline to the right
// connector, reconnecting once when the connection broke.
//
//   auto agg = core::NewAggregator(cfg);
//   agg->SetPipeline(pipeline);
//   agg->SetAuthEventEmitter(core::NewEventRecorderEmitter(recorder));
//   base::IgnoreError(agg->Start(ctx));            // each connector's outcome is its state
//   for (const auto& t : agg->GetAllTools()) Mirror(t);
//   auto result = agg->CallTool(ctx, "github__create_issue", args);
//   agg->Stop();                                    // closes every session, ends child processes
//
// Locks: the aggregator's read-write lock guards its maps and every changing
// field of a registered record; a record's reconnectMu is taken before it and
// never while it is held; no connector call, connect or catalogue fetch runs
// under it. The ready callback runs with it held for writing and must not
// call the aggregator.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "lib/mcp/client.h"
#include "lib/mcp/protocol.h"
#include "lib/mcp/transport.h"
#include "src/config/config.h"
#include "src/core/oauth_seam.h"
#include "src/core/upstream.h"
#include "src/pipeline/pipeline.h"
#include "src/sync/providers.h"

namespace orvik::core {

namespace internal {
class TaskGroup;
struct NotifyHook;
}  // namespace internal

// Sentinel errors of connector lifecycle operations, wrapped as "%w: %q"
// with the connector's name.
extern const base::Error ErrUpstreamNotConnected;   // "upstream is not connected"
extern const base::Error ErrUpstreamChangingState;  // "upstream is changing state; try again"
// Shared with the OAuth support (src/auth/upstreamoauth/errors.h), wrapped
// the same way.
using ::orvik::upstreamoauth::ErrUpstreamAlreadyConnected;            // "upstream is already connected"
using ::orvik::upstreamoauth::ErrUpstreamRemovedDuringAuthorization;  // "upstream removed during authorization; token discarded"

// ConnectFailure is what a failed connect makes of a connector: its state,
// reason, the reason word of its authentication event, and whether an auth
// method "none" becomes "oauth".
struct ConnectFailure {
  UpstreamState State;
  std::string Reason;
  std::string ReasonWord;
  bool OAuth = false;
};

// ConnectFailureFor maps a connect error to the connector's state: a
// context deadline gives "timed_out", a refused sign-in or an error that
// requires sign-in on a URL connector "needs_auth", anything else "failed".
ConnectFailure ConnectFailureFor(const std::string& name, const config::UpstreamServer& entry,
                                 const base::Error& err);

// `detectAuthMethod` labels an entry "oauth" (client_id set), "pat" (an
// Authorization header), "env_credential" (`hasAuthEnvVar`) or "none".
std::string detectAuthMethod(const config::UpstreamServer& entry);
// `hasAuthEnvVar`: an env name whose lower case holds "token", "api_key",
// "apikey", "secret", "password", "auth" or "credential".
bool hasAuthEnvVar(const std::map<std::string, std::string>& env);
// TransportLabel is "stdio" (a command), "sse" (a URL of at least 4 bytes
// ending in "/sse"), "streamable-http" (another URL) or "".
std::string TransportLabel(const config::UpstreamServer& entry);

// ChildEnvironment is a stdio connector's environment: this process's own,
// without the gateway's Hub credentials (ORVIK_DEPLOY_KEY and other ORVIK_
// variables that hold a token, secret or key), followed by the configured
// variables, which override inherited ones of the same name.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& env);

// `CanRefreshUpstreamToken`: a client registration with a token endpoint is
// stored for the connector in client_dir; every failure is no.
bool CanRefreshUpstreamToken(const std::string& client_dir, const std::string& name);

// `displayAvailable`: DISPLAY or WAYLAND_DISPLAY is set and not empty. It is
// the default of displayAvailableFn, which the sign-in consults before
// opening a browser.
bool displayAvailable();
extern std::function<bool()> displayAvailableFn;

// `listAllTools` follows tools/list pages; on an error it returns the tools
// collected so far together with the error.
struct ToolListing {
  std::vector<mcp::Tool> tools;
  std::optional<base::Error> error;
};
ToolListing listAllTools(const base::Context& ctx, mcp::ClientSession& session);
// `fetchCapabilities` reads the catalogue within 15 s of its own, ignoring
// ctx's cancellation; it never fails (what could not be listed is empty or,
// for tools, what was collected).
UpstreamLists fetchCapabilities(const base::Context& ctx, mcp::ClientSession& session);
// `refreshCapabilities` is the same but fails when the tool listing fails.
base::Result<UpstreamLists> refreshCapabilities(const base::Context& ctx, mcp::ClientSession& session);

// `isConnectionError`: the connection is gone (closed, ended, reset, broken
// pipe, closed network connection, client closing), as opposed to a
// cancelled call, an expired deadline or an answer of the connector.
bool isConnectionError(const std::optional<base::Error>& err);

// `buildCallToolParams` and `buildGetPromptParams` rebuild what is forwarded
// from a request as the request phase left it (redactions included).
base::Result<mcp::CallToolParams> buildCallToolParams(const pipeline::Request& req);
base::Result<mcp::GetPromptParams> buildGetPromptParams(const pipeline::Request& req);

class Aggregator : public sync::ToolCatalogProvider, public sync::UpstreamServersProvider {
 public:
  // ReadyCallback gets a connector that became healthy after a deferred
  // sign-in, with its lists. It runs with the aggregator's lock held for
  // writing and must not call the aggregator.
  using ReadyCallback = std::function<void(const std::shared_ptr<UpstreamClient>& client,
                                           const std::vector<mcp::Tool>& tools,
                                           const std::vector<mcp::Resource>& resources,
                                           const std::vector<mcp::Prompt>& prompts)>;

  // Connection is an opened MCP connection: the client, its session and the
  // child's process id (0 for remote connectors).
  struct Connection {
    std::shared_ptr<mcp::Client> client;
    std::shared_ptr<mcp::ClientSession> session;
    int pid = 0;
  };

  // Limits are the connector time limits; tests shorten them.
  struct Limits {
    std::chrono::nanoseconds connect = std::chrono::seconds(30);
    std::chrono::nanoseconds capability_wait = std::chrono::seconds(20);
    std::chrono::nanoseconds keepalive = std::chrono::seconds(30);
    std::chrono::nanoseconds oauth_completion = std::chrono::seconds(300);
    std::chrono::nanoseconds child_close_grace = std::chrono::seconds(5);
  };

  ~Aggregator() override;
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // ---- Start-up and views ----

  // `Start` connects every enabled connector in parallel and returns when
  // each is connected, failed or timed out (at most the connect limit plus
  // the catalogue wait). Each outcome is registered as soon as it arrives;
  // the lock is never held while waiting. Always Ok.
  base::Status Start(const base::Context& ctx);
  void SetOnUpstreamReady(ReadyCallback callback);
  std::map<std::string, UpstreamState> UpstreamStates();
  std::map<std::string, UpstreamStatus> UpstreamStatusSnapshots();
  // `UpstreamInfos`: one summary per registered connector, an empty state
  // shown as "healthy", reasons sanitised, sorted by LessUpstreamName.
  std::vector<UpstreamInfo> UpstreamInfos();
  // `UpstreamCapabilities`: the record's current lists (tools it could not
  // offer left out); empty lists for nullptr.
  UpstreamLists UpstreamCapabilities(const UpstreamClient* client);

  // ---- Catalogue and routing ----

  // `GetAllTools`: copies of every healthy connector's tools named
  // connector "__" tool; no length limit; no fixed order between connectors.
  std::vector<mcp::Tool> GetAllTools();
  std::vector<mcp::Resource> GetAllResources();
  std::vector<mcp::Prompt> GetAllPrompts();
  // `CallTool` routes one tool call; arguments is an object, or null when
  // the call has none.
  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             json::Value arguments);
  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri);
  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                               const std::optional<std::map<std::string, std::string>>& arguments);
  // `AddUpstream` connects one connector and registers it under name,
  // replacing any connector of that name (whose session is closed after
  // the swap). A connector that failed stays registered in its state; the
  // error then reads "adding upstream %q: %w".
  UpstreamResult AddUpstream(const base::Context& ctx, const std::string& name, const config::UpstreamServer& entry);
  size_t UpstreamCount();
  bool HasHealthyUpstream(const std::string& name);
  bool HasUpstream(const std::string& name);
  // `InsertUpstreamForTest` registers client as it is; the index is not
  // touched.
  void InsertUpstreamForTest(const std::string& name, std::shared_ptr<UpstreamClient> client);
  // `UpstreamSummary`: every configured connector, enabled or not, sorted by
  // name in byte order; reads the configuration under its shared lock.
  std::vector<::orvik::sync::UpstreamSummary> UpstreamSummary() override;
  void SetPipeline(std::shared_ptr<pipeline::Pipeline> p);
  std::shared_ptr<pipeline::Pipeline> Pipeline();
  // `SetAuthEventEmitter` also hands the emitter to the token store.
  void SetAuthEventEmitter(std::shared_ptr<AuthEventEmitter> emitter);

  // ---- Catalogue snapshot ----

  // `ToolCatalogSnapshot`: the deterministic tool catalogue of the healthy
  // connectors for the Hub. Never fails.
  sync::ToolCatalogReport ToolCatalogSnapshot(const base::Context& ctx) override;

  // ---- Changes after start-up ----

  // `DisconnectUpstream` removes the connector and closes its session;
  // ErrUpstreamNotConnected for an unknown name, ErrUpstreamChangingState
  // when it was replaced meanwhile.
  base::Result<std::shared_ptr<UpstreamClient>> DisconnectUpstream(const base::Context& ctx,
                                                                   const std::string& name);
  // `Stop` marks the aggregator stopped for good, removes every connector,
  // closes their sessions one after another and waits for its background
  // tasks. Always Ok; calling it again does nothing.
  base::Status Stop();

  // ---- Sign-in of remote connectors ----
  //
  // Carried out by the OAuth support through the hooks of oauth_seam.h;
  // without it each fails with "OAuth not enabled (no token store)".

  // `StartUpstreamAuthorization` is the link sign-in: it marks the connector
  // "auth_in_progress" with the authorization link, returns the link at once
  // and completes in one of the aggregator's background tasks (which Stop
  // waits for), making the connector healthy or failed.
  base::Result<std::string> StartUpstreamAuthorization(const base::Context& ctx, const std::string& name,
                                                       const config::UpstreamServer& entry);
  // `AuthorizeUpstream` is the terminal sign-in of the configured connector
  // name; link_cb, when set, gets the authorization URL before the browser
  // is opened. The aggregator's connections are not touched.
  base::Status AuthorizeUpstream(const base::Context& ctx, const std::string& name,
                                 std::function<void(const std::string&)> link_cb);
  // `RetriggerOAuth` is the re-authentication of a registered connector:
  // the authorization URL and the outcome (`ErrUpstreamAlreadyConnected`
  // for a healthy one, the pending link with `ErrReauthInProgress` for one
  // under way, else the link sign-in's).
  std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name);

  // ---- Internal operations, public for the sign-in flows and tests ----

  // `registerPendingAuthUpstream` registers a new "auth_in_progress" record
  // for name with the authorization link url, replacing any record of that
  // name (whose session is closed after the lock is released). Errors:
  // "aggregator is shutting down", `ErrUpstreamAlreadyConnected` ("%w: %q")
  // when the registered one is healthy.
  base::Status registerPendingAuthUpstream(const std::string& name, const std::string& url,
                                           const config::UpstreamServer& entry);
  // `startOAuthCompletion` runs `completeAsyncOAuthWith` (with an empty
  // binary path) over flow as a background task, then after (when set).
  void startOAuthCompletion(const std::string& name, std::function<base::Status(const base::Context&)> flow,
                            const config::UpstreamServer& entry, std::function<void()> after);
  // PendingAuthView is what re-authentication reads of a registered record,
  // under the aggregator's read lock.
  struct PendingAuthView {
    std::shared_ptr<UpstreamClient> record;
    std::mutex* reconnectMu = nullptr;  // the record's reconnect lock
    UpstreamState state;
    std::string authLinkURL;
    config::UpstreamServer config;
  };
  std::optional<PendingAuthView> lookupForReauth(const std::string& name);
  // `configuredOAuthClient` is the client id and secret of name's entry in
  // the aggregator's configuration (empty without one).
  std::pair<std::string, std::string> configuredOAuthClient(const std::string& name);

  // `connectUpstreamClient` connects one connector into a new record; the
  // ready signal, when given, fires once the MCP handshake succeeded.
  UpstreamResult connectUpstreamClient(const base::Context& ctx, const std::string& name,
                                       const std::function<void()>& ready, const config::UpstreamServer& entry);
  // `connectAndInit` opens one MCP connection and runs the handshake.
  base::Result<Connection> connectAndInit(const base::Context& ctx, const std::string& name,
                                          const config::UpstreamServer& entry);
  // `createHTTPTransport` is the transport of a remote connector.
  std::unique_ptr<mcp::Transport> createHTTPTransport(const base::Context& ctx, const std::string& name,
                                                      const config::UpstreamServer& entry);
  // `completeAsyncOAuthWith` finishes a deferred sign-in in the caller's task:
  // runs flow, connects, and makes the registered record healthy (calling
  // the ready callback) or marks it failed.
  void completeAsyncOAuthWith(const std::string& name, const std::string& binary_path,
                              const std::function<base::Status(const base::Context&)>& flow,
                              const config::UpstreamServer& entry);
  void markUpstreamFailed(const std::string& name, const std::string& reason);
  void onUpstreamToolListChanged(const std::string& name, const json::Value& notification);
  void runToolRefreshLoop(const std::string& name);
  void refreshUpstreamToolsOnce(const std::string& name);
  void recordDegradedAuthEvent(const base::Context& ctx, const std::string& name, const std::string& auth_method,
                               const std::string& reason_word, const std::optional<base::Error>& err);
  void emitDegradedAuthDetached(const base::Context& ctx, const std::string& name, const std::string& auth_method,
                                const std::string& reason_word, const std::optional<base::Error>& err);
  void printConnectionError(const base::Context& ctx, const std::string& name, const base::Error& err,
                            const config::UpstreamServer& entry);
  static void populateUserInfo(const base::Context& ctx, pipeline::Request& req);
  static void populateClientInfo(const base::Context& ctx, pipeline::Request& req);
  static void populateTenantInfo(const base::Context& ctx, pipeline::Request& req);
  static void populateRoleInfo(const base::Context& ctx, pipeline::Request& req);

  // The replaceable operations, set to the real ones by NewAggregator.
  std::function<base::Result<Connection>(const base::Context&, const std::string&, const config::UpstreamServer&)>
      connectAndInitFn;
  std::function<UpstreamLists(const base::Context&, mcp::ClientSession&)> fetchCapabilitiesFn;
  std::function<base::Result<UpstreamLists>(const base::Context&, mcp::ClientSession&)> refreshCapabilitiesFn;

  // SetLimitsForTest replaces the time limits; call it before Start.
  void SetLimitsForTest(const Limits& limits) { limits_ = limits; }
  // auth gives the OAuth support, or nullptr.
  const std::shared_ptr<UpstreamAuth>& auth() const { return auth_; }

 private:
  friend std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<config::Config> cfg,
                                                   std::shared_ptr<std::shared_mutex> config_mu);
  Aggregator(std::shared_ptr<config::Config> cfg, std::shared_ptr<std::shared_mutex> config_mu);

  struct toolMapping {
    std::string upstream;
    std::string originalName;
  };
  struct Collision {
    std::string tool;
    std::string mirrored;
    std::string holder;
  };
  struct StartResult {
    std::string name;
    config::UpstreamServer upstream;
    std::shared_ptr<UpstreamClient> client;
    std::optional<base::Error> err;
  };
  template <class R>
  struct CallKind;

  StartResult runStartConnector(const base::Context& ctx, const std::string& name,
                                const config::UpstreamServer& entry);
  UpstreamResult failedRecord(const std::string& name, const config::UpstreamServer& entry,
                              const std::string& reason);
  std::shared_ptr<UpstreamClient> timedOutRecord(const std::string& name, const config::UpstreamServer& entry,
                                                 const std::string& reason);
  // The *Locked helpers need mu_ held for writing.
  std::vector<Collision> indexLocked(UpstreamClient& rec);
  void unindexLocked(const std::string& name);
  void logCollisions(const std::string& name, const std::vector<Collision>& collisions);
  std::shared_ptr<mcp::ClientSession> currentSession(const UpstreamClient& rec);
  std::shared_ptr<AuthEventEmitter> emitter();
  // eventContext keeps ctx's values, not its cancellation, for 10 s: events
  // about a connect that ended by its deadline must still be recorded.
  static std::pair<base::Context, base::CancelFunc> eventContext(const base::Context& ctx);

  template <class R>
  base::Result<R> executeOnUpstream(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec,
                                    const std::shared_ptr<pipeline::Pipeline>& pipe, const std::string& auth_method,
                                    const json::Object& recorded, const CallKind<R>& kind);
  template <class R>
  base::Result<R> withReconnect(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec,
                                const std::function<base::Result<R>()>& attempt);
  std::shared_ptr<pipeline::Request> buildRequest(const base::Context& ctx, const UpstreamClient& rec,
                                                  std::string_view type, std::string_view method,
                                                  const json::Object& recorded, const std::string& auth_method,
                                                  const std::string* arguments_text = nullptr);
  base::Status reconnectUpstream(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec);

  std::shared_ptr<config::Config> config_;
  std::shared_ptr<std::shared_mutex> configMu_;
  std::map<std::string, std::shared_ptr<UpstreamClient>> clients_;
  mutable std::shared_mutex mu_;
  std::map<std::string, toolMapping> toolIndex_;
  std::shared_ptr<UpstreamAuth> auth_;
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  std::mutex emitterMu_;
  std::shared_ptr<AuthEventEmitter> authEmitter_;
  ReadyCallback onUpstreamReady_;
  bool stopped_ = false;
  Limits limits_;
  // life_ ends at Stop: background work (refreshes, deferred sign-ins,
  // abandoned start-up attempts) derives its contexts from it.
  base::Context life_ = base::Context::Background();
  base::CancelFunc cancelLife_;
  std::shared_ptr<internal::NotifyHook> hook_;
  std::unique_ptr<internal::TaskGroup> tasks_;
};

// `NewAggregator` makes an aggregator over cfg (which may be null) that
// connects nothing yet. config_mu is the lock that every in-process reader
// and writer of cfg's connector map takes; without one the aggregator uses
// a lock of its own.
std::shared_ptr<Aggregator> NewAggregator(std::shared_ptr<config::Config> cfg,
                                          std::shared_ptr<std::shared_mutex> config_mu = nullptr);

}  // namespace orvik::core
