// RlRunnerBase lifecycle, policy tick and PD commands, driven through a small
// derived runner, FakeHal and tiny ONNX models from tools/gen_test_models.py.
#include "runners/rl_runner_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/runners/rl_runner_base_test_util.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::LogCapture;
using testing::MakeJoints;
using testing::RlRig;
using testing::SmallRlConfig;
using testing::TestModel;
using testing::TestRlRunner;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> Repeat(const std::vector<float>& frame, int times) {
  std::vector<float> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RlRunnerBaseTest, DecimationIsPolicyPeriodOverControlPeriodRoundedHalfAway) {
  struct Case {
    float policy_dt, dt;
    int decimation;
  };
  const std::vector<Case> cases = {
      {0.02f, 0.002f, 10}, {0.625f, 0.25f, 3},  // 2.5 rounds up, not to even
      {0.75f, 0.5f, 2},    {0.02f, 0.0f, 10},   // no control period: kept
      {0.0f, 0.002f, 10},  {0.0005f, 0.002f, 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TestRlRunner runner;
    RunnerConfig config = SmallRlConfig();
    config.policy_dt = c.policy_dt;
    config.dt = c.dt;
    runner.Configure(config);
    EXPECT_EQ(runner.decimation_, c.decimation) << c.policy_dt << " / " << c.dt;
    EXPECT_TRUE(log.Has("[RLRunner] Configured: obs=6, action=6, dec=" + std::to_string(c.decimation) +
                            ", frame_stack=5, joints=6",
                        spdlog::level::info));
  }
}

TEST(RlRunnerBaseTest, ConfigureSizesBuffersAndRefusesImpossibleCounts) {
  {
    TestRlRunner runner;
    RunnerConfig config = SmallRlConfig();
    config.action_seq = {"j0", "j1", "j2"};
    runner.Configure(config);
    EXPECT_EQ(runner.obs_.size(), 6u);
    EXPECT_EQ(runner.action_buf_.size(), 6u);
    EXPECT_EQ(runner.target_pos_.size(), 3u);
    EXPECT_EQ(runner.pre_target_pos_.size(), 3u);
    EXPECT_EQ(runner.history_obs_, std::vector<float>(30, 0.0f));
  }
  // frame_stack below 1 would make the history shift write before its
  // buffer, a negative count would throw from the resize.
  LogCapture log;
  RlRig rig;
  RunnerConfig config = SmallRlConfig();
  config.frame_stack = 0;
  config.obs_nums = -2;
  config.action_nums = -1;
  rig.Start(config);
  EXPECT_TRUE(log.Has("[RLRunner] frame_stack=0 is below 1, using 1", spdlog::level::err));
  EXPECT_TRUE(log.Has("[RLRunner] obs_nums=-2 is negative, using 0", spdlog::level::err));
  EXPECT_TRUE(log.Has("[RLRunner] action_nums=-1 is negative, using 0", spdlog::level::err));
  EXPECT_EQ(rig.runner.config_.frame_stack, 1);
  EXPECT_TRUE(rig.runner.obs_.empty());
  EXPECT_TRUE(rig.runner.action_buf_.empty());
  EXPECT_TRUE(rig.runner.history_obs_.empty());
  rig.Tick(3);  // the policy ticks run on empty buffers without touching memory
  EXPECT_EQ(rig.runner.policy_ticks, 3);
}

TEST(RlRunnerBaseTest, InitSizesBuffersFromTheModelOrRefusesIt) {
  struct Case {
    const char* label;
    std::string model;
    int obs_nums, frame_stack;
    bool dual, loaded;
    int model_obs_dim;
    size_t obs_size, history_size;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no model",
       "",
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] No model path specified",
        "[RLRunner] Unexpected input count: 0, defaulting to single-input"}},
      {"single 375 = 5 x 75",
       TestModel("single_375"),
       75,
       5,
       false,
       true,
       75,
       75,
       375,
       {"[RLRunner] Model loaded successfully: 1 inputs",
        "[RLRunner] Single-input model: total_dim=375, frame_stack=5, obs_dim=75"}},
      {"single 375 as one frame",
       TestModel("single_375"),
       375,
       1,
       false,
       true,
       375,
       375,
       375,
       {"[RLRunner] Single-input model: obs_dim=375"}},
      // A single input that is not frame_stack frames of obs_nums would read
      // a prefix of the history as its observation: refused.
      {"single 376 taken as one frame of five",
       TestModel("single_376"),
       376,
       5,
       false,
       false,
       376,
       376,
       1880,
       {"[RLRunner] Single-input model: obs_dim=376",
        "[RLRunner] Model refused: its single input of 376 values is not frame_stack=5 frames of "
        "obs_nums=376; running without a model"}},
      {"single frame larger than obs_nums",
       TestModel("single_376"),
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] Model refused: its single input of 376 values is not frame_stack=5 frames of "
        "obs_nums=75; running without a model"}},
      {"single 75 taken as five frames of 15",
       TestModel("single_75"),
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] Single-input model: total_dim=75, frame_stack=5, obs_dim=15",
        "[RLRunner] Model refused: its single input of 75 values is not frame_stack=5 frames of "
        "obs_nums=75; running without a model"}},
      {"single 4 would see the oldest frame",
       TestModel("identity"),
       4,
       5,
       false,
       false,
       4,
       4,
       20,
       {"[RLRunner] Model refused: its single input of 4 values is not frame_stack=5 frames of "
        "obs_nums=4; running without a model"}},
      {"single input with only dynamic dimensions takes obs_nums",
       TestModel("dynamic_1d"),
       6,
       5,
       false,
       true,
       6,
       6,
       30,
       {"[RLRunner] Single-input model detected"}},
      {"single input declaring more than 32 bits of values",
       TestModel("huge_shape"),
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] Model refused: its single input of 2147483647 values is not frame_stack=5 frames of "
        "obs_nums=75; running without a model"}},
      {"dual 75 / 375",
       TestModel("dual_75_375"),
       75,
       5,
       true,
       true,
       75,
       75,
       375,
       {"[RLRunner] Dual-input model detected (observations + observation_history)",
        "[RLRunner] Model input dims: obs=75, history=375, config obs_nums=75, frame_stack=5",
        "[RLRunner] Model expects: obs_dim=75, frame_stack=5 (hist_dim=375 / obs_dim=75)",
        "[RLRunner] history_obs_ sized to model history dim: 375 (instead of frame_stack*obs=375)"}},
      // Inputs larger than the frames would hold values the runner never
      // writes: refused like a single input that is not the frames.
      {"dual 75 / 380",
       TestModel("dual_75_380"),
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] WARNING: history_dim(380) not evenly divisible by obs_dim(75) — model may use different "
        "obs "
        "layout",
        "[RLRunner] Model refused: obs_dim=75 with 380 history values does not fit obs_nums=75, "
        "frame_stack=5; running without a model"}},
      {"dual obs larger than obs_nums",
       TestModel("dual_75_375"),
       70,
       5,
       false,
       false,
       70,
       70,
       350,
       {"[RLRunner] Model obs_dim=75 differs from config obs_nums=70. Adapting buffers.",
        "[RLRunner] Model refused: obs_dim=75 with 375 history values does not fit obs_nums=70, "
        "frame_stack=5; running without a model"}},
      {"fewer outputs than actions",
       TestModel("newest_4_of_30"),
       6,
       5,
       false,
       false,
       6,
       6,
       30,
       {"[RLRunner] Model refused: it declares 4 outputs, fewer than action_nums=6; running without a "
        "model"}},
      {"dual history shorter than the frames",
       TestModel("dual_75_375"),
       75,
       6,
       false,
       false,
       75,
       75,
       450,
       {"[RLRunner] Model refused: obs_dim=75 with 375 history values does not fit obs_nums=75, "
        "frame_stack=6; "
        "running without a model"}},
      // Each input declares 2^32 values: refused from the declared sizes,
      // before a buffer is sized from them.
      {"dual inputs beyond the size bound",
       TestModel("dual_huge"),
       75,
       5,
       false,
       false,
       75,
       75,
       375,
       {"[RLRunner] Model input dims: obs=2147483647, history=2147483647, config obs_nums=75, frame_stack=5",
        "[RLRunner] Model refused: it declares obs=2147483647 and history=2147483647 values, more than the "
        "1048576 allowed; running without a model"}},
      {"dual inputs with only dynamic dimensions take obs_nums and the frames",
       TestModel("dual_dynamic_1d"),
       2,
       3,
       true,
       true,
       2,
       2,
       6,
       {"[RLRunner] Model input dims: obs=2, history=0, config obs_nums=2, frame_stack=3"}},
      {"dual obs smaller than obs_nums",
       TestModel("dual_75_375"),
       80,
       5,
       false,
       false,
       80,
       80,
       400,
       {"[RLRunner] Model refused: obs_dim=75 with 375 history values does not fit obs_nums=80, "
        "frame_stack=5; "
        "running without a model"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RlRig rig;
    RunnerConfig config = SmallRlConfig();
    config.policy_path = c.model;
    config.obs_nums = c.obs_nums;
    config.frame_stack = c.frame_stack;
    rig.runner.Configure(config);
    rig.runner.Init(&rig.hal);
    EXPECT_EQ(rig.runner.dual_input_, c.dual) << c.label;
    EXPECT_EQ(rig.runner.policy_->IsLoaded(), c.loaded) << c.label;
    EXPECT_EQ(rig.runner.model_obs_dim_, c.model_obs_dim) << c.label;
    EXPECT_EQ(rig.runner.obs_.size(), c.obs_size) << c.label;
    EXPECT_EQ(rig.runner.history_obs_.size(), c.history_size) << c.label;
    // Nothing was ever sized beyond what the runner keeps.
    EXPECT_EQ(rig.runner.obs_.capacity(), c.obs_size) << c.label;
    EXPECT_EQ(rig.runner.history_obs_.capacity(), c.history_size) << c.label;
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << c.label << ": " << line;
    EXPECT_TRUE(log.Has("[RLRunner] Initialized")) << c.label;
    // Whatever the model, ticks stay inside the buffers (checked by ASan).
    rig.runner.PreRunOnce(rig.joints, rig.imu);
    rig.Tick(2);
  }
}

