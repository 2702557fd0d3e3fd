// Fixtures shared by the policy runner tests (the batch helpers also by the
// walk-run test; the rig and the two configurations by blind-terrain and
// whole-body control and by the held-sample tests):
// 22 joints J0..J21 with defaults 0.02·i, joint states in reverse
// configuration order (position 0.1 + 0.01·k, velocity 0.1·k for joint k, so
// a staged batch shows the re-sort), and a rig of one runner on a FakeHal
// that runs whole policy ticks. Test thread only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "config/runner_config.h"
#include "core/robot_types.h"
#include "tests/support/fake_hal.h"

namespace vopa_core::testing {

inline constexpr std::size_t kPolicyTestJoints = 22;

inline std::string JointName(std::size_t i) { return "J" + std::to_string(i); }

inline std::vector<JointState> ReversedJoints(std::size_t n = kPolicyTestJoints) {
  std::vector<JointState> joints;
  for (std::size_t k = n; k-- > 0;) {
    joints.push_back(
        {JointName(k), 0.1f + 0.01f * static_cast<float>(k), 0.1f * static_cast<float>(k), 0.0f});
  }
  return joints;
}

// Decimation 10, one observation frame, the test model `model`, 22 seq
// joints of which the first `actions` are action_seq joints with scale 0.5.
inline RunnerConfig PolicyTestConfig(const std::string& model, int obs_nums, std::size_t actions) {
  RunnerConfig c;
  c.policy_path = std::string(VOPA_TEST_MODELS_DIR) + "/" + model + ".onnx";
  c.dt = 0.002f;
  c.policy_dt = 0.02f;
  c.obs_nums = obs_nums;
  c.frame_stack = 1;
  c.action_nums = static_cast<int>(actions);
  for (std::size_t i = 0; i < kPolicyTestJoints; ++i) {
    c.seq.push_back(JointName(i));
    c.robot.default_dof_pos.push_back(0.02f * static_cast<float>(i));
  }
  c.action_seq.assign(c.seq.begin(), c.seq.begin() + static_cast<std::ptrdiff_t>(actions));
  c.action_scale.assign(actions, 0.5f);
  return c;
}

// The blind-terrain runner's: 20 actions (the terrain_select_71x20 model),
// gains 40/2 and a feed-forward bound of 10 N m on every joint. Layout: omega
// 0–2, gravity 3–5, command 6–8, positions 9–28, velocities 29–48, actions
// 49–68, gait phase 69–70.
inline RunnerConfig TerrainTestConfig() {
  RunnerConfig c = PolicyTestConfig("terrain_select_71x20", 71, 20);
  c.model_type = "Terrain";
  c.robot.kps.assign(kPolicyTestJoints, 40.0f);
  c.robot.kds.assign(kPolicyTestJoints, 2.0f);
  c.tau_clip.assign(kPolicyTestJoints, 10.0f);
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_gravity = 3;
  c.obs_index_command = 6;
  c.obs_index_pos = 9;
  c.obs_index_vel = 29;
  c.obs_index_action = 49;
  c.obs_index_cpg = 69;
  return c;
}

// The whole-body-control runner's: 12 actions (the wbc_select_73x12 model),
// gains 40/2 for them. Fallback layout: omega 0–2, gravity 3–5, command 6–8,
// pose 9–12, positions 13–34, velocities 35–56, actions 57–68, oscillator
// 69–72.
inline RunnerConfig WbcTestConfig() {
  RunnerConfig c = PolicyTestConfig("wbc_select_73x12", 73, 12);
  c.model_type = "Wbc";
  c.robot.kps.assign(12, 40.0f);
  c.robot.kds.assign(12, 2.0f);
  c.obs_index_imu_omega = 0;
  c.obs_index_imu_gravity = 3;
  c.obs_index_command = 6;
  c.obs_index_pose = 9;
  c.obs_index_pos = 13;
  c.obs_index_vel = 35;
  c.obs_index_action = 57;
  c.obs_index_cpg = 69;
  return c;
}

inline bool AllFinite(const std::vector<JointCommand>& batch) {
  return std::all_of(batch.begin(), batch.end(), [](const JointCommand& c) {
    return std::isfinite(c.position) && std::isfinite(c.velocity) && std::isfinite(c.effort) &&
           std::isfinite(c.kp) && std::isfinite(c.kd);
  });
}

inline const JointCommand* FindCommand(const std::vector<JointCommand>& batch, std::size_t joint) {
  for (const JointCommand& c : batch)
    if (c.name == JointName(joint)) return &c;
  return nullptr;
}

// One runner (a probe class exposing decimation_) on a FakeHal.
template <typename Probe>
struct PolicyRig {
  explicit PolicyRig(RunnerConfig c) : config(std::move(c)) {}

  void Start() {
    runner.Configure(config);
    runner.Init(&hal);
    runner.PreRunOnce(joints, imu);
  }
  // Runs control ticks up to and including the n-th next policy tick.
  void PolicyTicks(int n = 1) {
    for (int k = 0; k < n * runner.decimation_; ++k) runner.Run(joints, imu);
  }
  float Q(std::size_t i) const { return 0.1f + 0.01f * static_cast<float>(i); }
  float Dq(std::size_t i) const { return 0.1f * static_cast<float>(i); }
  float Default(std::size_t i) const { return 0.02f * static_cast<float>(i); }

  RunnerConfig config;
  FakeHal hal;
  Probe runner;
  std::vector<JointState> joints = ReversedJoints();
  ImuState imu;
};

}  // namespace vopa_core::testing
