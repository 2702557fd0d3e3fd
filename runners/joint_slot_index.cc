#include "runners/joint_slot_index.h"

namespace vopa_core {

void JointSlotIndex::Reset(const std::vector<std::string>& names, std::size_t max_joint_states) {
  names_ = names;
  index_.assign(names_.size(), -1);
  slot_at_.clear();
  slot_at_.reserve(max_joint_states);
  missing_ = 0;
  built_ = false;
}

bool JointSlotIndex::SameLayout(const std::vector<JointState>& joints) const {
  if (!built_ || joints.size() != slot_at_.size()) return false;
  for (std::size_t j = 0; j < joints.size(); ++j) {
    const int s = slot_at_[j];
    if (s >= 0 && joints[j].name != names_[static_cast<std::size_t>(s)]) return false;
  }
  // A slot without a joint state may have appeared in the place of a name of
  // no slot; only then are the other places compared, with its name.
  for (std::size_t s = 0; missing_ > 0 && s < names_.size(); ++s) {
    if (index_[s] >= 0) continue;
    for (std::size_t j = 0; j < joints.size(); ++j) {
      if (slot_at_[j] < 0 && joints[j].name == names_[s]) return false;
    }
  }
  return true;
}

void JointSlotIndex::Rebuild(const std::vector<JointState>& joints) {
  built_ = true;
  slot_at_.assign(joints.size(), -1);
  missing_ = 0;
  for (std::size_t s = 0; s < names_.size(); ++s) {
    index_[s] = -1;
    for (std::size_t j = 0; j < joints.size(); ++j) {
      if (joints[j].name != names_[s]) continue;
      index_[s] = static_cast<int>(j);
      slot_at_[j] = static_cast<int>(s);
    }
    if (index_[s] < 0) ++missing_;
  }
}

bool JointSlotIndex::Update(const std::vector<JointState>& joints) {
  if (SameLayout(joints)) return false;
  Rebuild(joints);
  return true;
}

}  // namespace vopa_core
