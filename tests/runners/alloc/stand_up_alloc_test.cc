// Heap allocations of the stand-up runner's control ticks, counted with the
// benchmarks' replacement of the global operator new (which is why this is an
// executable of its own). The robot interface is one that only keeps the
// staged batch, as the real one does, so the count is the runner's.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "bench/runners/staging_hal.h"
#include "bench/support/alloc_counter.h"
#include "runners/stand_up_runner.h"
#include "tests/runners/stand_up_test_util.h"

namespace vopa_core {
namespace {

// Phase 1 (0.05 s), phase 2 (0.05 s) and the 1 s hold, at 500 Hz, on 22
// joints with names too long for the short-string buffer.
TEST(StandUpAllocationTest, NoControlTickAllocatesInAnyPhase) {
  spdlog::set_level(spdlog::level::info);  // the throttled phase lines are written, as on the robot
  RunnerConfig config = testing::StandUpConfig();
  for (std::string& name : config.action_seq) name = "robot_body_" + name + "_joint";
  config.dt = 0.002f;
  config.first_phase_duration = 0.05f;
  config.duration_to_default_pos = 0.05f;
  for (std::size_t i = 0; i < config.action_seq.size(); i += 3)
    config.first_phase_joint_pos[config.action_seq[i]] = 0.1f;
  const std::vector<JointState> joints = testing::StatesFor(config.action_seq);
  const ImuState imu;

  vopa_bench::StagingHal hal;
  StandUpRunner runner;
  runner.Configure(config);
  runner.Init(&hal);
  runner.PreRunOnce(joints, imu);
  // The staging copy of the fake robot interface allocates on its first batch
  // (the real one sizes its message once per batch length); give it that batch.
  std::vector<JointCommand> shape(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) shape[i].name = joints[i].name;
  hal.PublishCommands(shape);

  std::vector<int> allocating_ticks;
  allocating_ticks.reserve(1000);
  int ticks = 0;
  while (!runner.ExitCheck() && ticks < 1000) {
    const long before = vopa_bench::AllocationCount();
    runner.Run(joints, imu);
    if (vopa_bench::AllocationCount() != before) allocating_ticks.push_back(ticks);
    ++ticks;
  }
  EXPECT_TRUE(runner.ExitCheck());
  EXPECT_GT(ticks, 500);  // both phases and the hold ran
  EXPECT_EQ(hal.staged_count(), ticks + 1);
  EXPECT_EQ(allocating_ticks, std::vector<int>{});
}

}  // namespace
}  // namespace vopa_core
