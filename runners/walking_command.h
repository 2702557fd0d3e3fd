// WalkingCommand: the velocity command of a walking runner on its way from the
// operator to the policy and the gait oscillators, with the state each step
// keeps from tick to tick: the shaping of the operator's command (and, for the
// walk-run runner, its low-pass filter), the rate limiter, the policy's own
// velocity estimate and the two drift corrections, and the stand/walk gate.
// The walk-run and blind-terrain runners each hold one, configured with their
// own options, and call its steps in the order of their UpdateVelocityCommand;
// they differ only in the options and in the guards and log lines around the
// steps, which stay with each runner. The warnings both runners word alike (a
// non-finite operator command, a model output without or with non-finite
// velocity entries) are written here.
//
// Owned by its runner, one per activation; control thread only. Configure
// allocates nothing and no step allocates.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/robot_types.h"
#include "locomotion/command_shaping.h"
#include "locomotion/cpg.h"
#include "locomotion/drift_correction.h"
#include "locomotion/leg_kinematics.h"
#include "locomotion/low_pass_filter.h"
#include "locomotion/stand_walk_gate.h"

namespace vopa_core {

class WalkingCommand {
 public:
  // The runner's options; `tag` ("[WalkRun]") starts the warning about a
  // non-finite operator command and must outlive this object.
  void Configure(const char* tag, const CommandShapingOptions& shaping, const StandWalkGateOptions& gate,
                 const VelocityDriftOptions& velocity_drift, const YawDriftOptions& yaw_drift);
  // From now on the shaped command passes the forward, lateral and yaw
  // filters, whose alphas come from the control period `dt` (pass-through
  // when it is not positive) although they run once per policy tick: the
  // walk-run policy was trained with this filter.
  void EnableCommandFilter(float dt);

  // target_cmd from this tick's operator command: shaped, then filtered when
  // the filter is enabled. A non-finite component counts as 0 and is
  // reported (throttled).
  void Shape(const VelocityCommand& raw);
  // smoothed_cmd one policy tick of `dt` further toward target_cmd; gait_cmd
  // and policy_cmd start from it.
  void RateLimit(float dt);

  // The policy's velocity estimate from its raw output. A missing index is
  // reported once, a non-finite entry throttled.
  VelocityEstimateResult UpdateVelocityEstimate(const std::vector<float>& output);
  // The velocity drift correction of policy_cmd from the estimate (the caller
  // checks that the estimate is valid).
  VelocityDriftResult CorrectVelocityDrift(float policy_dt);
  // The heading hold at the speed of gait_cmd; adds its correction to `yaw`.
  YawDriftResult CorrectYawDrift(float heading, float commanded_yaw, float omega, float& yaw);

  // True when the gate tests the feet, which the caller then measures.
  bool UsesFootAlignment() const { return gate_.alignment != FootAlignment::kNone; }
  // One gate step on gait_cmd with the mounting-corrected roll and pitch.
  StandWalkGateResult StepGate(float roll, float pitch, const AnkleHipPositions& feet, CPG& cpg);

  bool velocity_estimate_valid() const { return model_vel_valid_; }
  const std::array<float, 2>& velocity_estimate() const { return model_vel_est_; }
  float yaw_ref() const { return yaw_ref_; }

  // The command triples of this tick, read by the runner's observation, gait
  // timing and shoulder swing. target_cmd: the shaped operator command;
  // smoothed_cmd: the rate limiter's state; gait_cmd: its value this tick;
  // policy_cmd: the same with the drift corrections, as the policy sees it.
  VelocityCommand target_cmd;
  VelocityCommand smoothed_cmd;
  VelocityCommand gait_cmd;
  VelocityCommand policy_cmd;

 private:
  const char* tag_ = "";
  CommandShapingOptions shaping_;
  StandWalkGateOptions gate_;
  VelocityDriftOptions velocity_drift_;
  YawDriftOptions yaw_drift_;

  std::array<LowPassFilter, 3> cmd_filters_;  // forward, lateral, yaw
  bool cmd_filter_enabled_ = false;

  // The gate: x_last of the previous step, walking ticks since walking began.
  std::array<float, 4> cpg_output_{1.0f, 0.0f, -1.0f, 0.0f};
  int32_t min_walk_ticks_ = 50;
  int64_t walk_ticks_ = 0;

  // The drift corrections.
  std::array<float, 2> model_vel_raw_{0.0f, 0.0f};
  std::array<float, 2> model_vel_est_{0.0f, 0.0f};
  bool model_vel_valid_ = false;
  bool model_vel_warned_ = false;
  std::array<float, 2> drift_prev_err_{0.0f, 0.0f};
  float yaw_ref_ = 0.0f;
  bool yaw_ref_reset_ = true;

  int non_finite_cmd_logs_ = 0;
  int non_finite_vel_logs_ = 0;
};

}  // namespace vopa_core
