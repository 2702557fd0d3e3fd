#include "runners/runner_factory.h"

#include "runners/quad_stand_runner.h"
#include "runners/stand_up_runner.h"
#include "runners/walk_run_runner.h"

namespace vopa_core {

RunnerClassTable MakeRunnerClassTable() {
  RunnerClassTable table = DefaultRunnerClassTable();
  // One line per runner class: SetRunnerFactory(table, k<Class>Class, MakeRunnerFactory<Class>());
  SetRunnerFactory(table, kQuadStandRunnerClass, MakeRunnerFactory<QuadStandRunner>());
  SetRunnerFactory(table, kStandUpRunnerClass, MakeRunnerFactory<StandUpRunner>());
  SetRunnerFactory(table, kWalkRunRunnerClass, MakeRunnerFactory<WalkRunRunner>());
  return table;
}

}  // namespace vopa_core
