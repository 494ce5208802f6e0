/*
 * Runs the `dashboard` command: opens and migrates the SQLite store, builds the dashboard server
 * over it, and prints a banner. It then serves on a separate thread until a signal arrives or the
 * server stops on its own. The serving thread stores Start's status in a promise and then cancels
 * the `ended` context, which is what wakes SignalQueue::Wait when the server ends first. After
 * serving has begun, teardown follows one order on both paths: stop signal delivery, destroy the
 * server, then close the store it reads. DashboardCmd binds flags into a shared DashboardOptions
 * and exits with runDashboard's code when it is nonzero.
 */
#include "src/modes/cli/commands/dashboard.h"

#include <csignal>
#include <cstdlib>
#include <future>

#include "lib/http/server.h"
#include "src/config/paths.h"
#include "src/dashboard/dashboard.h"
#include "src/storage/sqlite/store.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// DashboardURL is where the served address can be opened in a browser.
std::string DashboardURL(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]") {
    return "http://localhost" + (colon == std::string::npos ? address : address.substr(colon));
  }
  return "http://" + address;
}

}  // namespace

int runDashboard(const DashboardOptions& opts, const std::function<void(std::string_view)>& err,
                 std::shared_ptr<SignalQueue> signals, std::function<void(int)> on_listen) {
  auto line = [&](const std::string& text) { err(text + "\n"); };
  std::string path = opts.storage.empty() ? config::StateDir() + "/orvik.db" : opts.storage;

  auto opened = storage::sqlite::New({.Path = path});
  if (!opened) {
    line(styles::ErrorStyle.Render("Failed to open storage: " + opened.error().message()));
    return 1;
  }
  std::unique_ptr<storage::sqlite::Store> store = std::move(*opened);
  // On a migration failure the store is closed before returning, as on each later early return.
  if (auto st = store->Migrate(base::Context::Background()); !st) {
    (void)store->Close();
    line(styles::ErrorStyle.Render("Failed to migrate storage: " + st.error().message()));
    return 1;
  }
  dashboard::Config cfg;
  cfg.Address = opts.address;
  cfg.APIBasePath = "/api";
  cfg.DevMode = opts.dev;
  // The same store also backs the guardrail config. Both uses borrow the raw pointer, so store
  // must outlive srv.
  cfg.GuardrailConfigStore = store.get();
  auto srv = dashboard::Server::New(store.get(), cfg);
  if (!srv) {
    (void)store->Close();
    line(styles::ErrorStyle.Render("Failed to create dashboard server: " + srv.error().message()));
    return 1;
  }
  if (on_listen) (*srv)->SetOnListen(on_listen);

  line(styles::LogoSmall());
  line(styles::SuccessStyle.Render("Starting Orvik Dashboard..."));
  line("");
  line(styles::AccentStyle.Render("  Dashboard: ") + DashboardURL(opts.address));
  line(styles::FaintStyle.Render("  Storage:   " + path));
  if (!dashboard::ServesOnlyLoopback(opts.address)) {
    line(styles::WarningStyle.Render("Warning: the dashboard API is unauthenticated: anyone who can reach " +
                                     opts.address + " can read the recorded traffic"));
  }
  line("");
  line(styles::FaintStyle.Render("Press Ctrl+C to stop"));
  line("");

  // When no queue is passed, the process's own SIGINT and SIGTERM are captured. Tests pass a queue
  // they deliver to themselves.
  if (!signals) signals = SignalQueue::Notify({SIGINT, SIGTERM});
  auto [ended, end] = base::WithCancel(base::Context::Background());
  std::promise<base::Status> result;
  auto served = result.get_future();
  // end is copied into the thread. Calling it after Start returns is what lets Wait come back when
  // serving fails or finishes by itself.
  std::thread serving([&, end = end] {
    result.set_value((*srv)->Start());
    end();
  });

  int code = 0;
  // A nonzero result means a signal arrived first. Stop then makes Start return, and only after
  // that can the thread be joined.
  if (signals->Wait(ended) != 0) {
    line("");
    line(styles::FaintStyle.Render("Shutting down..."));
    if (auto st = (*srv)->Stop(base::Context::Background()); !st) {
      line(styles::WarningStyle.Render("Warning: " + st.error().message()));
    }
    serving.join();
    line(styles::FaintStyle.Render("Goodbye!"));
  } else {
    serving.join();
    base::Status st = served.get();
    // kErrServerClosed marks a deliberate close and is not reported. Any other failure, such as a
    // bind error, gives exit code 1.
    if (!st && !base::Is(st.error(), http::kErrServerClosed)) {
      line(styles::ErrorStyle.Render("Error: " + st.error().message()));
      code = 1;
    }
  }
  signals->Stop();
  // The server is destroyed before the store it points into is closed.
  srv->reset();
  (void)store->Close();
  return code;
}

std::unique_ptr<cmdline::Command> DashboardCmd() {
  auto opts = std::make_shared<DashboardOptions>();
  auto cmd = cmdline::NewCommand({
      .use = "dashboard",
      .short_help = "Start the Orvik dashboard web server",
      .long_help = "Start a web-based dashboard for monitoring Orvik's observability data.\n\n"
                   "The dashboard provides:\n"
                   "  - Real-time view of MCP traffic\n"
                   "  - Trace inspection and debugging\n"
                   "  - Audit log viewer\n"
                   "  - Connector status\n\n"
                   "Data is read from the SQLite storage backend.",
      .example = "  # Start dashboard on default port\n"
                 "  orvik dashboard\n\n"
                 "  # Start on custom port\n"
                 "  orvik dashboard --address :9090\n\n"
                 "  # Use custom storage path\n"
                 "  orvik dashboard --storage ~/.config/orvik/orvik.db",
      .args = cmdline::ArbitraryArgs(),
      .run = [opts](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        int code = runDashboard(*opts, [&c](std::string_view t) { c.Err(t); });
        // Failures have already been printed, so the process exits with the code instead of
        // returning an error status.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  cmd->StringFlag(&opts->address, "address", "a", ":8080", "Listen address for the dashboard");
  cmd->StringFlag(&opts->storage, "storage", "s", "", "Path to SQLite storage file");
  cmd->BoolFlag(&opts->dev, "dev", "", false, "Enable development tools (e.g., annotation widget)");
  return cmd;
}

}  // namespace orvik::cli::commands
