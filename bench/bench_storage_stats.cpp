// Benchmarks of the dashboard's aggregate queries at 100k and 1M traces.
//
// The databases are built once with raw inserts and kept in
// $ORVIK_BENCH_DIR (default /tmp) as orvik-bench-stats-<rows>.db. The data
// spreads over 20 connectors of 10 tools each, 8 agents in 3 versions,
// 6 models on a third of the calls, 3 gateways, 5 workspaces and 7 days.
// Each query runs on a quiet store and again while another thread stores
// traces one call at a time (the second argument is 1); the writer's rows
// are removed after each run so every run sees the same data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/sqlite/internal/trace_rows.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

base::Context Bg() { return base::Context::Background(); }

const base::Time kStart = base::FromUnix(1740787200);  // 2025-03-01
// The data set covers seven days from kStart; LastDay and the writer's timestamps are both derived
// from the end of this span.
constexpr int64_t kSpanSeconds = 7 * 24 * 3600;

std::string BenchDir() {
  const char* d = std::getenv("ORVIK_BENCH_DIR");
  // The path falls back to /tmp only when the variable is unset; a set but empty value is used as
  // is, so the file lands directly under "/".
  return d ? d : "/tmp";
}

void Build(Store& s, int64_t rows) {
  auto conn = s.DB().Acquire(Bg());
  // The whole build runs in one immediate transaction on one connection and commits once at the
  // end. Any failure aborts the process, because a half-built file would still exist and Open
  // would reuse it without rebuilding.
  if (!conn || !conn->BeginImmediate()) std::abort();
  static const char* kClients[] = {"cursor", "claude-code", "windsurf", "vscode", "zed", "cline", "goose", "codex"};
  static const char* kModels[] = {"claude-sonnet-4", "gpt-4o", "gemini-2", "claude-haiku", "llama-3", "mistral"};
  for (int64_t i = 0; i < rows; ++i) {
    // Multiplying the row index by a fixed 64-bit constant scatters its bits, and each column
    // reads a different shift of h. The same index therefore always gives the same row, with no
    // random generator.
    uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    int up = static_cast<int>((h >> 7) % 20), tool = static_cast<int>((h >> 17) % 10);
    // s50 has 50 buckets that set the status mix: 0 to 44 are success (90%), 45 to 48 are error
    // (8%) and 49 is canceled (2%).
    int client = static_cast<int>((h >> 27) % 8), s50 = static_cast<int>((h >> 37) % 50);
    std::string upstream = "server-" + std::to_string(up);
    std::map<std::string, std::string> meta = {
        {"client.id", kClients[client]},
        {"client.type", kClients[client]},
        {"client.version", "1." + std::to_string((h >> 41) % 3)},
        {"server.transport", up % 3 ? "stdio" : "http"},
        {"server.command", "npx"},
        {"user.id", "user-" + std::to_string((h >> 45) % 40)}};
    // Timestamps rise evenly with i across the seven days. For example, with 100000 rows, row
    // 50000 lands 50000*604800/100000 = 302400 s (3.5 days) after kStart.
    base::Time ts = kStart + std::chrono::seconds(i * kSpanSeconds / rows);
    auto st = conn->Prepare(
        "INSERT INTO traces (id, trace_id, span_id, operation, upstream, name, request, response, status, error, "
        "duration_ns, timestamp, metadata, workspace_id, gateway_id, model, input_tokens, client_id, "
        "client_type, client_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) std::abort();
    // Only about a third of the rows get a model; the others bind NULL for both model and
    // input_tokens.
    std::string model = (h >> 50) % 3 == 0 ? kModels[(h >> 52) % 6] : "";
    // The id "t<i>" and span id i are unique per row, and every tenth row (i % 10 == 9) is a
    // resource_read. Durations range from 200000 to 50199999 ns, and the error column is an empty
    // string rather than NULL.
    st->BindAll({std::string("t") + std::to_string(i), std::to_string(h), std::to_string(i),
                 std::string(i % 10 == 9 ? "resource_read" : "tool_call"), upstream,
                 "tool-" + std::to_string(tool), std::string(R"({"jsonrpc":"2.0","method":"tools/call"})"),
                 std::string(200, 'x'), std::string(s50 < 45 ? "success" : s50 < 49 ? "error" : "canceled"),
                 std::string(), static_cast<int64_t>(200'000 + (h >> 20) % 50'000'000), internal::formatTimestamp(ts),
                 internal::encodeStringMap(meta), "ws-" + std::to_string((h >> 55) % 5),
                 "gw-" + std::to_string((h >> 59) % 3), model.empty() ? Arg(nullptr) : Arg(model),
                 model.empty() ? Arg(nullptr) : Arg(static_cast<int64_t>(1000)), std::string(kClients[client]),
                 std::string(kClients[client]), meta["client.version"]});
    if (!st->Run()) std::abort();
  }
  if (!conn->Commit()) std::abort();
  // ANALYZE runs after the commit so the planner has statistics for the loaded table. SQLite keeps
  // those statistics in the file, so later runs that reuse it plan with them too.
  if (!s.DB().Exec(Bg(), "ANALYZE")) std::abort();
}

Store& Open(int64_t rows) {
  // There is one store per row count for the life of the process, so every benchmark with the same
  // rows argument shares it, and Build runs at most once per process.
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[rows];
  if (s) return *s;
  std::string path = BenchDir() + "/orvik-bench-stats-" + std::to_string(rows) + ".db";
  // Only the file's existence is checked; an existing file of that name is used without looking at
  // its row count. Migrate runs in both cases.
  bool fresh = !std::filesystem::exists(path);
  auto opened = New({.Path = path});
  if (!opened || !(*opened)->Migrate(Bg())) std::abort();
  s = std::move(*opened);
  if (fresh) Build(*s, rows);
  return *s;
}

// Since is set one day before the end of the span, so only the last seventh of the built rows,
// plus all of the writer's rows, match.
TraceQueryOpts LastDay() { return {.Since = kStart + std::chrono::seconds(kSpanSeconds - 24 * 3600)}; }

constexpr const char* kWriterTrace = "bench-writer";

// Writer stores traces in the last day of the data set until stopped, each
// in its own transaction as the gateway does.
class Writer {
 public:
  // thread_ is declared last, so it starts only after store_, stop_, written_ and ids_ are
  // constructed. Writing begins as soon as the Writer exists.
  explicit Writer(Store& s) : store_(s), thread_([this] { Loop(); }) {}
  // stop_ is set before the join so the loop exits after its current StoreTrace. ids_ is touched
  // only after the join, so it needs no lock.
  ~Writer() {
    stop_ = true;
    thread_.join();
    // Through the store, as the retention and demo clean-up delete: it
    // rebuilds the rollup hours the rows leave dirty.
    if (!store_.DeleteByIDs(Bg(), ids_, {})) std::abort();
  }
  int64_t written() const { return written_; }

 private:
  void Loop() {
    // i cycles the upstream, tool, status and timestamp. One call in ten is an error, and every
    // timestamp falls in the last hour of the span, inside LastDay's window.
    for (int64_t i = 0; !stop_; ++i) {
      TraceRecord r;
      r.TraceID = kWriterTrace;
      r.Operation = "tool_call";
      r.Upstream = "server-" + std::to_string(i % 20);
      r.Name = "tool-" + std::to_string(i % 10);
      r.Status = i % 10 ? "success" : "error";
      r.Duration = base::Duration(300'000 + i % 1000);
      r.Timestamp = kStart + std::chrono::seconds(kSpanSeconds - 3600 + i % 3600);
      r.Metadata = {{"client.id", "cursor"}, {"client.type", "cursor"}, {"client.version", "1.0"}};
      r.Request = R"({"jsonrpc":"2.0","method":"tools/call"})";
      r.Response = std::string(200, 'x');
      if (!store_.StoreTrace(Bg(), r)) std::abort();
      // Collected so the destructor can delete exactly this thread's rows and leave the built data
      // unchanged.
      ids_.push_back(r.ID);
      ++written_;
    }
  }
  Store& store_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> written_{0};
  std::vector<std::string> ids_;  // the writer thread's, read after it joined
  std::thread thread_;
};

template <class F>
void Run(benchmark::State& state, F&& f) {
  // range(0) is the row count, and a nonzero range(1) starts a writer for this benchmark only. The
  // writer, and with it its rows, goes away when Run returns, after timing has ended.
  Store& s = Open(state.range(0));
  std::optional<Writer> writer;
  if (state.range(1)) writer.emplace(s);
  for (auto _ : state) {
    auto r = f(s);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The counter is the writer's total at this point, which includes rows stored before the first
  // timed iteration.
  if (writer) state.counters["writes"] = benchmark::Counter(static_cast<double>(writer->written()));
}

// Each expression becomes four cases, 100k and 1M rows each with and without the writer, reported
// in milliseconds.
#define STATS_BENCH(name, expr)                                                          \
  void BM_##name(benchmark::State& state) {                                              \
    Run(state, [](Store& s) { return expr; });                                           \
  }                                                                                      \
  BENCHMARK(BM_##name)                                                                   \
      ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})                                      \
      ->ArgNames({"rows", "writer"})                                                     \
      ->Unit(benchmark::kMillisecond)

STATS_BENCH(TraceStats, s.QueryTraceStats(Bg(), {}));
STATS_BENCH(TraceStatsTotalsOnly, s.QueryTraceStats(Bg(), {.TotalsOnly = true}));
STATS_BENCH(TraceStatsLastDay, s.QueryTraceStats(Bg(), LastDay()));
STATS_BENCH(TraceTimeSeriesHourly, s.QueryTraceTimeSeries(Bg(), {}, std::chrono::hours(1)));
STATS_BENCH(TraceTimeSeriesLastDay, s.QueryTraceTimeSeries(Bg(), LastDay(), std::chrono::minutes(5)));
STATS_BENCH(ServerStats, s.QueryServerStats(Bg(), {}));
// server-3 is one of the 20 upstreams, so it covers about a twentieth of the rows.
STATS_BENCH(ServerToolStats, s.QueryServerToolStats(Bg(), {.Upstream = "server-3"}));
STATS_BENCH(ToolStats, s.QueryToolStats(Bg(), {}));
STATS_BENCH(ServerGatewayStats, s.QueryServerGatewayStats(Bg(), {.Upstream = "server-3"}));
STATS_BENCH(GatewayServers, s.QueryGatewayServers(Bg(), {}));
STATS_BENCH(ClientStats, s.QueryClientStats(Bg(), {}));
STATS_BENCH(CountClients, s.CountClients(Bg(), {}));
STATS_BENCH(GatewayClients, s.QueryGatewayClients(Bg(), {}));
STATS_BENCH(ModelStats, s.QueryModelStats(Bg(), {}));

}  // namespace
}  // namespace orvik::storage::sqlite
