#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runners/stand_up_runner.h"
#include "tests/runners/stand_up_test_util.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::AllFinite;
using testing::LogCapture;
using testing::StandUpConfig;
using testing::StandUpDriver;
using testing::StatesFor;
using testing::TempDir;

std::string Model(const std::string& name) {
  return std::string(VOPA_TEST_MODELS_DIR) + "/" + name + ".onnx";
}

// Reference position of joint k in frame f; distinct per frame and joint.
float RefPos(int f, int k) { return 0.1f * static_cast<float>(f + 1) + 0.01f * static_cast<float>(k); }

// `frames` rows: positions RefPos, velocities -RefPos, a root tilted about y
// by 0.1·f (unnormalised scale 1), then two extra numbers.
std::string TrajectoryText(int frames) {
  std::string text;
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < 22; ++k) text += std::to_string(RefPos(f, k)) + ",";
    for (int k = 0; k < 22; ++k) text += std::to_string(-RefPos(f, k)) + ",";
    const float half = 0.05f * static_cast<float>(f);
    text += std::to_string(std::cos(half)) + ",0," + std::to_string(std::sin(half)) + ",0,7,8\n";
  }
  return text;
}

class StandUpMimicTest : public ::testing::Test {
 protected:
  // Mimic on with the selection model: action k = reference position k, so a
  // target shows which frame was fed. No phase 1 or 2 unless a test sets them.
  RunnerConfig MimicConfig(int frames = 5, const std::string& model = "mimic_select") {
    RunnerConfig c = StandUpConfig();
    c.first_phase_duration = 0.0f;
    c.duration_to_default_pos = 0.0f;
    c.mimic_enabled = true;
    c.mimic_model_path = Model(model);
    c.mimic_trajectory_path = dir_.Write("traj.csv", TrajectoryText(frames));
    c.mimic_kps.assign(22, 40.0f);
    for (int k = 0; k < 22; ++k) c.mimic_default_dof_pos.push_back(0.05f * static_cast<float>(k % 3));
    return c;
  }

  // What the policy step on frame f targets, before blending.
  static float PolicyTarget(const RunnerConfig& c, int f, int k) {
    return c.mimic_default_dof_pos[k] + c.mimic_action_scale * RefPos(f, k);
  }

  TempDir dir_{"vopa_stand_up"};
};

TEST_F(StandUpMimicTest, PolicyStepsInterpolationBlendAndCompletion) {
  // F = 5 frames, d = 10: policy steps on mimic ticks 0, 10, 20, 30 (frames
  // 0..3), done on mimic tick 31. Run tick 1 is the set-up.
  // A negative window is refused and takes the default 0.4 s.
  for (float configured : {0.0f, -1.0f, 0.4f}) {
    const float window = configured < 0.0f ? 0.4f : configured;
    RunnerConfig config = MimicConfig(5);
    config.mimic_transition_window = configured;
    LogCapture log;
    StandUpDriver d(config, StatesFor(config.action_seq));
    const std::vector<JointCommand> setup = d.Tick();
    ASSERT_EQ(setup.size(), 22u) << window;
    EXPECT_TRUE(log.Has("[StandUp] Mimic transition start from current joint positions (fallback)"));
    EXPECT_TRUE(log.Has("[StandUp] Mimic init: published anchor to prevent drift during loading"));
    std::vector<float> anchor;
    for (std::size_t k = 0; k < 22; ++k) {
      EXPECT_EQ(setup[k].position, d.joints()[k].position) << k;
      EXPECT_EQ(setup[k].kp, 40.0f);
      EXPECT_EQ(setup[k].kd, 1.5f);
      anchor.push_back(setup[k].position);
    }
    // Blended policy target of frame f, as the window prescribes.
    auto target = [&](int f, int k) {
      const float raw = PolicyTarget(config, f, k);
      const float elapsed = static_cast<float>(f) * config.mimic_dt;
      if (!(elapsed < window)) return raw;
      const float ratio = elapsed / window;
      return anchor[k] + ratio * (raw - anchor[k]);
    };
    for (int mimic_tick = 0; mimic_tick <= 30 + 9; ++mimic_tick) {
      const std::vector<JointCommand> batch = d.Tick();
      if (mimic_tick == 31) {
        // Completion: one hold tick of the default pose, then done.
        EXPECT_TRUE(d.runner().ExitCheck()) << window;
        EXPECT_TRUE(log.Has("[StandUp] Mimic phase completed"));
        ASSERT_EQ(batch.size(), 22u);
        EXPECT_EQ(batch[4].position, config.default_pos[4]);
        break;
      }
      EXPECT_FALSE(d.runner().ExitCheck()) << mimic_tick;
      const int f = mimic_tick / 10;
      const float alpha = static_cast<float>(mimic_tick % 10) / 10.0f;
      for (int k : {0, 6, 21}) {
        const float p = f == 0 ? anchor[k] : target(f - 1, k);
        const float c = target(f, k);
        EXPECT_NEAR(batch[k].position, p + alpha * (c - p), 1e-5f)
            << "window " << window << " mimic tick " << mimic_tick << " joint " << k;
      }
    }
    EXPECT_EQ(d.ticks(), 33);
  }
}

