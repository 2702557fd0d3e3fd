#include "locomotion/attitude.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vopa_core {
namespace {

Quaternion Roll(float a) { return Quaternion{std::cos(a / 2), std::sin(a / 2), 0.0f, 0.0f}; }
Quaternion Pitch(float a) { return Quaternion{std::cos(a / 2), 0.0f, std::sin(a / 2), 0.0f}; }
Quaternion Yaw(float a) { return Quaternion{std::cos(a / 2), 0.0f, 0.0f, std::sin(a / 2)}; }

TEST(AttitudeTest, MountingOffsetIsPitchAfterRoll) {
  const Quaternion k = MountingOffset(0.3f, -0.2f);
  const Quaternion expected = HamiltonProduct(Pitch(-0.2f), Roll(0.3f));
  EXPECT_NEAR(k.w, expected.w, 1e-6f);
  EXPECT_NEAR(k.x, expected.x, 1e-6f);
  EXPECT_NEAR(k.y, expected.y, 1e-6f);
  EXPECT_NEAR(k.z, expected.z, 1e-6f);
}

TEST(AttitudeTest, CorrectionCancelsAnOppositeMountingRoll) {
  const Euler cancelled = EulerFromQuaternion(MountingCorrected(Roll(-0.1f), 0.1f, 0.0f));
  EXPECT_NEAR(cancelled.roll, 0.0f, 1e-6f);
  const Euler doubled = EulerFromQuaternion(MountingCorrected(Roll(0.1f), 0.1f, 0.0f));
  EXPECT_NEAR(doubled.roll, 0.2f, 1e-6f);
}

TEST(AttitudeTest, EulerAnglesOfSingleAxisRotations) {
  EXPECT_NEAR(EulerFromQuaternion(Roll(0.4f)).roll, 0.4f, 1e-6f);
  EXPECT_NEAR(EulerFromQuaternion(Pitch(-0.3f)).pitch, -0.3f, 1e-6f);
  EXPECT_NEAR(EulerFromQuaternion(Yaw(1.2f)).yaw, 1.2f, 1e-6f);
  // A slightly unnormalised quaternion at a pitch of 90 degrees stays finite.
  const Euler e = EulerFromQuaternion(Quaternion{0.7072f, 0.0f, 0.7072f, 0.0f});
  EXPECT_NEAR(e.pitch, 1.5707963f, 1e-6f);
}

TEST(AttitudeTest, TiltFromTheVertical) {
  EXPECT_EQ(TiltDegrees(Quaternion{}), 0.0f);
  EXPECT_NEAR(TiltDegrees(Roll(80.0f * 3.14159265f / 180.0f)), 80.0f, 1e-3f);
  EXPECT_NEAR(TiltDegrees(Pitch(-1.5707963f)), 90.0f, 1e-3f);
  EXPECT_NEAR(TiltDegrees(Yaw(1.2f)), 0.0f, 1e-3f);  // heading is not tilt
  EXPECT_NEAR(TiltDegrees(Roll(3.14159265f)), 180.0f, 1e-3f);
  EXPECT_EQ(TiltDegrees(Quaternion{3.0f, 0.0f, 0.0f, 0.0f}), 0.0f);  // clamped, not NaN
}

TEST(AttitudeTest, ProjectedGravityAndNormalisation) {
  struct Case {
    const char* name;
    Quaternion q;
    float x, y, z;
  };
  // Rolled by +0.3: gravity leans towards −y in the body frame. An
  // unnormalised quaternion keeps its raw z term (w² − x² − y² + z²).
  const Case cases[] = {
      {"upright", Quaternion{}, 0.0f, 0.0f, -1.0f},
      {"roll 0.3", Roll(0.3f), 0.0f, -std::sin(0.3f), -std::cos(0.3f)},
      {"pitch -0.2", Pitch(-0.2f), std::sin(-0.2f), 0.0f, -std::cos(0.2f)},
      {"twice the identity", Quaternion{2.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, -4.0f},
  };
  for (const Case& c : cases) {
    const ImuState::Vector3 g = ProjectedGravity(c.q);
    EXPECT_NEAR(g.x, c.x, 1e-6f) << c.name;
    EXPECT_NEAR(g.y, c.y, 1e-6f) << c.name;
    EXPECT_NEAR(g.z, c.z, 1e-6f) << c.name;
  }
  const Quaternion n = NormalizedIfPossible(Quaternion{0.0f, 3.0f, 0.0f, 4.0f});
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  const Quaternion tiny = NormalizedIfPossible(Quaternion{1e-9f, 0.0f, 0.0f, 0.0f});
  EXPECT_FLOAT_EQ(tiny.w, 1e-9f);  // left as it is, no division by ~0
}

}  // namespace
}  // namespace vopa_core
