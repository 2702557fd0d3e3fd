/*
 * Checks slot positions against the observation size, both once for a whole layout and again on
 * each write. Constructing the writer zeroes the buffer, so entries that no slot fills read 0, and
 * Clip belongs after the last write because it only bounds what is already there.
 */
#include "locomotion/observation_writer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace vopa_core {

bool SlotFits(int start, std::size_t length, std::size_t size) {
  // `start <= size` must be tested first, or the unsigned subtraction would wrap. With size 48 and
  // start 45, length 3 fits and 4 does not.
  return start >= 0 && static_cast<std::size_t>(start) <= size &&
         length <= size - static_cast<std::size_t>(start);
}

std::size_t CheckObservationLayout(const char* tag, std::initializer_list<ObservationSlot> slots,
                                   std::size_t size) {
  std::size_t misfits = 0;
  for (const ObservationSlot& slot : slots) {
    if (SlotFits(slot.start, slot.length, size)) continue;
    ++misfits;
    spdlog::error("{} Observation slot {} at index {} with {} values does not fit the {} observation values",
                  tag, slot.name, slot.start, slot.length, size);
  }
  return misfits;
}

ObservationWriter::ObservationWriter(std::vector<float>& obs) : obs_(obs) {
  std::fill(obs_.begin(), obs_.end(), 0.0f);
}

void ObservationWriter::Put(int start, std::initializer_list<float> values, float scale) {
  long index = start;
  for (const float v : values) {
    // Each value is checked by itself: three values at start −1 fill entries 0 and 1 and count one
    // misfit.
    if (Inside(index)) {
      obs_[static_cast<std::size_t>(index)] = v * scale;
    } else {
      ++misfits_;
    }
    ++index;
  }
}

void ObservationWriter::PutTail(int start, const float* values, std::size_t n, float scale) {
  for (std::size_t k = 0; k < n; ++k) PutTailAt(start, k, values[k] * scale);
}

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
    // A comparison with NaN is false, so the operand order here is what turns NaN into `clip`.
    v = v < clip ? v : clip;
    v = -clip < v ? v : -clip;
  }
}

}  // namespace vopa_core
