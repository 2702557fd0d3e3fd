// WbcRunner: the whole-body-control policy runner. The policy sees the IMU,
// the joints, its last actions and the gait oscillators, with a velocity and
// pose command that are held at zero, so its stand/walk gate never leaves
// standing. It commands the `action_seq` joints, which must be the first
// entries of `seq`; every other `seq` joint is held at its default position
// with the default gains. It never ends by itself; an action switch replaces
// it.
//
// The gate, leg kinematics, PD command fill, joint-state order and
// observation writing are the shared free functions of this folder, called
// with the whole-body-control options.
//
// Created by the action manager for a "Wbc" runner file or a runner name
// containing "wbc"; one object per activation. Control thread only. Tables
// are built in Configure and PreRunOnce; a tick allocates nothing and looks no
// joint up by name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "locomotion/body_model.h"
#include "locomotion/gravity_compensation.h"
#include "locomotion/leg_kinematics.h"
#include "locomotion/stand_walk_gate.h"
#include "runners/joint_order.h"
#include "runners/rl_runner_base.h"

namespace vopa_core {

// Roll, pitch, yaw and delta base height of the body pose command.
struct PoseCommand {
  float roll = 0.0f;
  float pitch = 0.0f;
  float yaw = 0.0f;
  float delta_base_height = 0.0f;
};

class WbcRunner : public RlRunnerBase {
 public:
  WbcRunner();
  ~WbcRunner() override;

  // The base's configuration, the decimation line, the check that `seq`
  // begins with the `action_seq` joints, and the command tables.
  void Configure(const RunnerConfig& config) override;
  // The base's set-up, then the observation layout check against the final
  // observation size.
  void Init(HalInterface* hal) override;
  // The base's activation (every seq joint held at its measured pose), then
  // the batch order.
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) override;
  std::string Name() const override { return "wbc"; }

 protected:
  void BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) override;
  void ProcessActions(const std::vector<JointState>& joints, const ImuState& imu) override;
  bool ShouldExit() const override { return false; }
  void UpdateVelocityCommand(float dt) override;
  void PublishReturnPhaseCommands(const std::vector<float>& targets) override;
  // `seq` (which begins with the action_seq joints), or action_seq when it
  // does not; the activation batch is staged like the policy ticks'.
  const std::vector<std::string>& CommandedJoints() const override;
  void PublishStartPose() override;

  // Gait gate and leg kinematics (joint names from `seq`).
  Eigen::Vector3f ComputeLegAnklePosition(const std::vector<float>& positions, int first, bool left) const;
  AnkleHipPositions ComputeAnkleHipPositions(const std::vector<JointState>& joints);
  void UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints, const ImuState& imu);

  VelocityCommand smoothed_cmd_;
  VelocityCommand target_cmd_;
  PoseCommand pose_cmd_;
  std::array<float, 4> cpg_output_{1.0f, 0.0f, -1.0f, 0.0f};
  int32_t min_walk_ticks_ = 100;
  int64_t walk_ticks_ = 0;

 private:
  // Stages one command per seq joint: the first action_seq-many at
  // `policy_targets`, the others at their defaults, blended in from the
  // activation pose with `ratio` (1: the defaults).
  void PublishSeqCommands(const std::vector<float>& policy_targets, float ratio);

  StandWalkGateOptions gate_;
  // False when seq does not begin with the action_seq joints: policy target i
  // would go to another joint than action i, so no policy target is staged.
  bool joint_lists_match_ = true;
  std::vector<ArmGcJoint> seq_gains_;  // per seq joint; no feed-forward
  std::vector<float> seq_targets_;     // the last staged target per seq joint

  std::vector<float> seq_pos_;
  std::vector<float> seq_vel_;
  std::vector<JointCommand> commands_;
  std::vector<JointCommand> ordered_commands_;
  JointStateOrder joint_order_;

  bool obs_layout_warned_ = false;
  int refused_publish_logs_ = 0;
};

}  // namespace vopa_core
