// Clamps shared by the runners' command and torque maths. Written out because
// std::clamp is undefined when lo > hi, and configured limits can cross.
// Pure, header-only, no allocation.
#pragma once

#include <cmath>

namespace vopa_core {

// max(lo, min(v, hi)): when a configured minimum exceeds its maximum, the
// minimum wins.
inline float ClampMinWins(float v, float lo, float hi) {
  const float upper = v < hi ? v : hi;
  return lo > upper ? lo : upper;
}

// v clamped to [−bound, +bound]. A negative (or NaN) bound counts as 0, so a
// mis-set limit yields 0 instead of +|bound| whatever the input.
inline float ClampSymmetric(float v, float bound) {
  const float b = bound > 0.0f ? bound : 0.0f;
  if (v > b) return b;
  if (v < -b) return -b;
  return v;
}

// A non-finite value from outside input counts as 0.
inline float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace vopa_core
