#include "locomotion/drift_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "config/runner_config.h"

namespace vopa_core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

VelocityDriftOptions WalkGains() {
  VelocityDriftOptions o = VelocityDriftOptions::FromConfig(RunnerConfig{});
  o.kp_y = 0.2f;
  o.kd_y = 0.1f;
  return o;
}

TEST(VelocityDriftTest, OneAxisPerTickAndPreviousErrorAlwaysUpdated) {
  struct Case {
    const char* name;
    VelocityDriftOptions options;
    VelocityCommand cmd;
    std::array<float, 2> est, prev;
    DriftMode mode;
    float forward, lateral;
  };
  VelocityDriftOptions both = WalkGains();
  both.move_threshold = 0.05f;
  both.orthogonal_threshold = 0.3f;  // forward and lateral motion at once
  VelocityDriftOptions both_terrain = both;
  both_terrain.prefer_forward_correction = false;
  VelocityDriftOptions negative_max = WalkGains();
  negative_max.max_y = -0.05f;
  const Case cases[] = {
      // Forward 0.5, lateral estimate 0.1, previous error equal: −0.02.
      {"forward walk corrects lateral",
       WalkGains(),
       {0.5f, 0.0f, 0.0f},
       {0.0f, 0.1f},
       {0.0f, -0.1f},
       DriftMode::kXOnly,
       0.5f,
       -0.02f},
      {"lateral walk corrects forward",
       WalkGains(),
       {0.0f, 0.3f, 0.0f},
       {0.02f, 0.0f},
       {-0.02f, 0.0f},
       DriftMode::kYOnly,
       -0.06f,
       0.3f},
      {"correction bounded",
       WalkGains(),
       {0.5f, 0.0f, 0.0f},
       {0.0f, 1.0f},
       {0.0f, -1.0f},
       DriftMode::kXOnly,
       0.5f,
       -0.08f},
      {"neither motion",
       WalkGains(),
       {0.06f, 0.06f, 0.0f},
       {0.1f, 0.1f},
       {0.0f, 0.0f},
       DriftMode::kSkip,
       0.06f,
       0.06f},
      {"both motions: walk-run corrects forward",
       both,
       {0.2f, 0.2f, 0.0f},
       {0.02f, 0.1f},
       {-0.02f, -0.1f},
       DriftMode::kXOnly,
       0.2f - 0.06f,
       0.2f},
      {"both motions: terrain corrects lateral",
       both_terrain,
       {0.2f, 0.2f, 0.0f},
       {0.02f, 0.1f},
       {-0.02f, -0.1f},
       DriftMode::kXOnly,
       0.2f,
       0.18f},
      // A negative bound counts as 0 instead of pushing +0.05 sideways.
      {"negative bound",
       negative_max,
       {0.5f, 0.0f, 0.0f},
       {0.0f, 0.1f},
       {0.0f, -0.1f},
       DriftMode::kXOnly,
       0.5f,
       0.0f},
  };
  for (const Case& c : cases) {
    VelocityCommand cmd = c.cmd;
    std::array<float, 2> prev = c.prev;
    const VelocityDriftResult r = ApplyVelocityDrift(c.est, prev, c.options, 0.02f, cmd);
    EXPECT_EQ(r.mode, c.mode) << c.name;
    EXPECT_NEAR(cmd.forward, c.forward, 1e-6f) << c.name;
    EXPECT_NEAR(cmd.lateral, c.lateral, 1e-6f) << c.name;
    EXPECT_FLOAT_EQ(prev[0], -c.est[0]) << c.name;
    EXPECT_FLOAT_EQ(prev[1], -c.est[1]) << c.name;
  }
}

TEST(VelocityDriftTest, DerivativeUsesPolicyPeriodWithAFloor) {
  const VelocityDriftOptions o = WalkGains();
  VelocityCommand cmd{0.5f, 0.0f, 0.0f};
  std::array<float, 2> prev{0.0f, 0.0f};
  // err_y −0.1 from 0: 0.2·(−0.1) + 0.1·(−0.1)/1e-4 clamps at −0.08.
  ApplyVelocityDrift({0.0f, 0.1f}, prev, o, 0.0f, cmd);
  EXPECT_NEAR(cmd.lateral, -0.08f, 1e-6f);
  cmd = {0.5f, 0.0f, 0.0f};
  prev = {0.0f, -0.099f};
  ApplyVelocityDrift({0.0f, 0.1f}, prev, o, 0.02f, cmd);
  EXPECT_NEAR(cmd.lateral, -0.02f + 0.1f * -0.001f / 0.02f, 1e-6f);
}

