// DampingStopRunner: the runner behind "stop" and "damping". At activation it
// captures every joint's position and from then on holds that pose with low
// stiffness and damping. It never ends by itself and needs no configuration.
// Owned by the action manager; every call runs on the control thread.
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
  // The held position of the joint called `name`, or `current` when it was
  // not present at activation. `index` is tried first: with a stable joint
  // order it always matches and no search happens.
  float HeldPosition(size_t index, const std::string& name, float current) const;

  HalInterface* hal_ = nullptr;
  std::vector<float> hold_positions_;
  std::vector<std::string> hold_names_;  // joint name of each held position
  std::vector<JointCommand> commands_;   // reused every tick
};

}  // namespace vopa_core
