// C++ forms of the ROS 2 messages the controller exchanges, named and laid
// out as rclcpp's generated types are, and their traits: how each maps onto
// the C type that Cyclone's IDL compiler generates from ros2/idl. Plain value
// types; the conversions run on the thread that publishes or takes.
//
// Reading reuses the destination's strings and vectors, so at a steady size a
// conversion does not allocate. Writing points the C sample at the C++
// message's own strings and at a scratch vector kept by the publisher, so it
// does not allocate either at a steady size; the allocations of a
// publication happen afterwards, inside dds_write (see Publisher).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sensor_msgs/msg/Imu.h"
#include "zuvokit_msgs/msg/JointCommandArray.h"
#include "zuvokit_msgs/msg/JointStateArray.h"
#include "zuvokit_msgs/msg/VopaLocomotionVelocity.h"
#include "zuvokit_msgs/srv/SwitchAction.h"

namespace builtin_interfaces::msg {
struct Time {
  int32_t sec = 0;
  uint32_t nanosec = 0;
};
}  // namespace builtin_interfaces::msg

namespace std_msgs::msg {
struct Header {
  builtin_interfaces::msg::Time stamp;
  std::string frame_id;
};
}  // namespace std_msgs::msg

namespace geometry_msgs::msg {
struct Quaternion {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 1.0;
};
struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};
}  // namespace geometry_msgs::msg

namespace sensor_msgs::msg {
struct Imu {
  using SharedPtr = std::shared_ptr<Imu>;
  using ConstSharedPtr = std::shared_ptr<const Imu>;
  std_msgs::msg::Header header;
  geometry_msgs::msg::Quaternion orientation;
  std::array<double, 9> orientation_covariance{};
  geometry_msgs::msg::Vector3 angular_velocity;
  std::array<double, 9> angular_velocity_covariance{};
  geometry_msgs::msg::Vector3 linear_acceleration;
  std::array<double, 9> linear_acceleration_covariance{};
};
}  // namespace sensor_msgs::msg

namespace zuvokit_msgs::msg {
struct JointState {
  std::string name;
  double position = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
  double reserved = 0.0;
};
struct JointStateArray {
  using SharedPtr = std::shared_ptr<JointStateArray>;
  using ConstSharedPtr = std::shared_ptr<const JointStateArray>;
  std_msgs::msg::Header header;
  std::vector<JointState> joints;
};
struct JointCommand {
  std::string name;
  double position = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
  double stiffness = 0.0;
  double damping = 0.0;
};
struct JointCommandArray {
  using SharedPtr = std::shared_ptr<JointCommandArray>;
  using ConstSharedPtr = std::shared_ptr<const JointCommandArray>;
  std_msgs::msg::Header header;
  std::vector<JointCommand> joints;
};
struct VopaLocomotionVelocity {
  using SharedPtr = std::shared_ptr<VopaLocomotionVelocity>;
  using ConstSharedPtr = std::shared_ptr<const VopaLocomotionVelocity>;
  std_msgs::msg::Header header;
  std::string source;
  double forward_velocity = 0.0;
  double lateral_velocity = 0.0;
  double angular_velocity = 0.0;
  double reserved_0 = 0.0;
  double reserved_1 = 0.0;
};
}  // namespace zuvokit_msgs::msg

namespace zuvokit_msgs::srv {
struct SwitchAction {
  struct Request {
    using SharedPtr = std::shared_ptr<Request>;
    std::string action_name;
  };
  struct Response {
    using SharedPtr = std::shared_ptr<Response>;
    bool success = false;
    std::string message;
  };
};
}  // namespace zuvokit_msgs::srv

namespace vopa_ros2 {

// Specialised per message type: DdsType, Descriptor(), Scratch, FromDds, ToDds.
template <typename T>
struct MessageTraits;

// Specialised per service type: the request and reply DDS types (each with the
// 16-byte header fields client_guid and sequence_number) and conversions.
template <typename S>
struct ServiceTraits;

template <>
struct MessageTraits<sensor_msgs::msg::Imu> {
  using DdsType = sensor_msgs_msg_dds__Imu_;
  struct Scratch {};
  static const dds_topic_descriptor_t* Descriptor() { return &sensor_msgs_msg_dds__Imu__desc; }
  static void FromDds(const DdsType& in, sensor_msgs::msg::Imu& out);
  static void ToDds(const sensor_msgs::msg::Imu& in, DdsType& out, Scratch& scratch);
};

template <>
struct MessageTraits<zuvokit_msgs::msg::JointStateArray> {
  using DdsType = zuvokit_msgs_msg_dds__JointStateArray_;
  struct Scratch {
    std::vector<zuvokit_msgs_msg_dds__JointState_> joints;
  };
  static const dds_topic_descriptor_t* Descriptor() { return &zuvokit_msgs_msg_dds__JointStateArray__desc; }
  static void FromDds(const DdsType& in, zuvokit_msgs::msg::JointStateArray& out);
  static void ToDds(const zuvokit_msgs::msg::JointStateArray& in, DdsType& out, Scratch& scratch);
};

template <>
struct MessageTraits<zuvokit_msgs::msg::JointCommandArray> {
  using DdsType = zuvokit_msgs_msg_dds__JointCommandArray_;
  struct Scratch {
    std::vector<zuvokit_msgs_msg_dds__JointCommand_> joints;
  };
  static const dds_topic_descriptor_t* Descriptor() { return &zuvokit_msgs_msg_dds__JointCommandArray__desc; }
  static void FromDds(const DdsType& in, zuvokit_msgs::msg::JointCommandArray& out);
  static void ToDds(const zuvokit_msgs::msg::JointCommandArray& in, DdsType& out, Scratch& scratch);
};

template <>
struct MessageTraits<zuvokit_msgs::msg::VopaLocomotionVelocity> {
  using DdsType = zuvokit_msgs_msg_dds__VopaLocomotionVelocity_;
  struct Scratch {};
  static const dds_topic_descriptor_t* Descriptor() {
    return &zuvokit_msgs_msg_dds__VopaLocomotionVelocity__desc;
  }
  static void FromDds(const DdsType& in, zuvokit_msgs::msg::VopaLocomotionVelocity& out);
  static void ToDds(const zuvokit_msgs::msg::VopaLocomotionVelocity& in, DdsType& out, Scratch& scratch);
};

template <>
struct ServiceTraits<zuvokit_msgs::srv::SwitchAction> {
  using Request = zuvokit_msgs::srv::SwitchAction::Request;
  using Response = zuvokit_msgs::srv::SwitchAction::Response;
  using DdsRequest = zuvokit_msgs_srv_dds__SwitchAction_Request_;
  using DdsResponse = zuvokit_msgs_srv_dds__SwitchAction_Response_;
  static const dds_topic_descriptor_t* RequestDescriptor() {
    return &zuvokit_msgs_srv_dds__SwitchAction_Request__desc;
  }
  static const dds_topic_descriptor_t* ResponseDescriptor() {
    return &zuvokit_msgs_srv_dds__SwitchAction_Response__desc;
  }
  static void RequestFromDds(const DdsRequest& in, Request& out);
  // `out` points into `in`; header fields are left to the caller.
  static void ResponseToDds(const Response& in, DdsResponse& out);
};

}  // namespace vopa_ros2
