// Velocity command shaping of the walking runners: the operator's command is
// biased, clamped, yaw-limited by the translational speed
// (ClampYawVelocityCommand), shrunk laterally while turning and zeroed inside
// its dead bands (ShapeOperatorCommand), then rate-limited per axis
// (RateLimitCommand over SmoothAxis) once per policy tick. The walk-run and
// blind-terrain runners call these same functions with their own options; the
// walk-run runner's command filter sits between the two steps and takes its
// alphas from CommandFilterAlpha.
//
// Pure functions over value types; control thread of the calling runner; no
// allocation.
#pragma once

#include "core/robot_types.h"

namespace vopa_core {

struct RunnerConfig;

// Limits and rates of the command shaping, named after the configuration
// fields they come from. FromConfig sets every one of them: their defaults
// are the RunnerConfig ones, stated there only, so build options from a
// record (a default one for the defaults), never by hand.
struct CommandShapingOptions {
  float cmd_x_min{};
  float cmd_x_max{};
  float cmd_y_min{};
  float cmd_y_max{};
  float cmd_x_forward_bias_scale{};
  float cmd_x_backward_bias_scale{};
  float cmd_y_forward_bias_scale{};
  float cmd_y_backward_bias_scale{};
  float cmd_yaw_scale{};
  float cmd_yaw_left_bias_scale{};
  float cmd_yaw_right_bias_scale{};
  float cmd_x_threshold_zeroing{};
  float cmd_y_threshold_zeroing{};
  float cmd_yaw_threshold_zeroing{};
  float yaw_vel_cmd_max{};
  float yaw_vel_cmd_min{};
  float left_yaw_decay_coef{};
  float right_yaw_decay_coef{};
  float acc_x{};
  float acc_y{};
  float acc_yaw{};
  float dec_x{};
  float dec_y{};
  float dec_yaw{};
  float dec_x_backward{};
  // Walk-run: the rate-limited yaw is also held inside ±kYawRateLimit.
  bool clamp_yaw_after_rate_limit = false;

  static CommandShapingOptions FromConfig(const RunnerConfig& config, bool clamp_yaw_after_rate_limit);
};

// Yaw bound of the walk-run runner after rate limiting, rad/s.
inline constexpr float kYawRateLimit = 2.0f;

// Cut-off time constants 1/(2π·fc) of the walk-run command filters: forward
// 50 Hz, lateral 150 Hz, yaw 100 Hz.
inline constexpr float kForwardFilterTau = 0.0031830987f;
inline constexpr float kLateralFilterTau = 0.0010610329f;
inline constexpr float kYawFilterTau = 0.0015915494f;

// dt / (dt + tau); 1 (pass-through) when dt is not positive.
float CommandFilterAlpha(float dt, float tau);

// Next value of a rate-limited axis: `acc` while speeding up in the same
// direction (|target| > |current| and target·current ≥ 0), else `dec`; steps
// by rate·dt toward the target and never past it. A negative rate holds the
// current value.
float SmoothAxis(float target, float current, float acc, float dec, float dt);

// The yaw rate clamped to ±max(yaw_vel_cmd_min, (1 − decay·n)·yaw_vel_cmd_max)
// with n the translational speed and decay chosen by the sign of yaw. A
// negative limit counts as 0.
float ClampYawVelocityCommand(float forward, float lateral, float yaw, const CommandShapingOptions& options);

struct ShapedCommand {
  VelocityCommand command;        // the target of the rate limiter
  bool non_finite_input = false;  // a raw component was not finite and counted as 0
};

// Steps 1 to 5 of the shaping on one raw operator sample: lateral shrink while
// turning, bias by sign, clamp, yaw limit, dead band. A non-finite component
// counts as 0 (and is reported) so it can neither become a clamp bound nor
// stick in the rate limiter.
ShapedCommand ShapeOperatorCommand(const VelocityCommand& raw, const CommandShapingOptions& options);

// One policy tick of rate limiting from `current` toward `target`, then the
// clamps (and the walk-run yaw bound).
VelocityCommand RateLimitCommand(const VelocityCommand& target, const VelocityCommand& current,
                                 const CommandShapingOptions& options, float dt);

}  // namespace vopa_core
