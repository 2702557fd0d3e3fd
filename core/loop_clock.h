// LoopClock: the time source and sleep of the control loop. The loop paces
// itself by absolute deadlines on this clock; production uses the steady
// clock, tests substitute a clock they step tick by tick.
//
// Called from the control thread only (tests drive their clock from another).
#pragma once

#include <chrono>

namespace vopa_core {

class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~LoopClock() = default;
  virtual TimePoint Now() = 0;
  // Sleeps until `deadline`; returns at once when it has already passed.
  virtual void SleepUntil(TimePoint deadline) = 0;
};

// The steady clock with a relative high-resolution sleep that resumes with
// the time left when a signal interrupts it.
class SteadyLoopClock : public LoopClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint deadline) override;
};

}  // namespace vopa_core
