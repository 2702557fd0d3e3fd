// Heap allocations of the policy runners' control ticks (walk-run, blind
// terrain, whole-body control), counted with the benchmarks' replacement of
// the global operator new (which is why this is an executable of its own).
// Every tick from the first after the activation is counted, through a
// reordered joint-state list and one with a joint dropped: a policy tick
// (with its throttled log lines) may allocate only what the inference of its
// model on its own does, every other tick nothing. The robot interface only keeps the
// staged batch, as the real one does, so the count is the runner's.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/runners/staging_hal.h"
#include "bench/support/alloc_counter.h"
#include "inference/onnx_predictor.h"
#include "tests/runners/runner_kinds_test_util.h"

namespace vopa_core {
namespace {

// Allocations of one inference of the runner's policy model on its own, on
// an input of the runner's size: ONNX Runtime's, which every policy tick
// makes as well.
long PredictorAllocations(const RunnerConfig& config) {
  OnnxPredictor predictor;
  if (!predictor.LoadModel(config.policy_path, config.policy_device)) return -1;
  const std::vector<float> input(static_cast<std::size_t>(config.frame_stack * config.obs_nums), 0.1f);
  std::vector<float> output;
  output.reserve(64);
  for (int i = 0; i < 3; ++i) predictor.Predict(input, output);
  const long before = vopa_bench::AllocationCount();
  predictor.Predict(input, output);
  return vopa_bench::AllocationCount() - before;
}

// Names too long for the short-string buffer, as on the robot.
std::string LongName(const std::string& name) { return "robot_body_" + name + "_joint"; }

TEST(PolicyRunnerAllocationTest, NoControlTickAllocatesFromTheFirstThroughJointStateListChanges) {
  spdlog::set_level(spdlog::level::info);  // the throttled lines are written, as on the robot
  for (const testing::RunnerKind& kind : testing::PolicyRunnerKinds()) {
    RunnerConfig config = kind.config();
    for (std::string& name : config.seq) name = LongName(name);
    for (std::string& name : config.action_seq) name = LongName(name);
    std::vector<JointState> joints = testing::ReversedJoints();
    for (JointState& joint : joints) joint.name = LongName(joint.name);
    const ImuState imu;

    vopa_bench::StagingHal hal;
    std::unique_ptr<RunnerBase> runner = kind.make();
    runner->Configure(config);
    runner->Init(&hal);
    runner->PreRunOnce(joints, imu);
    ASSERT_EQ(hal.staged_count(), 1) << kind.name;  // the activation batch

    // 60 policy ticks: two "[ProcessActions]" calls of the blind-terrain
    // runner. The list is reversed from tick 200 and loses a joint from 400.
    std::vector<JointState> reordered(joints.rbegin(), joints.rend());
    std::vector<JointState> dropped = reordered;
    dropped.erase(dropped.begin() + 5);
    const long inference = PredictorAllocations(config);
    ASSERT_GE(inference, 0) << kind.name;
    std::vector<int> allocating_ticks;
    allocating_ticks.reserve(600);
    for (int tick = 0; tick < 600; ++tick) {
      const std::vector<JointState>& sample = tick < 200 ? joints : tick < 400 ? reordered : dropped;
      const long before = vopa_bench::AllocationCount();
      runner->Run(sample, imu);
      const bool policy_tick = tick % 10 == 9;
      if (vopa_bench::AllocationCount() - before != (policy_tick ? inference : 0))
        allocating_ticks.push_back(tick);
    }
    EXPECT_EQ(hal.staged_count(), 61) << kind.name;
    EXPECT_EQ(allocating_ticks, std::vector<int>{}) << kind.name;
  }
}

}  // namespace
}  // namespace vopa_core
