/*
 * Checks the quaternion helpers for mounting correction, Euler angles, tilt and gravity direction.
 * Rotations about a single axis give inputs whose answers are known, and products of them cover
 * mixed attitudes. The later tests scale the same attitudes by very small and very large factors,
 * since the helpers must depend on the direction of a quaternion and not on its length.
 * IsOrientation marks where that stops, at inputs that are not finite or are too close to zero.
 */
#include "locomotion/attitude.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace vopa_core {
namespace {

// These three build unit quaternions in the order w, x, y, z from half the angle, with the sine
// placed on the axis of rotation.
Quaternion Roll(float a) { return Quaternion{std::cos(a / 2), std::sin(a / 2), 0.0f, 0.0f}; }
Quaternion Pitch(float a) { return Quaternion{std::cos(a / 2), 0.0f, std::sin(a / 2), 0.0f}; }
Quaternion Yaw(float a) { return Quaternion{std::cos(a / 2), 0.0f, 0.0f, std::sin(a / 2)}; }

TEST(AttitudeTest, MountingOffsetIsPitchAfterRoll) {
  const Quaternion k = MountingOffset(0.3f, -0.2f);
  // Quaternion products do not commute, so swapping the factors would describe another mounting
  // and fail here.
  const Quaternion expected = HamiltonProduct(Pitch(-0.2f), Roll(0.3f));
  EXPECT_NEAR(k.w, expected.w, 1e-6f);
  EXPECT_NEAR(k.x, expected.x, 1e-6f);
  EXPECT_NEAR(k.y, expected.y, 1e-6f);
  EXPECT_NEAR(k.z, expected.z, 1e-6f);
}

TEST(AttitudeTest, CorrectionCancelsAnOppositeMountingRoll) {
  const Euler cancelled = EulerFromQuaternion(MountingCorrected(Roll(-0.1f), 0.1f, 0.0f));
  EXPECT_NEAR(cancelled.roll, 0.0f, 1e-6f);
  // The opposite sign gives 0.1 + 0.1 = 0.2, so a correction applied in the wrong direction would
  // fail both checks.
  const Euler doubled = EulerFromQuaternion(MountingCorrected(Roll(0.1f), 0.1f, 0.0f));
  EXPECT_NEAR(doubled.roll, 0.2f, 1e-6f);
}

TEST(AttitudeTest, EulerAnglesOfSingleAxisRotations) {
  EXPECT_NEAR(EulerFromQuaternion(Roll(0.4f)).roll, 0.4f, 1e-6f);
  EXPECT_NEAR(EulerFromQuaternion(Pitch(-0.3f)).pitch, -0.3f, 1e-6f);
  EXPECT_NEAR(EulerFromQuaternion(Yaw(1.2f)).yaw, 1.2f, 1e-6f);
  // A slightly unnormalised quaternion at a pitch of 90 degrees stays finite.
  const Euler e = EulerFromQuaternion(Quaternion{0.7072f, 0.0f, 0.7072f, 0.0f});
  // The sine of the pitch, taken as 2·w·y, is about 1.0003 here, a value for which std::asin
  // returns NaN.
  EXPECT_NEAR(e.pitch, 1.5707963f, 1e-6f);
}

TEST(AttitudeTest, TiltFromTheVertical) {
  EXPECT_EQ(TiltDegrees(Quaternion{}), 0.0f);
  EXPECT_NEAR(TiltDegrees(Roll(80.0f * 3.14159265f / 180.0f)), 80.0f, 1e-3f);
  // Tilt has no sign: a pitch of −90 degrees counts as 90.
  EXPECT_NEAR(TiltDegrees(Pitch(-1.5707963f)), 90.0f, 1e-3f);
  EXPECT_NEAR(TiltDegrees(Yaw(1.2f)), 0.0f, 1e-3f);  // heading is not tilt
  EXPECT_NEAR(TiltDegrees(Roll(3.14159265f)), 180.0f, 1e-3f);
  EXPECT_EQ(TiltDegrees(Quaternion{3.0f, 0.0f, 0.0f, 0.0f}), 0.0f);  // the attitude of its unit quaternion
}

TEST(AttitudeTest, ProjectedGravityAndNormalisation) {
  struct Case {
    const char* name;
    Quaternion q;
    float x, y, z;
  };
  // Rolled by +0.3: gravity leans towards −y in the body frame. An
  // unnormalised quaternion gives the gravity of its unit quaternion.
  const Case cases[] = {
      {"upright", Quaternion{}, 0.0f, 0.0f, -1.0f},
      {"roll 0.3", Roll(0.3f), 0.0f, -std::sin(0.3f), -std::cos(0.3f)},
      {"pitch -0.2", Pitch(-0.2f), std::sin(-0.2f), 0.0f, -std::cos(0.2f)},
      {"twice the identity", Quaternion{2.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, -1.0f},
  };
  for (const Case& c : cases) {
    const ImuState::Vector3 g = ProjectedGravity(c.q);
    EXPECT_NEAR(g.x, c.x, 1e-6f) << c.name;
    EXPECT_NEAR(g.y, c.y, 1e-6f) << c.name;
    EXPECT_NEAR(g.z, c.z, 1e-6f) << c.name;
  }
  // The norm is 5, so the components become 3/5 and 4/5.
  const Quaternion n = NormalizedIfPossible(Quaternion{0.0f, 3.0f, 0.0f, 4.0f});
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  const Quaternion tiny = NormalizedIfPossible(Quaternion{1e-9f, 0.0f, 0.0f, 0.0f});
  EXPECT_FLOAT_EQ(tiny.w, 1e-9f);  // left as it is, no division by ~0
}

Quaternion Scaled(const Quaternion& q, float s) { return Quaternion{q.w * s, q.x * s, q.y * s, q.z * s}; }

TEST(AttitudeTest, EveryHelperReadsTheAttitudeWhateverTheNorm) {
  const Quaternion attitudes[] = {
      Quaternion{},                                                           // upright
      Roll(80.0f * 3.14159265f / 180.0f),                                     // on its side
      HamiltonProduct(Yaw(0.7f), HamiltonProduct(Pitch(-0.4f), Roll(0.3f))),  // all three axes
      Roll(3.0f),                                                             // nearly upside down
  };
  // The results for the unit quaternion serve as the reference for its scaled copies. The mounting
  // offsets are not zero, so the correction is covered along with the conversion.
  for (const Quaternion& unit : attitudes) {
    const float tilt = TiltDegrees(unit);
    const Euler e = CorrectedEuler(unit, 0.1f, -0.05f);
    const ImuState::Vector3 g = GravityDirection(unit);
    const ImuState::Vector3 p = ProjectedGravity(unit);
    // The square of 1e30 is beyond the float range, so a norm computed from plain float squares
    // would be infinite for that factor.
    for (float norm : {0.5f, 0.7f, 2.0f, 1e-4f, 1e30f}) {
      SCOPED_TRACE(::testing::Message() << "tilt " << tilt << " norm " << norm);
      const Quaternion q = Scaled(unit, norm);
      ASSERT_TRUE(IsOrientation(q));
      EXPECT_NEAR(TiltDegrees(q), tilt, 2e-3f);
      const Euler en = CorrectedEuler(q, 0.1f, -0.05f);
      EXPECT_NEAR(en.roll, e.roll, 1e-5f);
      EXPECT_NEAR(en.pitch, e.pitch, 1e-5f);
      EXPECT_NEAR(en.yaw, e.yaw, 1e-5f);
      for (const auto& [got, want] : {std::pair{GravityDirection(q), g}, std::pair{ProjectedGravity(q), p}}) {
        EXPECT_NEAR(got.x, want.x, 1e-6f);
        EXPECT_NEAR(got.y, want.y, 1e-6f);
        EXPECT_NEAR(got.z, want.z, 1e-6f);
      }
    }
  }
}

TEST(AttitudeTest, OnlyAFiniteQuaternionOfUsableNormIsAnOrientation) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Quaternion q;
    bool orientation;
  };
  // The near zero row has a norm of about 7e-7 and is refused, while 1e-5 is accepted, so the
  // limit lies between them. In the last row even the norm, about 4.2e38, exceeds the largest
  // float, yet the direction is still usable.
  const Case cases[] = {
      {"zero", Quaternion{0.0f, 0.0f, 0.0f, 0.0f}, false},
      {"near zero", Quaternion{0.0f, 5e-7f, 0.0f, -5e-7f}, false},
      {"NaN component", Quaternion{1.0f, kNaN, 0.0f, 0.0f}, false},
      {"infinite component", Quaternion{kInf, 0.0f, 0.0f, 0.0f}, false},
      {"small but usable", Quaternion{0.0f, 0.0f, 1e-5f, 0.0f}, true},
      {"half the identity", Quaternion{0.5f, 0.0f, 0.0f, 0.0f}, true},
      {"components near the float limit", Quaternion{3e38f, 0.0f, 3e38f, 0.0f}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOrientation(c.q), c.orientation) << c.what;
    // Only accepted quaternions must come out with unit length; one that is refused may be
    // returned unscaled, as the tiny one above is.
    if (!c.orientation) continue;
    const Quaternion n = NormalizedIfPossible(c.q);
    EXPECT_NEAR(n.w * n.w + n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-6f) << c.what;
  }
}

}  // namespace
}  // namespace vopa_core
