/*
 * Supplies the ordered class rows without factories, lets a factory be attached by key, and finds
 * the row for a runner file.
 */
#include "core/runner_class_table.h"

namespace vopa_core {

RunnerClassTable DefaultRunnerClassTable() {
  return {
      {kBlindTerrainRunnerClass, "Terrain", "terrain", nullptr},
      {kQuadStandRunnerClass, "QuadStand", "quad_stand", nullptr},
      {kStandUpRunnerClass, "StandUp", "stand_up", nullptr},
      {kWalkRunRunnerClass, "Walk", "walk", nullptr},
      {kWbcRunnerClass, "Wbc", "wbc", nullptr},
  };
}

bool SetRunnerFactory(RunnerClassTable& table, const std::string& key, RunnerFactory factory) {
  for (RunnerClass& row : table) {
    if (row.key == key) {
      row.create = std::move(factory);
      return true;
    }
  }
  return false;
}

// The result points into `table`, so it is valid only while the table lives and its rows are not
// moved.
const RunnerClass* SelectRunnerClass(const RunnerClassTable& table, const std::string& model_type,
                                     const std::string& runner_name) {
  for (const RunnerClass& row : table) {
    // Both tests run per row, so an earlier fragment beats a later exact type: type "Walk" with
    // name "terrain_walk" selects the terrain row.
    if (model_type == row.model_type) return &row;
    if (!row.name_fragment.empty() && runner_name.find(row.name_fragment) != std::string::npos) return &row;
  }
  return nullptr;
}

}  // namespace vopa_core
