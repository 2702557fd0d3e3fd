// The runner classes as the action manager builds them from runner files:
// the model type or a fragment of the runner name selects the class, and the
// runner comes back configured and initialised.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/action_manager.h"
#include "runners/runner_factory.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

// Calls CreateRunner directly for each row and reads the result in two ways: Name() tells which
// class was built, and the captured log tells that Configure and Init ran on it.
TEST(RunnerClassesTest, ModelTypeOrRunnerNameSelectsTheRunnerClass) {
  struct Case {
    const char* runner_name;
    const char* model_type;
    const char* expected;
    const char* configured;   // a line Configure writes (prefix), or null
    const char* initialised;  // the line Init writes, exactly
  };
  // The first eight rows come in pairs, one pair per class. In the first row of a pair the model
  // type decides, as "rough_ground" holds no class fragment; in the second the type is "Other", so
  // only the name can decide, as "terrain" in "terrain_crossing" does. The last row expects
  // walk_run for "slow_walk" with "Other".
  const std::vector<Case> cases = {
      {"rough_ground", "Terrain", "blind_terrain", "[RLRunner] Configured: ", "[RLRunner] Initialized"},
      {"terrain_crossing", "Other", "blind_terrain", "[RLRunner] Configured: ", "[RLRunner] Initialized"},
      {"upper_body", "Wbc", "wbc", "[WBC] Decimation = ", "[RLRunner] Initialized"},
      {"arms_wbc", "Other", "wbc", "[WBC] Decimation = ", "[RLRunner] Initialized"},
      {"get_up", "StandUp", "stand_up", nullptr, "[StandUp] Init, HAL=valid"},
      {"my_stand_up_routine", "Other", "stand_up", nullptr, "[StandUp] Init, HAL=valid"},
      {"posture", "QuadStand", "quad_stand", nullptr, "[QuadStand] Init: 2 joints"},
      {"to_quad_stand", "Other", "quad_stand", nullptr, "[QuadStand] Init: 2 joints"},
      {"slow_walk", "Other", "walk_run", "[RLRunner] Configured: ", "[RLRunner] Initialized"},
  };
  testing::TempDir dir("vopa_runner_classes");
  testing::FakeHal hal;
  ActionManager manager(MakeRunnerClassTable());
  // The setting is empty, so no action brings in a runner of its own. The HAL given here is the
  // one the "HAL=valid" rows expect the runner to receive.
  ASSERT_TRUE(manager.Init(ActionSetting{}, dir.Path(), &hal));
  for (const Case& c : cases) {
    // A new capture for each row keeps the counts to one runner: several rows expect the same
    // "[RLRunner] Initialized" line exactly once.
    testing::LogCapture log;
    // The two names in action_seq are what the "[QuadStand] Init: 2 joints" rows count.
    const std::string path =
        dir.Write(std::string(c.runner_name) + ".yaml",
                  std::string("BaseConfig:\n  model_type: ") + c.model_type + "\n  action_seq: [j0, j1]\n");
    std::unique_ptr<RunnerBase> runner = manager.CreateRunner(c.runner_name, path);
    ASSERT_NE(runner, nullptr) << c.runner_name;
    EXPECT_EQ(runner->Name(), c.expected) << c.runner_name;
    if (c.configured != nullptr) {
      EXPECT_EQ(log.CountContaining(c.configured), 1u) << c.runner_name;
    }
    EXPECT_EQ(log.Count(c.initialised), 1u) << c.runner_name;
  }
  manager.Shutdown();
}

// Goes the whole way from a setting through TransitionTo to the current runner. The runner files
// give no model_type, and the action name differs from the runner name in the second case: action
// "blind_terrain" holds runner "terrain".
TEST(RunnerClassesTest, AnActionOfTheTableActivatesItsRunner) {
  struct Case {
    const char* action;
    const char* runner_name;
    const char* expected;
  };
  for (const Case& c :
       std::vector<Case>{{"walk", "walk", "walk_run"}, {"blind_terrain", "terrain", "blind_terrain"}}) {
    // Directory, HAL and manager are new for each action, so no current runner is left over from
    // the one before.
    testing::TempDir dir("vopa_runner_classes");
    testing::FakeHal hal;
    ActionSetting setting;
    ActionSlotConfig slot;
    slot.runners.push_back({c.runner_name, dir.Write(std::string(c.runner_name) + ".yaml",
                                                     "BaseConfig:\n  action_seq: [j0, j1]\n")});
    // The slot must be in the setting before Init, which takes the table of actions that
    // TransitionTo is asked for by name.
    setting.resident_actions[c.action] = {slot};
    ActionManager manager(MakeRunnerClassTable());
    ASSERT_TRUE(manager.Init(setting, dir.Path(), &hal)) << c.action;
    ASSERT_TRUE(manager.TransitionTo(c.action)) << c.action;
    ASSERT_NE(manager.GetCurrentRunner(), nullptr) << c.action;
    EXPECT_EQ(manager.GetCurrentRunner()->Name(), c.expected) << c.action;
    manager.Shutdown();
  }
}

// A model that declares gigabytes of inputs is refused from its declared
// sizes while the runner is created: the runner comes back and runs without
// a model, nothing is sized from the model and nothing leaves CreateRunner.
TEST(RunnerClassesTest, APolicyModelDeclaringHugeInputsIsRefusedWhileTheRunnerIsCreated) {
  testing::TempDir dir("vopa_runner_classes");
  testing::FakeHal hal;
  ActionManager manager(MakeRunnerClassTable());
  ASSERT_TRUE(manager.Init(ActionSetting{}, dir.Path(), &hal));
  for (const char* model_type : {"Walk", "Wbc", "Terrain"}) {
    SCOPED_TRACE(model_type);
    testing::LogCapture log;
    // The configured sizes are small (75 observations, 2 actions), so the huge numbers in the
    // expected message can come only from the model.
    const std::string path = dir.Write(
        std::string(model_type) + ".yaml",
        std::string("BaseConfig:\n  model_type: ") + model_type +
            "\n  obs_nums: 75\n  action_nums: 2\n  seq: [j0, j1]\n  action_seq: [j0, j1]\n  policy: {path: " +
            VOPA_TEST_MODELS_DIR + "/dual_huge.onnx}\n");
    // Declared outside ASSERT_NO_THROW because the macro runs its statement in a block of its own,
    // and the checks below still need the runner.
    std::unique_ptr<RunnerBase> runner;
    ASSERT_NO_THROW(runner = manager.CreateRunner("policy", path));
    ASSERT_NE(runner, nullptr);
    // 2147483647 is the largest signed 32-bit value; that many 4-byte floats would take about 8
    // GiB, against 4 MiB for the 1048576 allowed.
    EXPECT_TRUE(
        log.Has("[RLRunner] Model refused: it declares obs=2147483647 and history=2147483647 values, "
                "more than the 1048576 allowed; running without a model",
                spdlog::level::err));
    // The refusal must not cut initialisation short: Init still reaches its final line, once.
    EXPECT_EQ(log.Count("[RLRunner] Initialized"), 1u);
    runner->Shutdown();
  }
  manager.Shutdown();
}

}  // namespace
}  // namespace vopa_core
