// Benchmarks of the SQLite store: the per-call write (one trace and its
// audit event) from one process and from four processes on one file, a
// guarded call's eight writes through the write queue from one and from
// eight threads, and the trace and audit list queries at 100k and 1M rows.
//
// The query databases are built once and kept in $ORVIK_BENCH_DIR (default
// /tmp) as orvik-bench-<rows>.db, so later runs start at once.
//
// Per-call latencies are reported as counters: p50_us, p99_us (and, for
// the multi-process case, the writes per second of all four processes).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/base/crypto.h"
#include "src/storage/sqlite/internal/timestamp.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

std::string BenchDir() {
  const char* d = std::getenv("ORVIK_BENCH_DIR");
  return d ? d : "/tmp";
}

const char* const kUpstreams[] = {"filesystem", "github", "slack", "postgres", "memory",
                                  "fetch",      "git",    "jira",  "notion",   "browser"};
const char* const kTools[] = {"read_file", "write_file", "list_dir", "search", "create_issue",
                              "get_issue", "send_message", "query",  "fetch",  "navigate"};

// A call as the pipeline records it: a JSON-RPC request and response of a
// few hundred bytes and the usual metadata keys.
TraceRecord SampleTrace(int i, base::Time ts) {
  TraceRecord r;
  r.TraceID = base::HexEncode(base::RandomBytes(16));
  r.SpanID = base::HexEncode(base::RandomBytes(8));
  r.WorkspaceID = "ws-" + std::to_string(i % 5);
  r.GatewayID = "gw-" + std::to_string(i % 3);
  r.Operation = i % 10 == 9 ? "resource_read" : "tool_call";
  r.Upstream = kUpstreams[i % 10];
  r.Name = kTools[(i / 10) % 10];
  r.Request = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
              R"(,"method":"tools/call","params":{"name":")" + r.Name +
              R"(","arguments":{"path":"/home/user/project/src/main.cpp","limit":200}}})";
  r.Response = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
               R"(,"result":{"content":[{"type":"text","text":")" + std::string(300, 'x') + R"("}]}})";
  int s = i % 50;
  r.Status = s < 45 ? "success" : s < 49 ? "error" : "canceled";
  if (r.Status == "error") r.Error = "upstream error: something went wrong";
  r.Duration = std::chrono::microseconds(200 + (i * 7919) % 50000);
  r.Timestamp = ts;
  r.Model = i % 4 == 0 ? "claude-sonnet-4" : "";
  r.InputTokens = i % 4 == 0 ? 1200 : 0;
  r.Metadata = {{"user.id", "user-" + std::to_string(i % 40)},
                {"user.email", "user" + std::to_string(i % 40) + "@example.com"},
                {"client.id", i % 2 ? "claude-code" : "cursor"},
                {"client.type", i % 2 ? "claude_code" : "cursor"},
                {"client.version", "1.0." + std::to_string(i % 7)},
                {"server.transport", "stdio"},
                {"server.command", "npx"},
                {"server.pid", "4242"}};
  return r;
}

AuditEvent SampleEvent(const TraceRecord& t) {
  AuditEvent e;
  e.TraceID = t.TraceID;
  e.WorkspaceID = t.WorkspaceID;
  e.GatewayID = t.GatewayID;
  e.UserID = t.Metadata.at("user.id");
  e.UserEmail = t.Metadata.at("user.email");
  e.EventType = t.Operation;
  e.Severity = t.Status == "success" ? "info" : "warning";
  e.Upstream = t.Upstream;
  e.Action = t.Name;
  e.Principal = "mcp-client";
  e.Outcome = t.Status;
  e.Details = {{"duration_ms", json::Value(12)}, {"method", json::Value("tools/call")}};
  e.Timestamp = t.Timestamp;
  return e;
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = New({.Path = path});
  if (!s) std::abort();
  if (!(*s)->Migrate(Bg())) std::abort();
  return std::move(*s);
}

