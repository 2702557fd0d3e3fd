// BlindTerrainRunner: the learned walking policy for uneven ground without
// terrain perception. The policy sees proprioception (IMU, joints, last
// actions), the shaped operator command and a two-value gait phase; the runner
// shapes the command, corrects drift with built-in gains, gates the gait
// oscillators, swings the shoulders with a phase offset and holds the arms
// against gravity with a feed-forward torque. It commands every `seq` joint,
// whose first entries must be the `action_seq` joints in order; joints beyond
// the policy's outputs are held at their defaults. It never ends by itself; an
// action switch replaces it.
//
// The shaping, gait timing, gate, drift corrections, shoulder swing, gravity
// model, action blend and observation writing are the shared free functions of
// this folder, called with the blind-terrain options.
//
// Created by the action manager for a "Terrain" runner file or a runner name
// containing "terrain"; one object per activation. Control thread only.
// Options and index tables are built in Configure and PreRunOnce; a tick
// allocates nothing and looks no joint up by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "locomotion/body_model.h"
#include "locomotion/command_shaping.h"
#include "locomotion/drift_correction.h"
#include "locomotion/gait_timing.h"
#include "locomotion/gravity_compensation.h"
#include "locomotion/stand_walk_gate.h"
#include "runners/joint_order.h"
#include "runners/rl_runner_base.h"

namespace vopa_core {

class BlindTerrainRunner : public RlRunnerBase {
 public:
  BlindTerrainRunner();
  ~BlindTerrainRunner() override;

  // The base's configuration, the check that `seq` begins with the
  // `action_seq` joints, then the option and command tables.
  void Configure(const RunnerConfig& config) override;
  // The base's set-up, then the observation layout check against the final
  // observation size.
  void Init(HalInterface* hal) override;
  // The base's activation (every seq joint held at its measured pose), then
  // the places of the risk joints and the batch order.
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  std::string Name() const override { return "blind_terrain"; }

  float GetRiskProtectionWeight() const;
  void ApplyRiskProtectionTargetBlend();

 protected:
  void BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) override;
  void ProcessActions(const std::vector<JointState>& joints, const ImuState& imu) override;
  void ProcessRawModelOutput(const std::vector<float>& output) override;
  bool ShouldExit() const override { return false; }
  void UpdateVelocityCommand(float dt) override;
  // `seq` (which begins with the action_seq joints), or action_seq when it
  // does not.
  const std::vector<std::string>& CommandedJoints() const override;

  // Command shaping.
  void BuildVelocityCommandFromHal();

  // Stand/walk gate (no foot kinematics in this runner).
  void UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints, const ImuState& imu);

  // Arm gravity compensation over `seq`.
  void ComputeGravityCompensation();
  void PublishPdCommandsWithArmGravityCompensation();

  // Drift corrections.
  void UpdateModelVelocityEstimate(const std::vector<float>& output);
  void ApplyVelocityDriftCorrection();
  void ApplyYawDriftCorrection(float current_yaw, float cmd_yaw, float omega, float& yaw);

  // --- command shaping ----------------------------------------------------
  VelocityCommand target_cmd_;
  VelocityCommand smoothed_cmd_;
  VelocityCommand gait_cmd_;
  VelocityCommand policy_cmd_;

  // --- stand/walk gate ----------------------------------------------------
  std::array<float, 4> cpg_output_{1.0f, 0.0f, -1.0f, 0.0f};
  int32_t min_walk_ticks_ = 50;
  int64_t walk_ticks_ = 0;

  // --- gravity compensation: the eight arm joints -------------------------
  std::vector<int32_t> gc_arm_joints_{14, 15, 16, 17, 18, 19, 20, 21};
  std::vector<float> gravity_torques_;

  // --- drift corrections --------------------------------------------------
  std::array<float, 2> model_vel_raw_{0.0f, 0.0f};
  std::array<float, 2> model_vel_est_{0.0f, 0.0f};
  bool model_vel_valid_ = false;
  bool model_vel_warned_ = false;
  std::array<float, 2> drift_prev_err_{0.0f, 0.0f};
  float yaw_ref_ = 0.0f;
  bool yaw_ref_reset_ = true;
  // Cleared for the rest of the activation by a model output without the
  // velocity indices.
  bool drift_enabled_ = true;
  int32_t drift_mode_ = 0;  // DriftMode of the last policy tick
  // The built-in velocity-drift settings (indices 13/14, thresholds
  // 0.08/0.05, gains 4.5/0.2 and 1.0/0.1, limits 0.15/0.08, weight 0.2).
  const VelocityDriftOptions drift_settings_ = VelocityDriftOptions::BlindTerrain();

  // Process-wide call counters of the throttled lines, over every
  // blind-terrain runner: each line is written on the counter's first call and
  // every n-th call after it.
  struct LogCounters {
    int process_actions = 0;  // "[ProcessActions]", every 50
    int shoulder_pitch = 0;   // "[ShoulderPitch]", every 50
    int cpg_status = 0;       // "[CPG] stand=", every 50
    int fk_warning = 0;       // "[CPG] FK not available", every 100
  };
  static LogCounters log_counters_;

 private:
  void LogProcessActions(float ratio) const;
  void LogShoulderPitch(float scale, float default_pos, float left, float right) const;

  // Options resolved from the configuration in Configure.
  CommandShapingOptions shaping_;
  StandWalkGateOptions gate_;
  YawDriftOptions yaw_drift_;
  // False when seq does not begin with the action_seq joints: policy target i
  // would go to another joint than action i, so no policy target is staged.
  bool joint_lists_match_ = true;
  TerrainGaitRanges gait_ranges_;
  std::vector<ArmGcJoint> gc_joints_;  // per seq joint

  // Tables of the activation and reused per-tick buffers.
  std::vector<int> risk_index_;  // place in last_joints_ per risk joint, -1 if not there
  std::vector<float> seq_pos_;
  std::vector<float> seq_vel_;
  BodyJointArray body_positions_{};
  BodyJointArray body_torques_{};
  std::vector<JointCommand> commands_;
  std::vector<JointCommand> ordered_commands_;
  JointStateOrder joint_order_;

  bool obs_layout_warned_ = false;
  int non_finite_cmd_logs_ = 0;
  int non_finite_vel_logs_ = 0;
};

}  // namespace vopa_core
