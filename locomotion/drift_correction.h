// Drift corrections of the walking runners, applied to the command the policy
// sees: a PD correction on the axis orthogonal to the commanded motion, from
// the policy's own body-velocity estimate (two entries of its raw output), and
// a bounded yaw-rate correction that holds a heading reference while the robot
// moves without a turn command. The walk-run runner takes the velocity gains
// from configuration, the blind-terrain runner uses built-in ones; both read
// the yaw settings from configuration. Each function returns what it did so
// each runner writes its own log lines.
//
// Pure functions over the runner's drift state (passed by reference); control
// thread of the calling runner; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/robot_types.h"

namespace vopa_core {

struct RunnerConfig;

// Settings of the velocity drift correction. FromConfig and BlindTerrain set
// every value: the walk-run defaults are the RunnerConfig ones, stated there
// only.
struct VelocityDriftOptions {
  int32_t vx_index{};
  int32_t vy_index{};
  float move_threshold{};
  float orthogonal_threshold{};
  float kp_x{};
  float kd_x{};
  float kp_y{};
  float kd_y{};
  float max_x{};  // a negative bound counts as 0
  float max_y{};
  float filter_alpha{};
  // When forward and lateral motion hold at once: walk-run corrects the
  // forward axis, blind terrain the lateral one.
  bool prefer_forward_correction = true;

  // The velocity_drift_* fields (walk-run).
  static VelocityDriftOptions FromConfig(const RunnerConfig& config);
  // The built-in settings of the blind-terrain runner.
  static VelocityDriftOptions BlindTerrain();
};

enum class VelocityEstimateResult {
  kUpdated,       // estimate filtered with the new sample, valid
  kMissingIndex,  // the output does not hold both indices: not valid
  kNonFinite,     // a sample was not finite: estimate kept, not valid this tick
};

// With both indices inside `output`: raw = (output[vx], output[vy]) and
// est = (1 − a)·est + a·raw, a = filter_alpha clamped to [0, 1]. `valid` is
// set to whether the estimate may be used this tick.
VelocityEstimateResult UpdateModelVelocityEstimate(const float* output, std::size_t size,
                                                   const VelocityDriftOptions& options,
                                                   std::array<float, 2>& raw, std::array<float, 2>& est,
                                                   bool& valid);

enum class DriftMode : int32_t { kSkip = 0, kXOnly = 1, kYOnly = 2 };

struct VelocityDriftResult {
  DriftMode mode = DriftMode::kSkip;
  float err_x = 0.0f;
  float err_y = 0.0f;
  float corr_x = 0.0f;
  float corr_y = 0.0f;
};

// err = −est; during forward motion the lateral command gets
// clamp(kp_y·err_y + kd_y·(err_y − prev_y)/dt, ±max_y), during lateral motion
// the forward command the x counterpart (one axis per tick); dt =
// max(policy_dt, 1e-4). prev_err becomes err whatever the motion.
VelocityDriftResult ApplyVelocityDrift(const std::array<float, 2>& est, std::array<float, 2>& prev_err,
                                       const VelocityDriftOptions& options, float policy_dt,
                                       VelocityCommand& policy_cmd);

// Settings of the heading hold, all set by FromConfig from the RunnerConfig
// fields (whose defaults are stated there only).
struct YawDriftOptions {
  float stationary_threshold{};
  float yaw_cmd_threshold{};
  float kp{};
  float kd{};
  float max_correction{};  // a negative bound counts as 0
  float start_correct_threshold{};

  static YawDriftOptions FromConfig(const RunnerConfig& config);
};

enum class YawDriftAction {
  kStationary,  // standing still: reference re-armed (or following a turn)
  kTurning,     // moving while turning: the reference follows the heading
  kReset,       // |drift| > π/2: reference reset, no correction
  kCorrected,   // correction added to the commanded yaw
};

struct YawDriftResult {
  YawDriftAction action = YawDriftAction::kStationary;
  float drift = 0.0f;
  float correction = 0.0f;
};

// The heading hold. `speed` is √(forward² + lateral²) of the gait command,
// `commanded_yaw` the shaped target's yaw, `omega` the measured yaw rate.
// corr = −kp·drift + kd·ω, softened below start_correct_threshold, bounded by
// ±max_correction, added to `policy_yaw`.
YawDriftResult ApplyYawDrift(float heading, float commanded_yaw, float omega, float speed,
                             const YawDriftOptions& options, float& yaw_ref, bool& yaw_ref_reset,
                             float& policy_yaw);

}  // namespace vopa_core
