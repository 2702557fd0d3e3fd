// The posture runners as the action manager builds them from runner files.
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

// Rows one and three are decided by the model type, since their runner names match neither class;
// in the other two the type is "Other" and a substring of the name decides.
TEST(PostureRunnerClassesTest, ModelTypeOrRunnerNameSelectsStandUpAndQuadStand) {
  struct Case {
    const char* runner_name;
    const char* model_type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"get_up", "StandUp", "stand_up"},
      {"my_stand_up_routine", "Other", "stand_up"},
      {"posture", "QuadStand", "quad_stand"},
      {"to_quad_stand", "Other", "quad_stand"},
  };
  // Must exist before any runner is created, because the final checks read messages logged during
  // creation.
  testing::LogCapture log;
  testing::TempDir dir("vopa_posture");
  // Declared before the manager, so it outlives the manager holding its address.
  testing::FakeHal hal;
  ActionManager manager(MakeRunnerClassTable());
  ActionSetting setting;
  ASSERT_TRUE(manager.Init(setting, dir.Path(), &hal));
  for (const Case& c : cases) {
    const std::string path =
        dir.Write(std::string(c.runner_name) + ".yaml",
                  std::string("BaseConfig:\n  model_type: ") + c.model_type + "\n  action_seq: [j0, j1]\n");
    std::unique_ptr<RunnerBase> runner = manager.CreateRunner(c.runner_name, path);
    ASSERT_NE(runner, nullptr) << c.runner_name;
    EXPECT_EQ(runner->Name(), c.expected) << c.runner_name;
  }
  // The test never calls Init on a runner itself: CreateRunner does, passing on the manager's HAL
  // and the two action_seq joints.
  EXPECT_TRUE(log.Has("[StandUp] Init, HAL=valid"));
  EXPECT_TRUE(log.Has("[QuadStand] Init: 2 joints"));
}

}  // namespace
}  // namespace vopa_core
