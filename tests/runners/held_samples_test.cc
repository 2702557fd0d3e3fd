// Held samples: the helper itself, then every runner kind through its
// RunnerBase interface on a FakeHal. A runner fed a non-finite value (or a
// finite one beyond any joint's range) must act exactly as it would on the
// last finite one, and a runner that has no finite sample of a commanded
// joint yet must stage nothing and start, once it has one, as it would have
// started from it.
#include "runners/held_samples.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tests/runners/runner_kinds_test_util.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::Drive;
using testing::ExpectSameBatches;
using testing::JointName;
using testing::RunnerKind;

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
  // A finite value beyond any joint's range is no measurement either.
  joints[0] = {"b", 3e38f, -2e6f, 0.0f};
  held.TakeJoints(joints, index);
  EXPECT_EQ(held.position(1), 0.5f);
  EXPECT_EQ(held.velocity(1), -1.0f);
  joints[0] = {"b", -1e6f, 1e5f, 0.0f};
  held.TakeJoints(joints, index);
  EXPECT_EQ(held.position(1), -1e6f);
  EXPECT_EQ(held.velocity(1), 1e5f);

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
// with finite values no joint reads; "huge" with finite values no arithmetic
// on them can carry (3e38 squared or times a gain overflows), in the joints
// and the body rates; "zero quaternion" with the orientation of an IMU that
// has no attitude estimate; "norm 2" keeps the attitude but doubles the
// quaternion.
void Spoil(Drive& d, const std::string& what) {
  const bool joints = what == "joints" || what == "both";
  const bool absurd = what == "absurd joints" || what == "huge";
  for (JointState& j : d.joints) {
    if (j.name == JointName(16) && (joints || absurd)) j.position = joints ? kNaN : 3e38f;
    if (j.name == JointName(3) && (joints || absurd)) j.velocity = joints ? -kInf : -3e38f;
  }
  if (what == "huge") d.imu.angular_velocity.z = 3e38f;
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
  for (const RunnerKind& kind : testing::RunnerKinds()) {
    for (const char* what : {"joints", "imu", "both", "absurd joints", "huge", "zero quaternion", "norm 2"}) {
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
  for (const RunnerKind& kind : testing::RunnerKinds()) {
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
