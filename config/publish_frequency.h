// The range of joint command publish frequencies the controller runs at, and
// the period that a frequency gives. The configuration reader judges the
// frequency once, when it reads robot.yaml, and says so when it falls back;
// the control loop and the robot interface's publisher thread take the rate
// it admitted and derive their periods here, so that all three agree on the
// range and on the fallback. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace vopa_core {

inline constexpr float kDefaultPublishFrequencyHz = 500.0f;
// Below 1 Hz a stalled publisher would keep the robot on one command for
// seconds; above 10 kHz the period is shorter than one pass of the loop.
inline constexpr float kMinPublishFrequencyHz = 1.0f;
inline constexpr float kMaxPublishFrequencyHz = 10000.0f;

// Finite and within [kMinPublishFrequencyHz, kMaxPublishFrequencyHz].
bool IsUsablePublishFrequency(float hz);

// `hz` when usable, otherwise kDefaultPublishFrequencyHz.
float UsablePublishFrequency(float hz);

// The period of a usable frequency in whole nanoseconds: (1 / hz) x 1e9 in
// single precision, truncated (500 Hz gives 2,000,000 ns, 333 Hz 3,003,003).
// An unusable frequency gives the default frequency's period, so the float is
// never converted out of the integer's range.
int64_t PublishPeriodNanos(float hz);

}  // namespace vopa_core
