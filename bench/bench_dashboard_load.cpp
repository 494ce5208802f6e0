// Load on the dashboard API with wrk: a store of 1M traces (30 days up to
// now, built fresh with raw inserts in $ORVIK_BENCH_DIR, default /tmp), a
// writer adding 100 traces a second, 100 open event streams, and wrk at 1,
// 16 and 64 connections against each route for ORVIK_BENCH_SECONDS (8).
// For every run it prints p50/p99 latency, requests per second and how
// often the route's handler ran (collapser misses) against the number of
// 4-second cache windows the run spanned.
//
//   build/bench/bench_dashboard_load            # needs wrk on PATH
//   ORVIK_BENCH_ROWS=100000 build/bench/bench_dashboard_load
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/dashboard/dashboard.h"
#include "src/observability/metric.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/store.h"

namespace {

using namespace orvik;
using storage::sqlite::Arg;
using storage::sqlite::Store;

// Each call returns a fresh background context; the store and HTTP calls here never carry a
// deadline or cancellation.
base::Context Bg() { return base::Context::Background(); }

// An unset or empty variable gives the default. For example, ORVIK_BENCH_ROWS="" yields "1000000".
std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// Writes `rows` traces through one connection inside one immediate transaction, with timestamps
// spread evenly over the 30 days before `end`. Any failure aborts the process, so the benchmark
// never runs against a partly built store.
void Build(Store& s, int64_t rows, base::Time end) {
  const int64_t span = 30LL * 24 * 3600;
  auto conn = s.DB().Acquire(Bg());
  if (!conn || !conn->BeginImmediate()) std::abort();
  static const char* kClients[] = {"cursor", "claude-code", "windsurf", "vscode", "zed", "cline", "goose", "codex"};
  for (int64_t i = 0; i < rows; ++i) {
    // Every field of a row comes from the hash h of its index, so two runs with the same row count
    // build the same store. Separate bit ranges of h pick the upstream (20), tool (10), client
    // (8), status bucket (50), client version (3), workspace (5) and gateway (3).
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    int up = static_cast<int>((h >> 7) % 20), tool = static_cast<int>((h >> 17) % 10);
    int client = static_cast<int>((h >> 27) % 8), s50 = static_cast<int>((h >> 37) % 50);
    std::map<std::string, std::string> meta = {{"client.id", kClients[client]},
                                               {"client.version", "1." + std::to_string((h >> 41) % 3)},
                                               {"server.transport", up % 3 ? "stdio" : "http"}};
    // Example with rows = 1,000,000 and span = 2,592,000 s: row i lands at end - span +
    // i*2,592,000/1,000,000 s (integer division). Row 0 is exactly 30 days back and the last row
    // is just under 3 s before end. The product i*span stays near 2.6e12 and fits in int64.
    base::Time ts = end - std::chrono::seconds(span) + std::chrono::seconds(i * span / rows);
    auto stmt = conn->Prepare(
        "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, request, response, status, error, "
        "duration_ns, timestamp, metadata, workspace_id, gateway_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)");
    if (!stmt) std::abort();
    // The status bucket s50 maps 0–44 to success (90%), 45–48 to error (8%) and 49 to canceled
    // (2%). Every tenth row (i % 10 == 9) is a resource_read. Durations run from 200,000 ns up to
    // just over 50 ms.
    stmt->BindAll({std::string("t") + std::to_string(i), std::to_string(h), std::to_string(i),
                   std::string(i % 10 == 9 ? "resource_read" : "tool_call"), "server-" + std::to_string(up),
                   "tool-" + std::to_string(tool), std::string(R"({"jsonrpc":"2.0","method":"tools/call"})"),
                   std::string(200, 'x'), std::string(s50 < 45 ? "success" : s50 < 49 ? "error" : "canceled"),
                   std::string(), static_cast<int64_t>(200'000 + (h >> 20) % 50'000'000),
                   storage::sqlite::internal::formatTimestamp(ts), storage::sqlite::internal::encodeStringMap(meta),
                   "ws-" + std::to_string((h >> 55) % 5), "gw-" + std::to_string((h >> 59) % 3)});
    if (!stmt->Run()) std::abort();
  }
  if (!conn->Commit()) std::abort();
  // ANALYZE gives the query planner statistics on the filled table before any dashboard query
  // runs.
  if (!s.DB().Exec(Bg(), "ANALYZE")) std::abort();
  // A long-lived database has its log folded in; a fresh 1M-row log would
  // slow every reader and say nothing about the dashboard.
  if (!s.DB().Exec(Bg(), "PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
}

// A latency left at -1 means wrk printed no matching percentile line, for example when it failed
// to start. Such a run prints as -1.00.
struct WrkResult {
  double p50_ms = -1, p99_ms = -1, rps = 0;
  int64_t requests = 0, non2xx = 0;
};

// wrk writes durations with a unit suffix. "us" is tested before "ms", and "ms" before "s",
// because all three contain 's'. Examples: "850.00us" gives 0.85 and "1.20s" gives 1200. A value
// with no suffix is returned unchanged.
double ToMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find("s") != std::string::npos) return x * 1000;
  return x;
}

// The thread count is the connection count capped at 4, so a 1-connection run uses one thread.
// stderr is merged into the pipe, so error text simply matches none of the parsed patterns.
WrkResult Wrk(const std::string& url, int conns, int seconds) {
  int threads = std::min(conns, 4);
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s --timeout 30s --latency '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  WrkResult r;
  // If popen fails, the run reports the defaults: latencies -1, zero requests per second, zero
  // counts.
  if (!p) return r;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    char unit[64];
    double pct;
    // The --latency table has lines such as "  50%   1.23ms". Only the 50 and 99 rows are kept,
    // and sscanf reads those percent values as exact whole numbers.
    if (std::sscanf(s.c_str(), " %lf%% %63s", &pct, unit) == 2) {
      if (pct == 50) r.p50_ms = ToMs(unit);
      if (pct == 99) r.p99_ms = ToMs(unit);
    }
    if (s.find("Requests/sec:") != std::string::npos) r.rps = std::atof(s.substr(s.find(':') + 1).c_str());
    // The summary line begins with the count, as in "N requests in 8.00s", so atoll on the whole
    // line reads N.
    if (s.find("requests in") != std::string::npos) r.requests = std::atoll(s.c_str());
    if (s.find("Non-2xx") != std::string::npos) r.non2xx = std::atoll(s.substr(s.find(':') + 1).c_str());
  }
  pclose(p);
  return r;
}

// Snapshots every sum metric as name -> "path" attribute -> value. Points without a path attribute
// are filed under "", and points sharing a name and path are added together.
std::map<std::string, std::map<std::string, int64_t>> Counters(observability::MetricReader& reader) {
  std::map<std::string, std::map<std::string, int64_t>> out;  // counter -> path -> value
  auto data = reader.Collect(Bg());
  if (!data) return out;
  for (const auto& sm : data->scope_metrics) {
    for (const auto& m : sm.metrics) {
      for (const auto& pt : m.sum_points) {
        std::string path;
        for (const auto& kv : pt.attributes) {
          if (kv.key == "path") path = observability::AttrText(kv.value);
        }
        out[m.name][path] += pt.value;
      }
    }
  }
  return out;
}

}  // namespace

