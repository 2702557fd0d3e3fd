#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "locomotion/easing.h"
#include "runners/quad_stand_runner.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::LogCapture;

// action_seq a, b, LEFT_FOOT with goals 1, -1, 0.5 and gains 100/2, 200/3,
// 300/4.
RunnerConfig QuadConfig() {
  RunnerConfig c;
  c.model_type = "QuadStand";
  c.action_seq = {"a", "b", "LEFT_FOOT"};
  c.robot.default_dof_pos = {1.0f, -1.0f, 0.5f};
  c.robot.kps = {100.0f, 200.0f, 300.0f};
  c.robot.kds = {2.0f, 3.0f, 4.0f};
  return c;
}

std::vector<JointState> States(const std::vector<std::pair<std::string, float>>& positions) {
  std::vector<JointState> out;
  for (const auto& [name, q] : positions) out.push_back(JointState{name, q, 0.25f, 0.0f});
  return out;
}

struct Rig {
  explicit Rig(const RunnerConfig& config, std::vector<JointState> states, bool with_hal = true)
      : joints(std::move(states)) {
    runner.Configure(config);
    runner.Init(with_hal ? &hal : nullptr);
    runner.PreRunOnce(joints, ImuState{});
  }
  std::vector<JointCommand> Tick() {
    runner.Run(joints, ImuState{});
    return hal.last_batch().value_or(std::vector<JointCommand>{});
  }
  FakeHal hal;
  QuadStandRunner runner;
  std::vector<JointState> joints;
};

TEST(SmoothstepTest, ClampsTheFraction) {
  const std::vector<std::pair<float, float>> cases = {{0.0f, 0.0f},
                                                      {0.5f, 0.5f},
                                                      {0.25f, 0.15625f},
                                                      {1.0f, 1.0f},
                                                      {1.5f, 1.0f},
                                                      {-0.5f, 0.0f},
                                                      {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [s, expected] : cases) EXPECT_FLOAT_EQ(Smoothstep(s), expected) << s;
}

TEST(QuadStandTest, ConfigureFallbacksAndNextAction) {
  struct Case {
    const char* label;
    std::map<std::string, float> custom;
    std::string next;
  };
  for (const Case& c : std::vector<Case>{{"default", {}, "stop"},
                                         {"numeric", {{"next_action", 3.0f}}, "3.000000"},
                                         {"fraction", {{"next_action", -0.5f}}, "-0.500000"}}) {
    RunnerConfig config = QuadConfig();
    config.custom.float_params = c.custom;
    QuadStandRunner runner;
    runner.Configure(config);
    EXPECT_EQ(runner.NextAction(), c.next) << c.label;
    EXPECT_EQ(runner.Name(), "quad_stand");
  }

  RunnerConfig empty = QuadConfig();
  empty.robot = RobotGains{};
  LogCapture log;
  Rig rig(empty, States({{"a", 0.5f}, {"b", 0.5f}, {"LEFT_FOOT", 0.5f}}));
  EXPECT_TRUE(log.Has("[QuadStand] No default_dof_pos in config, using zeros", spdlog::level::warn));
  EXPECT_TRUE(log.Has("[QuadStand] No kps in config, using default 250", spdlog::level::warn));
  EXPECT_TRUE(log.Has("[QuadStand] No kds in config, using default 1.5", spdlog::level::warn));
  EXPECT_TRUE(log.Has("[QuadStand] Init: 3 joints", spdlog::level::info));
  EXPECT_TRUE(log.Has(
      "[QuadStand] Configure: phase_duration=2.00s, exit_timeout=2.00s, threshold=0.200rad, next=stop"));
  for (int i = 0; i < 1001; ++i) rig.Tick();
  const std::vector<JointCommand> held = *rig.hal.last_batch();
  for (const JointCommand& c : held) {
    EXPECT_EQ(c.position, 0.0f);
    EXPECT_EQ(c.kp, 250.0f);
    EXPECT_EQ(c.kd, 1.5f);
  }
}

TEST(QuadStandTest, EasesFromTheCapturedPoseByName) {
  RunnerConfig config = QuadConfig();
  config.robot.kps.resize(1);  // b and LEFT_FOOT fall back to 250/1.5
  config.robot.kds.resize(1);
  // Joint states in another order than action_seq, plus one it does not name.
  Rig rig(config, States({{"b", 0.0f}, {"extra", 0.8f}, {"a", 0.0f}}));
  const std::vector<JointCommand> first = rig.Tick();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "b");
  EXPECT_EQ(first[0].position, 0.0f);  // t = 0: the captured pose
  EXPECT_EQ(first[0].kp, 250.0f);
  // Not in action_seq: goal 0 with the fallback gains, eased from where it
  // stands like the others, never stepped there at once.
  EXPECT_EQ(first[1].name, "extra");
  EXPECT_EQ(first[1].position, 0.8f);
  EXPECT_EQ(first[1].kp, 250.0f);
  EXPECT_EQ(first[1].kd, 1.5f);
  EXPECT_FLOAT_EQ(first[1].effort, -1.5f * 0.25f);
  for (const JointCommand& c : first) EXPECT_EQ(c.velocity, 0.0f);

  for (int i = 1; i < 500; ++i) rig.Tick();
  const std::vector<JointCommand> half = rig.Tick();  // step 500: t = 1.0, s = 0.5
  EXPECT_FLOAT_EQ(half[2].position, 0.5f);            // a: 0 -> 1
  EXPECT_FLOAT_EQ(half[0].position, -0.5f);           // b: 0 -> -1
  EXPECT_FLOAT_EQ(half[1].position, 0.4f);            // extra: 0.8 -> 0
  EXPECT_EQ(half[2].kp, 100.0f);
  EXPECT_EQ(half[2].kd, 2.0f);
  EXPECT_FLOAT_EQ(half[2].effort, 100.0f * (0.5f - 0.0f) - 2.0f * 0.25f);
  for (int i = 501; i <= 1000; ++i) rig.Tick();
  EXPECT_EQ((*rig.hal.last_batch())[2].position, 1.0f);
  EXPECT_EQ((*rig.hal.last_batch())[1].position, 0.0f);
}

