// The largest magnitude a sensor sample may have to count as a measurement.
//
// Joint positions (rad), joint speeds (rad/s) and IMU rates stay many orders
// below it, and with it every PD term a runner forms from a sample (a gain
// times a position or speed difference) stays well inside float range. A
// larger finite value is as useless as a non-finite one: the runners treat it
// the same way (the last usable sample is kept). Header-only.
#pragma once

#include <cmath>

namespace vopa_core {

inline constexpr float kMaxSampleMagnitude = 1.0e6f;

// Finite and no larger in magnitude than kMaxSampleMagnitude (false for NaN).
inline bool IsUsableSample(float value) { return std::fabs(value) <= kMaxSampleMagnitude; }

}  // namespace vopa_core