TEST(RlRunnerBaseTest, InitSetsUpGaitClockAndVelocityFilters) {
  struct Case {
    const char* label;
    float dt;
    std::vector<float> cutoffs;
    std::vector<float> alphas;  // 1 = default (pass-through) filter
    std::vector<bool> initialized;
  };
  const float a100 = 0.002f / (0.002f + 0.0015915494f);
  const float a50 = 0.002f / (1.0f / (6.2831855f * 50.0f) + 0.002f);
  const std::vector<Case> cases = {
      {"one 100 Hz filter per seq joint",
       0.002f,
       {},
       std::vector<float>(6, a100),
       std::vector<bool>(6, true)},
      {"listed cut-offs", 0.002f, {50.0f, 0.0f, -1.0f}, {a50, 1.0f, 1.0f}, {true, false, false}},
      // A control period that is not a positive number takes the default.
      {"no control period", 0.0f, {}, std::vector<float>(6, a100), std::vector<bool>(6, true)},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeHal hal;
    TestRlRunner runner;
    RunnerConfig config = SmallRlConfig();
    config.dt = c.dt;
    config.q_vel_cutoff_freq = c.cutoffs;
    runner.Configure(config);
    runner.Init(&hal);
    ASSERT_EQ(runner.joint_vel_filters_.size(), c.alphas.size()) << c.label;
    for (size_t i = 0; i < c.alphas.size(); ++i) {
      LowPassFilter f = runner.joint_vel_filters_[i];
      EXPECT_FLOAT_EQ(f.alpha, c.alphas[i]) << c.label << " " << i;
      EXPECT_EQ(f.initialized, c.initialized[i]) << c.label << " " << i;
      // A configured filter starts from 0: its first output is alpha * x.
      EXPECT_FLOAT_EQ(f.Filter(2.0f), 2.0f * c.alphas[i]) << c.label << " " << i;
    }
    EXPECT_FLOAT_EQ(runner.cpg_.dt, config.policy_dt);
    EXPECT_EQ(runner.cpg_.current_gait, 1);
    EXPECT_TRUE(
        log.HasContaining("[RLRunner] CPG structure initialized: gait=1 (WALK_FAST), beta=0.5, t=0.6, "
                          "offset=[0, 3.1415927]"));
  }
  LowPassFilter seeded;
  seeded.alpha = 0.25f;
  EXPECT_FLOAT_EQ(seeded.Filter(4.0f), 4.0f);  // the first sample seeds
  EXPECT_FLOAT_EQ(seeded.Filter(0.0f), 3.0f);
}

