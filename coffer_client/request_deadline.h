#pragma once

// The one deadline of a request: every wait of the request (connecting, sending, each read of the reply)
// draws on the same budget, so a service that answers a byte at a time cannot stretch the request beyond
// the client's timeout. Internal to the client library.

#include <chrono>
#include <cstdint>

namespace coffer {

class RequestDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `seconds` from now; 0 or less means no deadline.
  static RequestDeadline After(int32_t seconds) {
    RequestDeadline d;
    if (seconds > 0) {
      d.bounded_ = true;
      d.at_ = Clock::now() + std::chrono::seconds(seconds);
    }
    return d;
  }

  bool Bounded() const { return bounded_; }
  Clock::time_point At() const { return at_; }

  // Time left for a poll(): -1 without a deadline, 0 once it has passed, else the rest rounded up to a
  // whole millisecond (rounding down would wake early and spin on the last fraction).
  int PollMs() const {
    if (!bounded_) return -1;
    const auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
  }

 private:
  bool bounded_ = false;
  Clock::time_point at_{};
};

}  // namespace coffer
