// TickSamples: per-call wall times and allocation counts of one kind of call,
// reported as Google Benchmark counters (<prefix>median_us, <prefix>p99_us,
// <prefix>allocs_per_call). Owned by one benchmark function; its thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/alloc_counter.h"

namespace vopa_bench {

class TickSamples {
 public:
  explicit TickSamples(std::string prefix = "") : prefix_(std::move(prefix)) { samples_us_.reserve(1 << 20); }

  // Times one call of `body` and counts its allocations.
  template <typename Body>
  void Time(Body&& body) {
    const long before = AllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    allocations_ += AllocationCount() - before;
    ++calls_;
    if (samples_us_.size() < samples_us_.capacity()) {
      samples_us_.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }

  void Report(benchmark::State& state) {
    if (samples_us_.empty()) return;
    std::sort(samples_us_.begin(), samples_us_.end());
    auto at = [&](double q) {
      return samples_us_[static_cast<size_t>(q * static_cast<double>(samples_us_.size() - 1))];
    };
    state.counters[prefix_ + "median_us"] = at(0.5);
    state.counters[prefix_ + "p99_us"] = at(0.99);
    state.counters[prefix_ + "allocs_per_call"] =
        static_cast<double>(allocations_) / static_cast<double>(calls_);
  }

 private:
  std::string prefix_;
  std::vector<double> samples_us_;
  long allocations_ = 0;
  long calls_ = 0;
};

}  // namespace vopa_bench
