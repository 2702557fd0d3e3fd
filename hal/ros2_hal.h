// Ros2Hal: the controller's robot interface over ROS 2. It owns one node,
// "vopa_core_r9x", that subscribes to the robot's joint states and IMU data
// and to the operator's velocity command, serves "~/switch_action" for the
// supervisor, and republishes the latest staged joint commands at a fixed
// rate from a publisher thread of its own.
//
// Owned by main. Threads: the subscription callbacks and the service run on
// the spin thread (which spins GetNode()); the getters, GetVelocityCommand and
// the command operations are called from the control thread; RequestShutdown
// comes from the signal thread; the publisher thread is started and stopped
// from the control thread. Shared state is guarded per kind (joints, IMU,
// staged commands); the velocity command is three relaxed atomics. The
// callbacks reach into this object, so it must outlive the spinning of its
// node: main joins the spin thread before it destroys the interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hal_interface.h"
#include "core/loop_clock.h"
#include "core/robot_types.h"
#include "ros2/messages.h"
#include "ros2/node.h"

namespace vopa_core {

class Ros2Hal : public HalInterface {
 public:
  using SwitchAction = zuvokit_msgs::srv::SwitchAction;

  // Stores the topics and the publish rate (as the configuration reader
  // admitted it); creates nothing and never fails.
  // `publisher_clock` paces the publisher thread; without one it runs on the
  // steady clock with a wait that StopPublisher interrupts (tests pass a
  // clock they step).
  Ros2Hal(const std::string& joint_command_topic, const std::string& joint_state_topic,
          const std::string& imu_topic, float publish_frequency,
          std::shared_ptr<LoopClock> publisher_clock = nullptr);
  ~Ros2Hal() override;

  Ros2Hal(const Ros2Hal&) = delete;
  Ros2Hal& operator=(const Ros2Hal&) = delete;

  // Creates the node, the three subscriptions and the service. Needs an
  // initialised ROS 2 context; name and middleware failures throw.
  bool Init() override;
  void Shutdown() override;
  bool GetJointStates(std::vector<JointState>& out) override;
  bool GetImuState(ImuState& out) override;
  std::chrono::steady_clock::time_point JointStateReceiptTime() const override;
  std::chrono::steady_clock::time_point ImuReceiptTime() const override;
  bool HasJointStateSample() const override;
  bool HasImuSample() const override;
  VelocityCommand GetVelocityCommand() override;
  void PublishCommands(const std::vector<JointCommand>& commands) override;
  void StartPublisher() override;
  // Interrupts the thread's wait at once, joins it and drops the staged batch.
  void StopPublisher() override;
  void CreatePublisher() override;
  // Forgets the staged batch (a publication already copied may still go out);
  // the thread sends nothing until the next PublishCommands.
  void DropStagedCommands() override;

  // Releases every waiting getter with false, for good; safe from any thread.
  void RequestShutdown();

  void HandleSwitchAction(const std::shared_ptr<SwitchAction::Request> request,
                          std::shared_ptr<SwitchAction::Response> response);

  std::shared_ptr<vopa_ros2::Node> GetNode() const { return node_; }

  // The publisher thread's period for a rate in Hz, computed in single
  // precision and truncated (500 Hz gives 2,000,000 ns). A rate outside the
  // usable range (config/publish_frequency.h) gives the period of the
  // default rate, 500 Hz.
  static int64_t PublishPeriodNs(float publish_frequency);

 private:
  void PublisherThread();
  void OnJointStates(const zuvokit_msgs::msg::JointStateArray& msg);
  void OnImu(const sensor_msgs::msg::Imu& msg);
  void OnVelocity(const zuvokit_msgs::msg::VopaLocomotionVelocity& msg);
  void SetShutdownAndWake();
  void JoinPublisher();
  // The publisher thread's clock and its wait for the next deadline, which
  // returns at once when that has passed; on the steady clock StopPublisher
  // and a shutdown request end it at once.
  LoopClock::TimePoint PublisherNow() const;
  void WaitForDeadline(LoopClock::TimePoint deadline);

  std::shared_ptr<vopa_ros2::Node> node_;
  std::shared_ptr<vopa_ros2::Publisher<zuvokit_msgs::msg::JointCommandArray>> command_publisher_;
  std::shared_ptr<vopa_ros2::Subscription<zuvokit_msgs::msg::JointStateArray>> joint_state_sub_;
  std::shared_ptr<vopa_ros2::Subscription<sensor_msgs::msg::Imu>> imu_sub_;
  std::shared_ptr<vopa_ros2::Subscription<zuvokit_msgs::msg::VopaLocomotionVelocity>> velocity_sub_;

  std::string joint_command_topic_;
  std::string joint_state_topic_;
  std::string imu_topic_;
  float publish_frequency_;
  std::shared_ptr<LoopClock> publisher_clock_;

  std::mutex joint_mutex_;
  std::mutex imu_mutex_;
  std::vector<JointState> joint_states_;
  ImuState imu_state_;
  std::atomic<bool> joint_received_{false};
  std::atomic<bool> imu_received_{false};
  // Steady-clock nanoseconds at which the newest sample of each arrived.
  std::atomic<int64_t> joint_receipt_ns_{0};
  std::atomic<int64_t> imu_receipt_ns_{0};
  std::atomic<float> vel_forward_{0.0f};
  std::atomic<float> vel_lateral_{0.0f};
  std::atomic<float> vel_yaw_rate_{0.0f};

  std::mutex command_mutex_;
  zuvokit_msgs::msg::JointCommandArray staged_msg_;
  // A batch is staged: set by PublishCommands, cleared when the staged batch
  // is dropped (StopPublisher, DropStagedCommands); the elements stay
  // allocated either way.
  bool staged_allocated_ = false;
  // Bumped under command_mutex_ whenever the staged names change, also at an
  // unchanged count, so the publisher thread re-copies them.
  uint64_t staged_names_version_ = 0;
  // Batches refused for a non-finite value; control thread only.
  uint64_t refused_batches_ = 0;
  std::thread publisher_thread_;
  std::atomic<bool> publisher_running_{false};
  // Guards nothing but the publisher thread's wait: publisher_running_ and
  // shutdown_requested_ are changed under it before the wake-up.
  std::mutex publisher_wake_mutex_;
  std::condition_variable publisher_wake_cv_;

  std::condition_variable joint_cv_;
  std::condition_variable imu_cv_;
  std::atomic<bool> shutdown_requested_{false};
  std::shared_ptr<vopa_ros2::Service<SwitchAction>> switch_action_service_;
};

}  // namespace vopa_core
