// Held samples: the helper itself, then every runner kind through its
// RunnerBase interface on a FakeHal. A runner fed a non-finite value must act
// exactly as it would on the last finite one, and a runner that has no finite
// sample of a commanded joint yet must stage nothing and start, once it has
// one, as it would have started from it.
#include "runners/held_samples.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runners/blind_terrain_runner.h"
#include "runners/quad_stand_runner.h"
#include "runners/stand_up_runner.h"
#include "runners/walk_run_runner.h"
#include "runners/wbc_runner.h"
#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::JointName;
using testing::kPolicyTestJoints;
using testing::PolicyTestConfig;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(HeldSamplesTest, NonFiniteValuesKeepTheLastFiniteOne) {
  testing::LogCapture log;
  HeldSamples held("[Test]");
  held.Reset(3);
  const std::vector<int> index = {1, 0, -1};  // slot 2 has no joint state
  std::vector<JointState> joints = {{"b", 0.5f, -1.0f, 0.0f}, {"a", kNaN, 2.0f, 0.0f}};
  held.TakeJoints(joints, index);
  // Slot 0 has a velocity but no position yet: no sample.
  EXPECT_FALSE(held.known(0));
  EXPECT_EQ(held.FirstWaiting(), 0);
  EXPECT_TRUE(held.known(1));
  EXPECT_FALSE(held.delivered(2));
  held.WarnReplaced();
  EXPECT_EQ(log.Count("[Test] 1 non-finite joint state or IMU value(s), last finite sample held",
                      spdlog::level::warn),
            1u);

  joints[1].position = 0.25f;
  held.TakeJoints(joints, index);
  EXPECT_EQ(held.FirstWaiting(), -1);
  joints[0] = {"b", kInf, kNaN, 0.0f};
  joints[1].velocity = -kInf;
  held.TakeJoints(joints, index);
  EXPECT_EQ(held.position(0), 0.25f);
  EXPECT_EQ(held.velocity(0), 2.0f);
  EXPECT_EQ(held.position(1), 0.5f);
  EXPECT_EQ(held.velocity(1), -1.0f);
  std::vector<JointState> written = joints;
  held.WriteJoints(written, index);
  EXPECT_EQ(written[0].position, 0.5f);
  EXPECT_EQ(written[1].velocity, 2.0f);

  // The orientation is held whole, the rates one by one.
  ImuState imu;
  imu.orientation = {0.8f, 0.6f, 0.0f, 0.0f};
  imu.angular_velocity = {kNaN, 0.2f, 0.3f};
  held.TakeImu(imu);
  EXPECT_FALSE(held.imu_known());
  imu.angular_velocity.x = 0.1f;
  held.TakeImu(imu);
  ASSERT_TRUE(held.imu_known());
  imu.orientation = {0.1f, kNaN, 0.0f, 0.0f};
  imu.angular_velocity = {kInf, 0.5f, kNaN};
  held.TakeImu(imu);
  EXPECT_EQ(held.imu().orientation.w, 0.8f);
  EXPECT_EQ(held.imu().orientation.x, 0.6f);
  EXPECT_EQ(held.imu().angular_velocity.x, 0.1f);
  EXPECT_EQ(held.imu().angular_velocity.y, 0.5f);
  EXPECT_EQ(held.imu().angular_velocity.z, 0.3f);
}

TEST(HeldSamplesTest, OrientationIsHeldAsItsUnitQuaternionAndAZeroOneIsNone) {
  HeldSamples held("[Test]");
  held.Reset(0);
  ImuState imu;
  imu.orientation = {0.0f, 0.0f, 0.0f, 0.0f};  // an IMU without an attitude estimate
  held.TakeImu(imu);
  EXPECT_FALSE(held.imu_known());
  imu.orientation = {0.0f, 1e-7f, 0.0f, 0.0f};
  held.TakeImu(imu);
  EXPECT_FALSE(held.imu_known());
  imu.orientation = {1.6f, 0.0f, 1.2f, 0.0f};  // norm 2
  held.TakeImu(imu);
  ASSERT_TRUE(held.imu_known());
  EXPECT_FLOAT_EQ(held.imu().orientation.w, 0.8f);
  EXPECT_FLOAT_EQ(held.imu().orientation.y, 0.6f);
  imu.orientation = {0.0f, 0.0f, 0.0f, 0.0f};
  held.TakeImu(imu);
  EXPECT_FLOAT_EQ(held.imu().orientation.w, 0.8f);  // the last usable one stays
  EXPECT_FLOAT_EQ(held.imu().orientation.y, 0.6f);
  imu.orientation = {0.0f, 3e38f, 0.0f, 3e38f};  // finite components, norm beyond float range
  held.TakeImu(imu);
  EXPECT_FLOAT_EQ(held.imu().orientation.x, 0.70710678f);
  EXPECT_FLOAT_EQ(held.imu().orientation.z, 0.70710678f);
}

