/*
 * Converts between the C++ messages and the C structs Cyclone works with, under different
 * ownership in each direction. FromDds and RequestFromDds copy deeply, so the result no longer
 * depends on the DDS sample. ToDds and ResponseToDds copy numbers but borrow strings and
 * sequences, so the C++ message, and Scratch where joints are sent, must stay alive and unchanged
 * while the C struct is in use. Small helpers hold the shared rules for strings, headers and
 * sequences.
 */
#include "ros2/messages.h"

#include <cstring>

namespace vopa_ros2 {
namespace {

// Cyclone reads C strings through non-const pointers but does not write them
// on the publishing side.
char* CString(const std::string& s) { return const_cast<char*>(s.c_str()); }

// A null C string reads as empty; assigning a null pointer to std::string would be undefined.
void AssignString(std::string& out, const char* in) {
  if (in == nullptr) {
    out.clear();
  } else {
    out.assign(in);
  }
}

void HeaderFromDds(const std_msgs_msg_dds__Header_& in, std_msgs::msg::Header& out) {
  out.stamp.sec = in.stamp.sec;
  out.stamp.nanosec = in.stamp.nanosec;
  AssignString(out.frame_id, in.frame_id);
}

void HeaderToDds(const std_msgs::msg::Header& in, std_msgs_msg_dds__Header_& out) {
  out.stamp.sec = in.stamp.sec;
  out.stamp.nanosec = in.stamp.nanosec;
  out.frame_id = CString(in.frame_id);
}

// Call it once elems has its final size, since a later resize may move the data and leave _buffer
// dangling. Twelve elements give _length and _maximum 12; none give 0 and a null buffer. With
// _release false Cyclone does not free memory the vector owns.
template <typename Seq, typename Elem>
void PointSequence(Seq& seq, std::vector<Elem>& elems) {
  seq._maximum = static_cast<uint32_t>(elems.size());
  seq._length = static_cast<uint32_t>(elems.size());
  seq._buffer = elems.empty() ? nullptr : elems.data();
  seq._release = false;
}

}  // namespace

void MessageTraits<sensor_msgs::msg::Imu>::FromDds(const DdsType& in, sensor_msgs::msg::Imu& out) {
  HeaderFromDds(in.header, out.header);
  // Filled by position, so the order must follow the members of Quaternion: x, y, z, w.
  out.orientation = {in.orientation.x, in.orientation.y, in.orientation.z, in.orientation.w};
  out.angular_velocity = {in.angular_velocity.x, in.angular_velocity.y, in.angular_velocity.z};
  out.linear_acceleration = {in.linear_acceleration.x, in.linear_acceleration.y, in.linear_acceleration.z};
  // The C array sets the byte count, which must not exceed the 72 bytes (9 doubles) of the
  // std::array.
  std::memcpy(out.orientation_covariance.data(), in.orientation_covariance,
              sizeof(in.orientation_covariance));
  std::memcpy(out.angular_velocity_covariance.data(), in.angular_velocity_covariance,
              sizeof(in.angular_velocity_covariance));
  std::memcpy(out.linear_acceleration_covariance.data(), in.linear_acceleration_covariance,
              sizeof(in.linear_acceleration_covariance));
}

// There is no sequence to build, hence the unnamed Scratch; frame_id is the one borrowed pointer.
void MessageTraits<sensor_msgs::msg::Imu>::ToDds(const sensor_msgs::msg::Imu& in, DdsType& out, Scratch&) {
  HeaderToDds(in.header, out.header);
  out.orientation = {in.orientation.x, in.orientation.y, in.orientation.z, in.orientation.w};
  out.angular_velocity = {in.angular_velocity.x, in.angular_velocity.y, in.angular_velocity.z};
  out.linear_acceleration = {in.linear_acceleration.x, in.linear_acceleration.y, in.linear_acceleration.z};
  std::memcpy(out.orientation_covariance, in.orientation_covariance.data(),
              sizeof(out.orientation_covariance));
  std::memcpy(out.angular_velocity_covariance, in.angular_velocity_covariance.data(),
              sizeof(out.angular_velocity_covariance));
  std::memcpy(out.linear_acceleration_covariance, in.linear_acceleration_covariance.data(),
              sizeof(out.linear_acceleration_covariance));
}

void MessageTraits<zuvokit_msgs::msg::JointStateArray>::FromDds(const DdsType& in,
                                                                zuvokit_msgs::msg::JointStateArray& out) {
  HeaderFromDds(in.header, out.header);
  // Shrinks or grows to the received count: 12 joints held and 10 received leaves 10. The loop
  // overwrites all five fields, so reused elements keep nothing from the previous message.
  out.joints.resize(in.joints._length);
  for (uint32_t i = 0; i < in.joints._length; ++i) {
    const auto& src = in.joints._buffer[i];
    auto& dst = out.joints[i];
    AssignString(dst.name, src.name);
    dst.position = src.position;
    dst.velocity = src.velocity;
    dst.effort = src.effort;
    dst.reserved = src.reserved;
  }
}

void MessageTraits<zuvokit_msgs::msg::JointStateArray>::ToDds(const zuvokit_msgs::msg::JointStateArray& in,
                                                              DdsType& out, Scratch& scratch) {
  HeaderToDds(in.header, out.header);
  // Sized before filling. Each C joint's name points into in.joints, not into scratch.
  scratch.joints.resize(in.joints.size());
  for (size_t i = 0; i < in.joints.size(); ++i) {
    const auto& src = in.joints[i];
    // Positional: the values must keep the member order of the generated C struct, as neighbouring
    // numbers would swap without a compile error.
    scratch.joints[i] = {CString(src.name), src.position, src.velocity, src.effort, src.reserved};
  }
  PointSequence(out.joints, scratch.joints);
}

void MessageTraits<zuvokit_msgs::msg::JointCommandArray>::FromDds(const DdsType& in,
                                                                  zuvokit_msgs::msg::JointCommandArray& out) {
  HeaderFromDds(in.header, out.header);
  // A field added to JointCommand needs a line in this loop and a value in ToDds, or reused
  // elements would show old data.
  out.joints.resize(in.joints._length);
  for (uint32_t i = 0; i < in.joints._length; ++i) {
    const auto& src = in.joints._buffer[i];
    auto& dst = out.joints[i];
    AssignString(dst.name, src.name);
    dst.position = src.position;
    dst.velocity = src.velocity;
    dst.effort = src.effort;
    dst.stiffness = src.stiffness;
    dst.damping = src.damping;
  }
}

void MessageTraits<zuvokit_msgs::msg::JointCommandArray>::ToDds(
    const zuvokit_msgs::msg::JointCommandArray& in, DdsType& out, Scratch& scratch) {
  HeaderToDds(in.header, out.header);
  scratch.joints.resize(in.joints.size());
  for (size_t i = 0; i < in.joints.size(); ++i) {
    const auto& src = in.joints[i];
    scratch.joints[i] = {CString(src.name), src.position,  src.velocity,
                         src.effort,        src.stiffness, src.damping};
  }
  PointSequence(out.joints, scratch.joints);
}

void MessageTraits<zuvokit_msgs::msg::VopaLocomotionVelocity>::FromDds(
    const DdsType& in, zuvokit_msgs::msg::VopaLocomotionVelocity& out) {
  HeaderFromDds(in.header, out.header);
  AssignString(out.source, in.source);
  out.forward_velocity = in.forward_velocity;
  out.lateral_velocity = in.lateral_velocity;
  out.angular_velocity = in.angular_velocity;
  out.reserved_0 = in.reserved_0;
  out.reserved_1 = in.reserved_1;
}

void MessageTraits<zuvokit_msgs::msg::VopaLocomotionVelocity>::ToDds(
    const zuvokit_msgs::msg::VopaLocomotionVelocity& in, DdsType& out, Scratch&) {
  HeaderToDds(in.header, out.header);
  // A second borrowed string beside frame_id, with the same lifetime rule.
  out.source = CString(in.source);
  out.forward_velocity = in.forward_velocity;
  out.lateral_velocity = in.lateral_velocity;
  out.angular_velocity = in.angular_velocity;
  out.reserved_0 = in.reserved_0;
  out.reserved_1 = in.reserved_1;
}

// client_guid and sequence_number are not carried into Request, so whoever replies has to keep
// them from the DDS sample.
void ServiceTraits<zuvokit_msgs::srv::SwitchAction>::RequestFromDds(const DdsRequest& in, Request& out) {
  AssignString(out.action_name, in.action_name);
}

// An empty message is sent as a pointer to an empty string, not as null.
void ServiceTraits<zuvokit_msgs::srv::SwitchAction>::ResponseToDds(const Response& in, DdsResponse& out) {
  out.success = in.success;
  out.message = CString(in.message);
}

}  // namespace vopa_ros2
