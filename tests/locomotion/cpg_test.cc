/*
 * Drives the CPG gait clock, a pair of coupled oscillators, directly and reads its public state.
 * One group steps it beside an independently written integrator that starts from the same state
 * and parameters. Others pin the values left by Init and Reset, the rotation speed, the phase wrap
 * and the gait switch, in which SetGait moves only indices, SetGaitType loads parameters and Step
 * integrates before it completes a pending switch. The last tests use gaits without a table row
 * and unusable timing values, and require finite state.
 */
#include "locomotion/cpg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace vopa_core {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// Independent single-precision reference of one forward-Euler step of the two
// coupled Hopf oscillators, written per component instead of with matrices.
struct RefOscillators {
  float s[4];  // x0, y0, x1, y1
  float beta, t, coupling, dt;
  float off[2];
  bool frozen;

  void Step() {
    const float mu = 1.0f, alpha = 50.0f, gamma = 50.0f, b = 50.0f;
    float d[4];
    for (int k = 0; k < 2; ++k) {
      const float xk = s[2 * k], yk = s[2 * k + 1];
      const float r2 = xk * xk + yk * yk;
      float w = 0.0f;
      if (!frozen) {
        // The two logistic terms select a half of the circle: well above y = 0 only up counts,
        // well below it only down. With beta 0.75, t 0.6 and y = 1, up is 1/0.75 and down is about
        // 0, so w = pi/0.45.
        const float up = 1.0f / (beta * (1.0f + std::exp(-b * yk)));
        const float down = 1.0f / ((1.0f - beta) * (1.0f + std::exp(b * yk)));
        w = (kPi / t) * (up + down);
      }
      float cx = 0.0f, cy = 0.0f;
      // j also takes the value of k. Then th is 0 and the oscillator's own state is added, which
      // matches the identity diagonal blocks of r_mat.
      for (int j = 0; j < 2; ++j) {
        const float th = off[k] - off[j];
        cx += std::cos(th) * s[2 * j] - std::sin(th) * s[2 * j + 1];
        cy += std::sin(th) * s[2 * j] + std::cos(th) * s[2 * j + 1];
      }
      d[2 * k] = alpha * (mu - r2) * xk + w * yk + coupling * cx;
      d[2 * k + 1] = -w * xk + gamma * (mu - r2) * yk + coupling * cy;
    }
    // All four derivatives come from the old state before any component moves. Updating inside the
    // loop over k would feed oscillator 1 the new position of oscillator 0, which is no longer a
    // forward-Euler step.
    for (int i = 0; i < 4; ++i) s[i] += dt * d[i];
  }
};

struct ReferenceCase {
  std::string name;
  int gait;          // gait passed to Init; -1 also freezes afterwards
  float start[4];    // state written before stepping (x_last too)
  // With false, start is ignored. That matters for the {} rows: two oscillators at the origin have
  // zero derivatives and would never move.
  bool write_start;  // false: keep the state Init placed
  int steps;
};

class CpgReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(CpgReferenceTest, MatchesPerComponentReferenceOverManySteps) {
  const ReferenceCase& c = GetParam();
  CPG cpg;
  cpg.Init(0.02f, c.gait < 0 ? 1 : c.gait);
  // Gait -1 has to go through SetGait after a normal Init, because Init treats -1 as outside its
  // table and would load gait 0.
  if (c.gait < 0) cpg.SetGait(-1);
  if (c.write_start) std::memcpy(cpg.x, c.start, sizeof(cpg.x));

  RefOscillators ref{};
  std::memcpy(ref.s, cpg.x, sizeof(ref.s));
  ref.beta = cpg.beta;
  ref.t = cpg.t;
  ref.coupling = cpg.coupling;
  ref.dt = 0.02f;
  ref.off[0] = cpg.offset[0];
  ref.off[1] = cpg.offset[1];
  ref.frozen = c.gait < 0;

