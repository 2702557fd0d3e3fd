// BlindTerrainRunner end to end: FakeHal with 22 joints, the
// terrain_select_71x20 model (action k = joint-position entry k of the
// observation) and the 71-value layout below, 20 policy outputs on 22 `seq`
// joints.
#include "runners/blind_terrain_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "locomotion/attitude.h"
#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

constexpr std::size_t kJoints = testing::kPolicyTestJoints;
constexpr std::size_t kOutputs = 20;

class TerrainProbe : public BlindTerrainRunner {
 public:
  using BlindTerrainRunner::action_buf_;
  using BlindTerrainRunner::cpg_;
  using BlindTerrainRunner::decimation_;
  using BlindTerrainRunner::drift_enabled_;
  using BlindTerrainRunner::gravity_torques_;
  using BlindTerrainRunner::log_counters_;
  using BlindTerrainRunner::obs_;
  using BlindTerrainRunner::pre_target_pos_;
  using BlindTerrainRunner::ShouldExit;
  using BlindTerrainRunner::target_pos_;
  using BlindTerrainRunner::walking_;
};

using testing::TerrainTestConfig;

struct TerrainFixture : testing::PolicyRig<TerrainProbe> {
  explicit TerrainFixture(RunnerConfig c = TerrainTestConfig()) : PolicyRig(std::move(c)) {}
  float Phase(std::size_t k) const { return runner.obs_[69 + k]; }
};

bool Seeded(const CPG& cpg) {
  const float seed[4] = {1.0f, 0.0f, -1.0f, 0.0f};
  return std::equal(seed, seed + 4, cpg.x) && std::equal(seed, seed + 4, cpg.x_last) &&
         std::all_of(cpg.x_dot, cpg.x_dot + 4, [](float v) { return v == 0.0f; });
}

TEST(BlindTerrainRunnerTest, IdentityAndExit) {
  testing::LogCapture log;
  TerrainFixture f;
  f.Start();
  EXPECT_EQ(f.runner.Name(), "blind_terrain");
  EXPECT_FALSE(f.runner.ShouldExit());
  EXPECT_FALSE(f.runner.ExitCheck());
  EXPECT_EQ(f.runner.NextAction(), "stop");
  EXPECT_FALSE(log.HasContaining("[BlindTerrain]"));
}

