// HalInterface: the controller's only way to read the robot's sensors and send
// joint commands. Owned by main; Core, the action manager and every runner hold
// plain non-owning pointers valid for the life of the control loop.
//
// Threads: GetJointStates, GetImuState, PublishCommands and the publisher
// controls are called from the control thread only; implementations make them
// safe against their own receive threads. SetActionSwitchCallback is called
// once during set-up, before any switch request can arrive, and takes no lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/robot_types.h"

namespace vopa_core {

// Called on the interface's own thread for every switch request; the result
// is the answer given to the requester.
using ActionSwitchCallback = std::function<bool(const std::string&)>;

class HalInterface {
 public:
  virtual ~HalInterface() = default;

  virtual bool Init() = 0;
  virtual void Shutdown() = 0;

  // Block until the first sample has arrived; return false at once (leaving
  // `out` untouched) once shutdown has been requested.
  virtual bool GetJointStates(std::vector<JointState>& out) = 0;
  virtual bool GetImuState(ImuState& out) = 0;

  // Latest operator command without blocking; 0, 0, 0 without a source.
  virtual VelocityCommand GetVelocityCommand() { return VelocityCommand{}; }

  // Stage one batch (possibly empty) for the publisher; does not wait.
  virtual void PublishCommands(const std::vector<JointCommand>& commands) = 0;
  virtual void StartPublisher() = 0;
  // Also drops the staged batch: a restarted publisher sends nothing until a
  // runner stages a new one.
  virtual void StopPublisher() = 0;
  virtual void CreatePublisher() = 0;

  virtual void SetActionSwitchCallback(ActionSwitchCallback callback) {
    action_switch_callback_ = std::move(callback);
  }

  // Forgets the staged batch, because the runner that staged it is gone and
  // no other runner replaces it; nothing goes out until the next
  // PublishCommands. An interface that republishes staged commands must
  // override this; one without a publisher has nothing to drop. Declared
  // after the operations above, so they keep their places in the virtual
  // table.
  virtual void DropStagedCommands() {}

  // Steady-clock time at which the newest joint-state (IMU) sample arrived,
  // so that the loop can tell stale data; the clock's epoch when the
  // interface does not know. Never blocks; safe from any thread.
  virtual std::chrono::steady_clock::time_point JointStateReceiptTime() const { return {}; }
  virtual std::chrono::steady_clock::time_point ImuReceiptTime() const { return {}; }

  // Whether GetJointStates (GetImuState) would return at once: its first
  // sample has arrived, or shutdown was requested. The loop asks before its
  // first reads so that it can say what it waits for and still act on a stop
  // meanwhile. An interface that does not tell answers true (its first reads
  // then block as they always did). Never blocks; safe from any thread.
  virtual bool HasJointStateSample() const { return true; }
  virtual bool HasImuSample() const { return true; }

 protected:
  ActionSwitchCallback action_switch_callback_;
};

}  // namespace vopa_core
