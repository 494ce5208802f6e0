// Streams every trace of a large store as CSV and JSON through the
// dashboard and reports rows/s, MB/s, time to first byte and the server's
// memory growth while it streams. Usage: bench_export [rows...]
// (default 100000 1000000).
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "src/dashboard/dashboard.h"
#include "src/storage/sqlite/store.h"

using namespace orvik;

namespace {

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool Seed(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "PRAGMA journal_mode=WAL; BEGIN;"
      "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x+1 FROM n WHERE x < " +
      std::to_string(rows - 1) +
      ") INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, request, response, status, "
      "duration_ns, timestamp, metadata) SELECT printf('t%08d', x), printf('%032x', x), printf('%016x', x), "
      "'tool_call', CASE x % 3 WHEN 0 THEN 'github' WHEN 1 THEN 'filesystem' ELSE 'slack' END, "
      "'search_repositories', '{\"q\":\"payload that the export never reads\"}', '{}', 'success', "
      "1000000 + x % 9000000, strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + x / 4, 'unixepoch') || "
      "printf('.%09dZ', (x % 4) * 250000000), '{}' FROM n; COMMIT;";
  char* err = nullptr;
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "seed: %s\n", err);
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  auto dir = std::filesystem::temp_directory_path() / ("orvik-bench-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%-9s %-5s %12s %10s %8s %10s %14s\n", "rows", "fmt", "rows/s", "MB/s", "MB", "TTFB ms", "RSS growth MiB");
  for (long rows : sizes) {
    std::string path = (dir / ("orvik-" + std::to_string(rows) + ".db")).string();
    {
      auto s = storage::sqlite::New({.Path = path});
      if (!s || !(*s)->Migrate(base::Context::Background())) return 1;
      (void)(*s)->Close();
    }
    if (!Seed(path, rows)) return 1;
    auto store = storage::sqlite::New({.Path = path});
    if (!store) return 1;
    dashboard::Config cfg{.Address = "127.0.0.1:0", .APIBasePath = "/api"};
    cfg.GuardrailConfigStore = store->get();
    auto srv = dashboard::Server::New(store->get(), cfg);
    if (!srv) return 1;
    (*srv)->SetAccessLog([](std::string_view) {});
    std::promise<int> port_p;
    (*srv)->SetOnListen([&](int p) { port_p.set_value(p); });
    auto done = std::async(std::launch::async, [&] { return (*srv)->Start(); });
    int port = port_p.get_future().get();
    for (std::string fmt : {"csv", "json"}) {
      long base_rss = RSSKiB();
      std::atomic<long> peak{base_rss};
      std::atomic<bool> stop{false};
      std::thread sampler([&] {
        while (!stop) {
          long r = RSSKiB();
          if (r > peak) peak = r;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      std::string cmd = "curl -s -o /dev/null -w '%{time_starttransfer} %{size_download} %{time_total}' "
                        "'http://127.0.0.1:" + std::to_string(port) + "/api/traces/export?format=" + fmt + "'";
      FILE* p = ::popen(cmd.c_str(), "r");
      double ttfb = 0, size = 0, total = 0;
      if (!p || std::fscanf(p, "%lf %lf %lf", &ttfb, &size, &total) != 3) return 1;
      ::pclose(p);
      stop = true;
      sampler.join();
      std::printf("%-9ld %-5s %12.0f %10.1f %8.1f %10.1f %14.1f\n", rows, fmt.c_str(), rows / total,
                  size / 1e6 / total, size / 1e6, ttfb * 1000, (peak - base_rss) / 1024.0);
      std::fflush(stdout);
    }
    (void)(*srv)->Stop(base::Context::Background());
    done.wait();
    (void)(*store)->Close();
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
