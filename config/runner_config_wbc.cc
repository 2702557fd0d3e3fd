// Reader of the WbcConfig section of a runner file: a subset of the WalkConfig blocks, with the
// whole-body-control observation layout, pose scales and command-scale fallbacks, and fixed acceleration
// fallbacks that replace what WalkConfig set.
#include "config/runner_config_policy_blocks.h"
#include "config/runner_config_sections.h"

namespace vopa_core {
namespace runner_yaml {

void ApplyWbcConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  constexpr Column kColumn = Column::kWbc;
  ReadObsIndexIfPresent(section, kColumn, context, config);
  ReadObsScalesIfPresent(section, kColumn, context, config);
  ReadCustomWindowIfPresent(section, kColumn, context, config);
  ReadCommandScalesIfPresent(section, kColumn, context, config);
  ReadFilterIfPresent(section, kColumn, context, config);
  ReadFootAlignIfPresent(section, kColumn, context, config);
  ReadCpgSettingsIfPresent(section, kColumn, context, config);
  ReadAccelerationKeys(section, kColumn, context, config);
}

}  // namespace runner_yaml
}  // namespace vopa_core
