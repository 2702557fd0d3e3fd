#include "locomotion/drift_correction.h"

#include <algorithm>
#include <cmath>

#include "config/runner_config.h"
#include "locomotion/clamps.h"

namespace vopa_core {

VelocityDriftOptions VelocityDriftOptions::FromConfig(const RunnerConfig& c) {
  VelocityDriftOptions o;
  o.vx_index = c.velocity_drift_output_vx_index;
  o.vy_index = c.velocity_drift_output_vy_index;
  o.move_threshold = c.velocity_drift_move_cmd_threshold;
  o.orthogonal_threshold = c.velocity_drift_orthogonal_cmd_threshold;
  o.kp_x = c.velocity_drift_kp_x;
  o.kd_x = c.velocity_drift_kd_x;
  o.kp_y = c.velocity_drift_kp_y;
  o.kd_y = c.velocity_drift_kd_y;
  o.max_x = c.velocity_drift_max_correction_x;
  o.max_y = c.velocity_drift_max_correction_y;
  o.filter_alpha = c.velocity_drift_vel_filter_alpha;
  o.prefer_forward_correction = true;
  return o;
}

VelocityDriftOptions VelocityDriftOptions::BlindTerrain() {
  VelocityDriftOptions o;
  o.vx_index = 13;
  o.vy_index = 14;
  o.move_threshold = 0.08f;
  o.orthogonal_threshold = 0.05f;
  o.kp_x = 4.5f;
  o.kd_x = 0.2f;
  o.kp_y = 1.0f;
  o.kd_y = 0.1f;
  o.max_x = 0.15f;
  o.max_y = 0.08f;
  o.filter_alpha = 0.2f;
  o.prefer_forward_correction = false;
  return o;
}

YawDriftOptions YawDriftOptions::FromConfig(const RunnerConfig& c) {
  YawDriftOptions o;
  o.stationary_threshold = c.yaw_drift_stationary_threshold;
  o.yaw_cmd_threshold = c.yaw_drift_yaw_cmd_threshold;
  o.kp = c.yaw_drift_kp;
  o.kd = c.yaw_drift_kd;
  o.max_correction = c.yaw_drift_max_correction;
  o.start_correct_threshold = c.yaw_drift_start_correct_threshold;
  return o;
}

VelocityEstimateResult UpdateModelVelocityEstimate(const float* output, std::size_t size,
                                                   const VelocityDriftOptions& o, std::array<float, 2>& raw,
                                                   std::array<float, 2>& est, bool& valid) {
  if (o.vx_index < 0 || o.vy_index < 0 ||
      static_cast<std::size_t>(std::max(o.vx_index, o.vy_index)) >= size) {
    valid = false;
    return VelocityEstimateResult::kMissingIndex;
  }
  const float vx = output[o.vx_index];
  const float vy = output[o.vy_index];
  // One bad sample would otherwise poison the filtered estimate for the rest
  // of the activation.
  if (!std::isfinite(vx) || !std::isfinite(vy)) {
    valid = false;
    return VelocityEstimateResult::kNonFinite;
  }
  raw = {vx, vy};
  const float a = std::clamp(o.filter_alpha, 0.0f, 1.0f);
  est[0] = (1.0f - a) * est[0] + a * vx;
  est[1] = (1.0f - a) * est[1] + a * vy;
  valid = true;
  return VelocityEstimateResult::kUpdated;
}

VelocityDriftResult ApplyVelocityDrift(const std::array<float, 2>& est, std::array<float, 2>& prev_err,
                                       const VelocityDriftOptions& o, float policy_dt,
                                       VelocityCommand& policy_cmd) {
  const float dt = std::max(policy_dt, 1e-4f);
  VelocityDriftResult r;
  r.err_x = -est[0];
  r.err_y = -est[1];
  const float cx = std::fabs(policy_cmd.forward);
  const float cy = std::fabs(policy_cmd.lateral);
  const bool forward_motion = cx >= o.move_threshold && cy <= o.orthogonal_threshold;
  const bool lateral_motion = cy >= o.move_threshold && cx <= o.orthogonal_threshold;
  const bool correct_forward = lateral_motion && (!forward_motion || o.prefer_forward_correction);
  const bool correct_lateral = forward_motion && !correct_forward;
  if (forward_motion)
    r.mode = DriftMode::kXOnly;
  else if (lateral_motion)
    r.mode = DriftMode::kYOnly;
  if (correct_lateral) {
    r.corr_y = ClampSymmetric(o.kp_y * r.err_y + o.kd_y * (r.err_y - prev_err[1]) / dt, o.max_y);
    policy_cmd.lateral += r.corr_y;
  } else if (correct_forward) {
    r.corr_x = ClampSymmetric(o.kp_x * r.err_x + o.kd_x * (r.err_x - prev_err[0]) / dt, o.max_x);
    policy_cmd.forward += r.corr_x;
  }
  prev_err = {r.err_x, r.err_y};
  return r;
}

YawDriftResult ApplyYawDrift(float heading, float commanded_yaw, float omega, float speed,
                             const YawDriftOptions& o, float& yaw_ref, bool& yaw_ref_reset,
                             float& policy_yaw) {
  constexpr float kPi = 3.1415927f;
  constexpr float kTwoPi = 6.2831855f;
  YawDriftResult r;
  const bool turning = std::fabs(commanded_yaw) >= o.yaw_cmd_threshold;
  if (speed < o.stationary_threshold) {
    yaw_ref_reset = true;
    if (turning) yaw_ref = heading;
    r.action = YawDriftAction::kStationary;
    return r;
  }
  if (yaw_ref_reset) {
    yaw_ref = heading;
    yaw_ref_reset = false;
  }
  if (turning) {
    yaw_ref = heading;
    r.action = YawDriftAction::kTurning;
    return r;
  }
  float drift = heading - yaw_ref;
  // Both angles come from atan2, so at most one turn has to be taken off; a
  // bounded loop keeps a non-finite heading from spinning here.
  for (int i = 0; i < 4 && drift > kPi; ++i) drift -= kTwoPi;
  for (int i = 0; i < 4 && drift < -kPi; ++i) drift += kTwoPi;
  r.drift = drift;
  if (std::fabs(drift) > kPi / 2.0f) {
    yaw_ref = heading;
    r.action = YawDriftAction::kReset;
    return r;
  }
  float corr = -o.kp * drift + o.kd * omega;
  if (std::fabs(drift) < o.start_correct_threshold) corr *= std::fabs(drift) / o.start_correct_threshold;
  corr = ClampSymmetric(corr, o.max_correction);
  policy_yaw += corr;
  r.correction = corr;
  r.action = YawDriftAction::kCorrected;
  return r;
}

}  // namespace vopa_core
