// Static gravity torques of the 22-joint robot from the built-in body model,
// and the PD joint commands in which selected joints carry them as
// feed-forward. Shared by the walk-run and blind-terrain runners, which differ
// only in options: which joints get feed-forward, and whether the torque scale
// is applied in the model or at publishing.
//
// Pure functions; control thread of the calling runner; no allocation on the
// per-tick calls (ComputeGravityTorques, FillArmGcCommands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/robot_types.h"
#include "locomotion/body_model.h"

namespace vopa_core {

struct RobotGains;

// Gravity g = q⁻¹·(0, 0, −9.81)·q in the body frame (the world vector when
// |q|² is not positive), then for each chain the backward pass over its links:
// torque_i = −(R_i·e_i)·n_i with n_i the gravity moment about joint i.
// `scale` multiplies every torque (walk-run applies gravity_comp_scale here).
void ComputeGravityTorques(const ImuState::Quaternion& raw_orientation, const BodyJointArray& positions,
                           float scale, BodyJointArray& torques);

// One commanded joint as resolved once from configuration.
struct ArmGcJoint {
  float kp = 30.0f;
  float kd = 1.0f;
  bool feed_forward = false;  // listed among the gravity-compensated joints
  float tau_clip = 1.0f;      // bound of the PD term of a feed-forward joint; ≥ 0
};

// Gains (`kps`[i] else `default_kp`, likewise kd), membership of
// `gc_joints` and the PD bound (`tau_clip`[i], 1 when missing, a negative
// bound counting as 0) for `count` commanded joints.
std::vector<ArmGcJoint> MakeArmGcJoints(std::size_t count, const RobotGains& robot,
                                        const std::vector<int32_t>& gc_joints,
                                        const std::vector<float>& tau_clip);

struct ArmGcCommand {
  float position = 0.0f;
  float effort = 0.0f;
};

// A feed-forward joint with kp > 1e-6: pd = clamp(kp·(target − q) − kd·dq,
// ±tau_clip), position = q + (tau + pd + kd·dq)/kp, effort = tau + pd, so a
// drive applying kp·(position − q) − kd·dq delivers tau + pd. Otherwise plain
// PD: position = target, effort = kp·(target − q) − kd·dq.
ArmGcCommand ArmGcJointCommand(const ArmGcJoint& joint, float target, float q, float dq, float tau);

// Fills position, velocity (0), effort, kp and kd of commands[i] for every
// i below commands.size(); names are left as they are. Entry i of `torques`
// (0 beyond its length) times `torque_scale` is the feed-forward.
void FillArmGcCommands(const std::vector<ArmGcJoint>& joints, const std::vector<float>& targets,
                       const std::vector<float>& q, const std::vector<float>& dq, const float* torques,
                       std::size_t torque_count, float torque_scale, std::vector<JointCommand>& commands);

}  // namespace vopa_core
