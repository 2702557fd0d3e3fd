// RunnerClassTable: how the action manager picks a runner class for a runner
// file. One row per class, tried in order; a row matches when the file's
// `model_type` equals the row's model type exactly, or the action's runner
// name contains the row's name fragment (both case-sensitive). The first
// matching row wins.
//
// The rows and their order are fixed here; the factories are filled by the
// library that implements each class (see SetRunnerFactory), so the control
// runtime does not depend on the runners. A row whose factory is still empty
// selects its class but cannot build it.
//
// Built once during start-up and then only read, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/runner_base.h"

namespace vopa_core {

using RunnerFactory = std::function<std::unique_ptr<RunnerBase>()>;

struct RunnerClass {
  std::string key;            // class name, e.g. "WalkRunRunner"
  std::string model_type;     // exact match on RunnerConfig::model_type
  std::string name_fragment;  // substring of the action's runner name
  RunnerFactory create;       // default-constructs the class; empty until linked in
};

using RunnerClassTable = std::vector<RunnerClass>;

// Class keys of the five rows, in match order.
inline constexpr const char* kBlindTerrainRunnerClass = "BlindTerrainRunner";
inline constexpr const char* kQuadStandRunnerClass = "QuadStandRunner";
inline constexpr const char* kStandUpRunnerClass = "StandUpRunner";
inline constexpr const char* kWalkRunRunnerClass = "WalkRunRunner";
inline constexpr const char* kWbcRunnerClass = "WbcRunner";

// terrain, quad-stand, stand-up, walk, whole-body control; no factories.
RunnerClassTable DefaultRunnerClassTable();

// Fills the factory of the row `key`; false when there is no such row.
bool SetRunnerFactory(RunnerClassTable& table, const std::string& key, RunnerFactory factory);

// The first matching row, or null.
const RunnerClass* SelectRunnerClass(const RunnerClassTable& table, const std::string& model_type,
                                     const std::string& runner_name);

// Factory helper for a default-constructible runner class.
template <typename Runner>
RunnerFactory MakeRunnerFactory() {
  return [] { return std::unique_ptr<RunnerBase>(std::make_unique<Runner>()); };
}

}  // namespace vopa_core
