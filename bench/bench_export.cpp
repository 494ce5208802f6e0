// Streams every trace of a large store as CSV and JSON through the
// dashboard and reports rows/s, MB/s, time to first byte and the server's
// memory growth while it streams. Usage: bench_export [rows...]
// (default 100000 1000000). Each download runs ORVIK_BENCH_REPEAT times
// (default 3) and the fastest run is reported; ORVIK_BENCH_FORMATS=csv (or
// json) runs one format only. "MB/thread-s" divides the file by the CPU
// time of the process's busiest thread: the rate a machine with a core
// free for each of the stream's threads would reach.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "src/dashboard/dashboard.h"
#include "src/dashboard/internal.h"
#include "src/storage/sqlite/store.h"

using namespace orvik;

namespace {

// CPUSeconds is the process's user and system time so far: the server's
// share of a download, which a busy machine does not inflate as it does the
// wall-clock figures.
double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// ThreadTicks adds to seen the CPU time (user and system, in clock ticks)
// of every thread of the process, keeping the largest value met per thread:
// a thread that ended keeps its last sample.
void ThreadTicks(std::map<long, long>& seen) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // Fields after the command (which may hold blanks): state is field 3,
    // utime and stime fields 14 and 15.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    long& v = seen[std::atol(e.path().filename().c_str())];
    v = std::max(v, utime + stime);
  }
}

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