int main() {
  // A non-numeric value parses as 0.
  const int64_t rows = std::atoll(Env("ORVIK_BENCH_ROWS", "1000000").c_str());
  const int seconds = std::atoi(Env("ORVIK_BENCH_SECONDS", "8").c_str());
  const std::string path = Env("ORVIK_BENCH_DIR", "/tmp") + "/orvik-bench-dashboard-" + std::to_string(rows) + ".db";
  // The database and its -wal and -shm files are removed so each run builds from empty. Otherwise
  // leftovers from an earlier run with the same row count would be reused.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  auto opened = storage::sqlite::New({.Path = path});
  // Migrate creates the schema that Build's raw INSERTs write into.
  if (!opened || !(*opened)->Migrate(Bg())) return 1;
  std::unique_ptr<Store> store = std::move(*opened);
  auto t0 = std::chrono::steady_clock::now();
  // The newest traces end at the current wall clock, so a since=24h filter covers about 1/30 of
  // the rows.
  Build(*store, rows, base::Now());
  std::printf("built %lld traces in %.1f s\n", static_cast<long long>(rows),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  auto reader = observability::NewManualReader();
  observability::MeterProvider mp({.readers = {reader}});
  std::shared_ptr<const observability::Meter> meter = mp.GetMeter("dashboard");
  // Port 0 lets the OS pick a port, and the SetOnListen callback then reports the real one.
  dashboard::Config cfg{.Address = "127.0.0.1:0", .APIBasePath = "/api", .GuardrailConfigStore = store.get()};
  cfg.Meter = meter;
  auto srv = dashboard::Server::New(store.get(), cfg);
  if (!srv) return 1;
  (*srv)->SetAccessLog([](std::string_view) {});
  std::promise<int> port_p;
  (*srv)->SetOnListen([&](int p) { port_p.set_value(p); });
  // Start blocks while it serves, so it runs on its own thread. main waits on the promise until
  // the listener has a port.
  auto serving = std::async(std::launch::async, [&] { return (*srv)->Start(); });
  const int port = port_p.get_future().get();

  // A second connection pool on the same file, as a gateway process would.
  auto writer_store = storage::sqlite::New({.Path = path});
  if (!writer_store) return 1;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  // Stores one trace every 10 ms (100 per second) through the second store, and `written` counts
  // only successful stores. Each step advances `next` by a fixed amount, so a slow write shortens
  // the following sleep instead of pushing later writes back.
  std::thread writer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int64_t i = 0; !stop; ++i) {
      storage::TraceRecord r;
      r.TraceID = "live" + std::to_string(i);
      r.SpanID = "s";
      r.Operation = "tool_call";
      r.Upstream = "server-" + std::to_string(i % 20);
      r.Name = "tool-" + std::to_string(i % 10);
      r.Status = i % 10 ? "success" : "error";
      r.Duration = std::chrono::milliseconds(3);
      r.Timestamp = base::Now();
      if ((*writer_store)->StoreTrace(Bg(), r)) written++;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);  // pacing the load, not synchronising
    }
  });

  std::atomic<int> connected{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < 100; ++i) {
    // Each client counts itself once, on the first chunk that contains "connected". The callback
    // always returns true so the stream keeps reading, and the one-hour read timeout keeps it open
    // across all wrk runs.
    streams.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(3600, 0);
      bool counted = false;
      (void)c.Get("/api/stream", [&](const char* d, size_t n) {
        if (!counted && std::string(d, n).find("connected") != std::string::npos) {
          counted = true;
          connected++;
        }
        return true;
      });
    });
  }
  while (connected.load() < 100) std::this_thread::yield();
  std::printf("100 event streams open\n\n");

  const std::vector<std::string> routes = {"/api/stats?since=24h", "/api/stats", "/api/stats/timeseries?since=7d",
                                           "/api/audit", "/api/traces", "/api/traces?since=24h&status=error"};
  std::printf("%-34s %5s %10s %10s %10s %9s %8s %8s\n", "route", "conns", "p50 ms", "p99 ms", "req/s", "non-2xx",
              "handler", "windows");
  for (const auto& route : routes) {
    for (int conns : {1, 16, 64}) {
      // Counter snapshots taken before and after each run; their difference gives the handler runs
      // of that run alone.
      auto before = Counters(*reader);
      auto start = std::chrono::steady_clock::now();
      WrkResult r = Wrk("http://127.0.0.1:" + std::to_string(port) + route, conns, seconds);
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto after = Counters(*reader);
      // Counters are looked up by the route without its query. For example,
      // "/api/traces?since=24h&status=error" becomes "/api/traces".
      std::string pattern = route.substr(0, route.find('?'));
      int64_t misses = after["dashboard.collapse.cache_misses"][pattern] - before["dashboard.collapse.cache_misses"][pattern];
      // /api/traces prints "every" in the handler column instead of a miss count.
      bool collapsed = pattern != "/api/traces";
      std::printf("%-34s %5d %10.2f %10.2f %10.1f %9lld %8s %8.1f\n", route.c_str(), conns, r.p50_ms, r.p99_ms, r.rps,
                  static_cast<long long>(r.non2xx), collapsed ? std::to_string(misses).c_str() : "every",
                  elapsed / 4.0);
      std::fflush(stdout);
    }
  }
  auto total = Counters(*reader);
  std::printf("\ncollapser totals by route (hits / misses / joined):\n");
  // Only routes that have a miss counter are listed. The hit and joined lookups use operator[] and
  // show 0 when a counter is absent.
  for (const auto& [p, v] : total["dashboard.collapse.cache_misses"]) {
    std::printf("  %-24s %8lld / %4lld / %6lld\n", p.c_str(),
                static_cast<long long>(total["dashboard.collapse.cache_hits"][p]), static_cast<long long>(v),
                static_cast<long long>(total["dashboard.collapse.singleflight_collapsed"][p]));
  }
  std::printf("writer stored %lld traces meanwhile\n", static_cast<long long>(written.load()));

  // The writer stops first, so no more writes occur during shutdown. The streams are joined after
  // Stop because their blocking Get calls return only once the server closes them; the printed
  // time includes that close.
  stop = true;
  writer.join();
  auto stop_start = std::chrono::steady_clock::now();
  (void)(*srv)->Stop(Bg());
  for (auto& t : streams) t.join();
  std::printf("stop with 100 open streams took %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start).count());
  (void)serving.get();
  (void)(*writer_store)->Close();
  (void)store->Close();
  return 0;
}
