/*
 * Runs a policy under a constant zero command and stages one joint command per `seq` entry.
 * UpdateVelocityCommand steps the gait gate, BuildObservation fills the policy input, and
 * ProcessActions turns the policy's actions into blended targets. Those targets, the start pose
 * and the return phase all go out through PublishSeqCommands, which adds the held joints. Targets,
 * gains, defaults and poses are matched by index alone, so `action_seq` has to be the beginning of
 * `seq`; Configure records whether it is, and the staging methods test that flag.
 */
#include "runners/wbc_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "core/tick_helpers.h"
#include "locomotion/action_target.h"
#include "locomotion/attitude.h"
#include "locomotion/observation_writer.h"
#include "runners/joint_list_check.h"

namespace vopa_core {
namespace {

// Length of the three components taken together, unweighted, so a yaw rate counts as much as a
// linear speed of the same number.
float Norm(const VelocityCommand& c) {
  return std::sqrt(c.forward * c.forward + c.lateral * c.lateral + c.yaw_rate * c.yaw_rate);
}

}  // namespace

WbcRunner::WbcRunner() = default;

WbcRunner::~WbcRunner() = default;

void WbcRunner::Configure(const RunnerConfig& config) {
  RlRunnerBase::Configure(config);
  // Used for the log line only; a policy_dt of 0.02 shows as 50 Hz, and the guard avoids dividing
  // by zero.
  const float rate = config_.policy_dt > 0.0f ? 1.0f / config_.policy_dt : 0.0f;
  spdlog::info("[WBC] Decimation = {} (policy_dt={:.4f}, dt={:.4f} → {:.0f}Hz inference)", decimation_,
               config_.policy_dt, config_.dt, rate);

  const std::vector<std::string>& seq = config_.seq;
  const std::vector<std::string>& actions = config_.action_seq;
  const std::size_t n_seq = seq.size();
  const std::size_t n_a = actions.size();
  joint_lists_match_ = SeqBeginsWithActionSeq(seq, actions, "[WBC]");

  seq_gains_ = MakeArmGcJoints(n_seq, config_.robot, {}, {});
  // Entries from n_a on are the held joints, which take the robot's default gains. With 12 action
  // joints and 15 seq joints these are entries 12 to 14; when `seq` is not longer than
  // `action_seq` the loop does nothing.
  for (std::size_t i = n_a; i < n_seq; ++i) {
    seq_gains_[i].kp = config_.robot.default_kp;
    seq_gains_[i].kd = config_.robot.default_kd;
  }
  seq_targets_.assign(n_seq, 0.0f);
  // Held joints start at their defaults, or at 0 where the list is too short. The policy joints
  // stay at 0 here until PublishSeqCommands first writes them.
  for (std::size_t i = n_a; i < n_seq; ++i) seq_targets_[i] = ValueOr(config_.robot.default_dof_pos, i, 0.0f);
  commands_.assign(n_seq, JointCommand{});
  // The names are set once and stay in place, in `seq` order, for each later fill of the batch.
  for (std::size_t i = 0; i < n_seq; ++i) commands_[i].name = seq[i];
  ordered_commands_.reserve(n_seq);
  seq_pos_.reserve(n_seq);
  seq_vel_.reserve(n_seq);
  gate_ = MakeStandWalkGateOptions(config_, GateVariant::kWbc);
}

void WbcRunner::Init(HalInterface* hal) {
  RlRunnerBase::Init(hal);
  const RunnerConfig& c = config_;
  const std::size_t n_seq = c.seq.size();
  // A negative index means that the policy has no such block. It is then passed to the check as
  // start 0 and length 0, so it claims no observation entries.
  const bool gravity = c.obs_index_imu_gravity >= 0;
  const bool pose = c.obs_index_pose >= 0;
  CheckObservationLayout("[WBC]",
                         {{"imu_omega", c.obs_index_imu_omega, 3},
                          {"imu_gravity", gravity ? c.obs_index_imu_gravity : 0, gravity ? 3u : 0u},
                          {"command", c.obs_index_command, 3},
                          {"pose", pose ? c.obs_index_pose : 0, pose ? 4u : 0u},
                          {"pos", c.obs_index_pos, n_seq},
                          {"vel", c.obs_index_vel, n_seq},
                          {"action", c.obs_index_action, action_buf_.size()},
                          {"cpg", c.obs_index_cpg, 4}},
                         obs_.size());
}

void WbcRunner::PreRunOnce(const std::vector<JointState>& joints, const ImuState& imu) {
  RlRunnerBase::PreRunOnce(joints, imu);
  // The batch order is learned here, so that no policy tick allocates for it.
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
}

const std::vector<std::string>& WbcRunner::CommandedJoints() const {
  // Every seq joint is commanded; with lists that do not match, only the
  // action_seq joints are held at the activation.
  return joint_lists_match_ ? config_.seq : config_.action_seq;
}

void WbcRunner::PublishStartPose() {
  // The activation batch goes out like every later one: each seq joint with
  // its own gains, at its measured pose.
  if (!joint_lists_match_) {
    RlRunnerBase::PublishStartPose();
    return;
  }
  // Ratio 0 keeps the held joints at their activation pose as well, so that no joint is sent
  // toward its default yet.
  PublishSeqCommands(pre_target_pos_, 0.0f);
}

// --- command and gate ------------------------------------------------------

void WbcRunner::UpdateVelocityCommand(float /*dt*/) {
  // This policy is trained to hold its ground: it always sees a zero command.
  smoothed_cmd_ = VelocityCommand{};
  // The smoothed copy goes into the observation, while this one goes into the gate, where it also
  // makes the switching norm 0.
  target_cmd_ = VelocityCommand{};
  UpdateCpgStepByFootAlignAndBalance(last_joints_, last_imu_);
}

Eigen::Vector3f WbcRunner::ComputeLegAnklePosition(const std::vector<float>& positions, int first,
                                                   bool left) const {
  return LegAnklePosition(positions, first, left);
}

AnkleHipPositions WbcRunner::ComputeAnkleHipPositions(const std::vector<JointState>& joints) {
  // Refills the shared scratch buffers in `seq` order. The left leg is read from position 0 and
  // the right leg from position 6, so the order of `seq` decides which joints count as legs.
  ExtractJointData(joints, seq_pos_, seq_vel_);
  return AnkleHipFromAnkles(ComputeLegAnklePosition(seq_pos_, 0, true),
                            ComputeLegAnklePosition(seq_pos_, 6, false));
}

void WbcRunner::UpdateCpgStepByFootAlignAndBalance(const std::vector<JointState>& joints,
                                                   const ImuState& imu) {
  const Euler e = CorrectedEuler(imu.orientation, config_.imu_roll_offset, config_.imu_pitch_offset);
  StandWalkGateInput in;
  in.roll = e.roll;
  in.pitch = e.pitch;
  in.command = target_cmd_;
  in.switch_norm = Norm(target_cmd_);
  // The leg kinematics run only when the gate tests the feet; otherwise `in.feet` keeps its
  // default.
  if (gate_.alignment != FootAlignment::kNone) in.feet = ComputeAnkleHipPositions(joints);
  const StandWalkGateResult r = StepStandWalkGate(gate_, in, min_walk_ticks_, cpg_, cpg_output_, walk_ticks_);
  if (r.event == GateEvent::kStandToWalk) {
    // Walking restarts the blend from the targets reached so far.
    blend_elapsed_ = 0.0f;
    blend_enabled_ = true;
    // Without this copy the restarted blend would begin at the old activation pose and pull the
    // joints back to it. The shorter of the two lists bounds the copy.
    std::copy_n(target_pos_.begin(), std::min(target_pos_.size(), pre_target_pos_.size()),
                pre_target_pos_.begin());
    // target_pos_ may cover the policy joints only, so the rest resume from their last staged
    // targets. With 12 policy targets and 15 seq joints, entries 12 to 14 come from seq_targets_.
    for (std::size_t i = target_pos_.size(); i < std::min(seq_targets_.size(), pre_target_pos_.size()); ++i)
      pre_target_pos_[i] = seq_targets_[i];
    spdlog::info("[WBC] Stand→Walk transition (vel_cmd_norm={:.3f})", in.switch_norm);
  }
  if (r.event == GateEvent::kWalkToStand)
    spdlog::info("[WBC] Walk→Stand: zero-crossing detected, CPG frozen");
}

// --- observation -----------------------------------------------------------

void WbcRunner::BuildObservation(const std::vector<JointState>& joints, const ImuState& imu) {
  const RunnerConfig& c = config_;
  ObservationWriter w(obs_);
  // The mounting offsets are taken out of the orientation before gravity is projected, so the
  // policy sees the body's tilt and not the sensor's.
  const Quaternion q =
      NormalizedIfPossible(MountingCorrected(imu.orientation, c.imu_roll_offset, c.imu_pitch_offset));
  const ImuState::Vector3& omega = imu.angular_velocity;
  w.Put(c.obs_index_imu_omega, {omega.x, omega.y, omega.z}, c.obs_scale_ang_vel);
  if (c.obs_index_imu_gravity >= 0) {
    const ImuState::Vector3 g = ProjectedGravity(q);
    w.Put(c.obs_index_imu_gravity, {g.x, g.y, g.z});
  }
  // Forward and lateral share the linear scale and the yaw rate takes the angular one.
  w.Put(c.obs_index_command,
        {smoothed_cmd_.forward * c.obs_scale_lin_vel, smoothed_cmd_.lateral * c.obs_scale_lin_vel,
         smoothed_cmd_.yaw_rate * c.obs_scale_ang_vel});
  if (c.obs_index_pose >= 0) {
    w.Put(c.obs_index_pose, {pose_cmd_.roll * c.obs_scale_pose_roll, pose_cmd_.pitch * c.obs_scale_pose_pitch,
                             pose_cmd_.yaw * c.obs_scale_pose_yaw,
                             pose_cmd_.delta_base_height * c.obs_scale_delta_base_height});
  }

  ExtractJointData(joints, seq_pos_, seq_vel_);
  // Positions are written as offsets from the default pose: a joint at 0.5 with default 0.4 and
  // scale 1 gives 0.1. A joint without a default is measured from 0.
  for (std::size_t i = 0; i < seq_pos_.size(); ++i) {
    w.PutTailAt(c.obs_index_pos, i,
                (seq_pos_[i] - ValueOr(c.robot.default_dof_pos, i, 0.0f)) * c.obs_scale_dof_pos);
  }
  // The filters keep their state from tick to tick whether or not the slot
  // fits; velocities beyond the filters pass unfiltered.
  for (std::size_t i = 0; i < seq_vel_.size(); ++i) {
    const float v = i < joint_vel_filters_.size() ? joint_vel_filters_[i].Filter(seq_vel_[i]) : seq_vel_[i];
    w.PutTailAt(c.obs_index_vel, i, v * c.obs_scale_dof_vel);
  }
  w.PutTail(c.obs_index_action, action_buf_.data(), action_buf_.size());
  w.PutTail(c.obs_index_cpg, cpg_.x_last, 4);
  // Clipping comes after the last write so that it covers every block.
  w.Clip(c.obs_clip);

  // The flag limits this to one warning per runner object, since a layout that does not fit would
  // otherwise be logged on each policy tick.
  if (w.misfits() > 0 && !obs_layout_warned_) {
    obs_layout_warned_ = true;
    spdlog::warn("[WBC] Observation layout does not fit the {} observation values: {} entries dropped",
                 obs_.size(), w.misfits());
  }
}

// --- actions ---------------------------------------------------------------

void WbcRunner::ProcessActions(const std::vector<JointState>& /*joints*/, const ImuState& /*imu*/) {
  // With lists that do not match, target_pos_ is left unchanged and nothing is staged on this
  // tick.
  if (!joint_lists_match_) return;
  const RunnerConfig& c = config_;
  const std::size_t n_a = std::min(c.action_seq.size(), target_pos_.size());
  // Target = action * scale + default: action 0.5, scale 0.25 and default 0.3 give 0.425. A
  // missing scale counts as 1 and a missing default as 0.
  for (std::size_t i = 0; i < n_a; ++i) {
    // Fewer actions than action_seq joints: the missing action is 0, so the
    // joint goes to its default through the blend.
    target_pos_[i] = ValueOr(action_buf_, i, 0.0f) * ValueOr(c.action_scale, i, 1.0f) +
                     ValueOr(c.robot.default_dof_pos, i, 0.0f);
  }
  // One ratio serves both the policy joints, blended in place here, and the held joints, blended
  // in PublishSeqCommands, so that the two groups move in step.
  const float r = ComputeTransitionRatio();
  ApplyTransitionBlend(target_pos_, r);
  PublishSeqCommands(target_pos_, r);
}

void WbcRunner::PublishReturnPhaseCommands(const std::vector<float>& targets) {
  if (!joint_lists_match_) {
    if (EveryNth(refused_publish_logs_, kLogEvery)) {
      spdlog::error("[WBC] PublishReturnPhaseCommands: seq does not begin with action_seq, nothing staged");
    }
    return;
  }
  // Ratio 1 puts the held joints at their defaults at once, with no blend from the activation
  // pose.
  PublishSeqCommands(targets, 1.0f);
  const std::size_t n_seq = config_.seq.size();
  const std::size_t n_a = config_.action_seq.size();
  // The unsigned difference cannot wrap, because `seq` begins with `action_seq` here and so is at
  // least as long.
  spdlog::debug("[WBC] PublishReturnPhaseCommands: published {} joints ({} legs + {} upper body)", n_seq, n_a,
                n_seq - n_a);
}

// Updates seq_targets_, fills the commands from it and stages them. The targets stay stored
// afterwards, because a Stand→Walk transition restarts the held joints' blend from them.
void WbcRunner::PublishSeqCommands(const std::vector<float>& policy_targets, float ratio) {
  const std::size_t n_a = std::min(config_.action_seq.size(), seq_targets_.size());
  for (std::size_t i = 0; i < n_a; ++i) {
    // A short target list leaves the missing joints at their last targets.
    seq_targets_[i] = i < policy_targets.size() ? policy_targets[i] : ValueOr(target_pos_, i, 0.0f);
  }
  // The held joints blend from their activation pose to their defaults.
  const std::vector<float>& defaults = config_.robot.default_dof_pos;
  for (std::size_t i = n_a; i < seq_targets_.size(); ++i) {
    const float goal = ValueOr(defaults, i, 0.0f);
    // A joint without a recorded activation pose starts from its goal, so the ratio makes no
    // difference to it.
    seq_targets_[i] = BlendedTarget(ValueOr(pre_target_pos_, i, goal), goal, ratio);
  }
  // The scratch buffers are filled again from last_joints_, because the start pose and the return
  // phase also come through here without an observation having been built first.
  ExtractJointData(last_joints_, seq_pos_, seq_vel_);
  // The null table with length 0 means that no feed-forward torque is supplied.
  FillArmGcCommands(seq_gains_, seq_targets_, seq_pos_, seq_vel_, nullptr, 0, 1.0f, commands_);
  joint_order_.Apply(commands_, last_joints_, ordered_commands_);
  // Without a HAL the targets and the batch are still updated, but nothing is sent.
  if (hal_ != nullptr) hal_->PublishCommands(ordered_commands_);
}

}  // namespace vopa_core
