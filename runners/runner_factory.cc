#include "runners/runner_factory.h"

namespace vopa_core {

RunnerClassTable MakeRunnerClassTable() {
  RunnerClassTable table = DefaultRunnerClassTable();
  // One line per runner class: SetRunnerFactory(table, k<Class>Class, MakeRunnerFactory<Class>());
  return table;
}

}  // namespace vopa_core
