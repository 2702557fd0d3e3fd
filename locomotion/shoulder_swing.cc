/*
 * Maps oscillator outputs to phases in [0, 1], evaluates the swing polynomial there and blends the
 * result with the default shoulder angle. The command scale is computed separately and passed in
 * as the blend weight.
 */
#include "locomotion/shoulder_swing.h"

#include <algorithm>
#include <cmath>

namespace vopa_core {

float ShoulderPitchPoly(float t) {
  float p = kRightShoulderPitchPolyCoef[0];
  for (std::size_t i = 1; i < kRightShoulderPitchPolyCoef.size(); ++i)
    p = p * t + kRightShoulderPitchPolyCoef[i];
  return p;
}

float ShoulderPitchCmdScale(float forward, float lateral, float yaw, const std::vector<float>& full_scale,
                            const std::vector<float>& weights) {
  if (full_scale.size() < 3 || weights.size() < 3) return 0.0f;
  const float cmd[3] = {std::fabs(forward), std::fabs(lateral), std::fabs(yaw)};
  float k = 0.0f;
  for (int i = 0; i < 3; ++i) {
    // The sign of the command is dropped: −0.8 with weight 0.5 and full scale 1 adds 0.4.
    if (full_scale[i] > 1e-6f) k += cmd[i] * weights[i] / full_scale[i];
  }
  return std::clamp(k, 0.0f, 1.0f);
}

SwingPhases ComputeSwingPhases(const float (&x)[4], const SwingPhaseOptions& options) {
  SwingPhases out;
  if (options.shifted) {
    constexpr double kPi = 3.14159265358979323846;
    const auto phase = [&](double y, double xv) {
      double p = (std::atan2(y, xv) + kPi) / (2.0 * kPi);
      // An angle of exactly π would give 1, the same point of the cycle as 0.
      if (p >= 1.0) p = 0.0;
      p += options.phase_offset;
      // Subtracting the floor wraps in both directions: 0.5 with offset 0.75 gives 0.25, and 0.1
      // with offset −0.3 gives 0.8.
      p -= std::floor(p);
      return static_cast<float>(std::clamp(p, 0.0, 1.0));
    };
    out.phi0 = phase(x[1], x[0]);
    out.phi1 = phase(x[3], x[2]);
    return out;
  }
  constexpr float kPi = 3.1415927f;
  const auto phase = [&](float y, float xv) {
    const float p = (std::atan2(y, xv) + kPi) / (2.0f * kPi);
    return p >= 1.0f ? 0.0f : p;
  };
  out.phi0 = std::clamp(phase(x[1], x[0]), 0.0f, 1.0f);
  out.phi1 = phase(x[3], x[2]);
  if (out.phi1 < 0.0f) out.phi1 = 0.0f;
  return out;
}

SwingTargets ComputeSwingTargets(float d, float k, const SwingPhases& phases) {
  SwingTargets out;
  // At k = 0 the target is the default d, at k = 1 the pure polynomial, so the swing fades out as
  // the command shrinks.
  out.left = d + k * (ShoulderPitchPoly(phases.phi1) - d);
  out.right = d + k * (ShoulderPitchPoly(phases.phi0) - d);
  return out;
}

}  // namespace vopa_core
