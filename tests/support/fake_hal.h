// FakeHal: a scripted HalInterface for runtime and runner tests. It plays the
// robot's hardware layer: joint-state and IMU samples are set (or scripted, one
// per read) by the test, staged batches are recorded (and the one still staged
// is kept as Ros2Hal keeps it), publisher controls are counted, and the registered action-switch callback can
// be invoked as the supervisor's service call would.
//
// Thread-safe: the test thread feeds and inspects it while the control loop
// reads from it on another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hal_interface.h"

namespace vopa_core::testing {

class FakeHal : public HalInterface {
 public:
  bool Init() override;
  void Shutdown() override;
  bool GetJointStates(std::vector<JointState>& out) override;
  bool GetImuState(ImuState& out) override;
  VelocityCommand GetVelocityCommand() override;
  void PublishCommands(const std::vector<JointCommand>& commands) override;
  void StartPublisher() override;
  void StopPublisher() override;
  void CreatePublisher() override;
  void DropStagedCommands() override;
  std::chrono::steady_clock::time_point JointStateReceiptTime() const override;
  std::chrono::steady_clock::time_point ImuReceiptTime() const override;
  bool HasJointStateSample() const override;
  bool HasImuSample() const override;

  // --- test side -----------------------------------------------------------
  // The latest sample; wakes blocked readers.
  void SetJointStates(std::vector<JointState> joints);
  void SetImuState(const ImuState& imu);
  // Samples handed out one per GetJointStates call, in order; once the script
  // runs out the last one (or the SetJointStates sample) keeps being served.
  void ScriptJointStates(std::vector<std::vector<JointState>> script);
  void SetVelocityCommand(const VelocityCommand& cmd);
  // Where the receipt times come from (for example a test's loop clock, or a
  // frozen time for data that stopped); the epoch until set.
  using ReceiptSource = std::function<std::chrono::steady_clock::time_point()>;
  void SetReceiptTimes(ReceiptSource joint, ReceiptSource imu);
  // Make blocked and later reads return false, as Ros2Hal::RequestShutdown.
  void RequestShutdown();
  bool shutdown_requested() const;

  // Calls the registered callback as the switch service would; nullopt when
  // nothing is registered.
  std::optional<bool> CallActionSwitch(const std::string& action);
  bool has_action_switch_callback() const;

  std::vector<std::vector<JointCommand>> batches() const;
  std::optional<std::vector<JointCommand>> last_batch() const;
  // The batch a running publisher would send now, modelled as Ros2Hal keeps
  // it: set by PublishCommands, dropped by StopPublisher and
  // DropStagedCommands. ClearBatches leaves it alone.
  std::optional<std::vector<JointCommand>> staged_batch() const;
  size_t batch_count() const;
  // Wait until at least `n` batches were staged, or the timeout passes.
  bool WaitForBatches(size_t n, std::chrono::milliseconds timeout) const;
  void ClearBatches();

  int init_count() const;
  int shutdown_count() const;
  int create_publisher_count() const;
  int start_publisher_count() const;
  int stop_publisher_count() const;
  int drop_staged_count() const;
  bool publisher_running() const;
  size_t joint_reads() const;
  size_t imu_reads() const;

 private:
  mutable std::mutex mutex_;
  ReceiptSource joint_receipt_;
  ReceiptSource imu_receipt_;
  mutable std::condition_variable cv_;
  bool shutdown_requested_ = false;
  std::optional<std::vector<JointState>> joints_;
  std::deque<std::vector<JointState>> joint_script_;
  std::optional<ImuState> imu_;
  VelocityCommand velocity_;
  std::vector<std::vector<JointCommand>> batches_;
  std::optional<std::vector<JointCommand>> staged_;
  int init_count_ = 0;
  int shutdown_count_ = 0;
  int create_publisher_count_ = 0;
  int start_publisher_count_ = 0;
  int stop_publisher_count_ = 0;
  int drop_staged_count_ = 0;
  bool publisher_running_ = false;
  size_t joint_reads_ = 0;
  size_t imu_reads_ = 0;
};

// A joint-state vector named j0..j(n-1) with positions base + i * step.
std::vector<JointState> MakeJoints(size_t n, float base = 0.0f, float step = 0.1f);

}  // namespace vopa_core::testing
