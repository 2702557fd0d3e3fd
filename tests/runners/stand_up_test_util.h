// Shared set-up of the stand-up runner tests: a 22-joint configuration, joint
// states for it, and a driver that runs ticks against a FakeHal and returns
// what each tick staged. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "runners/stand_up_runner.h"
#include "tests/support/fake_hal.h"

namespace vopa_core::testing {

inline std::vector<std::string> JointNames(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("joint_" + std::to_string(i));
  return names;
}

// Joint states for `names`, in that order, at position base + 0.01·i and
// velocity 0.1 − 0.005·i.
inline std::vector<JointState> StatesFor(const std::vector<std::string>& names, float base = 0.2f) {
  std::vector<JointState> states;
  for (std::size_t i = 0; i < names.size(); ++i) {
    states.push_back(JointState{names[i], base + 0.01f * static_cast<float>(i),
                                0.1f - 0.005f * static_cast<float>(i), 0.0f});
  }
  return states;
}

// Mimic off; `n` command joints with a default pose, phase gains 80/4.
inline RunnerConfig StandUpConfig(std::size_t n = 22) {
  RunnerConfig c;
  c.model_type = "StandUp";
  c.action_seq = JointNames(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.default_pos.push_back(-0.3f + 0.02f * static_cast<float>(i));
    c.stand_up_kps.push_back(80.0f);
    c.stand_up_kds.push_back(4.0f);
  }
  return c;
}

inline bool AllFinite(const std::vector<JointCommand>& batch) {
  for (const JointCommand& c : batch) {
    for (float v : {c.position, c.velocity, c.effort, c.kp, c.kd}) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

inline const JointCommand* Find(const std::vector<JointCommand>& batch, const std::string& name) {
  for (const JointCommand& c : batch) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Drives one runner through the contract as the control loop does.
class StandUpDriver {
 public:
  explicit StandUpDriver(const RunnerConfig& config, std::vector<JointState> joints, ImuState imu = {})
      : joints_(std::move(joints)), imu_(imu) {
    runner_.Configure(config);
    runner_.Init(&hal_);
    runner_.PreRunOnce(joints_, imu_);
  }

  // One Run; the batch it staged, empty when it staged none.
  std::vector<JointCommand> Tick() {
    const std::size_t before = hal_.batch_count();
    runner_.Run(joints_, imu_);
    ++ticks_;
    if (hal_.batch_count() == before) return {};
    return *hal_.last_batch();
  }
  // Runs until ExitCheck is true, at most `limit` ticks; the exit tick or -1.
  int RunToExit(int limit) {
    for (int i = 0; i < limit; ++i) {
      Tick();
      if (runner_.ExitCheck()) return ticks_;
    }
    return -1;
  }

  StandUpRunner& runner() { return runner_; }
  FakeHal& hal() { return hal_; }
  std::vector<JointState>& joints() { return joints_; }
  ImuState& imu() { return imu_; }
  int ticks() const { return ticks_; }

 private:
  FakeHal hal_;
  StandUpRunner runner_;
  std::vector<JointState> joints_;
  ImuState imu_;
  int ticks_ = 0;
};

}  // namespace vopa_core::testing
