// LoopClock: the time source and sleep of a fixed-rate loop (the control
// loop, the command publisher). The loop paces itself by absolute deadlines
// on this clock; production uses the steady clock, tests substitute a clock
// they step tick by tick. SkipStall is the one rule by which such a loop
// keeps its schedule after a late pass.
//
// A clock is called from the one thread of its loop (tests drive their clock
// from another).
#pragma once

#include <chrono>
#include <cstdint>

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

// A fixed-rate loop catches up a short overrun: its passes run back to back
// until it is on its grid again, so the rate stays exact. A stall is not
// caught up: once a pass ends more than this many periods behind its
// deadline, replaying the missed passes would send, as a burst, periods whose
// time has gone.
inline constexpr int64_t kMaxCatchUpPeriods = 5;

// For a pass that ended at `now` and is about to sleep until `deadline`: when
// `now` lies more than kMaxCatchUpPeriods periods past it, moves `deadline` to
// one period after `now` and returns the number of whole periods skipped
// (at least kMaxCatchUpPeriods); otherwise leaves it and returns 0.
int64_t SkipStall(LoopClock::TimePoint& deadline, LoopClock::TimePoint now, std::chrono::nanoseconds period);

}  // namespace vopa_core
