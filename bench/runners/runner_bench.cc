// Control-tick latency of the RL runner base, with the test runner on a
// FakeHal of 22 joints and the 375-512-256-128-12 ELU reference policy (5
// frames of 75 observations, decimation 10). Each benchmark iteration is one
// decimation cycle; every Run is timed on its own and counted as a policy tick
// (the tenth) or a non-policy tick (the other nine). Counters:
// policy_median_us, policy_p99_us, policy_allocs_per_call and the same with
// the tick_ prefix, after a warm-up. BM_RunnerTicks/lift_on adds the learned
// lift detector (750-256-128-1, its model runs every tick); BM_BarePredictor
// times OnnxPredictor::Predict on the same policy for comparison.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "bench/runners/decimation_cycles.h"
#include "bench/runners/staging_hal.h"
#include "bench/support/tick_samples.h"
#include "runners/onnx_predictor.h"
#include "tests/runners/rl_test_runner.h"
#include "tests/support/fake_hal.h"

namespace {

using vopa_bench::StagingHal;
using vopa_bench::TickSamples;
using vopa_core::ImuState;
using vopa_core::JointCommand;
using vopa_core::JointState;
using vopa_core::RunnerConfig;

constexpr int kWarmupCycles = 200;

std::string ModelPath(const char* file) { return std::string(VOPA_BENCH_MODELS_DIR) + "/" + file; }

const std::vector<std::string>& JointNames() {
  static const std::vector<std::string> names = {"left_hip_pitch_joint",
                                                 "left_hip_roll_joint",
                                                 "left_hip_yaw_joint",
                                                 "left_knee_joint",
                                                 "left_ankle_pitch_joint",
                                                 "left_ankle_roll_joint",
                                                 "right_hip_pitch_joint",
                                                 "right_hip_roll_joint",
                                                 "right_hip_yaw_joint",
                                                 "right_knee_joint",
                                                 "right_ankle_pitch_joint",
                                                 "right_ankle_roll_joint",
                                                 "waist_yaw_joint",
                                                 "waist_roll_joint",
                                                 "left_shoulder_pitch_joint",
                                                 "left_shoulder_roll_joint",
                                                 "left_elbow_joint",
                                                 "left_wrist_joint",
                                                 "right_shoulder_pitch_joint",
                                                 "right_shoulder_roll_joint",
                                                 "right_elbow_joint",
                                                 "right_wrist_joint"};
  return names;
}

RunnerConfig BenchConfig(bool lift_on) {
  RunnerConfig c;
  c.dt = 0.002f;
  c.policy_dt = 0.02f;
  c.obs_nums = 75;
  c.action_nums = 12;
  c.frame_stack = 5;
  c.policy_path = ModelPath("policy_ref.onnx");
  c.seq = JointNames();
  c.action_seq.assign(JointNames().begin(), JointNames().begin() + 12);
  c.action_scale.assign(12, 0.25f);
  c.robot.default_dof_pos.assign(22, 0.0f);
  c.robot.kps.assign(22, 40.0f);
  c.robot.kds.assign(22, 2.0f);
  if (lift_on) {
    c.lift_detector.enabled = true;
    c.lift_detector.detector_policy_path = ModelPath("lift_ref.onnx");
    // The whole 75-value lift observation, 10 ticks of it: the model's 750 inputs.
    c.lift_detector.obs_start_index = 0;
    c.lift_detector.obs_nums = 75;
    c.lift_detector.history_len = 10;
  }
  return c;
}

std::vector<JointState> Joints() {
  std::vector<JointState> joints;
  for (size_t i = 0; i < JointNames().size(); ++i) {
    // Slow joints: no lift by the joint-speed check.
    joints.push_back(JointState{JointNames()[i], 0.05f * static_cast<float>(i % 7) - 0.1f,
                                0.02f * static_cast<float>(i % 5), 0.0f});
  }
  return joints;
}

void BM_RunnerTicks(benchmark::State& state, bool lift_on) {
  spdlog::set_level(spdlog::level::err);
  StagingHal hal;
  vopa_core::testing::TestRlRunner runner;
  runner.record = false;
  runner.Configure(BenchConfig(lift_on));
  runner.Init(&hal);
  if (!runner.policy_->IsLoaded() || (lift_on && !runner.lift_detector_)) {
    state.SkipWithError("benchmark models did not load");
    return;
  }
  const std::vector<JointState> joints = Joints();
  const ImuState imu;
  runner.PreRunOnce(joints, imu);
  vopa_bench::TimeDecimationCycles(state, hal, runner, runner.decimation_, joints, imu);
}

void BM_BarePredictor(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  vopa_core::OnnxPredictor predictor;
  if (!predictor.LoadModel(ModelPath("policy_ref.onnx"), "cpu")) {
    state.SkipWithError("model did not load");
    return;
  }
  std::vector<float> input(375);
  for (size_t i = 0; i < input.size(); ++i) input[i] = 0.01f * static_cast<float>(i % 97) - 0.4f;
  std::vector<float> output;
  for (int i = 0; i < kWarmupCycles; ++i) predictor.Predict(input, output);
  TickSamples samples;
  for (auto _ : state) {
    samples.Time([&] {
      predictor.Predict(input, output);
      benchmark::DoNotOptimize(output.data());
    });
  }
  samples.Report(state);
}

BENCHMARK_CAPTURE(BM_RunnerTicks, lift_off, false)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_RunnerTicks, lift_on, true)->MinTime(3.0);
BENCHMARK(BM_BarePredictor)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
