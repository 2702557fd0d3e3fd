/*
 * Expands a compile-time table of per-joint numbers into Eigen vectors and matrices and groups
 * them into serial chains. The first call to BodyChains builds everything and later calls return
 * the same object. Each chain points into the joint and link arrays of that object, so callers can
 * keep the pointers while the program runs. AxisRotation serves the construction, for the fixed
 * rolls, as well as outside callers.
 */
#include "locomotion/body_model.h"

#include <cmath>

namespace vopa_core {
namespace {

// Plain floats in the order the table's initializers list them, so reordering the fields would
// silently reassign the numbers. The roll is in radians: 0.34907 is about 20°.
struct Row {
  int32_t axis;
  float roll;
  float ox, oy, oz;
  float mass;
  float cx, cy, cz;
};

// One row per body joint, in joint order.
constexpr Row kRows[kBodyJointCount] = {
    // left leg
    {1, -0.34907f, 0.0015f, 0.067658f, 0.021375f, 0.696327f, 0.003139f, 0.033028f, -0.030754f},
    {0, 0.34907f, 0.0f, 0.036796f, -0.034098f, 0.188518f, 0.00354f, 0.000299f, -0.022647f},
    {2, 0.0f, 0.0f, 0.0f, -0.05825f, 0.759506f, -0.000608f, -0.000198f, -0.032016f},
    {1, 0.0f, -0.015f, 0.0f, -0.107f, 1.197351f, 0.006329f, 0.001366f, -0.043368f},
    {1, 0.0f, 0.015015f, 0.0f, -0.16999f, 0.397763f, -0.002114f, -0.000028f, -0.018044f},
    {0, 0.0f, -0.0069f, -0.000015787f, -0.02f, 0.342539f, 0.026132f, 0.000017f, -0.022968f},
    // right leg
    {1, 0.34907f, 0.0015f, -0.067658f, 0.021375f, 0.696314f, 0.00314f, -0.033672f, -0.030679f},
    {0, -0.34907f, 0.0f, -0.036796f, -0.034098f, 0.188522f, 0.003539f, 0.000239f, -0.022645f},
    {2, 0.0f, 0.0f, 0.0f, -0.05825f, 0.75936f, -0.000604f, 0.000328f, -0.032019f},
    {1, 0.0f, -0.015f, 0.0f, -0.107f, 1.195955f, 0.006287f, -0.001453f, -0.043471f},
    {1, 0.0f, 0.015015f, 0.0f, -0.16999f, 0.397763f, -0.002114f, 0.000004f, -0.018044f},
    {0, 0.0f, -0.0069f, 0.000015787f, -0.02f, 0.342539f, 0.026171f, 0.000017f, -0.022968f},
    // waist
    {0, 0.0f, 0.0015f, 0.0f, 0.0895f, 0.117081f, 0.002809f, 0.0f, 0.022452f},
    {2, 0.0f, 0.0f, 0.0f, 0.041f, 4.079004f, -0.011325f, -0.000181f, 0.11256f},
    // left arm
    {1, 0.087266f, -0.01f, 0.086836f, 0.17439f, 0.368166f, 0.003944f, 0.034891f, -0.000087f},
    {0, -0.087266f, 0.0f, 0.0358f, 0.0f, 0.390259f, 0.000442f, 0.000148f, -0.05986f},
    {2, 0.0f, 0.0f, 0.0f, -0.0736f, 0.403781f, 0.009869f, 0.002592f, -0.06506f},
    {1, 0.0f, 0.01f, 0.0f, -0.0706f, 0.312649f, 0.098447f, -0.002197f, -0.005691f},
    // right arm
    {1, -0.087266f, -0.01f, -0.086836f, 0.17439f, 0.367677f, 0.003949f, -0.034929f, -0.000078f},
    {0, 0.087266f, 0.0f, -0.0358f, 0.0f, 0.387739f, 0.000342f, -0.000103f, -0.060012f},
    {2, 0.0f, 0.0f, 0.0f, -0.0736f, 0.404994f, 0.009901f, 0.004834f, -0.065169f},
    {1, 0.0f, 0.01f, 0.0f, -0.0706f, 0.310945f, 0.098971f, 0.002365f, -0.005617f},
};

// `chains` points into this object's own `joints` and `links`. A copy would still point into the
// original, so the tables are handed out by reference.
struct Tables {
  std::array<JointParams, kBodyJointCount> joints;
  std::array<LinkParams, kBodyJointCount> links;
  std::array<BodyChain, kBodyChainCount> chains;

  Tables() {
    for (std::size_t i = 0; i < kBodyJointCount; ++i) {
      const Row& r = kRows[i];
      joints[i].origin = Eigen::Vector3f(r.ox, r.oy, r.oz);
      joints[i].fixed = AxisRotation(0, r.roll);
      joints[i].axis = r.axis;
      links[i].mass = r.mass;
      links[i].com = Eigen::Vector3f(r.cx, r.cy, r.cz);
    }
    // Each start is the sum of the sizes before it, and 18 + 4 gives the 22 joints. Both lists
    // must follow the order of BodyChainId and of the rows in kRows.
    const std::size_t starts[kBodyChainCount] = {0, 6, 12, 14, 18};
    const std::size_t sizes[kBodyChainCount] = {6, 6, 2, 4, 4};
    for (std::size_t c = 0; c < kBodyChainCount; ++c) {
      // Element k of a chain is body joint start + k; for the right arm, k = 1 is joint 19.
      chains[c] = BodyChain{starts[c], sizes[c], &joints[starts[c]], &links[starts[c]]};
    }
  }
};

const Tables& GetTables() {
  // C++ initialises a function-local static once even when several threads arrive together, so no
  // lock is needed.
  static const Tables tables;
  return tables;
}

}  // namespace

const std::array<BodyChain, kBodyChainCount>& BodyChains() { return GetTables().chains; }

// Right-handed: +90° about Z takes the X axis to Y. Any axis value other than 0 or 1 is treated as
// Z.
Eigen::Matrix3f AxisRotation(int32_t axis, float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  Eigen::Matrix3f r;
  switch (axis) {
    case 0:
      r << 1, 0, 0, 0, c, -s, 0, s, c;
      break;
    case 1:
      r << c, 0, s, 0, 1, 0, -s, 0, c;
      break;
    default:
      r << c, -s, 0, s, c, 0, 0, 0, 1;
      break;
  }
  return r;
}

}  // namespace vopa_core
