// JointSlotIndex: where each joint a runner reads (its slots, fixed names) is
// in this tick's joint states, found by name.
//
// The robot interface delivers the joint states in the order of its message,
// which may change while a runner is active (a reordered list, a joint state
// dropped or added). A runner that kept the indices of its activation would
// read another joint's sample for a command. Update compares the tick's layout
// with the one the index was built for (its size, and the name at every place
// a slot's name was found); only when it differs is the index rebuilt, by
// name, into storage reserved by Reset, so neither the check nor the rebuild
// allocates. A slot whose name is missing from the tick's joint states gets
// -1 (no joint state this tick); a repeated name feeds its slot from its last
// occurrence. A joint state whose name belongs to no slot is compared only
// while a slot has no joint state (it may have become that slot's name);
// otherwise it cannot feed a slot, and is noticed once a slot's place changes.
//
// The index is what HeldSamples::TakeJoints takes. Owned by one runner for
// one activation; control thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/robot_types.h"

namespace vopa_core {

class JointSlotIndex {
 public:
  // Fixes the slot names and reserves for up to `max_joint_states` joint
  // states per tick (more still work, at the cost of an allocation). The
  // next Update rebuilds.
  void Reset(const std::vector<std::string>& names, std::size_t max_joint_states);

  // Checks the tick's layout; rebuilds the index by name when it changed.
  // True when it rebuilt.
  bool Update(const std::vector<JointState>& joints);

  // Slot -> joint-state index of the last Update, -1 when absent.
  const std::vector<int>& index() const { return index_; }
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t slot) const { return names_[slot]; }

 private:
  bool SameLayout(const std::vector<JointState>& joints) const;
  void Rebuild(const std::vector<JointState>& joints);

  std::vector<std::string> names_;
  std::vector<int> index_;
  // Joint-state index -> the slot whose name was there at the last rebuild,
  // -1 for a name of no slot.
  std::vector<int> slot_at_;
  std::size_t missing_ = 0;  // slots without a joint state at the last rebuild
  bool built_ = false;
};

}  // namespace vopa_core