TEST_F(StandUpMimicTest, AnchorContinuesPhaseTwoEffortUnderMimicGains) {
  RunnerConfig config = MimicConfig(3);
  config.duration_to_default_pos = 0.01f;  // phase 2 on ticks 1 to 4
  config.mimic_kds.assign(22, 2.0f);
  config.mimic_kps[7] = 0.0f;   // cannot be inverted: the joint's last phase-2 target
  config.mimic_kps[8] = 1e-6f;  // as small counts as zero
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  std::vector<JointCommand> last_phase2;
  for (int tick = 1; tick <= 4; ++tick) last_phase2 = d.Tick();
  ASSERT_FALSE(log.HasContaining("Initializing Mimic"));
  const std::vector<JointCommand> setup = d.Tick();
  EXPECT_TRUE(log.Has("[StandUp] Mimic transition: back-computed blend anchor (22 joints)"));
  ASSERT_EQ(setup.size(), 22u);
  ASSERT_TRUE(AllFinite(setup));
  for (std::size_t k = 0; k < 22; ++k) {
    if (k == 7 || k == 8) {
      EXPECT_EQ(setup[k].position, last_phase2[k].position) << k;
      continue;
    }
    EXPECT_EQ(setup[k].kp, 40.0f);
    EXPECT_NEAR(setup[k].effort, last_phase2[k].effort, 1e-3f * (1.0f + std::fabs(last_phase2[k].effort)))
        << k;
    EXPECT_NE(setup[k].position, last_phase2[k].position) << k;
  }
}

TEST_F(StandUpMimicTest, PhaseTwoTargetsWithoutEffortsAndOneFrameTrajectory) {
  RunnerConfig config = MimicConfig(1);
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  ASSERT_EQ(d.Tick().size(), 22u);  // set-up
  EXPECT_FALSE(d.runner().ExitCheck());
  d.Tick();
  EXPECT_TRUE(d.runner().ExitCheck());
  EXPECT_TRUE(log.Has("[StandUp] Mimic phase completed"));
  EXPECT_FALSE(log.HasContaining("Mimic transition blend"));
}

TEST_F(StandUpMimicTest, DecimationRoundsHalfAwayAndStaysInRange) {
  struct Case {
    float dt, mimic_dt;
    float first_alpha;  // fraction of the way on mimic tick 1: 1/d
  };
  const std::vector<Case> cases = {
      {0.002f, 0.02f, 0.1f},   {0.002f, 0.025f, 1.0f / 13.0f},  // 12.5 rounds up
      {0.002f, 0.002f, 1.0f},                                   // d = 1: already the newest target
      {0.002f, 0.0005f, 1.0f},                                  // below 1 counts as 1
      {0.002f, -0.02f, 0.1f},                                   // refused: the default 0.02
      {1e-30f, 1e30f, 0.0f},                                    // the ratio overflows: 1e6
  };
  for (const Case& c : cases) {
    RunnerConfig config = MimicConfig(5);
    config.dt = c.dt;
    config.mimic_dt = c.mimic_dt;
    config.mimic_transition_window = 0.0f;
    StandUpDriver d(config, StatesFor(config.action_seq));
    const float anchor = d.Tick()[3].position;
    d.Tick();  // mimic tick 0
    const float cmd = d.Tick()[3].position;
    const float goal = PolicyTarget(config, 0, 3);
    EXPECT_NEAR((cmd - anchor) / (goal - anchor), c.first_alpha, 1e-4f) << c.mimic_dt << "/" << c.dt;
  }
}

