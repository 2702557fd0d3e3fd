// The blocks the policy sections share, one table each. Columns are {WalkConfig, WbcConfig, TerrainConfig};
// a single value fills all three. kNotRead: that section ignores the key and the field keeps its value.
// kKeepCurrent: a missing or unusable key leaves the field as an earlier section (or the constructor) set it.
#include "config/runner_config_policy_blocks.h"

namespace vopa_core {
namespace runner_yaml {
namespace {

using RC = RunnerConfig;
using LD = LiftDetectionConfig;

// These are fallbacks for keys left out of a present block, and they differ from the record's
// defaults. Without obs_index, pos stays 0; with the block but no pos it becomes 10, 13 or 9 by
// section. The offsets depend on each other: WalkConfig's 10, 32 and 54 leave 22 slots each for
// positions and velocities, TerrainConfig's 9, 22 and 35 leave 13. Moving one index therefore
// usually means moving those after it.
constexpr KeyRow<RC> kObsIndexKeys[] = {
    IntKey("imu_omega", &RC::obs_index_imu_omega, 0),
    IntKey("imu_euler", &RC::obs_index_imu_euler, {-1, kNotRead, -1}),
    IntKey("imu_gravity", &RC::obs_index_imu_gravity, {kNotRead, 3, -1}),
    IntKey("command", &RC::obs_index_command, {5, 6, 6}),
    IntKey("pattern", &RC::obs_index_pattern, {-1, kNotRead, -1}),
    IntKey("pose", &RC::obs_index_pose, {kNotRead, 9, kNotRead}),
    IntKey("pos", &RC::obs_index_pos, {10, 13, 9}),
    IntKey("vel", &RC::obs_index_vel, {32, 35, 22}),
    IntKey("action", &RC::obs_index_action, {54, 57, 35}),
    IntKey("cpg", &RC::obs_index_cpg, {72, 69, 48}),
    IntKey("phase", &RC::obs_index_phase, {-1, kNotRead, kNotRead}),
    IntKey("q_ref", &RC::obs_index_q_ref, {-1, kNotRead, kNotRead}),
};

// The first four scales have one fallback for all three sections. The pose and height scales are
// read by WbcConfig alone, so naming them in a WalkConfig or TerrainConfig block has no effect.
// Each fallback here equals the record's default.
constexpr KeyRow<RC> kObsScaleKeys[] = {
    FloatKey("dof_pos", &RC::obs_scale_dof_pos, 1.0),
    FloatKey("dof_vel", &RC::obs_scale_dof_vel, 0.05),
    FloatKey("lin_vel", &RC::obs_scale_lin_vel, 2.0),
    FloatKey("ang_vel", &RC::obs_scale_ang_vel, 1.0),
    FloatKey("pose_roll", &RC::obs_scale_pose_roll, {kNotRead, 2.0, kNotRead}),
    FloatKey("pose_pitch", &RC::obs_scale_pose_pitch, {kNotRead, 2.0, kNotRead}),
    FloatKey("pose_yaw", &RC::obs_scale_pose_yaw, {kNotRead, 0.5, kNotRead}),
    FloatKey("delta_base_height", &RC::obs_scale_delta_base_height, {kNotRead, 5.0, kNotRead}),
};

// The seven keys after right_yaw_decay_coef are WalkConfig's alone.
constexpr KeyRow<RC> kCommandScaleKeys[] = {
    FloatKey("cmd_x_min", &RC::cmd_x_min, {-0.3, -0.4, -0.6}),
    FloatKey("cmd_x_max", &RC::cmd_x_max, {0.4, 0.6, 0.6}),
    FloatKey("cmd_x_forward_bias_scale", &RC::cmd_x_forward_bias_scale, {1.316, 1.0, 1.0}),
    FloatKey("cmd_x_backward_bias_scale", &RC::cmd_x_backward_bias_scale, {1.6, 1.0, 1.0}),
    FloatKey("cmd_y_min", &RC::cmd_y_min, {-0.5, -0.5, -1.0}),
    FloatKey("cmd_y_max", &RC::cmd_y_max, {0.5, 0.5, 1.0}),
    FloatKey("cmd_y_forward_bias_scale", &RC::cmd_y_forward_bias_scale, {1.5, 1.0, 1.0}),
    FloatKey("cmd_y_backward_bias_scale", &RC::cmd_y_backward_bias_scale, {1.5, 1.0, 1.0}),
    FloatKey("cmd_yaw_scale", &RC::cmd_yaw_scale, {0.8, 1.5, 2.0}),
    FloatKey("cmd_yaw_bias_scale", &RC::cmd_yaw_bias_scale, {1.5, kNotRead, kNotRead}),
    FloatKey("cmd_yaw_left_bias_scale", &RC::cmd_yaw_left_bias_scale, {1.177, 1.0, 1.0}),
    FloatKey("cmd_yaw_right_bias_scale", &RC::cmd_yaw_right_bias_scale, {1.177, 1.0, 1.0}),
    FloatKey("cmd_x_threshold_zeroing", &RC::cmd_x_threshold_zeroing, 0.1),
    FloatKey("cmd_y_threshold_zeroing", &RC::cmd_y_threshold_zeroing, {0.1, 0.1, 0.2}),
    FloatKey("cmd_yaw_threshold_zeroing", &RC::cmd_yaw_threshold_zeroing, {0.1, 0.1, 0.5}),
    FloatKey("yaw_vel_cmd_max", &RC::yaw_vel_cmd_max, {0.785, 0.785, 0.92}),
    FloatKey("yaw_vel_cmd_min", &RC::yaw_vel_cmd_min, 0.2),
    FloatKey("left_yaw_decay_coef", &RC::left_yaw_decay_coef, {0.5, 0.5, 0.8}),
    FloatKey("right_yaw_decay_coef", &RC::right_yaw_decay_coef, {0.5, 0.5, 0.8}),
    FloatKey("cmd_yaw_min", &RC::cmd_yaw_min, {-0.78, kNotRead, kNotRead}),
    FloatKey("cmd_yaw_max", &RC::cmd_yaw_max, {0.78, kNotRead, kNotRead}),
    FloatKey("cpg_cmd_y", &RC::cpg_cmd_y, {2.2, kNotRead, kNotRead}),
    FloatKey("cpg_cmd_yaw", &RC::cpg_cmd_yaw, {1.0, kNotRead, kNotRead}),
    FloatKey("cmd_y_max_bias_scale", &RC::cmd_y_max_bias_scale, {1.0, kNotRead, kNotRead}),
    FloatKey("cmd_y_min_bias_scale", &RC::cmd_y_min_bias_scale, {1.0, kNotRead, kNotRead}),
};

// Read by WalkConfig and WbcConfig.
constexpr KeyRow<RC> kFilterKeys[] = {
    FloatKey("imu_vel_cutoff_freq", &RC::imu_vel_cutoff_freq, 100.0),
    FloatListKey("q_vel_cutoff_freq", &RC::q_vel_cutoff_freq),
};

// The switch has a table of its own because it sits directly under foot_align, while the
// thresholds lie in nested blocks. A present block that omits it sets false, even if an earlier
// section had turned alignment on.
constexpr KeyRow<RC> kFootAlignKeys[] = {
    BoolKey("enable", &RC::foot_align_enable, false),
};

constexpr KeyRow<RC> kBalanceKeys[] = {
    FloatKey("forward_walk_to_stand", &RC::balance_forward_walk_to_stand, {0.02, 0.02, 0.03}),
    FloatKey("backward_walk_to_stand", &RC::balance_backward_walk_to_stand, -0.02),
    FloatKey("left_walk_to_stand", &RC::balance_left_walk_to_stand, {0.04, 0.04, 0.03}),
    FloatKey("right_walk_to_stand", &RC::balance_right_walk_to_stand, {-0.04, -0.04, -0.03}),
    FloatKey("forward_stand_to_walk", &RC::balance_forward_stand_to_walk, {0.03, 0.03, 0.04}),
    FloatKey("backward_stand_to_walk", &RC::balance_backward_stand_to_walk, -0.03),
    FloatKey("left_stand_to_walk", &RC::balance_left_stand_to_walk, {0.06, 0.06, 0.05}),
    FloatKey("right_stand_to_walk", &RC::balance_right_stand_to_walk, {-0.06, -0.06, -0.05}),
};

constexpr KeyRow<RC> kAlignmentKeys[] = {
    FloatKey("x_walk_to_stand", &RC::alignment_x_walk_to_stand, 0.025),
    FloatKey("x_stand_to_walk", &RC::alignment_x_stand_to_walk, 0.035),
    FloatKey("y_min_walk_to_stand", &RC::alignment_y_min_walk_to_stand, {0.15, 0.15, 0.13}),
    FloatKey("y_max_walk_to_stand", &RC::alignment_y_max_walk_to_stand, 0.23),
    FloatKey("y_min_stand_to_walk", &RC::alignment_y_min_stand_to_walk, {0.13, 0.13, 0.115}),
    FloatKey("y_max_stand_to_walk", &RC::alignment_y_max_stand_to_walk, 0.25),
};

constexpr KeyRow<RC> kCpgSettingKeys[] = {
    FloatKey("near_zero_motion", &RC::near_zero_motion, 0.1),
    FloatKey("euler_stand_x_abs", &RC::euler_stand_x_abs, 0.1),
    FloatKey("euler_stand_y_min", &RC::euler_stand_y_min, -0.05),
    FloatKey("euler_stand_y_max", &RC::euler_stand_y_max, 0.125),
    FloatKey("euler_need_stand_x_abs", &RC::euler_need_stand_x_abs, 0.05),
    FloatKey("euler_need_stand_y_min", &RC::euler_need_stand_y_min, -0.03),
    FloatKey("euler_need_stand_y_max", &RC::euler_need_stand_y_max, 0.1),
    FloatKey("move_cmd_min", &RC::move_cmd_min, -0.01),
    FloatKey("move_cmd_max", &RC::move_cmd_max, 0.01),
};

// WbcConfig reads neither drift block; its column repeats WalkConfig's.
constexpr KeyRow<RC> kYawDriftKeys[] = {
    BoolKey("enable", &RC::yaw_drift_enable, false),
    FloatKey("stationary_threshold", &RC::yaw_drift_stationary_threshold, 0.1),
    FloatKey("yaw_cmd_threshold", &RC::yaw_drift_yaw_cmd_threshold, 0.001),
    FloatKey("kp", &RC::yaw_drift_kp, {1.6, 1.6, 10.0}),
    FloatKey("kd", &RC::yaw_drift_kd, {0.1, 0.1, 0.5}),
    FloatKey("max_correction", &RC::yaw_drift_max_correction, {0.2, 0.2, 0.4}),
    FloatKey("start_correct_threshold", &RC::yaw_drift_start_correct_threshold, 0.02),
    BoolKey("log_enable", &RC::yaw_drift_log_enable, false),
    IntKey("log_interval", &RC::yaw_drift_log_interval, 50),
};

// The two output indices depend on the policy's layout, hence 22 and 23 for WalkConfig but 13 and
// 14 for TerrainConfig. TerrainConfig also raises kp_x and max_correction_x by the same factor,
// 3.0 to 4.5 and 0.1 to 0.15, so the ratio of cap to gain stays the same.
constexpr KeyRow<RC> kVelocityDriftKeys[] = {
    BoolKey("enable", &RC::velocity_drift_enable, false),
    IntKey("output_vx_index", &RC::velocity_drift_output_vx_index, {22, 22, 13}),
    IntKey("output_vy_index", &RC::velocity_drift_output_vy_index, {23, 23, 14}),
    FloatKey("move_cmd_threshold", &RC::velocity_drift_move_cmd_threshold, 0.08),
    FloatKey("orthogonal_cmd_threshold", &RC::velocity_drift_orthogonal_cmd_threshold, 0.05),
    FloatKey("kp_x", &RC::velocity_drift_kp_x, {3.0, 3.0, 4.5}),
    FloatKey("kd_x", &RC::velocity_drift_kd_x, {0.1, 0.1, 0.2}),
    FloatKey("kp_y", &RC::velocity_drift_kp_y, 1.0),
    FloatKey("kd_y", &RC::velocity_drift_kd_y, 0.1),
    FloatKey("max_correction_x", &RC::velocity_drift_max_correction_x, {0.1, 0.1, 0.15}),
    FloatKey("max_correction_y", &RC::velocity_drift_max_correction_y, 0.08),
    FloatKey("vel_filter_alpha", &RC::velocity_drift_vel_filter_alpha, 0.2),
    BoolKey("log_enable", &RC::velocity_drift_log_enable, false),
    BoolKey("log_as_warn", &RC::velocity_drift_log_as_warn, false),
    IntKey("log_interval", &RC::velocity_drift_log_interval, 50),
};

// The detector's fallbacks (0.6, 1, 8.0) are deliberately not the record defaults (0.8, 5, 3.0): a present
// block switches to the tuned detector settings even for the keys it leaves out.
constexpr KeyRow<LD> kLiftDetectorKeys[] = {
    BoolKey("enabled", &LD::enabled, false),
    PathKey("detector_policy_path", &LD::detector_policy_path),
    IntKey("obs_start_index", &LD::obs_start_index, 44),
    IntKey("obs_nums", &LD::obs_nums, 75),
    IntKey("history_len", &LD::history_len, 10),
    FloatKey("logit_ema_alpha", &LD::logit_ema_alpha, 0.35),
    FloatKey("lift_threshold", &LD::lift_threshold, 0.6),
    IntKey("lift_debounce", &LD::lift_debounce, 1),
    FloatKey("joint_velocity_threshold", &LD::joint_velocity_threshold, 8.0),
    FloatKey("high_prob_threshold", &LD::high_prob_threshold, 0.2),
    FloatKey("hard_max_velocity", &LD::hard_max_velocity, 13.0),
};

// Unlike the other enable switches in these tables, this one falls back to true. A block that
// lists only thresholds therefore leaves detection on, and turns it back on if an earlier section
// had disabled it.
constexpr KeyRow<RC> kFallDetectionKeys[] = {
    BoolKey("enable", &RC::fall_detection_enable, true),
    FloatKey("fall_delta_threshold", &RC::fall_delta_threshold, 75.0),
    IntKey("fall_count_threshold", &RC::fall_count_threshold, 10),
    FloatKey("gyro_norm_threshold_rad_s", &RC::gyro_norm_threshold_rad_s, -1.0),
    FloatKey("fall_delta_soft_threshold", &RC::fall_delta_soft_threshold, -1.0),
    IntKey("gyro_fall_count_threshold", &RC::gyro_fall_count_threshold, 3),
    FloatKey("stand_arm_delta", &RC::stand_arm_delta, 45.0),
    FloatKey("standing_threshold", &RC::standing_threshold, 0.7),
    FloatKey("lying_face_up_threshold", &RC::lying_face_up_threshold, 0.7),
    FloatKey("lying_face_down_threshold", &RC::lying_face_down_threshold, 0.7),
};

// WalkConfig reads its own window keys (with the transition_duration alternative) in its custom reader.
constexpr KeyRow<CustomConfig> kCustomWindowKeys[] = {
    FloatKey("transition_window_duration", &CustomConfig::transition_window_duration, {kNotRead, 0.2, 0.2}),
};

// WbcConfig resets the limits to fixed values; TerrainConfig only changes what it names, and never touches
// the backward deceleration.
constexpr KeyRow<RC> kAccelerationKeys[] = {
    FloatKey("acc_x", &RC::acc_x, {0.3, 0.3, kKeepCurrent}),
    FloatKey("acc_y", &RC::acc_y, {0.3, 0.3, kKeepCurrent}),
    FloatKey("acc_yaw", &RC::acc_yaw, {1.5, 1.5, kKeepCurrent}),
    FloatKey("dec_x", &RC::dec_x, {5.0, 5.0, kKeepCurrent}),
    FloatKey("dec_y", &RC::dec_y, {2.0, 2.0, kKeepCurrent}),
    FloatKey("dec_yaw", &RC::dec_yaw, {3.0, 3.0, kKeepCurrent}),
    FloatKey("dec_x_backward", &RC::dec_x_backward, {5.0, 5.0, kNotRead}),
};

// Read by WalkConfig and TerrainConfig.
constexpr KeyRow<RC> kShoulderKeys[] = {
    FloatListKey("shoulder_pitch_cmd_full_scale", &RC::shoulder_pitch_cmd_full_scale, Presence::kWhenPresent),
    FloatListKey("shoulder_pitch_cmd_scale_weights", &RC::shoulder_pitch_cmd_scale_weights,
                 Presence::kWhenPresent),
};

// `tau_limit` is the older name of `tau_clip`, accepted by WalkConfig only; `tau_clip` wins when both exist.
constexpr KeyRow<RC> kTauClipKeys[] = {
    FloatListKey("tau_clip", &RC::tau_clip, Presence::kWhenPresent),
};
// The row writes the same field as tau_clip. The plain 0.0 in the first column, in place of
// kNotRead, is what opens the key to WalkConfig.
constexpr KeyRow<RC> kTauLimitKeys[] = {
    FloatListKey("tau_limit", &RC::tau_clip, Presence::kWhenPresent, {0.0, kNotRead, kNotRead}),
};

// A missing key writes 0.6 rather than keeping the current value, so a scale of 0.8 from an
// earlier section is lost when a later one calls the reader without naming the key.
constexpr KeyRow<RC> kGravityCompKeys[] = {
    FloatKey("gravity_comp_scale", &RC::gravity_comp_scale, 0.6),
};

}  // namespace

// `column` selects both the fallbacks and the set of keys that are read, so a caller must pass the
// column of the section it is reading. A wrong one would silently yield another policy's layout.
void ReadObsIndexIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                           RunnerConfig& config) {
  ReadBlockIfPresent(section, "obs_index", kObsIndexKeys, config, context, column);
}

void ReadObsScalesIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                            RunnerConfig& config) {
  ReadBlockIfPresent(section, "obs_scales", kObsScaleKeys, config, context, column);
}

