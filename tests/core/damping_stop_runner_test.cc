/*
 * Drives the damping stop runner against a fake HAL and checks the joint commands it stages.
 * PreRunOnce supplies the activation pose, each Run then leaves one batch in the HAL, and the
 * tests compare that batch with the held positions, which follow the joint name while the commands
 * follow the order of the incoming joints. A joint with no usable position so far gets zero
 * stiffness but keeps its damping gain, until a usable reading arrives and is held from then on.
 */
#include "core/damping_stop_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_hal.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::MakeJoints;

// Position is compared with a little rounding slack because callers compute it, as in 0.1f * i;
// velocity, effort and both gains are constants and must match exactly.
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
  void SetUp() override {
    runner_.Init(&hal_);
    runner_.PreRunOnce(MakeJoints(22, 0.0f, 0.1f), ImuState{});
  }
  std::vector<JointCommand> RunOnce(const std::vector<JointState>& joints) {
    runner_.Run(joints, ImuState{});
    auto batch = hal_.last_batch();
    // A missing batch is reported here, which value_or alone would hide: the case with no joints
    // expects a batch that is present but empty.
    EXPECT_TRUE(batch.has_value());
    return batch.value_or(std::vector<JointCommand>{});
  }
  FakeHal hal_;
  DampingStopRunner runner_;
};

TEST_F(DampingStopTest, HoldsActivationPoseWhateverTheJointsDo) {
  for (int tick = 0; tick < 50; ++tick) {
    // At tick 0 joint j1 reads 0.7 and at tick 49 it reads 49.7, yet its command must stay at 0.1.
    auto batch = RunOnce(MakeJoints(22, 1.0f + tick, -0.3f));  // joints moved away
    ASSERT_EQ(batch.size(), 22u);
    for (size_t i = 0; i < batch.size(); ++i) ExpectHold(batch[i], "j" + std::to_string(i), 0.1f * i);
    EXPECT_FALSE(runner_.ExitCheck());
  }
  EXPECT_EQ(hal_.batch_count(), 50u);
  EXPECT_EQ(runner_.Name(), "damping_stop");
  EXPECT_EQ(runner_.NextAction(), "stop");
}