TEST_F(StandUpMimicTest, ObservationLayout) {
  RunnerConfig config = MimicConfig(5);
  config.imu_pitch_offset = 0.3f;
  std::vector<JointState> states = StatesFor(config.action_seq);
  const JointState joint5 = states[5];
  states[10].velocity = 500.0f;  // joint_10: clamped to 100
  ImuState imu;
  imu.angular_velocity = {1e-37f, -0.25f, 2.0f};
  StandUpDriver d(config, states, imu);
  states.erase(states.begin() + 5);  // joint_5 reported at activation only: its last sample holds
  d.joints() = states;
  d.Tick();  // set-up
  const std::vector<float> obs = d.runner().BuildMimicObservation(d.joints(), d.imu());
  ASSERT_EQ(obs.size(), 119u);
  for (int k = 0; k < 22; ++k) {
    EXPECT_FLOAT_EQ(obs[k], RefPos(0, k)) << k;
    EXPECT_FLOAT_EQ(obs[22 + k], -RefPos(0, k)) << k;
    EXPECT_EQ(obs[97 + k], 0.0f) << k;  // no policy step yet
  }
  // Frame 0 root is upright: gravity straight down.
  EXPECT_NEAR(obs[44], 0.0f, 1e-6f);
  EXPECT_NEAR(obs[45], 0.0f, 1e-6f);
  EXPECT_NEAR(obs[46], -1.0f, 1e-6f);
  // Identity IMU behind a pitch mounting offset p: (sin p, 0, −cos p).
  EXPECT_NEAR(obs[47], std::sin(0.3f), 1e-6f);
  EXPECT_NEAR(obs[48], 0.0f, 1e-6f);
  EXPECT_NEAR(obs[49], -std::cos(0.3f), 1e-6f);
  EXPECT_EQ(obs[50], 1e-37f);
  EXPECT_EQ(obs[51], -0.25f);
  EXPECT_EQ(obs[52], 2.0f);
  EXPECT_FLOAT_EQ(obs[53 + 2], states[2].position - config.mimic_default_dof_pos[2]);
  EXPECT_FLOAT_EQ(obs[53 + 5], joint5.position - config.mimic_default_dof_pos[5]);
  EXPECT_FLOAT_EQ(obs[75 + 5], joint5.velocity);
  EXPECT_EQ(obs[75 + 10], 100.0f);
  EXPECT_FLOAT_EQ(obs[75 + 11], states[10].velocity);

  // A quaternion of norm 2 stands for the attitude of its unit quaternion.
  d.imu().orientation = {2.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> scaled = d.runner().BuildMimicObservation(d.joints(), d.imu());
  EXPECT_NEAR(scaled[47], std::sin(0.3f), 1e-6f);
  EXPECT_NEAR(scaled[49], -std::cos(0.3f), 1e-6f);
  d.imu().orientation = {};

  // Every term of the gravity vector, without a mounting offset: for
  // (w, x, y, z) = (0.9, 0.2, −0.3, 0.1), of squared norm 0.95,
  // (2(wy − xz), −2(wx + yz), x² + y² − w² − z²) / 0.95.
  RunnerConfig level = MimicConfig(5);
  ImuState tilted;
  tilted.orientation = {0.9f, 0.2f, -0.3f, 0.1f};
  StandUpDriver plain(level, StatesFor(level.action_seq), tilted);
  plain.Tick();  // set-up
  const std::vector<float> g = plain.runner().BuildMimicObservation(plain.joints(), plain.imu());
  EXPECT_NEAR(g[47], -0.58f / 0.95f, 1e-6f);
  EXPECT_NEAR(g[48], -0.30f / 0.95f, 1e-6f);
  EXPECT_NEAR(g[49], -0.69f / 0.95f, 1e-6f);

  // After the first policy step the last actions follow, and frame 1's root
  // (tilted by 0.1 about y) shows in the reference gravity.
  d.Tick();
  const std::vector<float> next = d.runner().BuildMimicObservation(d.joints(), d.imu());
  EXPECT_FLOAT_EQ(next[0], RefPos(1, 0));
  EXPECT_NEAR(next[44], std::sin(0.1f), 1e-6f);
  EXPECT_NEAR(next[97], RefPos(0, 0) + 1.0f, 1e-5f);  // action 0 adds 1e37 times the x rate
  EXPECT_FLOAT_EQ(next[97 + 21], RefPos(0, 21));
}

TEST_F(StandUpMimicTest, NonFiniteValuesNeverReachTheTargets) {
  struct Case {
    const char* label;
    float imu_rate;
    float expected_action0;
  };
  // Action 0 = reference position + 1e37 · observation 50 (the x rate).
  const std::vector<Case> cases = {
      {"in range", 0.0f, RefPos(0, 0)},
      {"clamped output", 2e-35f, 100.0f},
      {"output beyond the float range counts 0", 1000.0f, 0.0f},
  };
  for (const Case& c : cases) {
    RunnerConfig config = MimicConfig(5);
    config.mimic_transition_window = 0.0f;
    ImuState imu;
    imu.angular_velocity.x = c.imu_rate;
    StandUpDriver d(config, StatesFor(config.action_seq), imu);
    d.Tick();  // set-up
    for (int tick = 0; tick <= 10; ++tick) ASSERT_TRUE(AllFinite(d.Tick())) << c.label;
    // Mimic tick 10 starts from the frame-0 target.
    const std::vector<JointCommand> batch = *d.hal().last_batch();
    EXPECT_NEAR(batch[0].position, config.mimic_default_dof_pos[0] + 0.25f * c.expected_action0, 1e-5f)
        << c.label;
    EXPECT_NEAR(batch[1].position, PolicyTarget(config, 0, 1), 1e-6f) << c.label;
  }
}

// Positions and efforts of two runs, tick by tick.
void ExpectSameCommands(StandUpDriver& actual, StandUpDriver& expected, int ticks,
                        const std::function<void(int)>& before_tick) {
  for (int tick = 1; tick <= ticks; ++tick) {
    before_tick(tick);
    const std::vector<JointCommand> a = actual.Tick();
    const std::vector<JointCommand> e = expected.Tick();
    ASSERT_EQ(a.size(), e.size()) << tick;
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].position, e[k].position) << "tick " << tick << " joint " << k;
      EXPECT_EQ(a[k].effort, e[k].effort) << "tick " << tick << " joint " << k;
    }
  }
}

