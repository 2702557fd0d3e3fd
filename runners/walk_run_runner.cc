/*
 * Turns velocity commands, joint states and IMU samples into observations for a walking policy,
 * and the policy's actions into PD commands with gravity torques for the arms. Each command is
 * shaped, rate limited and drift corrected in walking_, then sets the gait timing in cpg_ and
 * steps the stand/walk gate; the observation and the shoulder swing read that same cpg_, so legs
 * and arms share one phase. Configure sizes the tables that Init and PreRunOnce use, and
 * PreRunOnce resolves the joint indices that later reads depend on. action_q_ and action_dq_ are
 * scratch shared by the gate and the gravity code, so each user refills them first.
 */
#include "runners/walk_run_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/tick_helpers.h"
#include "locomotion/action_target.h"
#include "locomotion/attitude.h"
#include "locomotion/gait_timing.h"
#include "locomotion/observation_writer.h"
#include "locomotion/shoulder_swing.h"

namespace vopa_core {
namespace {

// Arm joints held at their defaults after the shoulder swing.
constexpr std::size_t kHeldArmJoints[] = {15, 16, 17, 19, 20, 21};

}  // namespace

// ComputeGravityCompensation copies into gravity_torques_ without resizing it, so its size is
// fixed here, before any tick.
WalkRunRunner::WalkRunRunner() : gravity_torques_(kBodyJointCount, 0.0f) {}

WalkRunRunner::~WalkRunRunner() = default;

// The base call comes first because everything after it reads config_, not the argument. Buffers
// are sized here so that the tick code can index them by action_seq position without growing them.
void WalkRunRunner::Configure(const RunnerConfig& config) {
  RlRunnerBase::Configure(config);
  walking_.Configure("[WalkRun]", CommandShapingOptions::FromConfig(config_, true),
                     MakeStandWalkGateOptions(config_, GateVariant::kWalkRun),
                     VelocityDriftOptions::FromConfig(config_), YawDriftOptions::FromConfig(config_));
  walking_.EnableCommandFilter(config_.dt);

  const std::size_t n = config_.action_seq.size();
  gc_joints_ = MakeArmGcJoints(n, config_.robot, gc_arm_joints_, config_.tau_clip);
  commands_.assign(n, JointCommand{});
  // Names are written once, in action_seq order; entry i of commands_ therefore belongs to the
  // same joint as entry i of target_pos_, action_q_ and action_dq_.
  for (std::size_t i = 0; i < n; ++i) commands_[i].name = config_.action_seq[i];
  ordered_commands_.reserve(n);
  action_q_.assign(n, 0.0f);
  action_dq_.assign(n, 0.0f);
  // -1 marks a joint with no known joint state; PreRunOnce replaces it where the name is found.
  action_index_.assign(n, -1);
  seq_pos_.reserve(config_.seq.size());
  seq_vel_.reserve(config_.seq.size());

  // Lists the actions the policy sees of its own last output: those not in gc_arm_joints_. With
  // action_nums 4 and joint 1 in that list, the result is 0, 2, 3. A negative action_nums counts
  // as 0; cast to size_t unclamped, it would become a huge loop bound.
  observed_actions_.clear();
  for (std::size_t j = 0; j < static_cast<std::size_t>(std::max(config_.action_nums, 0)); ++j) {
    if (std::find(gc_arm_joints_.begin(), gc_arm_joints_.end(), static_cast<int32_t>(j)) ==
        gc_arm_joints_.end())
      observed_actions_.push_back(j);
  }
}

void WalkRunRunner::Init(HalInterface* hal) {
  RlRunnerBase::Init(hal);
  // The observation written once into a scratch vector of the final size
  // drops what every policy tick would drop.
  std::vector<float> scratch(obs_.size(), 0.0f);
  const std::size_t misfits = WriteObservation(last_joints_, last_imu_, scratch);
  if (misfits > 0) {
    spdlog::warn("[WalkRun] Observation layout does not fit the {} observation values: {} entries dropped",
                 obs_.size(), misfits);
  }
}

// Resolves each action joint's name to its joint-state index once per activation, so that ticks
// need no name lookup. Indices left from an earlier activation are overwritten, including back to
// -1.
void WalkRunRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) {
  RlRunnerBase::PreRunOnce(joints, imu);
  for (std::size_t i = 0; i < config_.action_seq.size(); ++i) {
    const auto it = joint_index_.find(config_.action_seq[i]);
    action_index_[i] = it == joint_index_.end() ? -1 : it->second;
  }
  // The batch order is learned here, so that no policy tick allocates for it.
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
}