TEST(BlindTerrainRunnerTest, ObservationOfTheFirstPolicyTick) {
  struct Case {
    const char* name;
    int gravity_index;
    float roll_offset;
    ImuState::Quaternion orientation;
    ImuState::Vector3 omega;
    float expected[9];  // obs[0..8]
  };
  const Quaternion rolled = MountingCorrected(Quaternion{}, -0.1f, 0.0f);
  const Case cases[] = {
      {"upright", 3, 0.0f, {}, {0.1f, -0.2f, 0.3f}, {0.1f, -0.2f, 0.3f, 0, 0, -1, 0, 0, 0}},
      {"mounting roll cancelled", 3, 0.1f, rolled, {}, {0, 0, 0, 0, 0, -1, 0, 0, 0}},
      {"orientation read as its unit quaternion",
       3,
       0.0f,
       {2.0f, 0.0f, 0.0f, 0.0f},
       {},
       {0, 0, 0, 0, 0, -1, 0, 0, 0}},
      {"gravity index -1 leaves its slots at 0", -1, 0.0f, {}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"20 and 25 clip to 18", 3, 0.0f, {}, {20.0f, 25.0f, -25.0f}, {18, 18, -18, 0, 0, -1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RunnerConfig config = TerrainTestConfig();
    config.obs_index_imu_gravity = c.gravity_index;
    config.imu_roll_offset = c.roll_offset;
    TerrainFixture f(config);
    f.imu.orientation = c.orientation;
    f.imu.angular_velocity = c.omega;
    f.Start();
    f.PolicyTicks();
    const std::vector<float>& o = f.runner.obs_;
    ASSERT_EQ(o.size(), 71u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(o[i], c.expected[i], 1e-6f) << c.name << " obs " << i;
    // The first 20 seq joints: positions minus defaults, raw velocities, and
    // the bumpless start actions.
    for (std::size_t i = 0; i < kOutputs; ++i) {
      EXPECT_NEAR(o[9 + i], f.Q(i) - f.Default(i), 1e-6f) << c.name << " position " << i;
      EXPECT_NEAR(o[29 + i], 0.05f * f.Dq(i), 1e-6f) << c.name << " velocity " << i;
      EXPECT_NEAR(o[49 + i], (f.Q(i) - f.Default(i)) / 0.5f, 1e-5f) << c.name << " action " << i;
    }
  }
}

TEST(BlindTerrainRunnerTest, StandingStillReadsHalfPhasesAndReseedsTheOscillators) {
  TerrainFixture f;
  f.Start();
  for (int tick = 0; tick < 4; ++tick) {
    f.PolicyTicks();
    EXPECT_EQ(f.Phase(0), 0.5f) << tick;
    EXPECT_EQ(f.Phase(1), 0.5f) << tick;
    EXPECT_TRUE(Seeded(f.runner.cpg_)) << tick;
  }
  // Roll 0.06 and pitch 0.06: inside the gate's stand limits, so the robot
  // keeps standing, but beyond 0.1 in total: the phase comes from the seeded
  // state (1, 0, −1, 0).
  f.imu.orientation = MountingOffset(0.06f, 0.06f);
  f.PolicyTicks();
  EXPECT_TRUE(f.runner.cpg_.stand);
  EXPECT_NEAR(f.Phase(0), 0.0f, 1e-6f);
  EXPECT_NEAR(f.Phase(1), 1.0f, 1e-6f);
}

TEST(BlindTerrainRunnerTest, TargetsMoveFromTheActivationPoseToThePolicyTargetsOnEverySeqJoint) {
  struct Case {
    const char* name;
    float window;
    float ratio;
  };
  const Case cases[] = {{"r = 0", 0.2f, 0.0f}, {"r = 1", 0.0f, 1.0f}};
  for (const Case& c : cases) {
    RunnerConfig config = TerrainTestConfig();
    config.custom.transition_window_duration = c.window;
    TerrainFixture f(config);
    f.Start();
    f.PolicyTicks();
    const std::vector<float>& t = f.runner.target_pos_;
    ASSERT_EQ(t.size(), kJoints);
    for (std::size_t i = 0; i < kJoints; ++i) {
      const float policy = f.Default(i) + 0.5f * (f.Q(i) - f.Default(i));
      // Zero command: both shoulders go to the default of joint 14; the
      // joints beyond the 20 outputs go to their defaults. Every joint blends
      // in from its activation pose.
      float goal = policy;
      if (i == 14 || i == 18) goal = f.Default(14);
      if (i >= kOutputs) goal = f.Default(i);
      const float expected = f.Q(i) + c.ratio * (goal - f.Q(i));
      EXPECT_NEAR(t[i], expected, 1e-5f) << c.name << " joint " << i;
    }

    // One command per seq joint, in joint-state order, with its configured
    // gains; the arm joints 14–21 carry gravity_comp_scale · torque.
    const auto batch = f.hal.last_batch();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), kJoints);
    EXPECT_TRUE(testing::AllFinite(*batch));
    for (std::size_t k = 0; k < kJoints; ++k) {
      const std::size_t i = kJoints - 1 - k;
      const JointCommand& cmd = (*batch)[k];
      ASSERT_EQ(cmd.name, testing::JointName(i));
      EXPECT_EQ(cmd.kp, 40.0f);
      EXPECT_EQ(cmd.kd, 2.0f);
      EXPECT_EQ(cmd.velocity, 0.0f);
      const float pd = 40.0f * (t[i] - f.Q(i)) - 2.0f * f.Dq(i);
      if (i < 14) {
        EXPECT_FLOAT_EQ(cmd.position, t[i]) << c.name << " " << i;
        EXPECT_NEAR(cmd.effort, pd, 1e-4f) << c.name << " " << i;
      } else {
        const float tau = 0.6f * f.runner.gravity_torques_[i];
        const float effort = tau + std::clamp(pd, -10.0f, 10.0f);
        EXPECT_NEAR(cmd.effort, effort, 1e-4f) << c.name << " " << i;
        EXPECT_NEAR(cmd.position, f.Q(i) + (effort + 2.0f * f.Dq(i)) / 40.0f, 1e-5f) << c.name << " " << i;
      }
    }
    EXPECT_GT(std::fabs(f.runner.gravity_torques_[21]), 0.1f);  // joint 21 does get feed-forward
  }
}

TEST(BlindTerrainRunnerTest, WalksWithACommandAndCorrectsLateralDrift) {
  testing::LogCapture log;
  TerrainFixture f;
  f.hal.SetVelocityCommand({0.4f, 0.0f, 0.0f});
  f.Start();
  float lo = 1.0f, hi = -1.0f;
  for (int tick = 0; tick < 60; ++tick) {
    f.PolicyTicks();
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_GE(f.Phase(k), -1.0f);
      ASSERT_LE(f.Phase(k), 1.0f);
      if (!f.runner.cpg_.stand) {
        lo = std::min(lo, f.Phase(k));
        hi = std::max(hi, f.Phase(k));
      }
    }
  }
  EXPECT_EQ(log.Count("[BlindTerrain] Stand→Walk: step_left=true"), 1u);
  EXPECT_FALSE(f.runner.cpg_.stand);
  EXPECT_GT(hi - lo, 0.5f);  // the phase moves while walking
  EXPECT_NE(f.runner.target_pos_[14], f.Default(14));
  // The model's lateral estimate (output 14: q − d of joint 14, −0.04)
  // gives a positive lateral correction while walking forward; forward is
  // left alone.
  EXPECT_GT(f.runner.walking_.policy_cmd.lateral, 0.02f);
  EXPECT_EQ(f.runner.walking_.policy_cmd.forward, f.runner.walking_.gait_cmd.forward);
  EXPECT_TRUE(testing::AllFinite(*f.hal.last_batch()));
}

