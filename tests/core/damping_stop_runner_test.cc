/*
 * Checks that the runner captures a pose by joint name in PreRunOnce and then commands that pose
 * on every Run, whatever the joints report. Fixture tests go through Init, PreRunOnce and Run in
 * that order and read the result back from the fake HAL's last batch. Standalone tests build their
 * own runner to cover a skipped Init and an empty captured pose.
 */
#include "core/damping_stop_runner.h"

#include <gtest/gtest.h>

#include "tests/support/fake_hal.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::MakeJoints;

// Position is compared with float tolerance because expected values such as 0.1f * i are computed;
// the other fields must match exactly.
void ExpectHold(const JointCommand& cmd, const std::string& name, float position) {
  EXPECT_EQ(cmd.name, name);
  EXPECT_FLOAT_EQ(cmd.position, position) << name;
  EXPECT_EQ(cmd.velocity, 0.0f);
  EXPECT_EQ(cmd.effort, 0.0f);
  EXPECT_EQ(cmd.kp, 5.0f);
  EXPECT_EQ(cmd.kd, 0.5f);
}

class DampingStopTest : public ::testing::Test {
 protected:
  // The captured pose puts joint i at 0.1 * i, so j0 holds 0.0 and j21 holds 2.1.
  void SetUp() override {
    runner_.Init(&hal_);
    runner_.PreRunOnce(MakeJoints(22, 0.0f, 0.1f), ImuState{});
  }
  // A missing batch fails the test but comes back as an empty vector, so callers must check the
  // size before indexing.
  std::vector<JointCommand> RunOnce(const std::vector<JointState>& joints) {
    runner_.Run(joints, ImuState{});
    auto batch = hal_.last_batch();
    EXPECT_TRUE(batch.has_value());
    return batch.value_or(std::vector<JointCommand>{});
  }
  FakeHal hal_;
  DampingStopRunner runner_;
};

TEST_F(DampingStopTest, HoldsActivationPoseWhateverTheJointsDo) {
  for (int tick = 0; tick < 50; ++tick) {
    // At tick 0, j1 reports 0.7 but must still be commanded to 0.1.
    auto batch = RunOnce(MakeJoints(22, 1.0f + tick, -0.3f));  // joints moved away
    ASSERT_EQ(batch.size(), 22u);
    for (size_t i = 0; i < batch.size(); ++i) ExpectHold(batch[i], "j" + std::to_string(i), 0.1f * i);
    EXPECT_FALSE(runner_.ExitCheck());
  }
  EXPECT_EQ(hal_.batch_count(), 50u);
  EXPECT_EQ(runner_.Name(), "damping_stop");
  EXPECT_EQ(runner_.NextAction(), "stop");
}

TEST_F(DampingStopTest, JointShapes) {
  struct Case {
    const char* what;
    std::vector<JointState> joints;
    std::vector<std::pair<std::string, float>> expected;
  };
  std::vector<JointState> reordered = MakeJoints(3, 5.0f);
  std::swap(reordered[0], reordered[2]);  // j2, j1, j0 at 5.2, 5.1, 5.0
  // j22 and j23 lie beyond the 22 captured joints, so they expect their reported 9.0.
  std::vector<JointState> longer = MakeJoints(24, 9.0f, 0.0f);
  std::vector<std::pair<std::string, float>> longer_expected;
  for (int i = 0; i < 24; ++i)
    longer_expected.emplace_back("j" + std::to_string(i), i < 22 ? 0.1f * i : 9.0f);
  // j3 sits at index 0, so lookup by index would give 0.0 instead of 0.3.
  std::vector<JointState> stranger = {{"j3", 7.0f, 0, 0}, {"unknown", 4.0f, 0, 0}};

  const std::vector<Case> cases = {
      {"reordered joints keep their own held positions",
       reordered,
       {{"j2", 0.2f}, {"j1", 0.1f}, {"j0", 0.0f}}},
      {"extra joints hold their current position", longer, longer_expected},
      {"shorter vector with an unknown joint", stranger, {{"j3", 0.3f}, {"unknown", 4.0f}}},
      {"no joints stages an empty batch", {}, {}},
  };
  // All cases share one activation, so no Run may alter the held pose.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto batch = RunOnce(c.joints);
    ASSERT_EQ(batch.size(), c.expected.size());
    for (size_t i = 0; i < batch.size(); ++i) ExpectHold(batch[i], c.expected[i].first, c.expected[i].second);
  }
}

TEST(DampingStopStandaloneTest, LifecycleWithoutInitDoesNotCrash) {
  DampingStopRunner runner;
  runner.Run(MakeJoints(2), ImuState{});  // neither Init nor PreRunOnce
  runner.PreRunOnce(MakeJoints(2), ImuState{});
  runner.Run(MakeJoints(2), ImuState{});
  runner.AfterExit();
  // AfterExit must tolerate a repeated call.
  runner.AfterExit();
  runner.Shutdown();
  EXPECT_FALSE(runner.ExitCheck());
}

TEST(DampingStopStandaloneTest, EmptyActivationCommandsCurrentPositions) {
  FakeHal hal;
  DampingStopRunner runner;
  runner.Init(&hal);
  runner.PreRunOnce({}, ImuState{});
  runner.Run(MakeJoints(2, 3.0f), ImuState{});
  auto batch = hal.last_batch();
  ASSERT_TRUE(batch && batch->size() == 2);
  ExpectHold((*batch)[0], "j0", 3.0f);
  ExpectHold((*batch)[1], "j1", 3.1f);
}

}  // namespace
}  // namespace vopa_core
