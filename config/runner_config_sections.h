// The section readers of a runner file, one per top-level section. ConfigParser::ParseRunnerConfig calls
// each one whose section is present, in the fixed order BaseConfig, ACConfig, WalkConfig, WbcConfig,
// TerrainConfig, StandUpConfig; each writes the fields its section names into the one record, so a field
// that several sections write keeps the last present section's value.
//
// `section` is the section's value as found in the document (it may be null, a sequence or a scalar; the
// readers follow the rules of runner_config_reader.h). Main thread only; no state.
#pragma once

#include <yaml-cpp/yaml.h>

#include "config/runner_config.h"
#include "config/runner_config_reader.h"

namespace vopa_core {
namespace runner_yaml {

void ApplyBaseConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);
void ApplyAcConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);
void ApplyWalkConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);
void ApplyWbcConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);
void ApplyTerrainConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);
void ApplyStandUpConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config);

}  // namespace runner_yaml
}  // namespace vopa_core
