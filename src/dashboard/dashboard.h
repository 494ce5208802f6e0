// The dashboard server: a read-only JSON API over the local store, an
// event stream and the web app's pages, on one listen address.
//
//   dashboard::Config cfg{.Address = ":8080", .APIBasePath = "/api", .GuardrailConfigStore = store};
//   auto srv = dashboard::Server::New(store, cfg);
//   std::jthread t([&] { (void)(*srv)->Start(); });   // blocks until Stop
//   (*srv)->Stop(base::Context::Background());
//
// Only requests whose Host (and Origin, when sent) names the address being
// served are answered; a page elsewhere that resolves its own name to this
// machine gets 403. Every request writes one JSON access line to standard
// output.
//
// Thread safety: Start and Stop may be called from any thread; requests
// are served concurrently.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/server.h"
#include "src/dashboard/catalog.h"
#include "src/dashboard/hub.h"
#include "src/dashboard/rows.h"
#include "src/dashboard/signin.h"
#include "src/storage/storage.h"

namespace orvik::observability {
class Meter;
}
namespace orvik::guardrails {
class Registry;
}

namespace orvik::dashboard {

struct NavExtension {
  std::string id, label, href, section, icon;
};
struct Extensions {
  std::vector<NavExtension> nav;
};
// ExtensionProvider supplies extra navigation entries for the web app.
using ExtensionProvider = std::function<base::Result<Extensions>(const http::ServerRequest&)>;

// GuardrailNameLookup names custom guardrails by slug (Hub deployments).
class GuardrailNameLookup {
 public:
  virtual ~GuardrailNameLookup() = default;
  virtual base::Result<std::map<std::string, std::string>> LookupGuardrailNamesBySlug(
      const base::Context& ctx, const std::string& organization_id, const std::vector<std::string>& slugs) = 0;
};


// Config holds the server's inputs.
struct Config {
  std::string Address;
  std::string StoragePath;  // informational; the store is passed to New
  std::string APIBasePath;
  bool HubMode = false;
  bool AuthEnabled = false;
  // Hub sign-in: with AuthEnabled and a Kratos client the API asks for a
  // session (or, with a Hydra client, an accepted bearer token).
  const dashboard::KratosClient* KratosClient = nullptr;
  const dashboard::HydraClient* HydraClient = nullptr;
  // Resolves each signed-in user's workspaces on the data routes.
  dashboard::WorkspaceProvider* WorkspaceProvider = nullptr;
  http::Middleware AuthContextLoader;
  http::Middleware DataRouteGuard;
  ExtensionProvider Extensions;
  storage::GuardrailConfigStore* GuardrailConfigStore = nullptr;
  dashboard::GuardrailNameLookup* GuardrailNameLookup = nullptr;
  // Present only in Hub deployments: the admin log's events.
  dashboard::SecurityEventStore* SecurityEventStore = nullptr;
  // Present only in Hub deployments: receives one event per export.
  const secevents::Emitter* SecurityEventEmitter = nullptr;
  // Present only in Hub deployments: the connector catalogue's reports.
  dashboard::ServerCatalogStore* ServerCatalogStore = nullptr;
  bool DevMode = false;
  std::string DevUserID;
  std::shared_ptr<const observability::Meter> Meter;
};

class responseCollapser;

// ServesOnlyLoopback reports whether a listen address ("host:port") stays
// on the loopback interface: no host, "localhost", 127.0.0.0/8 or ::1.
bool ServesOnlyLoopback(const std::string& address);

class Server {
 public:
  // New builds the server; its only error is "initialize guardrail
  // registry: %w".
  static base::Result<std::unique_ptr<Server>> New(storage::Storage* store, Config cfg);
  ~Server();

  // Start serves on the configured address until Stop; a second call while
  // started fails with "server already started". After Stop it returns
  // http::kErrServerClosed; a listen failure is returned at once.
  base::Status Start();
  // Stop ends serving: open event streams and idle connections end at
  // once, requests in progress finish (or ctx ends first, whose error is
  // returned). Not started: nothing happens.
  base::Status Stop(const base::Context& ctx);

  // SetOnListen is called with the bound port once Start listens.
  void SetOnListen(std::function<void(int port)> fn) { on_listen_ = std::move(fn); }
  // SetAccessLog replaces where the access lines go (standard output).
  void SetAccessLog(std::function<void(std::string_view line)> fn) { access_log_ = std::move(fn); }

  const http::Router& Router() const { return router_; }

 private:
  Server(storage::Storage* store, Config cfg);
  void Routes();

  // Middleware.
  http::Middleware recoverMiddleware();
  http::Middleware requestIDMiddleware();
  http::Middleware accessLogMiddleware();
  http::Middleware hostCheckMiddleware();
  http::Middleware collapseGET(std::string permission);