TEST(RlRunnerBaseTest, PreRunOnceHoldsMeasuredPoseWithBumplessActions) {
  LogCapture log;
  RlRig rig;
  rig.joints.push_back(JointState{"L_FOOT_roll", 0.4f, 0.5f, 0.0f});
  RunnerConfig config = SmallRlConfig();
  config.action_seq = {"j0", "L_FOOT_roll", "j2", "j3", "j4"};
  config.action_nums = 5;
  config.robot.default_dof_pos = {0.1f, 0.0f, 0.2f, 0.3f};  // none for j4
  config.action_scale = {2.0f, 1.0f, 0.0f, 1.0f};           // j4 scales by 1
  config.robot.kps = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f};
  config.robot.kds = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  rig.Start(config);
  TestRlRunner& r = rig.runner;

  const std::vector<float> pose = {0.0f, 0.4f, 0.2f, 0.3f, 0.4f};
  for (size_t i = 0; i < pose.size(); ++i) {
    EXPECT_FLOAT_EQ(r.target_pos_[i], pose[i]) << i;
    EXPECT_FLOAT_EQ(r.pre_target_pos_[i], pose[i]) << i;
  }
  // (pose - default) / scale; FOOT joints and a zero scale start at 0.
  const std::vector<float> bumpless = {-0.05f, 0.0f, 0.0f, 0.0f, 0.4f};
  for (size_t i = 0; i < bumpless.size(); ++i) EXPECT_FLOAT_EQ(r.action_buf_[i], bumpless[i]) << i;
  EXPECT_EQ(r.history_obs_, std::vector<float>(30, 0.0f));  // no warm-up inference

  EXPECT_EQ(r.cpg_.x[0], 0.0f);
  EXPECT_EQ(r.cpg_.x[1], 1.0f);
  EXPECT_EQ(r.cpg_.x[2], 0.0f);
  EXPECT_EQ(r.cpg_.x[3], 1.0f);
  EXPECT_EQ(r.cpg_.x_last[3], 1.0f);
  EXPECT_EQ(r.cpg_.current_gait, -1);
  EXPECT_TRUE(r.cpg_.stand && r.cpg_.need_stand);
  EXPECT_TRUE(r.blend_enabled_);
  EXPECT_EQ(r.blend_elapsed_, 0.0f);

  // Exactly one batch, holding the pose, in joint-state order (L_FOOT_roll is
  // the last joint state).
  ASSERT_EQ(rig.hal.batch_count(), 1u);
  const std::vector<JointCommand> batch = *rig.hal.last_batch();
  const std::vector<size_t> order = {0, 2, 3, 4, 1};  // action_seq entry of each command
  ASSERT_EQ(batch.size(), 5u);
  for (size_t k = 0; k < batch.size(); ++k) {
    EXPECT_EQ(batch[k].name, config.action_seq[order[k]]);
    EXPECT_FLOAT_EQ(batch[k].position, pose[order[k]]);
    EXPECT_EQ(batch[k].velocity, 0.0f);
  }
  EXPECT_FLOAT_EQ(batch[4].effort, -2.0f * 0.5f);   // -kd * dq
  EXPECT_FLOAT_EQ(batch[1].effort, -3.0f * 0.02f);  // j2 moves at 0.02
  EXPECT_FLOAT_EQ(batch[2].effort, -4.0f * 0.03f);
  EXPECT_EQ(r.hooks, std::vector<std::string>{});

  EXPECT_TRUE(log.Has("[BUMPLESS] FOOT joint L_FOOT_roll (idx=1): skip position-based init, set action_buf=0",
                      spdlog::level::warn));
  EXPECT_TRUE(log.Has("[POSE MISMATCH] [1] L_FOOT_roll: diff=0.4000 (22.9°)", spdlog::level::warn));
  EXPECT_TRUE(log.Has("[POSE MISMATCH] [4] j4: diff=0.4000 (22.9°)", spdlog::level::warn));
  EXPECT_EQ(log.CountContaining("[POSE MISMATCH] ["), 2u);  // j0 differs by exactly 0.1: not reported
  EXPECT_TRUE(
      log.Has("[INIT] Pose mismatch 0.400 rad (22.9°) — starting RL directly from current pose "
              "(return-to-default disabled "
              "to avoid joint pop)",
              spdlog::level::warn));
  EXPECT_TRUE(log.Has("[RLRunner] Warm-up complete — transition blend ENABLED (duration=0.20s)"));
  EXPECT_TRUE(log.HasContaining("[PRERUN_TIMING] build_idx="));
}

