// Plain records that cross the robot interface: what the robot reports and
// what the controller commands. Value types, copied freely, no invariants.
#pragma once

#include <string>

namespace vopa_core {

// One joint as read from the robot. Only the robot interface creates these;
// consumers find joints by name.
struct JointState {
  std::string name;
  float position = 0.0f;
  float velocity = 0.0f;
  float effort = 0.0f;  // carried along, read by nothing
};

// Latest inertial measurement. Default: identity attitude, zero rates.
struct ImuState {
  struct Quaternion {
    float w = 1.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
  };
  struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
  };
  Quaternion orientation;
  Vector3 angular_velocity;
  Vector3 linear_acceleration;  // read by nothing
};

// One joint's command for one control period; published under `name`.
struct JointCommand {
  std::string name;
  float position = 0.0f;
  float velocity = 0.0f;
  float effort = 0.0f;
  float kp = 30.0f;
  float kd = 1.0f;
};

// The operator's body-velocity command.
struct VelocityCommand {
  float forward = 0.0f;
  float lateral = 0.0f;
  float yaw_rate = 0.0f;
};

}  // namespace vopa_core