  // Plain endpoints, stream and pages.
  base::Status handleHealth(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleConfig(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleAuthMe(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExtensions(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleStream(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleDashboard(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleStatic(http::ServerRequest&, http::ResponseWriter&);

  // Traffic and audit.
  base::Status handleListTraces(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetTrace(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListAudit(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetAuditEvent(http::ServerRequest&, http::ResponseWriter&);
  base::Result<std::vector<storage::ServerIdentityAliasMapping>> resolveServerIdentityMappings(
      const http::ServerRequest&, const std::string& id, const std::optional<std::vector<std::string>>& workspace_ids,
      const std::string& gateway_id);
  std::optional<std::map<std::string, std::string>> lookupCustomGuardrailNamesForEvents(
      const base::Context& ctx, const std::string& org_id, const std::vector<storage::AuditEvent>& events);

  // Downloads.
  base::Status handleExportTraces(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportTracesSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportAudit(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportAuditSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportSecurityEvents(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportSecurityEventsSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportServers(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportServersSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportTools(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportToolsSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportModels(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportModelsSelection(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportClients(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportClientsSelection(http::ServerRequest&, http::ResponseWriter&);

  // Connectors, tools, models and agents.
  base::Status handleListServers(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetServer(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGatewayServers(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListTools(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetTool(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListModels(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListClients(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetClient(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGatewayClients(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListServerCatalog(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleGetServerCatalog(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportServerCatalog(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleExportServerCatalogSelection(http::ServerRequest&, http::ResponseWriter&);
  // Guardrail catalogue and the Hub's admin log.
  base::Status handleGetGuardrailCatalog(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleListSecurityEvents(http::ServerRequest&, http::ResponseWriter&);
  base::Result<std::vector<storage::GuardrailConfigRecord>> listGuardrailConfigs(
      const base::Context& ctx, const std::string& org, const std::string& workspace, const std::string& gateway,
      const std::string& type, bool direct);

 public:
  // Server-identity filters of the lists, shared with their downloads.
  base::Status applyServerIdentityTraceFilter(const http::ServerRequest&, storage::TraceQueryOpts&);
  base::Status applyServerIdentityAuditFilter(const http::ServerRequest&, storage::AuditQueryOpts&);
  // Row builders shared with the downloads of the same tables.
  base::Result<std::vector<ServerInfo>> buildServerInfos(const base::Context& ctx,
                                                         const storage::TraceQueryOpts& traces,
                                                         const storage::AuditQueryOpts& audit);
  base::Status toolScopeFromQuery(const http::ServerRequest& req, const PermittedWorkspaces& permitted,
                                  storage::TraceQueryOpts& traces, storage::AuditQueryOpts& audit);
  base::Result<std::vector<ToolInfo>> buildToolInfos(const base::Context& ctx, const storage::TraceQueryOpts& traces,
                                                     const storage::AuditQueryOpts& audit);
  // truncated is set when the store cut the rows at kModelStatsRowLimit.
  base::Result<std::vector<ModelInfo>> buildModelInfos(const base::Context& ctx, const storage::TraceQueryOpts& traces,
                                                       bool* truncated = nullptr);
  base::Result<std::vector<ClientInfo>> buildClientInfos(const base::Context& ctx,
                                                         const storage::TraceQueryOpts& traces);
  // The rows of a table's list for one request: the scope from the query
  // (status errors), then the builder (other errors are store failures).
  base::Result<std::vector<ServerInfo>> serverTableRows(const http::ServerRequest& req,
                                                        const PermittedWorkspaces& permitted);
  base::Result<std::vector<ToolInfo>> toolTableRows(const http::ServerRequest& req,
                                                    const PermittedWorkspaces& permitted);
  base::Result<std::vector<ModelInfo>> modelTableRows(const http::ServerRequest& req,
                                                      const PermittedWorkspaces& permitted, bool* truncated = nullptr);
  base::Result<std::vector<ClientInfo>> clientTableRows(const http::ServerRequest& req,
                                                        const PermittedWorkspaces& permitted);
  // The catalogue list's rows for a scope; failures are status errors.
  base::Result<std::vector<ServerCatalogEntry>> buildServerCatalogEntries(const base::Context& ctx,
                                                                          const CatalogScope& scope);

 private:
  // Statistics.
  base::Status handleStats(http::ServerRequest&, http::ResponseWriter&);
  base::Status handleStatsTimeSeries(http::ServerRequest&, http::ResponseWriter&);

  Config cfg_;
  storage::Storage* store_;
  dashboard::GuardrailNameLookup* name_lookup_ = nullptr;
  std::shared_ptr<const guardrails::Registry> registry_;
  bool has_pages_ = false;
  std::unique_ptr<responseCollapser> collapser_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  std::shared_mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool serve_done_ = false;
  // The names a request's Host may carry, set when Start listens.
  std::vector<std::string> allowed_hosts_;
  bool any_ip_host_ = false;
  std::atomic<int> port_{0};
  std::function<void(int)> on_listen_;
  std::function<void(std::string_view)> access_log_;
};

}  // namespace orvik::dashboard
