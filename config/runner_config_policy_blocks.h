// Readers of the blocks that the three policy sections (WalkConfig, WbcConfig, TerrainConfig) share.
//
// Each block is one table with a fallback column per section, so the same key always lands in the same
// member and only the fallbacks (or whether the section reads the key at all) differ. A section passes its
// own column. Every reader takes the section node; the `...IfPresent` readers look for their block in it
// and do nothing when it is absent, the others read keys of the section itself.
//
// Called by the section readers of ConfigParser::ParseRunnerConfig, on the main thread; no state.
#pragma once

#include <yaml-cpp/yaml.h>

#include "config/runner_config.h"
#include "config/runner_config_reader.h"

namespace vopa_core {
namespace runner_yaml {

// `obs_index`: the observation layout.
void ReadObsIndexIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                           RunnerConfig& config);
// `obs_scales`: observation scales.
void ReadObsScalesIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                            RunnerConfig& config);
// `command_scales`: shaping of the operator's velocity command.
void ReadCommandScalesIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config);
// `filter`: IMU rate cut-off and the per-joint velocity cut-off list (emptied when missing).
void ReadFilterIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                         RunnerConfig& config);
// `foot_align` with its `balance` and `alignment` sub-blocks (each read only when present).
void ReadFootAlignIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                            RunnerConfig& config);
// `cpg_settings`: the stand/walk gate of the pattern generator.
void ReadCpgSettingsIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                              RunnerConfig& config);
// `yaw_drift_correction`.
void ReadYawDriftIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                           RunnerConfig& config);
// `velocity_drift_correction`.
void ReadVelocityDriftIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config);
// `lift_detector` into `config.lift_detector`; its model path is anchored at the base directory.
void ReadLiftDetectorIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                               RunnerConfig& config);
// `fall_detection`.
void ReadFallDetectionIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config);
// `custom` for the sections that read only its transition window (WbcConfig, TerrainConfig); WalkConfig
// reads the whole block itself.
void ReadCustomWindowIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                               RunnerConfig& config);
// The acceleration keys, read from the section itself whether or not any of them is there.
void ReadAccelerationKeys(const YAML::Node& section, Column column, const SectionContext& context,
                          RunnerConfig& config);
// The two shoulder swing lists, each replaced only when its key is present.
void ReadShoulderLists(const YAML::Node& section, Column column, const SectionContext& context,
                       RunnerConfig& config);

// Torque limits: `tau_clip` when present, else (WalkConfig only) `tau_limit` when present, else untouched.
void ReadTorqueLimits(const YAML::Node& section, Column column, const SectionContext& context,
                      RunnerConfig& config);
// `gravity_comp_scale` of the section itself.
void ReadGravityCompScale(const YAML::Node& section, Column column, const SectionContext& context,
                          RunnerConfig& config);

}  // namespace runner_yaml
}  // namespace vopa_core
