#include "hal/ros2_hal.h"

#include <spdlog/spdlog.h>
#include <sys/prctl.h>

#include <cmath>
#include <exception>

#include "config/publish_frequency.h"
#include "core/log_escape.h"
#include "core/tick_helpers.h"
#include "ros2/context.h"

namespace vopa_core {
namespace {

vopa_ros2::QoS SensorQos() { return vopa_ros2::QoS(1).BestEffort().DurabilityVolatile(); }

}  // namespace

Ros2Hal::Ros2Hal(const std::string& joint_command_topic, const std::string& joint_state_topic,
                 const std::string& imu_topic, float publish_frequency,
                 std::shared_ptr<LoopClock> publisher_clock)
    : joint_command_topic_(joint_command_topic),
      joint_state_topic_(joint_state_topic),
      imu_topic_(imu_topic),
      publish_frequency_(publish_frequency),
      publisher_clock_(std::move(publisher_clock)) {}

Ros2Hal::~Ros2Hal() {
  SetShutdownAndWake();
  publisher_running_.store(false);
  JoinPublisher();
  node_.reset();
}

bool Ros2Hal::Init() {
  static const std::string kVelCmdTopic = "/zuvo/vopa/locomotion/velocity";
  node_ = std::make_shared<vopa_ros2::Node>("vopa_core_r9x");
  const vopa_ros2::QoS qos = SensorQos();
  joint_state_sub_ = node_->CreateSubscription<zuvokit_msgs::msg::JointStateArray>(
      joint_state_topic_, qos,
      [this](std::shared_ptr<const zuvokit_msgs::msg::JointStateArray> msg) { OnJointStates(*msg); });
  imu_sub_ = node_->CreateSubscription<sensor_msgs::msg::Imu>(
      imu_topic_, qos, [this](std::shared_ptr<const sensor_msgs::msg::Imu> msg) { OnImu(*msg); });
  velocity_sub_ = node_->CreateSubscription<zuvokit_msgs::msg::VopaLocomotionVelocity>(
      kVelCmdTopic, qos,
      [this](std::shared_ptr<const zuvokit_msgs::msg::VopaLocomotionVelocity> msg) { OnVelocity(*msg); });
  spdlog::warn("[HAL] Velocity command subscription CREATED: topic={}, qos=best_effort", kVelCmdTopic);
  switch_action_service_ = node_->CreateService<SwitchAction>(
      "~/switch_action",
      [this](const std::shared_ptr<SwitchAction::Request> request,
             std::shared_ptr<SwitchAction::Response> response) { HandleSwitchAction(request, response); },
      vopa_ros2::ServicesQoS());
  spdlog::info("[HAL] Initialized: cmd={}, state={}, imu={}, srv=~/switch_action", joint_command_topic_,
               joint_state_topic_, imu_topic_);
  return true;
}

void Ros2Hal::SetShutdownAndWake() {
  // Set the flag under each waiter's mutex so that a getter (or the
  // publisher thread) that has just found it clear is already waiting when
  // the wake-up comes.
  for (std::mutex* mutex : {&joint_mutex_, &imu_mutex_, &publisher_wake_mutex_}) {
    std::lock_guard<std::mutex> lock(*mutex);
    shutdown_requested_.store(true);
  }
  joint_cv_.notify_all();
  imu_cv_.notify_all();
  publisher_wake_cv_.notify_all();
}

void Ros2Hal::RequestShutdown() { SetShutdownAndWake(); }

void Ros2Hal::Shutdown() {
  SetShutdownAndWake();
  StopPublisher();
  node_.reset();
}

bool Ros2Hal::GetJointStates(std::vector<JointState>& out) {
  std::unique_lock<std::mutex> lock(joint_mutex_);
  joint_cv_.wait(lock, [this] { return joint_received_.load() || shutdown_requested_.load(); });
  if (shutdown_requested_.load()) {
    return false;
  }
  out = joint_states_;
  return true;
}

bool Ros2Hal::GetImuState(ImuState& out) {
  std::unique_lock<std::mutex> lock(imu_mutex_);
  imu_cv_.wait(lock, [this] { return imu_received_.load() || shutdown_requested_.load(); });
  if (shutdown_requested_.load()) {
    return false;
  }
  out = imu_state_;
  return true;
}

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point FromNanos(int64_t ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

std::chrono::steady_clock::time_point Ros2Hal::JointStateReceiptTime() const {
  return FromNanos(joint_receipt_ns_.load(std::memory_order_relaxed));
}

std::chrono::steady_clock::time_point Ros2Hal::ImuReceiptTime() const {
  return FromNanos(imu_receipt_ns_.load(std::memory_order_relaxed));
}

bool Ros2Hal::HasJointStateSample() const { return joint_received_.load() || shutdown_requested_.load(); }

bool Ros2Hal::HasImuSample() const { return imu_received_.load() || shutdown_requested_.load(); }

VelocityCommand Ros2Hal::GetVelocityCommand() {
  VelocityCommand command;
  command.forward = vel_forward_.load(std::memory_order_relaxed);
  command.lateral = vel_lateral_.load(std::memory_order_relaxed);
  command.yaw_rate = vel_yaw_rate_.load(std::memory_order_relaxed);
  return command;
}

void Ros2Hal::OnJointStates(const zuvokit_msgs::msg::JointStateArray& msg) {
  std::lock_guard<std::mutex> lock(joint_mutex_);
  // The list is replaced, never merged; resizing in place keeps the capacity
  // of the list and of its name strings from one message to the next.
  joint_states_.resize(msg.joints.size());
  for (size_t i = 0; i < msg.joints.size(); ++i) {
    const auto& element = msg.joints[i];
    JointState& state = joint_states_[i];
    state.name = element.name;
    state.position = static_cast<float>(element.position);
    state.velocity = static_cast<float>(element.velocity);
    state.effort = static_cast<float>(element.effort);
  }
  joint_receipt_ns_.store(SteadyNanos(), std::memory_order_relaxed);
  joint_received_.store(true);
  joint_cv_.notify_all();
}

void Ros2Hal::OnImu(const sensor_msgs::msg::Imu& msg) {
  std::lock_guard<std::mutex> lock(imu_mutex_);
  imu_state_.orientation.w = static_cast<float>(msg.orientation.w);
  imu_state_.orientation.x = static_cast<float>(msg.orientation.x);
  imu_state_.orientation.y = static_cast<float>(msg.orientation.y);
  imu_state_.orientation.z = static_cast<float>(msg.orientation.z);
  imu_state_.angular_velocity.x = static_cast<float>(msg.angular_velocity.x);
  imu_state_.angular_velocity.y = static_cast<float>(msg.angular_velocity.y);
  imu_state_.angular_velocity.z = static_cast<float>(msg.angular_velocity.z);
  imu_state_.linear_acceleration.x = static_cast<float>(msg.linear_acceleration.x);
  imu_state_.linear_acceleration.y = static_cast<float>(msg.linear_acceleration.y);
  imu_state_.linear_acceleration.z = static_cast<float>(msg.linear_acceleration.z);
  imu_receipt_ns_.store(SteadyNanos(), std::memory_order_relaxed);
  imu_received_.store(true);
  imu_cv_.notify_all();
}

void Ros2Hal::OnVelocity(const zuvokit_msgs::msg::VopaLocomotionVelocity& msg) {
  // Counts every message for the life of the process: unsigned 64 bits never
  // wrap at any message rate.
  static uint64_t msg_count = 0;
  const float forward = static_cast<float>(msg.forward_velocity);
  const float lateral = static_cast<float>(msg.lateral_velocity);
  const float yaw_rate = static_cast<float>(msg.angular_velocity);
  vel_forward_.store(forward, std::memory_order_relaxed);
  vel_lateral_.store(lateral, std::memory_order_relaxed);
  vel_yaw_rate_.store(yaw_rate, std::memory_order_relaxed);
  if (msg_count < 5) {
    spdlog::info("[HAL] Received velocity command #{}: fwd={:.3f} lat={:.3f} ang={:.3f}", msg_count, forward,
                 lateral, yaw_rate);
  } else if (forward != 0.0f || lateral != 0.0f || yaw_rate != 0.0f) {
    spdlog::debug("[HAL] Received velocity command #{}: fwd={:.3f} lat={:.3f} ang={:.3f}", msg_count, forward,
                  lateral, yaw_rate);
  }
  ++msg_count;
}

void Ros2Hal::HandleSwitchAction(const std::shared_ptr<SwitchAction::Request> request,
                                 std::shared_ptr<SwitchAction::Response> response) {
  const std::string& action_name = request->action_name;
  const std::string logged_name = EscapeForLog(action_name);
  spdlog::info("[HAL] Received switch action request: {}", logged_name);
  if (!action_switch_callback_) {
    response->success = false;
    response->message = "No action switch callback registered";
    spdlog::error("[HAL] No action switch callback registered");
    return;
  }
  try {
    response->success = action_switch_callback_(action_name);
    response->message = response->success ? "Action switch successful" : "Action switch failed";
    spdlog::info("[HAL] Switch action result: {} - {}", logged_name, response->message);
  } catch (const std::exception& e) {
    response->success = false;
    response->message = std::string("Exception: ") + e.what();
    spdlog::error("[HAL] Switch action exception: {}", EscapeForLog(e.what()));
  } catch (...) {
    // Anything else thrown by the callback would end the spin thread and with
    // it every subscription; answer the supervisor instead.
    response->success = false;
    response->message = "Exception: unknown exception";
    spdlog::error("[HAL] Switch action exception: {}", "unknown exception");
  }
}

void Ros2Hal::CreatePublisher() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  if (command_publisher_) {
    return;
  }
  if (!node_) {
    spdlog::error(
        "[HAL] Cannot create the command publisher: no node (Init not called or already shut down)");
    return;
  }
  command_publisher_ =
      node_->CreatePublisher<zuvokit_msgs::msg::JointCommandArray>(joint_command_topic_, SensorQos());
}

void Ros2Hal::PublishCommands(const std::vector<JointCommand>& commands) {
  // Last line of defence: a non-finite value never reaches the robot. The
  // batch is refused whole and the previously staged one stays in place.
  for (const JointCommand& c : commands) {
    if (!(std::isfinite(c.position) && std::isfinite(c.velocity) && std::isfinite(c.effort) &&
          std::isfinite(c.kp) && std::isfinite(c.kd))) {
      ++refused_batches_;
      if (EveryNthCount(refused_batches_, kLogEvery, LogRhythm::kFromStart)) {
        spdlog::error(
            "[HAL] Refusing joint command batch: non-finite value for joint {} (last batch kept, {} refused)",
            EscapeForLog(c.name), refused_batches_);
      }
      return;
    }
  }
  std::lock_guard<std::mutex> lock(command_mutex_);
  auto& joints = staged_msg_.joints;
  const size_t n = commands.size();
  if (!staged_allocated_ || joints.size() != n) {
    joints.resize(n);
    for (size_t i = 0; i < n; ++i) {
      joints[i].name = commands[i].name;
    }
    staged_allocated_ = true;
    ++staged_names_version_;
    spdlog::info("[HAL] (Re)allocated JointCommandArray for {} joints", n);
  } else {
    // Same count: a batch for other joints, or the same joints in another
    // order, must still go out under its own names.
    bool renamed = false;
    for (size_t i = 0; i < n; ++i) {
      if (joints[i].name != commands[i].name) {
        joints[i].name = commands[i].name;
        renamed = true;
      }
    }
    if (renamed) {
      ++staged_names_version_;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const JointCommand& command = commands[i];
    auto& element = joints[i];
    element.position = command.position;
    element.velocity = command.velocity;
    element.effort = command.effort;
    element.stiffness = command.kp;
    element.damping = command.kd;
  }
}

void Ros2Hal::StartPublisher() {
  if (publisher_running_.load()) {
    return;
  }
  JoinPublisher();  // a thread that ended by itself and was stopped is already joined
  publisher_running_.store(true);
  publisher_thread_ = std::thread(&Ros2Hal::PublisherThread, this);
}

void Ros2Hal::StopPublisher() {
  if (publisher_running_.load()) {
    {
      // Cleared under the wake mutex, so the thread cannot miss the wake-up
      // between its check and its wait.
      std::lock_guard<std::mutex> lock(publisher_wake_mutex_);
      publisher_running_.store(false);
    }
    publisher_wake_cv_.notify_all();
    JoinPublisher();
  }
  // Whoever starts the thread again starts it for a runner that has yet to
  // stage its first batch: the old one must not go out meanwhile.
  DropStagedCommands();
}

void Ros2Hal::DropStagedCommands() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  // The elements keep their storage; the next batch is staged as a first one
  // (names copied, reallocation logged), and until then the thread sends
  // nothing.
  staged_allocated_ = false;
}

LoopClock::TimePoint Ros2Hal::PublisherNow() const {
  return publisher_clock_ ? publisher_clock_->Now() : std::chrono::steady_clock::now();
}

void Ros2Hal::WaitForDeadline(LoopClock::TimePoint deadline) {
  if (publisher_clock_) {
    publisher_clock_->SleepUntil(deadline);
    return;
  }
  if (std::chrono::steady_clock::now() >= deadline) return;
  std::unique_lock<std::mutex> lock(publisher_wake_mutex_);
  publisher_wake_cv_.wait_until(lock, deadline,
                                [this] { return !publisher_running_.load() || shutdown_requested_.load(); });
}

void Ros2Hal::JoinPublisher() {
  if (publisher_thread_.joinable()) {
    publisher_thread_.join();
  }
}

int64_t Ros2Hal::PublishPeriodNs(float publish_frequency) { return PublishPeriodNanos(publish_frequency); }

void Ros2Hal::PublisherThread() {
  // The kernel may defer a sleeping thread's wake-up by its timer slack
  // (50 us by default), a quarter of a period at 2 kHz: keep it small so the
  // publications stay on their grid.
  (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  const std::chrono::nanoseconds period(PublishPeriodNs(publish_frequency_));
  LoopClock::TimePoint deadline = PublisherNow() + period;
  zuvokit_msgs::msg::JointCommandArray own_msg;
  bool names_synced = false;
  uint64_t names_version = 0;
  uint64_t failures = 0;

  while (publisher_running_.load() && !shutdown_requested_.load()) {
    if (!vopa_ros2::Ok()) {
      break;
    }
    std::unique_lock<std::mutex> lock(command_mutex_);
    if (staged_allocated_ && !staged_msg_.joints.empty()) {
      const auto& staged = staged_msg_.joints;
      if (!names_synced || own_msg.joints.size() != staged.size() || names_version != staged_names_version_) {
        own_msg.joints.resize(staged.size());
        for (size_t i = 0; i < staged.size(); ++i) {
          own_msg.joints[i].name = staged[i].name;
        }
        names_version = staged_names_version_;
      }
      for (size_t i = 0; i < staged.size(); ++i) {
        auto& element = own_msg.joints[i];
        element.position = staged[i].position;
        element.velocity = staged[i].velocity;
        element.effort = staged[i].effort;
        element.stiffness = staged[i].stiffness;
        element.damping = staged[i].damping;
      }
      auto* publisher = command_publisher_.get();
      lock.unlock();
      if (publisher != nullptr && !publisher->Publish(own_msg) && vopa_ros2::Ok()) {
        // Refusals after shutdown are expected and silent; others are rare
        // and logged sparingly.
        if (EveryNthCount(++failures, 1000)) {
          spdlog::error("[HAL] Joint command publication failed ({} so far)", failures);
        }
      }
      names_synced = true;
    } else {
      lock.unlock();
    }
    // After a stall (the process was stopped, the thread starved) the robot
    // gets the current batch once and the schedule restarts from now: the
    // missed periods are not sent as a burst of identical batches.
    const LoopClock::TimePoint now = PublisherNow();
    if (const LoopClock::TimePoint due = deadline; const int64_t skipped = SkipStall(deadline, now, period)) {
      spdlog::warn("[HAL] Command publisher fell {:.1f}ms behind its schedule, skipping {} periods",
                   std::chrono::duration<double, std::milli>(now - due).count(), skipped);
    }
    WaitForDeadline(deadline);
    deadline += period;
  }
}

}  // namespace vopa_core