TEST(RlRunnerBaseTest, PolicyTicksFallOnEveryDecimationthRunAndStageOnlyThere) {
  struct Case {
    float policy_dt;
    int runs;
    std::vector<int64_t> action_steps;
    std::vector<int> timing_steps;
  };
  const std::vector<Case> cases = {
      {0.02f, 30, {9, 19, 29}, {}},  // step-based lines never fire with decimation 10
      {0.002f, 21, {}, {0, 10, 20}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RlRig rig;
    RunnerConfig config = SmallRlConfig();
    config.policy_dt = c.policy_dt;
    rig.Start(config);
    for (int run = 1; run <= c.runs; ++run) {
      const size_t before = rig.hal.batch_count();
      rig.Tick();
      const bool policy_tick = run % rig.runner.decimation_ == 0;
      EXPECT_EQ(rig.hal.batch_count(), before + (policy_tick ? 1 : 0)) << "run " << run;
    }
    EXPECT_EQ(rig.runner.step_, c.runs);
    if (!c.action_steps.empty()) {
      EXPECT_EQ(rig.runner.action_steps, c.action_steps);
    }
    EXPECT_EQ(rig.runner.velocity_dts.front(), c.policy_dt);
    EXPECT_EQ(std::vector<std::string>(rig.runner.hooks.begin(), rig.runner.hooks.begin() + 4),
              (std::vector<std::string>{"UpdateVelocityCommand", "BuildObservation", "ProcessRawModelOutput",
                                        "ProcessActions"}));
    EXPECT_EQ(log.CountContaining("[RLRunner] Timing step "), c.timing_steps.size());
    for (int s : c.timing_steps) {
      EXPECT_TRUE(log.HasContaining("[RLRunner] Timing step " + std::to_string(s) + ": vel="));
      if (s % 20 == 0) {
        EXPECT_TRUE(log.HasContaining("[DEBUG_FRAME] step=" + std::to_string(s) + " vel_cmd=["));
      }
    }
    if (c.timing_steps.empty()) {
      EXPECT_FALSE(log.HasContaining("[DEBUG_FRAME]"));
    }
  }
}

// The tick counter runs for the whole activation, one count per control tick:
// 32 bits last about 50 days at 500 Hz; it must count on past them, on
// policy ticks and the others alike.
TEST(RlRunnerBaseTest, TickCounterCountsPastThirtyTwoBits) {
  static_assert(std::is_same_v<decltype(TestRlRunner::step_), int64_t>);
  for (const float policy_dt : {0.002f, 0.02f}) {
    SCOPED_TRACE(policy_dt);
    RlRig rig;
    RunnerConfig config = SmallRlConfig();
    config.policy_dt = policy_dt;
    rig.Start(config);
    const int64_t start = std::numeric_limits<int32_t>::max() - 4;
    rig.runner.step_ = start;
    rig.Tick(20);
    EXPECT_EQ(rig.runner.step_, start + 20);
    EXPECT_EQ(rig.runner.policy_ticks, policy_dt == 0.002f ? 20 : 2);
    ASSERT_FALSE(rig.runner.action_steps.empty());
    EXPECT_GT(rig.runner.action_steps.back(), std::numeric_limits<int32_t>::max());
  }
}

TEST(RlRunnerBaseTest, HistoryStartsFilledWithFirstObservationAndShiftsOneFramePerTick) {
  const std::vector<float> o1 = {1, 2, 3, 4, 5, 6}, o2 = {7, 8, 9, 10, 11, 12}, o3 = {-1, -2, -3, -4, -5, -6};
  {
    LogCapture log;
    RlRig rig;
    rig.runner.obs_script = {o1, o2, o3};
    rig.Start(SmallRlConfig());
    const std::vector<std::vector<float>> expected = {Repeat(o1, 5), Concat(Repeat(o1, 4), o2),
                                                      Concat(Concat(Repeat(o1, 3), o2), o3)};
    for (size_t t = 0; t < expected.size(); ++t) {
      rig.Tick();
      EXPECT_EQ(rig.runner.history_obs_, expected[t]) << "tick " << t;
    }
    // The single-input model sees the history and answers with its newest frame.
    EXPECT_EQ(rig.runner.actions, (std::vector<std::vector<float>>{o1, o2, o3}));
    EXPECT_EQ(
        log.Count(
            "[RLRunner] First inference: filled all 5 history frames with first observation (obs_dim=6)"),
        1u);
  }
  {
    // Dual input: the observation feeds input 0, the history input 1; this
    // model answers with the observation and the oldest history frame, and
    // action_nums 6 cuts its 12 values to the observation.
    LogCapture log;
    RlRig rig;
    rig.runner.obs_script = {o1, o2, o3};
    RunnerConfig config = SmallRlConfig();
    config.policy_path = TestModel("dual_select_6x30");
    rig.Start(config);
    rig.Tick(2);
    EXPECT_EQ(rig.runner.raw_outputs, (std::vector<std::vector<float>>{Concat(o1, o1), Concat(o2, o1)}));
    EXPECT_EQ(rig.runner.actions, (std::vector<std::vector<float>>{o1, o2}));
    EXPECT_EQ(log.Count("[RLRunner] Model output 12 > action_nums=6, truncating", spdlog::level::warn), 1u);
    EXPECT_TRUE(log.Has("[RLRunner] obs: size=6, non_zero=6/6, range=[1.000, 6.000], avg_abs=3.500"));
    EXPECT_TRUE(log.Has("[RLRunner] action: size=6, non_zero=6/6, range=[1.000, 6.000], avg_abs=3.500"));
  }
}

TEST(RlRunnerBaseTest, ActionsAreClippedAndNonFiniteActionsKeepTheLastFiniteAction) {
  LogCapture log;
  RlRig rig;
  // The model answers with the observation. Before any policy output the
  // last action is the bumpless start action (the measured 0.1 * i here).
  rig.runner.obs_script = {{25.0f, -25.0f, kNaN, 3.0f, kInf, -18.5f},
                           {1.0f, 2.0f, 1.5f, 3.0f, 2.5f, 4.0f},
                           {kNaN, 2.0f, -kInf, 3.0f, 2.5f, 4.0f}};
  rig.Start(SmallRlConfig());
  rig.Tick(3);
  ASSERT_EQ(rig.runner.actions.size(), 3u);
  EXPECT_EQ(rig.runner.actions[0], (std::vector<float>{18.0f, -18.0f, 0.2f, 3.0f, 0.4f, -18.0f}));
  EXPECT_EQ(rig.runner.actions[2], (std::vector<float>{1.0f, 2.0f, 1.5f, 3.0f, 2.5f, 4.0f}));
  EXPECT_TRUE(std::isnan(rig.runner.raw_outputs[0][2]));  // the raw output is passed on untouched
  EXPECT_EQ(rig.runner.raw_outputs[0][0], 25.0f);
  const std::vector<JointCommand> batch = *rig.hal.last_batch();
  for (const JointCommand& cmd : batch) {
    EXPECT_TRUE(std::isfinite(cmd.position) && std::isfinite(cmd.effort)) << cmd.name;
  }
  EXPECT_EQ(log.Count("[RLRunner] 2 non-finite action(s) from the model, last finite action kept",
                      spdlog::level::warn),
            1u);  // throttled: the third tick's two are not written
}

TEST(RlRunnerBaseTest, MissingOrShortModelOutputKeepsTheLastActions) {
  struct Case {
    const char* label;
    std::string model;
    int obs_nums, action_nums;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no model", "", 6, 6,
       "[RLRunner] Model output has 0 values, fewer than action_nums=6; keeping the last actions"},
      {"refused model", TestModel("single_376"), 75, 6,
       "[RLRunner] Model output has 0 values, fewer than action_nums=6; keeping the last actions"},
      // The output size is left open, so only the tick finds it short.
      {"short output", TestModel("select_newest_5x6_open"), 6, 8,
       "[RLRunner] Model output has 6 values, fewer than action_nums=8; keeping the last actions"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RlRig rig;
    RunnerConfig config = SmallRlConfig();
    config.policy_path = c.model;
    config.obs_nums = c.obs_nums;
    config.action_nums = c.action_nums;
    rig.Start(config);
    const std::vector<float> bumpless = rig.runner.action_buf_;
    ASSERT_EQ(bumpless.size(), static_cast<size_t>(c.action_nums)) << c.label;
    rig.Tick(3);
    EXPECT_TRUE(rig.runner.raw_outputs.empty()) << c.label;
    ASSERT_EQ(rig.runner.actions.size(), 3u) << c.label;
    for (const std::vector<float>& a : rig.runner.actions) EXPECT_EQ(a, bumpless) << c.label;
    EXPECT_EQ(log.Count(c.error, spdlog::level::err), 1u) << c.label;  // throttled
    // The bumpless actions reproduce the pose: the robot holds still.
    const std::vector<JointCommand> batch = *rig.hal.last_batch();
    for (size_t i = 0; i < batch.size(); ++i)
      EXPECT_FLOAT_EQ(batch[i].position, rig.joints[i].position) << c.label;
  }
}

TEST(RlRunnerBaseTest, PdCommandsCarryEffortEstimateAndJointStateOrder) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::vector<JointState> states;
    std::vector<std::string> sent;
  };
  const JointState a{"A", 0.5f, 1.0f, 0.0f}, a2{"A", 0.7f, 3.0f, 0.0f}, b{"B", -0.2f, -2.0f, 0.0f};
  const std::vector<Case> cases = {
      {"re-sorted into joint-state order", {"B", "A"}, {a, b}, {"A", "B"}},
      {"a command without joint state keeps the names' order", {"A", "C"}, {a, b}, {"A", "C"}},
      {"repeated joint-state name", {"B", "A"}, {a, a2, b}, {"A", "B"}},
      // First-match re-sorting would send A twice and drop B.
      {"repeated name never places a command twice", {"A", "B"}, {a, a2}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    RlRig rig;
    rig.joints = c.states;
    RunnerConfig config = SmallRlConfig();
    config.robot.default_kp = 30.0f;
    config.robot.default_kd = 1.5f;
    rig.Start(config);
    rig.hal.ClearBatches();
    // kps for the first name only, no kds: the rest take the defaults.
    rig.runner.PublishPdCommands(c.names, {1.0f, 2.0f}, {10.0f}, {});
    ASSERT_EQ(rig.hal.batch_count(), 1u) << c.label;
    const std::vector<JointCommand> batch = *rig.hal.last_batch();
    std::vector<std::string> sent;
    for (const JointCommand& cmd : batch) sent.push_back(cmd.name);
    EXPECT_EQ(sent, c.sent) << c.label;
    for (size_t i = 0; i < c.names.size(); ++i) {
      const JointCommand* cmd = nullptr;
      for (const JointCommand& x : batch) cmd = x.name == c.names[i] ? &x : cmd;
      ASSERT_NE(cmd, nullptr) << c.label;
      float q = 0.0f, dq = 0.0f;  // a repeated name reads its last joint state
      for (const JointState& s : c.states) {
        if (s.name == c.names[i]) q = s.position, dq = s.velocity;
      }
      const float target = i == 0 ? 1.0f : 2.0f;
      const float kp = i == 0 ? 10.0f : 30.0f;
      EXPECT_FLOAT_EQ(cmd->position, target) << c.label;
      EXPECT_EQ(cmd->velocity, 0.0f) << c.label;
      EXPECT_EQ(cmd->kp, kp) << c.label;
      EXPECT_EQ(cmd->kd, 1.5f) << c.label;
      EXPECT_FLOAT_EQ(cmd->effort, kp * (target - q) - 1.5f * dq) << c.label << " " << c.names[i];
    }
  }
}

