// The robot the runner benchmarks drive: 22 joints under realistic names
// (longer than the short-string buffer, so name copies would show as
// allocations), slow joint states, and the reference policy setup of
// tools/gen_bench_models.py (375 = 5 frames of 75 observations, 12 leg
// actions, decimation 10). Used by the benchmark functions on their thread.
#pragma once

#include <string>
#include <vector>

#include "config/runner_config.h"
#include "core/robot_types.h"

namespace vopa_bench {

// Builds the fixed inputs the runner benchmarks share: a model path, the joint names, a policy
// configuration and one snapshot of joint states. The name list is the common base: configuration
// and snapshot take their order and size from it, so an index means the same joint in both. The
// configuration is returned by value, so a benchmark can adjust its own copy.
inline std::string BenchModel(const char* file) { return std::string(VOPA_BENCH_MODELS_DIR) + "/" + file; }

inline const std::vector<std::string>& BenchJointNames() {
  // Built once, on the first call; later calls return the same vector without allocating. The
  // order matters: ReferencePolicyConfig takes the first 12 entries as the action joints.
  static const std::vector<std::string> names = {"left_hip_pitch_joint",
                                                 "left_hip_roll_joint",
                                                 "left_hip_yaw_joint",
                                                 "left_knee_joint",
                                                 "left_ankle_pitch_joint",
                                                 "left_ankle_roll_joint",
                                                 "right_hip_pitch_joint",
                                                 "right_hip_roll_joint",
                                                 "right_hip_yaw_joint",
                                                 "right_knee_joint",
                                                 "right_ankle_pitch_joint",
                                                 "right_ankle_roll_joint",
                                                 "waist_yaw_joint",
                                                 "waist_roll_joint",
                                                 "left_shoulder_pitch_joint",
                                                 "left_shoulder_roll_joint",
                                                 "left_elbow_joint",
                                                 "left_wrist_joint",
                                                 "right_shoulder_pitch_joint",
                                                 "right_shoulder_roll_joint",
                                                 "right_elbow_joint",
                                                 "right_wrist_joint"};
  return names;
}

inline vopa_core::RunnerConfig ReferencePolicyConfig() {
  vopa_core::RunnerConfig c;
  c.dt = 0.002f;
  c.policy_dt = 0.02f;
  c.obs_nums = 75;
  c.action_nums = 12;
  c.frame_stack = 5;
  c.policy_path = BenchModel("policy_ref.onnx");
  c.seq = BenchJointNames();
  // The end of the range is exclusive: indices 0 to 11 go in, and waist_yaw_joint at 12 stays out.
  // The length must match action_nums.
  c.action_seq.assign(c.seq.begin(), c.seq.begin() + 12);
  c.action_scale.assign(12, 0.25f);
  // The robot vectors hold one entry per joint of seq (22), while action_scale holds one per
  // action (12).
  c.robot.default_dof_pos.assign(c.seq.size(), 0.0f);
  c.robot.kps.assign(c.seq.size(), 40.0f);
  c.robot.kds.assign(c.seq.size(), 2.0f);
  return c;
}

// Slow joints: the joint-speed lift checks never fire.
inline std::vector<vopa_core::JointState> BenchJoints() {
  std::vector<vopa_core::JointState> joints;
  for (size_t i = 0; i < BenchJointNames().size(); ++i) {
    // The values repeat by index and are the same on every run. Joint 8 gets 0.05 * 1 - 0.1 =
    // -0.05 and 0.02 * 3 = 0.06; the second pattern never exceeds 0.08.
    joints.push_back(vopa_core::JointState{BenchJointNames()[i], 0.05f * static_cast<float>(i % 7) - 0.1f,
                                           0.02f * static_cast<float>(i % 5), 0.0f});
  }
  return joints;
}

}  // namespace vopa_bench
