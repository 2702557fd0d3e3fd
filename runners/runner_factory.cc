/*
 * Starts from the default class table, installs a factory for five concrete runner types and
 * returns the finished table by value.
 */
#include "runners/runner_factory.h"

#include "runners/blind_terrain_runner.h"
#include "runners/quad_stand_runner.h"
#include "runners/stand_up_runner.h"
#include "runners/walk_run_runner.h"
#include "runners/wbc_runner.h"

namespace vopa_core {

RunnerClassTable MakeRunnerClassTable() {
  // Begins with the default table, so a class that gets no factory below keeps its default entry.
  RunnerClassTable table = DefaultRunnerClassTable();
  // One line per runner class: SetRunnerFactory(table, k<Class>Class, MakeRunnerFactory<Class>());
  SetRunnerFactory(table, kBlindTerrainRunnerClass, MakeRunnerFactory<BlindTerrainRunner>());
  SetRunnerFactory(table, kQuadStandRunnerClass, MakeRunnerFactory<QuadStandRunner>());
  SetRunnerFactory(table, kStandUpRunnerClass, MakeRunnerFactory<StandUpRunner>());
  SetRunnerFactory(table, kWalkRunRunnerClass, MakeRunnerFactory<WalkRunRunner>());
  SetRunnerFactory(table, kWbcRunnerClass, MakeRunnerFactory<WbcRunner>());
  return table;
}

}  // namespace vopa_core
