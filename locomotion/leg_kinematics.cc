/*
 * Chains the fixed and joint rotations of a leg to place its ankle relative to the base, then
 * reduces both ankles to the x, y values and midpoint that the gate's foot test reads.
 */
#include "locomotion/leg_kinematics.h"

#include <algorithm>

namespace vopa_core {

Eigen::Vector3f LegAnklePosition(const BodyJointArray& positions, std::size_t first, bool left) {
  const BodyChain& leg = BodyChains()[left ? kLeftLeg : kRightLeg];
  Eigen::Matrix3f r = Eigen::Matrix3f::Identity();
  Eigen::Vector3f p = Eigen::Vector3f::Zero();
  for (std::size_t i = 0; i < 5; ++i) {
    const JointParams& joint = leg.joints[i];
    // The bound applies to each joint separately, so a leg that starts near the end of the array
    // uses its real angles first and 0 for the rest.
    const float q = first + i < positions.size() ? positions[first + i] : 0.0f;
    // The translation uses the rotation that already includes joint i.
    r = r * joint.fixed * AxisRotation(joint.axis, q);
    p += r * joint.origin;
  }
  return p;
}

Eigen::Vector3f LegAnklePosition(const std::vector<float>& positions, int first, bool left) {
  BodyJointArray body{};
  const std::size_t n = std::min(positions.size(), kBodyJointCount);
  std::copy(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(n), body.begin());
  // A negative `first` becomes the joint count, which fails the bounds check for all five joints
  // and yields the ankle of the zero pose.
  return LegAnklePosition(body, first < 0 ? kBodyJointCount : static_cast<std::size_t>(first), left);
}

AnkleHipPositions AnkleHipFromAnkles(const Eigen::Vector3f& left, const Eigen::Vector3f& right) {
  AnkleHipPositions out;
  out.left_x = left.x();
  out.left_y = left.y();
  out.right_x = right.x();
  out.right_y = right.y();
  out.hip_x = 0.5f * (left.x() + right.x());
  out.hip_y = 0.5f * (left.y() + right.y());
  return out;
}

AnkleHipPositions AnkleHipFromPositions(const BodyJointArray& positions) {
  return AnkleHipFromAnkles(LegAnklePosition(positions, 0, true), LegAnklePosition(positions, 6, false));
}

}  // namespace vopa_core
