// Exceptions of the ROS 2 layer. They mirror rclcpp's: a failure inside the
// middleware is an RclError, a topic, service or node name that breaks the ROS
// naming rules an InvalidNameError. Thrown on the caller's thread.
#pragma once

#include <stdexcept>
#include <string>

namespace vopa_ros2 {

class RclError : public std::runtime_error {
 public:
  explicit RclError(const std::string& what) : std::runtime_error(what) {}
};

class InvalidNameError : public RclError {
 public:
  explicit InvalidNameError(const std::string& what) : RclError(what) {}
};

}  // namespace vopa_ros2