// Sections layer key by key. If WalkConfig sets cmd_x_max to 0.5 and a later WbcConfig has a
// command_scales block without that key, the result is 0.6, not 0.5. Keys marked kNotRead,
// cmd_yaw_bias_scale among them, do survive from WalkConfig.
void ReadCommandScalesIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config) {
  ReadBlockIfPresent(section, "command_scales", kCommandScaleKeys, config, context, column);
}

// Both rows are the same for every column, so `column` does not change the result here; it keeps
// the signature in line with the other readers.
void ReadFilterIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                         RunnerConfig& config) {
  ReadBlockIfPresent(section, "filter", kFilterKeys, config, context, column);
}

void ReadFootAlignIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                            RunnerConfig& config) {
  // The block is opened by hand because it mixes a direct key with nested blocks. The test must
  // come first: yaml-cpp returns an invalid node for a missing key of a const node, and using that
  // node throws.
  if (!Has(section, "foot_align")) return;
  const YAML::Node block = section["foot_align"];
  ReadKeys(block, kFootAlignKeys, config, context, column);
  // Both nested blocks are looked up inside foot_align, not in the section, and each is optional
  // on its own. A file that tunes only balance keeps the alignment values already in the record.
  ReadBlockIfPresent(block, "balance", kBalanceKeys, config, context, column);
  ReadBlockIfPresent(block, "alignment", kAlignmentKeys, config, context, column);
}

void ReadCpgSettingsIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                              RunnerConfig& config) {
  ReadBlockIfPresent(section, "cpg_settings", kCpgSettingKeys, config, context, column);
}

// With only `enable: true` in the block, TerrainConfig gets kp 10.0, kd 0.5 and a cap of 0.4,
// while WalkConfig gets 1.6, 0.1 and 0.2.
void ReadYawDriftIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                           RunnerConfig& config) {
  ReadBlockIfPresent(section, "yaw_drift_correction", kYawDriftKeys, config, context, column);
}

// Key names such as enable and log_interval also occur in the yaw drift block. They do not clash,
// because each table is applied to its own block and writes its own fields.
void ReadVelocityDriftIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config) {
  ReadBlockIfPresent(section, "velocity_drift_correction", kVelocityDriftKeys, config, context, column);
}

void ReadLiftDetectorIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                               RunnerConfig& config) {
  // The target is the nested detector record, so obs_nums here sets the detector's own count and
  // leaves the policy's RunnerConfig::obs_nums alone. The context is needed for
  // detector_policy_path, which is a path key.
  ReadBlockIfPresent(section, "lift_detector", kLiftDetectorKeys, config.lift_detector, context, column);
}

void ReadFallDetectionIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                                RunnerConfig& config) {
  ReadBlockIfPresent(section, "fall_detection", kFallDetectionKeys, config, context, column);
}

