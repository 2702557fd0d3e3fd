// Reader of the WalkConfig section of a runner file, including its `custom` block with the free parameters
// and its `arm_guide_params` block. The blocks it shares with WbcConfig and TerrainConfig are read through
// runner_config_policy_blocks.h with the WalkConfig column.
#include <spdlog/spdlog.h>

#include <string>
#include <utility>
#include <vector>

#include "config/runner_config_policy_blocks.h"
#include "config/runner_config_sections.h"

namespace vopa_core {
namespace runner_yaml {
namespace {

using RC = RunnerConfig;
using CC = CustomConfig;
using AG = ArmGuideParams;

constexpr Column kColumn = Column::kWalk;

constexpr KeyRow<RC> kGaitTimingKeys[] = {
    FloatKey("max_cycle_time", &RC::max_cycle_time, 0.7),
    FloatKey("min_cycle_time", &RC::min_cycle_time, 0.25),
    FloatKey("step_length", &RC::step_length, 0.6),
};

// The window key wins over its older spelling; with neither, the field is left alone.
constexpr KeyRow<CC> kWindowKeys[] = {
    FloatKey("transition_window_duration", &CC::transition_window_duration, 0.2),
};
constexpr KeyRow<CC> kLegacyWindowKeys[] = {
    FloatKey("transition_duration", &CC::transition_window_duration, 0.2),
};

constexpr KeyRow<CC> kCustomNamedKeys[] = {
    FloatListKey("stand_dof_pos", &CC::stand_dof_pos, Presence::kWhenPresent),
    BoolKey("seed_history_obs", &CC::seed_history_obs, false),
    BoolKey("joint_pos_clip", &CC::joint_pos_clip, false),
};

// Named custom keys that never land in the free maps. `transition_duration` is not among them.
constexpr const char* kCustomSkippedKeys[] = {"transition_window_duration", "stand_dof_pos",
                                              "seed_history_obs", "joint_pos_clip"};

constexpr KeyRow<RC> kOdomKeys[] = {
    BoolKey("enable", &RC::odom_enable, false),
    FloatKey("min_forward_cmd", &RC::odom_min_forward_cmd, 0.2),
    FloatKey("user_y_deadband", &RC::odom_user_y_deadband, 0.05),
    FloatKey("user_yaw_deadband", &RC::odom_user_yaw_deadband, 0.05),
    FloatKey("kp_yaw", &RC::odom_kp_yaw, 1.0),
    FloatKey("kd_yaw", &RC::odom_kd_yaw, 0.1),
    FloatKey("max_cmd_yaw", &RC::odom_max_cmd_yaw, 0.4),
    FloatKey("max_yaw_comp_rate", &RC::odom_max_yaw_comp_rate, 5.0),
    FloatKey("max_yaw_err", &RC::odom_max_yaw_err, 0.5),
    IntKey("yaw_comp_decimation", &RC::odom_yaw_comp_decimation, 2),
    IntKey("log_decimation", &RC::odom_log_decimation, 50),
};

constexpr KeyRow<RC> kStopStepKeys[] = {
    FloatKey("max_tilt", &RC::stop_step_max_tilt, 0.15),
    FloatKey("front_diff_thr", &RC::stop_step_front_diff_thr, 0.05),
    FloatKey("back_diff_thr", &RC::stop_step_back_diff_thr, 0.05),
    FloatKey("pos_diff_thr", &RC::stop_step_pos_diff_thr, 0.08),
};

constexpr KeyRow<RC> kWalkKeys[] = {
    BoolKey("switch_stand_walk", &RC::switch_stand_walk, false),
    BoolKey("walk_mode", &RC::walk_mode, true),
    FloatKey("stand_cmd_threshold", &RC::stand_cmd_threshold, 0.05),
};

constexpr KeyRow<RC> kStandActionKeys[] = {
    StringListKey("stand_actions", &RC::stand_actions),
};

constexpr KeyRow<RC> kAirborneKeys[] = {
    BoolKey("enable", &RC::airborne_detect_enable, false),
    IntKey("detect_window_frames", &RC::airborne_detect_window_frames, 20),
    IntKey("recover_window_frames", &RC::airborne_recover_window_frames, 10),
};

// Arm-guide block. `enable` is read on its own, before the rest, so it can be logged.
constexpr KeyRow<AG> kArmGuideEnableKeys[] = {
    BoolKey("enable", &AG::enable, false),
};

// The anchor lists are read once the block is present: a missing one empties its field.
constexpr KeyRow<AG> kArmGuideKeys[] = {
    BoolKey("debug_enable", &AG::debug_enable, false),
    FloatKey("dx_full_threshold", &AG::dx_full_threshold, 0.1),
    FloatKey("dy_full_threshold", &AG::dy_full_threshold, 0.06),
    FloatKey("dx_deadhand_threshold", &AG::dx_deadhand_threshold, 0.05),
    FloatKey("dy_deadhand_threshold", &AG::dy_deadhand_threshold, 0.03),
    FloatKey("r_on_threshold", &AG::r_on_threshold, 0.08),
    FloatKey("r_off_threshold", &AG::r_off_threshold, 0.05),
    FloatKey("l_on_threshold", &AG::l_on_threshold, 0.08),
    FloatKey("l_off_threshold", &AG::l_off_threshold, 0.05),
    IntKey("drag_count_threshold", &AG::drag_count_threshold, 20),
    FloatListKey("left_anchor_position", &AG::left_anchor_position),
    FloatListKey("right_anchor_position", &AG::right_anchor_position),
};

constexpr KeyRow<AG> kSpatialDeadzoneKeys[] = {
    BoolKey("enable", &AG::spatial_deadzone_enable, false),
    FloatListKey("min", &AG::spatial_deadzone_min),
    FloatListKey("max", &AG::spatial_deadzone_max),
};

constexpr KeyRow<AG> kLinearVelocityKeys[] = {
    FloatKey("forward_velocity_max", &AG::forward_velocity_max, 0.6),
    FloatKey("backward_velocity_max", &AG::backward_velocity_max, 0.5),
    FloatKey("lateral_velocity_max", &AG::lateral_velocity_max, 0.4),
};

constexpr KeyRow<AG> kAngularVelocityKeys[] = {
    FloatKey("yaw_velocity_max", &AG::yaw_velocity_max, 1.25),
    FloatKey("toward_torso_yaw_gain", &AG::toward_torso_yaw_gain, 2.67),
    FloatKey("both_arm_yaw_threshold", &AG::both_arm_yaw_threshold, 0.1),
};

constexpr KeyRow<AG> kRaisedHandKeys[] = {
    FloatKey("linear_velocity_gain", &AG::linear_velocity_gain, 2.0),
    FloatKey("angular_velocity_gain", &AG::angular_velocity_gain, 2.0),
};

constexpr KeyRow<AG> kBackwardYawReverseKeys[] = {
    BoolKey("enable", &AG::backward_yaw_reverse_enable, false),
    FloatKey("left_wrist_x_threshold", &AG::left_wrist_x_threshold, -0.05),
    FloatKey("right_wrist_x_threshold", &AG::right_wrist_x_threshold, -0.05),
};

constexpr KeyRow<AG> kYawAttenuationKeys[] = {
    BoolKey("enable", &AG::yaw_attenuation_enable, false),
    FloatKey("yaw_attenuation_gain", &AG::yaw_attenuation_gain, 1.0),
    FloatKey("yaw_attenuation_threshold", &AG::yaw_attenuation_threshold, 0.5),
};

constexpr KeyRow<AG> kYDeadzoneKeys[] = {
    FloatListKey("left", &AG::y_deadzone_left),
    FloatListKey("right", &AG::y_deadzone_right),
};

bool IsSkippedCustomKey(const std::string& key) {
  for (const char* skipped : kCustomSkippedKeys) {
    if (key == skipped) return true;
  }
  return false;
}

// Every other entry of `custom` is a free parameter: a number goes to float_params, anything else to
// vector_params as a list (empty unless it is a sequence of numbers); a sequence with a non-number is
// dropped. Only a key that is not a scalar ends the parse.
void ReadFreeCustomKeys(const YAML::Node& block, CustomConfig& custom) {
  // A null or sequence block reads like an empty map; iterating a sequence as map entries would throw.
  if (!block.IsMap()) return;
  for (YAML::const_iterator it = block.begin(); it != block.end(); ++it) {
    const std::string key = it->first.as<std::string>();
    if (IsSkippedCustomKey(key)) continue;
    const YAML::Node value = it->second;
    try {
      const float number = value.as<float>();  // converted before the map entry exists
      custom.float_params[key] = number;
      continue;
    } catch (...) {
      // Not a number: try it as a list below.
    }
    try {
      std::vector<float> list = AsFloatVec(value);
      custom.vector_params[key] = std::move(list);
    } catch (...) {
      // A list with an element that is not a number carries no usable parameter.
    }
  }
}

void ReadCustom(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  if (!Has(section, "custom")) return;
  const YAML::Node block = section["custom"];
  if (Has(block, "transition_window_duration")) {
    ReadKeys(block, kWindowKeys, config.custom, context);
  } else if (Has(block, "transition_duration")) {
    ReadKeys(block, kLegacyWindowKeys, config.custom, context);
  }
  ReadKeys(block, kCustomNamedKeys, config.custom, context);
  ReadFreeCustomKeys(block, config.custom);
}

void ReadArmGuide(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  if (!Has(section, "arm_guide_params")) {
    spdlog::warn("[Config] arm_guide_params NOT found in WalkConfig");
    return;
  }
  spdlog::info("[Config] Found arm_guide_params in WalkConfig");
  const YAML::Node block = section["arm_guide_params"];
  ArmGuideParams& params = config.arm_guide_params;
  ReadKeys(block, kArmGuideEnableKeys, params, context);
  spdlog::debug("[Config] arm_guide_params.enable = {}", params.enable);
  ReadKeys(block, kArmGuideKeys, params, context);
  ReadBlockIfPresent(block, "spatial_deadzone", kSpatialDeadzoneKeys, params, context);
  ReadBlockIfPresent(block, "linear_velocity_params", kLinearVelocityKeys, params, context);
  ReadBlockIfPresent(block, "angular_velocity_params", kAngularVelocityKeys, params, context);
  ReadBlockIfPresent(block, "raised_hand_params", kRaisedHandKeys, params, context);
  ReadBlockIfPresent(block, "backward_yaw_reverse", kBackwardYawReverseKeys, params, context);
  ReadBlockIfPresent(block, "yaw_attenuation", kYawAttenuationKeys, params, context);
  ReadBlockIfPresent(block, "y_deadzone", kYDeadzoneKeys, params, context);
}

}  // namespace

void ApplyWalkConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  ReadKeys(section, kGaitTimingKeys, config, context);
  ReadObsIndexIfPresent(section, kColumn, context, config);
  ReadObsScalesIfPresent(section, kColumn, context, config);
  ReadCommandScalesIfPresent(section, kColumn, context, config);
  ReadFilterIfPresent(section, kColumn, context, config);
  ReadCustom(section, context, config);
  ReadBlockIfPresent(section, "odom", kOdomKeys, config, context);
  ReadBlockIfPresent(section, "stop_step", kStopStepKeys, config, context);
  ReadBlockIfPresent(section, "walk", kWalkKeys, config, context);
  ReadAccelerationKeys(section, kColumn, context, config);
  ReadKeys(section, kStandActionKeys, config, context);
  ReadYawDriftIfPresent(section, kColumn, context, config);
  ReadVelocityDriftIfPresent(section, kColumn, context, config);
  ReadFootAlignIfPresent(section, kColumn, context, config);
  ReadBlockIfPresent(section, "airborne_detect", kAirborneKeys, config, context);
  ReadLiftDetectorIfPresent(section, kColumn, context, config);
  ReadFallDetectionIfPresent(section, kColumn, context, config);
  ReadCpgSettingsIfPresent(section, kColumn, context, config);
  ReadShoulderLists(section, kColumn, context, config);
  ReadTorqueLimits(section, kColumn, context, config);
  ReadGravityCompScale(section, kColumn, context, config);
  ReadArmGuide(section, context, config);
}

}  // namespace runner_yaml
}  // namespace vopa_core
