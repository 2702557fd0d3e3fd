// Control-tick latency of BlindTerrainRunner and WbcRunner on a FakeHal of 22
// joints with the 375-512-256-128-12 ELU reference policy (5 frames of 75
// observations, action_seq the 12 leg joints, decimation 10), lift detector
// off. The terrain runner walks at a forward command with the yaw drift
// correction on (the reference policy has no velocity-estimate outputs, so its
// velocity correction switches itself off); the whole-body-control runner
// stands with the foot alignment on. Each iteration is one decimation cycle:
// the tenth Run is the policy tick, the other nine the non-policy ticks.
// Counters as in runner_bench (policy_median_us, policy_p99_us,
// policy_allocs_per_call, tick_*). Built into runner_bench beside
// BM_BarePredictor, so the policy tick's own cost is the difference.
#include <benchmark/benchmark.h>

#include "bench/runners/decimation_cycles.h"
#include "bench/runners/reference_robot.h"
#include "runners/blind_terrain_runner.h"
#include "runners/wbc_runner.h"

namespace {

using vopa_core::RunnerConfig;

RunnerConfig TerrainBenchConfig() {
  RunnerConfig c = vopa_bench::ReferencePolicyConfig();
  // omega 0, gravity 3, command 6, positions 9, velocities 21, actions 33,
  // gait phase 45.
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_gravity = 3;
  c.obs_index_command = 6;
  c.obs_index_pos = 9;
  c.obs_index_vel = 21;
  c.obs_index_action = 33;
  c.obs_index_cpg = 45;
  c.yaw_drift_enable = true;
  c.tau_clip.assign(c.seq.size(), 10.0f);
  return c;
}

RunnerConfig WbcBenchConfig() {
  RunnerConfig c = vopa_bench::ReferencePolicyConfig();
  // The WbcConfig fallback layout: 73 of the 75 values.
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_gravity = 3;
  c.obs_index_command = 6;
  c.obs_index_pose = 9;
  c.obs_index_pos = 13;
  c.obs_index_vel = 35;
  c.obs_index_action = 57;
  c.obs_index_cpg = 69;
  c.foot_align_enable = true;
  return c;
}

void BM_BlindTerrainTicks(benchmark::State& state) {
  vopa_bench::PolicyRunnerTicks<vopa_core::BlindTerrainRunner>(state, TerrainBenchConfig(),
                                                               {0.3f, 0.0f, 0.0f});
}

void BM_WbcTicks(benchmark::State& state) {
  // The operator command never reaches this policy.
  vopa_bench::PolicyRunnerTicks<vopa_core::WbcRunner>(state, WbcBenchConfig(), {0.3f, 0.0f, 0.0f});
}

BENCHMARK(BM_BlindTerrainTicks)->MinTime(3.0);
BENCHMARK(BM_WbcTicks)->MinTime(3.0);

}  // namespace