// Writes only the window duration inside config.custom; the other custom members are left alone.
// With WalkConfig's column the single row is kNotRead, so the call would change nothing.
void ReadCustomWindowIfPresent(const YAML::Node& section, Column column, const SectionContext& context,
                               RunnerConfig& config) {
  ReadBlockIfPresent(section, "custom", kCustomWindowKeys, config.custom, context, column);
}

// These keys sit directly in the section, so there is no block whose absence could skip them. If
// WalkConfig leaves dec_x at 4.0, a WbcConfig that does not mention it resets it to 5.0, whereas a
// TerrainConfig keeps the 4.0.
void ReadAccelerationKeys(const YAML::Node& section, Column column, const SectionContext& context,
                          RunnerConfig& config) {
  ReadKeys(section, kAccelerationKeys, config, context, column);
}

// The two lists are independent, so a section may replace one and keep the other. When neither is
// named, the lists already in the record remain.
void ReadShoulderLists(const YAML::Node& section, Column column, const SectionContext& context,
                       RunnerConfig& config) {
  ReadKeys(section, kShoulderKeys, config, context, column);
}

void ReadTorqueLimits(const YAML::Node& section, Column column, const SectionContext& context,
                      RunnerConfig& config) {
  // The choice depends only on whether tau_clip exists. Two tables are used because both rows
  // write one field: in a single table the row read last would win, and the older name could
  // override the newer.
  if (Has(section, "tau_clip")) {
    ReadKeys(section, kTauClipKeys, config, context, column);
  } else {
    // Only WalkConfig can read anything here. For the other two columns the row is kNotRead, so
    // without tau_clip they keep the limits already in the record.
    ReadKeys(section, kTauLimitKeys, config, context, column);
  }
}

void ReadGravityCompScale(const YAML::Node& section, Column column, const SectionContext& context,
                          RunnerConfig& config) {
  ReadKeys(section, kGravityCompKeys, config, context, column);
}

}  // namespace runner_yaml
}  // namespace vopa_core
