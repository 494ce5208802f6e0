/*
 * Runs the start command. It loads and validates the config and begins the auto-link step, then a
 * Gateway carries the run through StartUp, Serve, Shutdown and EndOfLife in that order. StartUp
 * opens the store, telemetry, logs and the pipeline with its interceptors, and builds the
 * aggregator and the agent-facing MCP server. It then connects every enabled connector, launches
 * the background workers and serves MCP over the given input and output descriptors. Serve blocks
 * on the gateway context, which Gateway::Cancel ends on a signal, a worker fault, the agent
 * hanging up during start-up, or the end of the session. The helpers below provide the server's
 * instructions and icons, the log writers, the hub sync preconditions, the sync log and the update
 * binary handling.
 */
#include "src/modes/cli/commands/start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/mcp/server.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/transport.h"
#include "src/auth/upstreamoauth/core_auth.h"
#include "src/config/config.h"
#include "src/logging/context_handler.h"
#include "src/logging/rotating_writer.h"
#include "src/logging/slot.h"
#include "src/modes/cli/commands/banner.h"
#include "src/modes/cli/commands/signals.h"
#include "src/modes/mcp/tools/tools.h"
#include "src/modes/mcp/auth_middleware.h"
#include "src/modes/mcp/frontend.h"
#include "src/observability/events.h"
#include "src/observability/provider.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/interceptors/logging_interceptor.h"
#include "src/pipeline/interceptors/metrics_interceptor.h"
#include "src/pipeline/interceptors/trace_interceptor.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// Flushes after every write so messages appear at once, in the order written.
void Stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
void Warn(const std::string& text) { Stderr(styles::WarningStyle.Render(text) + "\n"); }
void Fatal(const std::string& text) { Stderr(styles::ErrorStyle.Render(text) + "\n"); }

// An unset variable and an empty one both give "".
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Sent to agents as the server instructions; serverInstructions appends kNoConnectorsParagraph
// when no connector is enabled.
const char* kInstructions =
    "Orvik is an MCP security proxy that provides observability and policy enforcement for MCP communications.\n\n"
    "When the user asks to add, install, or set up a connector (e.g. \"add the github mcp\"), use the `orvik_add` "
    "tool rather than your own MCP add command or configuration (e.g. `claude mcp add`, a settings panel, or editing "
    "an mcp.json/TOML file). Adding a connector through Orvik routes it via the proxy so it gets observability and "
    "policy enforcement; adding it directly to the agent bypasses Orvik entirely. Prefer the official hosted or "
    "remote MCP URL and resolve the connector's identity outside Orvik first, in this order: (1) check the public "
    "MCP server directory PulseMCP, whose page for a connector is at the path /servers/{slug} of its site, {slug} "
    "being the connector's short name (e.g. linear), and the vendor's official docs or site; (2) if those are "
    "unavailable or inconclusive, call `orvik_search`; (3) once the connector or endpoint is confirmed, call "
    "`orvik_add`. Fall back to a stdio or npm package only when no official remote endpoint exists.";

const char* kNoConnectorsParagraph =
    "This Orvik device has no connectors configured yet. The user may already have MCP servers configured directly "
    "in their agent that can be migrated into Orvik. Use the orvik_migrate tool to discover and migrate them, or "
    "suggest 'orvik add <connector>' to add new ones from the registry.";

// The same SVG text with the one colour substituted for {0} in both the stroke and the fill;
// serverIcons base64-encodes it once per theme.
std::string IconSVG(const char* fill) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"88\" height=\"76\" viewBox=\"0 0 88 76\">"
      "<path d=\"M44 2 86 38 44 74 2 38Z\" fill=\"none\" stroke=\"{0}\" stroke-width=\"6\"/>"
      "<path d=\"M44 22 66 38 44 54 22 38Z\" fill=\"{0}\"/></svg>",
      fill);
}

// Matches whole messages exactly, not substrings, walking depth first through the cause and then
// each joined error. For example, "read failed" caused by "EOF" matches the text "EOF".
bool ChainHasText(const base::Error& err, std::string_view text) {
  if (err.message() == text) return true;
  if (const base::Error* c = err.cause()) {
    if (ChainHasText(*c, text)) return true;
  }
  for (const auto& j : err.joined()) {
    if (ChainHasText(j, text)) return true;
  }
  return false;
}

// A sink that writes each record to stderr, then to the file.
class FanOutSink : public log::Sink {
 public:
  explicit FanOutSink(std::shared_ptr<log::Sink> file) : file_(std::move(file)) {}
  base::Status Write(std::string_view bytes) override {
    base::IgnoreError(log::StderrSink()->Write(bytes));  // the file copy is the one that counts
    return file_->Write(bytes);
  }

 private:
  std::shared_ptr<log::Sink> file_;
};