// --- command shaping -------------------------------------------------------

void WalkRunRunner::UpdateVelocityCommand(float dt) {
  // Without a robot interface a default-constructed command is shaped instead.
  walking_.Shape(hal_ != nullptr ? hal_->GetVelocityCommand() : VelocityCommand{});
  walking_.RateLimit(dt);

  ApplyVelocityDriftCorrection();
  if (config_.yaw_drift_enable) {
    const float heading =
        CorrectedEuler(last_imu_.orientation, config_.imu_roll_offset, config_.imu_pitch_offset).yaw;
    ApplyYawDriftCorrection(heading, walking_.target_cmd.yaw_rate, last_imu_.angular_velocity.z,
                            walking_.policy_cmd.yaw_rate);
  }

  const VelocityCommand& policy_cmd = walking_.policy_cmd;
  // Timing is taken after the drift corrections, so whatever they change in policy_cmd also
  // reaches the gait. It has to be in cpg_ before the gate step below, which works on cpg_.
  const GaitTiming timing = WalkRunGaitTiming(policy_cmd.forward, policy_cmd.lateral);
  cpg_.beta = timing.beta;
  cpg_.t = timing.t;
  UpdateCpgStepByFootAlignAndBalance(last_joints_, last_imu_);
}

// --- gait gate and leg kinematics ------------------------------------------

void WalkRunRunner::ReadActionJoints(const std::vector<JointState>& joints) {
  for (std::size_t i = 0; i < action_index_.size(); ++i)
    GetJointPosVel(joints, action_index_[i], action_q_[i], action_dq_[i]);
}

Eigen::Vector3f WalkRunRunner::ComputeLegAnklePosition(const std::vector<float>& positions, int first,
                                                       bool left) const {
  return LegAnklePosition(positions, first, left);
}

// The left leg's joints start at action_seq position 0 and the right leg's at 6; reordering
// action_seq breaks this.
AnkleHipPositions WalkRunRunner::ComputeAnkleHipPositions(const std::vector<JointState>& joints) {
  ReadActionJoints(joints);
  return AnkleHipFromAnkles(ComputeLegAnklePosition(action_q_, 0, true),
                            ComputeLegAnklePosition(action_q_, 6, false));
}

void WalkRunRunner::UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints,
                                                       const ImuState& imu) {
  const Euler e = CorrectedEuler(imu.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  // Leg kinematics run only when the gate uses foot alignment; otherwise it gets default
  // positions.
  const AnkleHipPositions feet =
      walking_.UsesFootAlignment() ? ComputeAnkleHipPositions(joints) : AnkleHipPositions{};
  const StandWalkGateResult r = walking_.StepGate(e.roll, e.pitch, feet, cpg_);
  if (r.event == GateEvent::kStandToWalk) spdlog::info("[WalkRun] Stand→Walk");
  if (r.event == GateEvent::kWalkToStand) spdlog::info("[WalkRun] Walk→Stand");
}

// --- observation and actions -----------------------------------------------

void WalkRunRunner::BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) {
  // Init has reported a layout that drops entries.
  WriteObservation(joints, imu, obs_);
}