TEST(VelocityEstimateTest, IndicesFilterAndNonFiniteSamples) {
  VelocityDriftOptions o = VelocityDriftOptions::BlindTerrain();  // 13, 14, alpha 0.2
  std::vector<float> out(15, 0.0f);
  out[13] = 1.0f;
  out[14] = -0.5f;
  std::array<float, 2> raw{}, est{0.5f, 0.5f};
  bool valid = false;
  EXPECT_EQ(UpdateModelVelocityEstimate(out.data(), out.size(), o, raw, est, valid),
            VelocityEstimateResult::kUpdated);
  EXPECT_TRUE(valid);
  EXPECT_FLOAT_EQ(raw[0], 1.0f);
  EXPECT_NEAR(est[0], 0.8f * 0.5f + 0.2f * 1.0f, 1e-6f);
  EXPECT_NEAR(est[1], 0.8f * 0.5f + 0.2f * -0.5f, 1e-6f);

  // Ten values cannot hold indices 13 and 14.
  EXPECT_EQ(UpdateModelVelocityEstimate(out.data(), 10, o, raw, est, valid),
            VelocityEstimateResult::kMissingIndex);
  EXPECT_FALSE(valid);
  o.vx_index = -1;
  EXPECT_EQ(UpdateModelVelocityEstimate(out.data(), out.size(), o, raw, est, valid),
            VelocityEstimateResult::kMissingIndex);

  // A NaN sample leaves the estimate as it was and invalid for the tick; the
  // next finite sample filters from the kept estimate.
  o = VelocityDriftOptions::BlindTerrain();
  const std::array<float, 2> kept = est;
  out[13] = kNaN;
  EXPECT_EQ(UpdateModelVelocityEstimate(out.data(), out.size(), o, raw, est, valid),
            VelocityEstimateResult::kNonFinite);
  EXPECT_FALSE(valid);
  EXPECT_EQ(est, kept);
  out[13] = 0.0f;
  EXPECT_EQ(UpdateModelVelocityEstimate(out.data(), out.size(), o, raw, est, valid),
            VelocityEstimateResult::kUpdated);
  EXPECT_TRUE(std::isfinite(est[0]));
  EXPECT_NEAR(est[0], 0.8f * kept[0], 1e-6f);
  // Filter weight outside [0, 1] is clamped: 5 acts as 1.
  o.filter_alpha = 5.0f;
  UpdateModelVelocityEstimate(out.data(), out.size(), o, raw, est, valid);
  EXPECT_FLOAT_EQ(est[1], -0.5f);
}

YawDriftOptions YawGains() { return YawDriftOptions::FromConfig(RunnerConfig{}); }  // kp 1.6, kd 0.1, max 0.2

TEST(YawDriftTest, HeadingHoldSequence) {
  const YawDriftOptions o = YawGains();
  float ref = 0.0f;
  bool reset = true;
  float yaw = 0.0f;
  // Standing still re-arms the reference.
  EXPECT_EQ(ApplyYawDrift(0.3f, 0.0f, 0.0f, 0.0f, o, ref, reset, yaw).action, YawDriftAction::kStationary);
  EXPECT_TRUE(reset);
  // First moving tick: the current heading becomes the reference, no drift.
  YawDriftResult r = ApplyYawDrift(0.3f, 0.0f, 0.0f, 0.5f, o, ref, reset, yaw);
  EXPECT_FALSE(reset);
  EXPECT_FLOAT_EQ(ref, 0.3f);
  EXPECT_EQ(r.action, YawDriftAction::kCorrected);
  EXPECT_FLOAT_EQ(yaw, 0.0f);
  // Drift 0.01 below the 0.02 start threshold: half of −kp·drift + kd·ω.
  yaw = 0.0f;
  r = ApplyYawDrift(0.31f, 0.0f, 0.05f, 0.5f, o, ref, reset, yaw);
  EXPECT_NEAR(r.drift, 0.01f, 1e-6f);
  EXPECT_NEAR(yaw, 0.5f * (-1.6f * 0.01f + 0.1f * 0.05f), 1e-6f);
  // A large drift is bounded.
  yaw = 0.0f;
  ApplyYawDrift(0.3f + 1.0f, 0.0f, 0.0f, 0.5f, o, ref, reset, yaw);
  EXPECT_FLOAT_EQ(yaw, -0.2f);
  // A turn command moves the reference with the heading: releasing the turn
  // holds the heading reached.
  yaw = 0.4f;
  EXPECT_EQ(ApplyYawDrift(0.9f, 0.4f, 0.4f, 0.5f, o, ref, reset, yaw).action, YawDriftAction::kTurning);
  EXPECT_FLOAT_EQ(ref, 0.9f);
  EXPECT_FLOAT_EQ(yaw, 0.4f);
  // A jump of more than π/2 (a push) resets the reference instead.
  yaw = 0.0f;
  r = ApplyYawDrift(0.9f + 2.0f, 0.0f, 0.0f, 0.5f, o, ref, reset, yaw);
  EXPECT_EQ(r.action, YawDriftAction::kReset);
  EXPECT_FLOAT_EQ(ref, 2.9f);
  EXPECT_FLOAT_EQ(yaw, 0.0f);
}

TEST(YawDriftTest, WrapAcrossPiAndNegativeBound) {
  YawDriftOptions o = YawGains();
  float ref = 3.1f;
  bool reset = false;
  float yaw = 0.0f;
  // −3.1 − 3.1 = −6.2 wraps to ≈ +0.083: a small drift, not a reset.
  const YawDriftResult r = ApplyYawDrift(-3.1f, 0.0f, 0.0f, 0.5f, o, ref, reset, yaw);
  EXPECT_EQ(r.action, YawDriftAction::kCorrected);
  EXPECT_NEAR(r.drift, 6.2831855f - 6.2f, 1e-5f);
  EXPECT_LT(yaw, 0.0f);
  o.max_correction = -0.1f;
  yaw = 0.0f;
  ApplyYawDrift(-3.1f, 0.0f, 0.0f, 0.5f, o, ref, reset, yaw);
  EXPECT_FLOAT_EQ(yaw, 0.0f);
}

}  // namespace
}  // namespace vopa_core