TEST(QuadStandTest, ExitOnTimeoutOrWhenTheNamedJointsAreOnPose) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, float>> states;
    int exit_tick;
  };
  const std::vector<Case> cases = {
      {"off pose: timeout after tick 1001", {{"a", 0.0f}, {"b", 0.0f}, {"LEFT_FOOT", 0.5f}}, 1001},
      {"on pose", {{"a", 0.95f}, {"b", -1.05f}, {"LEFT_FOOT", 0.5f}}, 1},
      {"a FOOT joint is not counted", {{"a", 1.0f}, {"b", -1.0f}, {"LEFT_FOOT", 9.0f}}, 1},
      {"summed error at the threshold", {{"a", 0.9f}, {"b", -1.1f}, {"LEFT_FOOT", 0.5f}}, 1001},
      // On pose by name in another order; pairing by position would sum 4.
      {"other order, on pose", {{"b", -1.0f}, {"a", 1.0f}}, 1},
      // Each position matches the goal at its index, but not by name.
      {"other order, off pose", {{"b", 1.0f}, {"a", -1.0f}}, 1001},
      {"no joint states", {}, 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Rig rig(QuadConfig(), States(c.states));
    EXPECT_FALSE(rig.runner.ExitCheck()) << c.label;  // step 0
    int exit_tick = -1;
    for (int tick = 1; tick <= 1100 && exit_tick < 0; ++tick) {
      rig.Tick();
      if (rig.runner.ExitCheck()) exit_tick = tick;
    }
    EXPECT_EQ(exit_tick, c.exit_tick) << c.label;
    if (c.exit_tick == 1001) {
      EXPECT_TRUE(log.Has("[QuadStand] Timeout at 2.00s", spdlog::level::warn)) << c.label;
    } else {
      EXPECT_TRUE(log.HasContaining("[QuadStand] Reached position threshold", spdlog::level::info))
          << c.label;
    }
  }
}

