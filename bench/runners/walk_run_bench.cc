// Control-tick latency of WalkRunRunner on a FakeHal of 22 joints with the
// 375-512-256-128-12 ELU reference policy (5 frames of 75 observations,
// action_seq the 12 leg joints, decimation 10), walking at a forward command
// with both drift corrections and the foot alignment on, lift detector off.
// Each iteration is one decimation cycle: the tenth Run is the policy tick,
// the other nine the non-policy ticks. Counters as in runner_bench
// (policy_median_us, policy_p99_us, policy_allocs_per_call, tick_*). Built
// into runner_bench, so BM_BarePredictor times OnnxPredictor::Predict on the
// same policy in the same run: the policy tick's own cost is the difference.
#include <benchmark/benchmark.h>

#include "bench/runners/decimation_cycles.h"
#include "bench/runners/reference_robot.h"
#include "runners/walk_run_runner.h"

namespace {

using vopa_core::RunnerConfig;

RunnerConfig WalkRunBenchConfig() {
  RunnerConfig c = vopa_bench::ReferencePolicyConfig();
  // omega 0, euler 3, command 6, pattern 9, positions 11, velocities 33,
  // actions 55, oscillator 67.
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_euler = 3;
  c.obs_index_command = 6;
  c.obs_index_pattern = 9;
  c.obs_index_pos = 11;
  c.obs_index_vel = 33;
  c.obs_index_action = 55;
  c.obs_index_cpg = 67;
  c.velocity_drift_enable = true;
  c.velocity_drift_output_vx_index = 10;
  c.velocity_drift_output_vy_index = 11;
  c.yaw_drift_enable = true;
  c.foot_align_enable = true;
  return c;
}

void BM_WalkRunTicks(benchmark::State& state) {
  vopa_bench::PolicyRunnerTicks<vopa_core::WalkRunRunner>(state, WalkRunBenchConfig(), {0.3f, 0.0f, 0.0f});
}

BENCHMARK(BM_WalkRunTicks)->MinTime(3.0);

}  // namespace
