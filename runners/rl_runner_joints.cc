// Joint handling of RlRunnerBase: the joint layout and index map of the
// activation and the name tables resolved from it, the samples of each tick
// (taken by name; refused values and absent joints replaced by the held
// ones), joint reads through the activation's index tables, and the PD
// commands staged in joint-state order.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/tick_helpers.h"
#include "runners/rl_runner_base.h"

namespace vopa_core {

void RlRunnerBase::BuildJointIndexMap(const std::vector<JointState>& joints) {
  joint_index_.clear();
  for (size_t i = 0; i < joints.size(); ++i) joint_index_[joints[i].name] = static_cast<int>(i);
  pd_names_.valid = false;
  seq_names_.valid = false;
}

const std::vector<int>& RlRunnerBase::ResolveIndices(const std::vector<std::string>& names,
                                                     NameIndexCache& cache) const {
  bool same = cache.valid && cache.names.size() == names.size();
  for (size_t i = 0; same && i < names.size(); ++i) same = cache.names[i] == names[i];
  if (same) return cache.indices;
  cache.names = names;
  cache.indices.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = joint_index_.find(names[i]);
    cache.indices[i] = it == joint_index_.end() ? -1 : it->second;
  }
  cache.valid = true;
  return cache.indices;
}

void RlRunnerBase::TakeSamples(const std::vector<JointState>& joints, const ImuState& imu) {
  // last_joints_ keeps the layout of the activation; each place takes its
  // joint's sample by name, wherever the joint is in this tick's list. A joint
  // absent from it, like a refused value, keeps its last finite sample.
  if (slots_.Update(joints) && EveryNth(layout_change_logs_, kLogEvery)) {
    spdlog::warn("[RLRunner] Joint-state list changed ({} joint states), joints found again by name",
                 joints.size());
  }
  const std::vector<int>& index = slots_.index();
  held_.TakeJoints(joints, index);
  held_.WriteJoints(last_joints_, sample_index_);
  for (size_t s = 0; s < last_joints_.size(); ++s) {
    if (held_.delivered(s)) last_joints_[s].effort = joints[static_cast<size_t>(index[s])].effort;
  }
  held_.TakeImu(imu);
  last_imu_ = held_.imu();
  held_.WarnReplaced();
}

void RlRunnerBase::PublishPdCommands(const std::vector<std::string>& names, const std::vector<float>& targets,
                                     const std::vector<float>& kps, const std::vector<float>& kds) {
  if (targets.size() < names.size()) {
    // Reading past the targets would send whatever follows them to the robot.
    if (EveryNth(short_target_errors_, kLogEvery)) {
      spdlog::error("[RLRunner] {} targets for {} joints, no commands staged", targets.size(), names.size());
    }
    return;
  }
  const std::vector<int>& index = ResolveIndices(names, pd_names_);
  const float default_kp = config_.robot.default_kp;
  const float default_kd = config_.robot.default_kd;
  pd_commands_.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    JointCommand& cmd = pd_commands_[i];
    float q = 0.0f, dq = 0.0f;
    GetJointPosVel(last_joints_, index[i], q, dq);
    cmd.name = names[i];
    cmd.position = targets[i];
    cmd.velocity = 0.0f;
    cmd.kp = ValueOr(kps, i, default_kp);
    cmd.kd = ValueOr(kds, i, default_kd);
    cmd.effort = cmd.kp * (targets[i] - q) + cmd.kd * (0.0f - dq);
  }
  joint_order_.Apply(pd_commands_, last_joints_, ordered_commands_);
  if (hal_ != nullptr) hal_->PublishCommands(ordered_commands_);
}

void RlRunnerBase::PublishReturnPhaseCommands(const std::vector<float>& targets) {
  const size_t k = std::min(targets.size(), config_.action_seq.size());
  return_names_.resize(k);
  for (size_t i = 0; i < k; ++i) return_names_[i] = config_.action_seq[i];
  PublishPdCommands(return_names_, targets, config_.robot.kps, config_.robot.kds);
}

void RlRunnerBase::GetJointPosVel(const std::vector<JointState>& joints, int index, float& position,
                                  float& velocity) {
  if (index >= 0 && static_cast<size_t>(index) < joints.size()) {
    position = joints[static_cast<size_t>(index)].position;
    velocity = joints[static_cast<size_t>(index)].velocity;
    return;
  }
  position = 0.0f;
  velocity = 0.0f;
}

void RlRunnerBase::ExtractJointData(const std::vector<JointState>& joints, std::vector<float>& positions,
                                    std::vector<float>& velocities) {
  const std::vector<int>& index = ResolveIndices(config_.seq, seq_names_);
  positions.resize(index.size());
  velocities.resize(index.size());
  for (size_t i = 0; i < index.size(); ++i) GetJointPosVel(joints, index[i], positions[i], velocities[i]);
}

}  // namespace vopa_core
