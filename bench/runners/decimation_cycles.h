// TimeDecimationCycles: the measurement loop of the runner benchmarks. After a
// warm-up of 200 decimation cycles, each benchmark iteration is one cycle:
// every Run is timed on its own, the last of the cycle as the policy tick
// (counters policy_median_us, policy_p99_us, policy_allocs_per_call) and the
// others as non-policy ticks (the same with the tick_ prefix). A cycle that
// did not stage exactly one batch marks the benchmark as failed.
// PolicyRunnerTicks sets a policy runner up on the reference robot for it.
// Called from the benchmark function's thread.
#pragma once

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "bench/runners/reference_robot.h"
#include "bench/runners/staging_hal.h"
#include "bench/support/tick_samples.h"
#include "config/runner_config.h"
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

// A policy runner class with the two base members the benchmarks read.
template <typename Runner>
class BenchPolicyRunner : public Runner {
 public:
  bool loaded() const { return this->policy_->IsLoaded(); }
  int decimation() const { return this->decimation_; }
};

// The policy-runner benchmark body: `Runner` configured with `config` on a
// StagingHal that answers `command`, activated on the reference joints with
// small body rates, then timed by TimeDecimationCycles.
template <typename Runner>
void PolicyRunnerTicks(benchmark::State& state, const vopa_core::RunnerConfig& config,
                       const vopa_core::VelocityCommand& command) {
  spdlog::set_level(spdlog::level::err);
  StagingHal hal;
  hal.set_velocity(command);
  BenchPolicyRunner<Runner> runner;
  runner.Configure(config);
  runner.Init(&hal);
  if (!runner.loaded()) {
    state.SkipWithError("benchmark model did not load");
    return;
  }
  const std::vector<vopa_core::JointState> joints = BenchJoints();
  vopa_core::ImuState imu;
  imu.angular_velocity = {0.01f, -0.02f, 0.03f};
  runner.PreRunOnce(joints, imu);
  TimeDecimationCycles(state, hal, runner, runner.decimation(), joints, imu);
}

}  // namespace vopa_bench
