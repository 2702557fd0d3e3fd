// The blind-terrain and whole-body-control runners as the action manager
// builds them from runner files.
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

// In each row only one of the two inputs points to the expected class: "rough_ground" can become
// blind_terrain only through its model_type Terrain, "terrain_crossing" with model_type Other only
// through its name. The wbc rows repeat the pattern.
TEST(PolicyRunnerClassesTest, ModelTypeOrRunnerNameSelectsBlindTerrainAndWbc) {
  struct Case {
    const char* runner_name;
    const char* model_type;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"rough_ground", "Terrain", "blind_terrain"},
      {"terrain_crossing", "Other", "blind_terrain"},
      {"upper_body", "Wbc", "wbc"},
      {"arms_wbc", "Other", "wbc"},
  };
  // Must exist before the loop, because it records only what is logged during its lifetime.
  testing::LogCapture log;
  testing::TempDir dir("vopa_policy_classes");
  // Both managers receive this object's address; declared ahead of them, it is destroyed after
  // them.
  testing::FakeHal hal;
  ActionManager manager(MakeRunnerClassTable());
  ASSERT_TRUE(manager.Init(ActionSetting{}, dir.Path(), &hal));
  for (const Case& c : cases) {
    const std::string path =
        dir.Write(std::string(c.runner_name) + ".yaml",
                  std::string("BaseConfig:\n  model_type: ") + c.model_type + "\n  action_seq: [j0, j1]\n");
    std::unique_ptr<RunnerBase> runner = manager.CreateRunner(c.runner_name, path);
    ASSERT_NE(runner, nullptr) << c.runner_name;
    EXPECT_EQ(runner->Name(), c.expected) << c.runner_name;
  }
  // Both went through Configure and Init.
  EXPECT_EQ(log.CountContaining("[WBC] Decimation = "), 2u);
  // One line per row, counted before the second manager below activates its own runner.
  EXPECT_EQ(log.Count("[RLRunner] Initialized"), 4u);

  // An action of the table activates a terrain runner end to end.
  ActionSetting setting;
  ActionSlotConfig slot;
  // Unlike the four files above, this one sets no model_type.
  slot.runners.push_back({"terrain", dir.Write("terrain.yaml", "BaseConfig:\n  action_seq: [j0, j1]\n")});
  setting.resident_actions["blind_terrain"] = {slot};
  ActionManager table_manager(MakeRunnerClassTable());
  ASSERT_TRUE(table_manager.Init(setting, dir.Path(), &hal));
  // Takes the resident_actions key, not the runner name "terrain". A failed transition ends the
  // test before the current runner is dereferenced.
  ASSERT_TRUE(table_manager.TransitionTo("blind_terrain"));
  ASSERT_NE(table_manager.GetCurrentRunner(), nullptr);
  EXPECT_EQ(table_manager.GetCurrentRunner()->Name(), "blind_terrain");
  table_manager.Shutdown();
  manager.Shutdown();
}

}  // namespace
}  // namespace vopa_core
