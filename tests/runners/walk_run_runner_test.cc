// WalkRunRunner end to end: FakeHal with 22 joints, the walk_select_5x73
// model (actions = the newest frame's joint-position entries, outputs 22 and
// 23 = its forward and lateral command entries) and the 73-value layout below.
#include "runners/walk_run_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

constexpr std::size_t kJoints = 22;

class WalkRunProbe : public WalkRunRunner {
 public:
  using WalkRunRunner::action_buf_;
  using WalkRunRunner::ApplyYawDriftCorrection;
  using WalkRunRunner::blend_active_;
  using WalkRunRunner::ComputeLegAnklePosition;
  using WalkRunRunner::cpg_;
  using WalkRunRunner::decimation_;
  using WalkRunRunner::gravity_torques_;
  using WalkRunRunner::obs_;
  using WalkRunRunner::pre_target_pos_;
  using WalkRunRunner::ShouldExit;
  using WalkRunRunner::target_pos_;
  using WalkRunRunner::walking_;
};

std::string JointName(std::size_t i) { return "J" + std::to_string(i); }

// Layout: omega 0–2, euler 3–5, command 6–8, pattern 9–10, positions 11–32,
// velocities 33–54, 14 last actions 55–68, oscillator 69–72.
RunnerConfig WalkConfig() {
  RunnerConfig c;
  c.model_type = "Walk";
  c.policy_path = std::string(VOPA_TEST_MODELS_DIR) + "/walk_select_5x73.onnx";
  c.dt = 0.002f;
  c.policy_dt = 0.02f;
  c.obs_nums = 73;
  c.frame_stack = 5;
  c.action_nums = 22;
  for (std::size_t i = 0; i < kJoints; ++i) {
    c.seq.push_back(JointName(i));
    c.robot.default_dof_pos.push_back(0.02f * static_cast<float>(i));
  }
  c.action_seq = c.seq;
  c.action_scale.assign(kJoints, 0.5f);
  c.action_scale[2] = 0.0f;
  c.robot.kps.assign(kJoints, 40.0f);
  c.robot.kds.assign(kJoints, 2.0f);
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_euler = 3;
  c.obs_index_command = 6;
  c.obs_index_pattern = 9;
  c.obs_index_pos = 11;
  c.obs_index_vel = 33;
  c.obs_index_action = 55;
  c.obs_index_cpg = 69;
  return c;
}

// Joint states in reverse configuration order, so the staged batch order
// shows the re-sort.
std::vector<JointState> Joints(float base, float step, float vel_step) {
  std::vector<JointState> joints;
  for (std::size_t k = kJoints; k-- > 0;) {
    JointState j;
    j.name = JointName(k);
    j.position = base + step * static_cast<float>(k);
    j.velocity = vel_step * static_cast<float>(k);
    joints.push_back(j);
  }
  return joints;
}

struct WalkRunFixture {
  explicit WalkRunFixture(RunnerConfig c = WalkConfig()) : config(std::move(c)) {}

  void Start() {
    runner.Configure(config);
    runner.Init(&hal);
    runner.PreRunOnce(joints, imu);
  }
  // Runs control ticks up to and including the next policy tick.
  void PolicyTick() {
    for (int i = 0; i < runner.decimation_; ++i) runner.Run(joints, imu);
  }
  const JointState& Measured(std::size_t i) const { return joints[kJoints - 1 - i]; }
  float Default(std::size_t i) const { return config.robot.default_dof_pos[i]; }

  RunnerConfig config;
  testing::FakeHal hal;
  WalkRunProbe runner;
  std::vector<JointState> joints = Joints(0.1f, 0.01f, 0.1f);
  ImuState imu;
};

using testing::AllFinite;

TEST(WalkRunRunnerTest, IdentityAndExit) {
  WalkRunProbe runner;
  EXPECT_EQ(runner.Name(), "walk_run");
  EXPECT_FALSE(runner.ShouldExit());
  EXPECT_FALSE(runner.ExitCheck());
  EXPECT_EQ(runner.NextAction(), "stop");
}

