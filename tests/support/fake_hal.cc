/*
 * Stands in for robot hardware with plain in-memory state: the test sets samples that reads wait
 * for, and published batches are kept for inspection. One mutex guards all state, and one
 * condition variable serves both blocked reads and WaitForBatches, so changes that can satisfy
 * either notify everyone. Once shutdown is requested the flag stays set, and joint and IMU reads
 * fail from then on.
 */
#include "tests/support/fake_hal.h"

#include <utility>

namespace vopa_core::testing {

// Only counts the call; it does not clear an earlier shutdown request.
bool FakeHal::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++init_count_;
  return true;
}

// Wakes blocked reads so they can return false. The staged batch is left in place.
void FakeHal::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++shutdown_count_;
  shutdown_requested_ = true;
  publisher_running_ = false;
  cv_.notify_all();
}

// Blocks until there is a sample, a script entry or a shutdown request.
bool FakeHal::GetJointStates(std::vector<JointState>& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return shutdown_requested_ || joints_.has_value() || !joint_script_.empty(); });
  // Shutdown wins even when a sample is available; out is left untouched and the read is not
  // counted.
  if (shutdown_requested_) return false;
  ++joint_reads_;
  if (!joint_script_.empty()) {
    // The entry becomes the current sample, which is why the last one keeps being served: a script
    // of A, B gives reads A, B, B.
    joints_ = std::move(joint_script_.front());
    joint_script_.pop_front();
  }
  out = *joints_;
  return true;
}

bool FakeHal::GetImuState(ImuState& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return shutdown_requested_ || imu_.has_value(); });
  if (shutdown_requested_) return false;
  ++imu_reads_;
  out = *imu_;
  return true;
}

void FakeHal::SetReceiptTimes(ReceiptSource joint, ReceiptSource imu) {
  std::lock_guard<std::mutex> lock(mutex_);
  joint_receipt_ = std::move(joint);
  imu_receipt_ = std::move(imu);
}

std::chrono::steady_clock::time_point FakeHal::JointStateReceiptTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The source runs with the mutex held, so it must not call back into this object or it would
  // deadlock.
  return joint_receipt_ ? joint_receipt_() : std::chrono::steady_clock::time_point{};
}

std::chrono::steady_clock::time_point FakeHal::ImuReceiptTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return imu_receipt_ ? imu_receipt_() : std::chrono::steady_clock::time_point{};
}

bool FakeHal::HasJointStateSample() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Same condition as the wait in GetJointStates, so true means a read would not block, though
  // after a shutdown request that read returns false.
  return shutdown_requested_ || joints_.has_value() || !joint_script_.empty();
}

bool FakeHal::HasImuSample() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_requested_ || imu_.has_value();
}

VelocityCommand FakeHal::GetVelocityCommand() {
  std::lock_guard<std::mutex> lock(mutex_);
  return velocity_;
}

void FakeHal::PublishCommands(const std::vector<JointCommand>& commands) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The history and the staged batch are separate copies: dropping the staged one leaves the
  // history whole, and clearing the history leaves the staged one. Both are stored whether or not
  // the publisher is running.
  batches_.push_back(commands);
  staged_ = commands;
  cv_.notify_all();
}

void FakeHal::StartPublisher() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++start_publisher_count_;
  publisher_running_ = true;
}

void FakeHal::StopPublisher() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stop_publisher_count_;
  publisher_running_ = false;
  staged_.reset();
}

void FakeHal::DropStagedCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++drop_staged_count_;
  staged_.reset();
}

void FakeHal::CreatePublisher() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++create_publisher_count_;
}

void FakeHal::SetJointStates(std::vector<JointState> joints) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Pending script entries are still served first, and each replaces this sample.
  joints_ = std::move(joints);
  cv_.notify_all();
}

void FakeHal::SetImuState(const ImuState& imu) {
  std::lock_guard<std::mutex> lock(mutex_);
  imu_ = imu;
  cv_.notify_all();
}

void FakeHal::ScriptJointStates(std::vector<std::vector<JointState>> script) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to whatever is still pending rather than replacing it.
  for (auto& s : script) joint_script_.push_back(std::move(s));
  cv_.notify_all();
}

void FakeHal::SetVelocityCommand(const VelocityCommand& cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  velocity_ = cmd;
}

// Unlike Shutdown, this neither counts a shutdown nor marks the publisher as stopped.
void FakeHal::RequestShutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  shutdown_requested_ = true;
  cv_.notify_all();
}

bool FakeHal::shutdown_requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_requested_;
}

// The callback is copied under the lock and called after its release, so it can use this object
// without deadlocking. An empty result means no callback, as distinct from a callback that
// returned false.
std::optional<bool> FakeHal::CallActionSwitch(const std::string& action) {
  ActionSwitchCallback cb;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cb = action_switch_callback_;
  }
  if (!cb) return std::nullopt;
  return cb(action);
}

bool FakeHal::has_action_switch_callback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(action_switch_callback_);
}

std::vector<std::vector<JointCommand>> FakeHal::batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

std::optional<std::vector<JointCommand>> FakeHal::last_batch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (batches_.empty()) return std::nullopt;
  return batches_.back();
}

size_t FakeHal::batch_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_.size();
}

bool FakeHal::WaitForBatches(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts batches currently held, so after ClearBatches the count starts again from zero. With n
  // of 0 it returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return batches_.size() >= n; });
}

std::optional<std::vector<JointCommand>> FakeHal::staged_batch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return staged_;
}

void FakeHal::ClearBatches() {
  std::lock_guard<std::mutex> lock(mutex_);
  batches_.clear();
}

// Each use defines a locked getter returning the member of the same name plus an underscore:
// init_count reads init_count_.
#define VOPA_FAKE_HAL_GETTER(type, name)      \
  type FakeHal::name() const {                \
    std::lock_guard<std::mutex> lock(mutex_); \
    return name##_;                           \
  }
VOPA_FAKE_HAL_GETTER(int, init_count)
VOPA_FAKE_HAL_GETTER(int, shutdown_count)
VOPA_FAKE_HAL_GETTER(int, create_publisher_count)
VOPA_FAKE_HAL_GETTER(int, start_publisher_count)
VOPA_FAKE_HAL_GETTER(int, stop_publisher_count)
VOPA_FAKE_HAL_GETTER(int, drop_staged_count)
VOPA_FAKE_HAL_GETTER(bool, publisher_running)
VOPA_FAKE_HAL_GETTER(size_t, joint_reads)
VOPA_FAKE_HAL_GETTER(size_t, imu_reads)
#undef VOPA_FAKE_HAL_GETTER

std::vector<JointState> MakeJoints(size_t n, float base, float step) {
  // For n = 3, base 1.0 and step 0.5 the positions are 1.0, 1.5 and 2.0. Velocities ignore base
  // and step: 0, 0.01 and 0.02. An n of 0 gives an empty vector.
  std::vector<JointState> joints(n);
  for (size_t i = 0; i < n; ++i) {
    joints[i].name = "j" + std::to_string(i);
    joints[i].position = base + step * static_cast<float>(i);
    joints[i].velocity = 0.01f * static_cast<float>(i);
  }
  return joints;
}

}  // namespace vopa_core::testing
