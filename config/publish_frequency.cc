#include "config/publish_frequency.h"

#include <cmath>

namespace vopa_core {

bool IsUsablePublishFrequency(float hz) {
  return std::isfinite(hz) && hz >= kMinPublishFrequencyHz && hz <= kMaxPublishFrequencyHz;
}

float UsablePublishFrequency(float hz) {
  return IsUsablePublishFrequency(hz) ? hz : kDefaultPublishFrequencyHz;
}

int64_t PublishPeriodNanos(float hz) {
  const float period = (1.0f / UsablePublishFrequency(hz)) * 1.0e9f;
  return static_cast<int64_t>(period);
}

}  // namespace vopa_core