TEST(BlindTerrainRunnerTest, ShortModelOutputSwitchesTheVelocityDriftOffOnce) {
  testing::LogCapture log;
  RunnerConfig c = TerrainTestConfig();
  c.policy_path = std::string(VOPA_TEST_MODELS_DIR) + "/wbc_select_73x12.onnx";
  c.obs_nums = 73;
  c.action_nums = 12;
  c.action_seq.resize(12);
  c.obs_index_vel = 21;
  c.obs_index_action = 33;
  c.obs_index_cpg = 45;
  TerrainFixture f(c);
  f.Start();
  f.PolicyTicks(5);
  EXPECT_EQ(
      log.Count("[VelocityDrift] disable correction: model output size 12 has no vx/vy indices (13, 14)"),
      1u);
  EXPECT_FALSE(f.runner.drift_enabled_);
}

TEST(BlindTerrainRunnerTest, RiskProtectionOnlyReportsThatItIsUnavailable) {
  std::vector<float> plain;
  {
    TerrainFixture f;
    f.Start();
    f.PolicyTicks(5);
    plain = f.runner.target_pos_;
  }
  testing::LogCapture log;
  RunnerConfig c = TerrainTestConfig();
  c.risk_protection_enable = true;
  c.risk_protection_joints = {{"J3", 0.5f}, {"J7", -0.2f}};
  TerrainFixture f(c);
  f.Start();
  f.PolicyTicks(5);
  EXPECT_EQ(f.runner.target_pos_, plain);
  EXPECT_EQ(f.runner.GetRiskProtectionWeight(), 0.0f);
  EXPECT_EQ(log.Count("[RiskProtection] feature enabled but BodyPostureGuardState API not available",
                      spdlog::level::debug),
            6u);  // five policy ticks and the call above
}