// --- every runner kind -------------------------------------------------------

// One kind of runner over the 22 test joints J0..J21 (joint states in
// reverse order), its commands staged on a FakeHal.
struct RunnerKind {
  const char* name;
  std::function<std::unique_ptr<RunnerBase>()> make;
  std::function<RunnerConfig()> config;
  // The runner stages on policy ticks only (every 10th control tick) and
  // reads the IMU for them.
  bool policy = false;
};

// 22 actions from the walk_select_5x73 model (the newest frame's joint
// positions), five frames of the walk-run layout.
RunnerConfig WalkRunConfig() {
  RunnerConfig c = PolicyTestConfig("walk_select_5x73", 73, kPolicyTestJoints);
  c.frame_stack = 5;
  c.obs_index_imu_euler = 3;
  c.obs_index_command = 6;
  c.obs_index_pos = 11;
  c.obs_index_vel = 33;
  c.obs_index_action = 55;
  c.obs_index_cpg = 69;
  return c;
}

// Both posture runners from one configuration: default pose 0.02·i, phase 1
// on the even joints for 10 ticks, then phase 2.
RunnerConfig PostureConfig() {
  RunnerConfig c = PolicyTestConfig("", 0, kPolicyTestJoints);
  c.policy_path.clear();
  c.default_pos = c.robot.default_dof_pos;
  c.stand_up_kps.assign(kPolicyTestJoints, 80.0f);
  c.stand_up_kds.assign(kPolicyTestJoints, 4.0f);
  c.robot.kps.assign(kPolicyTestJoints, 250.0f);
  c.robot.kds.assign(kPolicyTestJoints, 1.5f);
  for (std::size_t i = 0; i < kPolicyTestJoints; i += 2) c.first_phase_joint_pos[JointName(i)] = 0.5f;
  c.first_phase_duration = 0.02f;  // phase 2 from tick 10
  return c;
}

template <typename Runner>
std::function<std::unique_ptr<RunnerBase>()> Make() {
  return [] { return std::make_unique<Runner>(); };
}

std::vector<RunnerKind> Kinds() {
  return {{"walk_run", Make<WalkRunRunner>(), WalkRunConfig, true},
          {"blind_terrain", Make<BlindTerrainRunner>(), testing::TerrainTestConfig, true},
          {"wbc", Make<WbcRunner>(), testing::WbcTestConfig, true},
          {"stand_up", Make<StandUpRunner>(), PostureConfig, false},
          {"quad_stand", Make<QuadStandRunner>(), PostureConfig, false}};
}

// One runner of a kind driven tick by tick with the samples the test sets.
struct Drive {
  explicit Drive(const RunnerKind& kind) : runner(kind.make()) {
    runner->Configure(kind.config());
    runner->Init(&hal);
  }
  void Start() { runner->PreRunOnce(joints, imu); }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) runner->Run(joints, imu);
  }

  testing::FakeHal hal;
  std::unique_ptr<RunnerBase> runner;
  std::vector<JointState> joints = testing::ReversedJoints();
  ImuState imu;
};

void ExpectSameBatches(const std::vector<std::vector<JointCommand>>& actual,
                       const std::vector<std::vector<JointCommand>>& expected, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t b = 0; b < actual.size(); ++b) {
    ASSERT_EQ(actual[b].size(), expected[b].size()) << label << " batch " << b;
    for (std::size_t k = 0; k < actual[b].size(); ++k) {
      const JointCommand& a = actual[b][k];
      const JointCommand& e = expected[b][k];
      EXPECT_EQ(a.name, e.name) << label << " batch " << b;
      EXPECT_EQ(a.position, e.position) << label << " batch " << b << " " << a.name;
      EXPECT_EQ(a.velocity, e.velocity) << label << " batch " << b << " " << a.name;
      EXPECT_EQ(a.effort, e.effort) << label << " batch " << b << " " << a.name;
      EXPECT_EQ(a.kp, e.kp) << label << " batch " << b << " " << a.name;
      EXPECT_EQ(a.kd, e.kd) << label << " batch " << b << " " << a.name;
    }
  }
}

// Joint 16 (an arm joint with feed-forward where the runner has it) and joint
// 3 (a leg joint) at their activation values, the IMU tilted a little.
void SetSamples(Drive& d) {
  for (JointState& j : d.joints) {
    if (j.name == JointName(16)) j.position = 1.2f;
    if (j.name == JointName(3)) j.velocity = -0.4f;
  }
  d.imu.orientation = {0.9987503f, 0.0499792f, 0.0f, 0.0f};
  d.imu.angular_velocity = {0.1f, -0.2f, 0.05f};
}