// InputHangupWatch calls on_hangup when every writer of fd has closed it
// (the agent went away) while the watch lives. It reads nothing, so what
// the agent already sent stays for the MCP server.
class InputHangupWatch {
 public:
  // With events set to 0 for fd, poll still reports POLLHUP, POLLERR and POLLNVAL, so incoming
  // data never wakes the loop and nothing is consumed.
  InputHangupWatch(int fd, std::function<void()> on_hangup) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Without an eventfd no thread starts and the watch does nothing; the destructor then returns
    // at once.
    if (stop_fd_ < 0) return;
    thread_ = std::jthread([this, fd, on_hangup = std::move(on_hangup)] {
      struct pollfd fds[2] = {{fd, 0, 0}, {stop_fd_, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // A poll failure other than EINTR, a stop request or an invalid fd ends the thread without
        // calling on_hangup.
        if (n < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
          on_hangup();
          return;
        }
      }
    });
  }
  // The eventfd write wakes poll through fds[1] so the thread exits. The thread is joined before
  // the eventfd is closed, so it never polls a closed descriptor.
  ~InputHangupWatch() {
    if (stop_fd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(stop_fd_, &one, sizeof one);
    (void)n;  // an eventfd write only fails on overflow
    if (thread_.joinable()) thread_.join();
    ::close(stop_fd_);
  }
  InputHangupWatch(const InputHangupWatch&) = delete;
  InputHangupWatch& operator=(const InputHangupWatch&) = delete;

 private:
  int stop_fd_ = -1;
  std::jthread thread_;
};

// Gateway holds everything one run of `start` creates.
struct Gateway {
  StartOptions opts;
  bool is_terminal = false;
  std::shared_ptr<config::Config> cfg;
  std::string path;
  std::string state_dir;
  // Cancelled when the auto-link step ends; runStart replaces it with the context from
  // beginStartAutoLinkOrSeed.
  AutoLinkDone auto_link_done = base::Context::Background();
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<observability::Provider> telemetry;
  LogWriters logs;
  std::optional<log::Logger> saved_logger;
  std::shared_ptr<observability::EventRecorder> recorder;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<GatewayAggregator> agg;
  std::unique_ptr<mcp::Server> server;
  mcpfront::Dependencies deps;
  // Number of enabled upstreams, counted in StartUp and used for the instructions, the connect
  // step and the banner.
  int enabled = 0;

  // The gateway context and its cancel cell.
  base::Context gw_ctx = base::Context::Background();
  std::mutex cancel_mu;
  base::CancelFunc gw_cancel;
  // Passed to every worker's goSafe and set by runStart on a fault of its own; Shutdown turns it
  // into exit code 1.
  std::atomic<bool> worker_panic{false};
  // The wait group: workers are added from the start task and from the
  // deferred Hub-sync task, and joined at shutdown, all under workers_mu.
  std::mutex workers_mu;
  std::vector<std::jthread> workers;
  std::shared_ptr<pendingUpdateState> pending = std::make_shared<pendingUpdateState>();
  std::shared_ptr<SyncLog> sync;
  std::unique_ptr<crashLogger> worker_crash;
  WorkerEnv env;

  // Serving.
  std::unique_ptr<mcp::StdioTransport> stdio;
  std::shared_ptr<mcp::ServerSession> session;
  std::jthread session_watcher;
  std::mutex serving_mu;
  std::optional<base::Error> session_end;  // why the session ended by itself
  bool serving_began = false;
  // Set by Serve only for an end that is not graceful, and makes the exit code 1.
  std::optional<base::Error> serving_error;

  // Signals.
  std::shared_ptr<SignalQueue> signals;
  std::jthread signal_task;
  // Cancelled in EndOfLife so the signal task's Wait returns 0 when no signal came.
  std::pair<base::Context, base::CancelFunc> process_end = base::WithCancel(base::Context::Background());

  // The banner is printed whole before "Shutting down..." of a signal
  // that arrived while connecting.
  std::mutex say_mu;
  bool banner_done = false;
  bool shutdown_said = false, shutdown_pending = false;
  // store_problem says why calls are refused or unguarded, when the store
  // could not be opened or migrated.
  std::string store_problem;

  bool aggregator_started = false;
  // Makes Shutdown run only once.
  bool shut_down = false;
  int exit_code = 0;

  // Copies the cancel function under cancel_mu and calls it outside the lock. Threads may call
  // this concurrently, and a call before StartUp sets gw_cancel does nothing.
  void Cancel() {
    base::CancelFunc f;
    {
      std::lock_guard lock(cancel_mu);
      f = gw_cancel;
    }
    if (f) f();
  }

  // Launch starts a worker with its own copy of the environment as it is
  // now, so later changes on the start task never race with it.
  void Launch(std::string name, WorkerBody body) { LaunchWith(env, std::move(name), std::move(body)); }
  // The worker owns a copy of worker_env. goSafe runs body and is given Cancel, so a worker that
  // faults ends the whole gateway.
  void LaunchWith(const WorkerEnv& worker_env, std::string name, WorkerBody body) {
    std::lock_guard lock(workers_mu);
    workers.emplace_back([this, worker_env = WorkerEnv(worker_env), name = std::move(name), body = std::move(body)]() mutable {
      WorkerEnv& own = worker_env;
      goSafe(name, worker_crash.get(), [this] { Cancel(); }, &worker_panic, [&] { body(own); });
    });
  }
  // AddWaiter counts a task that is not a worker in the wait group.
  void AddWaiter(std::function<void()> task) {
    std::lock_guard lock(workers_mu);
    workers.emplace_back(std::move(task));
  }
  // JoinWorkers waits for every worker, also for those started meanwhile.
  void JoinWorkers() {
    // Takes one thread at a time from the back under workers_mu and joins it outside the lock. A
    // worker or waiter that launches another while being joined therefore does not deadlock, and
    // the new thread is joined as well.
    for (;;) {
      std::jthread next;
      {
        std::lock_guard lock(workers_mu);
        if (workers.empty()) return;
        next = std::move(workers.back());
        workers.pop_back();
      }
      if (next.joinable()) next.join();
    }
  }