TEST(BlindTerrainRunnerTest, ProcessActionsLineOnCalls1_51_101OverEveryRunner) {
  testing::LogCapture log;
  TerrainProbe::log_counters_ = {};
  TerrainFixture a;
  a.Start();
  a.PolicyTicks(30);  // calls 1–30
  TerrainFixture b;
  b.Start();
  b.PolicyTicks(80);  // calls 31–110
  // Two lines per call: the actions, then the targets.
  EXPECT_EQ(log.CountContaining("[ProcessActions] "), 6u);
  EXPECT_EQ(log.CountContaining("[ProcessActions] target_pos=["), 3u);
  // Call 1 is a's first policy tick (step 9), calls 51 and 101 are b's 21st
  // and 71st.
  EXPECT_EQ(log.CountContaining("[ProcessActions] ratio=0.000 step=9 action=[0.100 0.090 "), 1u);
  EXPECT_EQ(log.CountContaining("step=209 action=["), 1u);
  EXPECT_EQ(log.CountContaining("step=709 action=["), 1u);
  for (const testing::LoggedLine& line : log.Lines()) {
    const std::size_t at = line.text.find("target_pos=[");
    if (line.text.rfind("[ProcessActions]", 0) != 0 || at == std::string::npos) continue;
    const std::string targets = line.text.substr(at);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), ' '), static_cast<long>(kJoints)) << line.text;
  }
  EXPECT_EQ(log.CountContaining("[ShoulderPitch] smooth_cmd="), 3u);
}

// --- mended faults -----------------------------------------------------------

TEST(BlindTerrainRunnerTest, LayoutOutsideTheObservationIsReportedAndNeverWritten) {
  testing::LogCapture log;
  RunnerConfig c = TerrainTestConfig();
  c.obs_index_imu_omega = -1;
  c.obs_index_imu_gravity = 69;
  c.obs_index_command = 70;
  TerrainFixture f(c);
  f.imu.angular_velocity = {1.0f, 2.0f, 3.0f};
  f.Start();
  EXPECT_EQ(log.CountContaining("[BlindTerrain] Observation slot", spdlog::level::err), 3u);
  f.PolicyTicks(3);
  EXPECT_EQ(log.CountContaining("[BlindTerrain] Observation layout does not fit"), 1u);
  EXPECT_EQ(f.runner.obs_.size(), 71u);
  EXPECT_FLOAT_EQ(f.runner.obs_[0], 2.0f);  // what lies inside is written
  EXPECT_TRUE(testing::AllFinite(*f.hal.last_batch()));
}

// Target i is computed for action_seq[i] and sent under seq[i]: with the
// first two action joints swapped, J0 standing at -0.5 rad would be sent the
// start pose of J1 (0.11 rad) on the first policy tick, even at r = 0.
TEST(BlindTerrainRunnerTest, SeqNotBeginningWithTheActionJointsStagesNoPolicyTargets) {
  testing::LogCapture log;
  RunnerConfig c = TerrainTestConfig();
  std::swap(c.action_seq[0], c.action_seq[1]);
  TerrainFixture f(c);
  f.joints[kJoints - 1].position = -0.5f;  // J0
  f.Start();
  EXPECT_TRUE(log.Has(
      "[BlindTerrain] seq must begin with the 20 action_seq joints in order, but action_seq[0] is J1 and "
      "seq[0] is J0; no policy targets will be staged",
      spdlog::level::err));
  ASSERT_EQ(f.hal.batch_count(), 1u);  // the activation pose, by name
  const std::vector<JointCommand> start = *f.hal.last_batch();
  const JointCommand* j0 = testing::FindCommand(start, 0);
  ASSERT_NE(j0, nullptr);
  EXPECT_EQ(j0->position, -0.5f);
  f.PolicyTicks(3);
  EXPECT_EQ(f.hal.batch_count(), 1u);  // the robot interface keeps holding it

  // A seq shorter than action_seq is refused the same way.
  RunnerConfig shorter = TerrainTestConfig();
  shorter.seq.resize(8);
  TerrainFixture g(shorter);
  g.Start();
  g.PolicyTicks(2);
  EXPECT_EQ(g.hal.batch_count(), 1u);
  EXPECT_TRUE(log.HasContaining("but action_seq[8] is J8 and seq[8] is missing"));
}