// CountingDestination keeps only the number of bytes it is handed.
class CountingDestination final : public export_::Destination {
 public:
  base::Status Write(std::string_view bytes) override {
    n += bytes.size();
    return base::Ok();
  }
  size_t n = 0;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Stages times the two halves of a download on their own: the keyset page
// queries, and rendering rows already in memory.
void Stages(storage::Storage& store, long rows) {
  std::vector<storage::TraceRecord> first;
  // The whole record (as the lists read it), then the download's columns.
  for (bool narrow : {false, true}) {
    auto t0 = std::chrono::steady_clock::now();
    storage::TraceQueryOpts o;
    o.SortDir = "desc";
    o.Limit = 1000;
    o.SkipPayloads = true;
    o.ExportColumnsOnly = narrow;
    long n = 0;
    while (true) {
      auto page = store.QueryTraces(base::Context::Background(), o);
      if (!page || page->empty()) break;
      n += static_cast<long>(page->size());
      o.AfterTimestamp = page->back().Timestamp;
      o.AfterID = page->back().ID;
      if (first.empty()) first = *page;
      if (page->size() < 1000) break;
    }
    const double q = Since(t0);
    std::printf("%-9ld %-5s %12.0f   (page queries only, %s)\n", rows, "-", n / q,
                narrow ? "export columns" : "whole records");
  }
  auto t0 = std::chrono::steady_clock::now();
  for (const char* fmt : {"csv", "json"}) {
    CountingDestination d;
    auto w = export_::WriterFor(d, dashboard::traceExportSchema(false), fmt);
    if (!w || first.empty()) return;
    const long reps = std::max(1L, rows / static_cast<long>(first.size()));
    t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < reps; ++r) {
      for (const auto& t : first) (void)(*w)->Write(t);
    }
    const double f = Since(t0);
    std::printf("%-9ld %-5s %12.0f %10.1f   (rendering only)\n", rows, fmt, reps * first.size() / f, d.n / 1e6 / f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const char* rep_env = std::getenv("ORVIK_BENCH_REPEAT");
  const int repeats = rep_env ? std::max(1, std::atoi(rep_env)) : 3;
  auto dir = std::filesystem::temp_directory_path() / ("orvik-bench-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%-9s %-5s %12s %10s %8s %10s %14s %10s %12s %12s\n", "rows", "fmt", "rows/s", "MB/s", "MB",
              "TTFB ms", "RSS peak+ MiB", "CPU s", "MB/CPU-s", "MB/thread-s");
  for (long rows : sizes) {
    std::string path = (dir / ("orvik-" + std::to_string(rows) + ".db")).string();
    {
      auto s = storage::sqlite::New({.Path = path});
      if (!s || !(*s)->Migrate(base::Context::Background())) return 1;
      (void)(*s)->Close();
    }
    if (!Seed(path, rows)) return 1;
    std::fprintf(stderr, "seeded %ld\n", rows);  // a profiler may attach from here
    auto store = storage::sqlite::New({.Path = path});
    if (!store) return 1;
    if (const char* st = std::getenv("ORVIK_BENCH_STAGES")) {
      // The first pass also checkpoints the seed; "only" repeats the stages
      // alone, for a profiler.
      const bool only = std::string(st) == "only";
      for (int i = 0; i < (only ? 6 : 2); ++i) Stages(**store, rows);
      if (only) continue;
    }
    dashboard::Config cfg{.Address = "127.0.0.1:0", .APIBasePath = "/api"};
    cfg.GuardrailConfigStore = store->get();
    auto srv = dashboard::Server::New(store->get(), cfg);
    if (!srv) return 1;
    (*srv)->SetAccessLog([](std::string_view) {});
    std::promise<int> port_p;
    (*srv)->SetOnListen([&](int p) { port_p.set_value(p); });
    auto done = std::async(std::launch::async, [&] { return (*srv)->Start(); });
    int port = port_p.get_future().get();
    std::vector<std::string> formats = {"csv", "json"};
    if (const char* f = std::getenv("ORVIK_BENCH_FORMATS")) formats = {f};
    for (const std::string& fmt : formats) {
      // The fastest of a few runs: other work on the machine only ever
      // slows a run down.
      struct Run {
        double ttfb = 0, size = 0, total = 0, cpu = 0;
        double busiest = 0;  // CPU seconds of the busiest thread
        long rss_growth = 0;
      } best;
      // The largest growth of any run: the first run also sets up what
      // every later download reuses (buffers, the store's page cache).
      long max_growth = 0;
      for (int rep = 0; rep < repeats; ++rep) {
        long base_rss = RSSKiB();
        std::atomic<long> peak{base_rss};
        std::atomic<bool> stop{false};
        std::map<long, long> ticks0, ticks;
        ThreadTicks(ticks0);
        long sampler_tid = 0;
        std::thread sampler([&] {
          sampler_tid = ::gettid();
          while (!stop) {
            long r = RSSKiB();
            if (r > peak) peak = r;
            ThreadTicks(ticks);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        std::string cmd = "curl -s -o /dev/null -w '%{time_starttransfer} %{size_download} %{time_total}' "
                          "'http://127.0.0.1:" + std::to_string(port) + "/api/traces/export?format=" + fmt + "'";
        Run run;
        const double cpu0 = CPUSeconds();
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p || std::fscanf(p, "%lf %lf %lf", &run.ttfb, &run.size, &run.total) != 3) return 1;
        ::pclose(p);
        run.cpu = CPUSeconds() - cpu0;
        stop = true;
        sampler.join();
        ThreadTicks(ticks);
        for (const auto& [tid, t] : ticks) {
          if (tid == sampler_tid) continue;
          auto it = ticks0.find(tid);
          run.busiest = std::max(run.busiest, static_cast<double>(t - (it == ticks0.end() ? 0 : it->second)) /
                                                  static_cast<double>(::sysconf(_SC_CLK_TCK)));
        }
        run.rss_growth = peak - base_rss;
        max_growth = std::max(max_growth, run.rss_growth);
        if (rep == 0 || run.total < best.total) best = run;
      }
      std::printf("%-9ld %-5s %12.0f %10.1f %8.1f %10.1f %14.1f %10.2f %12.1f %12.1f\n", rows, fmt.c_str(),
                  rows / best.total, best.size / 1e6 / best.total, best.size / 1e6, best.ttfb * 1000,
                  max_growth / 1024.0, best.cpu, best.size / 1e6 / best.cpu, best.size / 1e6 / best.busiest);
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