  // Before the banner is out this only records the notice, which SayBanner prints afterwards.
  // shutdown_said keeps the notice to at most one print.
  void SayShuttingDown() {
    std::lock_guard lock(say_mu);
    if (!banner_done) {
      shutdown_pending = true;
      return;
    }
    if (shutdown_said) return;
    shutdown_said = true;
    Stderr("\n" + styles::FaintStyle.Render("Shutting down...") + "\n");
  }
  // SayBanner prints the status block and then a shutdown notice that was
  // held back while it was being built.
  void SayBanner(const std::string& status) {
    std::lock_guard lock(say_mu);
    Stderr(status);
    banner_done = true;
    if (shutdown_pending && !shutdown_said) {
      shutdown_said = true;
      Stderr("\n" + styles::FaintStyle.Render("Shutting down...") + "\n");
    }
  }
};

// StartUp runs the start-up sequence up to serving; false means a fatal
// failure that ends the run with exit code 1.
bool StartUp(Gateway& g) {
  // Every hook may be empty; each step checks its hook and skips when none is set.
  StartHooks& hooks = startHooks();
  const config::Config& cfg = *g.cfg;

  // Store.
  std::string db = g.state_dir + "/orvik.db";
  // A store that fails to open does not end the run. The gateway goes on without telemetry, the
  // event recorder or the guardrail engine, and store_problem is printed under the header.
  if (auto store = storage::sqlite::New({.Path = db}); !store) {
    Warn("Warning: could not open storage: " + store.error().message());
    g.store_problem = "Calls are not recorded and no guardrails apply: could not open storage: " +
                      store.error().message();
  } else {
    // On a migration failure the store stays set, so telemetry, the recorder and admission are
    // still built on it.
    g.store = std::shared_ptr<storage::sqlite::Store>(std::move(*store));
    if (auto st = g.store->Migrate(base::Context::Background()); !st) {
      Warn("Warning: could not migrate storage: " + st.error().message());
      // Governance admission fails closed on a store it cannot read.
      g.store_problem = "Every call will be refused: could not migrate storage: " + st.error().message();
    } else {
      g.store->StartRollupBackfill();  // rows stored before the rollups, a few hours at a time
      // Calls hand their traces and audit events to one writer that
      // commits them in batches; Shutdown's Close writes what is still
      // queued.
      g.store->StartWriteQueue();
    }
  }

  // Guardrail catalogue.
  if (hooks.LoadGuardrailCatalog) {
    // A failed catalogue load is the only way StartUp returns false, and it does so before logs,
    // pipeline or aggregator exist.
    if (auto st = hooks.LoadGuardrailCatalog(); !st) {
      Fatal("Fatal: failed to load guardrail catalog: " + st.error().message());
      return false;
    }
  }

  // Telemetry (only with a store).
  if (g.store) {
    auto provider = observability::Provider::New(
        base::Context::Background(),
        {.ServiceName = "orvik", .ServiceVersion = g.opts.version, .Storage = g.store, .SampleRate = 0});
    if (!provider) {
      Warn("Warning: could not init telemetry: " + provider.error().message());
    } else {
      g.telemetry = *provider;
    }
  }

  // Log writers and loggers.
  g.logs = setupLogWriters(g.state_dir, g.opts.verbose);
  g.saved_logger = log::Default();
  auto app_handler = log::NewJSONHandler(g.logs.app)->WithAttrs({{"service", "gateway"}});
  log::SetDefault(log::Logger(logging::NewContextHandler(app_handler)));
  // Writes to the service log and is given to the logging interceptor as its canonical logger.
  log::Logger canonical(log::NewJSONHandler(g.logs.service));

  if (g.store) g.recorder = std::make_shared<observability::EventRecorder>(g.store);

  // Pipeline.
  g.pipeline = pipeline::New(g.telemetry, g.store);
  g.env.pipeline = g.pipeline;
  g.pipeline->AddInterceptor(pipeline::interceptors::NewTraceInterceptor(g.telemetry, g.store));
  g.pipeline->AddInterceptor(pipeline::interceptors::NewAuditInterceptor(g.recorder));
  g.pipeline->AddInterceptor(pipeline::interceptors::NewLoggingInterceptor(
      log::Default(), {pipeline::interceptors::WithCanonicalLogger(canonical),
                       pipeline::interceptors::WithTenantInfo({.Service = "gateway",
                                                               .GatewayID = cfg.Hub.GatewayID,
                                                               .WorkspaceID = cfg.Hub.WorkspaceID})}));
  g.pipeline->AddInterceptor(pipeline::interceptors::NewMetricsInterceptor(nullptr));

  // Each Launch copies env as it is at that moment, so every field a worker needs (deps,
  // gateway_ctx, sync) is set before the first Launch.
  g.env.version = g.opts.version;
  g.env.config = g.cfg;
  g.env.config_path = g.path;
  g.env.state_dir = g.state_dir;
  g.env.store = g.store;
  g.env.pending_update = g.pending;
  g.env.auto_link_done = g.auto_link_done;
  g.env.verbose = g.opts.verbose;

  // Guardrail engine (only with a store).
  if (g.store && hooks.AssembleGuardrailEngine) hooks.AssembleGuardrailEngine(g.env, *g.pipeline, g.opts.local_guardrails);

  // Aggregator, with the connectors' OAuth support installed first.
  static std::once_flag upstream_auth_once;
  // call_once installs the core upstream auth only once per process, even if runStart runs again.
  std::call_once(upstream_auth_once, [] { upstreamoauth::InstallCoreUpstreamAuth(); });
  g.agg = NewAggregator()(g.cfg);
  g.agg->SetPipeline(g.pipeline);
  if (g.recorder) g.agg->SetAuthEventEmitter(g.recorder);
  g.env.aggregator = g.agg;

  // Agent-facing server.
  for (const auto& [_, s] : cfg.Upstream) {
    if (s.Enabled) ++g.enabled;
  }
  mcp::Implementation impl{.name = cfg.Server.Name,
                           .title = kServerTitle,
                           .version = g.opts.version,
                           .website_url = kWebsiteURL,
                           .icons = serverIcons()};
  g.server = std::make_unique<mcp::Server>(impl, mcp::ServerOptions{.instructions = serverInstructions(g.enabled)});

  // Server admission, management tools, sign-in gate.
  mcpfront::ServerAdmissionFunc admission = mcpfront::UnavailableServerAdmission("governance store unavailable");
  if (g.store && hooks.NewServerAdmission) admission = hooks.NewServerAdmission(g.env);
  g.deps = mcpfront::Dependencies{.Aggregator = g.agg,
                                  .Server = g.server.get(),
                                  .Config = g.cfg,
                                  .ConfigPath = g.path,
                                  .Version = g.opts.version,
                                  .Icons = serverIcons(),
                                  .ServerAdmission = admission,
                                  .EventRecorder = g.recorder};
  g.env.deps = g.deps;
  mcptools::InstallManagementTools();
  mcpfront::RegisterTools(g.deps);
  mcpfront::RegisterLocalAuthMiddleware(*g.server, g.opts.signin_required, g.path);

  Stderr(renderStartHeader(g.opts.version, config::Profile()));
  if (!g.store_problem.empty()) {
    Stderr("  " + styles::StatusIcon("warning") + " " + styles::WarningStyle.Render(g.store_problem) + "\n\n");
  }

  // The callback registers an upstream's lists on the server when the aggregator reports it ready
  // after start-up, and it holds its own copy of deps.
  mcpfront::Dependencies deps = g.deps;
  g.agg->SetOnUpstreamReady([deps](mcpfront::UpstreamClient* client, const std::vector<mcp::Tool>& tools,
                                   const std::vector<mcp::Resource>& resources,
                                   const std::vector<mcp::Prompt>& prompts) {
    auto counts = mcpfront::RegisterSingleUpstreamCapabilities(client, tools, resources, prompts, deps);
    log::Info("registered upstream after async auth", {{"upstream", client ? client->Name : ""}, {"tools", counts.tools}});
  });

  // The gateway context and the signal handler come before any connector
  // process exists, so a signal during connecting still ends in order.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  g.gw_ctx = ctx;
  {
    std::lock_guard lock(g.cancel_mu);
    g.gw_cancel = cancel;
  }
  g.env.gateway_ctx = g.gw_ctx;
  // Only SIGINT and SIGTERM are caught. A signal prints the notice and cancels the gateway;
  // cancelling process_end in EndOfLife makes Wait return 0, and then nothing else happens.
  g.signals = SignalQueue::Notify({SIGINT, SIGTERM});
  g.signal_task = std::jthread([&g, stop = g.process_end.first] {
    if (g.signals->Wait(stop) != 0) {
      g.SayShuttingDown();
      g.Cancel();
    }
  });

  // Connect and mirror before serving, so an agent that lists tools once
  // right after initialize sees every connector's tools. An agent that goes
  // away meanwhile (its end of stdin closed) calls start-up off.
  mcpfront::RegistrationCounts counts;
  std::vector<UpstreamInfo> infos;
  // Skipped when no connector is enabled, or when a signal has already cancelled the gateway.
  if (g.enabled > 0 && !g.gw_ctx.Done()) {
    // The watch lives only for this block: a hang-up during Start cancels gw_ctx, the context
    // Start passes to every connect.
    InputHangupWatch watch(g.opts.in_fd, [&g] { g.Cancel(); });
    g.aggregator_started = true;
    g.agg->Start(g.gw_ctx);
    // Registration reads the aggregator's lists after Start has returned, so every connector that
    // came up healthy is on the server before serving begins.
    auto c = mcpfront::RegisterUpstreamCapabilities(g.deps);
    counts.tools = c.tools;
    counts.resources = c.resources;
    infos = g.agg->UpstreamInfos();
  }
  std::vector<std::string> agents;
  // Agent detection runs only on a terminal and only if not cancelled, and it uses its own context
  // rather than gw_ctx.
  if (g.is_terminal && !g.gw_ctx.Done()) agents = detectOrvikConfiguredClientsBounded(base::Context::Background());
  g.SayBanner(renderStartStatus(g.enabled, counts.tools, counts.resources, infos, g.state_dir + "/logs",
                                g.is_terminal, config::Profile(), g.opts.config_flag, agents));

  // Workers. sync.log is opened first so every worker's copy of the
  // environment has it.
  g.worker_crash = std::make_unique<crashLogger>(g.state_dir + "/crash.log", g.opts.version, cfg.Hub.GatewayID);
  g.sync = SyncLog::Open(g.state_dir + "/sync.log", g.opts.verbose);
  g.env.sync = g.sync;
  // The update checker runs unless ORVIK_NO_UPDATE_CHECK is exactly "1" or updates are disabled in
  // the config.
  if (hooks.runUpdateChecker && Getenv("ORVIK_NO_UPDATE_CHECK") != "1" && cfg.Update.Enabled) {
    g.Launch("update-checker", hooks.runUpdateChecker);
  }
  bool profile_seeded = false;
  // True when any upstream, enabled or not, is profile managed; the sweep also needs at least one
  // enabled connector.
  for (const auto& [_, s] : cfg.Upstream) profile_seeded = profile_seeded || s.IsProfileManaged();
  if (hooks.seedAuthSweep && g.enabled > 0 && profile_seeded) g.Launch("seed-auth-sweep", hooks.seedAuthSweep);

  if (hooks.rewriteOrvikCommandPathForManagedRuntime && hooks.ManagedRuntimeMigrationEnabled &&
      hooks.ManagedRuntimeMigrationEnabled(cfg)) {
    g.Launch("managed-runtime-client-rewrite", hooks.rewriteOrvikCommandPathForManagedRuntime);
  }

  // An empty enforcement setting means "default", and "off" builds no drift watcher.
  std::string mode = cfg.DriftDetection.Enforcement.empty() ? "default" : cfg.DriftDetection.Enforcement;
  WorkerBody drift;
  if (mode != "off" && hooks.buildDriftWatcher) drift = hooks.buildDriftWatcher(g.env, mode);

  auto launch = [&g](std::string name, WorkerBody body) { g.Launch(std::move(name), std::move(body)); };
  // There are three outcomes. With no blockers, hub sync starts now. With blockers and a gateway
  // ID already set, the reason is only logged. With blockers and no gateway ID, a waiter retries
  // once auto-link ends.
  std::vector<std::string> blockers = hubSyncBlockers(cfg);
  if (blockers.empty()) {
    if (hooks.startHubSync) hooks.startHubSync(g.env, launch);
  } else if (!cfg.Hub.GatewayID.empty()) {
    g.sync->Progress("Hub sync not starting: " + base::JoinStrings(blockers, ", "));
  } else {
    g.sync->Progress("Hub sync deferred: waiting for auto-link to complete");
    // Counted, not guarded: it only waits and then hands over to the starter.
    g.AddWaiter([&g, env = g.env] {
      // Wakes on whichever ends first: the auto-link step or the gateway.
      auto [either, wake] = base::WithCancel(g.env.auto_link_done);
      // Registering wake on the gateway context makes either event end the wait below.
      auto reg = g.gw_ctx.OnDone(wake);
      either.Wait();
      // A gateway that has ended wins over a finished auto-link, so no hub sync starts during
      // shutdown.
      if (g.gw_ctx.Done()) return;
      // The blockers are checked against the config file as it is now, not against the cfg loaded
      // at start-up.
      auto reloaded = config::Load(env.config_path);
      if (!reloaded) {
        g.sync->Progress("Auto-link completed, but failed to reload config: " + reloaded.error().message());
        return;
      }
      std::vector<std::string> still = hubSyncBlockers(*reloaded);
      if (!still.empty()) {
        g.sync->Progress("Auto-link completed but hub sync still cannot start: " + base::JoinStrings(still, ", "));
        return;
      }
      g.sync->Progress("Auto-link completed, starting hub sync");
      WorkerEnv hub_env = env;
      // Only this worker environment gets the reloaded config; g.env and g.cfg keep the one from
      // start-up.
      hub_env.config = std::make_shared<config::Config>(std::move(*reloaded));
      // The launcher keeps its own copy: the hook may hold on to it past
      // this task's end.
      auto launch_hub = [&g, hub_env](std::string name, WorkerBody body) {
        g.LaunchWith(hub_env, std::move(name), std::move(body));
      };
      if (startHooks().startHubSync) startHooks().startHubSync(hub_env, launch_hub);
    });
  }
  if (drift) g.Launch("drift-watcher", drift);

  // Serve.
  if (g.gw_ctx.Done()) return true;  // called off while starting: nothing to serve
  g.stdio = std::make_unique<mcp::StdioTransport>(g.opts.in_fd, g.opts.out_fd);
  auto session = g.server->Connect(g.gw_ctx, *g.stdio);
  g.serving_began = true;
  // A failed connect is treated like a session that ended: the error goes to session_end and the
  // gateway is cancelled, so Serve returns at once and reports it.
  if (!session) {
    std::lock_guard lock(g.serving_mu);
    g.session_end = session.error();
    g.Cancel();
  } else {
    g.session = *session;
    g.session_watcher = std::jthread([&g, s = g.session] {
      base::Error why = s->Wait();
      {
        std::lock_guard lock(g.serving_mu);
        // An end that comes after the gateway was already cancelled (by a signal, a worker fault
        // or Serve's own Close) is not recorded, so it counts as graceful.
        if (!g.gw_ctx.Done()) g.session_end = why;
      }
      g.Cancel();
    });
  }
  return true;
}

// Serve waits until serving ends and reports how it ended.
void Serve(Gateway& g) {
  // Also returns at once when StartUp returned early because start-up was called off.
  g.gw_ctx.Wait();
  std::optional<base::Error> end;
  {
    std::lock_guard lock(g.serving_mu);
    // session_end is read before Close, so the watcher's reaction to that Close cannot count as an
    // unexpected end.
    end = g.session_end;
  }
  if (g.session) base::IgnoreError(g.session->Close());  // the watcher then returns
  if (!end) {
    // Cancelled by a signal or a worker fault: a graceful end.
    Stderr(styles::FaintStyle.Render("Goodbye!") + "\n");
    return;
  }
  // EOF, a closed connection or a broken pipe, as when the agent closes its end, also ends
  // gracefully.
  if (isGracefulShutdownError(end)) {
    Stderr(styles::FaintStyle.Render("Goodbye!") + "\n");
    return;
  }
  // Only this path sets serving_error, which later makes the exit code 1.
  g.serving_error = end;
  g.sync->Progress("MCP server exited unexpectedly: " + end->message());
  if (g.worker_crash) g.worker_crash->logExit(*end);
  Stderr(styles::ErrorStyle.Render("Error: " + end->message()) + "\n");
}

// Runs in Shutdown after the workers are joined, so the update checker's pending result no longer
// changes. There are three outcomes. A downloaded binary on a managed install goes through the
// managed hook. Any other downloaded binary replaces the running executable unless Ctrl+C comes
// first. With no download, only a hint is printed.
void UpdateHandOff(Gateway& g) {
  StartHooks& hooks = startHooks();
  std::optional<pendingUpdateState::CheckResult> result;
  std::string downloaded;
  {
    std::lock_guard lock(g.pending->mu);
    result = g.pending->result;
    downloaded = g.pending->binaryPath;
  }
  if (!result || !result->UpdateAvailable) return;
  const std::string& latest = result->LatestVersion;
  SyncLog* sync = g.sync.get();
  bool managed = hooks.ShouldApplyManagedUpdate && hooks.ShouldApplyManagedUpdate(*g.cfg);
  if (!downloaded.empty() && managed) {
    Stderr(styles::InfoStyle.Render(fmt::format("Applying update v{}...", latest)) + "\n");
    base::Status st = hooks.ApplyDownloadedManaged
                          ? hooks.ApplyDownloadedManaged(base::Context::Background(), downloaded, latest)
                          : base::Status(base::New("managed updates are not available in this build"));
    if (!st) {
      if (sync) sync->Write("Managed update failed: " + st.error().message());
      Stderr(styles::WarningStyle.Render("Update failed: " + st.error().message()) + "\n");
    } else {
      if (sync) sync->Write("Managed update applied: v" + latest);
      Stderr(styles::SuccessStyle.Render("Updated to v" + latest) + "\n");
    }
    removeDownloadedUpdateBinary(downloaded, sync);
    return;
  }
  if (!downloaded.empty()) {
    Stderr(styles::InfoStyle.Render(fmt::format("Applying update v{}... (press Ctrl+C to skip)", latest)) + "\n");
    auto interrupt = SignalQueue::Notify({SIGINT});
    auto [done_ctx, done] = base::WithCancel(base::Context::Background());
    auto outcome = std::make_shared<std::optional<base::Status>>();
    std::mutex outcome_mu;
    std::string target = currentBinaryPath();
    std::jthread replacement([&, done = done] {
      base::Status st = hooks.replaceBinary ? hooks.replaceBinary(target, downloaded)
                                            : base::Status(base::New("binary replacement is not available in this build"));
      {
        std::lock_guard lock(outcome_mu);
        *outcome = st;
      }
      done();
    });
    // Wait ends either on SIGINT or when the replacement thread cancels done_ctx. It returns 0 in
    // the second case, which happens only after outcome has been set.
    int sig = interrupt->Wait(done_ctx);
    if (sig != 0) {
      Stderr(styles::FaintStyle.Render("Update skipped.") + "\n");
    } else {
      std::lock_guard lock(outcome_mu);
      // outcome holds the replacement's Status, which tests false on failure.
      if (!**outcome) {
        Stderr(styles::WarningStyle.Render("Update failed: " + (*outcome)->error().message()) + "\n");
      } else {
        Stderr(styles::SuccessStyle.Render("Updated to v" + latest) + "\n");
      }
    }
    interrupt->Stop();
    // A replacement under way is let finish before its source goes away,
    // so the executable is never left missing or half written.
    replacement.join();
    removeDownloadedUpdateBinary(downloaded, sync);
    return;
  }
  Stderr(styles::InfoStyle.Render(fmt::format("Update available: v{}. Run 'orvik update' to install.", latest)) + "\n");
}

// Workers are cancelled and joined before the aggregator, the evaluators, the pipeline and the
// store close, so no worker is still using the store when it closes.
void Shutdown(Gateway& g) {
  if (g.shut_down) return;
  g.shut_down = true;
  g.Cancel();
  g.JoinWorkers();
  UpdateHandOff(g);
  if (g.agg) {
    g.agg->Stop();
    // The callback holds the dependencies, which hold the aggregator: drop
    // it so the two can be freed.
    g.agg->SetOnUpstreamReady(nullptr);
  }
  if (g.store && startHooks().CloseEvaluators) startHooks().CloseEvaluators();
  if (g.pipeline) base::IgnoreError(g.pipeline->Close());
  if (g.store) {
    base::IgnoreError(g.store->Close());  // nothing is left to tell about it
  }
  // A serving error or any fault gives exit code 1; otherwise the code set so far stays.
  if (g.serving_error || g.worker_panic.load()) g.exit_code = 1;
}

// Runs on every way out, even after a failed StartUp. Closing the session lets its watcher return
// and be joined. Cancelling process_end frees the signal task. The previous default logger is
// restored before the log files close.
void EndOfLife(Gateway& g) {
  if (g.session) base::IgnoreError(g.session->Close());
  if (g.session_watcher.joinable()) g.session_watcher.join();
  if (g.sync) g.sync->Close();
  g.Cancel();
  g.process_end.second();
  if (g.signal_task.joinable()) g.signal_task.join();
  if (g.signals) g.signals->Stop();
  if (g.saved_logger) log::SetDefault(*g.saved_logger);
  // Closes only the rotating writers that setupLogWriters opened; stderr sinks have no closer.
  for (auto& close : g.logs.closers) close();
}

}  // namespace

