/*
 * Turns a raw operator velocity request into a bounded command and moves a running command towards
 * a target. ShapeOperatorCommand keeps no memory: it cleans, scales, limits and finally zeroes
 * small values of one sample. RateLimitCommand advances the command by one time step using
 * SmoothAxis on each axis. It receives the current command as an argument, so the caller must
 * carry the result from one tick to the next.
 */
#include "locomotion/command_shaping.h"

#include <cmath>

#include "config/runner_config.h"
#include "locomotion/clamps.h"

namespace vopa_core {

// Copied field by field, so a new option needs a line here or it keeps its default. The yaw clamp
// flag comes from the caller, not from the configuration.
CommandShapingOptions CommandShapingOptions::FromConfig(const RunnerConfig& c,
                                                        bool clamp_yaw_after_rate_limit) {
  CommandShapingOptions o;
  o.cmd_x_min = c.cmd_x_min;
  o.cmd_x_max = c.cmd_x_max;
  o.cmd_y_min = c.cmd_y_min;
  o.cmd_y_max = c.cmd_y_max;
  o.cmd_x_forward_bias_scale = c.cmd_x_forward_bias_scale;
  o.cmd_x_backward_bias_scale = c.cmd_x_backward_bias_scale;
  o.cmd_y_forward_bias_scale = c.cmd_y_forward_bias_scale;
  o.cmd_y_backward_bias_scale = c.cmd_y_backward_bias_scale;
  o.cmd_yaw_scale = c.cmd_yaw_scale;
  o.cmd_yaw_left_bias_scale = c.cmd_yaw_left_bias_scale;
  o.cmd_yaw_right_bias_scale = c.cmd_yaw_right_bias_scale;
  o.cmd_x_threshold_zeroing = c.cmd_x_threshold_zeroing;
  o.cmd_y_threshold_zeroing = c.cmd_y_threshold_zeroing;
  o.cmd_yaw_threshold_zeroing = c.cmd_yaw_threshold_zeroing;
  o.yaw_vel_cmd_max = c.yaw_vel_cmd_max;
  o.yaw_vel_cmd_min = c.yaw_vel_cmd_min;
  o.left_yaw_decay_coef = c.left_yaw_decay_coef;
  o.right_yaw_decay_coef = c.right_yaw_decay_coef;
  o.acc_x = c.acc_x;
  o.acc_y = c.acc_y;
  o.acc_yaw = c.acc_yaw;
  o.dec_x = c.dec_x;
  o.dec_y = c.dec_y;
  o.dec_yaw = c.dec_yaw;
  o.dec_x_backward = c.dec_x_backward;
  o.clamp_yaw_after_rate_limit = clamp_yaw_after_rate_limit;
  return o;
}

// Weight of a first-order low-pass filter: dt = 0.02 and tau = 0.08 give 0.2. A dt that is not
// positive gives 1, which also avoids 0/0 when both are zero.
float CommandFilterAlpha(float dt, float tau) { return dt > 0.0f ? dt / (dt + tau) : 1.0f; }

float SmoothAxis(float target, float current, float acc, float dec, float dt) {
  // Speeding up means growing in magnitude without changing sign; starting from 0 counts. Going
  // from 0.3 to -0.5 uses `dec` until the command has reached or passed zero, then `acc`.
  const bool speeding_up = std::fabs(target) > std::fabs(current) && target * current >= 0.0f;
  const float rate = speeding_up ? acc : dec;
  const float diff = target - current;
  const float direction = diff > 0.0f ? 1.0f : (diff < 0.0f ? -1.0f : 0.0f);
  const float next = current + direction * rate * dt;
  // Clamp into the interval between current and target: no overshoot, and a
  // step that points away (negative rate) is pulled back to current.
  const float lo = current < target ? current : target;
  const float hi = current < target ? target : current;
  if (next < lo) return lo;
  if (next > hi) return hi;
  return next;
}

float ClampYawVelocityCommand(float forward, float lateral, float yaw, const CommandShapingOptions& o) {
  const float n = std::sqrt(forward * forward + lateral * lateral);
  const float decay = yaw > 0.0f ? o.left_yaw_decay_coef : o.right_yaw_decay_coef;
  const float scaled = (1.0f - decay * n) * o.yaw_vel_cmd_max;
  // The minimum is a floor under the limit, so some turning remains at speeds where the decayed
  // value gets small or negative.
  const float limit = o.yaw_vel_cmd_min > scaled ? o.yaw_vel_cmd_min : scaled;
  return ClampSymmetric(yaw, limit);
}

ShapedCommand ShapeOperatorCommand(const VelocityCommand& raw, const CommandShapingOptions& o) {
  ShapedCommand out;
  // Must be read from the raw values, because FiniteOrZero below erases the evidence.
  out.non_finite_input =
      !std::isfinite(raw.forward) || !std::isfinite(raw.lateral) || !std::isfinite(raw.yaw_rate);
  const float vx = FiniteOrZero(raw.forward);
  float vy = FiniteOrZero(raw.lateral);
  const float wz = FiniteOrZero(raw.yaw_rate);

  // The shrink uses dec_y as a fixed amount on each fresh sample; it does not
  // accumulate.
  if (std::fabs(wz) > o.cmd_yaw_threshold_zeroing && std::fabs(vy) > o.cmd_y_threshold_zeroing) {
    const float magnitude = std::fabs(vy);
    // Stopping at 0 keeps the shrink from reversing the direction: with dec_y = 0.1, -0.3 becomes
    // -0.2 and 0.05 becomes 0.
    vy = magnitude <= o.dec_y ? 0.0f : std::copysign(magnitude - o.dec_y, vy);
  }

  float forward = vx * (vx > 0.0f ? o.cmd_x_forward_bias_scale : o.cmd_x_backward_bias_scale);
  float lateral = vy * (vy > 0.0f ? o.cmd_y_forward_bias_scale : o.cmd_y_backward_bias_scale);
  float yaw = wz * (wz > 0.0f ? o.cmd_yaw_left_bias_scale : o.cmd_yaw_right_bias_scale) * o.cmd_yaw_scale;

  // The limits apply to the scaled values. Yaw comes last because its limit depends on the forward
  // and lateral speeds actually commanded, not on those requested.
  forward = ClampMinWins(forward, o.cmd_x_min, o.cmd_x_max);
  lateral = ClampMinWins(lateral, o.cmd_y_min, o.cmd_y_max);
  yaw = ClampYawVelocityCommand(forward, lateral, yaw, o);

  // All three axes must be small before anything is zeroed, so a slow turn survives next to a zero
  // forward command if it reaches its own threshold.
  if (std::fabs(forward) < o.cmd_x_threshold_zeroing && std::fabs(lateral) < o.cmd_y_threshold_zeroing &&
      std::fabs(yaw) < o.cmd_yaw_threshold_zeroing) {
    forward = lateral = yaw = 0.0f;
  }
  out.command = VelocityCommand{forward, lateral, yaw};
  return out;
}

VelocityCommand RateLimitCommand(const VelocityCommand& target, const VelocityCommand& current,
                                 const CommandShapingOptions& o, float dt) {
  // The forward deceleration follows the sign of the target, not of the
  // current command.
  const float dec_x = target.forward > 0.0f ? o.dec_x : o.dec_x_backward;
  VelocityCommand next;
  next.forward = SmoothAxis(target.forward, current.forward, o.acc_x, dec_x, dt);
  next.lateral = SmoothAxis(target.lateral, current.lateral, o.acc_y, o.dec_y, dt);
  next.yaw_rate = SmoothAxis(target.yaw_rate, current.yaw_rate, o.acc_yaw, o.dec_yaw, dt);
  // Applied after the rate step, so a current command outside the limits is brought inside at once
  // rather than at the deceleration rate.
  next.forward = ClampMinWins(next.forward, o.cmd_x_min, o.cmd_x_max);
  next.lateral = ClampMinWins(next.lateral, o.cmd_y_min, o.cmd_y_max);
  // This bound is fixed and ignores planar speed. Without the flag, yaw is held only between its
  // current and target values.
  if (o.clamp_yaw_after_rate_limit) next.yaw_rate = ClampSymmetric(next.yaw_rate, kYawRateLimit);
  return next;
}

}  // namespace vopa_core