TEST(WalkRunRunnerTest, ObservationLayoutOnTheFirstPolicyTick) {
  testing::LogCapture log;
  WalkRunFixture f;
  f.joints[kJoints - 1 - 5].velocity = 500.0f;  // 25 after scaling: clipped to 18
  // Mounted rolled by −0.15: the mounting correction turns the measured roll
  // of −0.1 into +0.05.
  f.config.imu_roll_offset = 0.15f;
  const float roll = 0.05f;
  f.imu.orientation = {std::cos(-0.05f), std::sin(-0.05f), 0.0f, 0.0f};
  f.imu.angular_velocity = {0.1f, -0.2f, 0.3f};
  f.hal.SetVelocityCommand({0.2f, 0.0f, 0.0f});
  f.Start();
  f.PolicyTick();

  const std::vector<float>& o = f.runner.obs_;
  ASSERT_EQ(o.size(), 73u);
  EXPECT_FLOAT_EQ(o[0], 0.1f);
  EXPECT_FLOAT_EQ(o[1], -0.2f);
  EXPECT_FLOAT_EQ(o[2], 0.3f);
  EXPECT_NEAR(o[3], roll, 1e-6f);
  EXPECT_NEAR(o[4], 0.0f, 1e-6f);
  // HAL forward 0.2: target 0.2632, filtered 0.10156, rate-limited to 0.006,
  // times obs_scale_lin_vel 2.
  EXPECT_NEAR(f.runner.walking_.policy_cmd.forward, 0.006f, 1e-6f);
  EXPECT_NEAR(o[6], 0.012f, 1e-6f);
  EXPECT_FLOAT_EQ(o[7], 0.0f);
  // Standing: period 0.8, duty offset 0, oscillators frozen at (0, 1, 0, 1).
  EXPECT_FLOAT_EQ(o[9], 0.8f);
  EXPECT_NEAR(o[10], 0.0f, 1e-6f);
  for (std::size_t i = 0; i < kJoints; ++i) {
    EXPECT_NEAR(o[11 + i], f.Measured(i).position - f.Default(i), 1e-6f) << "position " << i;
    if (i != 5) {
      EXPECT_NEAR(o[33 + i], 0.05f * f.Measured(i).velocity, 1e-6f) << "velocity " << i;
    }
  }
  EXPECT_FLOAT_EQ(o[33 + 5], 18.0f);
  // Last actions (the bumpless start actions here): 0–12 and 21, arms and
  // waist joint 13 left out; scale 0 gives 0.
  const std::size_t observed[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21};
  for (std::size_t k = 0; k < 14; ++k) {
    const std::size_t j = observed[k];
    const float expected = j == 2 ? 0.0f : (f.Measured(j).position - f.Default(j)) / 0.5f;
    EXPECT_NEAR(o[55 + k], expected, 1e-5f) << "action slot " << k;
  }
  EXPECT_FLOAT_EQ(o[69], 0.0f);
  EXPECT_FLOAT_EQ(o[70], 1.0f);
  EXPECT_FLOAT_EQ(o[71], 0.0f);
  EXPECT_FLOAT_EQ(o[72], 1.0f);
  EXPECT_FALSE(log.HasContaining("[WalkRun] Observation layout"));
}

TEST(WalkRunRunnerTest, NegativeEulerAndPatternIndicesLeaveZeros) {
  RunnerConfig c = WalkConfig();
  c.obs_index_imu_euler = -1;
  c.obs_index_pattern = -1;
  WalkRunFixture f(c);
  f.imu.orientation = {std::cos(0.025f), std::sin(0.025f), 0.0f, 0.0f};
  f.Start();
  f.PolicyTick();
  for (std::size_t i = 3; i < 6; ++i) EXPECT_FLOAT_EQ(f.runner.obs_[i], 0.0f);
  EXPECT_FLOAT_EQ(f.runner.obs_[9], 0.0f);
  EXPECT_FLOAT_EQ(f.runner.obs_[10], 0.0f);
}

