// The stand/walk gate of the policy runners: once per policy tick it decides
// whether the robot stands (oscillators frozen) or walks (oscillators
// stepped), seeds the oscillators with the first stepping leg when walking
// starts, and freezes them at a zero crossing when walking ends. The
// walk-run, blind-terrain and whole-body-control runners differ only in the
// options built by MakeStandWalkGateOptions; each writes its own log lines
// from the returned event.
//
// Operates on the runner's CPG and gate members passed by reference; control
// thread of the calling runner; no allocation.
#pragma once

#include <array>
#include <cstdint>

#include "core/robot_types.h"
#include "locomotion/cpg.h"
#include "locomotion/leg_kinematics.h"

namespace vopa_core {

struct RunnerConfig;

enum class GateVariant { kWalkRun, kBlindTerrain, kWbc };

enum class FootAlignment {
  kNone,
  // Walk-run: balance ranges plus ankle spread ax ≤ x limit, y in range.
  kBalanceAndSpread,
  // Whole-body control: no balance tests, x test strict on |dx| (< limit),
  // and the walk-to-stand and stand-to-walk key sets swapped.
  kSwappedStrict,
};

// Posture, command and alignment limits of one gate direction, all set by
// MakeStandWalkGateOptions from the RunnerConfig fields (whose defaults are
// stated there only).
struct GateLimits {
  float roll_abs{};
  float pitch_min{};
  float pitch_max{};
  float balance_forward{};
  float balance_backward{};
  float balance_left{};
  float balance_right{};
  float alignment_x{};
  float alignment_y_min{};
  float alignment_y_max{};
};

struct StandWalkGateOptions {
  GateLimits standing;  // tested while standing (euler_stand_*, *_stand_to_walk)
  GateLimits walking;   // tested while walking (euler_need_stand_*, *_walk_to_stand)
  // From the configuration, like the limits.
  float near_zero_motion{};
  float move_cmd_min{};
  float move_cmd_max{};
  FootAlignment alignment = FootAlignment::kNone;
  // Whole-body control: "small" as if the command norm were 0, and leaving
  // stand needs switch_norm > min_switch_norm as well.
  bool small_from_zero_norm = false;
  float min_switch_norm = -1.0f;  // disabled when negative
  // Whole-body control seeds (−1, 0, 1, 0) always and keeps walk_ticks.
  bool fixed_seed = false;
  bool reset_walk_ticks = true;
  std::array<float, 4> frozen_state{0.0f, 1.0f, 0.0f, 1.0f};
  bool freeze_disables_gait = false;  // CPG::SetGait(−1) at the freeze
};

StandWalkGateOptions MakeStandWalkGateOptions(const RunnerConfig& config, GateVariant variant);

struct StandWalkGateInput {
  float roll = 0.0f;  // of the mounting-corrected orientation
  float pitch = 0.0f;
  VelocityCommand command;   // the gait command: norm and seed
  float switch_norm = 0.0f;  // whole-body control: norm of its target command
  AnkleHipPositions feet;    // read only with foot alignment
};

enum class GateEvent { kNone, kStandToWalk, kWalkToStand };

struct StandWalkGateResult {
  GateEvent event = GateEvent::kNone;
  float seed = 0.0f;          // a at a stand-to-walk switch: oscillator 0 starts at x0 = a
  float command_norm = 0.0f;  // |command| as a three-vector
};

// One gate step. `cpg_output` is the runner's copy of x_last from the
// previous step; `walk_ticks` its walking tick counter.
StandWalkGateResult StepStandWalkGate(const StandWalkGateOptions& options, const StandWalkGateInput& input,
                                      int32_t min_walk_ticks, CPG& cpg, std::array<float, 4>& cpg_output,
                                      int64_t& walk_ticks);

}  // namespace vopa_core