// One StartHooks per process, built from DefaultStartHooks on first use; the returned reference
// lets callers replace members, and each run reads them as they are then.
StartHooks& startHooks() {
  static StartHooks hooks = DefaultStartHooks();
  return hooks;
}

// With 0 enabled connectors the no-connectors paragraph follows a blank line; any other count
// gives kInstructions alone.
std::string serverInstructions(int enabled_connectors) {
  std::string out = kInstructions;
  if (enabled_connectors == 0) out += std::string("\n\n") + kNoConnectorsParagraph;
  return out;
}

// Two icons, a near-black fill for light themes and a white fill for dark themes, each as a base64
// SVG data URI.
std::vector<mcp::Icon> serverIcons() {
  auto icon = [](const char* fill, const char* theme) {
    return mcp::Icon{.src = "data:image/svg+xml;base64," + base::Base64Encode(IconSVG(fill)),
                     .mime_type = "image/svg+xml",
                     .sizes = {"any"},
                     .theme = theme};
  };
  return {icon("#090909", "light"), icon("#FFFFFF", "dark")};
}

// Checks error identity first, then an exact message anywhere in the chain, then a substring of
// the top message. A null error is never graceful.
bool isGracefulShutdownError(const std::optional<base::Error>& err) {
  if (!err) return false;
  const base::Error& e = *err;
  if (base::Is(e, base::kErrEOF) || base::Is(e, mcp::kErrConnectionClosed) || base::Is(e, mcp::kErrBrokenPipe)) {
    return true;
  }
  for (const char* text : {"EOF", "unexpected EOF", "io: read/write on closed pipe", "broken pipe"}) {
    if (ChainHasText(e, text)) return true;
  }
  return base::Contains(e.message(), "server is closing: EOF");
}

