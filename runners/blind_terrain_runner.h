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
// The command shaping, gate and drift corrections are the WalkingCommand it
// shares with the walk-run runner; the gait timing, shoulder swing, gravity
// model, action blend and observation writing are the shared free functions
// of locomotion/, called with the blind-terrain options.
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
#include "locomotion/gait_timing.h"
#include "locomotion/gravity_compensation.h"
#include "runners/joint_order.h"
#include "runners/rl_runner_base.h"
#include "runners/walking_command.h"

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

  // Stand/walk gate (no foot kinematics in this runner).
  void UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints, const ImuState& imu);

  // Arm gravity compensation over `seq`.
  void ComputeGravityCompensation();
  void PublishPdCommandsWithArmGravityCompensation();

  // Drift corrections with their mode and heading logs.
  void ApplyVelocityDriftCorrection();
  void ApplyYawDriftCorrection(float current_yaw, float cmd_yaw, float omega, float& yaw);

  // Command shaping, stand/walk gate (no foot alignment) and drift
  // corrections with the built-in velocity settings (indices 13/14,
  // thresholds 0.08/0.05, gains 4.5/0.2 and 1.0/0.1, limits 0.15/0.08,
  // weight 0.2).
  WalkingCommand walking_;

  // --- gravity compensation: the eight arm joints -------------------------
  std::vector<int32_t> gc_arm_joints_{14, 15, 16, 17, 18, 19, 20, 21};
  std::vector<float> gravity_torques_;

  // --- drift corrections --------------------------------------------------
  // Cleared for the rest of the activation by a model output without the
  // velocity indices.
  bool drift_enabled_ = true;
  int32_t drift_mode_ = 0;  // DriftMode of the last policy tick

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
};

}  // namespace vopa_core
