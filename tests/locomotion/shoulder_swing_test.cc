/*
 * Checks the arm swing calculation stage by stage: the pitch polynomial over one cycle, the scale
 * taken from the velocity command, the phases taken from four oscillator values, and the final
 * left and right targets. The last test uses the polynomial itself as its reference, so it relies
 * on the value table in the first.
 */
#include "locomotion/shoulder_swing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vopa_core {
namespace {

TEST(ShoulderSwingTest, PolynomialValues) {
  struct Case {
    float t, p;
  };
  const Case cases[] = {
      {0.0f, -0.25500554f}, {0.25f, -0.4436f}, {0.5f, -0.1689f}, {0.75f, 0.1541f}, {1.0f, -0.2728f}};
  // The ends of the cycle differ, -0.2550 at 0 against -0.2728 at 1, so the two phases are not
  // interchangeable.
  for (const Case& c : cases) EXPECT_NEAR(ShoulderPitchPoly(c.t), c.p, 1e-4f) << "t=" << c.t;
}

TEST(ShoulderSwingTest, CommandScale) {
  const std::vector<float> full{0.45f, 0.6f, 1.2f};
  const std::vector<float> weights{1.0f, 0.4f, 0.6f};
  struct Case {
    const char* name;
    float forward, lateral, yaw;
    std::vector<float> full, weights;
    float k;
  };
  // Each axis adds |command| / full scale * weight. For all three axes that is 0.09/0.45 * 1 =
  // 0.2, 0.3/0.6 * 0.4 = 0.2 and 0.6/1.2 * 0.6 = 0.3.
  const Case cases[] = {
      {"forward 0.45 is full swing", 0.45f, 0.0f, 0.0f, full, weights, 1.0f},
      {"saturates at 1", 0.9f, 0.0f, 0.0f, full, weights, 1.0f},
      {"absolute values", -0.225f, 0.0f, 0.0f, full, weights, 0.5f},
      {"all three axes", 0.09f, -0.3f, 0.6f, full, weights, 0.2f + 0.2f + 0.3f},
      {"short list", 0.45f, 0.0f, 0.0f, {0.45f, 0.6f}, weights, 0.0f},
      // A zero full scale would give inf (NaN at rest): that axis adds 0.
      {"zero full scale, moving", 0.45f, 0.3f, 0.0f, {0.45f, 0.0f, 1.2f}, weights, 1.0f},
      {"zero full scale at rest", 0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 0.0f}, weights, 0.0f},
      // Negative weights cannot push the swing below 0.
      {"negative weight", 0.45f, 0.0f, 0.0f, full, {-1.0f, 0.4f, 0.6f}, 0.0f},
  };
  for (const Case& c : cases) {
    const float k = ShoulderPitchCmdScale(c.forward, c.lateral, c.yaw, c.full, c.weights);
    EXPECT_NEAR(k, c.k, 1e-6f) << c.name;
  }
}

TEST(ShoulderSwingTest, PhasesOfTheTwoVariants) {
  // Walk-run freeze (0, 1, 0, 1): both phases 0.75.
  const float frozen[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  SwingPhases p = ComputeSwingPhases(frozen, SwingPhaseOptions{});
  EXPECT_FLOAT_EQ(p.phi0, 0.75f);
  EXPECT_FLOAT_EQ(p.phi1, 0.75f);
  // Blind-terrain freeze (1, 0, −1, 0): 0.5 and 0 (atan2(0, −1) = π gives 1,
  // which wraps to 0), then shifted by the offset and wrapped into [0, 1).
  const float terrain[4] = {1.0f, 0.0f, -1.0f, 0.0f};
  p = ComputeSwingPhases(terrain, SwingPhaseOptions{true, 0.0f});
  EXPECT_FLOAT_EQ(p.phi0, 0.5f);
  EXPECT_FLOAT_EQ(p.phi1, 0.0f);
  // 0.5 + 0.75 = 1.25 wraps to 0.25, while 0 + 0.75 needs no wrap.
  p = ComputeSwingPhases(terrain, SwingPhaseOptions{true, 0.75f});
  EXPECT_FLOAT_EQ(p.phi0, 0.25f);
  EXPECT_FLOAT_EQ(p.phi1, 0.75f);
  // An offset of -0.25 is one full cycle below 0.75, so the phases must match the previous case;
  // here 0 - 0.25 wraps upwards to 0.75.
  p = ComputeSwingPhases(terrain, SwingPhaseOptions{true, -0.25f});
  EXPECT_FLOAT_EQ(p.phi0, 0.25f);
  EXPECT_FLOAT_EQ(p.phi1, 0.75f);
}

TEST(ShoulderSwingTest, LeftFollowsOscillatorOneRightOscillatorZero) {
  SwingPhases phases;
  phases.phi0 = 0.25f;
  phases.phi1 = 0.75f;
  const float d = 0.1f;
  SwingTargets t = ComputeSwingTargets(d, 1.0f, phases);
  EXPECT_NEAR(t.left, ShoulderPitchPoly(0.75f), 1e-6f);
  EXPECT_NEAR(t.right, ShoulderPitchPoly(0.25f), 1e-6f);
  t = ComputeSwingTargets(d, 0.5f, phases);
  // The scale blends from the default angle d towards the polynomial: with 0.1541 at phase 0.75,
  // the left target is about 0.1 + 0.5 * 0.0541 = 0.127.
  EXPECT_NEAR(t.left, d + 0.5f * (ShoulderPitchPoly(0.75f) - d), 1e-6f);
  t = ComputeSwingTargets(d, 0.0f, phases);
  EXPECT_FLOAT_EQ(t.left, d);
  EXPECT_FLOAT_EQ(t.right, d);
}

}  // namespace
}  // namespace vopa_core
