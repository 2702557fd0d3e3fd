#pragma once

#include <string>
#include <vector>

namespace vopa_core {

// The robot's identity, its three ROS 2 topics and its command rate, read once from robot.yaml by `main`
// on the main thread and then copied into whoever needs it.
struct RobotConfig {
  std::string robot_name;
  std::string joint_command_topic = "/zuvo/hal/joint/command";
  std::string joint_state_topic = "/zuvo/hal/joint/state";
  std::string imu_topic = "/zuvo/hal/imu/state";
  // Hz; within [kMinPublishFrequencyHz, kMaxPublishFrequencyHz] after parsing (config/publish_frequency.h),
  // since the loop and publisher periods derive from it.
  float joint_command_publish_frequency = 500.0f;
  // Carried only; nothing reads it.
  std::vector<std::string> joint_order;
};

}  // namespace vopa_core
