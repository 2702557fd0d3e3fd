// Forward kinematics of the first five joints of each leg, for the foot
// alignment test of the stand/walk gate: ankle positions in the base frame
// and the hip point between them. Shared by the walk-run and
// whole-body-control runners.
//
// Pure functions over the 22 body joint positions; control thread of the
// calling runner; no allocation.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "locomotion/body_model.h"

namespace vopa_core {

// Left ankle x, y; right ankle x, y; hip point x, y (the ankle midpoint).
struct AnkleHipPositions {
  float left_x = 0.0f;
  float left_y = 0.0f;
  float right_x = 0.0f;
  float right_y = 0.0f;
  float hip_x = 0.0f;
  float hip_y = 0.0f;
};

// R ← R·Rx(roll_i)·Rot(axis_i, q_i), p ← p + R·origin_i for the leg's joints 0
// to 4, q_i = positions[first + i] (0 beyond the 22 joints). `left` picks the
// leg's geometry (the right leg mirrors y and every fixed roll).
Eigen::Vector3f LegAnklePosition(const BodyJointArray& positions, std::size_t first, bool left);

// The same over a plain list of joint positions: entries past the 22 body
// joints are ignored, and joints past the list or before a negative `first`
// read 0.
Eigen::Vector3f LegAnklePosition(const std::vector<float>& positions, int first, bool left);

// The two ankles' x and y and the hip point between them.
AnkleHipPositions AnkleHipFromAnkles(const Eigen::Vector3f& left, const Eigen::Vector3f& right);

// Both ankles (left from joint 0, right from joint 6) and the hip point.
AnkleHipPositions AnkleHipFromPositions(const BodyJointArray& positions);

}  // namespace vopa_core
