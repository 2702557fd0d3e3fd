// Small helpers of the per-tick code of the runners, the locomotion maths and
// the inference engine, written once so that every repeated line is throttled
// and every configured list is read the same way: the log throttle (a
// wrapping counter, or a running count the caller keeps for its own use) and
// the entry-or-fallback read of a list. Header-only, no allocation; callers
// own the counters and call from one thread per counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vopa_core {

// How often a repeated per-tick line is logged: the first time and then
// every kLogEvery-th time (once a second at 500 Hz).
constexpr int kLogEvery = 500;

// True on the counter's first call and on every n-th call after it (calls
// 1, n+1, 2n+1, ...); with n <= 1 every call. The counter starts at 0 and
// wraps at n instead of overflowing.
inline bool EveryNth(int& counter, int n) {
  const bool due = counter == 0;
  counter = n > 1 ? (counter + 1) % n : 0;
  return due;
}

// Where the every-n-th rhythm of a running count starts.
enum class LogRhythm {
  kAfterFirst,  // the first event and every n-th after it: 1, n+1, 2n+1, ...
  kFromStart,   // the first event and every n-th of the count: 1, n, 2n, ...
};

// The same throttle for a caller that keeps a running count of the event for
// its own use (the line shows it, or the count is read elsewhere): whether
// event number `count` (1 for the first) is logged; with n <= 1 every event.
constexpr bool EveryNthCount(uint64_t count, uint64_t n, LogRhythm rhythm = LogRhythm::kAfterFirst) {
  if (n <= 1) return true;
  return rhythm == LogRhythm::kAfterFirst ? count % n == 1 : count == 1 || count % n == 0;
}

// Entry i of a configured list, or `fallback` when the list is shorter.
inline float ValueOr(const std::vector<float>& values, std::size_t i, float fallback) {
  return i < values.size() ? values[i] : fallback;
}

}  // namespace vopa_core