TEST(WalkRunRunnerTest, TargetsStartAtTheActivationPoseAndReachThePolicyTargets) {
  struct Case {
    const char* name;
    float window;  // transition_window_duration
    float ratio;   // r on the first policy tick
  };
  const Case cases[] = {{"r = 0", 0.2f, 0.0f}, {"r = 1", 0.0f, 1.0f}};
  for (const Case& c : cases) {
    RunnerConfig config = WalkConfig();
    config.custom.transition_window_duration = c.window;
    WalkRunFixture f(config);
    f.Start();
    f.PolicyTick();
    const std::vector<float>& t = f.runner.target_pos_;
    ASSERT_EQ(t.size(), kJoints);
    for (std::size_t i = 0; i < kJoints; ++i) {
      const float q = f.Measured(i).position;
      const float d = f.Default(i);
      // The model's action i is q − d; the policy target is d + scale·(q − d).
      // The arms replace it: with a zero command both shoulders hold the
      // default of joint 14, the other arm joints their own defaults.
      float goal = i == 2 ? d : d + 0.5f * (q - d);
      if (i == 14 || i == 18) {
        goal = f.Default(14);
      } else if (i > 14) {
        goal = d;
      }
      const float start = i == 2 ? d : q;  // scale 0: no start term
      ASSERT_EQ(f.runner.pre_target_pos_[i], q) << "joint " << i;
      EXPECT_NEAR(t[i], start + c.ratio * (goal - start), 1e-5f) << c.name << " joint " << i;
    }

    // One batch per policy tick, in joint-state order, finite; the joints
    // without feed-forward carry the PD estimate.
    const auto batch = f.hal.last_batch();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), kJoints);
    EXPECT_TRUE(AllFinite(*batch));
    for (std::size_t k = 0; k < kJoints; ++k) {
      const std::size_t i = kJoints - 1 - k;
      const JointCommand& cmd = (*batch)[k];
      ASSERT_EQ(cmd.name, JointName(i));
      EXPECT_FLOAT_EQ(cmd.kp, 40.0f);
      EXPECT_FLOAT_EQ(cmd.velocity, 0.0f);
      if (i < 13 || i == 21) {
        EXPECT_FLOAT_EQ(cmd.position, t[i]);
        EXPECT_NEAR(cmd.effort, 40.0f * (t[i] - f.Measured(i).position) - 2.0f * f.Measured(i).velocity,
                    1e-4f);
      }
    }
  }
}

TEST(WalkRunRunnerTest, ArmFeedForwardAtTheZeroPose) {
  // Static at target in the zero pose, identity IMU, wide PD bounds: the
  // feed-forward joints 13–20 carry the scaled reference gravity torque and
  // their position leads q by effort/kp; joint 21 carries none.
  RunnerConfig c = WalkConfig();
  c.robot.default_dof_pos.assign(kJoints, 0.0f);
  c.tau_clip.assign(kJoints, 10.0f);
  c.custom.transition_window_duration = 0.0f;
  WalkRunFixture f(c);
  f.joints = Joints(0.0f, 0.0f, 0.0f);
  f.Start();
  f.PolicyTick();
  const float reference[kJoints] = {
      0.0206f, 0.0150f,  0.0f, -0.2398f, -0.0564f, 0.0001f, 0.0208f,  -0.0140f, 0.0f,    -0.2393f, -0.0565f,
      0.0001f, -0.0072f, 0.0f, -0.3862f, 0.0041f,  0.0f,    -0.3020f, -0.3858f, 0.0260f, 0.0f,     -0.3019f};
  const auto batch = f.hal.last_batch();
  ASSERT_TRUE(batch.has_value());
  for (std::size_t k = 0; k < kJoints; ++k) {
    const std::size_t i = kJoints - 1 - k;
    EXPECT_NEAR(f.runner.gravity_torques_[i], 0.6f * reference[i], 1e-4f) << i;
    const JointCommand& cmd = (*batch)[k];
    const bool feed_forward = i >= 13 && i <= 20;
    const float tau = feed_forward ? 0.6f * reference[i] : 0.0f;
    EXPECT_NEAR(cmd.effort, tau, 1e-4f) << JointName(i);
    EXPECT_NEAR(cmd.position, tau / 40.0f, 1e-5f) << JointName(i);
  }
}

