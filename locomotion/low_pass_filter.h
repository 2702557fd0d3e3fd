// LowPassFilter: a first-order low-pass filter kept as a plain record, so the
// runners can hold one per joint in a vector and set its coefficient directly.
//
// The first sample seeds the value unless the record was marked initialised
// beforehand (the runner base does that with value 0, which makes the first
// output alpha * x). A record left at its defaults (alpha 1) passes samples
// through unchanged. Owned by the runner that filters with it; control thread
// only; no allocation.
#pragma once

namespace vopa_core {

struct LowPassFilter {
  float alpha = 1.0f;
  float value = 0.0f;
  bool initialized = false;

  // Filters one sample and returns the new value.
  float Filter(float x) {
    if (initialized) {
      value = alpha * x + (1.0f - alpha) * value;
    } else {
      value = x;
      initialized = true;
    }
    return value;
  }
};

}  // namespace vopa_core
