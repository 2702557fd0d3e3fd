/*
 * Checks the order, timing and staged joint commands of a stand-up run without the imitation
 * phase, plus the easing curve under it. Most tests build a config, hand it with activation joint
 * states to a StandUpDriver, and then compare each tick's returned batch with positions, gains and
 * efforts worked out by hand. Phase changes are read from the log and from ExitCheck, so a
 * LogCapture has to exist before the runner it listens to. Tick numbers count from 1, and the
 * expected boundaries rest on a 0.002 s period: a 2 s first phase, a 3 s second phase and a 1 s
 * hold end on tick 3000.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "locomotion/easing.h"
#include "runners/stand_up_runner.h"
#include "tests/runners/stand_up_test_util.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::AllFinite;
using testing::FakeHal;
using testing::Find;
using testing::LogCapture;
using testing::StandUpConfig;
using testing::StandUpDriver;
using testing::StatesFor;

// NaN compares false with everything, so a plain "below zero" test would let it through as a
// duration; the boundary cases give it to both phases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The curve is 3s² − 2s³ with s = t / duration. At t = 0.5 of 2.0, s is 0.25 and the share is 3/16
// − 2/64 = 0.15625, so easing from 1.0 to 3.0 gives 1.3125.
TEST(CubicEaseTest, EndsExactlyAndPassesTheMidpoint) {
  struct Case {
    const char* label;
    float t, duration, expected;
  };
  // From 1.0 to 3.0.
  const std::vector<Case> cases = {
      {"no duration", 0.5f, 0.0f, 3.0f},
      {"duration at the guard", 0.5f, 1e-6f, 3.0f},
      {"negative duration", 0.5f, -2.0f, 3.0f},
      {"before the start", -0.5f, 2.0f, 1.0f},
      {"at the start", 0.0f, 2.0f, 1.0f},
      {"half way", 1.0f, 2.0f, 2.0f},
      {"a quarter: 3/16 of the way", 0.5f, 2.0f, 1.0f + 2.0f * (3.0f / 16.0f - 2.0f / 64.0f)},
      {"at the end", 2.0f, 2.0f, 3.0f},
      {"after the end", 7.0f, 2.0f, 3.0f},
  };
  for (const Case& c : cases) {
    const float got = CubicEase(1.0f, 3.0f, c.t, c.duration);
    // Only the half-way and quarter cases miss this condition. At and beyond the ends the result
    // must be the start or goal value itself, because a pose that is merely close would leave a
    // small step when the next phase takes over.
    if (c.t <= 0.0f || c.t >= c.duration || c.duration <= 1e-6f) {
      EXPECT_EQ(got, c.expected) << c.label;  // the ends are exact
    } else {
      EXPECT_NEAR(got, c.expected, 1e-6f) << c.label;
    }
  }
}

// Which phase a tick ran, told apart by what it staged and logged.
struct PhaseTicks {
  // Tick numbers count from 1, and -1 means the event was not seen within the limit.
  int first_phase2 = -1;
  int first_hold = -1;
  int exit = -1;
};

// Runs one stand-up until it exits or the limit is reached. The capture is created before the
// driver and is local, so lines logged by an earlier run cannot be mistaken for this one's.
PhaseTicks ObservePhases(const RunnerConfig& config, int limit) {
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  PhaseTicks seen;
  for (int tick = 1; tick <= limit && seen.exit < 0; ++tick) {
    d.Tick();
    // The captured log keeps growing, so the text is found again on every later tick; the check
    // for a negative value keeps the first tick.
    if (seen.first_phase2 < 0 && log.HasContaining("[StandUp] Phase 2 initialized")) seen.first_phase2 = tick;
    if (seen.first_hold < 0 &&
        log.Has("[StandUp] Phase 4: Holding default pose for 1.0s", spdlog::level::info)) {
      seen.first_hold = tick;
    }
    // Setting exit also ends the loop, so the exit tick is the last one run.
    if (d.runner().ExitCheck()) seen.exit = tick;
  }
  return seen;
}

TEST(StandUpPhasesTest, PhaseBoundariesFollowTheFloatClock) {
  struct Case {
    const char* label;
    float t1, t2;
    PhaseTicks expected;
  };
  // At 0.002 s a tick, 2.0 s is 1000 ticks, 3.0 s adds 1500 and the hold 500, which gives 1000,
  // 2500 and 3000. With no first phase, phase 2 already runs on tick 1 and the hold starts on tick
  // 1500.
  const std::vector<Case> cases = {
      {"defaults", 2.0f, 3.0f, {1000, 2500, 3000}},
      {"no first phase", 0.0f, 3.0f, {1, 1500, -1}},
      // Without the imitation phase, no second phase would send the default
      // pose in one tick: these lengths take the default.
      {"no second phase", 2.0f, 0.0f, {1000, 2500, 3000}},
      {"negative second phase", 2.0f, -1.0f, {1000, 2500, 3000}},
      {"NaN second phase", 2.0f, kNaN, {1000, 2500, 3000}},
      {"negative first phase", -1.0f, 3.0f, {1000, 2500, 3000}},
      {"NaN first phase", kNaN, 3.0f, {1000, 2500, 3000}},
  };
  for (const Case& c : cases) {
    RunnerConfig config = StandUpConfig();
    config.first_phase_duration = c.t1;
    config.duration_to_default_pos = c.t2;
    // The limit leaves 100 ticks beyond the latest expected exit, so a late exit is reported with
    // its tick number instead of as -1.
    const PhaseTicks seen = ObservePhases(config, 3100);
    EXPECT_EQ(seen.first_phase2, c.expected.first_phase2) << c.label;
    EXPECT_EQ(seen.first_hold, c.expected.first_hold) << c.label;
    // An expected exit of -1 selects the range check below: for a hold that starts on tick 1500,
    // an exit on tick 2000 or 2001 passes.
    if (c.expected.exit > 0) {
      EXPECT_EQ(seen.exit, c.expected.exit) << c.label;
    } else {
      // The hold lasts 1.0 s: 500 ticks, one more where the float sum falls short.
      EXPECT_GE(seen.exit, seen.first_hold + 500) << c.label;
      EXPECT_LE(seen.exit, seen.first_hold + 501) << c.label;
    }
  }
}

TEST(StandUpPhasesTest, DefaultRunStagesEachPhaseAndNamesWalkRun) {
  RunnerConfig config = StandUpConfig();
  // Two command joints get a goal. The third name matches no command joint and must be ignored:
  // the batches stay at 22 commands.
  config.first_phase_joint_pos = {{"joint_0", 0.5f}, {"joint_3", -0.25f}, {"not_a_command_joint", 9.0f}};
  config.stand_up_kps.resize(2);  // joint_3 falls back to 100/10
  config.stand_up_kds.resize(2);
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  EXPECT_EQ(d.runner().Name(), "stand_up");
  EXPECT_EQ(d.runner().NextAction(), "walk_run");
  const float q0 = d.joints()[0].position;
  const float q3 = d.joints()[3].position;

  // The empty batch at index 0 lets staged be indexed by tick number.
  std::vector<std::vector<JointCommand>> staged(1);  // staged[tick]
  for (int tick = 1; tick <= 3000; ++tick) {
    staged.push_back(d.Tick());
    ASSERT_EQ(staged.back().size(), 22u) << tick;
    ASSERT_TRUE(AllFinite(staged.back())) << tick;
    EXPECT_EQ(d.runner().ExitCheck(), tick == 3000) << tick;
  }
  for (const auto& batch : staged) {
    for (const JointCommand& c : batch) EXPECT_EQ(c.velocity, 0.0f);
  }

  // Phase 1 (ticks 1 to 999): listed joints ease to their goals, the rest limp.
  const std::vector<JointCommand>& first = staged[1];
  EXPECT_NEAR(first[0].position, q0, 1e-4f);
  EXPECT_EQ(first[0].kp, 80.0f);
  EXPECT_EQ(first[3].kp, 100.0f);
  EXPECT_EQ(first[3].kd, 10.0f);
  // Half way through the phase the curve stands at exactly one half, so the target is the mean of
  // the start position and the goal.
  EXPECT_NEAR(staged[500][0].position, q0 + 0.5f * (0.5f - q0), 1e-5f);  // t = T1/2
  EXPECT_NEAR(staged[500][3].position, q3 + 0.5f * (-0.25f - q3), 1e-5f);
  // The test leaves the joint states alone during the run, so those read afterwards also serve for
  // tick 500. The effort is kp times the position error minus kd times the measured velocity, as
  // the target velocity is 0.
  const JointState& s3 = d.joints()[3];
  EXPECT_NEAR(staged[500][3].effort, 100.0f * (staged[500][3].position - s3.position) - 10.0f * s3.velocity,
              1e-4f);
  // joint_1 has no first-phase goal. The first and last tick of the phase are checked, so a joint
  // that stiffens part way and stays stiff would show.
  for (int tick : {1, 999}) {
    const JointCommand& limp = staged[tick][1];
    EXPECT_EQ(limp.position, 0.0f) << tick;
    EXPECT_EQ(limp.kp, 0.0f) << tick;
    EXPECT_EQ(limp.kd, 0.0f) << tick;
    EXPECT_EQ(limp.effort, 0.0f) << tick;
  }
  // At t = 1.998 s, s is 0.999 and about 3e-6 of the way is left, well inside the tolerance.
  EXPECT_NEAR(staged[999][0].position, 0.5f, 1e-5f);

  // Phase 2 (ticks 1000 to 2499): every joint from the pose measured on tick
  // 1000 to default_pos, at the phase gains.
  const JointCommand& start = staged[1000][1];
  // joint_1 still has a configured gain, while joint_5 lies past the two entries kept above and
  // takes the fallback of 100.
  EXPECT_EQ(start.kp, 80.0f);
  EXPECT_EQ(staged[1000][5].kp, 100.0f);
  EXPECT_NEAR(start.position, d.joints()[1].position, 1e-5f);
  // One tick before the hold the easing is close to the default pose but not on it. The exact
  // match first comes with the hold, which places the boundary at tick 2500.
  EXPECT_NE(staged[2499][5].position, config.default_pos[5]);
  EXPECT_NEAR(staged[2499][5].position, config.default_pos[5], 1e-4f);

  // The hold (ticks 2500 to 3000): the default pose; the completing tick publishes too.
  for (int tick : {2500, 3000}) {
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(staged[tick][i].position, config.default_pos[i]) << tick;
  }
  EXPECT_TRUE(log.Has("[StandUp] Phase 4 complete, hold_elapsed=1.00s", spdlog::level::info));
  EXPECT_TRUE(log.Has("[StandUp] Phase 1: progress=0.00, elapsed=0.00s", spdlog::level::info));
  EXPECT_TRUE(log.Has("[StandUp] Mimic disabled", spdlog::level::info));
}

TEST(StandUpPhasesTest, BatchOrderFollowsJointStatesOnlyWhenEveryCommandIsPlacedOnce) {
  // Activated with one joint state per command joint; `states` is the tick's
  // joint-state list (a command joint missing from it reads as its last
  // sample).
  struct Case {
    const char* label;
    std::vector<std::string> commands;
    std::vector<std::string> states;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"reversed", {"a", "b", "c"}, {"c", "b", "a"}, {"c", "b", "a"}},
      {"extra joint state", {"a", "b"}, {"x", "b", "a"}, {"b", "a"}},
      {"command without state", {"a", "b", "c"}, {"c", "a"}, {"a", "b", "c"}},
      // Two states of one name and none for "b": one command twice and "b"
      // dropped would still count as many; the batch keeps its own order.
      {"repeated state name", {"a", "b"}, {"a", "a"}, {"a", "b"}},
      {"no joint states", {"b", "a"}, {}, {"b", "a"}},
  };
  for (const Case& c : cases) {
    RunnerConfig config = StandUpConfig(c.commands.size());
    config.action_seq = c.commands;
    StandUpDriver d(config, StatesFor(c.commands));
    // Replaces the list only after activation, so a command joint missing from it still has a
    // sample to fall back on. With x, b, a the unknown x is skipped and both commands are placed,
    // giving b, a; with c, a nothing places b, so the whole batch returns to a, b, c.
    d.joints() = StatesFor(c.states);
    std::vector<std::string> sent;
    for (const JointCommand& cmd : d.Tick()) sent.push_back(cmd.name);
    EXPECT_EQ(sent, c.sent) << c.label;
  }
}

TEST(StandUpPhasesTest, JointStatesMatchByNameWithTheLaterDuplicateWinning) {
  RunnerConfig config = StandUpConfig(2);
  config.first_phase_duration = 0.0f;  // phase 2 at once: every joint at its gains
  // joint_1 comes first, so matching by index would start joint_0 at 0.4, and taking the first
  // duplicate would start it at 1.0.
  std::vector<JointState> states = {
      {"joint_1", 0.4f, 0.0f, 0.0f}, {"joint_0", 1.0f, 0.0f, 0.0f}, {"joint_0", 2.0f, 0.5f, 0.0f}};
  StandUpDriver d(config, states);
  const std::vector<JointCommand> batch = d.Tick();
  const JointCommand* j0 = Find(batch, "joint_0");
  ASSERT_NE(j0, nullptr);
  EXPECT_NEAR(j0->position, 2.0f, 1e-3f);  // eases from the later sample
  // The velocity must come from the same later sample as the position: its 0.5 contributes −2.0 to
  // the effort, where the earlier sample would contribute nothing.
  EXPECT_NEAR(j0->effort, 80.0f * (j0->position - 2.0f) - 4.0f * 0.5f, 1e-4f);
}

TEST(StandUpPhasesTest, NonPositiveOrNonFinitePeriodKeepsTheDefault) {
  for (float dt :
       {0.0f, -0.002f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    RunnerConfig config = StandUpConfig();
    config.dt = dt;
    LogCapture log;
    const PhaseTicks seen = ObservePhases(config, 3100);
    EXPECT_EQ(seen.first_phase2, 1000) << dt;
    EXPECT_EQ(seen.exit, 3000) << dt;
    // ObservePhases keeps its capture to itself, so a second runner is set up here to bring the
    // error into this test's log.
    StandUpRunner probe;
    probe.Configure(config);
    FakeHal hal;
    probe.Init(&hal);
    EXPECT_TRUE(log.HasContaining("[StandUp] dt = ", spdlog::level::err)) << dt;
  }
}

TEST(StandUpPhasesTest, JointsWithoutDefaultPoseHoldWherePhaseTwoLeftThem) {
  struct Case {
    const char* label;
    float t1, t2;
    bool from_phase2_start;
  };
  // A second phase shorter than the tick that ends the first one never runs.
  for (const Case& c :
       std::vector<Case>{{"phase 2 ran", 2.0f, 3.0f, true}, {"phase 2 never ran", 1.9999f, 1e-5f, false}}) {
    // Four joints but two default positions: joint_2 and joint_3 have no goal for phase 2 or the
    // hold. In the second case tick 1000 stands at 2.0 s, already past 1.9999 + 0.00001, so the
    // run goes from phase 1 straight to the hold.
    RunnerConfig config = StandUpConfig(4);
    config.default_pos.resize(2);
    config.first_phase_duration = c.t1;
    config.duration_to_default_pos = c.t2;
    StandUpDriver d(config, StatesFor(config.action_seq, 0.2f));
    const float initial3 = d.joints()[3].position;
    // The robot moves during phase 1: phase 2 starts from the new pose.
    for (int tick = 1; tick < 1000; ++tick) d.Tick();
    // Moved just before tick 1000, the tick that would start phase 2. If phase 2 runs, it records
    // 0.7 as the start and the joint stays there; if not, the pose from activation is what remains
    // to hold.
    d.joints()[3].position = 0.7f;
    std::vector<JointCommand> batch;
    while (!d.runner().ExitCheck() && d.ticks() < 4000) {
      batch = d.Tick();
      if (d.ticks() == 1000) {
        EXPECT_EQ(batch[3].position, c.from_phase2_start ? 0.7f : initial3) << c.label;
      }
    }
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0].position, config.default_pos[0]) << c.label;
    EXPECT_EQ(batch[3].position, c.from_phase2_start ? 0.7f : initial3) << c.label;
    // The joint is held with its normal gain, not left limp for want of a default position.
    EXPECT_EQ(batch[3].kp, 80.0f) << c.label;
  }
}

TEST(StandUpPhasesTest, ActivationPoseWaitsForAFiniteSample) {
  // joint_0 at 0.8 reads NaN at activation, joint_1 an infinite velocity;
  // joint_2 has no joint state at all: it is waited for like the others, not
  // started from an invented 0.
  RunnerConfig config = StandUpConfig(3);
  config.first_phase_joint_pos = {{"joint_0", 0.5f}, {"joint_1", 0.5f}, {"joint_2", 0.5f}};
  std::vector<JointState> states = StatesFor(config.action_seq);
  const std::vector<JointState> good = states;
  states.pop_back();
  states[0].position = std::numeric_limits<float>::quiet_NaN();
  states[1].velocity = std::numeric_limits<float>::infinity();
  LogCapture log;
  StandUpDriver d(config, states);
  EXPECT_TRUE(log.Has("[StandUp] Joint 'joint_2' not found in state, waiting for its first sample",
                      spdlog::level::warn));
  // joint_0 is present with an unusable value, which is a different case from a missing joint and
  // must not be reported as one.
  EXPECT_FALSE(log.HasContaining("Joint 'joint_0' not found"));
  for (int tick = 1; tick <= 20; ++tick) EXPECT_TRUE(d.Tick().empty()) << tick;
  // Twenty waiting ticks give one warning, and it names the first joint that lacks a finite
  // sample.
  EXPECT_EQ(log.Count("[StandUp] No finite sample of joint joint_0 yet, nothing staged", spdlog::level::warn),
            1u);

  // The first finite samples are the activation pose; phase 1 starts there.
  d.joints() = good;
  const std::vector<JointCommand> first = d.Tick();
  EXPECT_TRUE(log.Has("[StandUp] initial_pos[0] joint_0 = 0.200"));
  ASSERT_EQ(first.size(), 3u);
  const float dt = 0.002f;
  // The ease is at t = one period, so the phase clock starts with the first finite samples and the
  // 20 waiting ticks do not count. Had they counted, the targets would jump ahead on the curve.
  EXPECT_FLOAT_EQ(first[0].position, CubicEase(good[0].position, 0.5f, dt, 2.0f));
  EXPECT_FLOAT_EQ(first[1].position, CubicEase(good[1].position, 0.5f, dt, 2.0f));
  EXPECT_FLOAT_EQ(first[2].position, CubicEase(good[2].position, 0.5f, dt, 2.0f));

  // Non-finite values afterwards read as the last finite ones.
  d.joints()[0].position = std::numeric_limits<float>::quiet_NaN();
  d.joints()[1].velocity = -std::numeric_limits<float>::infinity();
  for (int tick = 2; tick <= 3000; ++tick) {
    const std::vector<JointCommand> batch = d.Tick();
    ASSERT_EQ(batch.size(), 3u) << tick;
    ASSERT_TRUE(AllFinite(batch)) << tick;
    if (tick == 2) {
      EXPECT_FLOAT_EQ(batch[0].effort,
                      80.0f * (batch[0].position - good[0].position) - 4.0f * good[0].velocity);
      EXPECT_FLOAT_EQ(batch[1].effort,
                      80.0f * (batch[1].position - good[1].position) - 4.0f * good[1].velocity);
    }
  }
  // The loop counts from the first staged tick, so a full run of 3000 ticks follows the wait.
  EXPECT_TRUE(d.runner().ExitCheck());
}

TEST(StandUpPhasesTest, WithoutRobotInterfacePhasesStillAdvance) {
  LogCapture log;
  // The runner is driven directly here, in the order Configure, Init, PreRunOnce, then Run once
  // per tick. The exit tick matches that of a run with an interface, so the phase clock does not
  // depend on commands being delivered.
  StandUpRunner runner;
  RunnerConfig config = StandUpConfig();
  runner.Configure(config);
  runner.Init(nullptr);
  EXPECT_TRUE(log.Has("[StandUp] Init, HAL=null", spdlog::level::info));
  EXPECT_TRUE(log.Has("[StandUp] HAL is null!", spdlog::level::err));
  const std::vector<JointState> states = StatesFor(config.action_seq);
  runner.PreRunOnce(states, ImuState{});
  int exit_tick = -1;
  for (int tick = 1; tick <= 3000 && exit_tick < 0; ++tick) {
    runner.Run(states, ImuState{});
    if (runner.ExitCheck()) exit_tick = tick;
  }
  EXPECT_EQ(exit_tick, 3000);
}

TEST(StandUpPhasesTest, PublishCommandRefusesListsShorterThanTheNames) {
  RunnerConfig config = StandUpConfig(3);
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  const std::vector<std::string> names = {"joint_0", "joint_1", "joint_2"};
  const std::vector<float> full = {0.1f, 0.2f, 0.3f};
  const std::vector<float> short_list = {0.1f, 0.2f};
  const std::size_t before = d.hal().batch_count();
  // Each call has one list that ends before joint_2. The refusal covers the whole batch: the two
  // joints that do have values are not staged either, so the batch count stays put.
  d.runner().PublishCommand(d.joints(), names, full, short_list, full);
  d.runner().PublishCommand(d.joints(), names, short_list, full, full);
  EXPECT_EQ(d.hal().batch_count(), before);
  EXPECT_TRUE(log.HasContaining("nothing staged", spdlog::level::err));
  d.runner().PublishCommand(d.joints(), names, full, full, full);
  ASSERT_EQ(d.hal().batch_count(), before + 1);
  // Checks the last joint, the one the short lists could not supply. All its values are 0.3, so
  // the effort is 0.3 times the position error minus 0.3 times the velocity.
  const JointCommand c = (*d.hal().last_batch())[2];
  EXPECT_EQ(c.position, 0.3f);
  EXPECT_NEAR(c.effort, 0.3f * (0.3f - d.joints()[2].position) - 0.3f * d.joints()[2].velocity, 1e-6f);
}

}  // namespace
}  // namespace vopa_core