TEST(WalkRunRunnerTest, WalksWithACommandAndStopsWhenReleased) {
  testing::LogCapture log;
  WalkRunFixture f;
  f.joints = Joints(0.0f, 0.0f, 0.0f);
  f.hal.SetVelocityCommand({0.3f, 0.0f, 0.0f});
  f.Start();
  const std::size_t first = f.hal.batch_count();
  for (int tick = 0; tick < 60; ++tick) f.PolicyTick();
  EXPECT_EQ(log.Count("[WalkRun] Stand→Walk"), 1u);
  EXPECT_FALSE(f.runner.cpg_.stand);
  EXPECT_GT(f.runner.walking_.gait_cmd.forward, 0.3f);
  // The shoulders swing about the default of joint 14 while walking.
  EXPECT_NE(f.runner.target_pos_[14], f.Default(14));
  EXPECT_NE(f.runner.target_pos_[18], f.Default(14));

  f.hal.SetVelocityCommand({});
  for (int tick = 0; tick < 200 && f.runner.cpg_.x[1] != 1.0f; ++tick) f.PolicyTick();
  EXPECT_EQ(log.Count("[WalkRun] Walk→Stand"), 1u);
  EXPECT_TRUE(f.runner.cpg_.stand);
  // One batch per policy tick, all finite.
  const auto batches = f.hal.batches();
  ASSERT_GT(batches.size(), first + 60);
  for (std::size_t b = first; b < batches.size(); ++b) {
    ASSERT_EQ(batches[b].size(), kJoints);
    ASSERT_TRUE(AllFinite(batches[b])) << "batch " << b;
  }
}

TEST(WalkRunRunnerTest, NonFiniteOperatorCommandCountsAsZero) {
  testing::LogCapture log;
  WalkRunFixture f;
  f.hal.SetVelocityCommand(
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, std::numeric_limits<float>::infinity()});
  f.Start();
  for (int tick = 0; tick < 5; ++tick) f.PolicyTick();
  EXPECT_FLOAT_EQ(f.runner.walking_.gait_cmd.forward, 0.0f);
  EXPECT_FLOAT_EQ(f.runner.walking_.gait_cmd.yaw_rate, 0.0f);
  EXPECT_TRUE(f.runner.cpg_.stand);
  EXPECT_EQ(log.CountContaining("[WalkRun] Non-finite velocity command"), 1u);
  EXPECT_TRUE(AllFinite(*f.hal.last_batch()));
}

TEST(WalkRunRunnerTest, LayoutOutsideTheObservationAndMissingActionsStayInBounds) {
  // Negative starts and whole slots past the end are dropped (one warning);
  // 22 action_seq joints with 12 actions: the missing actions count as 0.
  testing::LogCapture log;
  RunnerConfig c = WalkConfig();
  c.obs_index_imu_omega = -2;
  c.obs_index_command = 71;
  c.obs_index_pos = -5;
  c.obs_index_cpg = 72;
  c.action_nums = 12;
  c.custom.transition_window_duration = 0.0f;
  WalkRunFixture f(c);
  f.Start();
  EXPECT_EQ(log.CountContaining("[WalkRun] Observation layout does not fit"), 1u);  // by Init
  for (int tick = 0; tick < 3; ++tick) f.PolicyTick();
  EXPECT_EQ(log.CountContaining("[WalkRun] Observation layout does not fit"), 1u);
  ASSERT_EQ(f.runner.action_buf_.size(), 12u);
  // Joint 12 has no action: its target is the default.
  EXPECT_FLOAT_EQ(f.runner.target_pos_[12], f.Default(12));
  EXPECT_TRUE(AllFinite(*f.hal.last_batch()));

  // The record's default layout (obs_nums 0): nothing is written anywhere.
  testing::LogCapture log2;
  RunnerConfig empty = WalkConfig();
  empty.obs_nums = 0;
  empty.policy_path.clear();
  WalkRunFixture g(empty);
  g.Start();
  g.PolicyTick();
  EXPECT_EQ(log2.CountContaining("[WalkRun] Observation layout does not fit"), 1u);
}

