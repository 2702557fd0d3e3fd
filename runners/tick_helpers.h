// Small helpers of the runners' per-tick code, shared so that every runner
// throttles its repeated lines and reads its configured lists the same way.
// Header-only, no allocation; callers own the counters (control thread).
#pragma once

#include <cstddef>
#include <vector>

namespace vopa_core {

// True on the counter's first call and on every n-th call after it; the
// counter wraps instead of overflowing.
inline bool EveryNth(int& counter, int n) {
  const bool due = counter == 0;
  counter = n > 1 ? (counter + 1) % n : 0;
  return due;
}

// Entry i of a configured list, or `fallback` when the list is shorter.
inline float ValueOr(const std::vector<float>& values, std::size_t i, float fallback) {
  return i < values.size() ? values[i] : fallback;
}

}  // namespace vopa_core
