// Every runner kind over the 22 test joints of policy_runner_test_util.h,
// driven through its RunnerBase interface on a FakeHal, and the comparisons
// of its batches with those of a twin runner that saw other samples. Shared by
// the held-sample and joint-identity tests; test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runners/blind_terrain_runner.h"
#include "runners/quad_stand_runner.h"
#include "runners/stand_up_runner.h"
#include "runners/walk_run_runner.h"
#include "runners/wbc_runner.h"
#include "tests/runners/policy_runner_test_util.h"
#include "tests/support/fake_hal.h"

namespace vopa_core::testing {

// One kind of runner over the 22 test joints J0..J21 (joint states in
// reverse order), its commands staged on a FakeHal.
struct RunnerKind {
  const char* name;
  std::function<std::unique_ptr<RunnerBase>()> make;
  std::function<RunnerConfig()> config;
  // The runner stages on policy ticks only (every 10th control tick) and
  // reads the IMU for them.
  bool policy = false;
};

// 22 actions from the walk_select_5x73 model (the newest frame's joint
// positions), five frames of the walk-run layout.
inline RunnerConfig WalkRunTestConfig() {
  RunnerConfig c = PolicyTestConfig("walk_select_5x73", 73, kPolicyTestJoints);
  c.frame_stack = 5;
  c.obs_index_imu_euler = 3;
  c.obs_index_command = 6;
  c.obs_index_pos = 11;
  c.obs_index_vel = 33;
  c.obs_index_action = 55;
  c.obs_index_cpg = 69;
  return c;
}

// Both posture runners from one configuration: default pose 0.02·i, phase 1
// on the even joints for 10 ticks, then phase 2.
inline RunnerConfig PostureTestConfig() {
  RunnerConfig c = PolicyTestConfig("", 0, kPolicyTestJoints);
  c.policy_path.clear();
  c.default_pos = c.robot.default_dof_pos;
  c.stand_up_kps.assign(kPolicyTestJoints, 80.0f);
  c.stand_up_kds.assign(kPolicyTestJoints, 4.0f);
  c.robot.kps.assign(kPolicyTestJoints, 250.0f);
  c.robot.kds.assign(kPolicyTestJoints, 1.5f);
  for (std::size_t i = 0; i < kPolicyTestJoints; i += 2) c.first_phase_joint_pos[JointName(i)] = 0.5f;
  c.first_phase_duration = 0.02f;  // phase 2 from tick 10
  return c;
}

template <typename Runner>
std::function<std::unique_ptr<RunnerBase>()> MakeRunner() {
  return [] { return std::make_unique<Runner>(); };
}

inline std::vector<RunnerKind> PolicyRunnerKinds() {
  return {{"walk_run", MakeRunner<WalkRunRunner>(), WalkRunTestConfig, true},
          {"blind_terrain", MakeRunner<BlindTerrainRunner>(), TerrainTestConfig, true},
          {"wbc", MakeRunner<WbcRunner>(), WbcTestConfig, true}};
}

inline std::vector<RunnerKind> RunnerKinds() {
  std::vector<RunnerKind> kinds = PolicyRunnerKinds();
  kinds.push_back({"stand_up", MakeRunner<StandUpRunner>(), PostureTestConfig, false});
  kinds.push_back({"quad_stand", MakeRunner<QuadStandRunner>(), PostureTestConfig, false});
  return kinds;
}

// One runner of a kind driven tick by tick with the samples the test sets.
struct Drive {
  explicit Drive(const RunnerKind& kind, const RunnerConfig& config) : runner(kind.make()) {
    runner->Configure(config);
    runner->Init(&hal);
  }
  explicit Drive(const RunnerKind& kind) : Drive(kind, kind.config()) {}
  void Start() { runner->PreRunOnce(joints, imu); }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) runner->Run(joints, imu);
  }

  FakeHal hal;
  std::unique_ptr<RunnerBase> runner;
  std::vector<JointState> joints = ReversedJoints();
  ImuState imu;
};

inline void ExpectSameCommand(const JointCommand& a, const JointCommand& e, const std::string& where) {
  EXPECT_EQ(a.name, e.name) << where;
  EXPECT_EQ(a.position, e.position) << where << " " << a.name;
  EXPECT_EQ(a.velocity, e.velocity) << where << " " << a.name;
  EXPECT_EQ(a.effort, e.effort) << where << " " << a.name;
  EXPECT_EQ(a.kp, e.kp) << where << " " << a.name;
  EXPECT_EQ(a.kd, e.kd) << where << " " << a.name;
}

// The same batches, command for command in the same order.
inline void ExpectSameBatches(const std::vector<std::vector<JointCommand>>& actual,
                              const std::vector<std::vector<JointCommand>>& expected,
                              const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t b = 0; b < actual.size(); ++b) {
    ASSERT_EQ(actual[b].size(), expected[b].size()) << label << " batch " << b;
    for (std::size_t k = 0; k < actual[b].size(); ++k)
      ExpectSameCommand(actual[b][k], expected[b][k], label + " batch " + std::to_string(b));
  }
}

// The same batches, each with the same command under every joint name in
// whatever order (the robot interface publishes by name).
inline void ExpectSameCommandsByName(const std::vector<std::vector<JointCommand>>& actual,
                                     const std::vector<std::vector<JointCommand>>& expected,
                                     const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (std::size_t b = 0; b < actual.size(); ++b) {
    const std::string where = label + " batch " + std::to_string(b);
    std::map<std::string, const JointCommand*> by_name;
    for (const JointCommand& c : expected[b]) by_name[c.name] = &c;
    ASSERT_EQ(actual[b].size(), expected[b].size()) << where;
    ASSERT_EQ(by_name.size(), expected[b].size()) << where << ": a name repeated";
    for (const JointCommand& c : actual[b]) {
      const auto it = by_name.find(c.name);
      ASSERT_NE(it, by_name.end()) << where << " " << c.name;
      ExpectSameCommand(c, *it->second, where);
    }
  }
}

}  // namespace vopa_core::testing
