// The upgrade to the statistics rollups on a store of 1M traces: how long
// the migration holds the write lock, how long each back-fill step holds
// it afterwards, and the longest wait of a trace write by another store
// meanwhile.
//
// It works on a copy of $ORVIK_BENCH_DIR/orvik-bench-stats-1000000.db (run
// bench_storage_stats once to build it), taken back to the schema before
// the rollups. batch_rows is the rows per step; the largest value does the
// whole back-fill in one transaction, as a migration that rolled up the
// table under its own lock would.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "src/storage/sqlite/internal/schema.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

base::Context Bg() { return base::Context::Background(); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_RollupUpgrade(benchmark::State& state) {
  const char* d = std::getenv("ORVIK_BENCH_DIR");
  const std::string dir = d ? d : "/tmp";
  const std::string source = dir + "/orvik-bench-stats-1000000.db";
  const std::string path = dir + "/orvik-bench-upgrade.db";
  if (!std::filesystem::exists(source)) {
    state.SkipWithError("run bench_storage_stats first to build the 1M-trace store");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
    std::filesystem::copy_file(source, path);
    auto s = New({.Path = path});
    if (!s) std::abort();
    Store& store = **s;
    if (auto conn = store.DB().Acquire(Bg()); !conn || !conn->ExecScript(
                         "DROP TRIGGER IF EXISTS trace_rollups_insert; DROP TRIGGER IF EXISTS "
                         "trace_rollups_insert_unbucketed; DROP TRIGGER IF EXISTS trace_rollups_delete; "
                         "DROP TRIGGER IF EXISTS trace_rollups_update; "
                         "DROP TABLE IF EXISTS trace_rollup_dirty; DROP TABLE IF EXISTS trace_rollup_ops; "
                         "DROP TABLE IF EXISTS trace_rollup_tools; DROP TABLE IF EXISTS trace_rollup_gateways; "
                         "DROP TABLE IF EXISTS trace_rollup_clients; DROP TABLE IF EXISTS trace_rollup_models; "
                         "DROP TABLE IF EXISTS trace_rollup_tool_clients; "
                         "DROP TABLE IF EXISTS trace_rollup_tools_daily; "
                         "DROP TABLE IF EXISTS trace_rollup_tool_clients_daily; "
                         "DROP TABLE IF EXISTS trace_rollup_ops_daily; "
                         "DROP TABLE IF EXISTS trace_rollup_gateways_daily; "
                         "UPDATE schema_version SET version = 17")) {
      std::abort();
    }
    store.SetRollupBatchRows(state.range(0));
    state.ResumeTiming();

    const auto m0 = Clock::now();
    if (!store.Migrate(Bg())) std::abort();
    const auto migration = Clock::now() - m0;

    // Another store writes traces one at a time through the back-fill.
    auto other = New({.Path = path});
    if (!other) std::abort();
    std::atomic<bool> stop{false};
    Clock::duration longest_write{};
    int64_t writes = 0, failed = 0;
    std::thread writer([&] {
      while (!stop) {
        TraceRecord r;
        r.Upstream = "server-1";
        r.Name = "tool-1";
        r.Operation = "tool_call";
        r.Status = "success";
        const auto w0 = Clock::now();
        if (!(*other)->StoreTrace(Bg(), r)) ++failed;
        longest_write = std::max(longest_write, Clock::now() - w0);
        ++writes;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // The first step reads the hours that have rows (no write lock but a
    // short one at its end); the others roll hours up.
    Clock::duration resolve{}, longest_step{}, total{};
    int64_t steps = 0;
    while (true) {
      const auto b0 = Clock::now();
      auto more = store.RollUpBatch(Bg());
      const auto took = Clock::now() - b0;
      if (!more) std::abort();
      if (steps++ == 0) {
        resolve = took;
      } else {
        longest_step = std::max(longest_step, took);
        total += took;
      }
      if (!*more) break;
      std::this_thread::sleep_for(std::max<Clock::duration>(took, std::chrono::milliseconds(2)));
    }
    stop = true;
    writer.join();
    state.counters["migration_ms"] = Ms(migration);
    state.counters["resolve_ms"] = Ms(resolve);
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["longest_step_ms"] = Ms(longest_step);
    state.counters["steps_total_ms"] = Ms(total);
    state.counters["longest_write_ms"] = Ms(longest_write);
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["failed_writes"] = static_cast<double>(failed);
    state.PauseTiming();
    s->reset();
    other->reset();
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path + ext);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RollupUpgrade)
    ->Arg(5'000)
    ->Arg(std::numeric_limits<int64_t>::max())
    ->ArgName("batch_rows")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvik::storage::sqlite