// Opens app and service rotating writers in state_dir/logs. If the app writer fails, both logs go
// to stderr and no closer is added. If only the service writer fails, app keeps its file. With
// verbose, each file writer is wrapped so records also reach stderr.
LogWriters setupLogWriters(const std::string& state_dir, bool verbose) {
  std::string dir = state_dir + "/logs";
  LogWriters out;
  auto app = logging::NewRotatingWriter(dir, "app", logging::kSlotInterval, 144);
  if (!app) {
    Warn("Warning: could not create app log writer: " + app.error().message());
    out.app = out.service = log::StderrSink();
    return out;
  }
  std::shared_ptr<logging::RotatingWriter> app_writer = *app;
  out.app = verbose ? std::shared_ptr<log::Sink>(std::make_shared<FanOutSink>(app_writer)) : app_writer;
  out.closers.push_back([app_writer] { base::IgnoreError(app_writer->Close()); });
  auto service = logging::NewRotatingWriter(dir, "service", logging::kSlotInterval, 144);
  if (!service) {
    Warn("Warning: could not create service log writer: " + service.error().message());
    out.service = log::StderrSink();
    return out;
  }
  std::shared_ptr<logging::RotatingWriter> service_writer = *service;
  out.service = verbose ? std::shared_ptr<log::Sink>(std::make_shared<FanOutSink>(service_writer)) : service_writer;
  out.closers.push_back([service_writer] { base::IgnoreError(service_writer->Close()); });
  return out;
}

