// Gait timing of the walking runners: the oscillators' duty factor `beta` and
// period `t` as a function of the command, set on every policy tick. The
// walk-run runner uses a fixed piecewise-linear law; the blind-terrain runner
// one shaped by the three configured gait ranges, which are checked once
// (ResolveTerrainGaitRanges) so the gait clock is never handed a period ≤ 0 or
// a duty factor outside (0, 1).
//
// Pure functions; control thread of the calling runner; no allocation.
#pragma once

namespace vopa_core {

struct GaitConfig;

struct GaitTiming {
  float beta = 0.6f;
  float t = 0.8f;
};

// s = √((0.7·forward)² + (1.4·lateral)²) − 0.7; s ≤ 0 gives (0.6, 0.8),
// 0 < s ≤ 0.8 a linear law, s > 0.8 (0.257144, 0.43428478).
GaitTiming WalkRunGaitTiming(float forward, float lateral);

// First two entries of the three gait ranges of the blind-terrain runner.
struct TerrainGaitRanges {
  float cycle_lo = 1.0f;  // gait_cycle_flexible_vel_norm_range (E, F)
  float cycle_hi = 1.5f;
  float vel_lo = 0.4f;  // vel_norm_range (I, J)
  float vel_hi = 1.2f;
  float air_lo = 0.4f;  // gait_air_ratio_range (a0, a1)
  float air_hi = 0.5f;
};

// The ranges of `gait`, a short list taking the built-in values. A range that
// would divide by zero or give t ≤ 0 or beta outside (0, 1) falls back to its
// built-in values with an error line tagged `log_tag`. Called from Configure.
TerrainGaitRanges ResolveTerrainGaitRanges(const GaitConfig& gait, const char* log_tag);

// D = √(forward² + lateral²) + 0.5·|yaw|; t = 0.8 − 0.5·(c − 1)² with
// c = max(E, min(D, F)); beta = 1 − (a0 + (a1 − a0)·clamp((D − I)/(J − I), 0, 1)).
GaitTiming TerrainGaitTiming(float forward, float lateral, float yaw, const TerrainGaitRanges& ranges);

}  // namespace vopa_core
