/*
 * Carries a walking command through its per-tick steps, each working on the public command triples
 * and on private state kept between ticks. Shape fills target_cmd, RateLimit moves smoothed_cmd
 * toward it and restarts gait_cmd and policy_cmd from the result, and the gate and the heading
 * hold then read gait_cmd. RateLimit has to run before CorrectVelocityDrift, because it overwrites
 * policy_cmd and would discard the correction.
 */
#include "runners/walking_command.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstddef>

#include "core/tick_helpers.h"

namespace vopa_core {

void WalkingCommand::Configure(const char* tag, const CommandShapingOptions& shaping,
                               const StandWalkGateOptions& gate, const VelocityDriftOptions& velocity_drift,
                               const YawDriftOptions& yaw_drift) {
  tag_ = tag;
  shaping_ = shaping;
  gate_ = gate;
  velocity_drift_ = velocity_drift;
  yaw_drift_ = yaw_drift;
}

void WalkingCommand::EnableCommandFilter(float dt) {
  // A `dt` that is not positive leaves the filters as constructed, yet the filter stage is still
  // switched on below.
  if (dt > 0.0f) {
    const float taus[3] = {kForwardFilterTau, kLateralFilterTau, kYawFilterTau};
    for (std::size_t i = 0; i < cmd_filters_.size(); ++i) {
      cmd_filters_[i].alpha = CommandFilterAlpha(dt, taus[i]);
      cmd_filters_[i].value = 0.0f;
      cmd_filters_[i].initialized = true;
    }
  }
  cmd_filter_enabled_ = true;
}

void WalkingCommand::Shape(const VelocityCommand& raw) {
  const ShapedCommand shaped = ShapeOperatorCommand(raw, shaping_);
  // The short circuit calls the throttle for non-finite commands only, so finite ticks do not use
  // up its count.
  if (shaped.non_finite_input && EveryNth(non_finite_cmd_logs_, kLogEvery)) {
    spdlog::warn("{} Non-finite velocity command ({}, {}, {}): component counted as 0", tag_, raw.forward,
                 raw.lateral, raw.yaw_rate);
  }
  target_cmd = shaped.command;
  if (cmd_filter_enabled_) {
    target_cmd.forward = cmd_filters_[0].Filter(target_cmd.forward);
    target_cmd.lateral = cmd_filters_[1].Filter(target_cmd.lateral);
    target_cmd.yaw_rate = cmd_filters_[2].Filter(target_cmd.yaw_rate);
  }
}

void WalkingCommand::RateLimit(float dt) {
  smoothed_cmd = RateLimitCommand(target_cmd, smoothed_cmd, shaping_, dt);
  // Both copies start afresh each tick, so a drift correction never feeds back into the limiter:
  // with smoothed_cmd.forward at 0.30 and policy_cmd.forward corrected to 0.32, the next step
  // still starts from 0.30.
  gait_cmd = smoothed_cmd;
  policy_cmd = smoothed_cmd;
}

VelocityEstimateResult WalkingCommand::UpdateVelocityEstimate(const std::vector<float>& output) {
  const VelocityEstimateResult r = UpdateModelVelocityEstimate(
      output.data(), output.size(), velocity_drift_, model_vel_raw_, model_vel_est_, model_vel_valid_);
  if (r == VelocityEstimateResult::kMissingIndex && !model_vel_warned_) {
    model_vel_warned_ = true;
    spdlog::warn("[VelocityDrift] disable correction: model output size {} has no vx/vy indices ({}, {})",
                 output.size(), velocity_drift_.vx_index, velocity_drift_.vy_index);
  }
  if (r == VelocityEstimateResult::kNonFinite && EveryNth(non_finite_vel_logs_, kLogEvery)) {
    spdlog::warn("[VelocityDrift] Non-finite velocity estimate in the model output; correction skipped");
  }
  return r;
}

VelocityDriftResult WalkingCommand::CorrectVelocityDrift(float policy_dt) {
  return ApplyVelocityDrift(model_vel_est_, drift_prev_err_, velocity_drift_, policy_dt, policy_cmd);
}

YawDriftResult WalkingCommand::CorrectYawDrift(float heading, float commanded_yaw, float omega, float& yaw) {
  // Planar speed only: forward 0.3 and lateral 0.4 give 0.5, while turning on the spot gives 0
  // whatever the yaw rate.
  const float speed = std::sqrt(gait_cmd.forward * gait_cmd.forward + gait_cmd.lateral * gait_cmd.lateral);
  return ApplyYawDrift(heading, commanded_yaw, omega, speed, yaw_drift_, yaw_ref_, yaw_ref_reset_, yaw);
}

StandWalkGateResult WalkingCommand::StepGate(float roll, float pitch, const AnkleHipPositions& feet,
                                             CPG& cpg) {
  // `switch_norm` is not set here and keeps its default; WbcRunner fills it for its own gate.
  StandWalkGateInput in;
  in.roll = roll;
  in.pitch = pitch;
  in.command = gait_cmd;
  in.feet = feet;
  return StepStandWalkGate(gate_, in, min_walk_ticks_, cpg, cpg_output_, walk_ticks_);
}

}  // namespace vopa_core