// An empty result means hub sync may start; a hub that is enabled, with a gateway ID but no token,
// gives only "hub auth token is empty".
std::vector<std::string> hubSyncBlockers(const config::Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Hub.Enabled) out.push_back("hub.enabled=false");
  if (cfg.Hub.GatewayID.empty()) out.push_back("hub.gateway_id is empty");
  if (cfg.Hub.GetAuthToken().empty()) out.push_back("hub auth token is empty");
  return out;
}

// Picks at most one background step and returns a context that is cancelled when that step ends.
// With no step, or no hook for it, the context is cancelled before return, so anyone waiting on it
// does not block.
AutoLinkDone beginStartAutoLinkOrSeed(const config::Config& cfg, const std::string& path, const std::string& version,
                                      bool verbose) {
  StartHooks& hooks = startHooks();
  bool signed_in = cfg.Hub.IsAuthenticated();
  std::string token = cfg.Hub.GetAuthToken();
  // A deploy key needs a signed-in hub and a token longer than two characters that starts with
  // kDeployKeyPrefix.
  bool deploy_key = signed_in && token.size() > 2 && base::HasPrefix(token, config::kDeployKeyPrefix);
  bool linked = !cfg.Hub.GatewayID.empty();
  bool no_link = !Getenv("ORVIK_NO_AUTO_LINK").empty();
  bool no_login = !Getenv("ORVIK_NO_AUTO_LOGIN").empty();

  // Branches are tried in order: not signed in, then a deploy key without a link, then a deploy
  // key with a link, then any other signed-in unlinked case. ORVIK_NO_AUTO_LOGIN blocks only the
  // first; ORVIK_NO_AUTO_LINK blocks the rest. Each task lambda copies cfg, path and version, so
  // the detached thread keeps its own copies.
  std::function<void()> task;
  if (!signed_in && !no_login) {
    if (hooks.autoLoginAndLink) task = [=] { hooks.autoLoginAndLink(cfg, path, version, verbose); };
  } else if (deploy_key && !linked && !no_link) {
    if (hooks.tryAutoLink) task = [=] { hooks.tryAutoLink(cfg, path, version, verbose); };
  } else if (deploy_key && linked && !no_link) {
    if (hooks.applyProfileSeedBounded) {
      task = [=] {
        if (auto st = hooks.applyProfileSeedBounded(path); !st) {
          Warn("Warning: could not seed profile connectors: " + st.error().message());
        }
      };
    }
  } else if (signed_in && !linked && !no_link) {
    if (hooks.tryAutoLink) task = [=] { hooks.tryAutoLink(cfg, path, version, verbose); };
  }
  auto [done, close] = base::WithCancel(base::Context::Background());
  if (!task) {
    close();
    return done;
  }
  // Not waited for: the step ends on its own and signals through `done`.
  std::thread([task, close = close] {
    task();
    close();
  }).detach();
  return done;
}

