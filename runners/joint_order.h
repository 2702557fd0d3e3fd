// JointStateOrder: puts a runner's command batch into the order of the joint
// states.
//
// The robot interface copies joint names into its staged message only when the
// batch length changes, so a runner must present a batch of a given length
// always in one order. Runners build their commands in configuration order and
// send them in joint-state order when every command found its joint, in their
// own order otherwise.
//
// Walking the joint states in order, each takes the first command of its name
// that no earlier joint state took (exact, case-sensitive). The batch goes out
// in that order only when every command was placed exactly once: a repeated
// joint-state name never places one command twice or drops another.
//
// The placement is cached and rebuilt only when a command or joint-state name
// differs from the last call, so the per-tick path compares names and copies
// commands into a reused batch without allocating. Owned by one runner; control
// thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/robot_types.h"

namespace vopa_core {

class JointStateOrder {
 public:
  // Writes `commands` into `out`, in joint-state order when every command was
  // placed exactly once (true), else in their own order (false). An empty
  // `joints` keeps the commands' order. `out` must not alias `commands`.
  bool Apply(const std::vector<JointCommand>& commands, const std::vector<JointState>& joints,
             std::vector<JointCommand>& out);

  // The placement for the last names seen: `order()[k]` is the index of the
  // command sent k-th; empty when the commands keep their own order.
  const std::vector<std::size_t>& order() const { return order_; }

 private:
  bool SameNames(const std::vector<JointCommand>& commands, const std::vector<JointState>& joints) const;
  void Rebuild(const std::vector<JointCommand>& commands, const std::vector<JointState>& joints);

  bool built_ = false;
  std::vector<std::string> command_names_;
  std::vector<std::string> joint_names_;
  std::vector<std::size_t> order_;
  std::vector<char> placed_;
};

}  // namespace vopa_core
