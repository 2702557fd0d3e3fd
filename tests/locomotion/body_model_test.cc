#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "config/runner_config.h"
#include "locomotion/gravity_compensation.h"
#include "locomotion/leg_kinematics.h"

namespace vopa_core {
namespace {

TEST(LegKinematicsTest, ZeroAnglesPutTheAnklesBelowTheHips) {
  const BodyJointArray zero{};
  const Eigen::Vector3f left = LegAnklePosition(zero, 0, true);
  const Eigen::Vector3f right = LegAnklePosition(zero, 6, false);
  EXPECT_NEAR(left.x(), 0.001515f, 1e-6f);
  EXPECT_NEAR(left.y(), 0.107684f, 1e-6f);
  EXPECT_NEAR(left.z(), -0.372393f, 1e-6f);
  EXPECT_NEAR(right.x(), 0.001515f, 1e-6f);
  EXPECT_NEAR(right.y(), -0.107684f, 1e-6f);
  EXPECT_NEAR(right.z(), -0.372393f, 1e-6f);

  const AnkleHipPositions feet = AnkleHipFromPositions(zero);
  EXPECT_FLOAT_EQ(feet.hip_x, 0.001515f);
  EXPECT_NEAR(feet.hip_y, 0.0f, 1e-7f);
}

TEST(LegKinematicsTest, JointRotationAppliesBeforeItsOwnOrigin) {
  // Knee (leg joint 3) bent: the translation to the ankle pitch uses the
  // rotation including joint 3, so only the last two origins swing.
  BodyJointArray q{};
  q[3] = 0.5f;
  const Eigen::Vector3f bent = LegAnklePosition(q, 0, true);
  const Eigen::Vector3f straight = LegAnklePosition(BodyJointArray{}, 0, true);
  EXPECT_GT((bent - straight).norm(), 0.05f);
  // A leg read from a start past the 22 joints reads zeros.
  const Eigen::Vector3f past = LegAnklePosition(q, 20, true);
  EXPECT_NEAR((past - straight).norm(), 0.0f, 1e-7f);
  // From a plain list: the same pose, a short list, and a negative start.
  const std::vector<float> list(q.begin(), q.end());
  EXPECT_NEAR((LegAnklePosition(list, 0, true) - bent).norm(), 0.0f, 1e-7f);
  const std::vector<float> before_knee(list.begin(), list.begin() + 3);
  EXPECT_NEAR((LegAnklePosition(before_knee, 0, true) - straight).norm(), 0.0f, 1e-7f);
  EXPECT_NEAR((LegAnklePosition(list, -1, true) - straight).norm(), 0.0f, 1e-7f);
}

TEST(GravityModelTest, ZeroPoseIdentityImuGivesTheReferenceTorques) {
  const float expected[kBodyJointCount] = {
      0.0206f,  0.0150f,  0.0f, -0.2398f, -0.0564f, 0.0001f,  // left leg
      0.0208f,  -0.0140f, 0.0f, -0.2393f, -0.0565f, 0.0001f,  // right leg
      -0.0072f, 0.0f,                                         // waist
      -0.3862f, 0.0041f,  0.0f, -0.3020f,                     // left arm
      -0.3858f, 0.0260f,  0.0f, -0.3019f};                    // right arm
  BodyJointArray torques{};
  ComputeGravityTorques(ImuState::Quaternion{}, BodyJointArray{}, 1.0f, torques);
  for (std::size_t i = 0; i < kBodyJointCount; ++i)
    EXPECT_NEAR(torques[i], expected[i], 1e-4f) << "joint " << i;

  BodyJointArray scaled{};
  ComputeGravityTorques(ImuState::Quaternion{}, BodyJointArray{}, 0.6f, scaled);
  EXPECT_NEAR(scaled[14], 0.6f * torques[14], 1e-6f);
}

TEST(GravityModelTest, OrientationEntersAsItsInverseAndDegenerateQuaternionsUseWorldGravity) {
  BodyJointArray upright{}, zero_q{}, tilted{}, tilted_unnormalised{};
  ComputeGravityTorques(ImuState::Quaternion{}, BodyJointArray{}, 1.0f, upright);
  ComputeGravityTorques(ImuState::Quaternion{0.0f, 0.0f, 0.0f, 0.0f}, BodyJointArray{}, 1.0f, zero_q);
  for (std::size_t i = 0; i < kBodyJointCount; ++i) EXPECT_FLOAT_EQ(zero_q[i], upright[i]);

  // Body rolled by 0.3 rad with the waist roll joint at −0.3: the waist chain
  // hangs upright in the world, so its torques equal the upright ones only if
  // gravity enters through the inverse orientation. A scaled quaternion
  // describes the same attitude.
  const ImuState::Quaternion roll{std::cos(0.15f), std::sin(0.15f), 0.0f, 0.0f};
  BodyJointArray q{};
  q[12] = -0.3f;
  ComputeGravityTorques(roll, q, 1.0f, tilted);
  EXPECT_NEAR(tilted[12], upright[12], 1e-5f);
  EXPECT_NEAR(tilted[13], upright[13], 1e-5f);
  EXPECT_GT(std::fabs(tilted[14] - upright[14]), 0.01f);  // the arms did roll
  const ImuState::Quaternion scaled{2 * roll.w, 2 * roll.x, 0.0f, 0.0f};
  ComputeGravityTorques(scaled, q, 1.0f, tilted_unnormalised);
  for (std::size_t i = 0; i < kBodyJointCount; ++i) EXPECT_NEAR(tilted_unnormalised[i], tilted[i], 1e-5f);
}

TEST(ArmGcCommandTest, FeedForwardJointsDeliverTorquePlusClippedPd) {
  struct Case {
    const char* name;
    ArmGcJoint joint;
    float target, q, dq, tau;
    float position, effort;
  };
  const Case cases[] = {
      // Static at target, tau 0.3, kp 40: effort = tau, position = q + tau/kp.
      {"static at target", {40.0f, 2.0f, true, 10.0f}, 0.2f, 0.2f, 0.0f, 0.3f, 0.2f + 0.3f / 40.0f, 0.3f},
      // PD 40·0.5 = 20 clipped to 1 (default clip), moving dq 0.5.
      {"pd clipped",
       {40.0f, 2.0f, true, 1.0f},
       0.7f,
       0.2f,
       0.5f,
       0.3f,
       0.2f + (0.3f + 1.0f + 1.0f) / 40.0f,
       1.3f},
      // A negative configured clip counts as 0: only the gravity torque.
      {"negative clip", {40.0f, 2.0f, true, 0.0f}, 0.7f, 0.2f, 0.0f, 0.3f, 0.2f + 0.3f / 40.0f, 0.3f},
      // kp 0: no feed-forward, plain PD.
      {"kp zero", {0.0f, 2.0f, true, 10.0f}, 0.7f, 0.2f, 0.5f, 0.3f, 0.7f, -1.0f},
      // Not a feed-forward joint: plain PD.
      {"plain", {40.0f, 2.0f, false, 10.0f}, 0.7f, 0.2f, 0.5f, 0.3f, 0.7f, 40.0f * 0.5f - 1.0f},
  };
  for (const Case& c : cases) {
    const ArmGcCommand cmd = ArmGcJointCommand(c.joint, c.target, c.q, c.dq, c.tau);
    EXPECT_NEAR(cmd.position, c.position, 1e-6f) << c.name;
    EXPECT_NEAR(cmd.effort, c.effort, 1e-5f) << c.name;
    if (c.joint.feed_forward && c.joint.kp > 0.0f) {
      // What a drive applying kp·(position − q) − kd·dq delivers.
      EXPECT_NEAR(c.joint.kp * (cmd.position - c.q) - c.joint.kd * c.dq, cmd.effort, 1e-4f) << c.name;
    }
  }
}

TEST(ArmGcCommandTest, JointTableAndBatchFill) {
  RobotGains robot;
  robot.kps = {10.0f, 20.0f};
  robot.kds = {1.0f};
  const std::vector<ArmGcJoint> joints = MakeArmGcJoints(3, robot, {1, 2}, {-5.0f, 3.0f});
  ASSERT_EQ(joints.size(), 3u);
  EXPECT_FALSE(joints[0].feed_forward);
  EXPECT_TRUE(joints[1].feed_forward);
  EXPECT_FLOAT_EQ(joints[0].tau_clip, 0.0f);  // negative bound counts as 0
  EXPECT_FLOAT_EQ(joints[1].tau_clip, 3.0f);
  EXPECT_FLOAT_EQ(joints[2].tau_clip, 1.0f);  // missing entry: 1 N·m
  EXPECT_FLOAT_EQ(joints[2].kp, robot.default_kp);
  EXPECT_FLOAT_EQ(joints[1].kd, robot.default_kd);

  std::vector<JointCommand> commands(3);
  const float torques[2] = {5.0f, 0.5f};  // joint 2 has no torque entry: 0
  FillArmGcCommands(joints, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, {0.0f, 0.0f, 0.0f}, torques, 2, 2.0f,
                    commands);
  EXPECT_FLOAT_EQ(commands[0].effort, 0.0f);  // plain PD at target
  EXPECT_FLOAT_EQ(commands[1].effort, 1.0f);  // 0.5 × scale 2
  EXPECT_FLOAT_EQ(commands[2].effort, 0.0f);
  EXPECT_FLOAT_EQ(commands[1].kp, 20.0f);
  EXPECT_FLOAT_EQ(commands[1].velocity, 0.0f);
}

}  // namespace
}  // namespace vopa_core