TEST(QuadStandTest, DegenerateTimingStaysBetweenStartAndGoal) {
  struct Case {
    const char* label;
    float duration, dt;
    float expected_a;  // a: 0 -> 1 after 10 ticks
  };
  for (const Case& c :
       // A tiny duration reaches the goal at once; one of no length, or a
       // period that is not a positive number, takes the default (2 s at 500 Hz).
       std::vector<Case>{
           {"tiny duration: at the goal at once", 1e-9f, 0.002f, 1.0f},
           {"no duration", 0.0f, 0.002f, Smoothstep(9.0f * 0.002f / 2.0f)},
           {"negative duration", -1.0f, 0.002f, Smoothstep(9.0f * 0.002f / 2.0f)},
           {"negative period", 2.0f, -0.002f, Smoothstep(9.0f * 0.002f / 2.0f)},
           {"NaN period", 2.0f, std::numeric_limits<float>::quiet_NaN(), Smoothstep(9.0f * 0.002f / 2.0f)}}) {
    RunnerConfig config = QuadConfig();
    config.custom.float_params["phase_duration"] = c.duration;
    config.custom.float_params["exit_timeout"] = 100.0f;
    config.dt = c.dt;
    Rig rig(config, States({{"a", 0.0f}, {"b", 0.0f}}));
    std::vector<JointCommand> batch;
    for (int i = 0; i < 10; ++i) batch = rig.Tick();
    EXPECT_EQ(batch[0].position, c.expected_a) << c.label;
    for (const JointCommand& cmd : batch) EXPECT_TRUE(std::isfinite(cmd.effort)) << c.label;
  }
}

// A joint state outside action_seq that comes up only after activation has no
// start pose to ease from: it is held where it is measured, never sent to 0.
TEST(QuadStandTest, JointOutsideTheListThatComesUpLaterIsHeldWhereItIs) {
  Rig rig(QuadConfig(), States({{"a", 0.0f}, {"b", 0.0f}, {"LEFT_FOOT", 0.0f}}));
  for (int i = 0; i < 100; ++i) rig.Tick();
  rig.joints = States({{"a", 0.0f}, {"late", 0.6f}, {"b", 0.0f}, {"LEFT_FOOT", 0.0f}});
  for (float q : {0.6f, 0.65f}) {
    rig.joints[1].position = q;
    const std::vector<JointCommand> batch = rig.Tick();
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[1].name, "late");
    EXPECT_EQ(batch[1].position, q);
    EXPECT_FLOAT_EQ(batch[1].effort, -1.5f * 0.25f);
  }
}

TEST(QuadStandTest, WaitsForAFiniteSampleOfEveryJointThenHoldsTheLastOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<JointState> states = States({{"a", nan}, {"b", -0.5f}, {"extra", nan}});
  states[1].velocity = std::numeric_limits<float>::infinity();
  LogCapture log;
  Rig rig(QuadConfig(), states);
  // No pose to start from and no effort to estimate: nothing staged, and the
  // move (with its timeout) has not begun.
  for (int tick = 1; tick <= 5; ++tick) rig.Tick();
  EXPECT_EQ(rig.hal.batch_count(), 0u);
  EXPECT_FALSE(rig.runner.ExitCheck());
  EXPECT_EQ(log.Count("[QuadStand] No finite sample of joint a yet, nothing staged", spdlog::level::warn),
            1u);

  // The first finite samples are the start pose of the move.
  rig.joints = States({{"a", 0.8f}, {"b", -0.5f}, {"extra", 0.3f}});
  const std::vector<JointCommand> first = rig.Tick();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].position, 0.8f);
  EXPECT_EQ(first[0].effort, -2.0f * 0.25f);
  EXPECT_EQ(first[1].position, -0.5f);
  EXPECT_EQ(first[2].position, 0.3f);  // extra (no goal of its own) eases to 0 from here
  EXPECT_FLOAT_EQ(first[2].effort, -1.5f * 0.25f);

  // Later non-finite values read as the last finite ones; the start pose stays.
  rig.joints = States({{"a", nan}, {"b", -0.4f}, {"extra", nan}});
  rig.joints[1].velocity = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < 499; ++i) rig.Tick();
  const std::vector<JointCommand> half = rig.Tick();  // step 500: eased 0.5
  ASSERT_EQ(half.size(), 3u);
  EXPECT_FLOAT_EQ(half[0].position, 0.9f);    // a: 0.8 -> 1
  EXPECT_FLOAT_EQ(half[1].position, -0.75f);  // b: -0.5 -> -1
  EXPECT_FLOAT_EQ(half[0].effort, 100.0f * (0.9f - 0.8f) - 2.0f * 0.25f);
  EXPECT_FLOAT_EQ(half[1].effort, 200.0f * (-0.75f + 0.4f) - 3.0f * 0.25f);
  EXPECT_FLOAT_EQ(half[2].position, 0.15f);
  EXPECT_FLOAT_EQ(half[2].effort, 250.0f * (0.15f - 0.3f) - 1.5f * 0.25f);
  EXPECT_TRUE(log.HasContaining("non-finite joint state or IMU value(s), last finite sample held",
                                spdlog::level::warn));
}

