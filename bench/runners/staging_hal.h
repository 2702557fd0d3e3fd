// StagingHal: a FakeHal that keeps only the staged batch (copy-assigned into
// the same storage, as the robot interface stages it) instead of recording
// every batch, so the runner benchmarks count the runner's allocations and not
// the recorder's. An optional fixed operator command stands in for the
// velocity topic. Owned by one benchmark function; its thread only.
#pragma once

#include <vector>

#include "tests/support/fake_hal.h"

namespace vopa_bench {

class StagingHal : public vopa_core::testing::FakeHal {
 public:
  void PublishCommands(const std::vector<vopa_core::JointCommand>& commands) override {
    staged_ = commands;
    ++staged_count_;
  }
  vopa_core::VelocityCommand GetVelocityCommand() override { return velocity_; }
  void set_velocity(const vopa_core::VelocityCommand& v) { velocity_ = v; }
  long staged_count() const { return staged_count_; }

 private:
  std::vector<vopa_core::JointCommand> staged_;
  vopa_core::VelocityCommand velocity_;
  long staged_count_ = 0;
};

}  // namespace vopa_bench
