/*
 * Turns the body orientation and joint angles into torques that hold the robot's links against
 * gravity, then folds such torques into per-joint PD commands. The torque pass works in base
 * orientation: rotations are built from the base outwards, then forces and moments are summed from
 * the tip back. Gains and clip bounds are resolved once into ArmGcJoint records, which the
 * per-tick fill reads next to targets, measurements and torques.
 */
#include "locomotion/gravity_compensation.h"

#include <Eigen/Geometry>
#include <algorithm>

#include "config/runner_config.h"
#include "core/tick_helpers.h"
#include "locomotion/attitude.h"

namespace vopa_core {
namespace {

Eigen::Vector3f BodyGravity(const ImuState::Quaternion& q) {
  const Eigen::Vector3f world(0.0f, 0.0f, -9.81f);
  const float n2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
  // The negated test also catches a NaN norm, which `n2 <= 0.0f` would let through into the
  // divisions below.
  if (!(n2 > 0.0f)) return world;
  // Dividing the conjugate by |q|² gives the true inverse, so a quaternion that is not of unit
  // length still rotates gravity without changing its magnitude.
  const Quaternion inverse{q.w / n2, -q.x / n2, -q.y / n2, -q.z / n2};
  const Quaternion v{0.0f, world.x(), world.y(), world.z()};
  const Quaternion g = HamiltonProduct(HamiltonProduct(inverse, v), q);
  return Eigen::Vector3f(g.x, g.y, g.z);
}

}  // namespace

void ComputeGravityTorques(const ImuState::Quaternion& raw_orientation, const BodyJointArray& positions,
                           float scale, BodyJointArray& torques) {
  const Eigen::Vector3f g = BodyGravity(raw_orientation);
  // Joints that belong to no chain keep this 0.
  torques.fill(0.0f);
  for (const BodyChain& chain : BodyChains()) {
    // Rotations of each joint frame in base orientation; at most six links.
    Eigen::Matrix3f rot[6];
    Eigen::Matrix3f r = Eigen::Matrix3f::Identity();
    for (std::size_t k = 0; k < chain.size; ++k) {
      const JointParams& joint = chain.joints[k];
      r = r * joint.fixed * AxisRotation(joint.axis, positions[chain.start + k]);
      rot[k] = r;
    }
    Eigen::Vector3f f_next = Eigen::Vector3f::Zero();
    Eigen::Vector3f n_next = Eigen::Vector3f::Zero();
    // Runs from the tip because each joint carries every link beyond it; testing before the
    // decrement lets the unsigned index stop after 0 and skips an empty chain.
    for (std::size_t k = chain.size; k-- > 0;) {
      const Eigen::Vector3f weight = chain.links[k].mass * g;
      Eigen::Vector3f f = weight;
      Eigen::Vector3f n = (rot[k] * chain.links[k].com).cross(weight);
      if (k + 1 < chain.size) {
        f += f_next;
        // The outer links' force acts at the next joint's origin, so moving their moment to this
        // joint adds lever arm × force.
        n += n_next + (rot[k] * chain.joints[k + 1].origin).cross(f_next);
      }
      const Eigen::Vector3f axis = rot[k].col(chain.joints[k].axis);
      // The minus sign makes the torque oppose gravity. A level 1 kg link with its centre of mass
      // 0.2 m along x and a y axis has n.y = 1.962, giving −1.962 at scale 1.
      torques[chain.start + k] = -axis.dot(n) * scale;
      f_next = f;
      n_next = n;
    }
  }
}

std::vector<ArmGcJoint> MakeArmGcJoints(std::size_t count, const RobotGains& robot,
                                        const std::vector<int32_t>& gc_joints,
                                        const std::vector<float>& tau_clip) {
  std::vector<ArmGcJoint> joints(count);
  for (std::size_t i = 0; i < count; ++i) {
    ArmGcJoint& j = joints[i];
    j.kp = ValueOr(robot.kps, i, robot.default_kp);
    j.kd = ValueOr(robot.kds, i, robot.default_kd);
    j.feed_forward =
        std::find(gc_joints.begin(), gc_joints.end(), static_cast<int32_t>(i)) != gc_joints.end();
    const float clip = ValueOr(tau_clip, i, 1.0f);
    // A NaN bound also becomes 0. The bound must not be negative, or the clamp in
    // ArmGcJointCommand would have its limits crossed.
    j.tau_clip = clip > 0.0f ? clip : 0.0f;
  }
  return joints;
}

ArmGcCommand ArmGcJointCommand(const ArmGcJoint& joint, float target, float q, float dq, float tau) {
  const float pd = joint.kp * (target - q) - joint.kd * dq;
  ArmGcCommand out;
  if (joint.feed_forward && joint.kp > 1e-6f) {
    const float clipped = std::min(std::max(pd, -joint.tau_clip), joint.tau_clip);
    // With kp 30, kd 1, error 0.1, dq 0.5, tau 2 and clip 1, pd is 2.5 and clips to 1. The
    // position is q + 3.5/30, and the drive's 3.5 − 0.5 gives the effort of 3.
    out.position = q + (tau + clipped + joint.kd * dq) / joint.kp;
    out.effort = tau + clipped;
  } else {
    out.position = target;
    out.effort = pd;
  }
  return out;
}

void FillArmGcCommands(const std::vector<ArmGcJoint>& joints, const std::vector<float>& targets,
                       const std::vector<float>& q, const std::vector<float>& dq, const float* torques,
                       std::size_t torque_count, float torque_scale, std::vector<JointCommand>& commands) {
  // The shortest list sets the count; commands past it keep their earlier contents.
  const std::size_t n = std::min({commands.size(), joints.size(), targets.size(), q.size(), dq.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const float tau = i < torque_count ? torques[i] * torque_scale : 0.0f;
    const ArmGcCommand c = ArmGcJointCommand(joints[i], targets[i], q[i], dq[i], tau);
    JointCommand& cmd = commands[i];
    cmd.position = c.position;
    cmd.velocity = 0.0f;
    cmd.effort = c.effort;
    cmd.kp = joints[i].kp;
    cmd.kd = joints[i].kd;
  }
}

}  // namespace vopa_core