TEST(QuadStandTest, StartPosesFollowTheirJointsWhenTheJointStateOrderChanges) {
  // a at -0.9 and b at 0.9 at activation; from the first tick on the robot
  // interface delivers them as (b, a): each keeps easing from its own pose.
  Rig rig(QuadConfig(), States({{"a", -0.9f}, {"b", 0.9f}}));
  rig.joints = States({{"b", 0.9f}, {"a", -0.9f}});
  const std::vector<JointCommand> first = rig.Tick();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "b");
  EXPECT_EQ(first[0].position, 0.9f);
  EXPECT_EQ(first[1].name, "a");
  EXPECT_EQ(first[1].position, -0.9f);
  for (const JointCommand& c : first) EXPECT_EQ(c.effort, -c.kd * 0.25f) << c.name;
  for (int i = 1; i < 500; ++i) rig.Tick();
  const std::vector<JointCommand> half = rig.Tick();         // eased 0.5
  EXPECT_FLOAT_EQ(half[0].position, 0.5f * (0.9f - 1.0f));   // b: 0.9 -> -1
  EXPECT_FLOAT_EQ(half[1].position, 0.5f * (-0.9f + 1.0f));  // a: -0.9 -> 1
}

TEST(QuadStandTest, AJointFirstReportedLateStartsItsMoveWhereItWasFound) {
  // b has no joint state at activation and is first reported 1 s later at
  // 0.2: nothing is staged for it before, and its move to -1 starts at 0.2
  // on that tick instead of joining a's move halfway.
  Rig rig(QuadConfig(), States({{"a", 0.0f}}));
  for (int i = 0; i < 500; ++i) {
    const std::vector<JointCommand> batch = rig.Tick();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].name, "a");
  }
  rig.joints = States({{"a", 0.5f}, {"b", 0.2f}});
  const std::vector<JointCommand> joined = rig.Tick();  // t = 1.0
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_FLOAT_EQ(joined[0].position, 0.5f);  // a: halfway from 0 to 1
  EXPECT_EQ(joined[1].name, "b");
  EXPECT_EQ(joined[1].position, 0.2f);
  EXPECT_FLOAT_EQ(joined[1].effort, -3.0f * 0.25f);
  for (int i = 1; i < 500; ++i) rig.Tick();
  const std::vector<JointCommand> half = rig.Tick();  // b's own halfway point
  EXPECT_FLOAT_EQ(half[1].position, 0.2f + 0.5f * (-1.0f - 0.2f));
}

TEST(QuadStandTest, WithoutRobotInterfaceStagesNothingAndStillCounts) {
  LogCapture log;
  Rig rig(QuadConfig(), States({{"a", 0.0f}, {"b", 0.0f}}), /*with_hal=*/false);
  for (int i = 0; i < 1001; ++i) rig.runner.Run(rig.joints, ImuState{});
  EXPECT_EQ(rig.hal.batch_count(), 0u);
  EXPECT_TRUE(rig.runner.ExitCheck());
  rig.runner.AfterExit();
  EXPECT_TRUE(log.Has("[QuadStand] AfterExit: completed after 1001 steps", spdlog::level::info));
}

}  // namespace
}  // namespace vopa_core
