// Fixtures shared by the runner-base tests: the small configuration (six
// joints j0..j5, one policy tick per control tick, the model that answers with
// the newest history frame, so the actions are the observation) and a rig of
// one TestRlRunner on a FakeHal. Test thread only.
#pragma once

#include <string>
#include <vector>

#include "config/runner_config.h"
#include "tests/support/fake_hal.h"
#include "tests/support/rl_test_runner.h"

namespace vopa_core::testing {

inline std::string TestModel(const std::string& name) {
  return std::string(VOPA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

inline RunnerConfig SmallRlConfig() {
  RunnerConfig c;
  c.dt = 0.002f;
  c.policy_dt = 0.002f;
  c.obs_nums = 6;
  c.action_nums = 6;
  c.frame_stack = 5;
  c.policy_path = TestModel("select_newest_5x6");
  for (int i = 0; i < 6; ++i) {
    c.seq.push_back("j" + std::to_string(i));
    c.action_scale.push_back(1.0f);
    c.robot.default_dof_pos.push_back(0.0f);
    c.robot.kps.push_back(40.0f + static_cast<float>(i));
    c.robot.kds.push_back(2.0f + 0.5f * static_cast<float>(i));
  }
  c.action_seq = c.seq;
  return c;
}

// One runner on a FakeHal with the joint states MakeJoints(6) gives
// (positions 0.1 * i, velocities 0.01 * i) and an upright IMU; the test may
// change both before Start and between ticks.
struct RlRig {
  FakeHal hal;
  TestRlRunner runner;
  std::vector<JointState> joints = MakeJoints(6);
  ImuState imu;

  void Start(const RunnerConfig& config) {
    runner.Configure(config);
    runner.Init(&hal);
    runner.PreRunOnce(joints, imu);
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) runner.Run(joints, imu);
  }
};

}  // namespace vopa_core::testing