TEST(WalkRunRunnerTest, VelocityEstimateIndicesOutsideTheOutputWarnOnce) {
  testing::LogCapture log;
  RunnerConfig c = WalkConfig();
  c.velocity_drift_enable = true;
  c.velocity_drift_output_vx_index = 30;
  c.velocity_drift_output_vy_index = 31;
  WalkRunFixture f(c);
  f.Start();
  for (int tick = 0; tick < 4; ++tick) f.PolicyTick();
  EXPECT_EQ(
      log.Count("[VelocityDrift] disable correction: model output size 24 has no vx/vy indices (30, 31)"),
      1u);
}

TEST(WalkRunRunnerTest, YawDriftRunsOnTheFirstPolicyTickThenWaitsForTheBlend) {
  // Moving straight on at once (fast rate limiter), heading held, body turning
  // at 0.5 rad/s: the correction is kd·ω. blend_active_ is only set at the end
  // of the first policy tick, so that tick corrects and the next does not.
  RunnerConfig c = WalkConfig();
  c.acc_x = 100.0f;
  c.yaw_drift_enable = true;
  c.yaw_drift_start_correct_threshold = 0.0f;
  c.yaw_drift_kd = 0.1f;
  c.yaw_drift_log_enable = true;
  // The log follows the step counter; an interval below 1 writes none.
  const std::pair<int, std::size_t> intervals[] = {{1, 1u}, {0, 0u}, {-1, 0u}};
  for (const auto& [interval, logs] : intervals) {
    testing::LogCapture log;
    c.yaw_drift_log_interval = interval;
    WalkRunFixture run(c);
    run.imu.angular_velocity = {0.0f, 0.0f, 0.5f};
    run.hal.SetVelocityCommand({0.3f, 0.0f, 0.0f});
    run.Start();
    run.PolicyTick();
    EXPECT_GE(run.runner.walking_.gait_cmd.forward, c.yaw_drift_stationary_threshold);
    EXPECT_NEAR(run.runner.walking_.policy_cmd.yaw_rate, 0.05f, 1e-6f) << interval;
    EXPECT_EQ(log.CountContaining("[YawDrift] step=9 yaw_ref=0.0000 current_yaw=0.0000 drift=0.0000 "
                                  "omega=0.5000 correction=0.0500 cmd_yaw=0.0500"),
              logs)
        << interval;
    run.PolicyTick();
    EXPECT_TRUE(run.runner.blend_active_);
    EXPECT_FLOAT_EQ(run.runner.walking_.policy_cmd.yaw_rate, 0.0f) << interval;
    EXPECT_EQ(log.CountContaining("[YawDrift] step="), logs) << interval;
  }

  // The member keeps its own guard: switched off it leaves the yaw alone.
  c.yaw_drift_enable = false;
  WalkRunFixture off(c);
  off.hal.SetVelocityCommand({0.3f, 0.0f, 0.0f});
  off.Start();
  off.PolicyTick();  // moving, so only the guard holds the correction back
  off.runner.blend_active_ = false;
  float yaw = 0.0f;
  off.runner.ApplyYawDriftCorrection(0.3f, 0.0f, 0.5f, yaw);
  EXPECT_EQ(yaw, 0.0f);
}

TEST(WalkRunRunnerTest, ShortJointListsReadZerosInTheKinematics) {
  WalkRunProbe runner;
  const Eigen::Vector3f left = runner.ComputeLegAnklePosition({}, 0, true);
  EXPECT_NEAR(left.z(), -0.372393f, 1e-6f);
  const Eigen::Vector3f right = runner.ComputeLegAnklePosition(std::vector<float>(8, 0.0f), 6, false);
  EXPECT_NEAR(right.y(), -0.107684f, 1e-6f);
  const Eigen::Vector3f negative = runner.ComputeLegAnklePosition(std::vector<float>(22, 0.3f), -1, true);
  EXPECT_NEAR(negative.z(), -0.372393f, 1e-6f);
}

}  // namespace
}  // namespace vopa_core
