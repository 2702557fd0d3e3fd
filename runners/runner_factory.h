// The runner class table with every runner class this library builds filled
// in. main hands it to Core (CoreOptions::runner_classes); tests use it to
// check which class an action creates.
//
// Built once during start-up, on the main thread.
#pragma once

#include "core/runner_class_table.h"

namespace vopa_core {

// DefaultRunnerClassTable() with the factory of every runner class built here.
RunnerClassTable MakeRunnerClassTable();

}  // namespace vopa_core
