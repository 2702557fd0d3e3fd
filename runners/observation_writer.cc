/*
 * Builds an observation from zeros, so a place that is never written stays 0.
 */
#include "runners/observation_writer.h"

#include <algorithm>

namespace vopa_core {

ObservationWriter::ObservationWriter(std::vector<float>& obs) : obs_(obs) {
  std::fill(obs_.begin(), obs_.end(), 0.0f);
}

void ObservationWriter::Put(int start, std::initializer_list<float> values, float scale) {
  long index = start;
  for (const float v : values) {
    if (Inside(index)) {
      obs_[static_cast<std::size_t>(index)] = v * scale;
    } else {
      ++misfits_;
    }
    // Advances after a misfit as well, so the remaining values keep their own places.
    ++index;
  }
}

void ObservationWriter::PutTail(int start, const float* values, std::size_t n, float scale) {
  for (std::size_t k = 0; k < n; ++k) PutTailAt(start, k, values[k] * scale);
}

// A negative start counts one misfit per value, while a value past the end is dropped uncounted.
void ObservationWriter::PutTailAt(int start, std::size_t k, float value) {
  if (start < 0) {
    ++misfits_;
    return;
  }
  const long index = static_cast<long>(start) + static_cast<long>(k);
  if (Inside(index)) obs_[static_cast<std::size_t>(index)] = value;
}

void ObservationWriter::Clip(float clip) {
  for (float& v : obs_) {
    // The operand order matters: NaN fails the comparison and becomes clip, whereas "v > clip ?
    // clip : v" would keep it.
    v = v < clip ? v : clip;
    v = -clip < v ? v : -clip;
  }
}

}  // namespace vopa_core
