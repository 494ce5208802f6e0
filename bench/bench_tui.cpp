// Terminal layer: the line diff (expected linear in the number of lines),
// style rendering and width measurement, which run on every redraw.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/tui/key.h"
#include "lib/tui/renderer.h"
#include "lib/tui/style.h"
#include "lib/tui/text_width.h"
#include "src/tui/components/diff.h"

namespace {

using namespace orvik::tui;

std::string Config(int lines, int salt) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "    key" + std::to_string(i % 7 == 0 ? i + salt : i) + ": value\n";
  return s;
}

void BM_NewDiff(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::string a = Config(n, 0), b = Config(n, 1);
  for (auto _ : state) benchmark::DoNotOptimize(components::NewDiff(a, b, "current", "proposed"));
  // Together with Complexity(oN), this lets the library fit the times against n, from 64 to 65536
  // lines in steps of four.
  state.SetComplexityN(n);
}
BENCHMARK(BM_NewDiff)->RangeMultiplier(4)->Range(64, 65536)->Complexity(benchmark::oN);

void BM_DiffRender(benchmark::State& state) {
  // The profile is set on the default renderer before the diff renders, so the output carries
  // true-colour escapes.
  DefaultRenderer().SetColorProfile(ColorProfile::kTrueColor);
  components::Diff d = components::NewDiff(Config(500, 0), Config(500, 1), "current", "proposed");
  for (auto _ : state) benchmark::DoNotOptimize(d.Render());
}
BENCHMARK(BM_DiffRender);

void BM_BoxRender(benchmark::State& state) {
  const Renderer r(ColorProfile::kTrueColor);
  const Style box = Style().Border(RoundedBorder()).BorderForeground("#374151").Padding(1, 2).BindTo(r);
  std::string text = Config(40, 0);
  for (auto _ : state) benchmark::DoNotOptimize(box.Render(text));
}
BENCHMARK(BM_BoxRender);

void BM_DisplayWidth(benchmark::State& state) {
  std::string line = "\x1b[38;2;16;185;129m✓\x1b[0m github · 3 tools · HTTP · OAuth ⣾ 中文";
  for (auto _ : state) benchmark::DoNotOptimize(DisplayWidth(line));
}
BENCHMARK(BM_DisplayWidth);

void BM_KeyDecoder(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100; ++i) input += "a\x1b[Aé\r";
  for (auto _ : state) {
    // A fresh decoder each iteration keeps buffered input from carrying over.
    KeyDecoder d;
    benchmark::DoNotOptimize(d.Feed(input));
  }
}
BENCHMARK(BM_KeyDecoder);

}  // namespace
