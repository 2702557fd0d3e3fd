// Fall and lift protection of RlRunnerBase: tilt channels, arming, the
// protection batches, the lift rule without a detector, the damping ramp and
// zero-force phase, the lift observation and the learned detector path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "runners/rl_runner_base.h"
#include "tests/runners/rl_runner_base_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::LogCapture;
using testing::MakeJoints;
using testing::RlRig;
using testing::SmallRlConfig;
using testing::TestModel;
using testing::TestRlRunner;

constexpr float kDeg = 3.14159265f / 180.0f;

// Roll about x by `roll` radians, with body rate `omega` about x.
ImuState Rolled(float roll, float omega = 0.0f) {
  ImuState imu;
  imu.orientation.w = std::cos(roll / 2.0f);
  imu.orientation.x = std::sin(roll / 2.0f);
  imu.angular_velocity.x = omega;
  return imu;
}

TEST(RlRunnerProtectionTest, FallChannelsArmCountAndReset) {
  struct Case {
    const char* label;
    float gyro_threshold, soft_threshold;
    std::vector<std::pair<float, float>> ticks;  // tilt in degrees, body rate
    std::string falls;                           // 'F' where DetectFall answers true
    bool armed;
    size_t channel1_logs, channel2_logs;
  };
  auto repeat = [](int n, float tilt, float omega) {
    return std::vector<std::pair<float, float>>(n, {tilt, omega});
  };
  auto join = [](std::vector<std::vector<std::pair<float, float>>> parts) {
    std::vector<std::pair<float, float>> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"upright arms at once", -1, -1, repeat(3, 0, 0), "...", true, 0, 0},
      {"lying from activation never arms", -1, -1, repeat(20, 80, 5), std::string(20, '.'), false, 0, 0},
      {"channel 1 fires on the tenth tilted tick", -1, -1,
       join({repeat(1, 0, 0), repeat(12, 80, 0), repeat(1, 70, 0)}), "." + std::string(9, '.') + "FFF" + ".",
       true, 1, 0},
      {"channel 2: fast rotation while tilted", 2.0f, 40.0f,
       join({repeat(2, 0, 0), repeat(4, 50, 3), repeat(1, 50, 1), repeat(2, 50, 3)}), "....FF...", true, 0,
       1},
      {"channel 2 is off without both thresholds", -1, 40.0f, join({repeat(1, 0, 0), repeat(6, 50, 9)}),
       std::string(7, '.'), true, 0, 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RunnerConfig config = SmallRlConfig();
    config.gyro_norm_threshold_rad_s = c.gyro_threshold;
    config.fall_delta_soft_threshold = c.soft_threshold;
    TestRlRunner runner;
    runner.Configure(config);
    std::string falls;
    for (const auto& [tilt, omega] : c.ticks) {
      runner.last_imu_ = Rolled(tilt * kDeg, omega);
      falls += runner.DetectFall() ? 'F' : '.';
    }
    EXPECT_EQ(falls, c.falls) << c.label;
    EXPECT_EQ(runner.fall_armed_, c.armed) << c.label;
    EXPECT_EQ(log.Count("[FallDetection] Stand posture armed at delta=0.0°", spdlog::level::info),
              c.armed ? 1u : 0u)
        << c.label;
    EXPECT_EQ(log.CountContaining("[FallDetection] Channel 1 triggered: delta=80.0° > 75.0° for 10 frames"),
              c.channel1_logs)
        << c.label;
    EXPECT_EQ(
        log.CountContaining(
            "[FallDetection] Channel 2 triggered: omega=3.00 > 2.00 rad/s, delta=50.0° > 40.0° for 3 frames"),
        c.channel2_logs)
        << c.label;
    if (c.gyro_threshold <= 0.0f) {
      EXPECT_EQ(runner.gyro_fall_count_, 0) << c.label;
    }
  }
}

