/*
 * Each tick matches joint states to slots by name, latches positions still missing, and builds one
 * command per matched entry. Slots are only appended during an activation, so their numbers stay
 * valid until PreRunOnce clears them. PreRunOnce must precede Run, or holds from an earlier
 * activation would be reused.
 */
#include "core/damping_stop_runner.h"

#include "core/sample_bounds.h"

namespace vopa_core {

void DampingStopRunner::Configure(const RunnerConfig&) {}

void DampingStopRunner::Init(HalInterface* hal) { hal_ = hal; }

void DampingStopRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState&) {
  hold_names_.clear();
  hold_positions_.clear();
  held_.clear();
  hold_names_.reserve(joints.size());
  hold_positions_.reserve(joints.size());
  held_.reserve(joints.size());
  commands_.reserve(joints.size());
  // Forces a rebuild even if the names are unchanged, because the slots that slot_of_ refers to
  // were just cleared.
  index_built_ = false;
  TakeHoldPositions(joints);
}

void DampingStopRunner::UpdateJointIndex(const std::vector<JointState>& joints) {
  bool same = index_built_ && joints.size() == indexed_names_.size();
  for (size_t i = 0; same && i < joints.size(); ++i) same = joints[i].name == indexed_names_[i];
  if (same) return;
  index_built_ = true;
  indexed_names_.resize(joints.size());
  // Names a, b, a give slots 0, 1, -1, so the second a neither sets a hold nor gets a command.
  slot_of_.assign(joints.size(), -1);
  for (size_t i = 0; i < joints.size(); ++i) {
    const std::string& name = joints[i].name;
    indexed_names_[i] = name;
    bool repeat = false;
    for (size_t k = 0; !repeat && k < i; ++k) repeat = joints[k].name == name;
    if (repeat) continue;
    size_t s = 0;
    while (s < hold_names_.size() && hold_names_[s] != name) ++s;
    if (s == hold_names_.size()) {
      hold_names_.push_back(name);
      hold_positions_.push_back(0.0f);
      held_.push_back(0);
    }
    slot_of_[i] = static_cast<int>(s);
  }
}

void DampingStopRunner::TakeHoldPositions(const std::vector<JointState>& joints) {
  UpdateJointIndex(joints);
  for (size_t i = 0; i < joints.size(); ++i) {
    const int s = slot_of_[i];
    // A filled slot is skipped, so the target does not drift with the joint; an unusable sample
    // leaves it open for a later tick.
    if (s < 0 || held_[static_cast<size_t>(s)] || !IsUsableSample(joints[i].position)) continue;
    hold_positions_[static_cast<size_t>(s)] = joints[i].position;
    held_[static_cast<size_t>(s)] = 1;
  }
}

void DampingStopRunner::Run(const std::vector<JointState>& joints, const ImuState&) {
  TakeHoldPositions(joints);
  size_t n = 0;
  for (size_t i = 0; i < joints.size(); ++i) n += slot_of_[i] >= 0 ? 1 : 0;
  // Sized to the non-repeats, so k stays in range: slots 0, 1, -1 give n = 2.
  commands_.resize(n);
  size_t k = 0;
  for (size_t i = 0; i < joints.size(); ++i) {
    const int s = slot_of_[i];
    if (s < 0) continue;
    const bool held = held_[static_cast<size_t>(s)] != 0;
    JointCommand& cmd = commands_[k++];
    cmd.name = joints[i].name;
    cmd.position = held ? hold_positions_[static_cast<size_t>(s)] : 0.0f;
    cmd.velocity = 0.0f;
    cmd.effort = 0.0f;
    cmd.kp = held ? kHoldKp : 0.0f;
    cmd.kd = kHoldKd;
  }
  if (hal_ != nullptr) hal_->PublishCommands(commands_);
}

}  // namespace vopa_core
