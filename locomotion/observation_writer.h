// ObservationWriter: the one way the policy runners write slots into their
// observation vector. Slot indices come from configuration and may be
// negative or run past the end; every write is checked against the vector,
// out-of-range entries are dropped and counted, so a bad layout can never
// write outside the buffer. Whole slots (angular velocity, command, ...) that
// do not fit count as a misfit for the runner to report; tail slots (joints,
// actions, oscillator) stop quietly at the end and count only when their
// start is negative.
//
// A short-lived view over the runner's buffer, made once per policy tick on
// the control thread; no allocation.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace vopa_core {

// One slot of a runner's observation layout, for the check at Init.
struct ObservationSlot {
  const char* name;
  int start;
  std::size_t length;
};

// True when all `length` entries from `start` lie inside `size` values.
bool SlotFits(int start, std::size_t length, std::size_t size);

// Logs an error tagged `tag` for every slot that does not lie wholly inside an
// observation of `size` values and returns how many did not. The writer
// still drops what does not fit on every tick; this names the slot once.
std::size_t CheckObservationLayout(const char* tag, std::initializer_list<ObservationSlot> slots,
                                   std::size_t size);

class ObservationWriter {
 public:
  // Sets every entry of `obs` to 0.
  explicit ObservationWriter(std::vector<float>& obs);

  // Entry k of `values` (times `scale`) at start + k; the whole slot must fit.
  void Put(int start, std::initializer_list<float> values, float scale = 1.0f);
  // values[k]·scale at start + k for k below n; entries past the end stop
  // quietly.
  void PutTail(int start, const float* values, std::size_t n, float scale = 1.0f);
  // One value at start + k of a tail slot (for slots built entry by entry).
  void PutTailAt(int start, std::size_t k, float value);

  // Clamps every entry to [−clip, +clip]; NaN becomes +clip.
  void Clip(float clip);

  // Entries of whole slots that did not fit, and of slots with a negative start.
  std::size_t misfits() const { return misfits_; }

 private:
  bool Inside(long index) const { return index >= 0 && index < static_cast<long>(obs_.size()); }

  std::vector<float>& obs_;
  std::size_t misfits_ = 0;
};

}  // namespace vopa_core