TEST(RlRunnerProtectionTest, MountingOffsetIsComposedBeforeTheMeasuredOrientation) {
  struct Case {
    float roll_offset, measured_roll;
    const char* armed_line;
  };
  const std::vector<Case> cases = {
      {0.1f, -0.1f, "[FallDetection] Stand posture armed at delta=0.0°"},
      {0.1f, 0.1f, "[FallDetection] Stand posture armed at delta=11.5°"},
      {0.0f, 0.0f, "[FallDetection] Stand posture armed at delta=0.0°"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RunnerConfig config = SmallRlConfig();
    config.imu_roll_offset = c.roll_offset;
    TestRlRunner runner;
    runner.Configure(config);
    runner.last_imu_ = Rolled(c.measured_roll);
    EXPECT_FALSE(runner.DetectFall());
    EXPECT_TRUE(log.Has(c.armed_line)) << c.roll_offset << " " << c.measured_roll;
  }
  // Outside the unit range the cosine is clamped: the tilt stays defined.
  LogCapture log;
  TestRlRunner runner;
  runner.Configure(SmallRlConfig());
  runner.last_imu_.orientation = {3.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_FALSE(runner.DetectFall());
  EXPECT_TRUE(log.Has("[FallDetection] Stand posture armed at delta=0.0°"));
}

TEST(RlRunnerProtectionTest, FallDrivesEverySeqJointToZeroAndWarnsOncePerProcess) {
  TestRlRunner::fall_logged = false;
  LogCapture log;
  RunnerConfig config = SmallRlConfig();
  config.seq = {"j0", "j1", "j0", "j3"};
  config.robot.kps = {10.0f, 20.0f, 30.0f};
  config.robot.kds = {1.0f, 2.0f, 3.0f, 4.0f};
  config.robot.default_kp = 7.0f;
  config.robot.default_kd = 0.7f;
  for (int runner_index = 0; runner_index < 2; ++runner_index) {
    RlRig rig;
    rig.Start(config);
    rig.Tick();  // upright: arms
    const int ticks_before = rig.runner.policy_ticks;
    for (int i = 0; i < 11; ++i) {
      rig.imu = Rolled(80.0f * kDeg);
      rig.Tick();
    }
    // Nine tilted ticks below the count still run the policy, then the fall takes over.
    EXPECT_EQ(rig.runner.policy_ticks, ticks_before + 9);
    const std::vector<JointCommand> batch = *rig.hal.last_batch();
    ASSERT_EQ(batch.size(), 4u);
    const std::vector<std::string> names = {"j0", "j1", "j0", "j3"};
    const std::vector<float> kp = {30.0f, 20.0f, 30.0f, 7.0f}, kd = {3.0f, 2.0f, 3.0f, 0.7f};
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(batch[i].name, names[i]);
      EXPECT_EQ(batch[i].position, 0.0f);
      EXPECT_EQ(batch[i].velocity, 0.0f);
      EXPECT_EQ(batch[i].effort, 0.0f);
      EXPECT_EQ(batch[i].kp, kp[i]) << i;
      EXPECT_EQ(batch[i].kd, kd[i]) << i;
    }
    // The first tick below the tilt threshold gives control back to the policy.
    rig.imu = Rolled(70.0f * kDeg);
    rig.Tick();
    EXPECT_EQ(rig.runner.policy_ticks, ticks_before + 10);
  }
  EXPECT_EQ(log.Count("[FALL_PROTECTION] Robot fallen detected! Switching to DAMPING_DEFAULT mode (4 joints)",
                      spdlog::level::warn),
            1u);
}

TEST(RlRunnerProtectionTest, FallCheckReadsTheAttitudeOfTheUnitQuaternionAndHoldsAZeroOne) {
  // Armed upright, then twelve ticks of one orientation sample.
  struct Case {
    const char* what;
    ImuState::Quaternion orientation;
    bool falls;
  };
  const ImuState::Quaternion lying = Rolled(80.0f * kDeg).orientation;
  const std::vector<Case> cases = {
      {"zero quaternion: no orientation, the upright one is held", {0.0f, 0.0f, 0.0f, 0.0f}, false},
      {"upright at norm 0.5", {0.5f, 0.0f, 0.0f, 0.0f}, false},
      {"upright at norm 0.7", {0.0f, 0.0f, 0.0f, 0.7f}, false},  // a pure heading: still upright
      {"lying at norm 2", {2.0f * lying.w, 2.0f * lying.x, 0.0f, 0.0f}, true},
      {"lying at norm 0.5", {0.5f * lying.w, 0.5f * lying.x, 0.0f, 0.0f}, true},
  };
  for (const Case& c : cases) {
    RlRig rig;
    rig.Start(SmallRlConfig());
    rig.Tick();  // upright: arms
    ASSERT_TRUE(rig.runner.fall_armed_) << c.what;
    const int ticks_before = rig.runner.policy_ticks;
    rig.imu.orientation = c.orientation;
    rig.Tick(12);
    EXPECT_EQ(rig.runner.fall_count_ >= 10, c.falls) << c.what;
    // Nine tilted ticks still run the policy before the fall takes over.
    EXPECT_EQ(rig.runner.policy_ticks, ticks_before + (c.falls ? 9 : 12)) << c.what;
  }
}

TEST(RlRunnerProtectionTest, LiftRuleWithoutDetectorIsStrictlyAboveThirteen) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    bool enabled;
    std::string model;
    int detector_obs_nums;  // 0 makes Create refuse the configuration
    float speed;
    bool lifted;
  };
  const std::vector<Case> cases = {
      {"exactly 13.0", true, TestModel("lift_sum"), 0, 13.0f, false},
      {"13.01", true, TestModel("lift_sum"), 0, 13.01f, true},
      {"negative speed counts by magnitude", true, TestModel("lift_sum"), 0, -13.01f, true},
      {"NaN is skipped", true, TestModel("lift_sum"), 0, nan, false},
      {"disabled", false, TestModel("lift_sum"), 0, 20.0f, false},
      // A detector that cannot run leaves the rule to protect.
      {"detector without a model", true, "", 75, 20.0f, true},
      {"detector model that does not load", true, TestModel("no_such_model"), 2, 20.0f, true},
      {"default slice outside the lift observation", true, TestModel("lift_sum"), 75, 20.0f, true},
      {"model of another input size", true, TestModel("lift_sum"), 3, 20.0f, true},
      {"model with two inputs", true, TestModel("dual_concat"), 2, 20.0f, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RunnerConfig config = SmallRlConfig();
    config.lift_detector.enabled = c.enabled;
    config.lift_detector.detector_policy_path = c.model;
    config.lift_detector.obs_nums = c.detector_obs_nums;
    FakeHal hal;
    TestRlRunner runner;
    runner.Configure(config);
    runner.Init(&hal);
    EXPECT_EQ(runner.lift_detector_, nullptr) << c.label;
    if (c.enabled) {
      EXPECT_TRUE(log.HasContaining("[RLRunner] Lift detector cannot run (", spdlog::level::err)) << c.label;
      EXPECT_TRUE(log.HasContaining("); the joint-speed rule protects instead")) << c.label;
    }
    runner.last_joints_ = MakeJoints(6);
    runner.last_joints_[3].velocity = c.speed;
    runner.last_joints_[4].velocity = 12.0f;
    EXPECT_EQ(runner.DetectLift(), c.lifted) << c.label;
  }
}

