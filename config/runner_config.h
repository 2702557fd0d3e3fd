// RunnerConfig: every setting any runner may need, in one flat value record.
//
// One runner YAML file fills one record (ConfigParser::ParseRunnerConfig). The
// action manager reads `model_type` to pick the runner class and hands the
// record to the runner's Configure, which copies it; every runner owns its copy
// for its whole life. The record holds no pointers, so copies are independent
// and any thread may read its own copy. Fields a runner has no use for are
// simply ignored.
//
// Default member initialisers are the values a field keeps when its section is
// absent from the runner file; the readers carry their own per-key fallbacks,
// which differ for some keys.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vopa_core {

// Joint gains and default pose of a policy runner.
struct RobotGains {
  std::vector<float> kps;
  std::vector<float> kds;
  std::vector<float> default_dof_pos;
  float default_kp = 30.0f;
  float default_kd = 1.0f;
};

// Named and free parameters of the `custom` block.
struct CustomConfig {
  float transition_window_duration = 0.2f;
  std::vector<float> stand_dof_pos;
  bool seed_history_obs = false;
  bool joint_pos_clip = false;
  std::map<std::string, float> float_params;
  std::map<std::string, std::vector<float>> vector_params;
};

// Gait ranges of the blind-terrain runner.
struct GaitConfig {
  std::vector<float> gait_air_ratio_range{0.4f, 0.5f};
  std::vector<float> gait_cycle_range{1.0f, 0.8f};
  std::vector<float> vel_norm_range{0.4f, 1.2f};
  bool gait_cycle_flexible = true;
  std::vector<float> gait_cycle_flexible_vel_norm_range{1.0f, 1.5f};
};

// Arm-guided walking settings; parsed and carried, read by no runner yet.
struct ArmGuideParams {
  bool enable = false;
  bool debug_enable = false;
  float dx_full_threshold = 0.1f;
  float dy_full_threshold = 0.06f;
  float dx_deadhand_threshold = 0.05f;
  float dy_deadhand_threshold = 0.03f;
  float r_on_threshold = 0.08f;
  float r_off_threshold = 0.05f;
  float l_on_threshold = 0.08f;
  float l_off_threshold = 0.05f;
  int drag_count_threshold = 20;
  std::vector<float> left_anchor_position{0.05f, 0.18f, 0.06f};
  std::vector<float> right_anchor_position{0.05f, -0.18f, 0.06f};
  bool spatial_deadzone_enable = false;
  std::vector<float> spatial_deadzone_min{-0.12f, -0.22f, 0.06f};
  std::vector<float> spatial_deadzone_max{0.12f, 0.22f, 0.6f};
  float forward_velocity_max = 0.6f;
  float backward_velocity_max = 0.5f;
  float lateral_velocity_max = 0.4f;
  float yaw_velocity_max = 1.25f;
  float toward_torso_yaw_gain = 2.67f;
  float both_arm_yaw_threshold = 0.1f;
  float linear_velocity_gain = 2.0f;
  float angular_velocity_gain = 2.0f;
  bool backward_yaw_reverse_enable = false;
  float left_wrist_x_threshold = -0.05f;
  float right_wrist_x_threshold = -0.05f;
  bool yaw_attenuation_enable = false;
  float yaw_attenuation_gain = 1.0f;
  float yaw_attenuation_threshold = 0.5f;
  std::vector<float> y_deadzone_left{0.18f, 0.28f};
  std::vector<float> y_deadzone_right{-0.28f, -0.18f};
};

// One joint whose target the risk protection blends toward `position`.
struct RiskProtectionJoint {
  std::string name;
  float position = 0.0f;
};

// Settings of the learned lift detector.
struct LiftDetectionConfig {
  bool enabled = false;
  std::string detector_policy_path;
  int obs_start_index = 44;
  int obs_nums = 75;
  int history_len = 10;
  float logit_ema_alpha = 0.35f;
  float lift_threshold = 0.8f;
  int lift_debounce = 5;
  float joint_velocity_threshold = 3.0f;
  float high_prob_threshold = 0.2f;
  float hard_max_velocity = 13.0f;
  // Inclusive (first, last) index ranges; no runner-file key fills them.
  std::vector<std::pair<int, int>> dead_zone_ranges;
};

struct RunnerConfig {
  // Base settings.
  std::string model_type = "Walk";
  bool use_debug = false;
  float dt = 0.002f;
  float policy_dt = 0.02f;
  std::string policy_type = "onnx";
  std::string policy_device = "cpu";
  std::string policy_path;
  std::string urdf_path;
  int obs_nums = 0;
  int q_nums = 0;
  int action_nums = 0;
  std::vector<std::string> seq;
  std::vector<std::string> action_seq;
  std::vector<float> action_scale;
  std::vector<float> activation;
  float imu_roll_offset = 0.0f;
  float imu_pitch_offset = 0.0f;
  int frame_stack = 5;
  float obs_clip = 18.0f;
  float action_clip = 18.0f;
  float wheel_reduction = 0.25f;
  float hip_reduction = 0.5f;
  RobotGains robot;

