// WalkRunRunner: the standard walking runner. A learned policy evaluated by
// RlRunnerBase on every policy tick, clocked by the gait oscillators, fed with
// the operator's shaped velocity command (with drift corrections), swinging
// the shoulders with the gait and holding the arms against gravity with a
// feed-forward torque. It never ends by itself; an action switch replaces it.
//
// The command shaping, stand/walk gate and drift corrections are the
// WalkingCommand it shares with the blind-terrain runner; the gait timing, leg
// kinematics, gravity model, shoulder swing and observation writing are the
// shared free functions of locomotion/. The members below keep the names the
// other policy runners use and are thin calls into them.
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
#include "locomotion/gravity_compensation.h"
#include "locomotion/leg_kinematics.h"
#include "runners/joint_order.h"
#include "runners/rl_runner_base.h"
#include "runners/walking_command.h"

namespace vopa_core {

class WalkRunRunner : public RlRunnerBase {
 public:
  WalkRunRunner();
  ~WalkRunRunner() override;

  void Configure(const RunnerConfig& config) override;
  // The base's set-up, then the observation layout checked against the final
  // observation size: a layout that drops entries is reported here, once.
  void Init(HalInterface* hal) override;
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

  // Gait gate and leg kinematics.
  Eigen::Vector3f ComputeLegAnklePosition(const std::vector<float>& positions, int first, bool left) const;
  AnkleHipPositions ComputeAnkleHipPositions(const std::vector<JointState>& joints);
  void UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints, const ImuState& imu);

  // Arm gravity compensation.
  void ComputeGravityCompensation();
  void PublishPdCommandsWithArmGravityCompensation();

  // Drift corrections, each behind its own guard.
  void ApplyVelocityDriftCorrection();
  void ApplyYawDriftCorrection(float current_yaw, float cmd_yaw, float omega, float& yaw);

  // Command shaping with the command filter, stand/walk gate (with foot
  // alignment when configured) and drift corrections with the configured
  // velocity gains.
  WalkingCommand walking_;

  // --- gravity compensation -----------------------------------------------
  // Waist joint 13 and arm joints 14–20; the same list selects the last
  // actions left out of the observation.
  std::vector<int32_t> gc_arm_joints_{13, 14, 15, 16, 17, 18, 19, 20};
  std::vector<float> gravity_torques_;

 private:
  // Positions and velocities of the action_seq joints of `joints` into
  // action_q_ and action_dq_ (0 for a joint the activation did not find),
  // through the activation's index table.
  void ReadActionJoints(const std::vector<JointState>& joints);

  // Writes this tick's observation into `out` (zeroed first) and returns the
  // entries the layout dropped, which depend on the layout and the sizes only.
  std::size_t WriteObservation(const std::vector<JointState>& joints, const ImuState& imu,
                               std::vector<float>& out);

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
};

}  // namespace vopa_core