TEST(RlRunnerProtectionTest, LiftRampsDampingDownThenGoesLimpAndRestartsAfterOneClearTick) {
  struct RampCase {
    float dt;
    int ticks;
  };
  // Truncating 3.0 / 0.002 would give 1499.
  for (const RampCase& c : std::vector<RampCase>{{0.002f, 1500},
                                                 {0.001f, 3000},
                                                 {0.003f, 1000},
                                                 {0.0f, 1500},
                                                 {-1.0f, 1500},
                                                 {std::numeric_limits<float>::quiet_NaN(), 1500}}) {
    EXPECT_EQ(RlRunnerBase::LiftRampTicks(c.dt), c.ticks) << c.dt;
  }

  TestRlRunner::lift_log_counter = 0;
  LogCapture log;
  RunnerConfig config = SmallRlConfig();
  config.lift_detector.enabled = true;
  config.lift_detector.detector_policy_path = TestModel("lift_sum");
  config.lift_detector.obs_nums = 0;  // no detector: the joint-speed rule
  RlRig rig;
  rig.Start(config);
  rig.hal.ClearBatches();
  rig.joints[2].velocity = 13.5f;
  for (int i = 0; i <= 1501; ++i) rig.Tick();
  EXPECT_EQ(rig.runner.policy_ticks, 0);
  const std::vector<std::vector<JointCommand>> batches = rig.hal.batches();
  ASSERT_EQ(batches.size(), 1502u);
  struct Expect {
    int tick;
    float kd_scale;  // < 0: zero force
  };
  for (const Expect& e :
       std::vector<Expect>{{0, 1.0f}, {750, 0.5f}, {1499, 1.0f / 1500.0f}, {1500, -1}, {1501, -1}}) {
    const std::vector<JointCommand>& batch = batches[static_cast<size_t>(e.tick)];
    ASSERT_EQ(batch.size(), 6u);
    for (size_t j = 0; j < batch.size(); ++j) {
      EXPECT_EQ(batch[j].name, config.seq[j]);
      EXPECT_EQ(batch[j].velocity, 0.0f);
      EXPECT_EQ(batch[j].effort, 0.0f);
      if (e.kd_scale < 0) {
        EXPECT_EQ(batch[j].position, rig.joints[j].position) << e.tick;
        EXPECT_EQ(batch[j].kp, 0.0f) << e.tick;
        EXPECT_EQ(batch[j].kd, 0.0f) << e.tick;
      } else {
        EXPECT_EQ(batch[j].position, 0.0f) << e.tick;
        EXPECT_EQ(batch[j].kp, config.robot.kps[j]) << e.tick;
        EXPECT_NEAR(batch[j].kd, e.kd_scale * config.robot.kds[j], 1e-5f) << e.tick;
      }
    }
  }
  // Calls 0, 100, ..., 1500 of the process log; the counter counts them all.
  EXPECT_EQ(log.CountContaining("[LIFT_PROTECTION] Robot lifted!"), 16u);
  EXPECT_EQ(TestRlRunner::lift_log_counter, 1502);
  EXPECT_TRUE(log.Has("[LIFT_PROTECTION] Robot lifted! Damping mode, scale=1.00", spdlog::level::warn));
  EXPECT_EQ(log.Count("[LIFT_PROTECTION] Robot lifted! PASSIVE_DEFAULT mode (zero-force)"), 1u);

  // One tick without a lift runs the policy and restarts the ramp at full damping.
  rig.joints[2].velocity = 0.0f;
  rig.Tick();
  EXPECT_EQ(rig.runner.policy_ticks, 1);
  EXPECT_EQ(rig.runner.lift_ticks_, 0);
  rig.joints[2].velocity = 13.5f;
  rig.Tick();
  EXPECT_EQ(rig.hal.last_batch()->at(0).kd, config.robot.kds[0]);
  EXPECT_EQ(rig.runner.lift_ticks_, 1);
}

