/*
 * Reorders command batches through a cached permutation. Apply compares the names with those
 * stored by the last Rebuild, rebuilds on a difference, then copies through order_. An empty
 * order_ means there is no complete placement; that outcome is cached too, so unchanged names are
 * not searched again.
 */
#include "runners/joint_order.h"

namespace vopa_core {

bool JointStateOrder::SameNames(const std::vector<JointCommand>& commands,
                                const std::vector<JointState>& joints) const {
  // Equal sizes are established first, which keeps the indexing in both loops within the stored
  // names.
  if (!built_ || commands.size() != command_names_.size() || joints.size() != joint_names_.size())
    return false;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].name != command_names_[i]) return false;
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    if (joints[i].name != joint_names_[i]) return false;
  }
  return true;
}

void JointStateOrder::Rebuild(const std::vector<JointCommand>& commands,
                              const std::vector<JointState>& joints) {
  built_ = true;
  command_names_.resize(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) command_names_[i] = commands[i].name;
  joint_names_.resize(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) joint_names_[i] = joints[i].name;

  order_.clear();
  placed_.assign(commands.size(), 0);
  for (const JointState& joint : joints) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      // With commands {A, B} and joint states {B, A, B}, the first B takes command 1, A takes 0
      // and the last B finds nothing free, giving order_ {1, 0}.
      if (!placed_[c] && commands[c].name == joint.name) {
        placed_[c] = 1;
        order_.push_back(c);
        break;
      }
    }
  }
  // Each command is placed at most once by construction, so as many placements
  // as commands means every command was placed exactly once.
  if (joints.empty() || order_.size() != commands.size()) order_.clear();
}

bool JointStateOrder::Apply(const std::vector<JointCommand>& commands, const std::vector<JointState>& joints,
                            std::vector<JointCommand>& out) {
  if (!SameNames(commands, joints)) Rebuild(commands, joints);
  if (order_.empty() || commands.empty()) {
    out = commands;
    return false;
  }
  out.resize(commands.size());
  for (std::size_t k = 0; k < order_.size(); ++k) out[k] = commands[order_[k]];
  return true;
}

}  // namespace vopa_core
