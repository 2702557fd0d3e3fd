// TestRlRunner: the smallest concrete RlRunnerBase, for the runner-base tests
// and the runner benchmark.
//
// Its observation is known: the scripted vectors, one per policy tick (the
// last one repeated), or else obs[k] = 10 * tick + k + 1. Its ProcessActions
// turns the actions into targets (default + scale * action) and stages PD
// commands for `action_seq`, as the policy runners do. With `record` set it
// notes every hook call, the raw model output and the actions it was given.
// The base's state is made public for inspection. Owned by one test; test
// thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runners/rl_runner_base.h"

namespace vopa_core::testing {

class TestRlRunner : public RlRunnerBase {
 public:
  std::string Name() const override { return "rl_test"; }

  // Observation script, one vector per policy tick; the last one repeats.
  std::vector<std::vector<float>> obs_script;
  bool record = true;
  bool exit_now = false;

  std::vector<std::string> hooks;
  std::vector<float> velocity_dts;
  std::vector<std::vector<float>> raw_outputs;
  std::vector<std::vector<float>> actions;
  std::vector<int64_t> action_steps;  // step_ seen by ProcessActions
  int policy_ticks = 0;

  using RlRunnerBase::action_buf_;
  using RlRunnerBase::ApplyTransitionBlend;
  using RlRunnerBase::blend_active_;
  using RlRunnerBase::blend_elapsed_;
  using RlRunnerBase::blend_enabled_;
  using RlRunnerBase::BuildLiftDetectorObs;
  using RlRunnerBase::ComputeTransitionRatio;
  using RlRunnerBase::config_;
  using RlRunnerBase::cpg_;
  using RlRunnerBase::decimation_;
  using RlRunnerBase::DetectFall;
  using RlRunnerBase::DetectLift;
  using RlRunnerBase::dual_input_;
  using RlRunnerBase::ExtractJointData;
  using RlRunnerBase::fall_armed_;
  using RlRunnerBase::fall_count_;
  using RlRunnerBase::fall_logged;
  using RlRunnerBase::GetJointPosVel;
  using RlRunnerBase::gyro_fall_count_;
  using RlRunnerBase::history_obs_;
  using RlRunnerBase::joint_vel_filters_;
  using RlRunnerBase::last_imu_;
  using RlRunnerBase::last_joints_;
  using RlRunnerBase::lift_detector_;
  using RlRunnerBase::lift_log_counter;
  using RlRunnerBase::lift_ticks_;
  using RlRunnerBase::model_obs_dim_;
  using RlRunnerBase::obs_;
  using RlRunnerBase::policy_;
  using RlRunnerBase::pre_target_pos_;
  using RlRunnerBase::PublishPdCommands;
  using RlRunnerBase::PublishReturnPhaseCommands;
  using RlRunnerBase::step_;
  using RlRunnerBase::target_pos_;

 protected:
  void UpdateVelocityCommand(float dt) override {
    if (!record) return;
    hooks.push_back("UpdateVelocityCommand");
    velocity_dts.push_back(dt);
  }

  void BuildObservation(const std::vector<JointState>&, const ImuState&) override {
    if (record) hooks.push_back("BuildObservation");
    const size_t n = std::min(obs_.size(), static_cast<size_t>(std::max(config_.obs_nums, 0)));
    if (obs_script.empty()) {
      for (size_t k = 0; k < n; ++k)
        obs_[k] = 10.0f * static_cast<float>(policy_ticks) + static_cast<float>(k) + 1.0f;
    } else {
      const std::vector<float>& o =
          obs_script[std::min(static_cast<size_t>(policy_ticks), obs_script.size() - 1)];
      std::copy(o.begin(), o.begin() + static_cast<long>(std::min(n, o.size())), obs_.begin());
    }
    ++policy_ticks;
  }

  void ProcessRawModelOutput(const std::vector<float>& output) override {
    if (!record) return;
    hooks.push_back("ProcessRawModelOutput");
    raw_outputs.push_back(output);
  }

  void ProcessActions(const std::vector<JointState>&, const ImuState&) override {
    if (record) {
      hooks.push_back("ProcessActions");
      actions.push_back(action_buf_);
      action_steps.push_back(step_);
    }
    const size_t n = std::min(target_pos_.size(), action_buf_.size());
    for (size_t i = 0; i < n; ++i) {
      const float d = i < config_.robot.default_dof_pos.size() ? config_.robot.default_dof_pos[i] : 0.0f;
      const float s = i < config_.action_scale.size() ? config_.action_scale[i] : 1.0f;
      target_pos_[i] = d + s * action_buf_[i];
    }
    PublishPdCommands(config_.action_seq, target_pos_, config_.robot.kps, config_.robot.kds);
  }

  bool ShouldExit() const override { return exit_now; }
};

}  // namespace vopa_core::testing