// O_TRUNC starts every run with an empty sync log. A failed open only warns, and the returned log
// then drops every write.
std::shared_ptr<SyncLog> SyncLog::Open(const std::string& path, bool verbose) {
  auto s = std::make_shared<SyncLog>();
  s->verbose_ = verbose;
  // Private like every file of the state directory; a sync log left wider
  // by an older run is narrowed.
  s->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (s->fd_ < 0) Warn(fmt::format("Warning: could not open sync log: open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // The mode is narrowed only for a regular file owned by this user that has group or other bits
  // set.
  if (s->fd_ >= 0 && ::fstat(s->fd_, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      st.st_uid == ::geteuid()) {
    (void)::fchmod(s->fd_, 0600);
  }
  return s;
}

// Each line gets a local-time stamp in "%Y-%m-%d %H:%M:%S" form and is sent in one write call
// under mu_, so concurrent lines do not interleave.
void SyncLog::Write(const std::string& msg) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string("[") + stamp + "] " + msg + "\n";
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    Warn(std::string("Warning: could not write sync log: ") + (n < 0 ? std::strerror(errno) : "short write"));
  }
}

// Goes to the terminal only with verbose, and always to the file.
void SyncLog::Progress(const std::string& msg) {
  if (verbose_) Stderr(styles::FaintStyle.Render(msg) + "\n");
  Write(msg);
}

// Goes to the terminal regardless of verbose, and to the file.
void SyncLog::Warning(const std::string& msg) {
  Stderr(styles::WarningStyle.Render(msg) + "\n");
  Write(msg);
}

// fd_ set to -1 makes a second Close and any later Write do nothing.
void SyncLog::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  if (::close(fd_) != 0) Warn(std::string("Warning: could not close sync log: ") + std::strerror(errno));
  fd_ = -1;
}

