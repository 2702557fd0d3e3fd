// Reader of the TerrainConfig section of a runner file: many WalkConfig blocks with the blind-terrain
// fallbacks, plus the arm phase offset, the risk protection with its joint list and the gait ranges. Its
// acceleration keys keep the value already in the record when they are missing.
#include <string>
#include <utility>

#include "config/runner_config_policy_blocks.h"
#include "config/runner_config_sections.h"

namespace vopa_core {
namespace runner_yaml {
namespace {

using RC = RunnerConfig;
using GC = GaitConfig;

constexpr KeyRow<RC> kArmPhaseKeys[] = {
    FloatKey("arm_phase_offset", &RC::arm_phase_offset, 0.0),
};

constexpr KeyRow<RC> kRiskProtectionKeys[] = {
    BoolKey("enable", &RC::risk_protection_enable, false),
    FloatKey("start_delta_deg", &RC::risk_start_delta_deg, 15.0),
    FloatKey("full_delta_deg", &RC::risk_full_delta_deg, 40.0),
    FloatKey("max_protection_weight", &RC::risk_max_protection_weight, 0.83),
    FloatKey("omega_start_rad_s", &RC::risk_omega_start_rad_s, 1.0),
    FloatKey("omega_full_rad_s", &RC::risk_omega_full_rad_s, 3.0),
};

// A present gait block replaces all four ranges: a missing one becomes empty, not its two-element default.
constexpr KeyRow<GC> kGaitKeys[] = {
    FloatListKey("gait_air_ratio_range", &GC::gait_air_ratio_range),
    FloatListKey("gait_cycle_range", &GC::gait_cycle_range),
    FloatListKey("vel_norm_range", &GC::vel_norm_range),
    BoolKey("gait_cycle_flexible", &GC::gait_cycle_flexible, true),
    FloatListKey("gait_cycle_flexible_vel_norm_range", &GC::gait_cycle_flexible_vel_norm_range),
};

// Joint entries are read strictly: a joint the protection cannot name or place must stop the parse
// rather than be guessed. A `joints` value that is not a list is ignored.
void ReadRiskJoints(const YAML::Node& block, RunnerConfig& config) {
  if (!Has(block, "joints")) return;
  const YAML::Node joints = block["joints"];
  if (!joints.IsSequence()) return;
  for (const auto& element : joints) {
    RiskProtectionJoint joint;
    joint.name = element["name"].as<std::string>();
    joint.position = element["position"].as<float>();
    config.risk_protection_joints.push_back(std::move(joint));
  }
}

void ReadRiskProtection(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  if (!Has(section, "risk_protection")) return;
  const YAML::Node block = section["risk_protection"];
  ReadKeys(block, kRiskProtectionKeys, config, context);
  ReadRiskJoints(block, config);
}

}  // namespace

void ApplyTerrainConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  constexpr Column kColumn = Column::kTerrain;
  ReadObsIndexIfPresent(section, kColumn, context, config);
  ReadObsScalesIfPresent(section, kColumn, context, config);
  ReadCpgSettingsIfPresent(section, kColumn, context, config);
  ReadTorqueLimits(section, kColumn, context, config);
  ReadGravityCompScale(section, kColumn, context, config);
  ReadKeys(section, kArmPhaseKeys, config, context);
  ReadCommandScalesIfPresent(section, kColumn, context, config);
  ReadFootAlignIfPresent(section, kColumn, context, config);
  ReadVelocityDriftIfPresent(section, kColumn, context, config);
  ReadShoulderLists(section, kColumn, context, config);
  ReadYawDriftIfPresent(section, kColumn, context, config);
  ReadLiftDetectorIfPresent(section, kColumn, context, config);
  ReadFallDetectionIfPresent(section, kColumn, context, config);
  ReadRiskProtection(section, context, config);
  ReadBlockIfPresent(section, "gait", kGaitKeys, config.gait, context);
  ReadAccelerationKeys(section, kColumn, context, config);
  ReadCustomWindowIfPresent(section, kColumn, context, config);
}

}  // namespace runner_yaml
}  // namespace vopa_core
