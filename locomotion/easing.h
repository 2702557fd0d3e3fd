// Easing curves of the posture runners: the cubic ease of the stand-up phases
// and the smoothstep of the quad-stand move. Single precision, because the
// tick on which a phase ends is defined by float arithmetic. Pure functions,
// no allocation; any thread.
#pragma once

namespace vopa_core {

// Durations at or below this count as "no move": the goal is taken at once
// instead of dividing by (almost) zero.
inline constexpr float kMinEaseDuration = 1e-6f;

// E(s, g, t, T): the cubic from `start` to `goal` over `duration` with zero
// velocity at both ends, s + (g − s)(3τ² − 2τ³) with τ = t/T, written as
// s + a2·t² + a3·t³. Before the move (t ≤ 0) it is `start` exactly, after it
// (t ≥ T) `goal` exactly.
inline float CubicEase(float start, float goal, float elapsed, float duration) {
  if (duration <= kMinEaseDuration) return goal;
  if (elapsed <= 0.0f) return start;
  if (elapsed >= duration) return goal;
  const float a2 = 3.0f * (goal - start) / (duration * duration);
  const float a3 = 2.0f * (start - goal) / (duration * duration * duration);
  return start + a2 * elapsed * elapsed + a3 * elapsed * elapsed * elapsed;
}

// s²(3 − 2s) with s clamped to [0, 1]; a NaN fraction counts as 0 (no
// progress), so the result is always a usable blend weight.
inline float Smoothstep(float s) {
  if (!(s > 0.0f)) return 0.0f;
  if (s >= 1.0f) return 1.0f;
  return s * s * (3.0f - 2.0f * s);
}

}  // namespace vopa_core