// "joints", "imu" and "both" spoil with non-finite values; "absurd joints"
// with finite values no joint reads; "zero quaternion" with the orientation
// of an IMU that has no attitude estimate; "norm 2" keeps the attitude but
// doubles the quaternion.
void Spoil(Drive& d, const std::string& what) {
  const bool joints = what == "joints" || what == "both";
  const bool absurd = what == "absurd joints";
  for (JointState& j : d.joints) {
    if (j.name == JointName(16) && (joints || absurd)) j.position = joints ? kNaN : 3e38f;
    if (j.name == JointName(3) && (joints || absurd)) j.velocity = joints ? -kInf : -3e38f;
  }
  if (what == "imu" || what == "both") {
    d.imu.orientation.y = kNaN;
    d.imu.angular_velocity.z = kInf;
  }
  if (what == "zero quaternion") d.imu.orientation = {0.0f, 0.0f, 0.0f, 0.0f};
  if (what == "norm 2") {
    ImuState::Quaternion& q = d.imu.orientation;
    q = {2.0f * q.w, 2.0f * q.x, 2.0f * q.y, 2.0f * q.z};
  }
}

TEST(RunnerSamplesTest, NonFiniteSampleActsAsTheLastFiniteOne) {
  // Twenty good ticks, then ten with the spoiled values (a whole policy
  // period), then twenty good ones: every batch equals the batch of a twin
  // that saw only the good values. A quaternion of another norm is the same
  // attitude and replaces nothing.
  for (const RunnerKind& kind : Kinds()) {
    for (const char* what : {"joints", "imu", "both", "absurd joints", "zero quaternion", "norm 2"}) {
      const std::string label = std::string(kind.name) + " " + what;
      testing::LogCapture log;
      Drive twin(kind);
      Drive spoiled(kind);
      SetSamples(twin);
      SetSamples(spoiled);
      twin.Start();
      spoiled.Start();
      twin.Ticks(50);
      spoiled.Ticks(20);
      Spoil(spoiled, what);
      spoiled.Ticks(10);
      SetSamples(spoiled);
      spoiled.Ticks(20);
      ASSERT_GE(twin.hal.batch_count(), kind.policy ? 6u : 50u) << label;
      ExpectSameBatches(spoiled.hal.batches(), twin.hal.batches(), label);
      const std::string spoiled_what = what;
      const bool imu_only = spoiled_what == "imu" || spoiled_what == "zero quaternion";
      // The posture phases read no IMU.
      const bool read = spoiled_what != "norm 2" && (kind.policy || !imu_only);
      EXPECT_EQ(log.CountContaining("last finite sample held") > 0, read) << label;
    }
  }
}

TEST(RunnerSamplesTest, WithoutAFiniteSampleNothingIsStagedUntilOneArrives) {
  // The runner is activated while a commanded joint (or, for the policy
  // runners, the IMU) has never read finite; it stages nothing for 30 ticks,
  // then starts as a twin activated on the good values: the same batches,
  // one tick later for a policy runner, whose start tick stages the start
  // pose only.
  struct Case {
    const char* what;
    const char* waiting_line;
  };
  for (const RunnerKind& kind : Kinds()) {
    for (const Case& c :
         {Case{"joints", "No finite sample of joint J"}, Case{"absurd joints", "No finite sample of joint J"},
          Case{"imu", "No finite IMU sample yet, last command held"},
          Case{"zero quaternion", "No finite IMU sample yet, last command held"}}) {
      const bool imu = std::string(c.what) == "imu" || std::string(c.what) == "zero quaternion";
      if (imu && !kind.policy) continue;  // the posture phases read no IMU
      const std::string label = std::string(kind.name) + " " + c.what;
      testing::LogCapture log;
      Drive twin(kind);
      Drive late(kind);
      SetSamples(twin);
      SetSamples(late);
      twin.Start();
      twin.Ticks(60);
      Spoil(late, c.what);
      late.Start();
      late.Ticks(30);
      // Without an IMU sample the policy runner still stages its start pose.
      EXPECT_EQ(late.hal.batch_count(), imu ? 1u : 0u) << label;
      EXPECT_EQ(log.CountContaining(c.waiting_line), 1u) << label;
      SetSamples(late);
      late.Ticks(kind.policy && !imu ? 61 : 60);
      ExpectSameBatches(late.hal.batches(), twin.hal.batches(), label);
    }
  }
}

}  // namespace
}  // namespace vopa_core
