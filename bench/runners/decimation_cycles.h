// TimeDecimationCycles: the measurement loop of the runner benchmarks. After a
// warm-up of 200 decimation cycles, each benchmark iteration is one cycle:
// every Run is timed on its own, the last of the cycle as the policy tick
// (counters policy_median_us, policy_p99_us, policy_allocs_per_call) and the
// others as non-policy ticks (the same with the tick_ prefix). A cycle that
// did not stage exactly one batch marks the benchmark as failed. Called from
// the benchmark function's thread.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/runners/staging_hal.h"
#include "bench/support/tick_samples.h"
#include "core/robot_types.h"

namespace vopa_bench {

template <typename Runner>
void TimeDecimationCycles(benchmark::State& state, const StagingHal& hal, Runner& runner, int decimation,
                          const std::vector<vopa_core::JointState>& joints, const vopa_core::ImuState& imu) {
  constexpr int kWarmupCycles = 200;
  for (int i = 0; i < kWarmupCycles * decimation; ++i) runner.Run(joints, imu);
  TickSamples policy("policy_");
  TickSamples tick("tick_");
  const long staged_before = hal.staged_count();
  long cycles = 0;
  for (auto _ : state) {
    for (int i = 1; i < decimation; ++i) tick.Time([&] { runner.Run(joints, imu); });
    policy.Time([&] { runner.Run(joints, imu); });
    ++cycles;
  }
  if (hal.staged_count() - staged_before != cycles) state.SkipWithError("not one batch per policy tick");
  policy.Report(state);
  tick.Report(state);
}

}  // namespace vopa_bench