TEST(BlindTerrainRunnerTest, ListsOfDifferentLengthsStayInBounds) {
  // More actions than action_seq and seq joints: every action gets a target.
  RunnerConfig more_actions = TerrainTestConfig();
  more_actions.seq.resize(18);
  more_actions.action_seq.resize(18);
  more_actions.obs_index_vel = 27;
  more_actions.obs_index_action = 45;
  more_actions.obs_index_cpg = 65;
  more_actions.custom.transition_window_duration = 0.0f;
  TerrainFixture f(more_actions);
  f.Start();
  f.PolicyTicks(2);
  ASSERT_EQ(f.runner.target_pos_.size(), 20u);
  EXPECT_NEAR(f.runner.target_pos_[19], f.Default(19) + 0.5f * f.runner.action_buf_[19], 1e-6f);
  ASSERT_EQ(f.hal.last_batch()->size(), 18u);
  EXPECT_TRUE(testing::AllFinite(*f.hal.last_batch()));

  // More action_seq joints than seq joints: the observation reads the 20
  // seq joints and leaves the other two entries of each block at 0, though
  // J20 and J21 are measured.
  RunnerConfig more_joints = TerrainTestConfig();
  more_joints.seq.resize(20);
  more_joints.action_seq = TerrainTestConfig().seq;
  more_joints.obs_index_imu_gravity = -1;
  more_joints.obs_index_command = 3;
  more_joints.obs_index_pos = 6;
  more_joints.obs_index_vel = 28;
  more_joints.obs_index_action = 50;
  more_joints.obs_index_cpg = -1;
  TerrainFixture g(more_joints);
  g.Start();
  g.PolicyTicks();
  const std::vector<float>& o = g.runner.obs_;
  EXPECT_NEAR(o[6 + 19], g.Q(19) - g.Default(19), 1e-6f);
  EXPECT_EQ(o[6 + 20], 0.0f);
  EXPECT_EQ(o[6 + 21], 0.0f);
  EXPECT_NEAR(o[28 + 19], 0.05f * g.Dq(19), 1e-6f);
  EXPECT_EQ(o[28 + 20], 0.0f);
  EXPECT_EQ(o[28 + 21], 0.0f);
  // Such a seq does not begin with the action_seq joints: the policy ticks
  // stage nothing and the activation pose (by name) stays.
  EXPECT_EQ(g.hal.batch_count(), 1u);
  EXPECT_TRUE(testing::AllFinite(*g.hal.last_batch()));
}

TEST(BlindTerrainRunnerTest, NegativeScaleStartsFromTheActivationPose) {
  RunnerConfig c = TerrainTestConfig();
  c.action_scale[3] = -0.5f;
  c.action_scale[4] = 0.0f;
  TerrainFixture f(c);
  f.Start();
  f.PolicyTicks();  // r = 0
  EXPECT_NEAR(f.runner.target_pos_[3], f.Q(3), 1e-6f);
  // A zero scale has no start term: its joint stays at the default.
  EXPECT_FLOAT_EQ(f.runner.target_pos_[4], f.Default(4));
}

}  // namespace
}  // namespace vopa_core
