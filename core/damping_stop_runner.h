// DampingStopRunner: the runner behind "stop" and "damping". It holds every
// joint where it was found with low stiffness and damping. It never ends by
// itself and needs no configuration.
//
// Joints are held by name: one command per joint name, placed at the first
// joint state of that name, whatever the order of the joint states. A joint's
// hold position is its first usable position (finite and within
// kMaxSampleMagnitude) since activation: the one at activation, or, for a
// joint that had none then (a non-finite value, or no joint state at all),
// the first that arrives later. Until then the joint is a pure damper
// (stiffness 0, the hold damping), so no non-finite or invented position is
// ever staged.
//
// Owned by the action manager; every call runs on the control thread. The
// per-tick path compares names and reuses its buffers; it allocates only on a
// tick whose joint-state names differ from the last one's.
#pragma once

#include <string>
#include <vector>

#include "core/runner_base.h"

namespace vopa_core {

class DampingStopRunner : public RunnerBase {
 public:
  static constexpr float kHoldKp = 5.0f;
  static constexpr float kHoldKd = 0.5f;

  void Configure(const RunnerConfig& config) override;
  void Init(HalInterface* hal) override;
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  void Run(const std::vector<JointState>& joints, const ImuState& imu) override;
  bool ExitCheck() const override { return false; }
  void AfterExit() override {}
  void Shutdown() override {}
  std::string Name() const override { return "damping_stop"; }

 private:
  // Rebuilds slot_of_ when the joint-state names differ from the last build;
  // a name not seen before in this activation gets a new slot.
  void UpdateJointIndex(const std::vector<JointState>& joints);
  // Takes the first usable position of every slot that has none yet.
  void TakeHoldPositions(const std::vector<JointState>& joints);

  HalInterface* hal_ = nullptr;
  // One slot per joint name seen during the activation.
  std::vector<std::string> hold_names_;
  std::vector<float> hold_positions_;
  std::vector<char> held_;  // the slot has its hold position
  std::vector<std::string> indexed_names_;
  bool index_built_ = false;
  std::vector<int> slot_of_;            // joint state -> slot; -1 for a repeat of an earlier name
  std::vector<JointCommand> commands_;  // reused every tick
};

}  // namespace vopa_core