TEST_F(StandUpMimicTest, NonFiniteSampleOnTheSetUpTickAnchorsAtTheLastFiniteOne) {
  // joint_3 stands at its 0.9 rad default through phase 2 and reads NaN on
  // the set-up tick (tick 5): the anchor and every later command are those of
  // a run that read 0.9 there.
  RunnerConfig config = MimicConfig(5);
  config.duration_to_default_pos = 0.01f;  // phase 2 on ticks 1 to 4
  config.default_pos[3] = 0.9f;
  std::vector<JointState> states = StatesFor(config.action_seq);
  states[3].position = 0.9f;
  StandUpDriver twin(config, states);
  StandUpDriver spoiled(config, states);
  ExpectSameCommands(spoiled, twin, 45, [&](int tick) {
    spoiled.joints()[3].position = tick == 5 ? std::numeric_limits<float>::quiet_NaN() : 0.9f;
  });
  EXPECT_NEAR(spoiled.hal().batches()[4][3].position, 0.9f, 0.05f);  // the set-up tick
}

TEST_F(StandUpMimicTest, ImuWithoutAFiniteSampleKeepsTheTargetThenHoldsTheLastOne) {
  RunnerConfig config = MimicConfig(5);
  config.mimic_transition_window = 0.0f;
  {
    // Never a finite rate: no model step, the anchor stays.
    LogCapture log;
    ImuState imu;
    imu.angular_velocity.x = std::numeric_limits<float>::quiet_NaN();
    StandUpDriver d(config, StatesFor(config.action_seq), imu);
    const std::vector<JointCommand> setup = d.Tick();
    ASSERT_EQ(setup.size(), 22u);
    for (int tick = 0; tick <= 20; ++tick) {
      const std::vector<JointCommand> batch = d.Tick();
      ASSERT_EQ(batch.size(), 22u);
      for (std::size_t k = 0; k < 22; ++k)
        EXPECT_EQ(batch[k].position, setup[k].position) << tick << " " << k;
    }
    EXPECT_EQ(log.Count("[StandUp] No finite IMU sample yet, last command held", spdlog::level::warn), 1u);
  }
  // A rate that turns infinite after the first policy step reads as the
  // last finite one (0) to the end of the phase.
  StandUpDriver twin(config, StatesFor(config.action_seq));
  StandUpDriver spoiled(config, StatesFor(config.action_seq));
  ExpectSameCommands(spoiled, twin, 36, [&](int tick) {
    if (tick == 5) spoiled.imu().angular_velocity.x = std::numeric_limits<float>::infinity();
  });
}

