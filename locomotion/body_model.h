// The built-in rigid-body model of the 22-joint robot: five serial chains
// (left leg 0–5, right leg 6–11, waist 12–13, left arm 14–17, right arm 18–21)
// with each joint's origin in its parent frame, fixed roll and axis, and each
// link's mass and centre of mass. Leg kinematics (the first five joints of
// each leg) and the static gravity torques read these same numbers.
//
// Immutable tables built once on first use; safe from any thread after that.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vopa_core {

inline constexpr std::size_t kBodyJointCount = 22;

// One value per joint of the 22-joint layout.
using BodyJointArray = std::array<float, kBodyJointCount>;

struct LinkParams {
  float mass = 0.0f;    // kg
  Eigen::Vector3f com;  // centre of mass in the joint's frame, m
};

struct JointParams {
  Eigen::Vector3f origin;  // position of the joint in its parent's frame, m
  Eigen::Matrix3f fixed;   // fixed rotation of the joint frame: a roll about X
  int32_t axis = 0;        // 0 = X, 1 = Y, 2 = Z
};

struct BodyChain {
  std::size_t start = 0;  // body joint index of the chain's first joint
  std::size_t size = 0;   // joints (and links) in the chain
  const JointParams* joints = nullptr;
  const LinkParams* links = nullptr;
};

enum BodyChainId : std::size_t { kLeftLeg = 0, kRightLeg, kWaist, kLeftArm, kRightArm, kBodyChainCount };

// The five chains, in BodyChainId order.
const std::array<BodyChain, kBodyChainCount>& BodyChains();

// Rotation by `angle` about the unit X (0), Y (1) or Z (2) axis.
Eigen::Matrix3f AxisRotation(int32_t axis, float angle);

}  // namespace vopa_core
