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
#include "bench/runners/reference_robot.h"
#include "bench/runners/staging_hal.h"
#include "bench/support/tick_samples.h"
#include "inference/onnx_predictor.h"
#include "tests/support/fake_hal.h"
#include "tests/support/rl_test_runner.h"

namespace {

using vopa_bench::StagingHal;
using vopa_bench::TickSamples;
using vopa_core::ImuState;
using vopa_core::JointCommand;
using vopa_core::JointState;
using vopa_core::RunnerConfig;

constexpr int kWarmupCycles = 200;

RunnerConfig BenchConfig(bool lift_on) {
  RunnerConfig c = vopa_bench::ReferencePolicyConfig();
  if (lift_on) {
    c.lift_detector.enabled = true;
    c.lift_detector.detector_policy_path = vopa_bench::BenchModel("lift_ref.onnx");
    // The whole 75-value lift observation, 10 ticks of it: the model's 750 inputs.
    c.lift_detector.obs_start_index = 0;
    c.lift_detector.obs_nums = 75;
    c.lift_detector.history_len = 10;
  }
  return c;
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
  const std::vector<JointState> joints = vopa_bench::BenchJoints();
  const ImuState imu;
  runner.PreRunOnce(joints, imu);
  vopa_bench::TimeDecimationCycles(state, hal, runner, runner.decimation_, joints, imu);
}

void BM_BarePredictor(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  vopa_core::OnnxPredictor predictor;
  if (!predictor.LoadModel(vopa_bench::BenchModel("policy_ref.onnx"), "cpu")) {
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
