// WbcRunner end to end: FakeHal with 22 joints, the wbc_select_73x12 model
// (action k = joint-position entry k of the observation + 0.01·(k + 1)) and the
// 73-value fallback layout of the WbcConfig section.
#include "runners/wbc_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "locomotion/attitude.h"
#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

// The counts fix the offsets used throughout: angular velocity 0–2, gravity 3–5, command 6–8, pose
// 9–12, 22 joint positions from 13, 22 velocities from 35, 12 actions from 57 and 4 oscillator
// values from 69, so 13 + 22 + 22 + 12 + 4 = 73.
constexpr std::size_t kJoints = testing::kPolicyTestJoints;
constexpr std::size_t kActions = 12;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The using-declarations re-export inherited members in a public section, so the tests read the
// runner's real state without a change to its interface.
class WbcProbe : public WbcRunner {
 public:
  using WbcRunner::action_buf_;
  using WbcRunner::cpg_;
  using WbcRunner::decimation_;
  using WbcRunner::min_walk_ticks_;
  using WbcRunner::obs_;
  using WbcRunner::pre_target_pos_;
  using WbcRunner::PublishReturnPhaseCommands;
  using WbcRunner::ShouldExit;
  using WbcRunner::smoothed_cmd_;
  using WbcRunner::target_pos_;
  using WbcRunner::walk_ticks_;
};

using testing::WbcTestConfig;

// The joint states are spaced so that q − d falls by 0.01 per joint while the model's offset rises
// by 0.01: joint 0 gives 0.10 + 0.01, joint 11 gives −0.01 + 0.12. With action scale 0.5, a fully
// blended policy target is therefore the default plus 0.055.
struct WbcFixture : testing::PolicyRig<WbcProbe> {
  explicit WbcFixture(RunnerConfig c = WbcTestConfig()) : PolicyRig(std::move(c)) {}
  // The model's action is (q − d) + 0.01·(i + 1) = 0.11 for every joint here.
  float PolicyTarget(std::size_t i) const { return 0.5f * 0.11f + Default(i); }
};

TEST(WbcRunnerTest, IdentityExitAndDecimationLine) {
  testing::LogCapture log;
  WbcFixture f;
  f.Start();
  EXPECT_EQ(f.runner.Name(), "wbc");
  EXPECT_FALSE(f.runner.ShouldExit());
  EXPECT_FALSE(f.runner.ExitCheck());
  EXPECT_EQ(f.runner.NextAction(), "stop");
  EXPECT_EQ(f.runner.min_walk_ticks_, 100);
  EXPECT_TRUE(log.Has("[WBC] Decimation = 10 (policy_dt=0.0200, dt=0.0020 → 50Hz inference)"));
  // No slot message means that the fallback layout fits the 73 values; the misplaced layout
  // further down expects five of them.
  EXPECT_FALSE(log.HasContaining("[WBC] Observation slot"));
}

