/*
 * Sleeps out the time left to a loop's absolute deadline, and moves that deadline once a pass has
 * run far too late.
 */
#include "core/loop_clock.h"

#include <time.h>

#include <cerrno>

namespace vopa_core {

void SteadyLoopClock::SleepUntil(TimePoint deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return;
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  timespec request{static_cast<time_t>(remaining / 1000000000), static_cast<long>(remaining % 1000000000)};
  timespec left{};
  while (nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
}

int64_t SkipStall(LoopClock::TimePoint& deadline, LoopClock::TimePoint now, std::chrono::nanoseconds period) {
  const std::chrono::nanoseconds behind = now - deadline;
  // With a 10 ms period, 50 ms behind still returns 0; 73 ms behind sets the deadline 10 ms ahead
  // and returns 7.
  if (behind <= kMaxCatchUpPeriods * period) return 0;
  deadline = now + period;
  return behind / period;
}

}  // namespace vopa_core
