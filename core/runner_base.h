// RunnerBase: one activity of the robot (a learned policy, a posture routine,
// the damping stop). A runner object serves exactly one activation and is
// owned by the action manager; every operation runs on the control thread.
//
// Lifecycle: construct, Configure, Init, then on activation PreRunOnce, Run
// every tick each followed by ExitCheck, then AfterExit (possibly twice),
// Shutdown and deletion. At process end only Shutdown is called.
#pragma once

#include <string>
#include <vector>

#include "core/hal_interface.h"
#include "core/robot_types.h"

namespace vopa_core {

struct RunnerConfig;

class RunnerBase {
 public:
  virtual ~RunnerBase() = default;

  virtual void Configure(const RunnerConfig& config) = 0;
  virtual void Init(HalInterface* hal) = 0;
  virtual void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) = 0;
  virtual void Run(const std::vector<JointState>& joints, const ImuState& imu) = 0;
  virtual bool ExitCheck() const = 0;
  virtual void AfterExit() = 0;
  virtual void Shutdown() = 0;
  virtual std::string Name() const = 0;
  virtual std::string NextAction() const { return next_action_.empty() ? std::string("stop") : next_action_; }

 protected:
  std::string next_action_;
};

}  // namespace vopa_core