TEST(WbcRunnerTest, HeaderBlocksOfTheObservation) {
  struct Case {
    const char* name;
    int gravity_index;
    int pose_index;
    float roll_offset;
    ImuState::Quaternion orientation;
    ImuState::Vector3 omega;
    float expected[13];  // obs[0..12]
  };
  // The case that uses this sets a mounting offset of +0.1, which cancels the roll and leaves
  // gravity at (0, 0, −1). Doubling all four components keeps the rotation but gives a quaternion
  // of norm 2, so input that is not of unit length is covered too.
  const Quaternion rolled = MountingCorrected(Quaternion{}, -0.1f, 0.0f);  // a roll of −0.1
  const Case cases[] = {
      {"fallback, upright",
       3,
       9,
       0.0f,
       {},
       {0.1f, -0.2f, 0.3f},
       {0.1f, -0.2f, 0.3f, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0}},
      {"mounting roll cancelled, then normalised",
       3,
       9,
       0.1f,
       {2.0f * rolled.w, 2.0f * rolled.x, 2.0f * rolled.y, 2.0f * rolled.z},
       {},
       {0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0}},
      {"gravity index -1 leaves its slots at 0",
       -1,
       9,
       0.0f,
       {},
       {},
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pose index -1", 3, -1, 0.0f, {}, {}, {0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0}},
      {"25 and 20 clip to 18",
       3,
       9,
       0.0f,
       {},
       {25.0f, 20.0f, -25.0f},
       {18, 18, -18, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Indices and offset must be in the configuration before Start, which hands it to the runner;
    // a fresh fixture per case also keeps filter and blend state from carrying over.
    RunnerConfig config = WbcTestConfig();
    config.obs_index_imu_gravity = c.gravity_index;
    config.obs_index_pose = c.pose_index;
    config.imu_roll_offset = c.roll_offset;
    WbcFixture f(config);
    f.imu.orientation = c.orientation;
    f.imu.angular_velocity = c.omega;
    f.hal.SetVelocityCommand({0.5f, 0.2f, 0.4f});  // never reaches the policy
    f.Start();
    f.PolicyTicks();
    ASSERT_EQ(f.runner.obs_.size(), 73u);
    for (std::size_t i = 0; i < 13; ++i)
      EXPECT_NEAR(f.runner.obs_[i], c.expected[i], 1e-6f) << c.name << " obs " << i;
  }
}

TEST(WbcRunnerTest, JointBlocksFilteredVelocitiesActionsAndOscillator) {
  WbcFixture f;
  f.Start();
  f.PolicyTicks();
  // This is a reference, not a copy: the checks after the second policy tick read the new
  // observation through it.
  const std::vector<float>& o = f.runner.obs_;
  // First use of a configured filter starts from 0: alpha·v.
  const float alpha = 0.002f / (0.002f + 0.0015915494f);
  // Alpha is about 0.557, so the first tick shows 56 % of the scaled velocity and the second 0.557
  // · (2 − 0.557), about 80 %. The expected values count one filter step per policy tick.
  for (std::size_t i = 0; i < kJoints; ++i) {
    EXPECT_NEAR(o[13 + i], f.Q(i) - f.Default(i), 1e-6f) << "position " << i;
    EXPECT_NEAR(o[35 + i], 0.05f * alpha * f.Dq(i), 1e-6f) << "velocity " << i;
  }
  // The bumpless start actions (q − d)/scale, then the frozen oscillator.
  for (std::size_t k = 0; k < kActions; ++k)
    EXPECT_NEAR(o[57 + k], (f.Q(k) - f.Default(k)) / 0.5f, 1e-5f) << k;
  EXPECT_EQ(std::vector<float>(o.begin() + 69, o.end()), (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));

  // The filters keep their state: the second tick is alpha·v + (1 − alpha)·alpha·v.
  f.PolicyTicks();
  // Joints 1, 8 and 15 serve as samples.
  for (std::size_t i = 1; i < kJoints; i += 7) {
    EXPECT_NEAR(o[35 + i], 0.05f * alpha * f.Dq(i) * (2.0f - alpha), 1e-6f) << "velocity " << i;
  }
  // The policy's own actions now.
  for (std::size_t k = 0; k < kActions; ++k) EXPECT_NEAR(o[57 + k], 0.11f, 1e-5f) << k;
}

TEST(WbcRunnerTest, OneNonFiniteVelocityDoesNotLatchItsFilteredSlot) {
  // J4 moves at 0.3 rad/s; one policy tick reads NaN. Fifty policy ticks
  // later its filtered slot is that of a twin that never read NaN, close to
  // 0.05 · 0.3, not stuck at +obs_clip.
  WbcFixture twin;
  WbcFixture f;
  // Two ticks with finite readings give both filters the same non-zero history before the paths
  // part.
  for (WbcFixture* x : {&twin, &f}) {
    for (JointState& j : x->joints) {
      if (j.name == "J4") j.velocity = 0.3f;
    }
    x->Start();
    x->PolicyTicks(2);
  }
  JointState& j4 =
      *std::find_if(f.joints.begin(), f.joints.end(), [](const JointState& j) { return j.name == "J4"; });
  // A NaN that entered the filter state would stay there, since (1 − alpha) · NaN is NaN again on
  // later ticks.
  j4.velocity = kNaN;
  f.PolicyTicks();
  twin.PolicyTicks();
  // Exact equality is demanded on the NaN tick itself. Holding the filter output would fail: after
  // two steps it stands at about 0.241 rad/s, while the twin's third step reaches about 0.274. A
  // step taken with the last finite reading, 0.3, gives the twin's value.
  EXPECT_EQ(f.runner.obs_[35 + 4], twin.runner.obs_[35 + 4]);
  j4.velocity = 0.3f;
  f.PolicyTicks(50);
  twin.PolicyTicks(50);
  EXPECT_EQ(f.runner.obs_[35 + 4], twin.runner.obs_[35 + 4]);
  EXPECT_NEAR(f.runner.obs_[35 + 4], 0.05f * 0.3f, 1e-6f);
}

TEST(WbcRunnerTest, TargetsMoveFromTheActivationPoseToThePolicyTargets) {
  WbcFixture f;
  f.Start();
  f.PolicyTicks();  // r = 0
  for (std::size_t i = 0; i < kActions; ++i) {
    EXPECT_NEAR(f.runner.target_pos_[i], f.runner.pre_target_pos_[i], 1e-6f) << i;
    EXPECT_NEAR(f.runner.target_pos_[i], f.Q(i), 1e-6f) << i;
  }
  // Eleven more ticks of 0.02 s make 0.22 s since the tick with r = 0, so the blend has ended and
  // the targets are purely the policy's.
  f.PolicyTicks(11);  // past the 0.2 s window
  const auto batch = f.hal.last_batch();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), kJoints);
  EXPECT_TRUE(testing::AllFinite(*batch));
  for (std::size_t i = 0; i < kJoints; ++i) {
    const JointCommand* cmd = testing::FindCommand(*batch, i);
    ASSERT_NE(cmd, nullptr) << i;
    // Joints 12–21 get no action: they hold their defaults with gains of their own, 30/1 instead
    // of 40/2.
    const bool policy = i < kActions;
    const float position = policy ? f.PolicyTarget(i) : f.Default(i);
    const float kp = policy ? 40.0f : 30.0f;
    const float kd = policy ? 2.0f : 1.0f;
    EXPECT_NEAR(cmd->position, position, 1e-5f) << i;
    EXPECT_EQ(cmd->kp, kp) << i;
    EXPECT_EQ(cmd->kd, kd) << i;
    EXPECT_EQ(cmd->velocity, 0.0f) << i;
    // The effort is the PD estimate at the measured state. For joint 0 the target lies 0.045 below
    // q, so the position term is 40 · (−0.045) = −1.8, from which the damping term is taken.
    EXPECT_NEAR(cmd->effort, kp * (position - f.Q(i)) - kd * f.Dq(i), 1e-4f) << i;
  }
}

TEST(WbcRunnerTest, BatchOrderFollowsTheJointStatesOfTheActivation) {
  // The batch goes out in the order of the activation's joint states; a joint
  // reported only later follows them. Nothing is staged before it is.
  struct Case {
    const char* name;
    std::function<void(std::vector<JointState>&)> edit;  // the activation's joint states
    std::vector<std::size_t> order;                      // joint of each command
  };
  std::vector<std::size_t> reversed;
  // The rig lists its joint states from J21 down to J0, so entry k belongs to joint 21 − k.
  for (std::size_t k = 0; k < kJoints; ++k) reversed.push_back(kJoints - 1 - k);
  std::vector<std::size_t> late_j5;
  for (const std::size_t i : reversed)
    if (i != 5) late_j5.push_back(i);
  late_j5.push_back(5);
  const std::vector<Case> cases = {
      {"every joint present, reversed", [](std::vector<JointState>&) {}, reversed},
      {"J3 reported twice", [](std::vector<JointState>& j) { j.push_back(j[kJoints - 1 - 3]); }, reversed},
      {"J5 missing at activation",
       [](std::vector<JointState>& j) {
         j.erase(std::remove_if(j.begin(), j.end(), [](const JointState& s) { return s.name == "J5"; }),
                 j.end());
       },
       late_j5},
  };
  for (const Case& c : cases) {
    WbcFixture f;
    // The edit shapes what Start sees, and the full list returns before the first policy tick. J5
    // is then reported for the first time and goes to position 21, not to 16, its place in the
    // reversed order.
    const std::vector<JointState> all = f.joints;
    c.edit(f.joints);
    f.Start();
    f.joints = all;
    f.PolicyTicks();
    const auto batch = f.hal.last_batch();
    ASSERT_TRUE(batch.has_value()) << c.name;
    ASSERT_EQ(batch->size(), kJoints) << c.name;
    for (std::size_t k = 0; k < kJoints; ++k) {
      EXPECT_EQ((*batch)[k].name, testing::JointName(c.order[k])) << c.name << " position " << k;
    }
  }
}

TEST(WbcRunnerTest, NeverLeavesStandingWhateverTheOperatorCommandOrPosture) {
  testing::LogCapture log;
  WbcFixture f;
  f.hal.SetVelocityCommand({0.6f, 0.3f, 0.5f});
  f.imu.orientation = MountingCorrected(Quaternion{}, 0.3f, 0.0f);  // rolled past the stand limit
  f.Start();
  // Start has already staged the activation pose, so the count of policy batches begins here.
  const std::size_t first = f.hal.batch_count();
  f.PolicyTicks(30);
  // The members show the state at the end of the run; the log check also covers a start of walking
  // in between.
  EXPECT_TRUE(f.runner.cpg_.stand);
  EXPECT_EQ(f.runner.walk_ticks_, 0);
  EXPECT_FALSE(log.HasContaining("[WBC] Stand→Walk"));
  EXPECT_EQ(f.runner.smoothed_cmd_.forward, 0.0f);
  for (std::size_t i = 6; i < 13; ++i) EXPECT_EQ(f.runner.obs_[i], 0.0f) << i;
  EXPECT_EQ(f.hal.batch_count(), first + 30);  // one batch per policy tick
}

// --- mended faults -----------------------------------------------------------

TEST(WbcRunnerTest, LayoutOutsideTheObservationIsReportedAndNeverWritten) {
  testing::LogCapture log;
  RunnerConfig c = WbcTestConfig();
  // Each start index pushes its slot partly over an edge: omega covers −2 to 0, gravity 72 to 74,
  // command 71 to 73, pose 70 to 73 and the oscillator 72 to 75, while valid indices are 0 to 72.
  c.obs_index_imu_omega = -2;
  c.obs_index_imu_gravity = 72;
  c.obs_index_command = 71;
  c.obs_index_pose = 70;
  c.obs_index_cpg = 72;
  WbcFixture f(c);
  f.imu.angular_velocity = {1.0f, 2.0f, 3.0f};
  f.Start();
  EXPECT_EQ(log.CountContaining("[WBC] Observation slot", spdlog::level::err), 5u);
  EXPECT_TRUE(log.Has(
      "[WBC] Observation slot command at index 71 with 3 values does not fit the 73 observation values"));
  f.PolicyTicks(3);
  // The count is still one after three policy ticks: the message is not repeated per tick.
  EXPECT_EQ(log.CountContaining("[WBC] Observation layout does not fit"), 1u);
  EXPECT_EQ(f.runner.obs_.size(), 73u);
  // What lies inside is written, the rest dropped: omega z lands on index 0.
  EXPECT_FLOAT_EQ(f.runner.obs_[0], 3.0f);
  EXPECT_TRUE(testing::AllFinite(*f.hal.last_batch()));
}

TEST(WbcRunnerTest, FewerActionsThanActionJointsSendTheRestToTheirDefaults) {
  RunnerConfig c = WbcTestConfig();
  c.action_nums = 10;
  WbcFixture f(c);
  f.Start();
  // Twelve ticks pass the blend window; earlier, the targets would still contain part of the
  // activation pose and match neither expectation below.
  f.PolicyTicks(12);
  ASSERT_EQ(f.runner.action_buf_.size(), 10u);
  EXPECT_NEAR(f.runner.target_pos_[9], f.PolicyTarget(9), 1e-5f);
  EXPECT_FLOAT_EQ(f.runner.target_pos_[10], f.Default(10));
  EXPECT_FLOAT_EQ(f.runner.target_pos_[11], f.Default(11));
  EXPECT_TRUE(testing::AllFinite(*f.hal.last_batch()));
}

TEST(WbcRunnerTest, SeqNotBeginningWithTheActionJointsStagesNoPolicyTargets) {
  testing::LogCapture log;
  RunnerConfig c = WbcTestConfig();
  // After the swap, index 1 means one joint in action_seq and another in seq, so a shared index no
  // longer names the same joint.
  std::swap(c.action_seq[1], c.action_seq[2]);
  WbcFixture f(c);
  f.Start();
  EXPECT_TRUE(log.HasContaining("[WBC] seq must begin with the 12 action_seq joints", spdlog::level::err));
  ASSERT_EQ(f.hal.batch_count(), 1u);  // the activation pose
  f.PolicyTicks(3);
  // Twelve targets are the right number for this call, so the refusal comes from the joint order
  // and not from the size.
  f.runner.PublishReturnPhaseCommands(std::vector<float>(kActions, 0.0f));
  EXPECT_EQ(f.hal.batch_count(), 1u);
  // A seq shorter than action_seq is refused the same way.
  RunnerConfig shorter = WbcTestConfig();
  shorter.seq.resize(8);
  WbcFixture g(shorter);
  g.Start();
  g.PolicyTicks(2);
  EXPECT_EQ(g.hal.batch_count(), 1u);
}

TEST(WbcRunnerTest, ReturnPhaseCommandsTakeTheGivenTargetsUnblended) {
  testing::LogCapture log;
  RunnerConfig c = WbcTestConfig();
  // With gains 40/2 the expected effort would be 40 · 0.1 − 2 · 2 = 0, indistinguishable from an
  // effort that was never filled in; 30/1 gives 1.
  c.robot.kps[0] = 30.0f;
  c.robot.kds[0] = 1.0f;
  WbcFixture f(c);
  // J0 must be changed before Start, which takes the activation pose from these joint states.
  for (JointState& j : f.joints) {
    if (j.name == "J0") {
      j.position = 0.4f;
      j.velocity = 2.0f;
    }
  }
  f.Start();
  // One target for twelve action joints: the other eleven keep target_pos_
  // (the activation pose here).
  f.runner.PublishReturnPhaseCommands({0.5f});
  const auto batch = f.hal.last_batch();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), kJoints);
  const JointCommand* j0 = testing::FindCommand(*batch, 0);
  ASSERT_NE(j0, nullptr);
  // No policy tick has run, so a target blended from the activation pose would still be at 0.4.
  EXPECT_FLOAT_EQ(j0->position, 0.5f);
  EXPECT_NEAR(j0->effort, 1.0f, 1e-5f);  // 30·(0.5 − 0.4) − 1·2
  for (std::size_t i = 1; i < kJoints; ++i) {
    // The ten joints without actions are sent to their defaults at once, although the action
    // joints still stand at the activation pose.
    const float expected = i < kActions ? f.Q(i) : f.Default(i);
    EXPECT_NEAR(testing::FindCommand(*batch, i)->position, expected, 1e-6f) << i;
  }
  EXPECT_TRUE(log.Has("[WBC] PublishReturnPhaseCommands: published 22 joints (12 legs + 10 upper body)",
                      spdlog::level::debug));
}

}  // namespace
}  // namespace vopa_core