  for (int n = 0; n < c.steps; ++n) {
    cpg.Step();
    ref.Step();
    for (int i = 0; i < 4; ++i) {
      ASSERT_NEAR(cpg.x[i], ref.s[i], 2e-4f) << c.name << " step " << n << " component " << i;
      ASSERT_EQ(cpg.x_last[i], cpg.x[i]);
    }
  }
  // The clock must actually have moved (or, frozen, settled) in these runs.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(cpg.x[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Gaits, CpgReferenceTest,
    ::testing::Values(ReferenceCase{"gait0", 0, {}, false, 60}, ReferenceCase{"walk_fast", 1, {}, false, 60},
                      ReferenceCase{"gait2", 2, {}, false, 60}, ReferenceCase{"gait3", 3, {}, false, 60},
                      ReferenceCase{"gait0_off_circle", 0, {0.5f, 0.2f, -0.3f, 0.9f}, true, 60},
                      ReferenceCase{"walk_fast_start_up", 1, {0.0f, 1.0f, 0.0f, -1.0f}, true, 80},
                      ReferenceCase{"frozen_relaxes", -1, {0.3f, 0.8f, 0.2f, 1.1f}, true, 60}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

TEST(CpgTest, ConstructedAndInitialisedValues) {
  CPG cpg;
  EXPECT_EQ(cpg.x[0], 0.0f);
  EXPECT_EQ(cpg.x[1], 1.0f);
  EXPECT_EQ(cpg.x[2], 1.0f);
  EXPECT_EQ(cpg.x[3], 0.0f);
  EXPECT_EQ(cpg.mu, 1.0f);
  EXPECT_EQ(cpg.alpha, 50.0f);
  EXPECT_EQ(cpg.gamma, 50.0f);
  EXPECT_EQ(cpg.b, 50.0f);
  EXPECT_TRUE(cpg.stand);
  EXPECT_TRUE(cpg.need_stand);
  EXPECT_EQ(cpg.t_table[3], 0.3f);
  EXPECT_EQ(cpg.offset_table[3][1], 0.0f);

  cpg.Init(0.02f, CPG::WALK_FAST);
  EXPECT_EQ(cpg.dt, 0.02f);
  EXPECT_EQ(cpg.beta, 0.5f);
  EXPECT_EQ(cpg.coupling, 1.0f);
  EXPECT_EQ(cpg.t, 0.6f);
  EXPECT_EQ(cpg.offset[0], 0.0f);
  EXPECT_EQ(cpg.offset[1], kPi);
  const float expected[4] = {1.0f, 0.0f, -1.0f, 0.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(cpg.x[i], expected[i], 1e-6f);
    EXPECT_EQ(cpg.x_last[i], cpg.x[i]);
    EXPECT_EQ(cpg.x_dot[i], 0.0f);
  }
  EXPECT_EQ(cpg.target_gait, 1);
  EXPECT_EQ(cpg.current_gait, 1);
  EXPECT_EQ(cpg.loaded_gait, 1);
  // r_mat: identity diagonal blocks, rotation by -pi / +pi off the diagonal.
  EXPECT_EQ(cpg.r_mat[0][0], 1.0f);
  EXPECT_EQ(cpg.r_mat[1][1], 1.0f);
  EXPECT_NEAR(cpg.r_mat[0][2], -1.0f, 1e-6f);
  EXPECT_NEAR(cpg.r_mat[2][0], -1.0f, 1e-6f);
  // The sine of the float pi is about -8.7e-8, so a transposed rotation would have the opposite
  // sign here and miss by about 1.7e-7, far more than the tolerance.
  EXPECT_NEAR(cpg.r_mat[0][3], -std::sin(-kPi), 1e-9f);  // -sin(theta), theta = -pi
}

TEST(CpgTest, InitWithGaitOutsideTableResets) {
  // Gaits 0 to 3 have table rows, so 4 is the first index past the end. The fallback loads the
  // parameters of gait 0 but keeps the dt that was passed.
  for (int gait : {7, -1, 4, -100}) {
    CPG cpg;
    cpg.Init(0.01f, gait);
    EXPECT_EQ(cpg.dt, 0.01f) << gait;
    EXPECT_EQ(cpg.beta, 0.75f) << gait;
    EXPECT_EQ(cpg.t, 0.6f) << gait;
    EXPECT_EQ(cpg.target_gait, 0) << gait;
    EXPECT_EQ(cpg.current_gait, 0) << gait;
    EXPECT_EQ(cpg.loaded_gait, 0) << gait;
    EXPECT_NEAR(cpg.x[2], -1.0f, 1e-6f) << gait;
  }
  CPG cpg;
  cpg.Init(0.005f, 3);
  cpg.Step();
  cpg.Reset();
  EXPECT_EQ(cpg.dt, 0.005f);
  EXPECT_EQ(cpg.loaded_gait, 0);
  EXPECT_EQ(cpg.beta, 0.75f);
  EXPECT_EQ(cpg.phase[1], kPi);
  EXPECT_EQ(cpg.x_dot[0], 0.0f);
  EXPECT_EQ(cpg.x_last[2], cpg.x[2]);
}

// Nothing may push this state. Frozen means no rotation, and radius 1 cancels the radial term.
// Both oscillators stand at (0, 1) while the offsets ask for half a turn, so in the coupling sum
// each one's own state cancels the other's rotated state. An antiphase start would move outward by
// 2·0.02 = 0.04 in one step.
TEST(CpgTest, FrozenOnUnitCircleStaysPut) {
  CPG cpg;
  cpg.Init(0.02f, 1);
  const float start[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  std::memcpy(cpg.x, start, sizeof(start));
  cpg.SetGait(-1);
  EXPECT_EQ(cpg.target_gait, -1);
  EXPECT_EQ(cpg.beta, 0.5f);  // parameters stay
  cpg.Step();
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(cpg.x[i], start[i], 1e-6f) << i;
}

struct SpeedCase {
  int gait;
  float y;               // y of both oscillators (x = 0, so only omega*y drives x)
  float expected_omega;  // rad/s
};

TEST(CpgTest, RotationSpeedFollowsDutyFactor) {
  const std::vector<SpeedCase> cases = {
      {1, 1.0f, kPi / 0.3f},
      {1, -1.0f, kPi / 0.3f},   // beta 0.5: 2*pi/t whatever y
      {0, 1.0f, kPi / 0.45f},   // beta 0.75, y > 0
      {0, -1.0f, kPi / 0.15f},  // beta 0.75, y < 0
  };
  for (const auto& c : cases) {
    CPG cpg;
    cpg.Init(0.02f, c.gait);
    cpg.coupling = 0.0f;  // isolate the rotation term
    cpg.x[0] = 0.0f;
    cpg.x[1] = c.y;
    cpg.x[2] = 0.0f;
    cpg.x[3] = c.y;
    cpg.StepOscillator();
    EXPECT_NEAR(cpg.x_dot[0] / c.y, c.expected_omega, 1e-3f) << c.gait << " y=" << c.y;
    EXPECT_NEAR(cpg.x_dot[2] / c.y, c.expected_omega, 1e-3f) << c.gait << " y=" << c.y;
    EXPECT_NEAR(cpg.r2[0], 1.0f, 1e-6f);
  }
  // Exactly 2*pi/t at y = 0 with beta 0.5.
  CPG cpg;
  cpg.Init(0.02f, 1);
  cpg.coupling = 0.0f;
  cpg.StepOscillator();
  // Init leaves oscillator 0 at (1, 0), where the y derivative is -omega. At y = 0 both logistic
  // terms are 1/2, so each contributes 1/(0.5·2) = 1 and omega is 2·pi/0.6, about 10.47 rad/s.
  EXPECT_NEAR(-cpg.x_dot[1], 2.0f * kPi / 0.6f, 1e-4f);
}

TEST(CpgTest, UpdatePhaseWrapsIntoZeroToTwoPi) {
  CPG cpg;
  const float t0 = 0.5f;
  cpg.x[0] = std::cos(t0);
  cpg.x[1] = std::sin(t0);
  cpg.x[2] = std::cos(t0 - 0.1f);
  cpg.x[3] = std::sin(t0 - 0.1f);
  cpg.UpdatePhase();
  EXPECT_EQ(cpg.phase[0], 0.0f);
  EXPECT_NEAR(cpg.phase[1], kTwoPi - 0.1f, 1e-5f);

  cpg.x[2] = std::cos(t0 + 1.0f);
  cpg.x[3] = std::sin(t0 + 1.0f);
  cpg.UpdatePhase();
  EXPECT_NEAR(cpg.phase[1], 1.0f, 1e-5f);
}

TEST(CpgTest, SetGaitThenSetGaitTypeLeavesNothingPending) {
  CPG cpg;
  cpg.Init(0.02f, 1);
  cpg.SetGait(-1);
  cpg.SetGait(1);
  cpg.SetGaitType(1);
  EXPECT_EQ(cpg.target_gait, 1);
  EXPECT_EQ(cpg.current_gait, 1);
  EXPECT_EQ(cpg.loaded_gait, 1);
  cpg.phase[0] = 0.25f;  // marker: Step must not recompute the phase
  cpg.phase[1] = 0.5f;
  cpg.Step();
  EXPECT_EQ(cpg.phase[0], 0.25f);
  EXPECT_EQ(cpg.phase[1], 0.5f);
}

// Leaving the frozen state needs no Step: the call loads the row, moves the oscillators to the new
// offsets and sets all three indices. Between walking gaits, current_gait stays behind until a
// Step completes the switch.
TEST(CpgTest, FrozenSwitchIsImmediate) {
  CPG cpg;
  cpg.Init(0.02f, 1);
  cpg.x_dot[0] = 0.5f;
  cpg.x_last[0] = 0.75f;
  cpg.SetGait(-1);
  cpg.SetGaitType(3);
  EXPECT_EQ(cpg.target_gait, 3);
  EXPECT_EQ(cpg.current_gait, 3);
  EXPECT_EQ(cpg.loaded_gait, 3);
  EXPECT_EQ(cpg.beta, 0.4f);
  EXPECT_EQ(cpg.t, 0.3f);
  // Gait 3 has offsets (0, 0): both oscillators at angle 0.
  EXPECT_NEAR(cpg.x[0], 1.0f, 1e-6f);
  EXPECT_NEAR(cpg.x[2], 1.0f, 1e-6f);
  EXPECT_EQ(cpg.phase[1], 0.0f);
  EXPECT_NEAR(cpg.r_mat[0][2], 1.0f, 1e-6f);
  // x_dot and x_last are not touched by the switch.
  EXPECT_EQ(cpg.x_dot[0], 0.5f);
  EXPECT_EQ(cpg.x_last[0], 0.75f);
}

TEST(CpgTest, SwitchBetweenGaitsWithEqualOffsetsCompletesOnNextStep) {
  CPG cpg;
  cpg.Init(0.02f, 0);
  cpg.SetGaitType(2);
  EXPECT_EQ(cpg.target_gait, 2);
  EXPECT_EQ(cpg.current_gait, 0);
  EXPECT_EQ(cpg.loaded_gait, 2);
  EXPECT_EQ(cpg.beta, 0.5f);
  EXPECT_EQ(cpg.t, 0.5f);
  cpg.Step();
  EXPECT_EQ(cpg.current_gait, 2);
  EXPECT_EQ(cpg.phase[0], 0.0f);
}

TEST(CpgTest, SwitchToGait3WaitsForRelativePhaseNearZero) {
  // Relative phase exactly representable states placed by hand; the check
  // happens after one integration step, so use a tiny dt to keep the phase.
  struct Case {
    float rel;  // relative phase of oscillator 1 before the step
    bool completes;
  };
  // The phase is not compared around the circle: 2·pi − 0.05 is only 0.05 rad from alignment yet
  // does not complete the switch, whereas 0.2 does.
  const std::vector<Case> cases = {
      {kPi, false}, {0.2f, true}, {kTwoPi - 0.05f, false}, {0.35f, false}, {0.0f, true}};
  for (const auto& c : cases) {
    CPG cpg;
    // With beta 0.4 and t 0.3 the oscillators turn at no more than pi/(0.3·0.4), about 26 rad/s,
    // so one step rotates them by at most 2.6e-5 rad.
    cpg.Init(1e-6f, 1);
    cpg.SetGaitType(3);
    ASSERT_EQ(cpg.current_gait, 1);
    ASSERT_EQ(cpg.target_gait, 3);
    cpg.x[0] = 1.0f;
    cpg.x[1] = 0.0f;
    cpg.x[2] = std::cos(c.rel);
    cpg.x[3] = std::sin(c.rel);
    cpg.Step();
    EXPECT_EQ(cpg.current_gait == 3, c.completes) << "rel=" << c.rel << " phase1=" << cpg.phase[1];
  }

  // Left to run, the coupling pulls the oscillators together and the switch
  // completes by itself.
  CPG cpg;
  cpg.Init(0.02f, 1);
  cpg.SetGaitType(3);
  int steps = 0;
  // The cap of 2000 steps, 40 s of simulated time, turns a switch that never completes into a
  // failure instead of a hang.
  while (cpg.current_gait != 3 && steps < 2000) {
    cpg.Step();
    ++steps;
  }
  EXPECT_EQ(cpg.current_gait, 3);
  EXPECT_GT(steps, 1);
  EXPECT_LT(cpg.phase[1], 0.31415927f);
}

// Everything SetGaitType could touch.
void ExpectSameState(const CPG& a, const CPG& b, const std::string& what) {
  // Exact float equality is intended: one argument is a copy taken before a call that must write
  // nothing, so even a recomputed value that differs by rounding is an error.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.x[i], b.x[i]) << what;
    EXPECT_EQ(a.x_dot[i], b.x_dot[i]) << what;
    EXPECT_EQ(a.x_last[i], b.x_last[i]) << what;
    for (int j = 0; j < 4; ++j) EXPECT_EQ(a.r_mat[i][j], b.r_mat[i][j]) << what;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a.phase[i], b.phase[i]) << what;
    EXPECT_EQ(a.offset[i], b.offset[i]) << what;
  }
  EXPECT_EQ(a.target_gait, b.target_gait) << what;
  EXPECT_EQ(a.current_gait, b.current_gait) << what;
  EXPECT_EQ(a.loaded_gait, b.loaded_gait) << what;
  EXPECT_EQ(a.beta, b.beta) << what;
  EXPECT_EQ(a.coupling, b.coupling) << what;
  EXPECT_EQ(a.t, b.t) << what;
}

TEST(CpgTest, SetGaitTypeOutsideTableIsIgnored) {
  for (int gait : {4, -1, 100, -7}) {
    CPG cpg;
    cpg.Init(0.02f, 1);
    cpg.Step();
    CPG before = cpg;
    cpg.SetGaitType(gait);
    ExpectSameState(before, cpg, "walking, gait " + std::to_string(gait));
    // Frozen as well.
    cpg.SetGait(-1);
    // The copy is taken again because SetGait(-1) has just changed the indices.
    before = cpg;
    cpg.SetGaitType(static_cast<GaitType>(gait));
    ExpectSameState(before, cpg, "frozen, gait " + std::to_string(gait));
  }
}

TEST(CpgTest, PendingSwitchFromGaitWithoutTableRowDoesNotIndexPastTables) {
  CPG cpg;
  cpg.Init(0.02f, 1);
  cpg.SetGait(9);  // only the indices change
  EXPECT_EQ(cpg.beta, 0.5f);
  cpg.SetGaitType(3);
  EXPECT_EQ(cpg.current_gait, 9);
  // The switch completes in a single Step, although the same target takes more than one when it is
  // reached from gait 1. Gait 9 has no offsets to compare with those of gait 3.
  cpg.Step();
  EXPECT_EQ(cpg.current_gait, 3);
  for (float v : cpg.x) EXPECT_TRUE(std::isfinite(v));
}

TEST(CpgTest, DegenerateDutyFactorOrPeriodNeverMakesStateNonFinite) {
  struct Case {
    float beta;
    float t;
  };
  // A duty factor of 0 or 1 puts a zero in one of the speed denominators, and t = 0 divides by
  // zero. In the last row both values are positive and finite, yet 1/(beta·t) is about 1e60,
  // beyond the float range.
  const std::vector<Case> cases = {{0.0f, 0.6f},     {1.0f, 0.6f},    {0.5f, 0.0f}, {0.5f, -0.3f},
                                   {-0.2f, 0.6f},    {1.5f, 0.6f},    {NAN, 0.6f},  {0.5f, NAN},
                                   {0.5f, INFINITY}, {1e-30f, 1e-30f}};
  for (const auto& c : cases) {
    CPG cpg;
    cpg.Init(0.02f, 1);
    cpg.beta = c.beta;
    cpg.t = c.t;
    for (int n = 0; n < 50; ++n) {
      cpg.Step();
      for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(std::isfinite(cpg.x[i])) << "beta=" << c.beta << " t=" << c.t << " step " << n;
        ASSERT_TRUE(std::isfinite(cpg.x_dot[i]));
        ASSERT_TRUE(std::isfinite(cpg.x_last[i]));
      }
    }
    // A sane duty factor afterwards resumes normal rotation.
    cpg.beta = 0.5f;
    cpg.t = 0.6f;
    const float before = std::atan2(cpg.x[1], cpg.x[0]);
    cpg.Step();
    // At 10.47 rad/s a step of 0.02 s turns the oscillator by about 0.21 rad, so an unchanged
    // angle would mean that the rotation had stayed off.
    EXPECT_NE(std::atan2(cpg.x[1], cpg.x[0]), before);
  }
}

}  // namespace
}  // namespace vopa_core
