/*
 * Pins the two laws that turn a velocity command into a duty factor and a period, one for walk-run
 * and one for terrain. The terrain law works on ranges that ResolveTerrainGaitRanges builds from
 * the configuration, so the later tests give that step short or unusable lists and check the
 * fallback. The last one also sweeps commands through the law with the resolved ranges.
 */
#include "locomotion/gait_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

TEST(GaitTimingTest, WalkRunLaw) {
  struct Case {
    const char* name;
    float forward, lateral, beta, t;
  };
  // Forward speed 1.0 gives s = 0 and each further 1.0 adds 0.7, with s held between 0 and 0.8.
  // For 2.0, beta = 0.6 − 0.42857·0.7 = 0.3 and t = 0.8·(1 − 0.57143·0.7) = 0.48; 3.0 keeps the
  // values of s = 0.8.
  const Case cases[] = {
      {"standing command", 0.0f, 0.0f, 0.6f, 0.8f},
      {"s exactly 0", 1.0f, 0.0f, 0.6f, 0.8f},
      {"forward 2.0: s = 0.7", 2.0f, 0.0f, 0.3f, 0.48f},
      // s = 0.8 lies on the linear branch and meets the fast branch.
      {"s = 0.8", 1.5f / 0.7f, 0.0f, 0.257144f, 0.43428f},
      {"fast", 3.0f, 0.0f, 0.257144f, 0.43428478f},
      {"lateral weighs double", 0.0f, 1.0f, 0.6f - 0.42857f * 0.7f, 0.8f * (1.0f - 0.57143f * 0.7f)},
  };
  for (const Case& c : cases) {
    const GaitTiming g = WalkRunGaitTiming(c.forward, c.lateral);
    EXPECT_NEAR(g.beta, c.beta, 1e-4f) << c.name;
    EXPECT_NEAR(g.t, c.t, 1e-4f) << c.name;
  }
}

TEST(GaitTimingTest, TerrainLawWithDefaultRanges) {
  const TerrainGaitRanges r;
  struct Case {
    const char* name;
    float forward, lateral, yaw, beta, t;
  };
  // In the last row the ratio is (0.8 − 0.4)/(1.2 − 0.4) = 0.5, the air ratio 0.4 + 0.5·0.1 = 0.45
  // and beta 1 − 0.45 = 0.55. The period stays at 0.8 because c is D raised to the lower cycle
  // bound, 1.0.
  const Case cases[] = {
      {"D = 0", 0.0f, 0.0f, 0.0f, 0.6f, 0.8f},
      {"D = 1.5", 1.5f, 0.0f, 0.0f, 0.5f, 0.675f},
      {"D beyond the ranges", 3.0f, 4.0f, 0.0f, 0.5f, 0.675f},
      // D = 0.8 from lateral 0.6 and yaw 0.4: ratio 0.5, c = 1.
      {"yaw counts half", 0.0f, 0.6f, -0.4f, 0.55f, 0.8f},
  };
  for (const Case& c : cases) {
    const GaitTiming g = TerrainGaitTiming(c.forward, c.lateral, c.yaw, r);
    EXPECT_NEAR(g.beta, c.beta, 1e-5f) << c.name;
    EXPECT_NEAR(g.t, c.t, 1e-5f) << c.name;
  }
}

TEST(GaitTimingTest, ShortListsTakeBuiltInEntries) {
  GaitConfig gait;
  // Missing entries are filled one by one: an empty list takes both built-in bounds, while a
  // single entry is kept as the lower bound.
  gait.gait_cycle_flexible_vel_norm_range = {};
  gait.vel_norm_range = {0.2f};
  gait.gait_air_ratio_range = {0.3f};
  const TerrainGaitRanges r = ResolveTerrainGaitRanges(gait, "[BlindTerrain]");
  EXPECT_FLOAT_EQ(r.cycle_lo, 1.0f);
  EXPECT_FLOAT_EQ(r.cycle_hi, 1.5f);
  EXPECT_FLOAT_EQ(r.vel_lo, 0.2f);
  EXPECT_FLOAT_EQ(r.vel_hi, 1.2f);
  EXPECT_FLOAT_EQ(r.air_lo, 0.3f);
  EXPECT_FLOAT_EQ(r.air_hi, 0.5f);
}

TEST(GaitTimingTest, UnusableRangesFallBackWithAnErrorLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> cycle, vel, air;
    const char* key;  // the range named in the error line; empty when all are usable
  };
  // A zero-width velocity range is unusable because the ratio divides by its width.
  const Case cases[] = {
      {"usable", {0.5f, 2.0f}, {0.1f, 0.9f}, {0.2f, 0.8f}, ""},
      {"zero-width velocity range", {1.0f, 1.5f}, {0.7f, 0.7f}, {0.4f, 0.5f}, "vel_norm_range"},
      {"period reaches zero", {1.0f, 2.5f}, {0.4f, 1.2f}, {0.4f, 0.5f}, "gait_cycle_flexible_vel_norm_range"},
      {"negative lower cycle bound",
       {-0.5f, 1.5f},
       {0.4f, 1.2f},
       {0.4f, 0.5f},
       "gait_cycle_flexible_vel_norm_range"},
      {"air ratio of 1 gives beta 0", {1.0f, 1.5f}, {0.4f, 1.2f}, {0.4f, 1.0f}, "gait_air_ratio_range"},
      {"negative air ratio", {1.0f, 1.5f}, {0.4f, 1.2f}, {-0.1f, 0.5f}, "gait_air_ratio_range"},
      {"NaN bound", {1.0f, 1.5f}, {nan, 1.2f}, {0.4f, 0.5f}, "vel_norm_range"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    GaitConfig gait;
    gait.gait_cycle_flexible_vel_norm_range = c.cycle;
    gait.vel_norm_range = c.vel;
    gait.gait_air_ratio_range = c.air;
    const TerrainGaitRanges r = ResolveTerrainGaitRanges(gait, "[BlindTerrain]");
    if (std::string(c.key).empty()) {
      EXPECT_EQ(log.CountAt(spdlog::level::err), 0u) << c.name;
      EXPECT_FLOAT_EQ(r.cycle_lo, c.cycle[0]) << c.name;
    } else {
      EXPECT_EQ(log.CountAt(spdlog::level::err), 1u) << c.name;
      // The prefix must sit directly before the key: vel_norm_range is also the tail of
      // gait_cycle_flexible_vel_norm_range, so the key alone could not tell the two apart.
      EXPECT_TRUE(log.HasContaining(std::string("[BlindTerrain] ") + c.key + " [")) << c.name;
    }
    // Whatever the configuration, the oscillators get a usable period and
    // duty factor over the whole command range.
    for (float d = 0.0f; d <= 4.0f; d += 0.05f) {
      const GaitTiming g = TerrainGaitTiming(d, 0.0f, 0.0f, r);
      // The comparison with 0 is already false for NaN; isfinite is needed to catch infinity.
      ASSERT_TRUE(g.t > 0.0f && std::isfinite(g.t)) << c.name << " D=" << d;
      ASSERT_TRUE(g.beta > 0.0f && g.beta < 1.0f) << c.name << " D=" << d;
    }
  }
}

}  // namespace
}  // namespace vopa_core