TEST_F(StandUpMimicTest, MissingActionsCountZero) {
  RunnerConfig config = MimicConfig(5, "mimic_short_output");  // 10 actions
  config.mimic_transition_window = 0.0f;
  StandUpDriver d(config, StatesFor(config.action_seq));
  d.Tick();  // set-up
  for (int tick = 0; tick <= 10; ++tick) d.Tick();
  const std::vector<JointCommand> batch = *d.hal().last_batch();  // starts from the frame-0 target
  EXPECT_NEAR(batch[9].position, PolicyTarget(config, 0, 9), 1e-6f);
  EXPECT_EQ(batch[10].position, config.mimic_default_dof_pos[10]);
  EXPECT_EQ(batch[21].position, config.mimic_default_dof_pos[21]);
  const std::vector<float> obs = d.runner().BuildMimicObservation(d.joints(), d.imu());
  EXPECT_FLOAT_EQ(obs[97 + 9], RefPos(1, 9));  // the last actions of frame 1
  EXPECT_EQ(obs[97 + 10], 0.0f);
}

TEST_F(StandUpMimicTest, FailedInferenceKeepsThePreviousTarget) {
  RunnerConfig config = MimicConfig(5, "mimic_wide_input");
  LogCapture log;
  StandUpDriver d(config, StatesFor(config.action_seq));
  const std::vector<JointCommand> setup = d.Tick();
  const int exit_tick = d.RunToExit(100);
  EXPECT_EQ(exit_tick, 33);
  const auto batches = d.hal().batches();
  // Every mimic tick until completion holds the anchor.
  for (std::size_t b = batches.size() - 32; b + 1 < batches.size(); ++b) {
    for (std::size_t k = 0; k < 22; ++k) ASSERT_EQ(batches[b][k].position, setup[k].position) << b;
  }
  EXPECT_EQ(log.CountContaining("[StandUp] Mimic policy gave no output", spdlog::level::err), 1u);
}

TEST_F(StandUpMimicTest, UnsupportedOrMissingPiecesTurnMimicOff) {
  struct Case {
    const char* label;
    std::size_t joints;
    std::string model;
    std::string trajectory;  // text written, or "" for a missing file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"21 joints", 21, "mimic_select", TrajectoryText(2),
       "[StandUp] Mimic needs 22 command joints, got 21, "
       "disabling mimic"},
      {"missing model", 22, "no_such_model", TrajectoryText(2),
       "[StandUp] Failed to pre-load mimic ONNX model, disabling mimic"},
      {"missing trajectory", 22, "mimic_select", "",
       "[StandUp] Failed to pre-load mimic trajectory, disabling mimic"},
      {"only short rows", 22, "mimic_select", "1,2,3\n4,5\n",
       "[StandUp] Failed to pre-load mimic trajectory, disabling mimic"},
  };
  for (const Case& c : cases) {
    RunnerConfig config = MimicConfig(2, c.model);
    RunnerConfig joints = StandUpConfig(c.joints);
    config.action_seq = joints.action_seq;
    config.default_pos = joints.default_pos;
    config.mimic_trajectory_path =
        c.trajectory.empty() ? dir_.Join("missing.csv") : dir_.Write("t.csv", c.trajectory);
    LogCapture log;
    StandUpDriver d(config, StatesFor(config.action_seq));
    EXPECT_TRUE(log.Has(c.error, spdlog::level::err)) << c.label;
    if (c.trajectory.empty()) {
      EXPECT_TRUE(log.Has("[StandUp] Failed to open trajectory CSV: " + dir_.Join("missing.csv"))) << c.label;
    }
    // The runner ends with phase 2 (its length of 0 would have sent the
    // default pose at once) and the 1.0 s hold instead.
    EXPECT_TRUE(log.Has("[StandUp] duration_to_default_pos = 0 must be a finite value above 0; using 3",
                        spdlog::level::err))
        << c.label;
    EXPECT_EQ(d.RunToExit(2600), 2001) << c.label;
    EXPECT_TRUE(log.Has("[StandUp] Phase 4: Holding default pose for 1.0s")) << c.label;
    EXPECT_FALSE(log.HasContaining("Initializing Mimic")) << c.label;
  }
}

TEST_F(StandUpMimicTest, MalformedTrajectoryFieldLeavesConfigure) {
  struct Case {
    const char* text;
    bool out_of_range;
  };
  for (const Case& c : std::vector<Case>{{"1,,2\n", false}, {"nan\n", false}, {"1e60\n", true}}) {
    RunnerConfig config = MimicConfig(2);
    config.mimic_trajectory_path = dir_.Write("bad.csv", TrajectoryText(1) + c.text);
    StandUpRunner runner;
    if (c.out_of_range) {
      EXPECT_THROW(runner.Configure(config), std::out_of_range) << c.text;
    } else {
      EXPECT_THROW(runner.Configure(config), std::invalid_argument) << c.text;
    }
  }
}

}  // namespace
}  // namespace vopa_core
