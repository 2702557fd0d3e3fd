// QuadStandRunner: the scripted posture routine that moves the robot into the
// quad-stand posture. From the pose measured at activation every joint eases
// along a smoothstep to the configured default pose over a fixed duration,
// with PD commands staged every control tick. It is done once the measured
// pose is close enough to the goal, or when a timeout expires; its next action
// is configurable ("stop" by default).
//
// Two joint orders meet here: the goal pose, the gains and the start pose are
// kept by `action_seq` joint, while the commands and the measured pose follow
// the joint states as the robot interface delivers them. Both are paired by
// name through an index table rebuilt only when the joint-state names change,
// so a joint-state order that changes after activation still starts every
// joint from its own pose; a joint state whose name is not in `action_seq`
// eases to 0 from its own pose (with the fallback gains), and one that comes
// up only after activation is held where it is measured.
//
// A non-finite position or velocity is replaced by the joint's last finite
// one (HeldSamples, one slot per `action_seq` joint and per other joint state
// of the activation). A joint's start pose is its first finite position, and
// its move starts from there on that tick: a joint first reported after
// activation eases over the full duration from where it was found instead of
// joining the others partway. While a joint state has no finite sample yet
// the runner stages nothing.
//
// Configure holds the period, the move's length, the timeout and the gains to
// their bounds (a bad value takes its default); without any `action_seq`
// joint there is no goal, and the runner stages nothing.
//
// Owned by the action manager for one activation; it does not own the robot
// interface. Control thread only; the per-tick path reuses its buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "core/runner_base.h"
#include "runners/held_samples.h"

namespace vopa_core {

class QuadStandRunner : public RunnerBase {
 public:
  static constexpr float kFallbackKp = 250.0f;
  static constexpr float kFallbackKd = 1.5f;

  void Configure(const RunnerConfig& config) override;
  void Init(HalInterface* hal) override;
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  void Run(const std::vector<JointState>& joints, const ImuState& imu) override;
  bool ExitCheck() const override;
  void AfterExit() override;
  void Shutdown() override;
  std::string Name() const override { return "quad_stand"; }
  std::string NextAction() const override { return next_action_name_; }

 private:
  // Rebuilds seq_index_, slot_of_, slot_index_ and skip_in_error_ when the
  // joint-state names differ from those of the last build.
  void UpdateJointIndex(const std::vector<JointState>& joints);
  // Takes this tick's samples and the start pose of every slot that has its
  // first finite one.
  void TakeSamples(const std::vector<JointState>& joints);

  HalInterface* hal_ = nullptr;
  RunnerConfig config_;
  std::vector<float> default_dof_pos_;
  std::vector<float> kps_;
  std::vector<float> kds_;
  std::vector<float> start_pos_;  // per slot of held_
  std::vector<float> current_pos_;
  int64_t step_ = 0;
  float phase_duration_ = 2.0f;
  float exit_timeout_ = 2.0f;
  float exit_position_threshold_ = 0.2f;
  std::string next_action_name_ = "stop";

  std::vector<std::string> indexed_joint_names_;
  bool joint_index_built_ = false;
  std::vector<int> seq_index_;       // joint state -> first position in action_seq, -1 when absent
  std::vector<char> skip_in_error_;  // joint state not counted in the pose error ("FOOT" joints)
  std::vector<char> start_known_;    // per slot of held_
  std::vector<int64_t> start_step_;  // per slot of held_: step_ when its move started
  // Held samples: slot j < action_seq.size() is action_seq joint j, the
  // others the joint states of the activation outside action_seq.
  HeldSamples held_{"[QuadStand]"};
  std::vector<std::string> other_names_;
  std::vector<int> slot_of_;     // joint state -> slot, -1 when it has none
  std::vector<int> slot_index_;  // slot -> joint state, -1 when absent
  std::vector<JointCommand> commands_;
  // False when the record lists no joint: nothing is ever staged.
  bool joints_listed_ = true;
};

}  // namespace vopa_core
