#include "locomotion/gait_timing.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "config/runner_config.h"

namespace vopa_core {
namespace {

float TerrainPeriod(float c) { return 0.8f - 0.5f * (c - 1.0f) * (c - 1.0f); }

// Entry i of a configured range, or the built-in value when the list is short.
void ReadPair(const std::vector<float>& list, float& lo, float& hi) {
  if (list.size() >= 1) lo = list[0];
  if (list.size() >= 2) hi = list[1];
}

bool Finite(float a, float b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

GaitTiming WalkRunGaitTiming(float forward, float lateral) {
  const float a = 0.7f * forward;
  const float b = 1.4f * lateral;
  const float s = std::sqrt(a * a + b * b) - 0.7f;
  GaitTiming g;
  if (s > 0.8f) {
    g.beta = 0.257144f;
    g.t = 0.43428478f;
  } else if (s > 0.0f) {
    g.beta = std::clamp(0.6f - 0.42857f * s, 0.25f, 0.6f);
    g.t = 0.8f * (1.0f - 0.57143f * s);
  }
  return g;
}

TerrainGaitRanges ResolveTerrainGaitRanges(const GaitConfig& gait, const char* log_tag) {
  const TerrainGaitRanges builtin;
  TerrainGaitRanges r;
  ReadPair(gait.gait_cycle_flexible_vel_norm_range, r.cycle_lo, r.cycle_hi);
  ReadPair(gait.vel_norm_range, r.vel_lo, r.vel_hi);
  ReadPair(gait.gait_air_ratio_range, r.air_lo, r.air_hi);

  // c stays between the two cycle bounds and t is concave in c, so both
  // bounds giving a positive period covers every command.
  if (!Finite(r.cycle_lo, r.cycle_hi) || !(TerrainPeriod(r.cycle_lo) > 0.0f) ||
      !(TerrainPeriod(r.cycle_hi) > 0.0f)) {
    spdlog::error("{} gait_cycle_flexible_vel_norm_range [{}, {}] gives a period <= 0; using [{}, {}]",
                  log_tag, r.cycle_lo, r.cycle_hi, builtin.cycle_lo, builtin.cycle_hi);
    r.cycle_lo = builtin.cycle_lo;
    r.cycle_hi = builtin.cycle_hi;
  }
  if (!Finite(r.vel_lo, r.vel_hi) || r.vel_hi == r.vel_lo) {
    spdlog::error("{} vel_norm_range [{}, {}] has no width; using [{}, {}]", log_tag, r.vel_lo, r.vel_hi,
                  builtin.vel_lo, builtin.vel_hi);
    r.vel_lo = builtin.vel_lo;
    r.vel_hi = builtin.vel_hi;
  }
  // The air ratio moves between its two bounds, beta = 1 − air ratio.
  const auto air_ok = [](float a) { return a > 0.0f && a < 1.0f; };
  if (!air_ok(r.air_lo) || !air_ok(r.air_hi)) {
    spdlog::error("{} gait_air_ratio_range [{}, {}] gives a duty factor outside (0, 1); using [{}, {}]",
                  log_tag, r.air_lo, r.air_hi, builtin.air_lo, builtin.air_hi);
    r.air_lo = builtin.air_lo;
    r.air_hi = builtin.air_hi;
  }
  return r;
}

GaitTiming TerrainGaitTiming(float forward, float lateral, float yaw, const TerrainGaitRanges& r) {
  const float d = std::sqrt(forward * forward + lateral * lateral) + 0.5f * std::fabs(yaw);
  const float c = std::max(r.cycle_lo, std::min(d, r.cycle_hi));
  const float ratio = std::clamp((d - r.vel_lo) / (r.vel_hi - r.vel_lo), 0.0f, 1.0f);
  GaitTiming g;
  g.t = TerrainPeriod(c);
  g.beta = 1.0f - (r.air_lo + (r.air_hi - r.air_lo) * ratio);
  return g;
}

}  // namespace vopa_core
