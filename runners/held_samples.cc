/*
 * Filters each tick's joint and IMU readings so that later reads see usable numbers. Joint values,
 * rates and accelerations go through Hold one by one, while TakeImu accepts or refuses the
 * orientation as a whole. The "has" flags are cleared only by Reset, so known and imu_known stay
 * true through a later dropout, whereas delivered is rewritten by each TakeJoints. Refusals add up
 * in replaced_ until WarnReplaced reports or drops them.
 */
#include "runners/held_samples.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "core/sample_bounds.h"
#include "core/tick_helpers.h"
#include "locomotion/attitude.h"

namespace vopa_core {

void HeldSamples::Reset(std::size_t slots) {
  slots_.assign(slots, Slot{});
  imu_ = ImuState{};
  has_orientation_ = false;
  for (bool& has : has_rate_) has = false;
  for (bool& has : has_acceleration_) has = false;
  replaced_ = 0;
}

// A refused value changes neither held nor has, so before the first usable sample held is still
// what Reset put there.
void HeldSamples::Hold(float value, float& held, bool& has) {
  if (IsUsableSample(value)) {
    held = value;
    has = true;
  } else {
    ++replaced_;
  }
}

void HeldSamples::TakeJoints(const std::vector<JointState>& joints, const std::vector<int>& index) {
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    Slot& slot = slots_[s];
    const int k = s < index.size() ? index[s] : -1;
    slot.delivered = k >= 0 && static_cast<std::size_t>(k) < joints.size();
    if (!slot.delivered) continue;
    const JointState& joint = joints[static_cast<std::size_t>(k)];
    // The two values are held independently: position 0.4 with a NaN velocity stores 0.4, keeps
    // the older velocity and adds one to replaced_.
    Hold(joint.position, slot.position, slot.has_position);
    Hold(joint.velocity, slot.velocity, slot.has_velocity);
  }
}

void HeldSamples::TakeImu(const ImuState& imu) {
  // Held as its unit quaternion, so every reader gets the attitude alone.
  if (IsOrientation(imu.orientation)) {
    imu_.orientation = NormalizedIfPossible(imu.orientation);
    has_orientation_ = true;
  } else {
    ++replaced_;
  }
  const float rate[3] = {imu.angular_velocity.x, imu.angular_velocity.y, imu.angular_velocity.z};
  float* held_rate[3] = {&imu_.angular_velocity.x, &imu_.angular_velocity.y, &imu_.angular_velocity.z};
  const float acc[3] = {imu.linear_acceleration.x, imu.linear_acceleration.y, imu.linear_acceleration.z};
  float* held_acc[3] = {&imu_.linear_acceleration.x, &imu_.linear_acceleration.y,
                        &imu_.linear_acceleration.z};
  for (int i = 0; i < 3; ++i) {
    Hold(rate[i], *held_rate[i], has_rate_[i]);
    Hold(acc[i], *held_acc[i], has_acceleration_[i]);
  }
}

// Accelerations are not required, so this can be true while one is still at its reset value.
bool HeldSamples::imu_known() const {
  return has_orientation_ && has_rate_[0] && has_rate_[1] && has_rate_[2];
}

// Neither known nor delivered is consulted: a slot that never had a usable sample writes its 0
// over the incoming value.
void HeldSamples::WriteJoints(std::vector<JointState>& joints, const std::vector<int>& index) const {
  const std::size_t n = index.size() < slots_.size() ? index.size() : slots_.size();
  for (std::size_t s = 0; s < n; ++s) {
    const int k = index[s];
    if (k < 0 || static_cast<std::size_t>(k) >= joints.size()) continue;
    joints[static_cast<std::size_t>(k)].position = slots_[s].position;
    joints[static_cast<std::size_t>(k)].velocity = slots_[s].velocity;
  }
}

// Returns the slot number, not the place in the list: with slots {3, 5} and only 5 waiting, the
// result is 5.
int HeldSamples::FirstWaiting(const std::vector<int>* slots) const {
  const std::size_t n = slots != nullptr ? slots->size() : slots_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int s = slots != nullptr ? (*slots)[i] : static_cast<int>(i);
    if (s < 0) continue;
    if (delivered(static_cast<std::size_t>(s)) && !known(static_cast<std::size_t>(s))) return s;
  }
  return -1;
}

void HeldSamples::WarnReplaced() {
  if (replaced_ == 0) return;
  if (EveryNth(replaced_logs_, kLogEvery)) {
    spdlog::warn("{} {} non-finite joint state or IMU value(s), last finite sample held", tag_, replaced_);
  }
  // Cleared even when the line was throttled, so a written count covers one interval between
  // calls, not everything since the last line.
  replaced_ = 0;
}

void HeldSamples::WarnWaiting(const std::string* name) {
  if (!EveryNth(waiting_logs_, kLogEvery)) return;
  if (name != nullptr) {
    spdlog::warn("{} No finite sample of joint {} yet, nothing staged", tag_, *name);
  } else {
    spdlog::warn("{} No finite IMU sample yet, last command held", tag_);
  }
}

}  // namespace vopa_core