// A file that is already gone counts as removed; any other failure is only noted in the sync log.
void removeDownloadedUpdateBinary(const std::string& path, SyncLog* sync) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  if (sync) sync->Write(fmt::format("Downloaded update cleanup failed: remove {}: {}", path, std::strerror(errno)));
}

// Resolves the running executable through /proc/self/exe. It returns "" when that link cannot be
// read, and the unresolved target when canonicalising fails.
std::string currentBinaryPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

int runStart(const StartOptions& opts) {
  Gateway g;
  g.opts = opts;
  // is_terminal is what DisableColorIfNotTTY returns for stderr; it decides whether agent
  // detection runs and how the banner is rendered.
  g.is_terminal = styles::DisableColorIfNotTTY(stderr);

  auto loaded = config::LoadOrCreate(opts.config_flag);
  if (!loaded) {
    Fatal("Failed to load config: " + loaded.error().message());
    return 1;
  }
  g.cfg = std::make_shared<config::Config>(std::move(loaded->config));
  g.path = loaded->path;
  if (auto st = g.cfg->Validate(); !st) {
    Fatal("Invalid config: " + st.error().message());
    return 1;
  }
  if (startHooks().maybeRefreshLegacySystemInstall) {
    startHooks().maybeRefreshLegacySystemInstall(base::Context::Background(), *g.cfg, "start");
  }
  // Auto-link starts before the store and the connectors so it runs while they come up; StartUp's
  // deferred hub sync waits on this context.
  g.auto_link_done = beginStartAutoLinkOrSeed(*g.cfg, g.path, opts.version, opts.verbose);

  g.state_dir = config::StateDir();
  std::error_code ec;
  std::filesystem::create_directories(g.state_dir, ec);
  if (ec) {
    Warn("Warning: could not create config dir: mkdir " + g.state_dir + ": " + ec.message());
  } else {
    ::chmod(g.state_dir.c_str(), 0700);
  }

  // The start command's own fault guard, from here to the end.
  crashLogger main_crash(g.state_dir + "/crash.log", opts.version, g.cfg->Hub.GatewayID);
  std::optional<std::string> fault;
  std::string fault_stack;
  // Catches any exception from a step and keeps only the first fault and its stack, so crash.log
  // shows the first cause.
  auto guard = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (!fault) fault = e.what(), fault_stack = CurrentStack();
    } catch (const base::Error& e) {
      if (!fault) fault = e.message(), fault_stack = CurrentStack();
    } catch (...) {
      if (!fault) fault = "unknown exception", fault_stack = CurrentStack();
    }
  };

  bool ok = true;
  guard([&] {
    ok = StartUp(g);
    if (ok) Serve(g);
  });
  if (!ok) g.exit_code = 1;
  // Shutdown runs on every way out once the aggregator exists, also after
  // a fault, so no connector process is left behind.
  if (g.agg || g.store) guard([&] { Shutdown(g); });
  guard([&] { EndOfLife(g); });
  // A fault is logged to crash.log and forces exit code 1, whatever Shutdown set before.
  if (fault) {
    main_crash.logPanic("main", *fault, fault_stack);
    g.worker_panic.store(true);
    g.Cancel();
    g.exit_code = 1;
  }
  return g.exit_code;
}

// The flags live in a shared struct that the run callback captures, so run reads the values parsed
// into it.
std::unique_ptr<cmdline::Command> StartCmd(std::string version, bool signin_required) {
  struct Flags {
    std::string config;
    bool dev = false, verbose = false, local_guardrails = false;
  };
  auto flags = std::make_shared<Flags>();
  auto cmd = cmdline::NewCommand({
      .use = "start",
      .short_help = "Start Orvik as an MCP server",
      .long_help = "Start Orvik as an MCP server that proxies requests to your connectors.\n\n"
                   "Orvik acts as an intermediary between agents (like Claude Desktop or Cursor)\n"
                   "and their connectors, providing observability, policy enforcement, and security.",
      .example = "  # Start with default config\n  orvik start\n\n"
                 "  # Start with custom config\n  orvik start --config ~/.config/orvik/config.yaml",
      .run = [flags, version, signin_required](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // Checked before runStart; the process exits with code 1 instead of returning an error.
        if (flags->local_guardrails && !flags->dev) {
          Fatal("--local-guardrails requires --dev");
          std::fflush(nullptr);
          std::exit(1);
        }
        int code = runStart({.config_flag = flags->config,
                             .version = version,
                             .local_guardrails = flags->local_guardrails,
                             .verbose = resolveVerbose(flags->verbose),
                             .signin_required = signin_required});
        // A non-zero code ends the process directly after flushing all C streams, so the command
        // returns Ok only on success.
        if (code != 0) {
          std::fflush(nullptr);
          std::exit(code);
        }
        return base::Ok();
      },
  });
  cmd->StringFlag(&flags->config, "config", "c", "", "Path to configuration file");
  cmd->BoolFlag(&flags->dev, "dev", "", false, "Enable development mode");
  cmd->BoolFlag(&flags->verbose, "verbose", "v", false, "Stream diagnostic logs to the terminal");
  cmd->BoolFlag(&flags->local_guardrails, "local-guardrails", "", false,
                "Use config file guardrails over Hub (requires --dev)");
  cmd->MarkHidden("local-guardrails");
  return cmd;
}

}  // namespace orvik::cli::commands
