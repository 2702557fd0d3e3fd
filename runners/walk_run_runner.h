// WalkRunRunner: the standard walking runner. A learned policy evaluated by
// RlRunnerBase on every policy tick, clocked by the gait oscillators, fed with
// the operator's shaped velocity command (with drift corrections), swinging
// the shoulders with the gait and holding the arms against gravity with a
// feed-forward torque. It never ends by itself; an action switch replaces it.
//
// The shaping, gait timing, stand/walk gate, leg kinematics, gravity model,
// shoulder swing, drift corrections and observation writing are the shared
// free functions of this folder; the members below keep the names the other
// policy runners use and are thin calls into them.
//
// Created by the action manager for a "Walk" runner file or a runner name
// containing "walk"; one object per activation. Control thread only. Options
// and index tables are built in Configure and PreRunOnce; a tick allocates
// nothing and looks no joint up by name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "locomotion/body_model.h"
#include "locomotion/command_shaping.h"
#include "locomotion/drift_correction.h"
#include "locomotion/gravity_compensation.h"
#include "locomotion/leg_kinematics.h"
#include "locomotion/low_pass_filter.h"
#include "locomotion/stand_walk_gate.h"
#include "runners/joint_order.h"
#include "runners/rl_runner_base.h"

namespace vopa_core {

class WalkRunRunner : public RlRunnerBase {
 public:
  WalkRunRunner();
  ~WalkRunRunner() override;

  void Configure(const RunnerConfig& config) override;
  // The base's activation, then the place of every action_seq joint in the
  // base's joint layout for the per-tick reads, and the batch order.
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  std::string Name() const override { return "walk_run"; }

 protected:
  void BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) override;
  void ProcessActions(const std::vector<JointState>& joints, const ImuState& imu) override;
  void ProcessRawModelOutput(const std::vector<float>& output) override;
  bool ShouldExit() const override { return false; }
  void UpdateVelocityCommand(float dt) override;

  // Command shaping.
  void BuildVelocityCommandFromCpg();

  // Gait gate and leg kinematics.
  Eigen::Vector3f ComputeLegAnklePosition(const std::vector<float>& positions, int first, bool left) const;
  AnkleHipPositions ComputeAnkleHipPositions(const std::vector<JointState>& joints);
  void UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints, const ImuState& imu);

  // Arm gravity compensation.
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
  std::array<LowPassFilter, 3> cmd_filters_;  // forward, lateral, yaw
  bool cmd_filter_enabled_ = false;

  // --- stand/walk gate ----------------------------------------------------
  std::array<float, 4> cpg_output_{1.0f, 0.0f, -1.0f, 0.0f};
  int32_t min_walk_ticks_ = 50;
  int64_t walk_ticks_ = 0;

  // --- gravity compensation -----------------------------------------------
  // Waist joint 13 and arm joints 14–20; the same list selects the last
  // actions left out of the observation.
  std::vector<int32_t> gc_arm_joints_{13, 14, 15, 16, 17, 18, 19, 20};
  std::vector<float> gravity_torques_;

  // --- drift corrections --------------------------------------------------
  std::array<float, 2> model_vel_raw_{0.0f, 0.0f};
  std::array<float, 2> model_vel_est_{0.0f, 0.0f};
  bool model_vel_valid_ = false;
  bool model_vel_warned_ = false;
  std::array<float, 2> drift_prev_err_{0.0f, 0.0f};
  float yaw_ref_ = 0.0f;
  bool yaw_ref_reset_ = true;

 private:
  // Positions and velocities of the action_seq joints of `joints` into
  // action_q_ and action_dq_ (0 for a joint the activation did not find),
  // through the activation's index table.
  void ReadActionJoints(const std::vector<JointState>& joints);

  // Options resolved from the configuration in Configure.
  CommandShapingOptions shaping_;
  StandWalkGateOptions gate_;
  VelocityDriftOptions velocity_drift_;
  YawDriftOptions yaw_drift_;
  std::vector<ArmGcJoint> gc_joints_;          // per action_seq joint
  std::vector<std::size_t> observed_actions_;  // action_buf_ positions in the observation

  // Tables of the activation and reused per-tick buffers.
  std::vector<int> action_index_;  // place in last_joints_ per action_seq joint
  std::vector<float> seq_pos_;
  std::vector<float> seq_vel_;
  std::vector<float> action_q_;
  std::vector<float> action_dq_;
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
