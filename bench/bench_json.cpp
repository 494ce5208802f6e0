// JSON parse and write costs of a typical tools/call message, and the cost of
// one structured log line.
#include <benchmark/benchmark.h>

#include "lib/json/json.h"
#include "lib/log/log.h"

namespace {

using namespace orvik;

const char* kCall =
    R"({"jsonrpc":"2.0","id":12345678901234,"method":"tools/call","params":{"name":"fs__read_file",)"
    R"("arguments":{"path":"/home/user/project/README.md","encoding":"utf-8","max_bytes":1048576},)"
    R"("_meta":{"progressToken":7,"model":"claude-opus"}}})";

void BM_ParseCall(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::Parse(kCall);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseCall);

void BM_WriteCall(benchmark::State& state) {
  auto v = *json::Parse(kCall);
  for (auto _ : state) {
    std::string out = json::Write(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteCall);

void BM_LogLine(benchmark::State& state) {
  log::Record r{base::Now(), log::Level::kInfo, "MCP request",
                {{"request_id", "0b7c"}, {"tool", "read_file"}, {"upstream", "fs"}, {"duration", 1234567}}};
  log::Attrs fixed{{"service", "gateway"}};
  for (auto _ : state) {
    std::string line = log::FormatJSONLine(r, fixed);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_LogLine);

// An object with many members: the cost must grow with the member count,
// not with its square.
void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i) text += ",";
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