// The cases share one runner, so a position first seen in one case stays held in later ones; j22,
// j23 and unknown each appear in a single case and therefore expect their current reading.
TEST_F(DampingStopTest, JointShapes) {
  struct Case {
    const char* what;
    std::vector<JointState> joints;
    std::vector<std::pair<std::string, float>> expected;
  };
  std::vector<JointState> reordered = MakeJoints(3, 5.0f);
  std::swap(reordered[0], reordered[2]);  // j2, j1, j0 at 5.2, 5.1, 5.0
  std::vector<JointState> longer = MakeJoints(24, 9.0f, 0.0f);
  std::vector<std::pair<std::string, float>> longer_expected;
  for (int i = 0; i < 24; ++i)
    longer_expected.emplace_back("j" + std::to_string(i), i < 22 ? 0.1f * i : 9.0f);
  std::vector<JointState> stranger = {{"j3", 7.0f, 0, 0}, {"unknown", 4.0f, 0, 0}};

  const std::vector<Case> cases = {
      {"reordered joints keep their own held positions",
       reordered,
       {{"j2", 0.2f}, {"j1", 0.1f}, {"j0", 0.0f}}},
      {"extra joints hold their current position", longer, longer_expected},
      {"shorter vector with an unknown joint", stranger, {{"j3", 0.3f}, {"unknown", 4.0f}}},
      {"no joints stages an empty batch", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto batch = RunOnce(c.joints);
    ASSERT_EQ(batch.size(), c.expected.size());
    for (size_t i = 0; i < batch.size(); ++i) ExpectHold(batch[i], c.expected[i].first, c.expected[i].second);
  }
}

// Without Init the runner has no HAL to publish to; the calls, including Run before activation and
// a repeated AfterExit, must still return, and ExitCheck must stay false.
TEST(DampingStopStandaloneTest, LifecycleWithoutInitDoesNotCrash) {
  DampingStopRunner runner;
  runner.Run(MakeJoints(2), ImuState{});  // neither Init nor PreRunOnce
  runner.PreRunOnce(MakeJoints(2), ImuState{});
  runner.Run(MakeJoints(2), ImuState{});
  runner.AfterExit();
  runner.AfterExit();
  runner.Shutdown();
  EXPECT_FALSE(runner.ExitCheck());
}

// With nothing captured at activation, the first Run supplies the pose: 3.0 for j0 and 3.1 for j1.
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

TEST(DampingStopSamplesTest, HoldsTheFirstUsablePositionOfEachJointName) {
  // Each step is one tick's joint states (the first step is the activation)
  // and the batch that tick must stage: (name, position, kp) per command.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Expected {
    std::string name;
    float position;
    float kp;
  };
  struct Step {
    std::vector<JointState> joints;
    std::vector<Expected> batch;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  auto J = [](const char* name, float position) { return JointState{name, position, 0.0f, 0.0f}; };
  // In the last case a reads 0.25 and then 0.9 within one tick: the first is held, the second adds
  // no command, and the next tick's 0.9 and 0.3 leave the hold at 0.25.
  const std::vector<Case> cases = {
      {"a NaN at activation damps until a finite position arrives, which is then held",
       {{{J("a", kNaN), J("b", 0.3f)}, {{"a", 0.0f, 0.0f}, {"b", 0.3f, 5.0f}}},
        {{J("a", kNaN), J("b", 0.5f)}, {{"a", 0.0f, 0.0f}, {"b", 0.3f, 5.0f}}},
        {{J("a", 0.7f), J("b", 0.5f)}, {{"a", 0.7f, 5.0f}, {"b", 0.3f, 5.0f}}},
        {{J("a", 0.9f), J("b", kNaN)}, {{"a", 0.7f, 5.0f}, {"b", 0.3f, 5.0f}}}}},
      {"a joint absent at activation that reads NaN is a damper, then held by name",
       {{{J("a", 0.1f)}, {{"a", 0.1f, 5.0f}}},
        {{J("a", 0.2f), J("b", kNaN)}, {{"a", 0.1f, 5.0f}, {"b", 0.0f, 0.0f}}},
        {{J("a", 0.2f), J("b", 0.4f)}, {{"a", 0.1f, 5.0f}, {"b", 0.4f, 5.0f}}},
        {{J("b", -kInf), J("a", 0.2f)}, {{"b", 0.4f, 5.0f}, {"a", 0.1f, 5.0f}}}}},
      {"finite values too large to be positions count as missing",
       {{{J("a", 3e38f), J("b", -2e7f)}, {{"a", 0.0f, 0.0f}, {"b", 0.0f, 0.0f}}},
        {{J("a", 0.2f), J("b", -0.1f)}, {{"a", 0.2f, 5.0f}, {"b", -0.1f, 5.0f}}},
        {{J("a", -3e38f), J("b", 1e30f)}, {{"a", 0.2f, 5.0f}, {"b", -0.1f, 5.0f}}}}},
      {"a repeated name gets one command, at its first joint state",
       {{{J("a", 0.25f), J("b", 0.5f), J("a", 0.9f)}, {{"a", 0.25f, 5.0f}, {"b", 0.5f, 5.0f}}},
        {{J("b", 0.6f), J("a", 0.9f), J("a", 0.3f)}, {{"b", 0.5f, 5.0f}, {"a", 0.25f, 5.0f}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHal hal;
    DampingStopRunner runner;
    runner.Init(&hal);
    // The first step's joints are used twice, for the activation and for tick 0, so an unusable
    // reading there must be turned down by both calls.
    runner.PreRunOnce(c.steps.front().joints, ImuState{});
    for (size_t k = 0; k < c.steps.size(); ++k) {
      runner.Run(c.steps[k].joints, ImuState{});
      const std::vector<JointCommand> batch = hal.last_batch().value_or(std::vector<JointCommand>{});
      ASSERT_EQ(batch.size(), c.steps[k].batch.size()) << "tick " << k;
      for (size_t i = 0; i < batch.size(); ++i) {
        const Expected& e = c.steps[k].batch[i];
        EXPECT_EQ(batch[i].name, e.name) << "tick " << k;
        // Exact comparison suits values that are held unchanged, and a NaN leaking into a command
        // fails it because NaN equals nothing.
        EXPECT_EQ(batch[i].position, e.position) << "tick " << k << " " << e.name;
        EXPECT_EQ(batch[i].kp, e.kp) << "tick " << k << " " << e.name;
        EXPECT_EQ(batch[i].kd, 0.5f);
        EXPECT_EQ(batch[i].velocity, 0.0f);
        EXPECT_EQ(batch[i].effort, 0.0f);
      }
    }
  }
}

}  // namespace
}  // namespace vopa_core
