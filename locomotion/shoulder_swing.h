// Shoulder swing of the walking runners: the two shoulder pitch targets follow
// the gait phase through a degree-7 polynomial, scaled by how fast the robot
// is commanded to move. The left shoulder follows oscillator 1, the right
// oscillator 0, both about the default of the left shoulder pitch joint.
//
// Pure functions; control thread of the calling runner; no allocation.
#pragma once

#include <array>
#include <vector>

namespace vopa_core {

// Coefficients of t⁷ down to t⁰.
inline constexpr std::array<float, 8> kRightShoulderPitchPolyCoef = {
    124.40978f, -415.72333f, 520.4799f, -296.78043f, 65.82746f, 4.8770075f, -3.1082032f, -0.25500554f};

// Shoulder pitch joints of the 22-joint layout.
inline constexpr int kLeftShoulderPitchJoint = 14;
inline constexpr int kRightShoulderPitchJoint = 18;

// The polynomial at t by Horner's rule from the t⁷ coefficient.
float ShoulderPitchPoly(float t);

// k = Σ |cmd_i|·w_i/f_i over forward, lateral, yaw, clamped to [0, 1]; 0 when
// either list has fewer than three entries. An axis whose full scale is ≤ 1e-6
// contributes 0 (it would otherwise give inf, or NaN at rest).
float ShoulderPitchCmdScale(float forward, float lateral, float yaw, const std::vector<float>& full_scale,
                            const std::vector<float>& weights);

struct SwingPhaseOptions {
  // Blind terrain: double precision, shifted by `phase_offset` and wrapped
  // into [0, 1). Walk-run: single precision, no shift.
  bool shifted = false;
  float phase_offset = 0.0f;
};

struct SwingPhases {
  float phi0 = 0.0f;
  float phi1 = 0.0f;
};

// φ_k = (atan2(y_k, x_k) + π)/(2π) of the oscillator output (x0, y0, x1, y1),
// a value ≥ 1 becoming 0, then the variant's shift and clamp to [0, 1].
SwingPhases ComputeSwingPhases(const float (&x_last)[4], const SwingPhaseOptions& options);

struct SwingTargets {
  float left = 0.0f;   // joint 14: d + k·(P(φ1) − d)
  float right = 0.0f;  // joint 18: d + k·(P(φ0) − d)
};

SwingTargets ComputeSwingTargets(float default_pos, float scale, const SwingPhases& phases);

}  // namespace vopa_core
