/*
 * Captures joint positions and names once in PreRunOnce, then has every Run command each reported
 * joint back to its captured position. PreRunOnce must come before the first Run, because
 * HeldPosition looks up what it stored. The joint list given to Run, not the captured one, decides
 * which commands go out.
 */
#include "core/damping_stop_runner.h"

namespace vopa_core {

void DampingStopRunner::Configure(const RunnerConfig&) {}

void DampingStopRunner::Init(HalInterface* hal) { hal_ = hal; }

void DampingStopRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState&) {
  hold_positions_.resize(joints.size());
  hold_names_.resize(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) {
    hold_positions_[i] = joints[i].position;
    hold_names_[i] = joints[i].name;
  }
  commands_.reserve(joints.size());
}

float DampingStopRunner::HeldPosition(size_t index, const std::string& name, float current) const {
  if (index < hold_names_.size() && hold_names_[index] == name) return hold_positions_[index];
  // Handles a changed order: captured {a, b}, now reported {b, a}; b fails at index 0 and is found
  // at j = 1.
  for (size_t j = 0; j < hold_names_.size(); ++j) {
    if (hold_names_[j] == name) return hold_positions_[j];
  }
  return current;
}

void DampingStopRunner::Run(const std::vector<JointState>& joints, const ImuState&) {
  commands_.resize(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) {
    JointCommand& cmd = commands_[i];
    cmd.name = joints[i].name;
    cmd.position = HeldPosition(i, joints[i].name, joints[i].position);
    cmd.velocity = 0.0f;
    cmd.effort = 0.0f;
    cmd.kp = kHoldKp;
    cmd.kd = kHoldKd;
  }
  if (hal_ != nullptr) hal_->PublishCommands(commands_);
}

}  // namespace vopa_core
