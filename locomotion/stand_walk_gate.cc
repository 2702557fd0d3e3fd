/*
 * Steps a two-state machine whose state lives in `cpg.stand`. While standing, posture, command
 * size and foot placement must all stay within limits, or the oscillators are seeded and walking
 * begins. While walking, the same kinds of test, against their own limits, request a stop, which
 * waits for a minimum number of ticks and a zero crossing. The options are built beforehand from
 * the configuration and decide which tests and side effects apply.
 */
#include "locomotion/stand_walk_gate.h"

#include <cmath>

#include "config/runner_config.h"

namespace vopa_core {
namespace {

bool PostureOk(const GateLimits& l, float roll, float pitch) {
  // A NaN angle fails these comparisons and so counts as bad posture.
  return std::fabs(roll) <= l.roll_abs && l.pitch_min <= pitch && pitch <= l.pitch_max;
}

bool FeetAligned(const GateLimits& l, FootAlignment mode, const AnkleHipPositions& f) {
  // The hip point is the ankle midpoint, so dx and dy come out as exactly 0
  // and each balance test passes when its range holds 0.
  const float dx = f.hip_x - (f.left_x + f.right_x) / 2.0f;
  const float dy = f.hip_y - (f.left_y + f.right_y) / 2.0f;
  const float ax = std::fabs(f.left_x - f.right_x);
  const float ay = std::fabs(f.left_y - f.right_y);
  const bool y_ok = l.alignment_y_min <= ay && ay <= l.alignment_y_max;
  switch (mode) {
    case FootAlignment::kNone:
      return true;
    case FootAlignment::kBalanceAndSpread:
      return l.balance_backward <= dx && dx <= l.balance_forward && l.balance_right <= dy &&
             dy <= l.balance_left && ax <= l.alignment_x && y_ok;
    case FootAlignment::kSwappedStrict:
      return l.alignment_x > std::fabs(dx) && y_ok;
  }
  return true;
}

float SeedSign(const StandWalkGateOptions& o, const StandWalkGateInput& in, float vn) {
  if (o.fixed_seed) return -1.0f;
  // With almost no command the sign opposes the roll: a negative roll gives +1, zero or a positive
  // roll −1.
  if (vn < o.near_zero_motion) return in.roll < 0.0f ? 1.0f : -1.0f;
  const VelocityCommand& c = in.command;
  // The first axis outside the dead band decides, in the order lateral, yaw, forward. With limits
  // ±0.1, forward 0.5 and yaw −0.3 give −1 because yaw is tested before forward. Backward commands
  // end at the final −1.
  if (c.lateral > o.move_cmd_max) return 1.0f;
  if (c.lateral < o.move_cmd_min) return -1.0f;
  if (c.yaw_rate > o.move_cmd_max) return 1.0f;
  if (c.yaw_rate < o.move_cmd_min) return -1.0f;
  if (c.forward > o.move_cmd_max) return 1.0f;
  return -1.0f;
}

void SetState(CPG& cpg, const std::array<float, 4>& state) {
  for (int i = 0; i < 4; ++i) {
    cpg.x[i] = state[i];
    // `x_last` has to match `x`, since the gate copies its output and tests zero crossings from
    // `x_last`.
    cpg.x_last[i] = state[i];
    cpg.x_dot[i] = 0.0f;
  }
}

}  // namespace

StandWalkGateOptions MakeStandWalkGateOptions(const RunnerConfig& c, GateVariant variant) {
  StandWalkGateOptions o;
  o.standing.roll_abs = c.euler_stand_x_abs;
  o.standing.pitch_min = c.euler_stand_y_min;
  o.standing.pitch_max = c.euler_stand_y_max;
  o.walking.roll_abs = c.euler_need_stand_x_abs;
  o.walking.pitch_min = c.euler_need_stand_y_min;
  o.walking.pitch_max = c.euler_need_stand_y_max;
  o.near_zero_motion = c.near_zero_motion;
  o.move_cmd_min = c.move_cmd_min;
  o.move_cmd_max = c.move_cmd_max;

  o.standing.balance_forward = c.balance_forward_stand_to_walk;
  o.standing.balance_backward = c.balance_backward_stand_to_walk;
  o.standing.balance_left = c.balance_left_stand_to_walk;
  o.standing.balance_right = c.balance_right_stand_to_walk;
  o.walking.balance_forward = c.balance_forward_walk_to_stand;
  o.walking.balance_backward = c.balance_backward_walk_to_stand;
  o.walking.balance_left = c.balance_left_walk_to_stand;
  o.walking.balance_right = c.balance_right_walk_to_stand;

  // The whole-body-control member tests the walk-to-stand alignment keys
  // while standing and the stand-to-walk keys while walking.
  const bool swapped = variant == GateVariant::kWbc;
  GateLimits& stand_to_walk = swapped ? o.walking : o.standing;
  GateLimits& walk_to_stand = swapped ? o.standing : o.walking;
  stand_to_walk.alignment_x = c.alignment_x_stand_to_walk;
  stand_to_walk.alignment_y_min = c.alignment_y_min_stand_to_walk;
  stand_to_walk.alignment_y_max = c.alignment_y_max_stand_to_walk;
  walk_to_stand.alignment_x = c.alignment_x_walk_to_stand;
  walk_to_stand.alignment_y_min = c.alignment_y_min_walk_to_stand;
  walk_to_stand.alignment_y_max = c.alignment_y_max_walk_to_stand;

  switch (variant) {
    case GateVariant::kWalkRun:
      o.alignment = c.foot_align_enable ? FootAlignment::kBalanceAndSpread : FootAlignment::kNone;
      break;
    case GateVariant::kBlindTerrain:
      o.alignment = FootAlignment::kNone;
      o.frozen_state = {1.0f, 0.0f, -1.0f, 0.0f};
      break;
    case GateVariant::kWbc:
      o.alignment = c.foot_align_enable ? FootAlignment::kSwappedStrict : FootAlignment::kNone;
      // With a positive `near_zero_motion` this makes `small` true for any command, so the command
      // acts on leaving stand through `switch_norm` instead.
      o.small_from_zero_norm = true;
      o.min_switch_norm = 0.01f;
      o.fixed_seed = true;
      o.reset_walk_ticks = false;
      o.freeze_disables_gait = true;
      break;
  }
  return o;
}

StandWalkGateResult StepStandWalkGate(const StandWalkGateOptions& o, const StandWalkGateInput& in,
                                      int32_t min_walk_ticks, CPG& cpg, std::array<float, 4>& cpg_output,
                                      int64_t& walk_ticks) {
  StandWalkGateResult r;
  const VelocityCommand& c = in.command;
  const float vn = std::sqrt(c.forward * c.forward + c.lateral * c.lateral + c.yaw_rate * c.yaw_rate);
  r.command_norm = vn;
  const bool small = o.small_from_zero_norm ? 0.0f < o.near_zero_motion : vn < o.near_zero_motion;

  if (cpg.stand) {
    const bool stay =
        PostureOk(o.standing, in.roll, in.pitch) && small && FeetAligned(o.standing, o.alignment, in.feet);
    if (stay) {
      cpg.need_stand = true;
      return r;
    }
    cpg.need_stand = false;
    // The negated test keeps the robot standing on a NaN norm, and at exactly the limit too.
    // `need_stand` is already false by then although `stand` is still true.
    if (o.min_switch_norm >= 0.0f && !(in.switch_norm > o.min_switch_norm)) return r;

    // Stand to walk; cpg_output keeps the frozen output on this tick.
    if (o.reset_walk_ticks) walk_ticks = 0;
    r.seed = SeedSign(o, in, vn);
    // The two oscillators start with opposite x and zero y, half a cycle apart, so the sign of the
    // seed picks which one leads.
    SetState(cpg, {r.seed, 0.0f, -r.seed, 0.0f});
    cpg.stand = false;
    cpg.SetGait(1);
    cpg.SetGaitType(1);
    r.event = GateEvent::kStandToWalk;
    return r;
  }

  const bool need_stand =
      PostureOk(o.walking, in.roll, in.pitch) && small && FeetAligned(o.walking, o.alignment, in.feet);
  cpg.need_stand = need_stand;
  // Before the minimum tick count is reached, a stop request falls through to the ordinary step
  // below, which keeps counting.
  if (need_stand && walk_ticks >= min_walk_ticks) {
    // Step first and copy later: `cpg_output` must still hold the previous y values for the
    // crossing test. A y going from 0.05 to −0.02 stops the gait; one going from 0 to −0.02 does
    // not.
    cpg.Step();
    // Stop only where either oscillator's y component has just gone from
    // positive to zero or below.
    if ((cpg_output[1] > 0.0f && cpg.x_last[1] <= 0.0f) || (cpg_output[3] > 0.0f && cpg.x_last[3] <= 0.0f)) {
      SetState(cpg, o.frozen_state);
      cpg.stand = true;
      cpg.need_stand = true;
      if (o.freeze_disables_gait) cpg.SetGait(-1);
      r.event = GateEvent::kWalkToStand;
    }
    // After a freeze this publishes the frozen state, as SetState has just overwritten `x_last`.
    // Ticks spent waiting for the crossing do not raise `walk_ticks`.
    for (int i = 0; i < 4; ++i) cpg_output[i] = cpg.x_last[i];
    return r;
  }
  cpg.Step();
  for (int i = 0; i < 4; ++i) cpg_output[i] = cpg.x_last[i];
  ++walk_ticks;
  return r;
}

}  // namespace vopa_core