TEST(RlRunnerBaseTest, JointHelpersAnswerZeroForUnknownJoints) {
  RlRig rig;
  RunnerConfig config = SmallRlConfig();
  config.seq = {"j5", "nope", "j1"};
  rig.Start(config);
  std::vector<float> q, dq;
  rig.runner.ExtractJointData(rig.joints, q, dq);
  EXPECT_EQ(q, (std::vector<float>{rig.joints[5].position, 0.0f, rig.joints[1].position}));
  EXPECT_EQ(dq, (std::vector<float>{rig.joints[5].velocity, 0.0f, rig.joints[1].velocity}));
  float p = -1.0f, v = -1.0f;
  rig.runner.GetJointPosVel(rig.joints, -1, p, v);  // the index table's mark of an unknown joint
  EXPECT_EQ(p, 0.0f);
  EXPECT_EQ(v, 0.0f);
  rig.runner.GetJointPosVel({}, 3, p, v);  // index outside the vector
  EXPECT_EQ(p, 0.0f);

  rig.hal.ClearBatches();
  rig.runner.PublishReturnPhaseCommands({0.1f, 0.2f, 0.3f});
  const std::vector<JointCommand> batch = *rig.hal.last_batch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2].name, "j2");
  EXPECT_EQ(batch[2].kp, 42.0f);
}

