// Latencies collects single-call times in a benchmark and reports their
// percentiles as the counters p50_us and p99_us.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

class Latencies {
 public:
  void Add(std::chrono::nanoseconds d) { v_.push_back(d.count()); }
  void Report(benchmark::State& state) {
    if (v_.empty()) return;
    std::sort(v_.begin(), v_.end());
    auto at = [&](double q) { return static_cast<double>(v_[static_cast<size_t>(q * (v_.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<int64_t> v_;
};
