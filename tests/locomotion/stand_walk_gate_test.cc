#include "locomotion/stand_walk_gate.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>

#include "config/runner_config.h"

namespace vopa_core {
namespace {

// A gate with its runner-side state, starting as an activation does: the
// oscillators frozen at (0, 1, 0, 1), standing.
struct GateFixture {
  explicit GateFixture(GateVariant variant, const RunnerConfig& config = RunnerConfig{},
                       int32_t min_walk = 50)
      : options(MakeStandWalkGateOptions(config, variant)), min_walk_ticks(min_walk) {
    cpg.Init(0.02f, 1);
    for (int i = 0; i < 4; ++i) {
      cpg.x[i] = cpg.x_last[i] = (i % 2 == 1) ? 1.0f : 0.0f;
      cpg.x_dot[i] = 0.0f;
    }
    cpg.SetGait(-1);
    cpg.stand = cpg.need_stand = true;
    // The zero pose: ankles 0.215 m apart in y, aligned in x.
    in.feet = AnkleHipFromPositions(BodyJointArray{});
  }

  StandWalkGateResult Step() {
    return StepStandWalkGate(options, in, min_walk_ticks, cpg, cpg_output, walk_ticks);
  }

  StandWalkGateOptions options;
  int32_t min_walk_ticks;
  CPG cpg;
  std::array<float, 4> cpg_output{1.0f, 0.0f, -1.0f, 0.0f};
  int64_t walk_ticks = 0;
  StandWalkGateInput in;
};

TEST(StandWalkGateTest, LevelRobotWithZeroCommandStaysStanding) {
  for (GateVariant v : {GateVariant::kWalkRun, GateVariant::kBlindTerrain, GateVariant::kWbc}) {
    GateFixture g(v);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(g.Step().event, GateEvent::kNone);
    EXPECT_TRUE(g.cpg.stand);
    EXPECT_TRUE(g.cpg.need_stand);
    EXPECT_EQ(g.cpg_output, (std::array<float, 4>{1.0f, 0.0f, -1.0f, 0.0f}));
    EXPECT_FLOAT_EQ(g.cpg.x[1], 1.0f);
  }
}

TEST(StandWalkGateTest, SeedSignTable) {
  struct Case {
    const char* name;
    VelocityCommand command;
    float roll;
    float seed;
  };
  const Case cases[] = {
      {"lateral above max wins over forward", {0.3f, 0.2f, 0.0f}, 0.0f, 1.0f},
      {"lateral below min", {0.3f, -0.2f, 0.0f}, 0.0f, -1.0f},
      {"yaw above max", {0.3f, 0.0f, 0.2f}, 0.0f, 1.0f},
      {"yaw below min", {0.3f, 0.0f, -0.2f}, 0.0f, -1.0f},
      {"forward above max", {0.3f, 0.0f, 0.0f}, 0.0f, 1.0f},
      {"backward only", {-0.3f, 0.0f, 0.0f}, 0.0f, -1.0f},
      // Posture trigger with a small command: the roll sign picks the leg.
      {"tilted left, roll < 0", {0.0f, 0.0f, 0.0f}, -0.2f, 1.0f},
      {"tilted right, roll > 0", {0.0f, 0.0f, 0.0f}, 0.2f, -1.0f},
  };
  for (const Case& c : cases) {
    GateFixture g(GateVariant::kWalkRun);
    g.walk_ticks = 7;
    g.in.command = c.command;
    g.in.roll = c.roll;
    const StandWalkGateResult r = g.Step();
    ASSERT_EQ(r.event, GateEvent::kStandToWalk) << c.name;
    EXPECT_FLOAT_EQ(r.seed, c.seed) << c.name;
    EXPECT_FLOAT_EQ(g.cpg.x[0], c.seed) << c.name;
    EXPECT_FLOAT_EQ(g.cpg.x[2], -c.seed) << c.name;
    EXPECT_FLOAT_EQ(g.cpg.x_last[0], c.seed) << c.name;
    EXPECT_FALSE(g.cpg.stand) << c.name;
    EXPECT_FALSE(g.cpg.need_stand) << c.name;
    EXPECT_EQ(g.walk_ticks, 0) << c.name;
    // The switch tick leaves the previous output in place.
    EXPECT_EQ(g.cpg_output, (std::array<float, 4>{1.0f, 0.0f, -1.0f, 0.0f})) << c.name;
  }
}

// Walks with a forward command, then releases it; returns the tick of the
// stop and checks the zero-crossing rule against a copy of the oscillators.
int WalkThenRelease(GateFixture& g, int walk_ticks_before_release) {
  g.in.command = {0.3f, 0.0f, 0.0f};
  EXPECT_EQ(g.Step().event, GateEvent::kStandToWalk);
  for (int i = 0; i < walk_ticks_before_release; ++i) EXPECT_EQ(g.Step().event, GateEvent::kNone);
  g.in.command = {};
  for (int tick = 1; tick < 500; ++tick) {
    const std::array<float, 4> previous = g.cpg_output;
    CPG reference = g.cpg;
    reference.Step();
    const bool crossing = (previous[1] > 0.0f && reference.x_last[1] <= 0.0f) ||
                          (previous[3] > 0.0f && reference.x_last[3] <= 0.0f);
    const int64_t walked = g.walk_ticks;
    const StandWalkGateResult r = g.Step();
    if (walked < g.min_walk_ticks) {
      EXPECT_EQ(r.event, GateEvent::kNone) << "stopped after " << walked << " walking ticks";
      EXPECT_EQ(g.walk_ticks, walked + 1);
      continue;
    }
    EXPECT_EQ(g.walk_ticks, walked);  // waiting ticks are not counted
    EXPECT_EQ(r.event == GateEvent::kWalkToStand, crossing) << "tick " << tick;
    if (r.event == GateEvent::kWalkToStand) return tick;
  }
  return -1;
}

TEST(StandWalkGateTest, ReleasedCommandStopsAtAZeroCrossingAfterTheMinimumWalk) {
  struct Case {
    GateVariant variant;
    int32_t min_walk;
    std::array<float, 4> frozen;
  };
  const Case cases[] = {
      {GateVariant::kWalkRun, 50, {0.0f, 1.0f, 0.0f, 1.0f}},
      {GateVariant::kBlindTerrain, 50, {1.0f, 0.0f, -1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    GateFixture g(c.variant, RunnerConfig{}, c.min_walk);
    // Released after 10 ticks: the gate still walks up to 50.
    const int stop = WalkThenRelease(g, 10);
    ASSERT_GT(stop, 0);
    EXPECT_GE(stop, 40);
    EXPECT_TRUE(g.cpg.stand);
    EXPECT_TRUE(g.cpg.need_stand);
    for (int i = 0; i < 4; ++i) {
      EXPECT_FLOAT_EQ(g.cpg.x[i], c.frozen[i]);
      EXPECT_FLOAT_EQ(g.cpg_output[i], c.frozen[i]);
      EXPECT_FLOAT_EQ(g.cpg.x_dot[i], 0.0f);
    }
  }
}

TEST(StandWalkGateTest, WholeBodyControlNeedsACommandToLeaveStandAndFreezesTheGait) {
  RunnerConfig config;
  GateFixture g(GateVariant::kWbc, config, 100);
  g.in.roll = 0.5f;  // posture far off, but its target command is zero
  for (int i = 0; i < 20; ++i) ASSERT_EQ(g.Step().event, GateEvent::kNone);
  EXPECT_TRUE(g.cpg.stand);
  EXPECT_FALSE(g.cpg.need_stand);

  g.walk_ticks = 3;
  g.in.switch_norm = 0.02f;
  const StandWalkGateResult r = g.Step();
  ASSERT_EQ(r.event, GateEvent::kStandToWalk);
  EXPECT_FLOAT_EQ(g.cpg.x[0], -1.0f);  // fixed seed
  EXPECT_FLOAT_EQ(g.cpg.x[2], 1.0f);
  EXPECT_EQ(g.walk_ticks, 3);  // not reset

  g.in.roll = 0.0f;
  g.in.switch_norm = 0.0f;
  g.walk_ticks = 0;
  int stop = -1;
  for (int tick = 0; tick < 500 && stop < 0; ++tick) {
    if (g.Step().event == GateEvent::kWalkToStand) stop = tick;
  }
  ASSERT_GE(stop, 100);
  EXPECT_EQ(g.cpg.current_gait, -1);
  EXPECT_FLOAT_EQ(g.cpg.x[1], 1.0f);
}

TEST(StandWalkGateTest, WalkRunFootAlignment) {
  RunnerConfig config;
  config.foot_align_enable = true;
  {
    // Zero pose, default ranges: aligned, stays.
    GateFixture g(GateVariant::kWalkRun, config);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(g.Step().event, GateEvent::kNone);
    EXPECT_TRUE(g.cpg.need_stand);
  }
  {
    // Ankles further apart in x than alignment_x_stand_to_walk: steps with a
    // zero command.
    GateFixture g(GateVariant::kWalkRun, config);
    g.in.feet.left_x += 0.04f;
    EXPECT_EQ(g.Step().event, GateEvent::kStandToWalk);
  }
  {
    // A forward balance range that excludes 0 never lets it stand again.
    RunnerConfig bad = config;
    bad.balance_forward_walk_to_stand = -0.01f;
    GateFixture g(GateVariant::kWalkRun, bad);
    g.in.command = {0.3f, 0.0f, 0.0f};
    ASSERT_EQ(g.Step().event, GateEvent::kStandToWalk);
    g.in.command = {};
    for (int i = 0; i < 400; ++i) ASSERT_EQ(g.Step().event, GateEvent::kNone);
    EXPECT_FALSE(g.cpg.need_stand);
    EXPECT_EQ(g.walk_ticks, 400);
  }
}

TEST(StandWalkGateTest, WalkTicksCountPastThirtyTwoBitsAndTheGaitStillStops) {
  // Weeks of walking at 500 Hz: the count keeps rising across 2^31 and 2^32,
  // and releasing the command still stops at the next zero crossing.
  for (const int64_t walked : {int64_t{INT32_MAX} - 2, (int64_t{1} << 32) - 2, (int64_t{1} << 32) + 7}) {
    GateFixture g(GateVariant::kWalkRun);
    g.in.command = {0.3f, 0.0f, 0.0f};
    ASSERT_EQ(g.Step().event, GateEvent::kStandToWalk);
    g.walk_ticks = walked;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(g.Step().event, GateEvent::kNone);
    EXPECT_EQ(g.walk_ticks, walked + 5);
    g.in.command = {};
    int stop = -1;
    for (int tick = 1; tick < 500 && stop < 0; ++tick) {
      if (g.Step().event == GateEvent::kWalkToStand) stop = tick;
    }
    EXPECT_GT(stop, 0) << walked;
    EXPECT_TRUE(g.cpg.stand) << walked;
  }
}

TEST(StandWalkGateTest, WholeBodyControlAlignmentUsesSwappedKeysAndAStrictXTest) {
  RunnerConfig config;
  config.foot_align_enable = true;
  // Standing reads the walk-to-stand keys. dx is always 0, so an x limit of 0
  // fails the strict test.
  config.alignment_x_walk_to_stand = 0.0f;
  config.alignment_x_stand_to_walk = 1.0f;
  GateFixture g(GateVariant::kWbc, config, 100);
  g.in.switch_norm = 0.02f;
  EXPECT_EQ(g.Step().event, GateEvent::kStandToWalk);

  config.alignment_x_walk_to_stand = 0.001f;
  config.alignment_x_stand_to_walk = 0.0f;
  GateFixture h(GateVariant::kWbc, config, 100);
  h.in.switch_norm = 0.02f;
  EXPECT_EQ(h.Step().event, GateEvent::kNone);
  EXPECT_TRUE(h.cpg.need_stand);
}

}  // namespace
}  // namespace vopa_core
