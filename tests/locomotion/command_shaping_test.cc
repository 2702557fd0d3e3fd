#include "locomotion/command_shaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/runner_config.h"

namespace vopa_core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SmoothAxisTest, RateChoiceAndNoOvershoot) {
  struct Case {
    const char* name;
    float target, current, acc, dec, dt, expected;
  };
  const Case cases[] = {
      {"start from zero uses acc", 1.0f, 0.0f, 0.3f, 5.0f, 0.02f, 0.006f},
      {"speed up same sign uses acc", 1.0f, 0.5f, 0.3f, 5.0f, 0.02f, 0.506f},
      {"slow down uses dec", 0.2f, 0.5f, 0.3f, 5.0f, 0.02f, 0.4f},
      {"reverse while positive uses dec", -1.0f, 0.5f, 0.3f, 5.0f, 0.02f, 0.4f},
      {"reverse from zero uses acc", -1.0f, 0.0f, 0.3f, 5.0f, 0.02f, -0.006f},
      {"reverse from below zero: |target| larger, product < 0 -> dec", 1.0f, -0.5f, 0.3f, 5.0f, 0.02f, -0.4f},
      {"within one step returns target", 0.503f, 0.5f, 0.3f, 5.0f, 0.02f, 0.503f},
      {"dec step never passes target", 0.45f, 0.5f, 0.3f, 5.0f, 0.02f, 0.45f},
      {"negative acc holds", 1.0f, 0.2f, -0.3f, 5.0f, 0.02f, 0.2f},
      {"negative dec holds", 0.0f, 0.2f, 0.3f, -5.0f, 0.02f, 0.2f},
      {"at target stays", 0.3f, 0.3f, 0.3f, 5.0f, 0.02f, 0.3f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(SmoothAxis(c.target, c.current, c.acc, c.dec, c.dt), c.expected, 1e-6f) << c.name;
  }
}

TEST(SmoothAxisTest, ReversalSwitchesToAccOnceCurrentReachesZero) {
  // From +1 toward −1 with dec 5 at dt 0.02: −0.1 per tick down to 0, then
  // acc 0.3 gives −0.006 per tick.
  float v = 1.0f;
  int dec_ticks = 0;
  while (v > 0.0f) {
    v = SmoothAxis(-1.0f, v, 0.3f, 5.0f, 0.02f);
    ++dec_ticks;
    ASSERT_LT(dec_ticks, 100);
  }
  EXPECT_EQ(dec_ticks, 10);
  EXPECT_NEAR(v, 0.0f, 1e-5f);
  const float next = SmoothAxis(-1.0f, v, 0.3f, 5.0f, 0.02f);
  EXPECT_NEAR(next - v, -0.006f, 1e-5f);
}

CommandShapingOptions Defaults() { return CommandShapingOptions::FromConfig(RunnerConfig{}, true); }

TEST(CommandShapingTest, OperatorCommandTable) {
  struct Case {
    const char* name;
    VelocityCommand raw;
    float dec_y;
    VelocityCommand expected;
  };
  const float yaw_bias = 1.177f * 0.8f;
  const Case cases[] = {
      {"forward bias", {0.2f, 0.0f, 0.0f}, 2.0f, {0.2632f, 0.0f, 0.0f}},
      {"backward bias", {-0.1f, 0.0f, 0.0f}, 2.0f, {-0.16f, 0.0f, 0.0f}},
      {"forward clamped to cmd_x_max", {1.0f, 0.0f, 0.0f}, 2.0f, {0.4f, 0.0f, 0.0f}},
      {"inside all dead bands is zero", {0.05f, 0.05f, 0.05f}, 2.0f, {0.0f, 0.0f, 0.0f}},
      {"one axis outside keeps all three", {0.05f, 0.05f, 0.2f}, 2.0f, {0.0658f, 0.075f, 0.2f * yaw_bias}},
      // Turning with lateral 0.3: dec_y 0.5 removes it, dec_y 0.1 leaves 0.2.
      {"lateral shrink to zero", {0.0f, 0.3f, 0.5f}, 0.5f, {0.0f, 0.0f, 0.5f * yaw_bias}},
      {"lateral shrink keeps sign", {0.0f, -0.3f, 0.5f}, 0.1f, {0.0f, -0.3f, 0.5f * yaw_bias}},
      // Yaw limit at rest: max(0.2, 0.785) = 0.785.
      {"yaw limited at rest", {0.0f, 0.0f, 2.0f}, 2.0f, {0.0f, 0.0f, 0.785f}},
      {"right yaw limited", {0.0f, 0.0f, -2.0f}, 2.0f, {0.0f, 0.0f, -0.785f}},
      // The yaw limit sees the clamped forward 0.4 (limit 0.628), not the
      // biased 1.316 (limit 0.268).
      {"yaw limit from the clamped speed", {1.0f, 0.0f, 2.0f}, 2.0f, {0.4f, 0.0f, 0.628f}},
      // The dead band tests the biased value 0.118, not the raw 0.09.
      {"dead band after the bias", {0.09f, 0.0f, 0.0f}, 2.0f, {0.09f * 1.316f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    CommandShapingOptions o = Defaults();
    o.dec_y = c.dec_y;
    const ShapedCommand s = ShapeOperatorCommand(c.raw, o);
    EXPECT_FALSE(s.non_finite_input) << c.name;
    EXPECT_NEAR(s.command.forward, c.expected.forward, 1e-5f) << c.name;
    EXPECT_NEAR(s.command.lateral, c.expected.lateral, 1e-5f) << c.name;
    EXPECT_NEAR(s.command.yaw_rate, c.expected.yaw_rate, 1e-5f) << c.name;
  }
}

TEST(CommandShapingTest, CrossedLimitsTakeTheMinimum) {
  CommandShapingOptions o = Defaults();
  o.cmd_x_min = 0.3f;
  o.cmd_x_max = 0.1f;
  EXPECT_FLOAT_EQ(ShapeOperatorCommand({-1.0f, 0.0f, 0.0f}, o).command.forward, 0.3f);
  EXPECT_FLOAT_EQ(ShapeOperatorCommand({1.0f, 0.0f, 0.0f}, o).command.forward, 0.3f);
}

TEST(CommandShapingTest, YawLimitFallsWithSpeedAndNeverTurnsNegative) {
  CommandShapingOptions o = Defaults();
  // n = 0.4: (1 − 0.5·0.4)·0.785 = 0.628.
  EXPECT_NEAR(ClampYawVelocityCommand(0.4f, 0.0f, 2.0f, o), 0.628f, 1e-6f);
  // Fast enough that the law falls below the minimum: the minimum holds.
  EXPECT_NEAR(ClampYawVelocityCommand(1.9f, 0.0f, -2.0f, o), -0.2f, 1e-6f);
  // A negative minimum at high speed gives a negative limit, which counts as
  // 0: no turn nobody commanded.
  o.yaw_vel_cmd_min = -0.3f;
  EXPECT_FLOAT_EQ(ClampYawVelocityCommand(3.0f, 0.0f, 0.0f, o), 0.0f);
  EXPECT_FLOAT_EQ(ClampYawVelocityCommand(3.0f, 0.0f, -0.5f, o), 0.0f);
  EXPECT_FLOAT_EQ(ClampYawVelocityCommand(3.0f, 0.0f, 0.5f, o), 0.0f);
}

TEST(CommandShapingTest, NonFiniteComponentsCountAsZero) {
  const CommandShapingOptions o = Defaults();
  struct Case {
    VelocityCommand raw;
    VelocityCommand expected;
  };
  const Case cases[] = {
      {{kNaN, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {{kInf, 0.3f, 0.0f}, {0.0f, 0.45f, 0.0f}},
      {{0.2f, -kInf, kNaN}, {0.2632f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const ShapedCommand s = ShapeOperatorCommand(c.raw, o);
    EXPECT_TRUE(s.non_finite_input);
    EXPECT_NEAR(s.command.forward, c.expected.forward, 1e-5f);
    EXPECT_NEAR(s.command.lateral, c.expected.lateral, 1e-5f);
    EXPECT_NEAR(s.command.yaw_rate, c.expected.yaw_rate, 1e-5f);
  }
}

TEST(CommandShapingTest, FilteredForwardCommandThroughTheRateLimiter) {
  // HAL (0.2, 0, 0): target 0.2632; the forward filter at dt 0.002 gives
  // alpha·x on its first tick; the limiter then moves 0.3·0.02 = 0.006.
  const CommandShapingOptions o = Defaults();
  const VelocityCommand target = ShapeOperatorCommand({0.2f, 0.0f, 0.0f}, o).command;
  EXPECT_NEAR(target.forward, 0.2632f, 1e-6f);
  const float alpha = CommandFilterAlpha(0.002f, kForwardFilterTau);
  EXPECT_NEAR(alpha, 0.386f, 5e-4f);
  const float filtered = alpha * target.forward;
  EXPECT_NEAR(filtered, 0.10156f, 1e-5f);
  const VelocityCommand next = RateLimitCommand({filtered, 0.0f, 0.0f}, VelocityCommand{}, o, 0.02f);
  EXPECT_NEAR(next.forward, 0.006f, 1e-7f);
  EXPECT_FLOAT_EQ(CommandFilterAlpha(0.0f, kForwardFilterTau), 1.0f);
  EXPECT_NEAR(CommandFilterAlpha(0.002f, kLateralFilterTau), 0.002f / (0.002f + 0.0010610329f), 1e-7f);
}

TEST(CommandShapingTest, RateLimiterClampsAndWalkRunYawBound) {
  CommandShapingOptions o = Defaults();
  o.acc_yaw = 1000.0f;
  o.acc_x = 1000.0f;
  // The yaw target is not limited by the clamps of the shaping here: a big
  // yaw target reaches at most ±2 in the walk-run form, beyond in the other.
  const VelocityCommand big{5.0f, 0.0f, 5.0f};
  const VelocityCommand walk = RateLimitCommand(big, VelocityCommand{}, o, 0.02f);
  EXPECT_FLOAT_EQ(walk.yaw_rate, 2.0f);
  EXPECT_FLOAT_EQ(walk.forward, 0.4f);
  o.clamp_yaw_after_rate_limit = false;
  EXPECT_FLOAT_EQ(RateLimitCommand(big, VelocityCommand{}, o, 0.02f).yaw_rate, 5.0f);

  // dec_x or dec_x_backward follows the target's sign, not the current one.
  CommandShapingOptions d = Defaults();
  d.dec_x = 1.0f;
  d.dec_x_backward = 3.0f;
  EXPECT_NEAR(RateLimitCommand({0.0f, 0.0f, 0.0f}, {0.3f, 0.0f, 0.0f}, d, 0.02f).forward, 0.24f, 1e-6f);
  EXPECT_NEAR(RateLimitCommand({0.1f, 0.0f, 0.0f}, {0.3f, 0.0f, 0.0f}, d, 0.02f).forward, 0.28f, 1e-6f);
}

}  // namespace
}  // namespace vopa_core
