// Fixtures shared by the policy runner tests (the batch and sample helpers
// also by the walk-run test; the rig by blind-terrain and whole-body control):
// 22 joints J0..J21 with defaults 0.02·i, joint states in reverse
// configuration order (position 0.1 + 0.01·k, velocity 0.1·k for joint k, so
// a staged batch shows the re-sort), and a rig of one runner on a FakeHal
// that runs whole policy ticks. Test thread only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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

inline bool AllFinite(const std::vector<JointCommand>& batch) {
  return std::all_of(batch.begin(), batch.end(), [](const JointCommand& c) {
    return std::isfinite(c.position) && std::isfinite(c.velocity) && std::isfinite(c.effort) &&
           std::isfinite(c.kp) && std::isfinite(c.kd);
  });
}

// A failed encoder and IMU read: NaN position on the joint state at `nan_at`,
// infinite velocity on the one at `inf_at`, a NaN orientation and rate.
inline void SpoilSamples(std::vector<JointState>& joints, ImuState& imu, std::size_t nan_at,
                         std::size_t inf_at) {
  joints.at(nan_at).position = std::numeric_limits<float>::quiet_NaN();
  joints.at(inf_at).velocity = std::numeric_limits<float>::infinity();
  imu.orientation.w = std::numeric_limits<float>::quiet_NaN();
  imu.angular_velocity.y = std::numeric_limits<float>::quiet_NaN();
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

// Joint `nan_joint` reads NaN, joint `inf_joint` an infinite velocity, the
// IMU NaN: the NaN joint starts from its default as a missing joint, and the
// start batch and three policy ticks' batches stay finite.
template <typename Probe>
void ExpectSpoiledSamplesStayOutOfTheBatches(PolicyRig<Probe>& f, std::size_t nan_joint,
                                             std::size_t inf_joint) {
  SpoilSamples(f.joints, f.imu, kPolicyTestJoints - 1 - nan_joint, kPolicyTestJoints - 1 - inf_joint);
  f.Start();
  EXPECT_EQ(f.runner.pre_target_pos_[nan_joint], f.Default(nan_joint));
  f.PolicyTicks(3);
  const auto batches = f.hal.batches();
  ASSERT_EQ(batches.size(), 4u);
  for (const auto& batch : batches) EXPECT_TRUE(AllFinite(batch));
}

}  // namespace vopa_core::testing