// Fills the observation in the configured layout and returns how many entries did not fit. Init
// calls it on a scratch vector for that count, while policy ticks write obs_ and ignore it.
std::size_t WalkRunRunner::WriteObservation(const std::vector<JointState>& joints, const ImuState& imu,
                                            std::vector<float>& out) {
  const RunnerConfig& c = config_;
  const VelocityCommand& policy_cmd = walking_.policy_cmd;
  ObservationWriter w(out);
  const ImuState::Vector3& omega = imu.angular_velocity;
  w.Put(c.obs_index_imu_omega, {omega.x, omega.y, omega.z}, c.obs_scale_ang_vel);
  // A negative index leaves this block out of the layout, as with the pattern block below.
  if (c.obs_index_imu_euler >= 0) {
    const Euler e = CorrectedEuler(imu.orientation, c.imu_roll_offset, c.imu_pitch_offset);
    w.Put(c.obs_index_imu_euler, {e.roll, e.pitch, e.yaw});
  }
  w.Put(c.obs_index_command,
        {policy_cmd.forward * c.obs_scale_lin_vel, policy_cmd.lateral * c.obs_scale_lin_vel,
         policy_cmd.yaw_rate * c.obs_scale_ang_vel});
  if (c.obs_index_pattern >= 0) w.Put(c.obs_index_pattern, {cpg_.t, cpg_.beta - 0.6f});

  ExtractJointData(joints, seq_pos_, seq_vel_);
  const std::vector<float>& defaults = c.robot.default_dof_pos;
  // Default i is matched to seq position i here but to action_seq position i in ProcessActions, so
  // both lists rely on the same joint order.
  for (std::size_t i = 0; i < seq_pos_.size(); ++i) {
    w.PutTailAt(c.obs_index_pos, i, (seq_pos_[i] - ValueOr(defaults, i, 0.0f)) * c.obs_scale_dof_pos);
  }
  w.PutTail(c.obs_index_vel, seq_vel_.data(), seq_vel_.size(), c.obs_scale_dof_vel);
  std::size_t k = 0;
  for (const std::size_t j : observed_actions_) {
    // k advances only for written actions, so they are packed without gaps: with joint 1 left out,
    // action 2 lands at offset 1.
    if (j < action_buf_.size()) w.PutTailAt(c.obs_index_action, k++, action_buf_[j]);
  }
  w.PutTail(c.obs_index_cpg, cpg_.x_last, 4);
  // Clipping comes last so that it covers every block written above.
  w.Clip(c.obs_clip);
  return w.misfits();
}

// Takes the velocity estimate from the raw output; ApplyVelocityDriftCorrection uses it once it is
// valid.
void WalkRunRunner::ProcessRawModelOutput(const std::vector<float>& output) {
  if (config_.velocity_drift_enable) walking_.UpdateVelocityEstimate(output);
}

// Builds the joint targets in two passes, policy targets for all joints and then arm targets over
// them, and sends them with gravity torques. Both passes blend from pre_target_pos_ by the same
// ratio, so overwriting an arm target causes no jump.
void WalkRunRunner::ProcessActions(const std::vector<JointState>& /*joints*/, const ImuState& /*imu*/) {
  const RunnerConfig& c = config_;
  const float r = ComputeTransitionRatio();
  const std::size_t n = std::min(c.action_seq.size(), target_pos_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float scale = ValueOr(c.action_scale, i, 1.0f);
    const float def = ValueOr(c.robot.default_dof_pos, i, 0.0f);
    // More action_seq joints than actions: the missing action is the default.
    const float action = ValueOr(action_buf_, i, 0.0f);
    target_pos_[i] = ActionTarget(def, scale, ValueOr(pre_target_pos_, i, def), action, r);
  }

  // Shoulder swing about the default of joint 14, then the other arm joints
  // held at their defaults. They replace the policy's arm targets but blend
  // in like them: at activation every joint starts where it stands.
  const auto arm_target = [&](std::size_t j, float goal) {
    // With no recorded start position the blend runs from the goal to itself, which gives the goal
    // at once.
    target_pos_[j] = BlendedTarget(ValueOr(pre_target_pos_, j, goal), goal, r);
  };
  const VelocityCommand& gait_cmd = walking_.gait_cmd;
  const float k = ShoulderPitchCmdScale(gait_cmd.forward, gait_cmd.lateral, gait_cmd.yaw_rate,
                                        c.shoulder_pitch_cmd_full_scale, c.shoulder_pitch_cmd_scale_weights);
  // One default serves as the swing centre for both shoulders.
  const float d = ValueOr(c.robot.default_dof_pos, kLeftShoulderPitchJoint, 0.0f);
  const SwingTargets swing = ComputeSwingTargets(d, k, ComputeSwingPhases(cpg_.x_last, SwingPhaseOptions{}));
  if (n > static_cast<std::size_t>(kLeftShoulderPitchJoint)) arm_target(kLeftShoulderPitchJoint, swing.left);
  if (n > static_cast<std::size_t>(kRightShoulderPitchJoint))
    arm_target(kRightShoulderPitchJoint, swing.right);
  for (const std::size_t j : kHeldArmJoints) {
    // A joint without a configured default keeps its policy target.
    if (j < c.robot.default_dof_pos.size() && j < n) arm_target(j, c.robot.default_dof_pos[j]);
  }

  // Torques must be computed before publishing, which reads them from gravity_torques_.
  ComputeGravityCompensation();
  PublishPdCommandsWithArmGravityCompensation();
}