  // Observation layout: indices into the policy's observation vector.
  int obs_index_imu_omega = 0;
  int obs_index_imu_euler = -1;
  int obs_index_imu_gravity = -1;
  int obs_index_command = 0;
  int obs_index_pattern = -1;
  int obs_index_pose = -1;
  int obs_index_pos = 0;
  int obs_index_vel = 0;
  int obs_index_action = 0;
  int obs_index_cpg = 0;
  int obs_index_phase = -1;
  int obs_index_q_ref = -1;

  // Observation scales.
  float obs_scale_dof_pos = 1.0f;
  float obs_scale_dof_vel = 0.05f;
  float obs_scale_lin_vel = 2.0f;
  float obs_scale_ang_vel = 1.0f;
  float obs_scale_pose_roll = 2.0f;
  float obs_scale_pose_pitch = 2.0f;
  float obs_scale_pose_yaw = 0.5f;
  float obs_scale_delta_base_height = 5.0f;

  // Command scales: shaping of the operator's velocity command.
  float cmd_x_min = -0.3f;
  float cmd_x_max = 0.4f;
  float cmd_x_forward_bias_scale = 1.316f;
  float cmd_x_backward_bias_scale = 1.6f;
  float cmd_y_min = -0.5f;
  float cmd_y_max = 0.5f;
  float cmd_y_forward_bias_scale = 1.5f;
  float cmd_y_backward_bias_scale = 1.5f;
  float cmd_yaw_scale = 0.8f;
  float cmd_yaw_bias_scale = 1.5f;
  float cmd_yaw_left_bias_scale = 1.177f;
  float cmd_yaw_right_bias_scale = 1.177f;
  float cmd_x_threshold_zeroing = 0.1f;
  float cmd_y_threshold_zeroing = 0.1f;
  float cmd_yaw_threshold_zeroing = 0.1f;
  float yaw_vel_cmd_max = 0.785f;
  float yaw_vel_cmd_min = 0.2f;
  float left_yaw_decay_coef = 0.5f;
  float right_yaw_decay_coef = 0.5f;
  float cmd_yaw_min = -0.78f;
  float cmd_yaw_max = 0.78f;
  float cpg_cmd_y = 2.2f;
  float cpg_cmd_yaw = 1.0f;
  float cmd_y_max_bias_scale = 1.0f;
  float cmd_y_min_bias_scale = 1.0f;

  // Filters and custom parameters.
  float imu_vel_cutoff_freq = 100.0f;
  std::vector<float> q_vel_cutoff_freq;
  CustomConfig custom;

  // Stand/walk gate of the pattern generator.
  float near_zero_motion = 0.1f;
  float euler_stand_x_abs = 0.1f;
  float euler_stand_y_min = -0.05f;
  float euler_stand_y_max = 0.125f;
  float euler_need_stand_x_abs = 0.05f;
  float euler_need_stand_y_min = -0.03f;
  float euler_need_stand_y_max = 0.1f;
  float move_cmd_min = -0.01f;
  float move_cmd_max = 0.01f;

  // Yaw drift correction.
  bool yaw_drift_enable = false;
  float yaw_drift_stationary_threshold = 0.1f;
  float yaw_drift_yaw_cmd_threshold = 0.001f;
  float yaw_drift_kp = 1.6f;
  float yaw_drift_kd = 0.1f;
  float yaw_drift_max_correction = 0.2f;
  float yaw_drift_start_correct_threshold = 0.02f;
  bool yaw_drift_log_enable = false;
  int yaw_drift_log_interval = 50;

  // Foot alignment.
  bool foot_align_enable = false;
  float balance_forward_walk_to_stand = 0.02f;
  float balance_backward_walk_to_stand = -0.02f;
  float balance_left_walk_to_stand = 0.04f;
  float balance_right_walk_to_stand = -0.04f;
  float balance_forward_stand_to_walk = 0.03f;
  float balance_backward_stand_to_walk = -0.03f;
  float balance_left_stand_to_walk = 0.06f;
  float balance_right_stand_to_walk = -0.06f;
  float alignment_x_walk_to_stand = 0.025f;
  float alignment_x_stand_to_walk = 0.035f;
  float alignment_y_min_walk_to_stand = 0.15f;
  float alignment_y_max_walk_to_stand = 0.23f;
  float alignment_y_min_stand_to_walk = 0.13f;
  float alignment_y_max_stand_to_walk = 0.25f;

