// HeldSamples: the last finite sensor sample of each joint a runner reads, and
// of the IMU, so that every runner treats a failed encoder or IMU read alike.
//
// A non-finite value is not a measurement, nor is a finite one beyond any
// joint's range or speed (1e6; arithmetic on it would overflow into a
// non-finite command). Each value keeps the last finite one it was given, and
// every value refused is counted for the runner's throttled warning. A joint whose position or velocity has
// never been finite has no sample: nothing may be built from it, so the runners stage nothing while a
// commanded joint is in that state (the robot interface keeps what it has) instead of inventing a pose.
//
// Slots are the entries of the runner's own joint list. The runner passes its
// index table (slot -> joint-state index, -1 for a joint without a joint
// state), which it resolves by name off the per-tick path, so a take compares
// and copies floats only. The IMU orientation is held as a whole (a quaternion
// with one replaced component is no attitude), rates and accelerations
// component by component.
//
// Owned by one runner for one activation; control thread only. Reset sizes
// the table; the takes, the reads and the log helpers allocate nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/robot_types.h"

namespace vopa_core {

class HeldSamples {
 public:
  // Log lines tagged `tag` (for example "[QuadStand]"); a string literal.
  explicit HeldSamples(const char* tag) : tag_(tag) {}

  // Forgets every sample and sizes the table for `slots` joints.
  void Reset(std::size_t slots);

  // Slot s takes joints[index[s]]; an index that is negative or outside
  // `joints` means the joint has no joint state this tick, and the slot keeps
  // what it holds. Slots beyond `index` count as without a joint state.
  void TakeJoints(const std::vector<JointState>& joints, const std::vector<int>& index);
  void TakeImu(const ImuState& imu);

  std::size_t size() const { return slots_.size(); }
  // The slot had a joint state on the last take.
  bool delivered(std::size_t s) const { return s < slots_.size() && slots_[s].delivered; }
  // Position and velocity have each been finite at least once.
  bool known(std::size_t s) const {
    return s < slots_.size() && slots_[s].has_position && slots_[s].has_velocity;
  }
  // The held values; 0 for a value that has never been finite.
  float position(std::size_t s) const { return s < slots_.size() ? slots_[s].position : 0.0f; }
  float velocity(std::size_t s) const { return s < slots_.size() ? slots_[s].velocity : 0.0f; }

  // Orientation and every rate component have been finite at least once.
  bool imu_known() const;
  // The held IMU sample (identity attitude and zero rates before the first).
  const ImuState& imu() const { return imu_; }

  // Writes the held position and velocity of every slot into
  // joints[index[s]] (the layout TakeJoints read).
  void WriteJoints(std::vector<JointState>& joints, const std::vector<int>& index) const;

  // The first slot among `slots` (all slots when null) that had a joint state
  // on the last take but has no sample yet; -1 when there is none.
  int FirstWaiting(const std::vector<int>* slots = nullptr) const;

  // Throttled warnings (first and every 500th): how many non-finite values
  // the takes since the last call met (nothing when none); that nothing is
  // staged while joint `name` has no sample; with a null name, that the last
  // command is held while the IMU has none.
  void WarnReplaced();
  void WarnWaiting(const std::string* name);

 private:
  struct Slot {
    float position = 0.0f;
    float velocity = 0.0f;
    bool has_position = false;
    bool has_velocity = false;
    bool delivered = false;
  };

  void Hold(float value, float& held, bool& has);

  const char* tag_;
  std::vector<Slot> slots_;
  ImuState imu_;
  bool has_orientation_ = false;
  bool has_rate_[3] = {false, false, false};
  bool has_acceleration_[3] = {false, false, false};
  int replaced_ = 0;
  int replaced_logs_ = 0;
  int waiting_logs_ = 0;
};

}  // namespace vopa_core