// --- gravity compensation --------------------------------------------------

void WalkRunRunner::ComputeGravityCompensation() {
  ReadActionJoints(last_joints_);
  // Cleared first so that body joints beyond the action_seq list read as 0 rather than keeping old
  // values.
  body_positions_.fill(0.0f);
  std::copy_n(action_q_.begin(), std::min(action_q_.size(), kBodyJointCount), body_positions_.begin());
  ComputeGravityTorques(last_imu_.orientation, body_positions_, config_.gravity_comp_scale, body_torques_);
  std::copy(body_torques_.begin(), body_torques_.end(), gravity_torques_.begin());
}

void WalkRunRunner::PublishPdCommandsWithArmGravityCompensation() {
  ReadActionJoints(last_joints_);
  // gravity_comp_scale is already in the torques.
  FillArmGcCommands(gc_joints_, target_pos_, action_q_, action_dq_, gravity_torques_.data(),
                    gravity_torques_.size(), 1.0f, commands_);
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
  // Without a robot interface the batch is still built and ordered, but not sent.
  if (hal_ != nullptr) hal_->PublishCommands(ordered_commands_);
}

// --- drift corrections -----------------------------------------------------

void WalkRunRunner::ApplyVelocityDriftCorrection() {
  // Needs a valid estimate as well as the switch, and waits for the transition blend to end.
  if (!config_.velocity_drift_enable || !walking_.velocity_estimate_valid() || blend_active_) return;
  walking_.CorrectVelocityDrift(config_.policy_dt);
}

void WalkRunRunner::ApplyYawDriftCorrection(float current_yaw, float cmd_yaw, float omega, float& yaw) {
  // Like the velocity correction, it keeps its own guard: off, or while the
  // transition blend still runs, it leaves the command alone.
  if (!config_.yaw_drift_enable || blend_active_) return;
  const YawDriftResult r = walking_.CorrectYawDrift(current_yaw, cmd_yaw, omega, yaw);
  const int interval = config_.yaw_drift_log_interval;
  // The interval is tested before the modulo, since 0 would divide by zero. An interval of 50 logs
  // at steps 0, 50 and 100, provided a correction was made on that step. The logged cmd_yaw is the
  // in-out yaw after the call, not the cmd_yaw argument.
  if (r.action == YawDriftAction::kCorrected && config_.yaw_drift_log_enable && interval >= 1 &&
      step_ % interval == 0) {
    spdlog::info(
        "[YawDrift] step={} yaw_ref={:.4f} current_yaw={:.4f} drift={:.4f} omega={:.4f} correction={:.4f} cmd_yaw={:.4f}",
        step_, walking_.yaw_ref(), current_yaw, r.drift, omega, r.correction, yaw);
  }
}

}  // namespace vopa_core