  // Airborne detection.
  bool airborne_detect_enable = false;
  int airborne_detect_window_frames = 20;
  int airborne_recover_window_frames = 10;

  // Velocity drift correction.
  bool velocity_drift_enable = false;
  int velocity_drift_output_vx_index = 22;
  int velocity_drift_output_vy_index = 23;
  float velocity_drift_move_cmd_threshold = 0.08f;
  float velocity_drift_orthogonal_cmd_threshold = 0.05f;
  float velocity_drift_kp_x = 3.0f;
  float velocity_drift_kd_x = 0.1f;
  float velocity_drift_kp_y = 1.0f;
  float velocity_drift_kd_y = 0.1f;
  float velocity_drift_max_correction_x = 0.1f;
  float velocity_drift_max_correction_y = 0.08f;
  float velocity_drift_vel_filter_alpha = 0.2f;
  bool velocity_drift_log_enable = false;
  bool velocity_drift_log_as_warn = false;
  int velocity_drift_log_interval = 50;

  GaitConfig gait;

  // Odometry yaw compensation.
  bool odom_enable = false;
  float odom_min_forward_cmd = 0.2f;
  float odom_user_y_deadband = 0.05f;
  float odom_user_yaw_deadband = 0.05f;
  float odom_kp_yaw = 1.0f;
  float odom_kd_yaw = 0.1f;
  float odom_max_cmd_yaw = 0.4f;
  float odom_max_yaw_comp_rate = 5.0f;
  float odom_max_yaw_err = 0.5f;
  int odom_yaw_comp_decimation = 2;
  int odom_log_decimation = 50;

  // Stop step.
  float stop_step_max_tilt = 0.15f;
  float stop_step_front_diff_thr = 0.05f;
  float stop_step_back_diff_thr = 0.05f;
  float stop_step_pos_diff_thr = 0.08f;

  // Gait timing and motion limits.
  float arm_phase_offset = 0.0f;
  float max_cycle_time = 0.7f;
  float min_cycle_time = 0.25f;
  float step_length = 0.6f;
  float acc_x = 0.3f;
  float acc_y = 0.3f;
  float acc_yaw = 1.5f;
  float dec_x = 5.0f;
  float dec_y = 2.0f;
  float dec_yaw = 3.0f;
  float dec_x_backward = 5.0f;
  bool walk_mode = true;
  bool switch_stand_walk = false;
  float stand_cmd_threshold = 0.05f;
  std::vector<std::string> stand_actions;
  std::vector<float> shoulder_pitch_cmd_full_scale{0.45f, 0.6f, 1.2f};
  std::vector<float> shoulder_pitch_cmd_scale_weights{1.0f, 0.4f, 0.6f};
  std::vector<float> tau_clip;
  float gravity_comp_scale = 0.6f;
  ArmGuideParams arm_guide_params;

  // Risk protection.
  bool risk_protection_enable = false;
  float risk_start_delta_deg = 15.0f;
  float risk_full_delta_deg = 40.0f;
  float risk_max_protection_weight = 0.83f;
  float risk_omega_start_rad_s = 1.0f;
  float risk_omega_full_rad_s = 3.0f;
  std::vector<RiskProtectionJoint> risk_protection_joints;

  LiftDetectionConfig lift_detector;

  // Fall detection.
  bool fall_detection_enable = true;
  float fall_delta_threshold = 75.0f;
  int fall_count_threshold = 10;
  float gyro_norm_threshold_rad_s = -1.0f;
  float fall_delta_soft_threshold = -1.0f;
  int gyro_fall_count_threshold = 3;
  float stand_arm_delta = 45.0f;
  float standing_threshold = 0.7f;
  float lying_face_up_threshold = 0.7f;
  float lying_face_down_threshold = 0.7f;

  // Stand-up routine.
  float first_phase_duration = 2.0f;
  float duration_to_default_pos = 3.0f;
  std::vector<float> default_pos;
  std::vector<float> stand_up_kps;
  std::vector<float> stand_up_kds;
  std::map<std::string, float> first_phase_joint_pos;
  bool mimic_enabled = false;
  std::string mimic_model_path;
  std::string mimic_trajectory_path;
  float mimic_dt = 0.02f;
  float mimic_action_scale = 0.25f;
  float mimic_transition_window = 0.4f;
  std::vector<float> mimic_kps;
  std::vector<float> mimic_kds;
  std::vector<float> mimic_default_dof_pos;
  bool gravity_guard_enable = false;
  std::string gravity_guard_path;
  float gravity_guard_threshold_deg = 30.0f;
  int gravity_guard_count_threshold = 1;
  std::string gravity_guard_target_action = "DAMPING_DEFAULT";
};

}  // namespace vopa_core
