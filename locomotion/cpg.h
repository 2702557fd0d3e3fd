// CPG: the gait clock of the learned walking policies.
//
// Two coupled Hopf oscillators, integrated with forward Euler once per policy
// tick. Their states are part of the policy observation and the runners derive
// each leg's phase from them, so the arithmetic (single precision, forward
// Euler, the order of the terms) is the one the policies were trained on and
// must not be "improved". Four built-in gaits (duty factor, coupling, period,
// phase offsets) can be switched at once or at the moment the oscillators'
// relative phase matches the new gait, and the rotation can be frozen while the
// robot stands.
//
// Owned by value by every policy runner; the runner base and the stand/walk
// gate read and write the public members directly. Control thread only; no
// locks, no allocation.
#pragma once

#include <cstdint>

namespace vopa_core {

// Gait index into the CPG tables (0 to 3). Only gait 1 has a name.
enum GaitType : int32_t { WALK_FAST = 1 };

class CPG {
 public:
  using GaitType = vopa_core::GaitType;
  static constexpr int kNumGaits = 4;
  static constexpr GaitType WALK_FAST = GaitType::WALK_FAST;
  static constexpr float kPi = 3.1415927f;
  static constexpr float kTwoPi = 6.2831855f;
  // Relative phase error below which a pending switch completes (pi / 10).
  static constexpr float kSwitchTolerance = 0.31415927f;

  CPG();

  // Stores dt and loads `gait` with its phases; a gait outside 0..3 runs Reset.
  void Init(float dt, int gait);
  // Loads gait 0 with its phases; dt is kept.
  void Reset();
  // Sets the three gait indices; a gait 0..3 also loads its table row and the
  // coupling matrix. Any other value only sets the indices (negative freezes).
  void SetGait(int gait);
  // Switches to gait 0..3: at once while frozen, phase-aligned otherwise.
  // A gait outside 0..3 is ignored.
  void SetGaitType(GaitType gait);
  void SetGaitType(int gait) { SetGaitType(static_cast<GaitType>(gait)); }
  // One integration step, completion check of a pending switch, snapshot.
  void Step();
  // The integration step alone.
  void StepOscillator();
  // phase[0] = 0, phase[1] = relative phase of oscillator 1 in [0, 2*pi).
  void UpdatePhase();
  // Rebuilds r_mat from offset.
  void UpdateRMat();

  float x[4];
  float x_dot[4];
  float x_last[4];
  float phase[2];
  float r2[2];
  float dt;
  float mu;
  float alpha;
  float gamma;
  float b;
  float beta_table[kNumGaits];
  float coupling_table[kNumGaits];
  float t_table[kNumGaits];
  float offset_table[kNumGaits][2];
  int32_t target_gait;
  int32_t current_gait;
  int32_t loaded_gait;
  float beta;
  float coupling;
  float t;
  float offset[2];
  float r_mat[4][4];
  float a_mat[4][4];
  bool stand;
  bool need_stand;

 private:
  static bool IsTableGait(int gait) { return gait >= 0 && gait < kNumGaits; }
  // Loads the parameters of table row `gait` (which must be 0..3).
  void LoadRow(int gait);
  // Full load used by Init and Reset: indices, row, phases, state, r_mat.
  void LoadWithPhases(int gait);
  // Sets x on the unit circle at the current phases.
  void PlaceOnPhases();
};

}  // namespace vopa_core