TEST(RlRunnerProtectionTest, LiftObservationLayout) {
  struct Case {
    const char* label;
    int obs_nums;
    std::vector<float> head;  // positions 0 to 8
  };
  // The test runner's first observation is 1, 2, 3, ...
  const std::vector<Case> cases = {
      {"euler-like slots from obs[3..5]", 6, {4, 5, 6, 4, 5, 6, 1, 2, 3}},
      {"short observation", 4, {0, 0, -1, 0, 0, -1, 1, 2, 3}},
      {"shorter than three", 2, {0, 0, -1, 0, 0, -1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RunnerConfig config = SmallRlConfig();
    config.policy_path.clear();
    config.obs_nums = c.obs_nums;
    config.seq = config.action_seq = {"j0", "j1", "j2"};
    config.action_nums = 3;
    config.robot.default_dof_pos = {0.1f, 0.2f};
    RlRig rig;
    rig.joints.resize(3);  // fewer than 22 joint states
    rig.Start(config);
    rig.Tick();
    std::vector<float> obs;
    rig.runner.BuildLiftDetectorObs(obs);
    ASSERT_EQ(obs.size(), 75u);
    for (size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(obs[i], c.head[i]) << c.label << " " << i;
    for (size_t j = 0; j < 22; ++j) {
      const float q = j < 3 ? rig.joints[j].position : 0.0f;
      const float d = j < 2 ? config.robot.default_dof_pos[j] : 0.0f;
      EXPECT_FLOAT_EQ(obs[9 + j], q - d) << c.label << " " << j;
      EXPECT_EQ(obs[31 + j], j < 3 ? rig.joints[j].velocity : 0.0f) << c.label << " " << j;
      EXPECT_EQ(obs[53 + j], j < 3 ? rig.runner.action_buf_[j] : 0.0f) << c.label << " " << j;
    }
  }
}

TEST(RlRunnerProtectionTest, LearnedDetectorTakesOverAfterDebounceAndJointSpeedCheck) {
  LogCapture log;
  RunnerConfig config = SmallRlConfig();
  LiftDetectionConfig& lift = config.lift_detector;
  lift.enabled = true;
  lift.detector_policy_path = TestModel("lift_sum");  // logit = sum of 3 frames of 2 values
  lift.obs_start_index = 0;
  lift.obs_nums = 2;
  lift.history_len = 3;
  lift.logit_ema_alpha = 0.5f;
  lift.lift_threshold = 0.8f;
  lift.lift_debounce = 2;
  lift.joint_velocity_threshold = 3.0f;
  RlRig rig;
  rig.Start(config);
  EXPECT_TRUE(log.Has("[RLRunner] Lift detector model loaded"));
  EXPECT_TRUE(log.Has("[RLRunner] Lift detector initialized"));
  rig.runner.obs_script = {{0, 0, 0, 10, 10, 10}};     // lift slice = obs[3], obs[4]
  for (JointState& j : rig.joints) j.velocity = 5.0f;  // far below the 13.0 rule
  rig.Tick();                                          // observation still zero: no lift
  rig.Tick();                                          // first high probability
  EXPECT_EQ(rig.runner.policy_ticks, 2);
  rig.Tick();  // debounced and confirmed by the joint speeds
  EXPECT_EQ(rig.runner.policy_ticks, 2);
  EXPECT_EQ(rig.runner.lift_ticks_, 1);
  const std::vector<JointCommand> batch = *rig.hal.last_batch();
  EXPECT_EQ(batch[0].position, 0.0f);
  EXPECT_EQ(batch[0].kd, config.robot.kds[0]);
}

}  // namespace
}  // namespace vopa_core