void ReportLatencies(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One call's writes: the trace interceptor's StoreTrace and the audit
// interceptor's StoreAudit, each its own statement, as in the pipeline.
bool WriteCall(Store& s, int i) {
  TraceRecord t = SampleTrace(i, base::Now());
  if (auto st = s.StoreTrace(Bg(), t); !st) {
    const SQLiteError* se = base::As<SQLiteError>(st.error());
    std::fprintf(stderr, "%s (%d)\n", st.error().message().c_str(), se ? se->extended_code : -1);
    return false;
  }
  AuditEvent e = SampleEvent(t);
  if (auto st = s.StoreAudit(Bg(), e); !st) {
    const SQLiteError* se = base::As<SQLiteError>(st.error());
    std::fprintf(stderr, "%s (%d)\n", st.error().message().c_str(), se ? se->extended_code : -1);
    return false;
  }
  return true;
}

void BM_WriteCall(benchmark::State& state) {
  std::string path = BenchDir() + "/orvik-bench-write-" + std::to_string(getpid()) + ".db";
  auto s = MustOpen(path);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!WriteCall(*s, i++)) state.SkipWithError("write failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportLatencies(state, us);
  s.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_WriteCall)->Unit(benchmark::kMicrosecond)->MinTime(3);

// One call with the six built-in guardrails on, as `orvik start` writes it
// (the store's write queue on): one "guardrail" audit event per guardrail
// (queued), the trace (queued), and the call's own "tool_call" audit event,
// whose caller waits for its commit. threads:8 is eight calls in flight. cpu_us is the
// process's CPU time per call, the writer thread's included.
AuditEvent GuardrailEvent(const TraceRecord& t, int g) {
  static const char* const kTypes[] = {"parameter-validation",   "credential-protection", "pii-detection",
                                       "authorization-blocking", "tool-server-isolation", "rate-limiting"};
  AuditEvent e;
  e.TraceID = t.TraceID;
  e.WorkspaceID = t.WorkspaceID;
  e.GatewayID = t.GatewayID;
  e.EventType = "guardrail";
  e.Severity = "info";
  e.Upstream = t.Upstream;
  e.Action = t.Name;
  e.Principal = "mcp-client";
  e.Outcome = "allow";
  e.Details = {{"guardrail_id", json::Value(std::string("local-") + kTypes[g])},
               {"guardrail_slug", json::Value(kTypes[g])},
               {"guardrail_type", json::Value(kTypes[g])},
               {"resource_type", json::Value("guardrail")},
               {"enforcement_mode", json::Value("block")},
               {"trigger_details", json::Object{{"message", json::Value("")}}},
               {"request_context", json::Object{{"method", json::Value("tools/call")},
                                                {"tool_name", json::Value(t.Name)},
                                                {"upstream", json::Value(t.Upstream)}}}};
  e.Timestamp = base::Now();
  return e;
}

bool WriteGuardedCall(Store& s, int i) {
  TraceRecord t = SampleTrace(i, base::Now());
  for (int g = 0; g < 6; ++g) {
    if (!s.QueueAudit(Bg(), GuardrailEvent(t, g))) return false;
  }
  AuditEvent e = SampleEvent(t);  // before StoreTrace, which takes the record over
  if (!s.StoreTrace(Bg(), t)) return false;
  return static_cast<bool>(s.StoreAudit(Bg(), e));
}

double ProcessCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

void BM_WriteGuardedCall(benchmark::State& state) {
  static std::unique_ptr<Store> s;
  static std::string path;
  static double cpu_start = 0;
  static std::atomic<int> next{0};
  if (state.thread_index() == 0) {
    path = BenchDir() + "/orvik-bench-guarded-" + std::to_string(getpid()) + ".db";
    s = MustOpen(path);
    s->StartWriteQueue();
    next = 0;
    cpu_start = ProcessCPUMicros();
  }
  for (auto _ : state) {
    if (!WriteGuardedCall(*s, next++)) state.SkipWithError("write failed");
  }
  if (state.thread_index() == 0) {
    s->FlushWrites();
    state.counters["cpu_us"] = (ProcessCPUMicros() - cpu_start) / std::max(1, next.load());
    state.SetItemsProcessed(next.load());
    s.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
}
BENCHMARK(BM_WriteGuardedCall)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

// StoreTrace alone, one call per transaction, into a table that already
// holds a day of rows: the per-call cost of the trace insert, its indexes
// and what the schema maintains beside it. With rollups:0 the statistics
// triggers and the duration index are dropped, to show what they cost.
void BM_StoreTrace(benchmark::State& state) {
  std::string path = BenchDir() + "/orvik-bench-storetrace-" + std::to_string(getpid()) + ".db";
  auto s = MustOpen(path);
  if (state.range(0) == 0) {
    for (const char* sql : {"DROP TRIGGER trace_rollups_insert", "DROP TRIGGER trace_rollups_insert_unbucketed",
                            "DROP INDEX idx_traces_duration"}) {
      if (!s->DB().Exec(Bg(), sql)) std::abort();
    }
  }
  const base::Time start = base::Now() - std::chrono::hours(24);
  for (int i = 0; i < 20'000; ++i) {
    TraceRecord t = SampleTrace(i, start + std::chrono::seconds(i * 4));
    if (!s->StoreTrace(Bg(), t)) std::abort();
  }
  std::vector<double> us;
  int i = 20'000;
  for (auto _ : state) {
    TraceRecord t = SampleTrace(i++, base::Now());
    auto begin = Clock::now();
    if (!s->StoreTrace(Bg(), t)) state.SkipWithError("write failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  ReportLatencies(state, us);
  s.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_StoreTrace)->Arg(0)->Arg(1)->ArgName("rollups")->Unit(benchmark::kMicrosecond)->Iterations(20000);

// Four processes write calls to one file at once: three child processes
// write as fast as they can while this one measures its own calls.
void BM_WriteCallFourProcesses(benchmark::State& state) {
  std::string path = BenchDir() + "/orvik-bench-write4-" + std::to_string(getpid()) + ".db";
  MustOpen(path).reset();  // migrate once, then close: no open files at fork
  int start_pipe[2], count_pipe[2];
  if (pipe(start_pipe) != 0 || pipe(count_pipe) != 0) std::abort();
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      close(start_pipe[1]);
      close(count_pipe[0]);
      auto s = MustOpen(path);
      char b;
      while (read(start_pipe[0], &b, 1) > 0) {
      }
      static volatile sig_atomic_t stop = 0;
      signal(SIGTERM, [](int) { stop = 1; });
      int64_t n = 0;
      while (!stop) {
        if (WriteCall(*s, static_cast<int>(n))) ++n;
      }
      if (write(count_pipe[1], &n, sizeof n) != sizeof n) _exit(1);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start_pipe[0]);
  close(count_pipe[1]);
  auto s = MustOpen(path);
  close(start_pipe[1]);  // go
  std::vector<double> us;
  int i = 0;
  auto began = Clock::now();
  for (auto _ : state) {
    auto start = Clock::now();
    if (!WriteCall(*s, i++)) state.SkipWithError("write failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  int64_t total = i;
  for (pid_t pid : children) kill(pid, SIGTERM);
  for (size_t c = 0; c < children.size(); ++c) {
    int64_t n = 0;
    if (read(count_pipe[0], &n, sizeof n) == sizeof n) total += n;
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  close(count_pipe[0]);
  ReportLatencies(state, us);
  state.counters["calls_per_s_all"] = total / seconds;
  s.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}
BENCHMARK(BM_WriteCallFourProcesses)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// ---- Query fixtures

const base::Time kStart = base::FromUnix(1'767'225'600);  // 2026-01-01

// FixtureStore returns a store holding `rows` traces and as many audit
// events, spread over 30 days with many equal timestamps (several calls
// share a millisecond). Built once per size and kept on disk.
Store& FixtureStore(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[rows];
  if (slot) return *slot;
  std::string path = BenchDir() + "/orvik-bench-" + std::to_string(rows) + ".db";
  slot = MustOpen(path);
  {
    auto conn = slot->DB().Acquire(Bg());
    if (!conn) std::abort();
    auto have = conn->Prepare("SELECT (SELECT COUNT(*) FROM traces), (SELECT COUNT(*) FROM audit_events)");
    if (!have || !*have->Step()) std::abort();
    if (have->Int64(0) == rows && have->Int64(1) == rows) return *slot;
  }
  auto conn = slot->DB().Acquire(Bg());
  if (!conn || !conn->ExecScript("DELETE FROM traces; DELETE FROM audit_events;")) std::abort();
  // Rows with the columns StoreTrace and StoreAudit write, inserted in large
  // transactions only to build the fixture quickly.
  const int64_t span_ms = int64_t{30} * 24 * 3600 * 1000;
  const int64_t per_instant = 4;  // four calls share each timestamp: ties everywhere
  const int64_t step_ms = span_ms / (rows / per_instant);
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 10000 == 0) {
      if (i) {
        if (!conn->Commit()) std::abort();
      }
      if (!conn->Begin()) std::abort();
    }
    int64_t ms = (i / per_instant) * step_ms;
    TraceRecord t = SampleTrace(static_cast<int>(i), kStart + std::chrono::milliseconds(ms));
    t.ID = base::NewUUID();
    auto st = conn->Exec(
        "INSERT INTO traces (id, trace_id, span_id, parent_span_id, operation, upstream, name, request, response, "
        "status, error, duration_ns, timestamp, metadata, workspace_id, gateway_id) "
        "VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.ID, t.TraceID, t.SpanID, t.Operation, t.Upstream, t.Name, t.Request, t.Response, t.Status, t.Error,
         static_cast<int64_t>(t.Duration.count()), internal::formatTimestamp(t.Timestamp),
         std::string(R"({"client.id":")") + t.Metadata["client.id"] + R"(","user.email":")" +
             t.Metadata["user.email"] + R"(","user.id":")" + t.Metadata["user.id"] + R"("})",
         t.WorkspaceID, t.GatewayID});
    if (!st) std::abort();
    AuditEvent e = SampleEvent(t);
    st = conn->Exec(
        "INSERT INTO audit_events (id, trace_id, event_type, severity, upstream, action, principal, outcome, reason, "
        "details, timestamp, user_id, user_email, user_name, workspace_id, gateway_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?, ?, '', ?, ?)",
        {base::NewUUID(), e.TraceID, e.EventType, e.Severity, e.Upstream, e.Action,
         std::string(i % 7 == 0 ? "mcp-client/sub" : "mcp-client"), e.Outcome,
         std::string(R"({"duration_ms":12,"guardrail_slug":")") + (i % 20 == 0 ? "pii" : "") + R"("})",
         internal::formatTimestamp(e.Timestamp), e.UserID, e.UserEmail, e.WorkspaceID, e.GatewayID});
    if (!st) std::abort();
  }
  if (!conn->Commit()) std::abort();
  if (!conn->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
  return *slot;
}

// CursorAt returns the keyset cursor (timestamp, id) of the row at the
// given fraction of the newest-first order.
std::pair<base::Time, std::string> CursorAt(Store& s, const char* table, double fraction, int64_t rows) {
  auto conn = s.DB().Acquire(Bg());
  auto st = conn->Prepare(std::string("SELECT timestamp, id FROM ") + table +
                          " ORDER BY timestamp DESC, id DESC LIMIT 1 OFFSET ?");
  st->BindAll({static_cast<int64_t>(fraction * (rows - 60))});
  if (!*st->Step()) std::abort();
  return {internal::parseStoredTimestamp(st->Text(0)), st->String(1)};
}

// Positions: 0 = first page, 1 = middle, 2 = last page.
double Fraction(int64_t pos) { return pos == 0 ? 0.0 : pos == 1 ? 0.5 : 1.0; }

void BM_TraceKeysetPage(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  TraceQueryOpts o{.SkipPayloads = true, .Limit = 50};
  if (state.range(1) > 0) {
    auto [t, id] = CursorAt(s, "traces", Fraction(state.range(1)), rows);
    o.AfterTimestamp = t;
    o.AfterID = id;
  }
  for (auto _ : state) {
    auto r = s.QueryTraces(Bg(), o);
    if (!r || r->empty()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TraceKeysetPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2}})
    ->ArgNames({"rows", "pos"})
    ->Unit(benchmark::kMicrosecond);

void BM_TraceOffsetPage(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  TraceQueryOpts o{.SkipPayloads = true, .Limit = 50,
                   .Offset = static_cast<int64_t>(Fraction(state.range(1)) * (rows - 60))};
  for (auto _ : state) {
    auto r = s.QueryTraces(Bg(), o);
    if (!r || r->empty()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TraceOffsetPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2}})
    ->ArgNames({"rows", "pos"})
    ->Unit(benchmark::kMicrosecond);

// Filtered pages: one connector (a tenth of the rows), errors (8%), one
// user through the metadata, a name fragment, two workspaces, a sparse
// pair (1%) and a pair that matches nothing; first page and a keyset page
// at the middle.
void BM_TraceFilteredPage(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  TraceQueryOpts o{.SkipPayloads = true, .Limit = 50};
  switch (state.range(1)) {
    case 0: o.Upstream = "github"; break;
    case 1: o.Status = "error"; break;
    case 2: o.UserID = "user7@"; break;
    case 3: o.NameContains = "issue"; break;
    case 4: o.WorkspaceIDs = std::vector<std::string>{"ws-1", "ws-2"}; break;
    case 5: o.Upstream = "filesystem", o.Name = "navigate"; break;  // 1% of rows
    case 6: o.Upstream = "github", o.Status = "canceled"; break;    // no row
  }
  if (state.range(2) > 0) {
    auto [t, id] = CursorAt(s, "traces", 0.5, rows);
    o.AfterTimestamp = t;
    o.AfterID = id;
  }
  for (auto _ : state) {
    auto r = s.QueryTraces(Bg(), o);
    if (!r || (r->empty() && state.range(1) != 6)) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TraceFilteredPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->ArgNames({"rows", "filter", "mid"})
    ->Unit(benchmark::kMicrosecond);

// The same pages with windowing off: what the plain statement costs.
void BM_TraceFilteredPagePlain(benchmark::State& state) {
  Store& s = FixtureStore(state.range(0));
  s.SetListWindow(0);
  TraceQueryOpts o{.SkipPayloads = true, .Limit = 50};
  switch (state.range(1)) {
    case 0: o.Upstream = "github"; break;
    case 5: o.Upstream = "filesystem", o.Name = "navigate"; break;
    case 6: o.Upstream = "github", o.Status = "canceled"; break;
  }
  for (auto _ : state) {
    auto r = s.QueryTraces(Bg(), o);
    if (!r) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
  s.SetListWindow(1'000);
}
BENCHMARK(BM_TraceFilteredPagePlain)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 5, 6}})
    ->ArgNames({"rows", "filter"})
    ->Unit(benchmark::kMicrosecond);

void BM_TraceCount(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  TraceQueryOpts o;
  if (state.range(1) == 1) o.Upstream = "github";
  for (auto _ : state) {
    auto n = s.CountTraces(Bg(), o);
    if (!n) state.SkipWithError("count failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TraceCount)->ArgsProduct({{100'000, 1'000'000}, {0, 1}})->ArgNames({"rows", "upstream"})->Unit(
    benchmark::kMillisecond);

void BM_AuditKeysetPage(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  AuditQueryOpts o{.Limit = 50};
  if (state.range(1) > 0) {
    auto [t, id] = CursorAt(s, "audit_events", Fraction(state.range(1)), rows);
    o.AfterTimestamp = t;
    o.AfterID = id;
  }
  for (auto _ : state) {
    auto r = s.QueryAudit(Bg(), o);
    if (!r || r->empty()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuditKeysetPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2}})
    ->ArgNames({"rows", "pos"})
    ->Unit(benchmark::kMicrosecond);

// Filtered audit pages: a principal and those beneath it, errors and
// warnings by severity, one connector, a guardrail slug in the details.
void BM_AuditFilteredPage(benchmark::State& state) {
  int64_t rows = state.range(0);
  Store& s = FixtureStore(rows);
  AuditQueryOpts o{.Limit = 50};
  switch (state.range(1)) {
    case 0: o.Principal = "mcp-client"; break;
    case 1: o.Severity = "warning"; break;
    case 2: o.Upstream = "slack"; break;
    case 3: o.GuardrailSlug = "pii"; break;
  }
  if (state.range(2) > 0) {
    auto [t, id] = CursorAt(s, "audit_events", 0.5, rows);
    o.AfterTimestamp = t;
    o.AfterID = id;
  }
  for (auto _ : state) {
    auto r = s.QueryAudit(Bg(), o);
    if (!r || r->empty()) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuditFilteredPage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"rows", "filter", "mid"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvik::storage::sqlite
