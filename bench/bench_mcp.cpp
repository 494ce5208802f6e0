// tools/call round-trip latency and throughput.
//
//   build/bench/bench_mcp
//
// StdioOurClient: our client over stdio to our server in a child process;
// one call at a time (latency) and from 8 threads on one session
// (throughput). InMemory: the same without pipes or processes, the cost of
// the session machinery alone. SdkClient: the official TypeScript SDK
// client (node, tests/peers) against our server, N calls timed inside node,
// one at a time and 8 in flight.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"
#include "lib/mcp/stdio.h"

using namespace orvik;

namespace {

mcp::CallToolParams EchoParams() {
  return {.name = "echo", .arguments = json::Object{{"message", "hello, benchmark"}}};
}

// Starts the bench server child process and its client session on the first call from any thread,
// and hands every later caller the same session. The eight threads of the throughput run therefore
// all share one session.
std::shared_ptr<mcp::ClientSession> StdioSession() {
  static std::once_flag once;
  static std::shared_ptr<mcp::ClientSession> session;
  std::call_once(once, [] {
    mcp::CommandTransport t({.argv = {ORVIK_BENCH_SERVER}});
    mcp::Client client({.name = "bench", .version = "1"});
    // A failed Connect leaves session null, and call_once still counts as done, so every later
    // call returns null without retrying and the benchmark skips.
    auto s = client.Connect(base::Context::Background(), t);
    if (s) session = *s;
  });
  return session;
}

// Times one CallTool round trip over the stdio pipes. With Threads(8), each thread runs this loop
// against the shared session, so the calls overlap.
void BM_StdioOurClient(benchmark::State& state) {
  auto s = StdioSession();
  if (!s) {
    state.SkipWithError("could not start the bench server");
    return;
  }
  auto bg = base::Context::Background();
  auto params = EchoParams();
  for (auto _ : state) {
    auto r = s->CallTool(bg, params);
    // The first failed call ends this thread's loop and marks the run as errored, so failures are
    // never timed as calls.
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    benchmark::DoNotOptimize(r->content.size());
  }
  // Items count calls, so the report gives calls per second next to time per call.
  state.SetItemsProcessed(state.iterations());
}
// Real time, because most of each call is spent waiting on the child process, which this process's
// CPU time does not include.
BENCHMARK(BM_StdioOurClient)->UseRealTime();
BENCHMARK(BM_StdioOurClient)->Threads(8)->UseRealTime();

// Holds the server that owns the echo tool together with both session ends, so all three live as
// long as the static that holds them.
struct MemoryPair {
  std::unique_ptr<mcp::Server> server;
  std::shared_ptr<mcp::ServerSession> ss;
  std::shared_ptr<mcp::ClientSession> cs;
};

// Built by a function-local static initializer, which the language runs once even when threads
// make their first call at the same time.
MemoryPair& Memory() {
  static MemoryPair p = [] {
    MemoryPair m;
    m.server = std::make_unique<mcp::Server>(mcp::Implementation{.name = "mem", .version = "1"});
    mcp::Tool echo;
    echo.name = "echo";
    echo.input_schema = json::Object{{"type", "object"}};
    (void)m.server->AddTool(echo, [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) {
      mcp::CallToolResult r;
      r.content.push_back(mcp::Content::Text(p.arguments.GetString("message")));
      return base::Result<mcp::CallToolResult>(r);
    });
    // ct is the client end and st the server end of one in-memory link; the server attaches to its
    // end before the client connects through the other.
    auto [ct, st] = mcp::NewInMemoryTransports();
    m.ss = *m.server->Connect(base::Context::Background(), *st);
    mcp::Client client({.name = "bench", .version = "1"});
    m.cs = *client.Connect(base::Context::Background(), *ct);
    return m;
  }();
  return p;
}

// The same call as BM_StdioOurClient without pipes or a child process, so the gap between the two
// is the transport's cost; results are not checked here.
void BM_InMemory(benchmark::State& state) {
  auto& m = Memory();
  auto bg = base::Context::Background();
  auto params = EchoParams();
  for (auto _ : state) {
    auto r = m.cs->CallTool(bg, params);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InMemory)->UseRealTime();
BENCHMARK(BM_InMemory)->Threads(8)->UseRealTime();

// Tries each PATH directory in order and returns the first executable named node, or an empty
// string when PATH is unset or nothing matches; with PATH "/a:/b", /a/node is tried first.
std::string NodePath() {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const auto& dir : base::Split(path, ":")) {
    std::string c = dir + "/node";
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

// SdkDriver runs tests/peers/sdk_client.mjs against the bench server.
std::unique_ptr<mcp::Connection>& SdkDriver() {
  // Started once; it needs node on PATH and an installed tests/peers/node_modules, otherwise null,
  // and every SdkClient run skips.
  static std::unique_ptr<mcp::Connection> conn = []() -> std::unique_ptr<mcp::Connection> {
    std::string script = std::string(ORVIK_SOURCE_DIR) + "/tests/peers/sdk_client.mjs";
    struct stat st;
    std::string node = NodePath();
    if (node.empty() || ::stat((std::string(ORVIK_SOURCE_DIR) + "/tests/peers/node_modules").c_str(), &st) != 0) {
      return nullptr;
    }
    // The driver receives the bench server's path after "--" and starts the server itself, so this
    // process talks only to node.
    mcp::CommandTransport t({.argv = {node, script, "--", ORVIK_BENCH_SERVER}});
    auto c = t.Connect(base::Context::Background());
    if (!c) return nullptr;
    // The driver's first line must contain "ok":true; a failed read or any other first line yields
    // null.
    auto hello = (*c)->Read(base::Context::Background());
    if (!hello || hello->find("\"ok\":true") == std::string::npos) return nullptr;
    return std::move(*c);
  }();
  return conn;
}

// Each iteration asks the driver for count echo calls with up to concurrency in flight and reads
// back the milliseconds node measured; manual timing reports that figure instead of this process's
// clock.
void BM_SdkClient(benchmark::State& state) {
  auto& conn = SdkDriver();
  if (!conn) {
    state.SkipWithError("test peers not installed (run scripts/deps.sh)");
    return;
  }
  const int64_t count = 2000;
  const int64_t concurrency = state.range(0);
  auto bg = base::Context::Background();
  double total_ms = 0;
  for (auto _ : state) {
    json::Value cmd = json::Object{{"op", "bench"},
                                   {"name", "echo"},
                                   {"arguments", json::Object{{"message", "hello, benchmark"}}},
                                   {"count", count},
                                   {"concurrency", concurrency}};
    if (!conn->Write(bg, json::Write(cmd))) {
      state.SkipWithError("driver write failed");
      break;
    }
    auto line = conn->Read(bg);
    // A failed read becomes an error result, so one check below covers both a missing answer and
    // an unparsable one.
    auto v = line ? json::Parse(*line) : base::Result<json::Value>(base::New("no answer"));
    if (!v || !v->GetBool("ok").value_or(false)) {
      state.SkipWithError("bench op failed");
      break;
    }
    // A missing "ms" counts as 0 ms.
    double ms = v->At("result").At("ms").AsDouble().value_or(0);
    total_ms += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * count);
  if (state.iterations() > 0) {
    // For example, 5 iterations totalling 2000 ms give 2000 × 1000 / (5 × 2000) = 200 µs per call.
    state.counters["us_per_call"] = total_ms * 1000.0 / static_cast<double>(state.iterations() * count);
  }
}
// The argument is the concurrency, 1 or 8; only 5 iterations because each makes 2000 calls.
BENCHMARK(BM_SdkClient)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