TEST(RlRunnerBaseTest, TransitionBlendRunsForItsWindowFromTheStartPose) {
  RlRig rig;
  RunnerConfig config = SmallRlConfig();
  config.dt = config.policy_dt = 0.25f;
  config.custom.transition_window_duration = 0.5f;
  rig.Start(config);
  TestRlRunner& r = rig.runner;
  EXPECT_EQ(r.ComputeTransitionRatio(), 0.0f);
  rig.Tick();
  EXPECT_TRUE(r.blend_enabled_ && r.blend_active_);
  EXPECT_EQ(r.ComputeTransitionRatio(), 0.5f);
  rig.Tick();
  EXPECT_FALSE(r.blend_enabled_ || r.blend_active_);
  EXPECT_EQ(r.ComputeTransitionRatio(), 1.0f);

  // pre_target_pos_ is the start pose 0, 0.1, ..., 0.5.
  struct Case {
    float ratio;
    std::vector<float> values, blended;
  };
  const std::vector<Case> cases = {
      {1.7f, {1, 1, 1}, {1, 1, 1}},
      {-0.2f, {1, 1, 1}, {0.0f, 0.1f, 0.2f}},
      {0.5f, {1, 1, 1, 1, 1, 1, 1}, {0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 1.0f}},
      {0.5f, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    r.ApplyTransitionBlend(v, c.ratio);
    ASSERT_EQ(v.size(), c.blended.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(v[i], c.blended[i]) << c.ratio << " " << i;
  }

  TestRlRunner no_window;
  RunnerConfig zero = SmallRlConfig();
  zero.custom.transition_window_duration = 0.0f;
  no_window.Configure(zero);
  no_window.PreRunOnce(rig.joints, rig.imu);
  EXPECT_EQ(no_window.ComputeTransitionRatio(), 1.0f);
}

TEST(RlRunnerBaseTest, ExitAfterExitAndShutdown) {
  LogCapture log;
  RlRig rig;
  rig.Start(SmallRlConfig());
  EXPECT_FALSE(rig.runner.ExitCheck());
  rig.runner.exit_now = true;
  EXPECT_TRUE(rig.runner.ExitCheck());
  EXPECT_EQ(rig.runner.NextAction(), "stop");
  rig.Tick();
  const std::vector<float> targets = rig.runner.target_pos_;
  rig.runner.AfterExit();
  rig.runner.AfterExit();
  EXPECT_EQ(rig.runner.pre_target_pos_, targets);
  EXPECT_TRUE(rig.runner.policy_->IsLoaded());
  rig.runner.Shutdown();
  EXPECT_FALSE(rig.runner.policy_->IsLoaded());
  EXPECT_EQ(log.Count("[RLRunner] AfterExit: saved transition targets"), 2u);
  EXPECT_TRUE(log.Has("[RLRunner] Shutdown complete"));
}

}  // namespace
}  // namespace vopa_core
